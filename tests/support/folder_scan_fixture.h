#pragma once
// A source tree, settings, flags and a recording reporter for folder-scan
// run tests, with the real ffmpeg and ffprobe unless a test fakes one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/runs/folder_scan_run.h"
#include "tests/support/media.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace qev::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class FolderScanRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(videos_);
    settings_.source_folder.set(videos_.string());
    settings_.preset.set("ultrafast");  // the default encoder, quickly
  }

  // Puts a copy of a generated clip into the source tree.
  fs::path add(const std::string& relative, const std::string& clip = "clip.mp4") {
    fs::path target = videos_ / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(media(clip), target);
    return target;
  }

  // An ffmpeg stand-in; its body sees the output path as $out.
  void fake_ffmpeg(const std::string& body) {
    ffmpeg_ = write_script(dir_, "fake-ffmpeg", "for a; do out=\"$a\"; done\n" + body).string();
  }

  void run() { FolderScanRun(RunContext{settings_, control_, stats_, reporter_, ffmpeg_, ffprobe_}).encode_worker(); }

  std::future<void> run_in_background() {
    return std::async(std::launch::async, [this] { run(); });
  }

  // Files are taken in the order the folder lists them: which one came first?
  std::string wait_for_first_encode() {
    const std::string prefix = "🎬 Now encoding: ";
    for (int i = 0; i < 3000; ++i) {
      for (const auto& line : reporter_.status()) {
        if (line.starts_with(prefix)) return line.substr(prefix.size());
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no encode started";
    return "";
  }

  // The encoder is running once its first progress line is in the debug log.
  void wait_for_encoder_output() {
    for (int i = 0; i < 3000 && !reporter_.debug_contains("frame=1 "); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(reporter_.debug_contains("frame=1 ")) << "the encoder printed nothing";
  }

  TempDir dir_;
  fs::path videos_ = dir_ / "videos";
  EncoderSettings settings_;
  RunControl control_;
  RunStats stats_;
  RecordingReporter reporter_;
  std::string ffmpeg_ = "/usr/bin/ffmpeg";
  std::string ffprobe_ = "/usr/bin/ffprobe";
};

}  // namespace qev::test
