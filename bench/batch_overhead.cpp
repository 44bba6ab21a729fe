// The folder-scan run's own cost: 20 generated clips (5 s, 640x360, with
// audio) through encode_worker with libx265 "fast", against two plain loops in
// the same run:
//   (a) the same ffmpeg commands back to back;
//   (b) the same ffmpeg commands plus the same ffprobe calls the run makes,
//       each on the critical path (the run probes the next source while the
//       current one encodes, so it may beat (b)).
// Program/(b) is the run's own overhead; program/(a) is what a user pays
// against a bare loop. The three are run in turn, twice, and the faster of
// each pair counts, so a slow moment of a shared machine weighs on neither.
//
//   build/bench/batch_overhead [work-folder]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/runs/folder_scan_run.h"
#include "reporting/reporter.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qev::bench::run_quiet;

// Keeps the commands the run printed; everything else is dropped.
struct CommandRecorder : qev::Reporter {
  std::mutex mutex;
  std::vector<std::string> commands;
  void log(std::string_view) override {}
  void debug(std::string_view line) override {
    constexpr std::string_view kPrefix = "Running FFmpeg command: ";
    std::lock_guard lock(mutex);
    if (line.starts_with(kPrefix)) commands.emplace_back(line.substr(kPrefix.size()));
  }
  void set_current_file(std::string_view) override {}
  void set_file_progress(double) override {}
  void set_total_progress(int) override {}
  void append_history(std::string_view) override {}
  void set_statistics(std::string_view) override {}
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(' ', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? argv[1] : "/tmp/qev-batch-bench";
  const fs::path clips = qev::bench::make_batch_clips(work);

  // The program: encode_worker over the folder, default settings.
  CommandRecorder recorder;
  const auto run_program = [&] {
    fs::remove_all(work / "out-program");
    qev::EncoderSettings settings;
    settings.source_folder.set(clips.string());
    settings.dest_folder.set((work / "out-program").string());
    qev::RunControl control;
    qev::RunStats stats;
    recorder.commands.clear();
    const auto start = Clock::now();
    qev::FolderScanRun(qev::RunContext{settings, control, stats, recorder, "ffmpeg", "ffprobe"}).encode_worker();
    return seconds_since(start);
  };

  // The same commands, writing to other folders.
  const auto commands_into = [&](const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : recorder.commands) {
      auto args = split(line);
      args.back() = (folder / fs::path(args.back()).filename()).string();
      out.push_back(args);
    }
    return out;
  };
  const auto run_loop_a = [&] {
    const auto commands = commands_into(work / "out-a");
    const auto start = Clock::now();
    for (const auto& args : commands) run_quiet(args);
    return seconds_since(start);
  };
  const auto run_loop_b = [&] {
    const auto commands = commands_into(work / "out-b");
    const auto start = Clock::now();
    for (const auto& args : commands) {
      const std::string& source = args[3];
      // The run's probes for one file: the source (skip rules and duration
      // in one), the output for the history.
      run_quiet({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "format=format_name,bit_rate,duration:stream=codec_name,width,height,bit_rate,duration:"
                 "stream_tags=DURATION",
                 "-of", "json", source});
      run_quiet(args);
      run_quiet({"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", args.back()});
    }
    return seconds_since(start);
  };

  double program = 1e9, loop_a = 1e9, loop_b = 1e9;
  for (int round = 0; round < 2; ++round) {
    program = std::min(program, run_program());
    loop_a = std::min(loop_a, run_loop_a());
    loop_b = std::min(loop_b, run_loop_b());
  }

  std::printf("files encoded                  %zu\n", recorder.commands.size());
  std::printf("program (encode_worker)        %.2f s\n", program);
  std::printf("(a) ffmpeg commands only       %.2f s\n", loop_a);
  std::printf("(b) ffmpeg + the same probes   %.2f s\n", loop_b);
  std::printf("program / (b)                  %.3f\n", program / loop_b);
  std::printf("program / (a)                  %.3f\n", program / loop_a);
  return 0;
}
