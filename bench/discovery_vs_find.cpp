// Discovery of a generated tree (10,000 folders, 100,000 files, 60% of them
// videos) against `find` over the same tree, in the same run. Each side is
// timed three times after a warm-up walk; the best time counts.
//
//   build/bench/discovery_vs_find [folder-for-the-tree]

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/discovery.h"
#include "engine/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <typename F>
double best_of_three(F&& f) {
  f();  // warm-up: the tree in the page cache for both sides
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = fs::path(argc > 1 ? argv[1] : "/tmp/qev-discovery-bench") / "tree";
  const char* extensions[] = {".mp4", ".mkv", ".txt", ".MOV", ".srt", ".avi", ".jpg", ".webm", ".nfo", ".flv"};
  if (!fs::exists(root / "done")) {
    fs::remove_all(root);
    for (int a = 0; a < 100; ++a) {
      for (int b = 0; b < 100; ++b) {
        const fs::path folder = root / ("season " + std::to_string(a)) / ("episode_" + std::to_string(b));
        fs::create_directories(folder);
        for (int f = 0; f < 10; ++f) std::ofstream(folder / ("file " + std::to_string(f) + extensions[f]));
      }
    }
    std::ofstream(root / "done");
  }

  std::size_t found = 0;
  const double ours = best_of_three([&] {
    found = qev::discover_videos(root.string(), {"converted"}, {"sample", "converted"}).size();
  });
  std::size_t find_bytes = 0;
  const double find = best_of_three([&] {
    qev::ProcessOptions options;
    options.argv = {"find", root.string(), "-type", "f"};
    find_bytes = qev::run_process(options).out.size();
  });
  std::printf("videos found                  %zu\n", found);
  std::printf("discover_videos               %.3f s\n", ours);
  std::printf("find -type f                  %.3f s  (%zu bytes listed)\n", find, find_bytes);
  std::printf("discover_videos / find        %.2f\n", ours / find);
  return 0;
}
