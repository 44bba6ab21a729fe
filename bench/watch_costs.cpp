// What a watched folder costs, in the same run as its baselines:
//
// 1. From a new file's close to its encode's start: qev_batch --watch
//    --events over an empty folder, with a settle time of S seconds; a clip
//    is written and closed, and the time until its "start" event is taken,
//    `rounds` times. Its baseline is S itself: the bound is S + 1 s.
// 2. The watch itself, in this process, over a tree of `files` videos in
//    folders of 100 (on a tmpfs, /dev/shm, so that the disk is not what is
//    measured), every one refused by its filter (as when all were converted
//    already: each stays known to the watch): the first walk against `find`
//    over the same tree; then the processor time this process uses in 60 s
//    of idle watching (bound: 1 % of one processor), and its peak memory
//    (VmHWM) against the same before the watch started.
//
//   build/bench/watch_costs [work-folder [files [settle-seconds [rounds]]]]
//
// Defaults: /dev/shm/qev-watch-bench, 100000 files, 2 s, 5 rounds.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/file_ops.h"
#include "base/unique_fd.h"
#include "bench/bench_support.h"
#include "engine/runs/folder_watch.h"

using namespace qev;
using namespace qev::bench;

namespace {

using json = nlohmann::json;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The clip every round writes, made once.
std::string clip_bytes(const fs::path& work) {
  const fs::path clip = work / "clip.mp4";
  if (!fs::exists(clip)) {
    run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "2", "-pix_fmt",
               "yuv420p", clip.string()});
  }
  return read_regular_file(clip.string()).value();
}

// The seconds from each close to its "start" event.
std::vector<double> close_to_start(const fs::path& work, int settle, int rounds) {
  const fs::path watched = work / "latency";
  fs::remove_all(watched);
  fs::remove_all(work / "latency_converted");
  fs::create_directories(watched);
  const std::string clip = clip_bytes(work);
  ProcessOptions options;
  options.argv = {QEV_BATCH,         watched.string(),  "--watch",
                  "--events",        "--set",           "watch_settle_seconds=" + std::to_string(settle),
                  "--set",           "encoder=libx264", "--set",
                  "preset=ultrafast"};
  options.set_env = {{"XDG_STATE_HOME", (work / "state").string()}};
  Expected<ChildProcess> child = ChildProcess::start(options);
  if (!child) {
    std::fprintf(stderr, "qev_batch: %s\n", child.error().c_str());
    std::exit(1);
  }
  std::vector<double> seconds;
  Clock::time_point closed{};
  int round = 0;
  const auto write_next = [&] {
    const std::string path = (watched / ("round" + std::to_string(round) + ".mp4")).string();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    (void)write_all(fd.get(), clip);
    fd.close();
    closed = Clock::now();
  };
  child->read_lines([&](std::string_view line) {
    const json event = json::parse(line, nullptr, false);
    const std::string kind = event.is_object() ? event.value("event", "") : "";
    if (kind == "start") seconds.push_back(ms_since(closed) / 1000.0);
    if (kind != "watching") return true;
    if (round == rounds) return false;
    write_next();
    ++round;
    return true;
  });
  ::kill(child->pid(), SIGTERM);
  child->wait();
  return seconds;
}

struct IdleFigures {
  double walk_seconds = 0;
  double find_seconds = 0;
  double idle_cpu_percent = 0;
  long hwm_before_kib = 0;
  long hwm_after_kib = 0;
};

void make_tree(const fs::path& tree, int files) {
  if (fs::exists(tree / "done")) return;
  fs::remove_all(tree);
  for (int i = 0; i < files; ++i) {
    const fs::path folder = tree / ("shelf" + std::to_string(i / 10000)) / ("folder" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    const fs::path file = folder / ("film" + std::to_string(i) + ".mp4");
    std::ofstream(file) << "x";
    // Written an hour ago: the walk takes them as settled, once their lease is had.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  std::ofstream(tree / "done") << "";
}

IdleFigures idle_watch(const fs::path& work, int files) {
  const fs::path tree = work / ("tree-" + std::to_string(files));
  make_tree(tree, files);
  IdleFigures figures;
  auto start = Clock::now();
  run_quiet({"find", tree.string(), "-type", "f"});
  figures.find_seconds = ms_since(start) / 1000.0;

  figures.hwm_before_kib = status_kib("VmHWM:");
  WatchRules rules;
  rules.folders = {tree.string()};
  rules.settle = std::chrono::seconds(1);
  std::atomic<long long> asked{0};
  rules.wanted = [&asked](const std::string&, const FileIdentity&, bool) {
    ++asked;
    return false;
  };
  std::mutex mutex;
  std::condition_variable changed;
  bool idle = false;
  start = Clock::now();
  FolderWatch watch(
      rules, [](const FoundVideo&) {}, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
      [&](bool now) {
        std::lock_guard lock(mutex);
        idle = now;
        changed.notify_all();
      });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return idle; });
  }
  figures.walk_seconds = ms_since(start) / 1000.0;
  if (asked != files) std::fprintf(stderr, "the walk asked about %lld files of %d\n", asked.load(), files);
  const double cpu_before = cpu_seconds();
  const auto idle_from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(60));
  figures.idle_cpu_percent = 100.0 * (cpu_seconds() - cpu_before) / (ms_since(idle_from) / 1000.0);
  figures.hwm_after_kib = status_kib("VmHWM:");
  watch.stop();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? argv[1] : "/dev/shm/qev-watch-bench";
  const int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int settle = argc > 3 ? std::atoi(argv[3]) : 2;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  fs::create_directories(work);

  const std::vector<double> latency = close_to_start(work, settle, rounds);
  if (latency.empty()) {
    std::fprintf(stderr, "no encode started\n");
    return 1;
  }
  std::printf(
      "close to encode start, settle %d s, %zu rounds: median %.2f s, worst %.2f s (%.2f s over the settle "
      "time; bound %d s)\n",
      settle, latency.size(), median(latency), *std::ranges::max_element(latency),
      *std::ranges::max_element(latency) - settle, settle + 1);

  const IdleFigures idle = idle_watch(work, files);
  std::printf("first walk of %d files: %.2f s (find: %.2f s, %.1fx)\n", files, idle.walk_seconds, idle.find_seconds,
              idle.walk_seconds / idle.find_seconds);
  std::printf("idle for 60 s: %.3f %% of one processor (bound 1 %%)\n", idle.idle_cpu_percent);
  std::printf("peak memory: %ld KiB before the watch, %ld KiB watching (%+ld KiB, %.0f bytes a file)\n",
              idle.hwm_before_kib, idle.hwm_after_kib, idle.hwm_after_kib - idle.hwm_before_kib,
              1024.0 * static_cast<double>(idle.hwm_after_kib - idle.hwm_before_kib) / files);
  return 0;
}
