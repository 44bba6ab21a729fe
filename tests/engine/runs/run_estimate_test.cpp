#include "engine/runs/run_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "reporting/run_stats.h"
#include "settings/encoder_settings.h"
#include "tests/support/recording_reporter.h"

namespace qev {
namespace {

TEST(ClockTextTest, HoursMinutesAndSecondsRoundedUp) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0.0, "0:00:00"},
      {0.2, "0:00:01"},
      {59.5, "0:01:00"},
      {3599.0, "0:59:59"},
      {3600.0, "1:00:00"},
      {36061.0, "10:01:01"},
      {-5.0, "0:00:00"},
      {std::numeric_limits<double>::quiet_NaN(), "0:00:00"},
      {std::numeric_limits<double>::infinity(), "1000:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_text(c.seconds), c.text) << c.seconds;
}

EncodeProgress at(double encoded, std::optional<double> duration, std::optional<double> fps,
                  std::optional<double> speed) {
  EncodeProgress progress;
  progress.encoded_seconds = encoded;
  progress.duration = duration;
  progress.fps = fps;
  progress.speed = speed;
  return progress;
}

// What happened in a run, in order, and the lines it gives.
struct Step {
  enum class Kind { Start, Progress, Done, Failed } kind;
  std::string source;
  EncodeProgress progress{};
};
Step start(std::string source) { return {Step::Kind::Start, std::move(source)}; }
Step line(std::string source, EncodeProgress progress) { return {Step::Kind::Progress, std::move(source), progress}; }
Step done(std::string source) { return {Step::Kind::Done, std::move(source)}; }
Step failed(std::string source) { return {Step::Kind::Failed, std::move(source)}; }

TEST(RunEstimateTest, LinesFromTheRunsEvents) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::int64_t total;
    int workers;
    const char* file_line;
    const char* run_line;
  } cases[] = {
      {"a started file without a statistics line yet", {start("a")}, 3, 1, "", ""},
      {"ffmpeg's first line has no speed", {start("a"), line("a", at(0.0, 100.0, 0.0, std::nullopt))}, 3, 1, "", ""},
      // 75 s of the source left at 2.5x: 30 s; two more files of the mean
      // duration (100 s) at the speed so far: 40 s each.
      {"one file of three",
       {start("a"), line("a", at(25.0, 100.0, 50.0, 2.5))},
       3,
       1,
       "50 fps · 2.5× · 0:00:30 left",
       "0 of 3 files · about 0:01:50 left"},
      {"a slow encode's fps and speed as ffmpeg writes them",
       {start("a"), line("a", at(0.0, 30.0, 8.46, 0.337))},
       1,
       1,
       "8.5 fps · 0.337× · 0:01:30 left",
       "0 of 1 files · about 0:01:30 left"},
      // a ends in 30 s, b in 80 s; the two left (mean 90 s at 1.25x: 72 s
      // each) go to a's worker at 30 s and b's at 80 s: the last ends at 152 s.
      {"two at once: mean fps and speed, the longest time left",
       {start("a"), start("b"), line("a", at(30.0, 60.0, 30.0, 1.0)), line("b", at(0.0, 120.0, 40.0, 1.5))},
       4,
       2,
       "35 fps · 1.25× · 0:01:20 left",
       "0 of 4 files · about 0:02:32 left"},
      // The same, with the setting lowered to one: b's worker leaves after
      // its file and a's takes both files left, 30 + 2 * 72 = 174 s.
      {"two running while one at once is asked for",
       {start("a"), start("b"), line("a", at(30.0, 60.0, 30.0, 1.0)), line("b", at(0.0, 120.0, 40.0, 1.5))},
       4,
       1,
       "35 fps · 1.25× · 0:01:20 left",
       "0 of 4 files · about 0:02:54 left"},
      // b is not probed for the estimate yet: it lasts the mean (100 s) at the speed so far (2x).
      {"a file not yet encoding and one not yet taken take the mean duration",
       {start("a"), line("a", at(50.0, 100.0, 60.0, 2.0)), done("a"), start("b")},
       3,
       1,
       "",
       "1 of 3 files · about 0:01:40 left"},
      {"a skipped or failed file counts as done, not in the mean",
       {start("s"), done("s"), start("a"), line("a", at(10.0, 40.0, 25.0, 1.0)), failed("a")},
       3,
       1,
       "",
       "2 of 3 files · about 0:00:40 left"},
      {"a failed try taken again runs again",
       {start("a"), line("a", at(10.0, 40.0, 25.0, 1.0)), failed("a"), start("a"),
        line("a", at(20.0, 40.0, 25.0, 1.0))},
       2,
       1,
       "25 fps · 1× · 0:00:20 left",
       "0 of 2 files · about 0:01:00 left"},
      // 100,000 files of 10 s (20 s at 2x) on three workers: 33,334 rounds.
      {"a large library between two files",
       {start("a"), line("a", at(20.0, 20.0, 100.0, 2.0)), done("a")},
       100001,
       3,
       "",
       "1 of 100001 files · about 92:35:40 left"},
      {"the last file",
       {start("a"), line("a", at(10.0, 20.0, 100.0, 2.0)), done("a"), start("b"), line("b", at(12.0, 20.0, 90.0, 2.0))},
       2,
       2,
       "90 fps · 2× · 0:00:04 left",
       "1 of 2 files · about 0:00:04 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunEstimate estimate;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Kind::Start:
          estimate.file_started(step.source);
          break;
        case Step::Kind::Progress:
          estimate.progress(step.source, step.progress);
          break;
        case Step::Kind::Done:
          estimate.file_ended(step.source, false);
          break;
        case Step::Kind::Failed:
          estimate.file_ended(step.source, true);
          break;
      }
    }
    const RunEstimate::Lines lines = estimate.lines(c.total, c.workers);
    EXPECT_EQ(lines.file, c.file_line);
    EXPECT_EQ(lines.run, c.run_line);
  }
}

class EstimateRecorder : public test::RecordingReporter {
 public:
  void set_estimates(std::string_view file_line, std::string_view run_line) override {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(file_line, run_line);
  }
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

// ffmpeg's lines come many a second: the window gets a few, but a file's
// start and end at once, and both lines empty once the run is over.
TEST(RunEstimateLinesTest, StatisticsLinesAreThinnedAndTheRunsEndClearsTheLines) {
  EstimateRecorder reporter;
  RunStats stats;
  stats.total_videos = 2;
  EncoderSettings settings;
  std::int64_t now = 1000;
  using Shown = std::vector<std::pair<std::string, std::string>>;
  {
    RunEstimateLines lines(reporter, stats, settings, [&] { return now; });
    lines.file_started("a");
    EXPECT_TRUE(reporter.shown().empty()) << "nothing to estimate yet";
    lines.encode_progress("a", at(10.0, 40.0, 25.0, 1.0));
    EXPECT_EQ(reporter.shown(), (Shown{{"25 fps · 1× · 0:00:30 left", "0 of 2 files · about 0:01:10 left"}}));
    now += 100;
    lines.encode_progress("a", at(20.0, 40.0, 25.0, 1.0));
    EXPECT_EQ(reporter.shown().size(), 1U) << "a line a tenth of a second later waits";
    now += 200;
    lines.encode_progress("a", at(30.0, 40.0, 25.0, 1.0));
    EXPECT_EQ(reporter.shown().back(),
              (std::pair<std::string, std::string>{"25 fps · 1× · 0:00:10 left", "0 of 2 files · about 0:00:50 left"}));
    now += 1;
    lines.file_done("a", "out/a", 10, 5);
    EXPECT_EQ(reporter.shown().back(), (std::pair<std::string, std::string>{"", "1 of 2 files · about 0:00:40 left"}));
    EXPECT_EQ(reporter.shown().size(), 3U);
  }
  EXPECT_EQ(reporter.shown().back(), (std::pair<std::string, std::string>{"", ""}));

  // A run that never had an estimate leaves the lines alone.
  const std::size_t before = reporter.shown().size();
  {
    RunEstimateLines lines(reporter, stats, settings, [&] { return now; });
    lines.file_started("b");
    lines.file_skipped("b", SkipReason::OutputExists, "out/b");
  }
  EXPECT_EQ(reporter.shown().size(), before);
}

}  // namespace
}  // namespace qev
