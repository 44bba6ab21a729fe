// An encoder that talks a lot, through the real application under an X
// server. The program's ffmpeg is a wrapper that runs the real one with
// -debug_ts, which prints a line per packet and frame at each stage: about
// 20,000 lines a second on the generated clips (256x144 at 60 fps, libx264
// "ultrafast"). Every line goes to the debug view.
//
// Measured in turn, three rounds, medians:
//   program, chatty  "Start Encoding" on an empty queue, until the run has
//                    ended and everything it wrote is shown;
//   loop, chatty     the same ffmpeg commands through the same wrapper in a
//                    plain loop, output to /dev/null;
//   program, quiet / loop, quiet   the same with a wrapper without -debug_ts.
// program/loop (chatty) is what the user pays against a bare loop; dividing it
// by program/loop (quiet) leaves what the lines themselves cost, since the
// program's probes cost the same either way. Also: the longest pause of a
// 10 ms UI timer during the chatty runs, and the peak memory of this process
// (the window and its views) before and after the runs, beside the text the
// debug view holds by then (the view keeps every line).
//
//   tests/support/with_xvfb.sh build/bench/chatty_encode [work-folder [clips [seconds]]]
//
// Defaults: /tmp/qev-chatty-bench, 2 clips of 180 s (about 15 s of encoding
// per round on two cores).

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_app.h"
#include "queue/queue_view.h"

using namespace qev;
using namespace qev::bench;

namespace {

constexpr int kRounds = 3;

fs::path make_chatty_clips(const fs::path& work, int clips, int seconds) {
  const fs::path folder = work / fmt::format("clips-{}x{}s", clips, seconds);
  if (fs::exists(folder / "done")) return folder;
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (int i = 0; i < clips; ++i) {
    run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
               fmt::format("testsrc2=duration={}:size=256x144:rate=60", seconds), "-f", "lavfi", "-i",
               fmt::format("sine=frequency={}:duration={}", 300 + 100 * i, seconds), "-c:v", "libx264", "-preset",
               "ultrafast", "-c:a", "aac", "-shortest", (folder / fmt::format("clip{:02}.mp4", i)).string()});
  }
  std::ofstream(folder / "done") << "";
  return folder;
}

// The wrapper also leaves each command it was given in `record` (arguments
// separated by NUL), for the loop to run the same ones.
void write_wrapper(const fs::path& path, bool chatty, const fs::path& record) {
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(mktemp -p '" << record.string() << "')\"\n"
                      << "exec /usr/bin/ffmpeg " << (chatty ? "-debug_ts " : "") << "\"$@\"\n";
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::string> read_arguments(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

double processor_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? argv[1] : "/tmp/qev-chatty-bench";
  const int clips = argc > 2 ? std::stoi(argv[2]) : 2;
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 180;
  const fs::path folder = make_chatty_clips(work, clips, seconds);
  const fs::path program_out = work / "out-program";
  const fs::path loop_out = work / "out-loop";
  const fs::path record = work / "commands";

  BenchApp bench;
  TkBridge& tk = *bench.tk;
  VideoEncoderApp& app = *bench.app;
  const fs::path wrapper = bench.dir / "app/ffmpeg";
  app.encoder_settings().encoder.set("libx264");
  app.encoder_settings().preset.set("ultrafast");
  app.encoder_settings().source_folder.set(folder.string());
  app.encoder_settings().dest_folder.set(program_out.string());
  // The debug view in front, so its lines are drawn as they come.
  tk.call({app.views()->paths().tab_control, "select", "1"});
  tk.eval("update");
  const std::string& debug_view = app.views()->paths().debug_tab;

  int longest_pause_ms_seen = 0;
  std::vector<double> processor_chatty, processor_quiet;  // of this process, per run
  const auto run_program = [&](bool chatty) {
    fs::remove_all(record);
    fs::create_directories(record);
    write_wrapper(wrapper, chatty, record);
    fs::remove_all(program_out);
    app.job_queue().clear();
    app.queue_view()->_tv_refresh_all();
    tk.eval("update");
    if (chatty) start_pause_timer(tk);
    const double processor_before = processor_seconds();
    const auto start = Clock::now();
    app.start_encoding_thread();
    wait_for_run_end(tk, app);
    const double ms = ms_since(start);
    (chatty ? processor_chatty : processor_quiet).push_back(processor_seconds() - processor_before);
    if (chatty) longest_pause_ms_seen = std::max(longest_pause_ms_seen, std::stoi(longest_pause_ms(tk)));
    return ms / 1000.0;
  };

  // The encodes of the first run, as the wrapper recorded them, into another folder.
  std::vector<std::vector<std::string>> commands;
  const auto read_commands = [&] {
    for (const auto& entry : fs::directory_iterator(record)) {
      std::vector<std::string> args = read_arguments(entry.path());
      if (args.empty() || fs::path(args.back()).parent_path() != program_out) continue;
      args.back() = (loop_out / fs::path(args.back()).filename()).string();
      args.insert(args.begin(), wrapper.string());
      commands.push_back(args);
    }
  };
  const auto run_loop = [&](bool chatty) {
    fs::remove_all(record);
    fs::create_directories(record);
    write_wrapper(wrapper, chatty, record);
    fs::remove_all(loop_out);
    fs::create_directories(loop_out);
    const auto start = Clock::now();
    for (const auto& args : commands) {
      std::vector<std::string> sh{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1"};
      sh.insert(sh.end(), args.begin(), args.end());
      run_quiet(sh);
    }
    return ms_since(start) / 1000.0;
  };

  const long peak_before_kib = peak_rss_kib();
  std::vector<double> program_chatty, loop_chatty, program_quiet, loop_quiet;
  for (int round = 0; round < kRounds; ++round) {
    program_chatty.push_back(run_program(true));
    if (commands.empty()) read_commands();
    loop_chatty.push_back(run_loop(true));
    program_quiet.push_back(run_program(false));
    loop_quiet.push_back(run_loop(false));
  }
  const long lines = std::stol(tk.call({debug_view, "count", "-lines", "1.0", "end"}));

  const auto times = [](const std::vector<double>& v) {
    std::string out;
    for (double t : v) out += fmt::format("{:7.2f}", t);
    return out;
  };
  std::printf("%d clips of %d s, %zu encodes per run, %ld debug lines shown in all\n", clips, seconds, commands.size(),
              lines);
  std::printf("                     rounds (s)              median\n");
  std::printf("program, chatty   %s   %7.2f s\n", times(program_chatty).c_str(), median(program_chatty));
  std::printf("loop, chatty      %s   %7.2f s\n", times(loop_chatty).c_str(), median(loop_chatty));
  std::printf("program, quiet    %s   %7.2f s\n", times(program_quiet).c_str(), median(program_quiet));
  std::printf("loop, quiet       %s   %7.2f s\n", times(loop_quiet).c_str(), median(loop_quiet));
  const double chatty_ratio = median(program_chatty) / median(loop_chatty);
  const double quiet_ratio = median(program_quiet) / median(loop_quiet);
  std::printf("program / loop, chatty          %.3f\n", chatty_ratio);
  std::printf("program / loop, quiet           %.3f\n", quiet_ratio);
  std::printf("cost of the lines (ratio/ratio) %.3f\n", chatty_ratio / quiet_ratio);
  std::printf("chatty lines per second (loop)  %.0f\n", static_cast<double>(lines) / kRounds / median(loop_chatty));
  std::printf("processor time of this process  %.2f s chatty, %.2f s quiet (medians per run)\n",
              median(processor_chatty), median(processor_quiet));
  std::printf("longest UI timer gap (10 ms)    %d ms\n", longest_pause_ms_seen);
  const long text_bytes = std::stol(tk.eval("string length [" + debug_view + " get 1.0 end]"));
  std::printf("peak memory of this process     %.1f MiB before the runs, %.1f MiB after\n",
              static_cast<double>(peak_before_kib) / 1024.0, static_cast<double>(peak_rss_kib()) / 1024.0);
  std::printf("text held by the debug view     %.1f MiB\n", static_cast<double>(text_bytes) / (1024.0 * 1024.0));
  return 0;
}
