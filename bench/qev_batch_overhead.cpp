// The headless front end's own cost: the 20 clips of batch_overhead (5 s,
// 640x360, with audio) converted by the qev_batch executable with default
// settings (libx265 "fast"), against a bare loop of the very ffmpeg commands
// it runs, writing to fresh paths of their own. The commands come from an
// untimed first run with -vv, which also warms the file cache for both. Then
// the two alternate, three rounds each, so a slow moment of a shared machine
// weighs on both alike; the medians and their ratio are reported. qev_batch's
// figure includes starting the process, its probes (the source with its
// duration, the output) and its events, which the loop does not have.
//
//   build/bench/qev_batch_overhead [work-folder [clips [rounds]]]
//
// A smaller count of clips (1 to 20) or of rounds makes a short trial.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"

using namespace qev;
using namespace qev::bench;

namespace {

using json = nlohmann::json;

constexpr int kAllClips = 20;

// A subset of the batch for a short trial, in a folder of its own so that
// qev_batch still converts a whole folder.
fs::path clip_folder(const fs::path& work, int count) {
  const fs::path all = make_batch_clips(work);
  if (count == kAllClips) return all;
  const fs::path some = work / ("clips-" + std::to_string(count));
  if (fs::exists(some / "done")) return some;
  fs::remove_all(some);
  fs::create_directories(some);
  for (int i = 0; i < count; ++i) {
    const std::string name = "clip" + std::to_string(i) + ".mp4";
    fs::copy_file(all / name, some / name);
  }
  run_quiet({"touch", (some / "done").string()});
  return some;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  splitter.feed(text, [&](std::string_view line) { lines.emplace_back(line); });
  splitter.finish([&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::vector<json> events_of(const ProcessResult& result) {
  std::vector<json> events;
  for (const std::string& line : lines_of(result.out)) {
    json event = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

// Why a run of qev_batch did not convert all `expected` files, if it did not:
// a round that skipped or failed a file would not be the same work as the loop.
std::optional<std::string> trouble_of(const ProcessResult& result, int expected) {
  if (!result.exited_with(0)) {
    return "qev_batch did not exit with 0 (exit " + std::to_string(result.exit_code) + ", signal " +
           std::to_string(result.signal) + (result.error.empty() ? "" : ", " + result.error) + ")\n" + result.err;
  }
  for (const json& event : events_of(result)) {
    if (event.value("event", "") != "run_end") continue;
    const long long converted = event.value("converted", -1LL);
    if (converted == expected) return std::nullopt;
    return "qev_batch converted " + std::to_string(converted) + " of " + std::to_string(expected) +
           " files: " + event.dump();
  }
  return "qev_batch wrote no run_end event";
}

// The command line as the run logged it, its words joined by blanks: the
// folders given may hold blanks themselves, so they are kept whole.
std::vector<std::string> split_command(std::string line, std::vector<std::string> whole) {
  std::sort(whole.begin(), whole.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  const auto mark = [](size_t i) { return "\x01" + std::to_string(i) + "\x01"; };
  for (size_t i = 0; i < whole.size(); ++i) {
    for (size_t at = line.find(whole[i]); at != std::string::npos; at = line.find(whole[i], at + 1)) {
      line.replace(at, whole[i].size(), mark(i));
    }
  }
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= line.size()) {
    const size_t end = std::min(line.find(' ', start), line.size());
    std::string arg = line.substr(start, end - start);
    for (size_t i = 0; i < whole.size(); ++i) {
      for (size_t at = arg.find(mark(i)); at != std::string::npos; at = arg.find(mark(i), at + 1)) {
        arg.replace(at, mark(i).size(), whole[i]);
      }
    }
    args.push_back(std::move(arg));
    start = end + 1;
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = fs::absolute(argc > 1 ? argv[1] : "/tmp/qev-batch-bench");
  const int clip_count = argc > 2 ? std::atoi(argv[2]) : kAllClips;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (clip_count < 1 || clip_count > kAllClips || rounds < 1) {
    std::fprintf(stderr, "usage: qev_batch_overhead [work-folder [clips (1-%d) [rounds]]]\n", kAllClips);
    return 2;
  }
  const fs::path clips = clip_folder(work, clip_count);
  const fs::path out_batch = work / "out-qev-batch";
  const fs::path out_loop = work / "out-qev-loop";

  const auto run_batch = [&](bool verbose) {
    fs::remove_all(out_batch);
    ProcessOptions options;
    options.argv = {QEV_BATCH, "--events", "--dest", out_batch.string(), clips.string()};
    if (verbose) options.argv.insert(options.argv.begin() + 1, "-vv");
    return run_process(options);
  };

  // The commands, and the final name of each output, which the loop writes
  // instead of the run's temporary one.
  const ProcessResult first = run_batch(true);
  if (const auto trouble = trouble_of(first, clip_count)) {
    std::fprintf(stderr, "error: the first run of qev_batch: %s\n", trouble->c_str());
    return 1;
  }
  std::map<std::string, std::string> output_of;
  for (const json& event : events_of(first)) {
    if (event.value("event", "") == "done") output_of[event.value("source", "")] = event.value("output", "");
  }
  const std::vector<std::string> whole = {work.string(), fs::path(QEV_BATCH).parent_path().string()};
  std::vector<std::vector<std::string>> commands;
  for (const std::string& line : lines_of(first.err)) {
    constexpr std::string_view kPrefix = "Running FFmpeg command: ";
    if (!line.starts_with(kPrefix)) continue;
    std::vector<std::string> args = split_command(line.substr(kPrefix.size()), whole);
    const auto input = std::find(args.begin(), args.end(), "-i");
    const auto output = input == args.end() || input + 1 == args.end() ? output_of.end() : output_of.find(input[1]);
    if (output == output_of.end()) {
      std::fprintf(stderr, "error: no output reported for the command: %s\n", line.c_str());
      return 1;
    }
    args.back() = (out_loop / fs::path(output->second).filename()).string();
    commands.push_back(std::move(args));
  }
  if (commands.size() != static_cast<size_t>(clip_count)) {
    std::fprintf(stderr, "error: qev_batch -vv logged %zu ffmpeg commands for %d clips\n", commands.size(), clip_count);
    return 1;
  }

  const auto run_loop = [&] {
    fs::remove_all(out_loop);
    fs::create_directories(out_loop);
    bool all_ran = true;
    const auto start = Clock::now();
    for (const auto& args : commands) all_ran = run_quiet(args) && all_ran;
    const double ms = ms_since(start);
    for (const auto& args : commands) all_ran = fs::exists(args.back()) && all_ran;
    return all_ran ? std::optional<double>(ms) : std::nullopt;
  };

  std::printf("clips                            %d (5 s, 640x360, libx265 \"fast\")\n", clip_count);
  std::printf("ffmpeg                           %s\n", commands.front().front().c_str());
  std::vector<double> batch_times, loop_times;
  for (int round = 1; round <= rounds; ++round) {
    const auto start = Clock::now();
    const ProcessResult batch = run_batch(false);
    const double batch_ms = ms_since(start);
    if (const auto trouble = trouble_of(batch, clip_count)) {
      std::fprintf(stderr, "error: round %d of qev_batch: %s\n", round, trouble->c_str());
      return 1;
    }
    const std::optional<double> loop_ms = run_loop();
    if (!loop_ms) {
      std::fprintf(stderr, "error: round %d of the loop: a command failed or wrote no output\n", round);
      return 1;
    }
    std::printf("round %d: qev_batch %.0f ms, loop %.0f ms, ratio %.3f\n", round, batch_ms, *loop_ms,
                batch_ms / *loop_ms);
    std::fflush(stdout);
    batch_times.push_back(batch_ms);
    loop_times.push_back(*loop_ms);
  }

  const double batch_ms = median(batch_times);
  const double loop_ms = median(loop_times);
  std::printf("rounds                           %d\n", rounds);
  std::printf("qev_batch, median                %.0f ms\n", batch_ms);
  std::printf("loop of its commands, median     %.0f ms\n", loop_ms);
  std::printf("difference per file              %.0f ms\n", (batch_ms - loop_ms) / clip_count);
  std::printf("qev_batch / loop                 %.3f\n", batch_ms / loop_ms);
  return 0;
}
