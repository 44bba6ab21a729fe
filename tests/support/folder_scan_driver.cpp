// Test helper: one folder-scan run in a process of its own, so that a test
// can run it as another user (what a user without root meets).
//
//   folder_scan_driver FFMPEG FFPROBE [SETTING=VALUE]...
// Writes what the run tells the user as JSON lines ({"status": ...},
// {"debug": ...}, {"history": ...}) and, should anything escape the run,
// {"escaped": ...} with exit status 3.

#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/runs/folder_scan_run.h"
#include "reporting/reporter.h"

namespace {

class JsonLinesReporter : public qev::Reporter {
 public:
  void log(std::string_view m) override { write("status", m); }
  void debug(std::string_view m) override { write("debug", m); }
  void set_current_file(std::string_view) override {}
  void set_file_progress(double) override {}
  void set_total_progress(int) override {}
  void append_history(std::string_view t) override { write("history", t); }
  void set_statistics(std::string_view) override {}

  static void write(const char* kind, std::string_view text) {
    std::cout << nlohmann::json{{kind, std::string(text)}}.dump() << '\n' << std::flush;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  qev::EncoderSettings settings;
  for (int i = 3; i < argc; ++i) {
    const std::string pair = argv[i];
    const auto eq = pair.find('=');
    qev::SettingVar* setting = eq == std::string::npos ? nullptr : settings.find(pair.substr(0, eq));
    if (setting == nullptr) {
      std::cerr << "unknown setting: " << pair << '\n';
      return 2;
    }
    setting->set_text(pair.substr(eq + 1));
  }
  qev::RunControl control;
  qev::RunStats stats;
  JsonLinesReporter reporter;
  try {
    qev::FolderScanRun(qev::RunContext{settings, control, stats, reporter, argv[1], argv[2]}).encode_worker();
  } catch (const std::exception& e) {
    JsonLinesReporter::write("escaped", e.what());
    return 3;
  }
  return 0;
}
