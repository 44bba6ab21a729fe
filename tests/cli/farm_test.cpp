// Several qev_batch workers over one tree, started by the job runners people
// already have: GNU parallel, and the committed Slurm array script run the
// way Slurm runs it. Claims and shards must give every file to exactly one
// worker.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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

// 40 clips (or `clips`) in four folders, and where their outputs go.
struct Library {
  TempDir dir;
  std::vector<fs::path> sources;
  std::vector<fs::path> outputs;

  explicit Library(int clips = kClips) {
    for (int i = 0; i < clips; ++i) {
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

// GNU parallel's status is the number of its jobs that failed: here the
// workers that left files to others' claims, each with status 3.
int workers_that_left_files_to_others(const std::vector<json>& events) {
  int left = 0;
  for (const json& event : events) {
    if (event["event"] == "run_end" && event["claimed_elsewhere"].get<long long>() > 0) ++left;
  }
  return left;
}

TEST(FarmTest, FourWorkersStartedByGnuParallelShareOneTree) {
  Library library;
  // -N0: each job gets no argument of its own; every worker walks the whole tree.
  const BatchRun run = run_batch_shell(
      "parallel --will-cite -j4 -N0 --line-buffer \"$QEV_BATCH\" --claim --events --set encoder=libx264 "
      "--set preset=ultrafast '" +
      library.root() + "' ::: 1 2 3 4");
  const std::vector<json> events = run.events();
  ASSERT_EQ(run.status, workers_that_left_files_to_others(events)) << run.err;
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
  const std::vector<json> events = run.events();
  ASSERT_EQ(run.status, workers_that_left_files_to_others(events)) << run.err;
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

// --- The Slurm script run as sbatch runs a task --------------------------------

// One array task as Slurm describes it to the script.
struct ArrayTask {
  long long id;
  long long min;
  long long max;
  long long step;
  long long count;
};

// What the script's own #SBATCH lines ask of sbatch for a task's streams.
struct TaskStreams {
  std::string output;     // --output's pattern
  std::string error;      // --error's; none: standard error into the output file, as Slurm does
  std::string open_mode;  // "append", else the files are truncated
};

TaskStreams streams_the_script_asks_for() {
  TaskStreams streams;
  std::ifstream script(QEV_SLURM_ARRAY_SCRIPT);
  for (std::string line; std::getline(script, line);) {
    if (!line.starts_with("#SBATCH --")) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = line.substr(8, equals - 8);
    const std::string value = line.substr(equals + 1);
    if (name == "--output") streams.output = value;
    if (name == "--error") streams.error = value;
    if (name == "--open-mode") streams.open_mode = value;
  }
  return streams;
}

// A file name pattern of sbatch's, for array job `job`, task `task`.
std::string task_file_name(std::string pattern, const std::string& job, long long task) {
  for (const auto& [code, value] : {std::pair<std::string, std::string>{"%A", job}, {"%a", std::to_string(task)}}) {
    for (std::size_t at = pattern.find(code); at != std::string::npos; at = pattern.find(code, at)) {
      pattern.replace(at, code.size(), value);
    }
  }
  return pattern;
}

// The events file and the error file of one task.
struct TaskRun {
  int status = -1;
  BatchRun files;  // out: the events file; err: the error file
};

// Runs the script as sbatch runs a task of array job `job` in folder `dir`:
// its streams into the files its #SBATCH lines name, opened the way they ask.
TaskRun run_slurm_task(const TempDir& dir, const std::string& job, const ArrayTask& task,
                       std::vector<std::pair<std::string, std::string>> env) {
  const TaskStreams streams = streams_the_script_asks_for();
  EXPECT_FALSE(streams.output.empty()) << "no --output line";
  const std::string into = streams.open_mode == "append" ? ">>" : ">";
  const fs::path out = dir / task_file_name(streams.output, job, task.id);
  const fs::path err = streams.error.empty() ? fs::path() : dir / task_file_name(streams.error, job, task.id);
  ProcessOptions options;
  options.argv = {"/bin/sh",
                  "-c",
                  "exec \"$0\" " + into + "\"$1\" " + (err.empty() ? "2>&1" : "2" + into + "\"$2\""),
                  QEV_SLURM_ARRAY_SCRIPT,
                  out.string(),
                  err.string()};
  options.working_directory = dir.str();
  env.insert(env.end(), {{"SLURM_ARRAY_JOB_ID", job},
                         {"SLURM_ARRAY_TASK_ID", std::to_string(task.id)},
                         {"SLURM_ARRAY_TASK_MIN", std::to_string(task.min)},
                         {"SLURM_ARRAY_TASK_MAX", std::to_string(task.max)},
                         {"SLURM_ARRAY_TASK_STEP", std::to_string(task.step)},
                         {"SLURM_ARRAY_TASK_COUNT", std::to_string(task.count)}});
  options.set_env = std::move(env);
  options.time_limit = std::chrono::minutes(5);
  const ProcessResult result = run_process(options);
  TaskRun run;
  run.status = result.outcome == ProcessResult::Outcome::Exited ? result.exit_code : -1;
  run.files.out = read_file(out);
  run.files.err = err.empty() ? std::string() : read_file(err);
  return run;
}

// The events file of a task holds JSON lines only, whatever the program
// and Slurm say besides; a requeued task adds its events to its first run's.
TEST(FarmTest, ASlurmTaskKeepsItsEventsApartAndARequeueAddsToThem) {
  TempDir dir;
  fs::create_directories(dir / "v");
  fs::copy_file(media("clip.mp4"), dir / "v/clip.mp4");
  // A camcorder file the default settings pass over: a line on standard error.
  fs::copy_file(media("clip.mp4"), dir / "v/camera.mts");
  dir.write("settings.json", R"({"encoder": "libx264", "preset": "ultrafast"})");
  const std::vector<std::pair<std::string, std::string>> env = {{"QEV_SOURCE", (dir / "v").string()},
                                                                {"QEV_SETTINGS", (dir / "settings.json").string()},
                                                                {"QEV_BATCH", QEV_BATCH}};
  const ArrayTask task{0, 0, 0, 1, 1};

  const TaskRun first = run_slurm_task(dir, "77", task, env);
  EXPECT_EQ(first.status, 0) << first.files.err;
  EXPECT_NE(first.files.err.find("Passed over 1 file(s)"), std::string::npos) << first.files.err;
  const TaskRun requeued = run_slurm_task(dir, "77", task, env);
  EXPECT_EQ(requeued.status, 0) << requeued.files.err;

  const std::vector<json> events = requeued.files.events();  // each line must be JSON
  std::vector<json> ends;
  for (const json& event : events) {
    if (event["event"] == "run_end") ends.push_back(event);
  }
  ASSERT_EQ(requeued.files.events_named("run_start").size(), 2U) << requeued.files.out;
  ASSERT_EQ(ends.size(), 2U) << requeued.files.out;
  EXPECT_EQ(ends[0]["converted"], 1) << "the first run's events are kept";
  EXPECT_EQ(ends[1]["converted"], 0);
  EXPECT_EQ(ends[1]["skipped"], 1) << "the requeued run finds the output done";
  std::size_t said = 0;
  for (std::size_t at = requeued.files.err.find("Passed over"); at != std::string::npos;
       at = requeued.files.err.find("Passed over", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 2U) << "both runs' lines are kept: " << requeued.files.err;
}

// Every array shape an operator submits splits the list by the tasks' places
// among its ids; QEV_SHARDS reruns chosen shards of an earlier array; ids
// that say nothing of a task's place are refused before anything runs.
TEST(FarmTest, SlurmTasksTakeTheShardOfTheirPlaceAmongTheArraysIds) {
  Library library(12);
  // The real qev_batch, told to encode nothing: each would_encode event names
  // a file its task took.
  const fs::path dry =
      write_script(library.dir, "dry_qev_batch", std::string("exec '") + QEV_BATCH + "' --dry-run \"$@\"");
  struct Case {
    const char* what;
    std::vector<ArrayTask> tasks;
    std::string shards;                 // QEV_SHARDS, if set
    std::vector<std::string> expected;  // each task's --shard; empty: refused
    bool covers_the_list;
  };
  const std::vector<Case> cases = {
      {"--array=0-3",
       {{0, 0, 3, 1, 4}, {1, 0, 3, 1, 4}, {2, 0, 3, 1, 4}, {3, 0, 3, 1, 4}},
       "",
       {"0/4", "1/4", "2/4", "3/4"},
       true},
      {"--array=1-4",
       {{1, 1, 4, 1, 4}, {2, 1, 4, 1, 4}, {3, 1, 4, 1, 4}, {4, 1, 4, 1, 4}},
       "",
       {"0/4", "1/4", "2/4", "3/4"},
       true},
      {"--array=0-15:4",
       {{0, 0, 12, 4, 4}, {4, 0, 12, 4, 4}, {8, 0, 12, 4, 4}, {12, 0, 12, 4, 4}},
       "",
       {"0/4", "1/4", "2/4", "3/4"},
       true},
      {"--array=3,5, two tasks over the whole list", {{3, 3, 5, 2, 2}, {5, 3, 5, 2, 2}}, "", {"0/2", "1/2"}, true},
      {"--array=3,5 rerunning two shards of eight", {{3, 3, 5, 2, 2}, {5, 3, 5, 2, 2}}, "8", {"3/8", "5/8"}, false},
      {"--array=1,2,7", {{1, 1, 7, 1, 3}, {2, 1, 7, 1, 3}, {7, 1, 7, 1, 3}}, "", {}, false},
      {"--array=9 with QEV_SHARDS=8", {{9, 9, 9, 1, 1}}, "8", {}, false},
  };
  int job = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string job_id = std::to_string(++job);
    std::vector<std::pair<std::string, std::string>> env = {{"QEV_SOURCE", library.root()},
                                                            {"QEV_BATCH", dry.string()}};
    if (!c.shards.empty()) env.emplace_back("QEV_SHARDS", c.shards);
    std::vector<TaskRun> runs(c.tasks.size());
    std::vector<std::thread> running;
    running.reserve(c.tasks.size());
    for (std::size_t i = 0; i < c.tasks.size(); ++i) {
      running.emplace_back([&, i] { runs[i] = run_slurm_task(library.dir, job_id, c.tasks[i], env); });
    }
    for (std::thread& t : running) t.join();

    std::multiset<std::string> taken;
    for (std::size_t i = 0; i < c.tasks.size(); ++i) {
      SCOPED_TRACE("task " + std::to_string(c.tasks[i].id));
      const TaskRun& run = runs[i];
      if (c.expected.empty()) {
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.files.out.empty()) << run.files.out;
        EXPECT_NE(run.files.err.find("qev_slurm_array.sh: "), std::string::npos) << run.files.err;
        EXPECT_NE(run.files.err.find(c.shards.empty() ? "submit the whole array again" : "QEV_SHARDS=8"),
                  std::string::npos)
            << run.files.err;
        continue;
      }
      ASSERT_EQ(run.status, 0) << run.files.err;
      // The files of that shard, as qev_batch itself takes them.
      const BatchRun alone = run_batch({"--dry-run", "--events", "--shard", c.expected[i], library.root()});
      std::set<std::string> expected;
      for (const json& event : alone.events_named("would_encode")) expected.insert(event["source"]);
      std::set<std::string> mine;
      for (const json& event : run.files.events_named("would_encode")) mine.insert(event["source"]);
      EXPECT_FALSE(mine.empty());
      EXPECT_EQ(mine, expected) << "task " << c.tasks[i].id << " should take shard " << c.expected[i];
      taken.insert(mine.begin(), mine.end());
    }
    if (c.covers_the_list) {
      std::multiset<std::string> every;
      for (const fs::path& source : library.sources) every.insert(source.string());
      EXPECT_EQ(taken, every) << "the tasks together take each file once";
    }
  }
}

// QEV_CLAIM_TIMEOUT reaches qev_batch. A task that left a file to a claim,
// here one of a worker that died on another node, fails with status 3 and
// says how many in its last event, rather than passing for done.
TEST(FarmTest, ASlurmTaskTakesOverClaimsOlderThanItsTimeoutAndFailsOnYoungerOnes) {
  const struct {
    const char* timeout;  // QEV_CLAIM_TIMEOUT; empty: not set (24h)
    bool taken_over;
  } cases[] = {{"", false}, {"1h", true}, {"3h", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("QEV_CLAIM_TIMEOUT=") + c.timeout);
    TempDir dir;
    fs::create_directories(dir / "v");
    fs::copy_file(media("clip.mp4"), dir / "v/clip.mp4");
    dir.write("settings.json", R"({"encoder": "libx264", "preset": "ultrafast"})");
    const fs::path output = dir / "v_converted/clip.mp4";
    fs::create_directories(output.parent_path());
    ClaimOwner dead_elsewhere = ClaimOwner::of_this_process();
    dead_elsewhere.host = "node7";
    dead_elsewhere.boot_id = "node7-boot";
    dead_elsewhere.started_unix = std::time(nullptr) - 2LL * 3600;
    const std::string claim = claim_path_for(output.string());
    dir.write(fs::relative(claim, dir.path()).string(), dead_elsewhere.to_json());

    std::vector<std::pair<std::string, std::string>> env = {{"QEV_SOURCE", (dir / "v").string()},
                                                            {"QEV_SETTINGS", (dir / "settings.json").string()},
                                                            {"QEV_BATCH", QEV_BATCH}};
    if (*c.timeout != '\0') env.emplace_back("QEV_CLAIM_TIMEOUT", c.timeout);
    const TaskRun run = run_slurm_task(dir, "300", ArrayTask{0, 0, 0, 1, 1}, env);
    const std::vector<json> events = run.files.events();
    ASSERT_FALSE(events.empty()) << run.files.err;
    const json& end = events.back();
    ASSERT_EQ(end["event"], "run_end");
    if (c.taken_over) {
      EXPECT_EQ(run.status, 0) << run.files.err;
      EXPECT_EQ(run.files.events_named("claim_taken_over").size(), 1U) << run.files.out;
      EXPECT_EQ(end["converted"], 1);
      EXPECT_EQ(end["claimed_elsewhere"], 0);
      EXPECT_FALSE(fs::exists(claim));
    } else {
      EXPECT_EQ(run.status, 3) << run.files.err;
      EXPECT_EQ(end["converted"], 0);
      EXPECT_EQ(end["claimed_elsewhere"], 1);
      EXPECT_FALSE(fs::exists(output));
      EXPECT_EQ(read_file(claim), dead_elsewhere.to_json());
    }
  }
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
  EXPECT_EQ(second.status, 3) << "its file left to the other worker's claim: " << second.err;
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
