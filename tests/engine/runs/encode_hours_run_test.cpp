// A run keeps to its encoding hours: outside them no file starts and a
// running encode is paused, inside them the run goes on by itself, and a
// pause of the user's stays a pause across them. The runs read a clock the
// tests drive; the encodes are the real ffmpeg's, paced to last as long as
// their clips, so that an hour's end finds one at work. Every wait is on an
// event: the run's events, the clock being read, ffmpeg's state in /proc.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runs/folder_scan_run.h"
#include "engine/steps/run_events.h"
#include "tests/support/media.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/stuck_processes.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kWaitingUntil22 = "🕐 Outside the encoding hours: waiting until 22:00.";

// Local wall-clock time set by the test, as hours and minutes of today;
// counts how often the run looked.
class TestClock {
 public:
  explicit TestClock(int hour) : minute_(hour * 60) {}
  void set(int hour) { minute_ = hour * 60; }
  std::chrono::system_clock::time_point operator()() {
    ++reads_;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = minute_ / 60;
    local.tm_min = minute_ % 60;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
  }
  // Returns once the run has read the clock `times` more times: it has
  // looked at the hours again and decided.
  bool read_again(int times) {
    const long long from = reads_;
    return test::eventually([&] { return reads_ >= from + times; });
  }

 private:
  std::atomic<int> minute_;
  std::atomic<long long> reads_{0};
};

// The run's events as "name" or "name:detail", in order.
class EventLog final : public RunEvents {
 public:
  void file_started(const std::string& source) override { add("start:" + fs::path(source).filename().string()); }
  void encode_progress(const std::string& /*source*/, const EncodeProgress& /*progress*/) override { add("progress"); }
  void file_done(const std::string& source, const std::string& /*output*/, long long /*source_size*/,
                 long long /*output_size*/) override {
    add("done:" + fs::path(source).filename().string());
  }
  void file_failed(const std::string& source) override { add("failed:" + fs::path(source).filename().string()); }
  void outside_hours(const std::string& until) override { add("outside_hours:" + until); }
  void inside_hours() override { add("inside_hours"); }

  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::size_t count(const std::string& name) const {
    const std::vector<std::string> events = all();
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), name));
  }
  // Waits until `name` has come `times` times in all.
  bool wait_for(const std::string& name, std::size_t times = 1) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 120s, [&] {
      return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), name)) >= times;
    });
  }
  // Without the progress events, which come as ffmpeg pleases.
  std::vector<std::string> milestones() const {
    std::vector<std::string> out;
    for (const std::string& e : all()) {
      if (e != "progress") out.push_back(e);
    }
    return out;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

// The state letter of this test's child named ffmpeg (R, S, T...), or 0.
char ffmpeg_state() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) != "ffmpeg") continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid()) return state;
  }
  return 0;
}

class EncodeHoursRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(videos_);
    settings_.source_folder.set(videos_.string());
    settings_.preset.set("ultrafast");
    settings_.encode_hours_on.set(true);
    settings_.encode_hours_from.set("22:00");
    settings_.encode_hours_to.set("07:00");
  }
  // A clip of `seconds` in the source folder.
  void add(const std::string& name, int seconds) {
    ASSERT_TRUE(test::make_video_clip(videos_ / name, seconds)) << name;
  }
  std::future<std::optional<RunEnd>> start() {
    return std::async(std::launch::async, [this] {
      RunContext ctx{settings_, control_, stats_, reporter_, ffmpeg_, "/usr/bin/ffprobe"};
      ctx.events = &events_;
      ctx.wall_clock = [this] { return clock_(); };
      return FolderScanRun(ctx).encode_worker();
    });
  }
  bool ends(std::future<std::optional<RunEnd>>& run) {
    if (run.wait_for(180s) == std::future_status::ready) return true;
    control_.force_stopping = true;
    run.wait();
    return false;
  }
  std::size_t said(std::string_view line) const {
    const std::vector<std::string> status = reporter_.status();
    return static_cast<std::size_t>(std::count(status.begin(), status.end(), std::string(line)));
  }
  std::size_t progress_so_far() const { return events_.count("progress"); }

  test::TempDir dir_;
  fs::path videos_ = dir_ / "videos";
  EncoderSettings settings_;
  RunControl control_;
  RunStats stats_;
  test::RecordingReporter reporter_;
  EventLog events_;
  TestClock clock_{12};
  std::string ffmpeg_ = "/usr/bin/ffmpeg";
};

TEST_F(EncodeHoursRunTest, ARunStartedOutsideTheHoursStartsNoFileUntilTheyBeginThenConvertsByItself) {
  add("a.mp4", 1);
  add("b.mp4", 1);
  auto run = start();
  ASSERT_TRUE(events_.wait_for("outside_hours:22:00"));
  // The gate has looked again and again meanwhile, and still waits.
  ASSERT_TRUE(clock_.read_again(5));
  EXPECT_EQ(events_.milestones(), std::vector<std::string>{"outside_hours:22:00"});
  EXPECT_EQ(said(kWaitingUntil22), 1U);
  for (const std::string& line : reporter_.status()) EXPECT_EQ(line.find("Now encoding"), std::string::npos) << line;

  clock_.set(23);
  ASSERT_TRUE(ends(run));
  EXPECT_EQ(run.get(), RunEnd::Completed);
  // The folder's own order, whichever file comes first.
  std::vector<std::string> milestones = events_.milestones();
  ASSERT_EQ(milestones.size(), 6U);
  EXPECT_EQ(milestones[0], "outside_hours:22:00");
  EXPECT_EQ(milestones[1], "inside_hours");
  std::sort(milestones.begin() + 2, milestones.end());
  EXPECT_EQ(std::vector<std::string>(milestones.begin() + 2, milestones.end()),
            (std::vector<std::string>{"done:a.mp4", "done:b.mp4", "start:a.mp4", "start:b.mp4"}));
  EXPECT_EQ(stats_.converted_files, 2);
  EXPECT_EQ(said(kWaitingUntil22), 1U);
}

TEST_F(EncodeHoursRunTest, HoursOffOrUnreadableLetTheRunEncodeAtAnyHourTheLatterSaidOnce) {
  const struct {
    const char* name;
    bool on;
    const char* from;
    std::size_t warnings;
  } cases[] = {
      {"off", false, "22:00", 0},
      {"an entry that holds no time", true, "22h", 1},
      // The whole day, although it is noon.
      {"from and to the same", true, "07:00", 0},
  };
  add("a.mp4", 1);
  add("b.mp4", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "videos_converted");
    reporter_.clear();
    events_.clear();
    stats_.converted_files = 0;
    settings_.encode_hours_on.set(c.on);
    settings_.encode_hours_from.set(c.from);
    auto run = start();
    ASSERT_TRUE(ends(run));
    EXPECT_EQ(run.get(), RunEnd::Completed);
    EXPECT_EQ(events_.count("outside_hours:22:00"), 0U);
    EXPECT_EQ(events_.count("done:b.mp4"), 1U);
    EXPECT_EQ(stats_.converted_files, 2);
    std::size_t warnings = 0;
    for (const std::string& line : reporter_.status()) warnings += line.starts_with("⚠️ Encoding hours:") ? 1 : 0;
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST_F(EncodeHoursRunTest, AnEncodeIsPausedWhenTheHoursEndAndGoesOnWhenTheyBegin) {
  ffmpeg_ = test::paced_ffmpeg(dir_, "paced-ffmpeg").string();
  clock_.set(23);
  add("long.mp4", 4);
  auto run = start();
  ASSERT_TRUE(events_.wait_for("progress"));
  clock_.set(7);
  ASSERT_TRUE(events_.wait_for("outside_hours:22:00"));
  ASSERT_TRUE(test::eventually([] { return ffmpeg_state() == 'T'; })) << "ffmpeg was not stopped";
  const std::size_t progress = progress_so_far();
  ASSERT_TRUE(clock_.read_again(5));
  EXPECT_EQ(ffmpeg_state(), 'T');
  EXPECT_EQ(progress_so_far(), progress) << "ffmpeg went on outside the hours";

  clock_.set(22);
  ASSERT_TRUE(ends(run));
  EXPECT_EQ(run.get(), RunEnd::Completed);
  EXPECT_EQ(events_.milestones(),
            (std::vector<std::string>{"start:long.mp4", "outside_hours:22:00", "inside_hours", "done:long.mp4"}));
  EXPECT_GT(progress_so_far(), progress);
  EXPECT_EQ(said(kWaitingUntil22), 1U);
}

TEST_F(EncodeHoursRunTest, AUserPauseStaysAPauseWhetherTheHoursEndOrBeginMeanwhile) {
  ffmpeg_ = test::paced_ffmpeg(dir_, "paced-ffmpeg").string();
  clock_.set(23);
  add("long.mp4", 4);
  auto run = start();
  ASSERT_TRUE(events_.wait_for("progress"));
  control_.paused = true;
  ASSERT_TRUE(test::eventually([] { return ffmpeg_state() == 'T'; })) << "the pause did not stop ffmpeg";
  const std::size_t progress = progress_so_far();

  // The hours end and begin again while the user's pause holds.
  clock_.set(12);
  ASSERT_TRUE(events_.wait_for("outside_hours:22:00"));
  clock_.set(1);
  ASSERT_TRUE(events_.wait_for("inside_hours"));
  ASSERT_TRUE(clock_.read_again(5));
  EXPECT_EQ(ffmpeg_state(), 'T') << "the hours' start resumed an encode the user paused";
  EXPECT_EQ(progress_so_far(), progress);

  // The user's resume outside the hours leaves the encode waiting for them.
  clock_.set(12);
  ASSERT_TRUE(events_.wait_for("outside_hours:22:00", 2));
  control_.paused = false;
  ASSERT_TRUE(clock_.read_again(5));
  EXPECT_EQ(ffmpeg_state(), 'T') << "the user's resume ran the encode outside the hours";
  EXPECT_EQ(progress_so_far(), progress);

  clock_.set(3);
  ASSERT_TRUE(ends(run));
  EXPECT_EQ(run.get(), RunEnd::Completed);
  EXPECT_EQ(events_.milestones(), (std::vector<std::string>{"start:long.mp4", "outside_hours:22:00", "inside_hours",
                                                            "outside_hours:22:00", "inside_hours", "done:long.mp4"}));
  EXPECT_EQ(said(kWaitingUntil22), 2U) << "once each time the run began to wait";
}

TEST_F(EncodeHoursRunTest, AForceStopEndsARunWaitingForItsHours) {
  add("a.mp4", 1);
  auto run = start();
  ASSERT_TRUE(events_.wait_for("outside_hours:22:00"));
  control_.force_stopping = true;
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the wait for the hours held the force stop";
  EXPECT_EQ(run.get(), RunEnd::ForceStopped);
  EXPECT_EQ(events_.milestones(), std::vector<std::string>{"outside_hours:22:00"});
}

TEST_F(EncodeHoursRunTest, ASoftStopEndsARunWaitingForItsHours) {
  add("a.mp4", 1);
  auto run = start();
  ASSERT_TRUE(events_.wait_for("outside_hours:22:00"));
  control_.stopping = true;
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the wait for the hours held the soft stop";
  EXPECT_EQ(run.get(), RunEnd::SoftStopped);
  EXPECT_EQ(stats_.converted_files, 0);
}

}  // namespace
}  // namespace qev
