#include "queue/queue_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine/runs/folder_scan_run.h"
#include "engine/runs/run_notice.h"
#include "engine/steps/run_events.h"
#include "reporting/run_report.h"
#include "store/results_log.h"
#include "store/state_database.h"
#include "tests/support/media.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordingRows : public QueueRows {
 public:
  void _tv_update_item(const QueueItem& item) override {
    std::lock_guard lock(mutex_);
    updates_.push_back(item);
  }
  void show_item_progress(long long id, double /*percent*/) override {
    std::lock_guard lock(mutex_);
    with_percent_.insert(id);
  }
  std::vector<QueueItem> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  std::set<long long> with_percent() const {
    std::lock_guard lock(mutex_);
    return with_percent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<QueueItem> updates_;
  std::set<long long> with_percent_;  // items whose rows showed their own percent
};

class QueueRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(videos_);
    settings_.preset.set("ultrafast");
  }
  std::string add_clip(const std::string& name, const std::string& clip = "clip.mp4") {
    const fs::path target = videos_ / name;
    fs::copy_file(test::media(clip), target);
    return queue_.add_file(target.string(), "").src_path;
  }
  // An ffmpeg stand-in; its body sees the output path as $out.
  void fake_ffmpeg(const std::string& body) {
    ffmpeg_ = test::write_script(dir_, "fake-ffmpeg", "for a; do out=\"$a\"; done\n" + body).string();
  }
  RunContext context() { return RunContext{settings_, control_, stats_, reporter_, ffmpeg_, ffprobe_}; }
  void run() { QueueRun(context(), queue_, rows_, retry_limit_).queue_worker(); }
  std::future<void> run_in_background() {
    return std::async(std::launch::async, [this] { run(); });
  }
  void wait_for_status(const std::string& text) {
    for (int i = 0; i < 3000 && !reporter_.status_contains(text); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(reporter_.status_contains(text)) << text;
  }
  size_t status_count(const std::string& line) const {
    const auto status = reporter_.status();
    return static_cast<size_t>(std::count(status.begin(), status.end(), line));
  }
  QueueItem item(size_t index) const { return queue_.items().at(index); }
  // The files whose encodes started, in order.
  std::vector<std::string> encoded() const {
    const std::string prefix = "🎬 Now encoding: ";
    std::vector<std::string> names;
    for (const auto& line : reporter_.status()) {
      if (line.starts_with(prefix)) names.push_back(line.substr(prefix.size()));
    }
    return names;
  }
  // An ffmpeg whose encode of the source `name` waits for the file `go` and
  // then ends with `exit_status`, or succeeds when there is none; every other
  // encode succeeds at once (with a copy of the clip: a valid output).
  void ffmpeg_holding(const std::string& name, const fs::path& go, std::optional<int> exit_status) {
    fake_ffmpeg("case \"$*\" in */" + name + "\\ *) while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done" +
                (exit_status ? "; exit " + std::to_string(*exit_status) : std::string()) + ";; esac\ncp '" +
                test::media("clip.mp4") + "' \"$out\"");
  }

  test::TempDir dir_;
  fs::path videos_ = dir_ / "videos";
  EncoderSettings settings_;
  RunControl control_;
  RunStats stats_;
  test::RecordingReporter reporter_;
  RecordingRows rows_;
  QueueManager queue_;
  RetryLimit retry_limit_;  // kept from run to run, as the window keeps it
  std::string ffmpeg_ = "/usr/bin/ffmpeg";
  std::string ffprobe_ = "/usr/bin/ffprobe";
};

// The next pending item's source is probed while the current one encodes; an
// item that comes next only because the queue was changed meanwhile is
// probed at its own turn, never given the record made for another.
TEST_F(QueueRunTest, AProbeMadeAheadServesOnlyTheItemThatComesNext) {
  const std::string a = add_clip("a.mp4");
  const std::string b = add_clip("b.mp4");
  const std::string c = add_clip("c.mkv", "clip.mkv");
  const fs::path log = dir_ / "probes.log";
  const fs::path go = dir_ / "go";
  ffprobe_ = test::write_script(
                 dir_, "recording-ffprobe",
                 "for a; do last=\"$a\"; done\necho \"$last\" >> '" + log.string() + "'\nexec /usr/bin/ffprobe \"$@\"")
                 .string();
  // The first encode waits for the test's go.
  ffmpeg_ = test::write_script(dir_, "gated-ffmpeg",
                               std::string(test::kListingsFromRealFfmpeg) + "while [ ! -e '" + go.string() +
                                   "' ]; do sleep 0.01; done\nexec /usr/bin/ffmpeg \"$@\"")
                .string();
  const auto probes_of = [&](const std::string& path) {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == path ? 1 : 0;
    return n;
  };
  auto running = run_in_background();
  for (int i = 0; i < 3000 && probes_of(b) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(probes_of(b), 1) << "b was not probed while a encoded";
  queue_.move_up({queue_.items().at(2).id});  // c before b
  std::ofstream(go) << "";
  running.get();

  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(item(i).status, QueueStatus::Done) << i;
  EXPECT_EQ(probes_of(a), 1);
  EXPECT_EQ(probes_of(c), 1);
  EXPECT_EQ(probes_of(b), 2);  // the probe for its first place was dropped
  EXPECT_NE(reporter_.history().find("c.mkv:\n"), std::string::npos);
  EXPECT_NE(reporter_.history().find("  Format: mkv → mp4\n"), std::string::npos) << reporter_.history();
}

TEST_F(QueueRunTest, AQueueRunsToDoneWithHistoryAndASkippedItem) {
  add_clip("a.mp4");
  add_clip("wide.mp4", "wide.mp4");  // 320x240: skipped below
  add_clip("c.mkv", "clip.mkv");
  settings_.skip_if_same_resolution.set(true);
  settings_.resolution.set("320x240");
  run();

  EXPECT_EQ(item(0).status, QueueStatus::Done);
  EXPECT_EQ(item(1).status, QueueStatus::Skipped);
  EXPECT_EQ(item(2).status, QueueStatus::Done);
  EXPECT_EQ(item(0).output_path, (dir_ / "videos_converted/a.mp4").string());
  EXPECT_TRUE(fs::exists(dir_ / "videos_converted/c.mp4"));
  EXPECT_EQ(item(0).attempts, 1);

  const auto status = reporter_.status();
  EXPECT_EQ(status.front(), "🚚 Queue started.");
  EXPECT_EQ(status.back(), "🎉 Queue finished.");
  EXPECT_EQ(status_count("⏭ Skipping wide.mp4 – matches all selected skip conditions"), 1U);
  EXPECT_FALSE(reporter_.status_contains("✅ Done"));
  EXPECT_EQ(reporter_.total_progress().back(), 66);
  const std::string history = reporter_.history();
  EXPECT_NE(history.find("a.mp4:\n  Size: "), std::string::npos) << history;
  EXPECT_NE(history.find("  Resolution: 160x120 → 320x240\n"), std::string::npos) << history;
  EXPECT_NE(history.find("wide.mp4: ⏭ Skipped ("), std::string::npos);
  EXPECT_EQ(history.find("💾 Total Savings"), std::string::npos);
  EXPECT_NE(history.find("\n⏭ Skipped Files: 1\n🚫 Skipped Total Size: "), std::string::npos);
  // The skipped source counts in the original size too.
  EXPECT_EQ(stats_.original_size_total,
            static_cast<long long>(fs::file_size(videos_ / "a.mp4") + fs::file_size(videos_ / "wide.mp4") +
                                   fs::file_size(videos_ / "c.mkv")));
  // Rows were refreshed when each try started and when it ended.
  const auto updates = rows_.updates();
  ASSERT_EQ(updates.size(), 6U);
  EXPECT_EQ(updates[0].status, QueueStatus::Running);
  EXPECT_EQ(updates[1].status, QueueStatus::Done);
}

// What a listener of file events hears of a queue run (the window's time
// left counts the files whose way ended): each try's start and end, a failed
// try that is tried again starting again.
TEST_F(QueueRunTest, EachTrysStartAndEndGoToTheRunsListener) {
  class Recorder final : public RunEvents {
   public:
    void file_started(const std::string& source) override { add("started " + source); }
    void file_skipped(const std::string& source, SkipReason reason, const std::string& /*output*/) override {
      add("skipped " + source + " " + std::string(skip_reason_name(reason)));
    }
    void file_done(const std::string& source, const std::string& output, long long source_size,
                   long long output_size) override {
      add("done " + source + " " + output + (source_size > 0 && output_size > 0 ? " sizes" : " no sizes"));
    }
    void file_failed(const std::string& source) override { add("failed " + source); }
    std::vector<std::string> heard() const {
      std::lock_guard lock(mutex_);
      return heard_;
    }

   private:
    void add(std::string line) {
      std::lock_guard lock(mutex_);
      heard_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> heard_;
  } recorder;
  const std::string a = add_clip("a.mp4");
  const std::string wide = add_clip("wide.mp4", "wide.mp4");
  const std::string gone = queue_.add_file((videos_ / "gone.mp4").string(), "").src_path;
  settings_.skip_if_same_resolution.set(true);
  settings_.resolution.set("320x240");
  settings_.max_retries.set(1);
  RunContext ctx = context();
  ctx.events = &recorder;
  QueueRun(ctx, queue_, rows_, retry_limit_).queue_worker();
  const std::string skipped(skip_reason_name(SkipReason::SkipRules));
  EXPECT_EQ(recorder.heard(),
            (std::vector<std::string>{"started " + a,
                                      "done " + a + " " + (dir_ / "videos_converted/a.mp4").string() + " sizes",
                                      "started " + wide, "skipped " + wide + " " + skipped, "started " + gone,
                                      "failed " + gone, "started " + gone, "failed " + gone}));
}

// The encoding hours are the skeleton's: the queue run keeps to them as the
// folder scan does (engine/runs/encode_hours_run_test.cpp).
TEST_F(QueueRunTest, AQueueRunStartedOutsideItsHoursTakesNoItemUntilTheyBegin) {
  const std::string a = add_clip("a.mp4");
  settings_.encode_hours_on.set(true);
  settings_.encode_hours_from.set("01:00");
  settings_.encode_hours_to.set("02:00");
  std::atomic<int> hour{12};
  std::atomic<int> looks{0};
  RunContext ctx = context();
  ctx.wall_clock = [&] {
    ++looks;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = hour;
    local.tm_min = 30;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
  };
  auto running = std::async(std::launch::async, [&] { QueueRun(ctx, queue_, rows_, retry_limit_).queue_worker(); });
  wait_for_status("🕐 Outside the encoding hours: waiting until 01:00.");
  const int looked = looks;
  for (int i = 0; i < 3000 && looks < looked + 5; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(looks, looked + 5) << "the run stopped looking at the hours";
  EXPECT_TRUE(encoded().empty());
  EXPECT_EQ(item(0).status, QueueStatus::Pending);
  hour = 1;
  ASSERT_EQ(running.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(encoded(), std::vector<std::string>{"a.mp4"});
  EXPECT_EQ(item(0).status, QueueStatus::Done);
  EXPECT_EQ(status_count("🕐 Outside the encoding hours: waiting until 01:00."), 1U);
}

TEST_F(QueueRunTest, FailedItemsAreTriedAgainUpToTheLimit) {
  // One run after another, as the window makes them: a text that is no whole
  // number goes by the last valid limit, that of the run before.
  const struct {
    const char* name;
    const char* max_retries;
    int tries;
  } cases[] = {{"default", "2", 3},
               {"none", "0", 1},
               {"not a number: the last valid", "many", 1},
               {"whole again", "1", 2},
               {"not a number again", "3x", 2}};
  for (const auto& c : cases) {
    reporter_.clear();
    queue_.clear();
    queue_.add_file((videos_ / "gone.mp4").string(), "");
    queue_.add_file((videos_ / "lost.mp4").string(), "");
    settings_.max_retries.set_text(c.max_retries);
    run();
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(item(i).status, QueueStatus::Failed) << c.name;
      EXPECT_EQ(item(i).attempts, c.tries) << c.name;
      EXPECT_EQ(item(i).last_error, std::optional<std::string>("Encode failed")) << c.name;
    }
    EXPECT_EQ(status_count("❌ Missing file: " + (videos_ / "gone.mp4").string()), static_cast<size_t>(c.tries))
        << c.name;
    EXPECT_EQ(status_count("🕐 Waiting 0 seconds before encoding gone.mp4..."), static_cast<size_t>(c.tries));
    // Said once in a run, however many tries go by it.
    std::vector<std::string> said;
    for (const auto& line : reporter_.debug_lines()) {
      if (line.starts_with("⚠️ Max retries")) said.push_back(line);
    }
    const std::string text = c.max_retries;
    EXPECT_EQ(said,
              text == "many" ? std::vector<std::string>{"⚠️ Max retries \"many\" is not a whole number: using 0."}
              : text == "3x" ? std::vector<std::string>{"⚠️ Max retries \"3x\" is not a whole number: using 1."}
                             : std::vector<std::string>{})
        << c.name;
  }
}

// Each failed try says ffmpeg's own last word on why.
TEST_F(QueueRunTest, AFailedTrySaysWhatFfmpegSaid) {
  add_clip("vvc h266.mp4", "undecodable.mp4");
  settings_.max_retries.set(1);
  run();
  EXPECT_EQ(item(0).status, QueueStatus::Failed);
  const auto status = reporter_.status();
  std::vector<std::string> after_failure;
  for (auto line = status.begin(); line != status.end(); ++line) {
    if (*line == "❌ Error during encoding: vvc h266.mp4" && line + 1 != status.end())
      after_failure.push_back(*(line + 1));
  }
  EXPECT_EQ(after_failure,
            std::vector<std::string>(2, "ℹ️ ffmpeg said: Decoder (codec none) not found for input stream #0:0"));
}

// The end's notice counts an item converted only with an output of this run,
// and failed only once no try is left; the stop of a run names no queue.
TEST_F(QueueRunTest, TheNoticeCountsConvertedOutputsAndItemsFailedForGood) {
  settings_.max_retries.set_text("1");
  const fs::path a = add_clip("a.mp4");
  const fs::path b = add_clip("b.mp4");
  queue_.add_file((videos_ / "gone.mp4").string(), "");
  fs::create_directories(dir_ / "videos_converted");
  std::ofstream(dir_ / "videos_converted/b.mp4") << "earlier";
  const std::optional<RunEnd> how = QueueRun(context(), queue_, rows_, retry_limit_).queue_worker();
  ASSERT_EQ(how, RunEnd::Completed);
  EXPECT_EQ(item(2).attempts, 2);  // tried again once: one failure, not two
  const long long saved = static_cast<long long>(fs::file_size(a) + fs::file_size(b)) -
                          static_cast<long long>(fs::file_size(dir_ / "videos_converted/a.mp4") +
                                                 fs::file_size(dir_ / "videos_converted/b.mp4"));
  EXPECT_EQ(run_notice_body({RunKind::Queue, *how}, stats_),
            "Queue finished: 1 converted, 1 failed, " + format_size(saved) + " saved");
  EXPECT_EQ(run_notice_body({RunKind::Queue, RunEnd::SoftStopped}, stats_),
            "Stopped: 1 converted, 1 failed, " + format_size(saved) + " saved");

  // The counters are the new run's alone; nothing pending: no run to tell of.
  queue_.clear();
  queue_.add_file((videos_ / "gone.mp4").string(), "");
  settings_.max_retries.set_text("0");
  EXPECT_EQ(QueueRun(context(), queue_, rows_, retry_limit_).queue_worker(), RunEnd::Completed);
  EXPECT_EQ(run_notice_body({RunKind::Queue, RunEnd::Completed}, stats_),
            "Queue finished: 0 converted, 1 failed, 0.00 B saved");
  EXPECT_EQ(QueueRun(context(), queue_, rows_, retry_limit_).queue_worker(), std::nullopt);
}

// A fresh limit, before any run has read a whole number: the default.
TEST_F(QueueRunTest, ATextThatIsNoWholeNumberBeforeAnyRunGoesByTheDefault) {
  queue_.add_file((videos_ / "gone.mp4").string(), "");
  settings_.max_retries.set_text("");
  run();
  EXPECT_EQ(item(0).attempts, 3);
  EXPECT_TRUE(reporter_.debug_contains("⚠️ Max retries \"\" is not a whole number: using 2."));
}

// Default settings: an encode that always fails is tried three times in a
// row, each try with its own lines, before the next item.
TEST_F(QueueRunTest, AnEncodeThatAlwaysFailsIsTriedThreeTimesInARow) {
  add_clip("a.mp4");
  add_clip("b.mp4");
  fake_ffmpeg("case \"$*\" in */a.mp4\\ *) exit 1;; esac\ncp '" + test::media("clip.mp4") + "' \"$out\"");
  run();
  std::vector<std::string> expected{"🚚 Queue started."};
  for (int i = 0; i < 3; ++i) {
    expected.insert(expected.end(), {"🕐 Waiting 0 seconds before encoding a.mp4...", "🎬 Now encoding: a.mp4",
                                     "❌ Error during encoding: a.mp4"});
  }
  expected.insert(expected.end(),
                  {"🕐 Waiting 0 seconds before encoding b.mp4...", "🎬 Now encoding: b.mp4", "🎉 Queue finished."});
  EXPECT_EQ(reporter_.status(), expected);
  EXPECT_EQ(item(0).status, QueueStatus::Failed);
  EXPECT_EQ(item(0).attempts, 3);
  EXPECT_EQ(item(0).last_error, std::optional<std::string>("Encode failed"));
  EXPECT_EQ(item(1).status, QueueStatus::Done);
  EXPECT_FALSE(fs::exists(dir_ / "videos_converted/a.mp4"));
  EXPECT_EQ(reporter_.total_progress().back(), 50);
}

// An output folder that cannot be made and an ffmpeg that cannot be started
// fail the file in both runs: the folder scan says so in its own lines, the
// queue run in its one line for any error of a try.
TEST_F(QueueRunTest, ErrorsOfATryAreToldInEachRunsOwnLines) {
  add_clip("a.mp4");
  std::ofstream(dir_ / "blocker") << "a file where the output folder should be";
  const fs::path blocked = dir_ / "blocker/out";
  // Without any execute bit not even root can start it.
  const fs::path not_executable = dir_ / "not-executable-ffmpeg";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  const std::string wait = "🕐 Waiting 0 seconds before encoding a.mp4...";
  const struct {
    const char* fault;
    std::string ffmpeg;
    std::string dest;
    std::vector<std::string> folder_scan;  // after the wait line
    std::vector<std::string> queue;        // after the wait line, at each try
  } cases[] = {
      {"output folder",
       "/usr/bin/ffmpeg",
       blocked.string(),
       {"❌ Could not create the output folder for a.mp4: Not a directory"},
       {"❌ Fatal error in encode_one_file: cannot create the output folder " + blocked.string() + ": Not a directory"}},
      {"ffmpeg",
       not_executable.string(),
       "",
       {"🎬 Now encoding: a.mp4", "❌ Could not encode a.mp4: Permission denied", "❌ Error during encoding: a.mp4"},
       {"🎬 Now encoding: a.mp4",
        "❌ Fatal error in encode_one_file: cannot start " + not_executable.string() + ": Permission denied"}},
  };
  for (const auto& c : cases) {
    ffmpeg_ = c.ffmpeg;
    reporter_.clear();
    settings_.source_folder.set(videos_.string());
    settings_.dest_folder.set(c.dest);
    FolderScanRun(context()).encode_worker();
    std::vector<std::string> expected{wait};
    expected.insert(expected.end(), c.folder_scan.begin(), c.folder_scan.end());
    expected.push_back("🎉 All done.");
    EXPECT_EQ(reporter_.status(), expected) << c.fault;

    reporter_.clear();
    queue_.clear();
    queue_.add_file((videos_ / "a.mp4").string(), c.dest);
    run();
    expected = {"🚚 Queue started."};
    for (int i = 0; i < 3; ++i) {
      expected.push_back(wait);
      expected.insert(expected.end(), c.queue.begin(), c.queue.end());
    }
    expected.push_back("🎉 Queue finished.");
    EXPECT_EQ(reporter_.status(), expected) << c.fault;
    EXPECT_EQ(item(0).status, QueueStatus::Failed) << c.fault;
    EXPECT_EQ(item(0).attempts, 3) << c.fault;
    EXPECT_FALSE(fs::exists(dir_ / "videos_converted/a.mp4")) << c.fault;
  }
}

// Said right after the start, when there is anything to do.
TEST_F(QueueRunTest, AFormatThatCannotHoldTheEncoderIsNamedRightAfterTheStart) {
  const struct {
    const char* format;
    bool pending;
    std::vector<std::string> first_lines;
  } cases[] = {
      {"webm",
       true,
       {"🚚 Queue started.", "⚠️ webm cannot hold libx265 video: every file will fail.",
        "🕐 Waiting 0 seconds before encoding a.mp4...", "🎬 Now encoding: a.mp4", "❌ Error during encoding: a.mp4"}},
      {"webm", false, {"🚚 Queue started.", "⚠️ Nothing to do (no pending items)."}},
      {"mkv", true, {"🚚 Queue started.", "🕐 Waiting 0 seconds before encoding a.mp4...", "🎬 Now encoding: a.mp4"}},
  };
  add_clip("a.mp4");
  settings_.max_retries.set(0);
  for (const auto& c : cases) {
    reporter_.clear();
    queue_.update(item(0).id, [&](QueueItem& i) { i.status = c.pending ? QueueStatus::Pending : QueueStatus::Done; });
    settings_.output_format.set(c.format);
    run();
    const auto status = reporter_.status();
    ASSERT_GE(status.size(), c.first_lines.size()) << c.format;
    EXPECT_EQ(std::vector<std::string>(status.begin(), status.begin() + static_cast<long>(c.first_lines.size())),
              c.first_lines)
        << c.format;
    const auto warnings = std::count_if(status.begin(), status.end(), [](const std::string& line) {
      return line.find("cannot hold") != std::string::npos;
    });
    EXPECT_EQ(warnings, std::string(c.format) == "webm" && c.pending ? 1 : 0) << c.format;
  }
}

// "Remove" of the item being tried: the try runs to its end, no row is
// refreshed for it, it is never tried again, and the run goes on.
TEST_F(QueueRunTest, TheRunningItemRemovedIsFinishedAndNeverTakenAgain) {
  const struct {
    const char* name;
    std::optional<int> exit_status;  // none: the encode succeeds
  } cases[] = {{"the try succeeds", std::nullopt}, {"the try fails", 1}};
  for (const auto& c : cases) {
    queue_.clear();
    reporter_.clear();
    fs::remove_all(dir_ / "videos_converted");
    fs::remove_all(videos_);
    fs::create_directories(videos_);
    const fs::path go = dir_ / "go";
    fs::remove(go);
    add_clip("a.mp4");
    add_clip("b.mp4");
    const long long a = item(0).id;
    ffmpeg_holding("a.mp4", go, c.exit_status);
    auto running = run_in_background();
    wait_for_status("🎬 Now encoding: a.mp4");
    queue_.remove_ids({a});
    const size_t rows_before = rows_.updates().size();
    std::ofstream(go) << "";
    ASSERT_EQ(running.wait_for(120s), std::future_status::ready) << c.name;

    EXPECT_FALSE(queue_.find(a)) << c.name;
    const auto updates = rows_.updates();
    for (size_t i = rows_before; i < updates.size(); ++i) EXPECT_NE(updates[i].id, a) << c.name;
    EXPECT_EQ(encoded(), (std::vector<std::string>{"a.mp4", "b.mp4"})) << c.name;
    EXPECT_EQ(fs::exists(dir_ / "videos_converted/a.mp4"), !c.exit_status) << c.name;
    ASSERT_EQ(queue_.items().size(), 1U);
    EXPECT_EQ(item(0).status, QueueStatus::Done) << c.name;
    EXPECT_EQ(reporter_.status().back(), "🎉 Queue finished.") << c.name;
  }
}

// "Retry Failed" while an item is tried: the failed items become pending and
// this run takes them, before the tried item's next try; the tried item keeps
// its count and ends "failed" after its three tries.
TEST_F(QueueRunTest, RetryFailedWhileAnItemIsTriedLeavesThatItemsCountAlone) {
  add_clip("f.mp4");
  add_clip("a.mp4");
  const long long f = item(0).id;
  const long long a = item(1).id;
  queue_.update(f, [](QueueItem& i) {
    i.status = QueueStatus::Failed;
    i.attempts = 3;
    i.last_error = "Encode failed";
  });
  const fs::path go = dir_ / "go";
  ffmpeg_holding("a.mp4", go, 1);
  auto running = run_in_background();
  wait_for_status("🎬 Now encoding: a.mp4");
  EXPECT_EQ(queue_.retry_failed(), std::vector<long long>{f});
  EXPECT_EQ(queue_.find(a)->status, QueueStatus::Running);
  EXPECT_EQ(queue_.find(a)->attempts, 1);
  std::ofstream(go) << "";
  ASSERT_EQ(running.wait_for(120s), std::future_status::ready);

  // f was made pending in front of a, so it comes before a's next try.
  EXPECT_EQ(encoded(), (std::vector<std::string>{"a.mp4", "f.mp4", "a.mp4", "a.mp4"}));
  EXPECT_EQ(queue_.find(f)->status, QueueStatus::Done);
  EXPECT_EQ(queue_.find(f)->attempts, 1);
  EXPECT_EQ(queue_.find(a)->status, QueueStatus::Failed);
  EXPECT_EQ(queue_.find(a)->attempts, 3);
  EXPECT_EQ(stats_.total_videos, 2);
}

TEST_F(QueueRunTest, AFailedTryLeavesNothingAndTheNextOneEncodesAgain) {
  const std::string source = add_clip("a.mp4");
  // Fails its first try after writing half an output, then encodes for real.
  fake_ffmpeg("if [ ! -e '" + (dir_ / "tried").string() + "' ]; then touch '" + (dir_ / "tried").string() +
              "'; echo half > \"$out\"; exit 1; fi\nexec /usr/bin/ffmpeg \"$@\"");
  run();
  EXPECT_EQ(item(0).status, QueueStatus::Done);
  EXPECT_EQ(item(0).attempts, 2);
  EXPECT_EQ(status_count("❌ Error during encoding: a.mp4"), 1U);
  EXPECT_FALSE(reporter_.status_contains("output exists"));
  EXPECT_TRUE(rows_.updates().back().output_path.has_value());
  // Two tries, one source: its size is counted once.
  EXPECT_EQ(stats_.original_size_total, static_cast<long long>(fs::file_size(source)));
  EXPECT_NE(reporter_.history().find("💾 Total Savings: "), std::string::npos);
  EXPECT_EQ(reporter_.total_progress().back(), 100);
}

// A slow encoder: progress lines for a while, then a real output.
constexpr const char* kSlowEncoder =
    "i=0\nwhile [ $i -lt 20 ]; do i=$((i+1)); echo \"frame=$i time=00:00:0$((i/10)).$((i%10))0\"; sleep 0.1; done\n";

TEST_F(QueueRunTest, SoftAndForceStopsDuringAnEncode) {
  add_clip("a.mp4");
  add_clip("b.mp4");
  fake_ffmpeg(std::string(kSlowEncoder) + "cp '" + test::media("clip.mp4") + "' \"$out\"");
  auto running = run_in_background();
  wait_for_status("🎬 Now encoding: a.mp4");
  control_.stopping = true;
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(item(0).status, QueueStatus::Done);
  EXPECT_EQ(item(1).status, QueueStatus::Pending);
  auto status = reporter_.status();
  ASSERT_GE(status.size(), 2U);
  EXPECT_EQ(status[status.size() - 2], "🛑 Soft stop: will exit after this item.");
  EXPECT_EQ(status.back(), "🎉 Queue finished.");
  // Not the last item's label and percent: the run has ended.
  EXPECT_EQ(reporter_.current_file().back(), "Encoding complete.");
  EXPECT_EQ(reporter_.file_progress().back(), 0.0);

  reporter_.clear();
  control_.stopping = false;
  running = run_in_background();
  wait_for_status("🎬 Now encoding: b.mp4");
  for (int i = 0; i < 3000 && !reporter_.debug_contains("frame=1 "); ++i) std::this_thread::sleep_for(10ms);
  control_.force_stopping = true;
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  status = reporter_.status();
  EXPECT_TRUE(reporter_.status_contains("💥 Force stop! Killing ffmpeg."));
  ASSERT_GE(status.size(), 2U);
  EXPECT_EQ(status[status.size() - 2], "💥 Force stop triggered.");
  EXPECT_EQ(status.back(), "🎉 Queue finished.");
  EXPECT_EQ(reporter_.current_file().back(), "Encoding complete.");
  EXPECT_EQ(reporter_.file_progress().back(), 0.0);
  // The killed try counts: pending again, with tries left.
  EXPECT_EQ(item(1).status, QueueStatus::Pending);
  EXPECT_EQ(item(1).attempts, 1);
}

TEST_F(QueueRunTest, AForceStopInTheDelayEndsTheTryAtOnce) {
  add_clip("a.mp4");
  settings_.delay.set(60);
  auto running = run_in_background();
  wait_for_status("🕐 Waiting 60 seconds before encoding a.mp4...");
  control_.force_stopping = true;
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready) << "the delay ran on";
  EXPECT_FALSE(reporter_.status_contains("🎬"));
  EXPECT_EQ(item(0).status, QueueStatus::Pending);
  EXPECT_EQ(reporter_.status().back(), "🎉 Queue finished.");
}

TEST_F(QueueRunTest, EditsWhileARunIsActive) {
  add_clip("a.mp4");
  add_clip("b.mp4");
  add_clip("c.mp4");
  fake_ffmpeg(std::string(kSlowEncoder) + "cp '" + test::media("clip.mp4") + "' \"$out\"");
  auto running = run_in_background();
  wait_for_status("🎬 Now encoding: a.mp4");
  // Moved in front of b: taken next. Added meanwhile: taken by this run.
  queue_.move_up({item(2).id});
  queue_.move_up({item(1).id});
  const fs::path late = videos_ / "late.mp4";
  fs::copy_file(test::media("clip.mp4"), late);
  queue_.add_file(late.string(), "");
  ASSERT_EQ(running.wait_for(120s), std::future_status::ready);
  std::vector<std::string> encoded;
  for (const auto& line : reporter_.status()) {
    if (line.starts_with("🎬 Now encoding: ")) encoded.push_back(line.substr(std::string("🎬 Now encoding: ").size()));
  }
  EXPECT_EQ(encoded, (std::vector<std::string>{"a.mp4", "c.mp4", "b.mp4", "late.mp4"}));
  EXPECT_EQ(stats_.total_videos, 4);
  EXPECT_EQ(reporter_.total_progress().back(), 100);
  EXPECT_NE(reporter_.history().find("💾 Total Savings: "), std::string::npos);

  // The running item removed, or the queue cleared: the try finishes, the run ends.
  queue_.clear();
  reporter_.clear();
  add_clip("d.mp4");
  add_clip("e.mp4");
  running = run_in_background();
  wait_for_status("🎬 Now encoding: d.mp4");
  queue_.clear();
  ASSERT_EQ(running.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(reporter_.status_contains("e.mp4"));
  EXPECT_EQ(reporter_.status().back(), "🎉 Queue finished.");
}

TEST_F(QueueRunTest, NothingToDo) {
  const std::string source = add_clip("a.mp4");
  queue_.update(item(0).id, [](QueueItem& i) { i.status = QueueStatus::Done; });
  stats_.completed_videos = 7;
  run();
  EXPECT_EQ(reporter_.status(),
            (std::vector<std::string>{"🚚 Queue started.", "⚠️ Nothing to do (no pending items)."}));
  EXPECT_EQ(stats_.completed_videos, 7);
}

// Two items at once: each encode waits until another has begun beside it, so
// the run cannot end unless two ran together. b fails its first try and is
// tried again; the ends are those of one at a time.
TEST_F(QueueRunTest, TwoItemsEncodeAtOnceAndAFailedOneIsTriedAgain) {
  settings_.simultaneous_encodes.set(2);
  for (const std::string name : {"a.mp4", "b.mp4", "c.mp4"}) add_clip(name);
  const fs::path began = dir_ / "began";
  const fs::path failed_once = dir_ / "failed-once";
  fake_ffmpeg("echo x >> '" + began.string() + "'\n" + "case \"$*\" in */b.mp4\\ *) if [ ! -e '" +
              failed_once.string() + "' ]; then touch '" + failed_once.string() + "'; exit 1; fi;; esac\n" +
              "i=0; while [ $(wc -l < '" + began.string() +
              "') -lt 2 ] && [ $i -lt 3000 ]; do i=$((i+1)); "
              "echo \"frame=$i time=00:00:00.10\"; sleep 0.01; done\n"
              "[ $(wc -l < '" +
              began.string() +
              "') -ge 2 ] || exit 3\n"
              "cp '" +
              test::media("clip.mp4") + "' \"$out\"");
  run();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(item(i).status, QueueStatus::Done) << i;
  EXPECT_EQ(item(1).attempts, 2);
  EXPECT_EQ(stats_.completed_videos, 3);
  EXPECT_EQ(stats_.total_videos, 3);
  for (const std::string name : {"a.mp4", "b.mp4", "c.mp4"}) {
    EXPECT_NE(reporter_.history().find(name + ":\n  Size: "), std::string::npos) << name;
  }
  EXPECT_EQ(reporter_.status().back(), "🎉 Queue finished.");
  EXPECT_EQ(reporter_.total_progress().back(), 100);
  EXPECT_GE(rows_.with_percent().size(), 2U) << "the running rows did not show their own percent";
}

// Two items at once, each held until the test lets go: a soft stop lets both
// finish and starts no third; a force stop ends both, and their items are
// tried again by the next run.
TEST_F(QueueRunTest, WithTwoAtOnceSoftStopFinishesBothAndForceStopEndsBoth) {
  settings_.simultaneous_encodes.set(2);
  settings_.max_retries.set(1);
  for (const std::string name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4"}) add_clip(name);
  const fs::path began = dir_ / "began";
  const fs::path go = dir_ / "go";
  fake_ffmpeg("echo x >> '" + began.string() + "'\nwhile [ ! -e '" + go.string() +
              "' ]; do echo 'frame=1 time=00:00:00.10'; sleep 0.01; done\ncp '" + test::media("clip.mp4") +
              "' \"$out\"");
  const auto began_count = [&] {
    std::ifstream in(began);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const auto wait_for_two = [&] {
    for (int i = 0; i < 6000 && began_count() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(began_count(), 2);
  };

  auto running = run_in_background();
  wait_for_two();
  control_.stopping = true;
  std::ofstream(go) << "";
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(began_count(), 2);
  EXPECT_EQ(status_count("🛑 Soft stop: will exit after this item."), 1U);
  EXPECT_EQ(reporter_.status().back(), "🎉 Queue finished.");
  EXPECT_EQ(item(0).status, QueueStatus::Done);
  EXPECT_EQ(item(1).status, QueueStatus::Done);
  EXPECT_EQ(item(2).status, QueueStatus::Pending);
  EXPECT_EQ(item(3).status, QueueStatus::Pending);

  fs::remove(go);
  fs::remove(began);
  reporter_.clear();
  control_.stopping = false;
  running = run_in_background();
  wait_for_two();
  control_.force_stopping = true;
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(began_count(), 2);
  EXPECT_EQ(status_count("💥 Force stop! Killing ffmpeg."), 2U);
  EXPECT_EQ(reporter_.status().back(), "🎉 Queue finished.");
  // Each was tried once of its two tries: pending again, and nothing left behind.
  EXPECT_EQ(item(2).status, QueueStatus::Pending);
  EXPECT_EQ(item(3).status, QueueStatus::Pending);
  EXPECT_EQ(item(2).attempts, 1);
  EXPECT_FALSE(fs::exists(dir_ / "videos_converted/c.mp4"));
}

// Each try of an item is recorded as a queue run's, the failed ones each
// time; a try a force stop cut short is not.
TEST_F(QueueRunTest, EveryEndedTryIsRecordedAndAForceStoppedOneIsNot) {
  const std::string database = (dir_ / "state/qev_encoder.sqlite3").string();
  ASSERT_TRUE(prepare_state_database(database).path);
  std::vector<std::string> said;
  ResultsLog log(database, "window", [&](const std::string& line) { said.push_back(line); });
  ffmpeg_holding("b.mp4", dir_ / "never", std::nullopt);
  const std::string a = add_clip("a.mp4");
  const std::string gone = (videos_ / "gone.mp4").string();
  queue_.add_file(gone, "");
  settings_.max_retries.set(1);
  RunContext ctx = context();
  ctx.results = &log;
  QueueRun(ctx, queue_, rows_, retry_limit_).queue_worker();
  ASSERT_EQ(item(0).status, QueueStatus::Done);
  ASSERT_EQ(item(1).attempts, 2);

  queue_.clear();
  add_clip("b.mp4");
  auto running = std::async(std::launch::async, [&] { QueueRun(ctx, queue_, rows_, retry_limit_).queue_worker(); });
  wait_for_status("🎬 Now encoding: b.mp4");
  control_.force_stopping = true;
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);

  const auto results = read_results(database, std::nullopt);
  ASSERT_TRUE(results) << results.error();
  std::vector<std::pair<std::string, FileOutcome>> tries;
  for (const FileResult& r : *results) {
    tries.emplace_back(r.source, r.outcome);
    EXPECT_EQ(r.run, "queue");
  }
  std::ranges::sort(tries);
  EXPECT_EQ(tries, (std::vector<std::pair<std::string, FileOutcome>>{
                       {a, FileOutcome::Converted}, {gone, FileOutcome::Unreadable}, {gone, FileOutcome::Unreadable}}));
  EXPECT_TRUE(said.empty());
}

}  // namespace
}  // namespace qev
