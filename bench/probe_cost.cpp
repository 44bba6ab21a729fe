// What probing costs per file: the probe a run makes of a source before its
// encode (ffprobe_info: the skip rules and the duration for the percentage in
// one process) against one bare ffprobe call on the same file, in the same run.
// Wall time and the processor time of the children, over 20 rounds.
//
//   build/bench/probe_cost FILE

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/process.h"
#include "engine/probe/media_probe.h"
#include "reporting/reporter.h"

namespace {

using Clock = std::chrono::steady_clock;

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename F>
std::pair<double, double> measure(int rounds, F&& f) {
  const double cpu_before = children_cpu_seconds();
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return {std::chrono::duration<double>(Clock::now() - start).count() / rounds,
          (children_cpu_seconds() - cpu_before) / rounds};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: probe_cost FILE\n");
    return 2;
  }
  const std::string file = argv[1];
  qev::SilentReporter silent;
  qev::MediaProbe probe("ffprobe", silent);
  constexpr int kRounds = 20;
  const auto bare = measure(kRounds, [&] {
    qev::ProcessOptions options;
    options.argv = {"ffprobe", "-v", "quiet", file};
    qev::run_process(options);
  });
  const auto run = measure(kRounds, [&] { probe.ffprobe_info(file); });
  std::printf("bare ffprobe call             %.1f ms wall, %.1f ms cpu\n", bare.first * 1e3, bare.second * 1e3);
  std::printf("a run's probe of a source     %.1f ms wall, %.1f ms cpu\n", run.first * 1e3, run.second * 1e3);
  std::printf("ratio (wall, cpu)             %.2f, %.2f\n", run.first / bare.first, run.second / bare.second);
  return 0;
}
