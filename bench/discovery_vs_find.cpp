// Discovery of generated trees against `find` over the same tree, in the same
// run: 100,000 files in 10,000 folders and 1,000,000 files in 100,000 folders
// (60% of them videos), on a tmpfs (/dev/shm) so that the disk is not what is
// measured. Each side runs in a process of its own, so that its peak memory
// is its own: discovery keeps the videos it found, as a run does, with no
// reporter (the per-file debug lines discarded); find writes its list to
// /dev/null. Each side is timed three times after a warm-up walk, in turn;
// the best time counts.
//
//   build/bench/discovery_vs_find [folder-for-the-trees [thousands-of-files...]]
//
// With no sizes given: 100 and 1000 (thousand files).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/probe/discovery.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Walk {
  double seconds = 0;
  long peak_kib = 0;  // of the walking process
};

// Runs `argv` with its output to /dev/null; its wall time and peak memory.
Walk run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Walk walk;
  walk.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  walk.peak_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", argv.front().c_str());
    std::exit(1);
  }
  return walk;
}

// files/10 folders of ten files each, in folders of a hundred.
void make_tree(const fs::path& root, long files) {
  if (fs::exists(root / "done")) return;
  const char* extensions[] = {".mp4", ".mkv", ".txt", ".MOV", ".srt", ".avi", ".jpg", ".webm", ".nfo", ".flv"};
  fs::remove_all(root);
  const long folders = files / 10;
  for (long folder = 0; folder < folders; ++folder) {
    const fs::path path =
        root / ("season " + std::to_string(folder / 100)) / ("episode_" + std::to_string(folder % 100));
    fs::create_directories(path);
    for (int f = 0; f < 10; ++f) std::ofstream(path / ("file " + std::to_string(f) + extensions[f]));
  }
  std::ofstream(root / "done");
}

}  // namespace

int main(int argc, char** argv) {
  // The walking side, started by the measuring side below.
  if (argc == 3 && std::strcmp(argv[1], "--walk") == 0) {
    const std::vector<qev::FoundVideo> found = qev::discover_videos(argv[2], {"converted"}, {"sample", "converted"});
    std::printf("%zu\n", found.size());
    return 0;
  }

  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm/qev-discovery-bench");
  std::vector<long> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atol(argv[i]) * 1000);
  if (sizes.empty()) sizes = {100000, 1000000};
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  for (const long files : sizes) {
    const fs::path root = base / ("tree-" + std::to_string(files));
    make_tree(root, files);
    const std::vector<std::string> ours = {self, "--walk", root.string()};
    const std::vector<std::string> find = {"find", root.string(), "-type", "f"};
    run_child(ours);  // warm-up: the tree's metadata in memory for both
    run_child(find);
    Walk best_ours{1e9, 0}, best_find{1e9, 0};
    for (int round = 0; round < 3; ++round) {
      const Walk a = run_child(ours);
      const Walk b = run_child(find);
      if (a.seconds < best_ours.seconds) best_ours = a;
      if (b.seconds < best_find.seconds) best_find = b;
    }
    std::printf("%ld files in %ld folders (%s)\n", files, files / 10, root.c_str());
    std::printf("  discover_videos          %.3f s  peak %ld KiB\n", best_ours.seconds, best_ours.peak_kib);
    std::printf("  find -type f             %.3f s  peak %ld KiB\n", best_find.seconds, best_find.peak_kib);
    std::printf("  discover_videos / find   %.2f time, %.2f memory\n", best_ours.seconds / best_find.seconds,
                static_cast<double>(best_ours.peak_kib) / static_cast<double>(best_find.peak_kib));
  }
  return 0;
}
