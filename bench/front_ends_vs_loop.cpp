// What a batch costs through each front end against a bare loop of the same
// ffmpeg commands, in the same sitting:
//   window, queue run        "Start Encoding" on an empty queue (the queue is
//                            filled from the source folder), under an X server,
//                            from the press until the run has ended and its
//                            last line is shown;
//   window, folder-scan run  "Start Encoding" with the queue holding only
//                            finished items;
//   queue run / folder-scan run   the same runs in this process without a
//                            window, lines dropped;
//   qev_batch                the headless front end's executable;
//   window, queue run, 2 at once / qev_batch --jobs 2
//                            the same with "Simultaneous encodes:" at 2;
//   loop                     the ffmpeg commands the runs make, one after the
//                            other, output discarded;
//   loop, 2 at once          the same commands, two bare ffmpeg at a time;
//   loop, 2 at once, probed  the same with an ffprobe of each source before its
//                            encode and of each output after it, as the runs make.
// Each round runs every variant once, in turn; the medians of the rounds are
// compared. Before the rounds, one untimed round with recording stand-ins for
// ffmpeg and ffprobe gives the loop its commands and counts the ffprobe
// processes each front end starts per converted file; it also fills the file
// cache for all.
//
//   tests/support/with_xvfb.sh build/bench/front_ends_vs_loop [work-folder [clips seconds [rounds [variants]]]]
//
// Defaults: /tmp/qev-batch-bench, 20 clips of 5 s, 3 rounds, every variant.
// `variants` is a comma-separated subset of window-queue, window-folder,
// queue, folder, qev_batch, window-queue-2, qev_batch-2 (the loops always run).
// Peak memory is the program's own resident peak (VmHWM): this process for
// the window and the runs (reset before each run), the qev_batch process for
// it; ffmpeg's is not counted.

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_app.h"
#include "engine/runs/folder_scan_run.h"
#include "queue/queue_run.h"
#include "queue/queue_view.h"

using namespace qev;
using namespace qev::bench;

namespace {

struct NoRows : QueueRows {
  void _tv_update_item(const QueueItem&) override {}
};

// The tools the front ends run: the real ones, or stand-ins that note each
// call (ffprobe: a line in `probes`; ffmpeg: its arguments, NUL-separated, in
// a file of their own under `commands`) and then run the real one.
struct Tools {
  fs::path dir, probes, commands;
  std::string ffmpeg() const { return (dir / "ffmpeg").string(); }
  std::string ffprobe() const { return (dir / "ffprobe").string(); }

  void use_real() {
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      fs::remove(dir / name);
      fs::create_symlink(fs::path("/usr/bin") / name, dir / name);
    }
  }
  void use_recorders() {
    fs::remove_all(commands);
    fs::create_directories(commands);
    std::ofstream(probes, std::ios::trunc) << "";
    fs::remove(dir / "ffprobe");
    std::ofstream(dir / "ffprobe") << "#!/bin/sh\necho probe >> '" << probes.string()
                                   << "'\nexec /usr/bin/ffprobe \"$@\"\n";
    fs::remove(dir / "ffmpeg");
    std::ofstream(dir / "ffmpeg") << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(mktemp -p '" << commands.string()
                                  << "')\"\nexec /usr/bin/ffmpeg \"$@\"\n";
    for (const char* name : {"ffmpeg", "ffprobe"}) fs::permissions(dir / name, fs::perms::owner_all);
  }
  int probes_so_far() const {
    std::ifstream in(probes);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  // The recorded encodes that wrote into `out`, rewritten to write into `to`.
  std::vector<std::vector<std::string>> encodes_into(const fs::path& out, const fs::path& to) const {
    std::vector<std::vector<std::string>> found;
    for (const auto& entry : fs::directory_iterator(commands)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<std::string> args{"/usr/bin/ffmpeg"};
      for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
      if (args.size() < 2 || fs::path(args.back()).parent_path() != out) continue;
      args.back() = (to / fs::path(args.back()).filename()).string();
      found.push_back(std::move(args));
    }
    return found;
  }
};

double processor_seconds(const timeval& user, const timeval& system) {
  return static_cast<double>(user.tv_sec + system.tv_sec) + static_cast<double>(user.tv_usec + system.tv_usec) / 1e6;
}

// This process's processor time: the window's UI thread and the runs' workers.
double own_processor_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return processor_seconds(usage.ru_utime, usage.ru_stime);
}

// The X server's, which draws what the window asks on the same processors:
// the first process named Xvfb, or 0 without one.
double x_server_processor_seconds() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name;
    std::ifstream(entry.path() / "comm") >> name;
    if (name != "Xvfb") continue;
    std::ifstream stat(entry.path() / "stat");
    std::string skip;
    stat >> skip >> skip;  // pid, (comm): Xvfb has no blank in its name
    for (int field = 3; field < 14; ++field) stat >> skip;
    double user = 0, system = 0;
    stat >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// The resident peak of a process, in MB, from /proc/{pid}/status.
double peak_megabytes(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Starts this process's resident peak afresh.
void reset_own_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ffprobe of a file as the runs make it: the whole record as JSON.
void probe_quiet(const std::string& path) {
  run_quiet({"/usr/bin/ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path});
}

// Runs every command to its end, `at_once` at a time, each taking the next;
// with `probes`, each between a probe of its source and one of its output, as
// the runs probe them.
void run_all(const std::vector<std::vector<std::string>>& commands, int at_once, bool probes = false) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> runners;
  for (int i = 0; i < at_once; ++i) {
    runners.emplace_back([&] {
      for (std::size_t n = next++; n < commands.size(); n = next++) {
        const std::vector<std::string>& command = commands[n];
        if (probes) probe_quiet(*std::next(std::find(command.begin(), command.end(), "-i")));
        run_quiet(command);
        if (probes) probe_quiet(command.back());
      }
    });
  }
  for (std::thread& runner : runners) runner.join();
}

size_t files_in(const fs::path& folder) {
  std::error_code ec;
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder, ec)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

struct Variant {
  Variant(std::string key_, std::string label_, fs::path out_)
      : key(std::move(key_)), label(std::move(label_)), out(std::move(out_)) {}
  std::string key;
  std::string label;
  fs::path out;
  std::function<void()> run;  // converts every clip into `out`, which is empty before
  int workers = 1;            // encodes at once
  bool in_process = true;     // the program is this process (else qev_batch's, measured by the run)
  std::vector<double> seconds;
  std::vector<double> own_cpu, x_cpu;  // processor seconds per run
  std::vector<double> peak_mb;         // the program's resident peak per run
  double probes_per_file = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = fs::absolute(argc > 1 ? argv[1] : "/tmp/qev-batch-bench");
  const int clip_count = argc > 3 ? std::stoi(argv[2]) : 20;
  const int clip_seconds = argc > 3 ? std::stoi(argv[3]) : 5;
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 3;
  const std::string chosen = argc > 5 ? "," + std::string(argv[5]) + "," : "";
  if (clip_count < 1 || clip_seconds < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: front_ends_vs_loop [work-folder [clips seconds [rounds [variants]]]]\n");
    return 2;
  }
  const fs::path clips =
      clip_count == 20 && clip_seconds == 5
          ? make_batch_clips(work)
          : make_clips(work / fmt::format("clips-{}x{}s", clip_count, clip_seconds), clip_count, clip_seconds);
  const auto expect = static_cast<size_t>(clip_count);

  BenchApp bench;
  VideoEncoderApp& app = *bench.app;
  TkBridge& tk = *bench.tk;
  Tools tools{bench.dir / "app", work / "probes.txt", work / "commands"};
  fs::copy_file(QEV_BATCH, tools.dir / "qev_batch");
  // The window's tools are these stand-ins: they sit in its folder.
  app.encoder_settings().source_folder.set(clips.string());

  const auto run_window = [&](const fs::path& out) {
    app.encoder_settings().dest_folder.set(out.string());
    app.start_encoding_thread();
    wait_for_run_end(tk, app);
  };
  std::vector<std::string> clip_paths;
  for (const auto& entry : fs::directory_iterator(clips)) {
    if (entry.path().extension() == ".mp4") clip_paths.push_back(entry.path().string());
  }
  std::sort(clip_paths.begin(), clip_paths.end());

  std::vector<Variant> variants;
  variants.push_back(Variant{"window-queue", "window, queue run", work / "out-window-queue"});
  variants.back().run = [&, out = variants.back().out] {
    app.job_queue().clear();
    app.queue_view()->_tv_refresh_all();
    tk.eval("update");
    run_window(out);
  };
  variants.push_back(Variant{"window-folder", "window, folder-scan run", work / "out-window-folder"});
  variants.back().run = [&, out = variants.back().out] {
    // Only finished items: "Start Encoding" leaves them and scans the folder.
    app.job_queue().clear();
    for (const QueueItem& item : app.job_queue().add_files(clip_paths, out.string())) {
      app.job_queue().update(item.id, [](QueueItem& it) { it.status = QueueStatus::Done; });
    }
    app.queue_view()->_tv_refresh_all();
    tk.eval("update");
    run_window(out);
  };
  variants.push_back(Variant{"queue", "queue run, no window", work / "out-queue"});
  variants.back().run = [&, out = variants.back().out] {
    QueueManager queue;
    queue.add_files(clip_paths, out.string());
    EncoderSettings settings;
    RunControl control;
    RunStats stats;
    SilentReporter silent;
    NoRows rows;
    RetryLimit retry_limit;
    QueueRun(RunContext{settings, control, stats, silent, tools.ffmpeg(), tools.ffprobe()}, queue, rows, retry_limit)
        .queue_worker();
  };
  variants.push_back(Variant{"folder", "folder-scan run, no window", work / "out-folder"});
  variants.back().run = [&, out = variants.back().out] {
    EncoderSettings settings;
    settings.source_folder.set(clips.string());
    settings.dest_folder.set(out.string());
    RunControl control;
    RunStats stats;
    SilentReporter silent;
    FolderScanRun(RunContext{settings, control, stats, silent, tools.ffmpeg(), tools.ffprobe()}).encode_worker();
  };
  // qev_batch's own processor time and resident peak, for its variants.
  double batch_cpu = 0;
  double batch_peak = 0;
  const auto run_batch = [&](const fs::path& out, int jobs) {
    ProcessOptions options;
    // A copy beside the stand-ins, which it takes for its tools.
    options.argv = {
        (tools.dir / "qev_batch").string(), "--dest", out.string(), "--jobs", std::to_string(jobs), clips.string()};
    Expected<ChildProcess> child = ChildProcess::start(options);
    if (!child) {
      std::fprintf(stderr, "qev_batch did not start: %s\n", child.error().c_str());
      return;
    }
    // Its peak, read until it ends (VmHWM only grows), and its processor time at the end.
    const std::string pid = std::to_string(child->pid());
    double peak = 0;
    double cpu = 0;
    while (!child->has_ended()) {
      peak = std::max(peak, peak_megabytes(pid));
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string line;
      if (std::getline(stat, line) && line.rfind(')') != std::string::npos) {
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string skip;
        for (int field = 3; field < 14; ++field) fields >> skip;
        double user = 0, system = 0;
        fields >> user >> system;
        cpu = (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    batch_peak = peak;
    batch_cpu = cpu;
    const ProcessResult result = child->wait();
    if (!result.exited_with(0)) std::fprintf(stderr, "qev_batch failed:\n%s\n", result.err.c_str());
  };
  variants.push_back(Variant{"qev_batch", "qev_batch", work / "out-qev-batch"});
  variants.back().in_process = false;
  variants.back().run = [&, out = variants.back().out] { run_batch(out, 1); };
  variants.push_back(Variant{"window-queue-2", "window, queue run, 2 at once", work / "out-window-queue-2"});
  variants.back().workers = 2;
  variants.back().run = [&, out = variants.back().out] {
    app.job_queue().clear();
    app.queue_view()->_tv_refresh_all();
    tk.eval("update");
    app.encoder_settings().simultaneous_encodes.set(2);
    run_window(out);
    app.encoder_settings().simultaneous_encodes.set(1);
  };
  variants.push_back(Variant{"qev_batch-2", "qev_batch --jobs 2", work / "out-qev-batch-2"});
  variants.back().workers = 2;
  variants.back().in_process = false;
  variants.back().run = [&, out = variants.back().out] { run_batch(out, 2); };
  std::erase_if(variants, [&](const Variant& v) {
    return !chosen.empty() && chosen.find("," + v.key + ",") == std::string::npos;
  });
  if (variants.empty()) {
    std::fprintf(stderr, "no such variant in %s\n", argv[5]);
    return 2;
  }

  const auto converted_all = [&](const Variant& v) {
    if (files_in(v.out) == expect) return true;
    std::fprintf(stderr, "error: %s left %zu files in %s for %zu clips\n", v.label.c_str(), files_in(v.out),
                 v.out.c_str(), expect);
    return false;
  };

  // The untimed round: the stand-ins count and record.
  const auto untimed_start = Clock::now();
  tools.use_recorders();
  for (Variant& v : variants) {
    fs::remove_all(v.out);
    const int before = tools.probes_so_far();
    v.run();
    if (!converted_all(v)) return 1;
    v.probes_per_file = static_cast<double>(tools.probes_so_far() - before) / static_cast<double>(expect);
  }
  const fs::path loop_out = work / "out-loop";
  const std::vector<std::vector<std::string>> commands = tools.encodes_into(variants.front().out, loop_out);
  if (commands.size() != expect) {
    std::fprintf(stderr, "error: %zu encodes recorded for %zu clips\n", commands.size(), expect);
    return 1;
  }
  tools.use_real();
  std::printf("untimed round (recording stand-ins): %.0f s\n", ms_since(untimed_start) / 1000.0);
  std::fflush(stdout);

  // The loops: one at a time, two at a time, and two at a time with the
  // runs' two probes per file, which is what two encodes at once cannot hide
  // on a machine they keep busy.
  std::vector<double> loop_seconds;
  std::vector<double> loop2_seconds;
  std::vector<double> loop2_probed_seconds;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& [at_once, probes, into] :
         {std::tuple{1, false, &loop_seconds}, std::tuple{2, false, &loop2_seconds},
          std::tuple{2, true, &loop2_probed_seconds}}) {
      fs::remove_all(loop_out);
      fs::create_directories(loop_out);
      const auto start = Clock::now();
      run_all(commands, at_once, probes);
      into->push_back(ms_since(start) / 1000.0);
      if (files_in(loop_out) != expect) {
        std::fprintf(stderr, "error: the loop left %zu files for %zu clips\n", files_in(loop_out), expect);
        return 1;
      }
    }
    std::printf("round %d: loop %.2f s, loop-2 %.2f s, loop-2 probed %.2f s", round, loop_seconds.back(),
                loop2_seconds.back(), loop2_probed_seconds.back());
    for (Variant& v : variants) {
      fs::remove_all(v.out);
      const double own_before = own_processor_seconds();
      const double x_before = x_server_processor_seconds();
      reset_own_peak();
      const auto start = Clock::now();
      v.run();
      v.seconds.push_back(ms_since(start) / 1000.0);
      v.own_cpu.push_back(v.in_process ? own_processor_seconds() - own_before : batch_cpu);
      v.x_cpu.push_back(x_server_processor_seconds() - x_before);
      v.peak_mb.push_back(v.in_process ? peak_megabytes("self") : batch_peak);
      if (!converted_all(v)) return 1;
      std::printf(", %s %.2f s", v.key.c_str(), v.seconds.back());
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  const double loop = median(loop_seconds);
  std::printf("\n%d clips of %d s, 640x360, default settings\n", clip_count, clip_seconds);
  const double loop2 = median(loop2_seconds);
  std::printf("%-30s %9s %9s %17s %13s %12s %14s\n", "", "median s", "/ loop", "ffprobe per file", "program cpu, s",
              "cpu X, s", "program peak MB");
  std::printf("%-30s %9.2f %9.3f %17s\n", "bare loop", loop, 1.0, "0");
  std::printf("%-30s %9.2f %9.3f %17s\n", "bare loop, 2 at once", loop2, loop2 / loop, "0");
  const double loop2_probed = median(loop2_probed_seconds);
  std::printf("%-30s %9.2f %9.3f %17s\n", "bare loop, 2 at once, probed", loop2_probed, loop2_probed / loop, "2");
  for (const Variant& v : variants) {
    std::printf("%-30s %9.2f %9.3f %17.2f %13.2f %12.2f %14.1f\n", v.label.c_str(), median(v.seconds),
                median(v.seconds) / loop, v.probes_per_file, median(v.own_cpu), median(v.x_cpu), median(v.peak_mb));
  }
  std::printf(
      "(program cpu: the window and the runs' threads, or the qev_batch process; cpu X: the X server;\n"
      " program peak: its resident peak, ffmpeg not counted; medians per run)\n");
  const auto ratio_of = [&](const std::string& key) -> std::optional<double> {
    for (const Variant& v : variants) {
      if (v.key == key) return median(v.seconds) / loop;
    }
    return std::nullopt;
  };
  for (const auto& [window, headless] : {std::pair{"window-queue", "queue"}, std::pair{"window-folder", "folder"}}) {
    const auto w = ratio_of(window), h = ratio_of(headless);
    if (w && h) std::printf("%s - %s: %+.3f\n", window, headless, *w - *h);
  }
  // Two at once against two bare ffmpeg at a time, in units of the sequential loop.
  for (const char* two : {"window-queue-2", "qev_batch-2"}) {
    if (const auto r = ratio_of(two)) {
      std::printf("%s - loop-2: %+.3f, - loop-2 probed: %+.3f\n", two, *r - loop2 / loop, *r - loop2_probed / loop);
    }
  }
  return 0;
}
