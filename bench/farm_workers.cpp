// Farms of claiming workers over one tree: 40 short clips (3 s, 640x360, with
// audio) converted with default settings (libx265 "fast") by 1, 2 and 4
// `qev_batch --claim` processes, all started at once over the whole folder,
// timed until the last one has exited. The three farms take turns within
// each round, so a slow moment of a shared machine weighs on all alike; the
// medians of three rounds are reported with their ratio to one worker.
// Past the core count more workers only share the same cores: the count is
// printed with the figures.
//
// After every farm each output must be there exactly once, with no claim or
// temporary file left, and the converted counts of the workers' run_end
// events must add up to the clips; otherwise the farms did not do the same
// work and the program stops with an error.
//
//   build/bench/farm_workers [work-folder [clips [rounds]]]
//
// A smaller count of clips or of rounds makes a short trial.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

using namespace qev;
using namespace qev::bench;

namespace {

using json = nlohmann::json;

constexpr int kFarms[] = {1, 2, 4};

// Made once in `work` and kept; a partly made folder is made again.
std::optional<fs::path> make_farm_clips(const fs::path& work, int count) {
  const fs::path clips = work / ("farm-clips-" + std::to_string(count));
  if (fs::exists(clips / "done")) return clips;
  fs::remove_all(clips);
  fs::create_directories(clips);
  for (int i = 0; i < count; ++i) {
    if (!run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=duration=3:size=640x360:rate=30", "-f",
                    "lavfi", "-i", "sine=frequency=" + std::to_string(300 + 10 * i) + ":duration=3", "-c:v", "libx264",
                    "-preset", "veryfast", "-c:a", "aac", "-shortest",
                    (clips / ("clip" + std::to_string(i) + ".mp4")).string()})) {
      return std::nullopt;
    }
  }
  run_quiet({"touch", (clips / "done").string()});
  return clips;
}

std::vector<json> events_of(const std::string& out) {
  std::vector<json> events;
  LineSplitter splitter;
  const auto keep = [&](std::string_view line) {
    json event = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (event.is_object()) events.push_back(std::move(event));
  };
  splitter.feed(out, keep);
  splitter.finish(keep);
  return events;
}

struct Farm {
  double ms = 0;
  std::vector<ProcessResult> workers;
};

Farm run_farm(int workers, const fs::path& clips, const fs::path& out) {
  fs::remove_all(out);
  Farm farm;
  farm.workers.resize(static_cast<size_t>(workers));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  // A thread each, reading its worker's events as they come: a worker left
  // unread would stop on a full pipe and stretch the farm's time.
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&, i] {
      ProcessOptions options;
      options.argv = {QEV_BATCH, "--events", "--claim", "--dest", out.string(), clips.string()};
      farm.workers[static_cast<size_t>(i)] = run_process(options);
    });
  }
  for (std::thread& thread : threads) thread.join();
  farm.ms = ms_since(start);
  return farm;
}

// What is wrong with a farm's result, if anything; else the converted count
// of each worker, for the record.
std::optional<std::string> check_farm(const Farm& farm, int clip_count, const fs::path& out, std::string& split) {
  std::string trouble;
  long long converted = 0;
  std::set<std::string> outputs;
  for (size_t i = 0; i < farm.workers.size(); ++i) {
    const ProcessResult& worker = farm.workers[i];
    const std::string name = "worker " + std::to_string(i + 1);
    if (!worker.exited_with(0)) {
      trouble += name + " did not exit with 0 (exit " + std::to_string(worker.exit_code) + ", signal " +
                 std::to_string(worker.signal) + (worker.error.empty() ? "" : ", " + worker.error) +
                 "): " + worker.err + "\n";
    }
    std::optional<json> end;
    for (const json& event : events_of(worker.out)) {
      const std::string kind = event.value("event", "");
      if (kind == "run_end") end = event;
      if (kind == "done") outputs.insert(fs::path(event.value("output", "")).lexically_normal().string());
      if (kind == "failed") trouble += name + " failed a file: " + event.dump() + "\n";
    }
    if (!end) {
      trouble += name + " wrote no run_end event\n";
      continue;
    }
    const long long mine = end->value("converted", 0LL);
    converted += mine;
    split += (split.empty() ? "" : "+") + std::to_string(mine);
  }
  if (converted != clip_count) {
    trouble += "the workers converted " + std::to_string(converted) + " files between them, not " +
               std::to_string(clip_count) + "\n";
  }
  if (outputs.size() != static_cast<size_t>(clip_count)) {
    trouble += "done events name " + std::to_string(outputs.size()) + " distinct outputs, not " +
               std::to_string(clip_count) + "\n";
  }
  std::set<std::string> found;
  if (fs::exists(out)) {
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (!entry.is_directory()) found.insert(entry.path().lexically_normal().string());
    }
  }
  for (const std::string& path : found) {
    if (path.ends_with(".qev-claim")) {
      trouble += "claim left behind: " + path + "\n";
    } else if (!outputs.contains(path)) {
      trouble += "in the output folder but no worker's output: " + path + "\n";
    }
  }
  for (const std::string& path : outputs) {
    if (!found.contains(path)) trouble += "missing output: " + path + "\n";
  }
  if (trouble.empty()) return std::nullopt;
  return trouble;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = fs::absolute(argc > 1 ? argv[1] : "/tmp/qev-farm-bench");
  const int clip_count = argc > 2 ? std::atoi(argv[2]) : 40;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (clip_count < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: farm_workers [work-folder [clips [rounds]]]\n");
    return 2;
  }
  const std::optional<fs::path> clips = make_farm_clips(work, clip_count);
  if (!clips) {
    std::fprintf(stderr, "error: the clips could not be made in %s\n", work.c_str());
    return 1;
  }
  const fs::path out = work / "out-farm";

  std::printf("cores (hardware_concurrency)     %u\n", std::thread::hardware_concurrency());
  std::printf("clips                            %d (3 s, 640x360, libx265 \"fast\")\n", clip_count);
  std::fflush(stdout);
  std::vector<std::vector<double>> times(std::size(kFarms));
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d:", round);
    for (size_t f = 0; f < std::size(kFarms); ++f) {
      const Farm farm = run_farm(kFarms[f], *clips, out);
      std::string split;
      if (const auto trouble = check_farm(farm, clip_count, out, split)) {
        std::printf("\n");
        std::fprintf(stderr, "error: round %d, %d worker%s:\n%s", round, kFarms[f], kFarms[f] == 1 ? "" : "s",
                     trouble->c_str());
        return 1;
      }
      times[f].push_back(farm.ms);
      std::printf("%s %d worker%s %.0f ms (converted %s)", f == 0 ? "" : ",", kFarms[f], kFarms[f] == 1 ? "" : "s",
                  farm.ms, split.c_str());
      std::fflush(stdout);
    }
    std::printf("\n");
  }

  std::printf("rounds                           %d\n", rounds);
  const double one = median(times[0]);
  for (size_t f = 0; f < std::size(kFarms); ++f) {
    const double ms = median(times[f]);
    const std::string label = std::to_string(kFarms[f]) + (kFarms[f] == 1 ? " worker" : " workers") + ", median";
    std::printf("%-33s%.0f ms, %.3f of one worker's time\n", label.c_str(), ms, ms / one);
  }
  return 0;
}
