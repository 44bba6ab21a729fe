// An encode that makes no progress is stopped, and a probe that does not
// answer ends, so that no tool holds a run for ever. The stand-ins print
// what a stalled ffmpeg prints and then wait; everything else is real.
// Here a minute of "stall_minutes" lasts a second, a probe's answer limit
// is 3 s and the wait after a kill 2 s (tests/support/short_test_lengths.cpp).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <future>

#include "engine/probe/media_probe.h"
#include "engine/runs/folder_scan_run.h"
#include "engine/steps/command_builder.h"
#include "engine/steps/encode_runner.h"
#include "engine/steps/hours_gate.h"
#include "engine/steps/probe_ahead.h"
#include "queue/queue_run.h"
#include "tests/support/media.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/stuck_processes.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = EncodeResult::Outcome;

// What ffmpeg prints, again and again or once, while its input gives nothing.
constexpr std::string_view kStalledStatistics =
    "frame=   10 fps=0.0 q=28.0 size=  256kB time=00:00:00.40 bitrate=N/A speed=0.8x";

// Everything that may be left in a folder, by name.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A run or an encode on a thread of its own, waited for with a deadline: a
// tool that holds it for ever fails the test, and a force stop (or whatever
// `release` does) then ends it, so that the test does not hang.
template <typename Work>
auto in_background(Work&& work) {
  return std::async(std::launch::async, std::forward<Work>(work));
}
template <typename Future, typename Release>
bool ends_in_time(Future& running, Release&& release) {
  if (running.wait_for(120s) == std::future_status::ready) return true;
  release();
  running.wait();
  return false;
}
template <typename Future>
bool ends_in_time(Future& running, RunControl& control) {
  return ends_in_time(running, [&] { control.force_stopping = true; });
}

TEST(StallLengthsTest, TheTestProgramShortensEveryWait) {
  // Each wait below relies on these; a misspelt variable would leave minutes.
  EXPECT_EQ(stall_minute(), 1s);
  EXPECT_EQ(probe_answer_limit(), 3s);
}

// ---------------------------------------------------------------------------
// One encode

class StalledEncodeTest : public ::testing::Test {
 protected:
  // A stand-in for ffmpeg: it writes its number to "pid" and sees its output as $out.
  fs::path encoder(const std::string& body) {
    return test::write_script(dir_, "ffmpeg",
                              "for a; do out=\"$a\"; done\necho $$ > '" + (dir_ / "pid").string() + "'\n" + body);
  }
  EncodeResult run(const fs::path& tool, std::chrono::milliseconds stall_limit) {
    EncodeRunner runner(RunKind::FolderScan, control_, reporter_);
    runner.stop_when_stalled_for(stall_limit);
    return runner.run_into(
        [&](const std::string& write_path) {
          return std::vector<std::string>{tool.string(), "-i", "in.mkv", write_path};
        },
        output_.string(), 2.0);
  }
  // Starts a descendant in a session of its own that holds the encoder's
  // output pipe; its number goes to "holder".
  std::string pipe_holder() const {
    return "setsid sh -c 'echo $$ > \"$1\"; exec sleep 3600' sh '" + (dir_ / "holder").string() + "' &\n";
  }

  test::TempDir dir_;
  fs::path out_dir_ = [this] {
    fs::create_directories(dir_ / "out");
    return dir_ / "out";
  }();
  fs::path output_ = out_dir_ / "clip_converted.mp4";
  RunControl control_;
  test::RecordingReporter reporter_;
};

TEST_F(StalledEncodeTest, OnlyAPositionThatStopsMovingWithNothingElseSaidStopsTheEncode) {
  const std::string stats(kStalledStatistics);
  const struct {
    const char* name;
    std::string body;
    std::chrono::milliseconds limit;
    bool stalled;
  } cases[] = {
      {"silent after a statistics line", "printf '%s\\n' '" + stats + "' >&2\nexec sleep 3600", 1s, true},
      {"the same statistics line again and again", "while :; do printf '%s\\r' '" + stats + "' >&2; sleep 0.1; done",
       1s, true},
      {"statistics without a time",
       "while :; do printf 'frame=    0 fps=0.0 q=0.0 size=       0kB time=N/A bitrate=N/A speed=N/A\\r'; sleep 0.1; "
       "done",
       1s, true},
      // Three times the limit each, then a finished output.
      {"a position that moves",
       "i=0; while [ $i -lt 30 ]; do i=$((i+1)); printf 'frame=%d fps=25 q=28.0 size=1kB time=00:00:0%d.%d0 "
       "bitrate=N/A speed=1x\\r' $i $((i/10)) $((i%10)); sleep 0.1; done\necho done > \"$out\"",
       1s, false},
      {"other lines while the position stands",
       "printf '%s\\n' '" + stats +
           "'; i=0; while [ $i -lt 30 ]; do i=$((i+1)); echo \"[h264 @ 0x1] waiting $i\"; "
           "sleep 0.1; done\necho done > \"$out\"",
       1s, false},
      {"no limit", "printf '%s\\n' '" + stats + "'; sleep 2; echo done > \"$out\"", 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "pid");
    fs::remove(output_);
    auto running = in_background([&] { return run(encoder(c.body), c.limit); });
    ASSERT_TRUE(ends_in_time(running, control_));
    const EncodeResult r = running.get();
    EXPECT_EQ(r.stalled, c.stalled);
    EXPECT_EQ(r.outcome, c.stalled ? Outcome::Failure : Outcome::Success);
    EXPECT_EQ(names_in(out_dir_),
              c.stalled ? std::vector<std::string>{} : std::vector<std::string>{output_.filename().string()});
    EXPECT_FALSE(test::process_state(test::pid_written_to(dir_ / "pid"))) << "the encoder was not reaped";
  }
}

TEST_F(StalledEncodeTest, APauseLongerThanTheLimitIsNoStall) {
  // The real ffmpeg, no faster than the clip plays: it is still at work when paused.
  const fs::path paced = test::paced_ffmpeg(dir_, "paced-ffmpeg");
  EncodeOptions options;
  options.encoder = "libx264";
  options.preset = "ultrafast";
  const std::string source = test::media("clip.mp4");
  auto running = in_background([&] {
    EncodeRunner runner(RunKind::Queue, control_, reporter_);
    runner.stop_when_stalled_for(1s);
    return runner.run_into(
        [&](const std::string& p) { return build_reduced_command(paced.string(), source, p, options); },
        output_.string(), 2.0);
  });
  ASSERT_TRUE(test::eventually([&] { return !reporter_.file_progress().empty(); })) << "no progress before the pause";
  control_.paused = true;
  // Paused for more than twice the limit: the pause itself is the case.
  std::this_thread::sleep_for(2500ms);
  control_.paused = false;
  ASSERT_TRUE(ends_in_time(running, control_));
  const EncodeResult r = running.get();
  EXPECT_FALSE(r.stalled);
  EXPECT_EQ(r.outcome, Outcome::Success);
  EXPECT_EQ(names_in(out_dir_), std::vector<std::string>{output_.filename().string()});
}

TEST_F(StalledEncodeTest, TheHoursEndingForLongerThanTheLimitIsNoStall) {
  const fs::path paced = test::paced_ffmpeg(dir_, "paced-ffmpeg");
  EncodeOptions options;
  options.encoder = "libx264";
  options.preset = "ultrafast";
  const std::string source = test::media("clip.mp4");
  EncoderSettings settings;
  settings.encode_hours_on.set(true);
  settings.encode_hours_from.set("22:00");
  settings.encode_hours_to.set("07:00");
  // Inside the hours until the clock says noon.
  std::atomic<bool> noon{false};
  const auto at = [](int hour) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = hour;
    local.tm_min = 0;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
  };
  HoursGate gate(settings, reporter_, nullptr, [&] { return at(noon ? 12 : 23); });
  auto running = in_background([&] {
    EncodeRunner runner(RunKind::Queue, control_, reporter_);
    runner.stop_when_stalled_for(1s);
    runner.keep_to_hours(&gate);
    return runner.run_into(
        [&](const std::string& p) { return build_reduced_command(paced.string(), source, p, options); },
        output_.string(), 2.0);
  });
  ASSERT_TRUE(test::eventually([&] { return !reporter_.file_progress().empty(); }))
      << "no progress before the hours end";
  noon = true;
  ASSERT_TRUE(test::eventually([&] { return reporter_.status_contains("🕐 Outside the encoding hours"); }));
  // Outside the hours for more than twice the limit: the wait itself is the case.
  std::this_thread::sleep_for(2500ms);
  noon = false;
  ASSERT_TRUE(ends_in_time(running, control_));
  const EncodeResult r = running.get();
  EXPECT_FALSE(r.stalled);
  EXPECT_EQ(r.outcome, Outcome::Success);
  EXPECT_EQ(names_in(out_dir_), std::vector<std::string>{output_.filename().string()});
}

// A descendant of the encoder that keeps its pipe open: neither a stall
// nor the encoder's own end waits for it.
TEST_F(StalledEncodeTest, ADescendantHoldingTheEncodersPipeHoldsNoRun) {
  const struct {
    const char* name;
    std::string body;
    std::chrono::milliseconds limit;
    Outcome outcome;
  } cases[] = {
      {"a stall", "printf '%s\\n' '" + std::string(kStalledStatistics) + "'\n" + pipe_holder() + "exec sleep 3600", 1s,
       Outcome::Failure},
      {"a finished encode without a limit", pipe_holder() + "echo done > \"$out\"", 0s, Outcome::Success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "holder");
    fs::remove(output_);
    auto running = in_background([&] { return run(encoder(c.body), c.limit); });
    const pid_t holder = test::pid_written_to(dir_ / "holder");
    const bool returned = ends_in_time(running, [&] { ::kill(holder, SIGKILL); });
    if (holder > 0) ::kill(holder, SIGKILL);
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(returned) << "the run still read the pipe the descendant holds";
    EXPECT_EQ(running.get().outcome, c.outcome);
  }
}

TEST_F(StalledEncodeTest, AStalledEncoderStuckInTheKernelIsLeftBehindAndItsPartialRemoved) {
  std::string why;
  std::optional<test::Freezer> freezer = test::Freezer::make(why);
  if (!freezer) GTEST_SKIP() << why;
  const fs::path tool = encoder("printf '%s\\n' '" + std::string(kStalledStatistics) + "'\nexec sleep 3600");
  auto running = in_background([&] { return run(tool, 1s); });
  const pid_t pid = test::pid_written_to(dir_ / "pid");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(freezer->freeze(pid));
  const bool returned = ends_in_time(running, [&] { freezer->thaw(); });
  freezer->thaw();
  ASSERT_TRUE(returned) << "the run waited for an encoder that SIGKILL did not end";
  const EncodeResult r = running.get();
  EXPECT_TRUE(r.stalled);
  EXPECT_EQ(r.outcome, Outcome::Failure);
  EXPECT_TRUE(names_in(out_dir_).empty());
  EXPECT_TRUE(test::eventually([&] { return !test::process_state(pid); })) << "nobody reaped it once it ended";
}

// ---------------------------------------------------------------------------
// Both runs

class StalledRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(videos_);
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) fs::copy_file(test::media("clip.mp4"), videos_ / name);
    settings_.source_folder.set(videos_.string());
    settings_.max_retries.set_text("1");
  }
  RunContext context() { return RunContext{settings_, control_, stats_, reporter_, ffmpeg_, ffprobe_}; }
  // The run's status lines that name `file`, in order.
  std::vector<std::string> lines_naming(const std::string& file) const {
    std::vector<std::string> found;
    for (const std::string& line : reporter_.status()) {
      if (line.find(file) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  test::TempDir dir_;
  fs::path videos_ = dir_ / "videos";
  fs::path converted_ = dir_ / "videos_converted";
  EncoderSettings settings_;
  RunControl control_;
  RunStats stats_;
  test::RecordingReporter reporter_;
  // Every encode but a.mp4's makes a valid output at once (a copy of the clip).
  std::string ffmpeg_ = test::write_script(dir_, "ffmpeg",
                                           "for a; do out=\"$a\"; done\ncase \"$*\" in */a.mp4\\ *) printf '%s\\n' '" +
                                               std::string(kStalledStatistics) + "' >&2; exec sleep 3600;; esac\ncp '" +
                                               test::media("clip.mp4") + "' \"$out\"")
                            .string();
  std::string ffprobe_ = "/usr/bin/ffprobe";
};

TEST_F(StalledRunTest, AStalledFileFailsWithItsLineInBothRunsAndTheOthersAreConverted) {
  settings_.stall_minutes.set(1);
  const std::string stalled = "⚠️ a.mp4: ffmpeg made no progress for 1 min: stopped.";
  const std::vector<std::string> one_try{"🕐 Waiting 0 seconds before encoding a.mp4...", "🎬 Now encoding: a.mp4",
                                         stalled, "❌ Error during encoding: a.mp4"};
  std::vector<std::string> two_tries = one_try;
  two_tries.insert(two_tries.end(), one_try.begin(), one_try.end());
  const struct {
    RunKind run;
    int at_once;
  } cases[] = {{RunKind::FolderScan, 1}, {RunKind::FolderScan, 2}, {RunKind::Queue, 1}, {RunKind::Queue, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} run, {} at once", c.run == RunKind::Queue ? "queue" : "folder-scan", c.at_once));
    reporter_.clear();
    fs::remove_all(converted_);
    settings_.simultaneous_encodes.set(c.at_once);
    QueueManager queue;
    RetryLimit retry_limit;
    struct NoRows : QueueRows {
      void _tv_update_item(const QueueItem&) override {}
    } rows;
    auto running = in_background([&] {
      if (c.run == RunKind::Queue) {
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) queue.add_file((videos_ / name).string(), "");
        QueueRun(context(), queue, rows, retry_limit).queue_worker();
      } else {
        FolderScanRun(context()).encode_worker();
      }
    });
    ASSERT_TRUE(ends_in_time(running, control_)) << "the stalled encode held the run";
    running.get();
    // The queue tries it once more (max retries 1), as any failed try.
    EXPECT_EQ(lines_naming("a.mp4"), c.run == RunKind::Queue ? two_tries : one_try);
    EXPECT_EQ(names_in(converted_), (std::vector<std::string>{"b.mp4", "c.mp4"}));
    EXPECT_EQ(stats_.failed_files, 1);
    EXPECT_EQ(stats_.converted_files, 2);
    if (c.run == RunKind::Queue) {
      EXPECT_EQ(queue.items().at(0).status, QueueStatus::Failed);
      EXPECT_EQ(queue.items().at(0).attempts, 2);
      EXPECT_EQ(queue.items().at(1).status, QueueStatus::Done);
      EXPECT_EQ(queue.items().at(2).status, QueueStatus::Done);
    }
  }
}

TEST_F(StalledRunTest, AProbeThatDoesNotAnswerFailsItsFileAndTheRunGoesOn) {
  const fs::path probes = dir_ / "hanging-probes";
  const struct {
    const char* name;
    const char* hangs_on;            // a pattern of the probed path
    std::vector<std::string> lines;  // every warning and error of the run
  } cases[] = {
      {"the source's probe", "*/a.mp4", {"⚠️ Could not retrieve ffprobe info for a.mp4"}},
      // b's first probe is the one made ahead while a encodes.
      {"the probe made ahead", "*/b.mp4", {"⚠️ Could not retrieve ffprobe info for b.mp4"}},
      {"the output's check",
       "*/a.partial-*",
       {"⚠️ Output failed verification: the output does not probe as a video", "❌ Error during encoding: a.mp4"}},
  };
  settings_.stall_minutes.set(0);
  ffmpeg_ = test::write_script(dir_, "copying-ffmpeg",
                               "for a; do out=\"$a\"; done\ncp '" + test::media("clip.mp4") + "' \"$out\"")
                .string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reporter_.clear();
    fs::remove_all(converted_);
    fs::remove(probes);
    ffprobe_ = test::write_script(dir_, "ffprobe",
                                  "for a; do last=\"$a\"; done\ncase \"$last\" in " + std::string(c.hangs_on) +
                                      ") echo $$ >> '" + probes.string() + "'; exec sleep 3600;; esac\n" +
                                      "exec /usr/bin/ffprobe \"$@\"")
                   .string();
    auto running = in_background([&] { FolderScanRun(context()).encode_worker(); });
    ASSERT_TRUE(ends_in_time(running, control_)) << "the probe held the run";
    running.get();
    EXPECT_TRUE(std::ranges::count(reporter_.debug_lines(), std::string("ffprobe did not answer within 3 s")) >= 1);
    std::vector<std::string> problems;
    for (const std::string& line : reporter_.status()) {
      if (line.starts_with("⚠️") || line.starts_with("❌")) problems.push_back(line);
    }
    EXPECT_EQ(problems, c.lines);
    EXPECT_EQ(stats_.failed_files, 1);
    EXPECT_EQ(stats_.converted_files, 2);
    EXPECT_EQ(names_in(converted_).size(), 2U) << "the other files were converted";
    const std::vector<pid_t> hung = test::pids_in(probes);
    EXPECT_FALSE(hung.empty());
    for (const pid_t pid : hung) EXPECT_FALSE(test::process_state(pid)) << "a probe that did not answer still runs";
  }
}

TEST(ProbeAheadLimitTest, AProbeMadeAheadThatDoesNotAnswerEndsWithoutAStop) {
  test::TempDir dir;
  const fs::path ffprobe =
      test::write_script(dir, "ffprobe", "echo $$ > '" + (dir / "pid").string() + "'\nexec sleep 3600");
  const std::string source = test::media("clip.mp4");
  ProbeAhead ahead(ffprobe.string());
  ahead.start(0, source);
  const std::atomic<bool> never{false};
  auto taking = in_background([&] { return ahead.take(0, source, never); });
  const pid_t pid = test::pid_written_to(dir / "pid");
  const bool returned = ends_in_time(taking, [&] { ::kill(pid, SIGKILL); });
  ASSERT_TRUE(returned) << "the probe made ahead waited for ever";
  EXPECT_FALSE(taking.get().has_value());
  EXPECT_FALSE(test::process_state(pid));
}

}  // namespace
}  // namespace qev
