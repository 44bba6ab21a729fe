// Several qev_batch workers over one tree, started by the job runners people
// already have: GNU parallel, and the committed Slurm array script run the
// way Slurm runs it. Claims and shards must give every file to exactly one
// worker.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "cli/claims.h"
#include "tests/cli/batch_runner.h"
#include "tests/cli/qev_batch_watching.h"
#include "tests/support/media.h"

namespace qev::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kClips = 40;

// 40 clips in four folders, and where their outputs go.
struct Library {
  TempDir dir;
  std::vector<fs::path> sources;
  std::vector<fs::path> outputs;

  Library() {
    for (int i = 0; i < kClips; ++i) {
      const std::string folder = "library/shelf" + std::to_string(i % 4);
      const std::string name = "clip" + std::to_string(i) + ".mp4";
      sources.push_back(dir / (folder + "/" + name));
      outputs.push_back(dir / (folder + "_converted/" + name));
      fs::create_directories(sources.back().parent_path());
      fs::copy_file(media("clip.mp4"), sources.back());
    }
  }
  std::string root() const { return (dir / "library").string(); }
};

long long modification_second(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mtim.tv_sec : -1;
}

// What the runs' events say about a library once every worker has ended:
// each file converted once, every output whole, nothing left behind.
void expect_each_file_converted_once(const Library& library, const std::vector<json>& events, int workers) {
  std::map<std::string, int> done_per_output;
  long long converted = 0;
  int ends = 0;
  for (const json& event : events) {
    if (event["event"] == "done") ++done_per_output[event["output"]];
    if (event["event"] == "failed") ADD_FAILURE() << event;
    if (event["event"] == "run_end") {
      ++ends;
      converted += event["converted"].get<long long>();
      EXPECT_EQ(event["failed"], 0);
    }
  }
  EXPECT_EQ(ends, workers);
  EXPECT_EQ(converted, kClips);
  EXPECT_EQ(done_per_output.size(), static_cast<std::size_t>(kClips));
  for (const auto& [output, times] : done_per_output) EXPECT_EQ(times, 1) << output;
  for (std::size_t i = 0; i < library.outputs.size(); ++i) {
    const fs::path& output = library.outputs[i];
    EXPECT_EQ(done_per_output.count(output.string()), 1U) << output;
    EXPECT_NEAR(probed_duration(output.string()), 2.0, 0.3) << output;
    // The output carries its source's time: no later write replaced it.
    EXPECT_EQ(modification_second(output), modification_second(library.sources[i])) << output;
    EXPECT_EQ(fs::file_size(library.sources[i]), fs::file_size(media("clip.mp4")));
  }
  EXPECT_TRUE(files_named_like(library.dir.path(), ".qev-claim").empty());
  EXPECT_TRUE(files_named_like(library.dir.path(), ".partial-").empty());
}

// Every worker of a farm over the whole tree accounts for every file:
// converted, found done, or left to another.
void expect_every_worker_accounts_for_every_file(const std::vector<json>& events) {
  for (const json& event : events) {
    if (event["event"] != "run_end") continue;
    EXPECT_EQ(event["converted"].get<long long>() + event["skipped"].get<long long>() +
                  event["claimed_elsewhere"].get<long long>(),
              kClips)
        << event;
  }
}

TEST(FarmTest, FourWorkersStartedByGnuParallelShareOneTree) {
  Library library;
  // -N0: each job gets no argument of its own; every worker walks the whole tree.
  const BatchRun run = run_batch_shell(
      "parallel --will-cite -j4 -N0 --line-buffer \"$QEV_BATCH\" --claim --events --set encoder=libx264 "
      "--set preset=ultrafast '" +
      library.root() + "' ::: 1 2 3 4");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<json> events = run.events();
  expect_each_file_converted_once(library, events, 4);
  expect_every_worker_accounts_for_every_file(events);
}

// Two processes of two encodes each: the workers of one process share its
// claims, and still no two workers anywhere meet on a file.
TEST(FarmTest, TwoWorkersOfTwoEncodesEachShareOneTree) {
  Library library;
  const BatchRun run = run_batch_shell(
      "parallel --will-cite -j2 -N0 --line-buffer \"$QEV_BATCH\" --claim --events --jobs 2 --set encoder=libx264 "
      "--set preset=ultrafast '" +
      library.root() + "' ::: 1 2");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<json> events = run.events();
  expect_each_file_converted_once(library, events, 2);
  expect_every_worker_accounts_for_every_file(events);
}

TEST(FarmTest, TheSlurmArrayScriptGivesEachTaskItsShard) {
  Library library;
  library.dir.write("settings.json", R"({"encoder": "libx264", "preset": "ultrafast"})");
  constexpr int kTasks = 4;
  std::vector<BatchRun> tasks(kTasks);
  std::vector<std::thread> running;
  running.reserve(kTasks);
  for (int task = 0; task < kTasks; ++task) {
    running.emplace_back([&, task] {
      ProcessOptions options;
      options.argv = {QEV_SLURM_ARRAY_SCRIPT};
      options.set_env = {{"SLURM_ARRAY_TASK_ID", std::to_string(task)},
                         {"SLURM_ARRAY_TASK_COUNT", std::to_string(kTasks)},
                         {"SLURM_ARRAY_TASK_MIN", "0"},
                         {"QEV_SOURCE", library.root()},
                         {"QEV_SETTINGS", (library.dir / "settings.json").string()},
                         {"QEV_BATCH", QEV_BATCH}};
      options.time_limit = std::chrono::minutes(5);
      tasks[task] = finished_run(run_process(options));
    });
  }
  for (std::thread& t : running) t.join();

  std::vector<json> events;
  for (const BatchRun& task : tasks) {
    EXPECT_EQ(task.status, 0) << task.err;
    const std::vector<json> own = task.events();
    events.insert(events.end(), own.begin(), own.end());
    ASSERT_FALSE(own.empty());
    // The shards split the list: no task meets another's claim.
    EXPECT_EQ(own.front()["files"], kClips / kTasks);
    EXPECT_EQ(own.back()["claimed_elsewhere"], 0);
  }
  expect_each_file_converted_once(library, events, kTasks);
}

// A worker whose encode is stopped for making no progress gives its claim
// back at once: the next worker encodes the file without a claim to take
// over, and no claim is left behind.
TEST(FarmTest, AWorkerGivesBackTheClaimOfAnEncodeStoppedForNoProgress) {
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    TempDir dir;
    for (const std::string name : {"a.mp4", "b_stalls.mp4", "c.mp4"}) {
      fs::create_directories(dir / "v");
      fs::copy_file(media("clip.mp4"), dir / ("v/" + name));
    }
    const fs::path stalling = batch_with_stalling_ffmpeg(dir, "b_stalls.mp4");
    const std::string worker = " --claim --events -j " + std::string(jobs) + " '" + (dir / "v").string() +
                               "' --set encoder=libx264 --set preset=ultrafast";
    const BatchRun stalled =
        run_batch_shell(kShortStalls + " '" + stalling.string() + "'" + worker + " --set stall_minutes=5");
    EXPECT_EQ(stalled.status, 1) << stalled.err;
    const std::vector<json> failed = stalled.events_named("failed");
    ASSERT_EQ(failed.size(), 1U) << stalled.out;
    EXPECT_EQ(failed[0]["source"], (dir / "v/b_stalls.mp4").string());
    EXPECT_EQ(stalled.events_named("done").size(), 2U);
    EXPECT_TRUE(files_named_like(dir.path(), ".qev-claim").empty()) << "a claim was left behind";
    EXPECT_TRUE(files_named_like(dir.path(), ".partial-").empty());

    const BatchRun next = run_batch_shell("\"$QEV_BATCH\"" + worker);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(next.events_named("claim_taken_over").empty()) << next.out;
    const std::vector<json> done = next.events_named("done");
    ASSERT_EQ(done.size(), 1U) << next.out;
    EXPECT_EQ(done[0]["source"], (dir / "v/b_stalls.mp4").string());
    EXPECT_TRUE(files_named_like(dir.path(), ".qev-claim").empty());
  }
}

// A claim held for longer than the timeout (a long encode, a paused watch)
// is renewed while its worker lives, so another worker leaves the file to it
// rather than take the claim over.
TEST(FarmTest, AClaimHeldLongerThanTheTimeoutIsRenewedAndLeftToItsWorker) {
  TempDir dir;
  fs::create_directories(dir / "v");
  fs::copy_file(media("clip.mp4"), dir / "v/b_stalls.mp4");
  const fs::path stalling = batch_with_stalling_ffmpeg(dir, "b_stalls.mp4");
  const std::vector<std::string> args =
      with({(dir / "v").string(), "--claim", "--claim-timeout", "3s", "--events"}, kQuickEncode);
  ProcessOptions options;
  options.argv = with({stalling.string()}, args);
  Expected<ChildProcess> first = ChildProcess::start(options);
  ASSERT_TRUE(first) << first.error();
  first->read_lines(
      [](std::string_view line) { return line.find("\"event\":\"progress\"") == std::string_view::npos; });
  const std::string claim = claim_path_for((dir / "v_converted/b_stalls.mp4").string());
  const std::optional<ClaimOwner> taken = ClaimOwner::from_json(read_file(claim));
  ASSERT_TRUE(taken);
  // Renewed past the timeout of its first taking.
  bool renewed = false;
  for (int look = 0; look < 200 && !renewed; ++look) {
    const std::optional<ClaimOwner> now = ClaimOwner::from_json(read_file(claim));
    renewed = now && now->started_unix >= taken->started_unix + 4;
    if (!renewed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(renewed) << read_file(claim);
  const BatchRun second = run_batch(args);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(second.events_named("claim_taken_over").empty()) << second.out;
  EXPECT_EQ(second.events_named("claimed_elsewhere").size(), 1U) << second.out;
  kill(first->pid(), SIGTERM);
  first->wait();
  EXPECT_FALSE(fs::exists(claim));
}

TEST(FarmTest, AKilledWorkersFileIsFinishedByAnother) {
  TempDir dir;
  make_long_clip(dir / "v/long.mp4");
  const fs::path output = dir / "v_converted/long.mp4";
  const std::vector<std::string> args = {(dir / "v").string(), "--claim", "--events",        "--set",
                                         "encoder=libx264",    "--set",   "preset=ultrafast"};

  // The first worker dies mid-file, without a chance to clean up.
  ProcessOptions options;
  options.argv = with({QEV_BATCH}, args);
  Expected<ChildProcess> first = ChildProcess::start(options);
  ASSERT_TRUE(first) << first.error();
  const pid_t first_pid = first->pid();
  std::vector<pid_t> encoders;
  first->read_lines([&](std::string_view line) {
    if (line.find("\"event\":\"progress\"") == std::string_view::npos) return true;
    encoders = children_of(first_pid);
    kill(first_pid, SIGKILL);
    return false;
  });
  first->wait();
  ASSERT_TRUE(fs::exists(claim_path_for(output.string())));
  ASSERT_FALSE(encoders.empty());
  // Its encoder goes with it.
  for (int i = 0; i < 50 && process_runs(encoders.front()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(process_runs(encoders.front()));

  const BatchRun second = run_batch(args);
  ASSERT_EQ(second.status, 0) << second.err;
  const std::vector<json> over = second.events_named("claim_taken_over");
  ASSERT_EQ(over.size(), 1U) << second.out;
  EXPECT_EQ(over[0]["from"]["pid"], first_pid);
  ASSERT_EQ(second.events_named("done").size(), 1U);
  EXPECT_NEAR(probed_duration(output.string()), 30.0, 0.5);
  EXPECT_FALSE(fs::exists(claim_path_for(output.string())));
  EXPECT_TRUE(files_named_like(dir.path(), ".partial-").empty());
}

// Two machines watch one shared folder with claims: each file that arrives
// is converted by exactly one of them, and a third machine that starts
// watching later takes none of them again (the markers beside the claims
// say they were done, though its own records know nothing of them).
TEST(FarmWatchTest, WatchersOfOneFolderConvertEachFileOnce) {
  TempDir dir;
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  const auto machine = [&](const std::string& name) {
    return std::make_unique<WatchingBatch>(
        with({shared.string(), "--claim", "--set", "watch_settle_seconds=1"}, kQuickEncode),
        std::vector<std::pair<std::string, std::string>>{{"XDG_STATE_HOME", (dir / name).string()}});
  };
  auto first = machine("first state");
  auto second = machine("second state");
  ASSERT_TRUE(first->await_watching());
  ASSERT_TRUE(second->await_watching());
  constexpr int kArrivals = 6;
  fs::create_directories(dir / "incoming");
  for (int i = 0; i < kArrivals; ++i) {
    const std::string name = "arrival " + std::to_string(i) + ".mp4";
    fs::copy_file(media("clip.mp4"), dir / "incoming" / name);
    fs::rename(dir / "incoming" / name, shared / name);
  }
  // Each file ends on both machines: converted on one, left to it or found done on the other.
  for (int i = 0; i < kArrivals; ++i) {
    const std::string source = (shared / ("arrival " + std::to_string(i) + ".mp4")).string();
    const auto ended = [source](const json& event) {
      const std::string kind = event.value("event", "");
      return event.value("source", "") == source &&
             (kind == "done" || kind == "skipped" || kind == "claimed_elsewhere" || kind == "failed");
    };
    const auto done_by = [&](WatchingBatch& batch) { return batch.about(source, "done").size(); };
    ASSERT_TRUE(first->await(ended)) << source;
    ASSERT_TRUE(second->await(ended)) << source;
    EXPECT_EQ(done_by(*first) + done_by(*second), 1u) << source;
    EXPECT_TRUE(read_done_marker((dir / "shared_converted" / ("arrival " + std::to_string(i) + ".mp4")).string()))
        << source;
  }
  EXPECT_EQ(first->stop(SIGINT), 130);
  EXPECT_EQ(second->stop(SIGINT), 130);
  for (WatchingBatch* batch : {first.get(), second.get()}) {
    for (const json& event : batch->events()) EXPECT_NE(event["event"], "failed") << event;
  }

  auto third = machine("third state");
  ASSERT_TRUE(third->await_watching());
  for (const json& event : third->events()) EXPECT_NE(event["event"], "start") << event;
  EXPECT_EQ(third->stop(SIGTERM), 143);
  EXPECT_TRUE(files_named_like(dir.path(), ".qev-claim").empty());
}

}  // namespace
}  // namespace qev::test
