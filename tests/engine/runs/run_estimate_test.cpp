#include "engine/runs/run_estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

// A statistics line with ffmpeg's frame count and the seconds of the file's way so far.
EncodeProgress timed(EncodeProgress progress, double frames, double file_seconds) {
  progress.frames = frames;
  progress.file_seconds = file_seconds;
  return progress;
}

// What happened in a run, in order, and the lines it gives.
struct Step {
  enum class Kind { Start, Progress, Took, Done, Failed } kind;
  std::string source;
  EncodeProgress progress{};
  double seconds = 0.0;
};
Step start(std::string source) { return {Step::Kind::Start, std::move(source)}; }
Step line(std::string source, EncodeProgress progress) { return {Step::Kind::Progress, std::move(source), progress}; }
Step took(std::string source, double seconds) { return {Step::Kind::Took, std::move(source), {}, seconds}; }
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
      // a ends in 30 s, b in 80 s; the two left (mean 90 s at the 1 s of
      // encode per second a has taken so far, b having encoded nothing yet:
      // 90 s each) go to a's worker at 30 s and b's at 80 s: the last ends at 170 s.
      {"two at once: mean fps and speed, the longest time left",
       {start("a"), start("b"), line("a", at(30.0, 60.0, 30.0, 1.0)), line("b", at(0.0, 120.0, 40.0, 1.5))},
       4,
       2,
       "35 fps · 1.25× · 0:01:20 left",
       "0 of 4 files · about 0:02:50 left"},
      // The same, with the setting lowered to one: b's worker leaves after
      // its file and a's takes both files left, 30 + 2 * 90 = 210 s.
      {"two running while one at once is asked for",
       {start("a"), start("b"), line("a", at(30.0, 60.0, 30.0, 1.0)), line("b", at(0.0, 120.0, 40.0, 1.5))},
       4,
       1,
       "35 fps · 1.25× · 0:01:20 left",
       "0 of 4 files · about 0:03:30 left"},
      // 40 s at 4x and 40 s at 1x took 50 s for 80 s: two more of 40 s take
      // 50 s, where the mean speed (2.5x) would say 32 s.
      {"speeds weigh by the time they took",
       {start("a"), line("a", at(40.0, 40.0, 100.0, 4.0)), done("a"), start("b"), line("b", at(40.0, 40.0, 25.0, 1.0)),
        done("b")},
       4,
       1,
       "",
       "2 of 4 files · about 0:00:50 left"},
      // ffmpeg writes "fps=0.0" for its first second: 12 frames in its 0.5 s
      // (1 s encoded at 2x) are 24 fps.
      {"the first statistics line gives the file's line",
       {start("a"), line("a", timed(at(1.0, 10.0, 0.0, 2.0), 12.0, 0.5))},
       1,
       1,
       "24 fps · 2× · 0:00:05 left",
       "0 of 1 files · about 0:00:05 left"},
      // Before any file has ended: a spent 2 s before ffmpeg's 5 s of encode
      // (10 s at 2x) and is given as much again after it, and a hundredth of
      // its 50 s of encode: 90 s left at 2x plus 4.5 s, and two more files of
      // 100 s at 2x plus 4.5 s each: 49.5 + 109 s.
      {"the first estimate counts what the running file spent before its encode",
       {start("a"), line("a", timed(at(10.0, 100.0, 50.0, 2.0), 500.0, 7.0))},
       3,
       1,
       "50 fps · 2× · 0:00:50 left",
       "0 of 3 files · about 0:02:39 left"},
      // a took 13 s of which ffmpeg's encode 10 s (20 s at 2x): each file
      // left costs its encode and 3 s more, b (not yet encoding) 10 + 3 s
      // and the two to come 13 s each; and for those two, a file's way taken
      // to stray by a tenth (1.3 s), twice that times sqrt(2) + 2 / sqrt(1): 8.9 s.
      {"an ended file's way beside its encode is added to every file left",
       {start("a"), line("a", timed(at(20.0, 20.0, 100.0, 2.0), 500.0, 11.0)), took("a", 13.0), done("a"), start("b")},
       4,
       1,
       "",
       "1 of 4 files · about 0:00:48 left"},
      // Neither a failed encode nor a file that never encoded says what a
      // file costs beside its encode: only c's 1 s does (11 s for the file
      // to come, and 2 * 1.1 * (1 + 1) for its stray).
      {"only files encoded to their end measure the cost beside the encode",
       {start("s"), took("s", 30.0), done("s"), start("f"), line("f", timed(at(5.0, 20.0, 100.0, 2.0), 125.0, 60.0)),
        took("f", 61.0), failed("f"), start("c"), line("c", timed(at(20.0, 20.0, 100.0, 2.0), 500.0, 10.5)),
        took("c", 11.0), done("c")},
       4,
       1,
       "",
       "3 of 4 files · about 0:00:16 left"},
      // Ways of 10, 12 and 14 s (2 s each beside a 20 s encode at 2x, 2.5x
      // and 1.67x): the mean file takes 12 s, and a spread of
      // sqrt((8 + 1.44) / 3) = 1.77 s makes the 9 to come 12 * 9 + 2 * 1.77
      // * (3 + 9 / sqrt(3)) = 108 + 29.1 s.
      {"the spread of the files so far widens the estimate of many more",
       {start("a"), line("a", at(20.0, 20.0, 100.0, 2.0)), took("a", 12.0), done("a"), start("b"),
        line("b", at(20.0, 20.0, 100.0, 2.5)), took("b", 10.0), done("b"), start("c"),
        line("c", at(20.0, 20.0, 100.0, 20.0 / 12.0)), took("c", 14.0), done("c")},
       12,
       1,
       "",
       "3 of 12 files · about 0:02:18 left"},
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
        case Step::Kind::Took:
          estimate.file_took(step.source, step.seconds);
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
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return shown_.size();
  }
  std::pair<std::string, std::string> last() const {
    std::lock_guard lock(mutex_);
    return shown_.back();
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
    now += 1;
    lines.file_started("b");
    now += 1;
    lines.encode_progress("b", at(4.0, 40.0, 25.0, 1.0));
    EXPECT_EQ(reporter.shown().back(),
              (std::pair<std::string, std::string>{"25 fps · 1× · 0:00:36 left", "1 of 2 files · about 0:00:36 left"}))
        << "the line that first gives a file's line waits for nothing";
    now += 1;
    lines.encode_progress("b", at(5.0, 40.0, 25.0, 1.0));
    EXPECT_EQ(reporter.shown().size(), 4U) << "the next one does";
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

// A scripted run, fed to the window's lines event by event with the times the
// run would have measured. Each file spends `before` from its worker taking it
// to ffmpeg's first moment (delay, probe, start-up), encodes at `speed`
// (ffmpeg writes a statistics line every half second of its encode and one at
// its end, "fps=0.0" for its first second), and spends `after` to its end
// (the output's check). Each worker takes the next file the moment it is free.
struct ScriptedFile {
  double duration;
  double speed;
  double before;
  double after;
};

struct ShownAt {
  double at;
  std::string file;
  std::string run;
  double file_left;  // truly, the longest of the running files that have a statistics line
  double run_left;   // truly, of the run
  int ended;         // files ended by then
};

double seconds_of(const std::string& line, const std::string& before_clock) {
  const std::size_t at = line.find(before_clock);
  if (at == std::string::npos) return -1.0;
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  if (std::sscanf(line.c_str() + at + before_clock.size(), "%d:%d:%d", &hours, &minutes, &seconds) != 3) return -1.0;
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

struct Played {
  std::vector<ShownAt> shown;
  double first_line;  // the run's first statistics line
  double longest_encode;
};

Played play(const std::vector<ScriptedFile>& files, int workers) {
  struct Event {
    double at;
    std::size_t file;
    std::function<void(RunEstimateLines&, const std::string&)> tell;
  };
  std::vector<Event> events;
  std::vector<double> first_lines(files.size());
  std::vector<double> ends(files.size());
  std::vector<double> free_at(static_cast<std::size_t>(workers), 0.0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ScriptedFile f = files[i];
    auto worker = std::ranges::min_element(free_at);
    const double t0 = *worker;
    const double encode = f.duration / f.speed;
    const double way = f.before + encode + f.after;
    first_lines[i] = t0 + f.before + std::min(0.5, encode);
    ends[i] = t0 + way;
    *worker = ends[i];
    events.push_back({t0, i, [](RunEstimateLines& l, const std::string& s) { l.file_started(s); }});
    for (double t = 0.5;; t += 0.5) {
      const double ffmpeg_time = std::min(t, encode);
      const double encoded = f.duration * ffmpeg_time / encode;
      const double frames = std::floor(encoded * 25.0);
      EncodeProgress p = timed(at(encoded, f.duration, ffmpeg_time > 1.0 ? frames / ffmpeg_time : 0.0, f.speed), frames,
                               f.before + ffmpeg_time);
      events.push_back({t0 + f.before + ffmpeg_time, i,
                        [p](RunEstimateLines& l, const std::string& s) { l.encode_progress(s, p); }});
      if (t >= encode) break;
    }
    events.push_back({ends[i], i, [way](RunEstimateLines& l, const std::string& s) {
                        l.file_took(s, way);
                        l.file_done(s, "out/" + s, 10, 5);
                      }});
  }
  // In time order; at one moment, in the order the run made them.
  std::ranges::stable_sort(events, {}, &Event::at);
  const double run_end = *std::ranges::max_element(ends);

  EstimateRecorder reporter;
  RunStats stats;
  stats.total_videos = static_cast<std::int64_t>(files.size());
  EncoderSettings settings;
  settings.simultaneous_encodes.set(workers);
  double now = 0.0;
  std::vector<ShownAt> shown;
  RunEstimateLines lines(reporter, stats, settings,
                         [&] { return static_cast<std::int64_t>(std::llround(now * 1000)); });
  for (const Event& event : events) {
    now = event.at;
    const std::size_t before = reporter.count();
    event.tell(lines, "clip" + std::to_string(event.file));
    if (reporter.count() == before) continue;
    double file_left = 0.0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (first_lines[i] <= now && now < ends[i]) file_left = std::max(file_left, ends[i] - now);
    }
    const auto [file, run] = reporter.last();
    int ended = 0;
    for (const double end : ends) ended += end <= now ? 1 : 0;
    shown.push_back({now, file, run, file_left, run_end - now, ended});
  }
  double longest_encode = 0.0;
  for (const ScriptedFile& f : files) longest_encode = std::max(longest_encode, f.duration / f.speed);
  return {shown, *std::ranges::min_element(first_lines), longest_encode};
}

// The estimate errs on the long side, and not by much: on many short clips,
// where what a file costs beside its encode is most of its time, and on a few
// long films, with speeds, durations and the time around each encode varying
// from file to file as they do.
TEST(RunEstimateLinesTest, ScriptedRunsAreNeverEstimatedShortAndNotFarLong) {
  // Durations, speeds and the times around each encode in cycles of
  // different lengths, so that no two clips of the first 210 are alike.
  const double clip_seconds[] = {3.5, 2.0, 5.0, 2.75, 4.25, 3.0, 4.0};
  const double clip_speeds[] = {7.0, 5.0, 9.5, 6.5, 8.0};
  const double befores[] = {0.35, 0.42, 0.38};
  const double afters[] = {0.28, 0.22};
  std::vector<ScriptedFile> clips;
  for (std::size_t i = 0; i < 600; ++i) {
    // The first file's probe is its own; every later one was probed ahead.
    clips.push_back({clip_seconds[i % 7], clip_speeds[i % 5], befores[i % 3] + (i == 0 ? 0.4 : 0.0), afters[i % 2]});
  }
  // Episodes of a series: the check after each reads a few seconds of packets.
  const std::vector<ScriptedFile> films = {
      {2610.0, 1.9, 2.5, 6.0}, {2580.0, 2.1, 1.5, 5.0}, {2700.0, 1.8, 1.5, 6.5}, {2640.0, 2.0, 1.5, 5.5}};
  const struct {
    const char* name;
    const std::vector<ScriptedFile>& files;
    int workers;
  } cases[] = {
      {"many short clips", clips, 1},
      {"many short clips, two at once", clips, 2},
      {"a few long films", films, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Played played = play(c.files, c.workers);
    const std::vector<ShownAt>& shown = played.shown;
    ASSERT_FALSE(shown.empty());
    // ffmpeg's first statistics line of the run gives both lines at once.
    EXPECT_DOUBLE_EQ(shown.front().at, played.first_line);
    EXPECT_FALSE(shown.front().file.empty());
    EXPECT_FALSE(shown.front().run.empty());
    for (const ShownAt& s : shown) {
      // Until two files have ended, what a file costs beside its encode is
      // guessed as twice what the first ones spent before theirs, which for
      // the first file holds its own probe; the first measures of the files'
      // spread then widen the margin (to half as much again at two files) and
      // settle within a fifth after ten. Two seconds more for the rounding up
      // and the check of the file on its way, given a whole file's overhead.
      // The file's line, near its end, says little but that guess: allow it
      // two hundredths of the longest encode more (the check's hundredth,
      // and the time before an encode, as much again for the check).
      const double factor = s.ended < 2 ? 2.0 : s.ended < 10 ? 1.6 : 1.2;
      if (!s.file.empty()) {
        const double file_left = seconds_of(s.file, "× · ");
        EXPECT_GE(file_left, s.file_left) << "at " << s.at << ": " << s.file;
        EXPECT_LE(file_left, factor * s.file_left + 2.0 + 0.02 * played.longest_encode)
            << "at " << s.at << ": " << s.file;
      }
      if (s.run.empty()) continue;
      const double run_left = seconds_of(s.run, "about ");
      EXPECT_GE(run_left, s.run_left) << "at " << s.at << ": " << s.run;
      EXPECT_LE(run_left, factor * s.run_left + 2.0) << "at " << s.at << ": " << s.run;
    }
  }
}

}  // namespace
}  // namespace qev
