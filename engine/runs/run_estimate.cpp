#include "engine/runs/run_estimate.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/runs/run_skeleton.h"
#include "reporting/reporter.h"
#include "reporting/run_stats.h"

namespace qev {
namespace {

// ffmpeg writes a statistics line about every half second per encode; a few
// redraws a second of two short labels cost the window nothing.
constexpr std::int64_t kShowEveryMs = 250;
// A time left beyond this is no estimate worth reading (and keeps the
// arithmetic of a near-zero speed finite).
constexpr double kLongestClock = 1000.0 * 3600.0;

// As ffmpeg writes them: a whole number of frames a second from 10 on, one
// decimal below; three digits of speed.
std::string fps_text(double fps) { return fps < 9.95 ? fmt::format("{:.1f}", fps) : fmt::format("{:.0f}", fps); }
std::string speed_text(double speed) {
  return speed < 100.0 ? fmt::format("{:.3g}", speed) : fmt::format("{:.0f}", speed);
}

bool positive(const std::optional<double>& value) { return value && std::isfinite(*value) && *value > 0.0; }

}  // namespace

std::string clock_text(double seconds) {
  if (std::isnan(seconds) || seconds < 0.0) seconds = 0.0;
  const auto whole = static_cast<long long>(std::ceil(std::min(seconds, kLongestClock)));
  return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
}

void RunEstimate::file_started(const std::string& source) {
  if (const auto again = failed_.find(source); again != failed_.end()) {
    failed_.erase(again);
    --done_;
  }
  Running file;
  file.source = source;
  running_.push_back(std::move(file));
}

void RunEstimate::progress(const std::string& source, const EncodeProgress& progress) {
  const auto file = std::ranges::find(running_, source, &Running::source);
  if (file == running_.end()) return;
  if (positive(progress.duration)) file->duration = progress.duration;
  file->encoded = progress.encoded_seconds;
  // "speed=N/A" and "fps=0.0" of the first lines leave the last known values.
  if (positive(progress.fps)) file->fps = progress.fps;
  if (positive(progress.speed)) file->speed = progress.speed;
  if (positive(progress.frames)) file->frames = progress.frames;
  if (progress.file_seconds) file->seconds = progress.file_seconds;
}

void RunEstimate::file_took(const std::string& source, double seconds) {
  if (const auto file = std::ranges::find(running_, source, &Running::source); file != running_.end()) {
    file->took = seconds;
  }
}

void RunEstimate::file_ended(const std::string& source, bool failed) {
  if (const auto file = std::ranges::find(running_, source, &Running::source); file != running_.end()) {
    if (file->duration) {
      ended_durations_ += *file->duration;
      ++ended_with_duration_;
    }
    if (file->speed && file->encoded > 0.0) {
      const double encode_time = file->encoded / *file->speed;
      ended_encoded_ += file->encoded;
      ended_encode_time_ += encode_time;
      if (!failed && file->took) {
        ended_overheads_ += std::max(0.0, *file->took - encode_time);
        ++ended_with_overhead_;
        ended_ways_ += *file->took;
        ended_ways_squared_ += *file->took * *file->took;
      }
    }
    running_.erase(file);
  }
  ++done_;
  if (failed) failed_.insert(source);
}

double RunEstimate::overhead() const {
  const double measured = ended_with_overhead_ > 0 ? ended_overheads_ / ended_with_overhead_ : 0.0;
  // Once two files have ended their spread says how far to trust the mean (spread_margin).
  if (ended_with_overhead_ >= 2) return measured;
  // Until then also what came before a running encode (ffmpeg's time is its
  // encoded seconds over its speed), as much again for what follows it, whose
  // check probes the output as the source was probed, and a hundredth of the
  // encode for that check's reading every packet of the output.
  double guessed = 0.0;
  int files = 0;
  for (const Running& file : running_) {
    if (!file.seconds || !file.speed || file.encoded <= 0.0) continue;
    const double before = std::max(0.0, *file.seconds - file.encoded / *file.speed);
    guessed += 2.0 * before + 0.01 * file.duration.value_or(file.encoded) / *file.speed;
    ++files;
  }
  return std::max(measured, files > 0 ? guessed / files : 0.0);
}

double RunEstimate::spread_margin(std::int64_t waiting, std::int64_t workers) const {
  if (ended_with_overhead_ < 1 || waiting <= 0) return 0.0;
  const double files = ended_with_overhead_;
  const double mean = ended_ways_ / files;
  // The files' own spread, as if one more file strayed from the mean by a
  // tenth of it: the first files of a run say little of how much they differ.
  const double strays = std::max(0.0, ended_ways_squared_ - files * mean * mean) + 0.01 * mean * mean;
  const double spread = std::sqrt(strays / files);
  // A worker's share of the files to come takes as many mean files, give or
  // take the strays of its own files (the spread times the root of their
  // number) and the error of the mean itself (the spread over the root of
  // the files it is the mean of, for each of them): twice both is seldom exceeded.
  const std::int64_t files_each = (waiting + workers - 1) / workers;  // the most any worker takes
  const auto share = static_cast<double>(files_each);
  return std::min(kLongestClock, 2.0 * spread * (std::sqrt(share) + share / std::sqrt(files)));
}

std::optional<double> RunEstimate::encode_rate() const {
  // Time over seconds encoded, not a mean of speeds: a fast file and a slow
  // one take longer together than twice a file at their mean speed.
  double encoded = ended_encoded_;
  double time = ended_encode_time_;
  double speeds = 0.0;
  int with_speed = 0;
  for (const Running& file : running_) {
    if (!file.speed) continue;
    speeds += *file.speed;
    ++with_speed;
    if (file.encoded <= 0.0) continue;
    encoded += file.encoded;
    time += file.encoded / *file.speed;
  }
  if (encoded > 0.0) return time / encoded;
  if (with_speed > 0) return with_speed / speeds;
  return std::nullopt;
}

std::string RunEstimate::file_line(double overhead) const {
  double fps_sum = 0.0;
  double speed_sum = 0.0;
  double longest = 0.0;
  int estimated = 0;
  for (const Running& file : running_) {
    if (!file.speed || !file.duration) continue;
    // ffmpeg writes "fps=0.0" until it has encoded for a second: its frames
    // over its own time (encoded seconds over speed) say it from its first line.
    std::optional<double> fps = file.fps;
    if (!fps && file.frames && file.encoded > 0.0) fps = *file.frames * *file.speed / file.encoded;
    if (!fps) continue;
    fps_sum += *fps;
    speed_sum += *file.speed;
    longest = std::max(longest, std::max(0.0, *file.duration - file.encoded) / *file.speed + overhead);
    ++estimated;
  }
  if (estimated == 0) return "";
  return fmt::format("{} fps · {}× · {} left", fps_text(fps_sum / estimated), speed_text(speed_sum / estimated),
                     clock_text(longest));
}

RunEstimate::Lines RunEstimate::lines(std::int64_t total, int workers) const {
  Lines lines;
  const double overhead = this->overhead();
  lines.file = file_line(overhead);
  double durations = ended_durations_;
  int with_duration = ended_with_duration_;
  for (const Running& file : running_) {
    if (!file.duration) continue;
    durations += *file.duration;
    ++with_duration;
  }
  const std::optional<double> rate = encode_rate();
  if (with_duration == 0 || !rate) return lines;

  const double mean_duration = durations / with_duration;
  // From now on, when each running file ends.
  std::vector<double> ends;
  for (const Running& file : running_) {
    const double left = std::max(0.0, file.duration.value_or(mean_duration) - file.encoded);
    ends.push_back(std::min(kLongestClock, left * (file.speed ? 1.0 / *file.speed : *rate) + overhead));
  }
  std::ranges::sort(ends);
  double finish = ends.empty() ? 0.0 : ends.back();
  // A worker beyond the setting leaves after its file, so the first ones to
  // be free take the files left, each the next free one.
  const auto slots = static_cast<std::size_t>(std::max(1, workers));
  std::multiset<double> free_at;
  for (std::size_t i = 0; i < slots; ++i) free_at.insert(i < ends.size() ? ends[i] : 0.0);
  const auto running = static_cast<std::int64_t>(running_.size());
  std::int64_t waiting = std::max<std::int64_t>(0, total - done_ - running);
  const double margin = spread_margin(waiting, static_cast<std::int64_t>(slots));
  const double each = std::min(kLongestClock, mean_duration * *rate + overhead);
  while (waiting > 0) {
    const auto count = static_cast<std::int64_t>(slots);
    // Once the workers are free within one file of each other, each round
    // gives every worker one more file in the same order: skip whole rounds.
    if (waiting >= count && *free_at.rbegin() - *free_at.begin() <= each) {
      const std::int64_t rounds = waiting / count;
      std::multiset<double> later;
      for (const double at : free_at) later.insert(at + static_cast<double>(rounds) * each);
      free_at = std::move(later);
      waiting -= rounds * count;
      continue;
    }
    // The first free worker takes files until it is free after the next one.
    const double at = *free_at.begin();
    free_at.erase(free_at.begin());
    const double next = free_at.empty() ? at : *free_at.begin();
    const std::int64_t files =
        each > 0.0 ? static_cast<std::int64_t>(std::min((next - at) / each + 1.0, static_cast<double>(waiting)))
                   : waiting;
    free_at.insert(at + static_cast<double>(files) * each);
    waiting -= files;
  }
  finish = std::max(finish, *free_at.rbegin()) + margin;
  lines.run =
      fmt::format("{} of {} files · about {} left", done_, std::max(total, done_ + running), clock_text(finish));
  return lines;
}

RunEstimateLines::RunEstimateLines(Reporter& shown, const RunStats& stats, const EncoderSettings& settings,
                                   std::function<std::int64_t()> now_ms)
    : shown_(shown), stats_(stats), settings_(settings), now_ms_(std::move(now_ms)) {
  if (!now_ms_) {
    now_ms_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

RunEstimateLines::~RunEstimateLines() {
  // Between runs both lines are empty.
  try {
    std::lock_guard lock(mutex_);
    if (lines_ != RunEstimate::Lines{}) shown_.set_estimates("", "");
  } catch (...) {  // NOLINT(bugprone-empty-catch): a window that is gone shows nothing anyway
  }
}

void RunEstimateLines::show(bool soon) {
  const std::int64_t now_ms = now_ms_();
  // Until the file's line shows, a statistics line may be the one that gives it.
  if (soon && !lines_.file.empty() && last_shown_ms_ && now_ms - *last_shown_ms_ < kShowEveryMs) return;
  RunEstimate::Lines lines = estimate_.lines(stats_.total_videos.load(), RunSkeleton::wanted_workers(settings_));
  if (lines == lines_) return;
  last_shown_ms_ = now_ms;
  lines_ = std::move(lines);
  shown_.set_estimates(lines_.file, lines_.run);
}

void RunEstimateLines::file_started(const std::string& source) {
  std::lock_guard lock(mutex_);
  estimate_.file_started(source);
  show(false);
}

void RunEstimateLines::encode_progress(const std::string& source, const EncodeProgress& progress) {
  std::lock_guard lock(mutex_);
  estimate_.progress(source, progress);
  show(true);
}

void RunEstimateLines::file_skipped(const std::string& source, SkipReason /*reason*/, const std::string& /*output*/) {
  std::lock_guard lock(mutex_);
  estimate_.file_ended(source, false);
  show(false);
}

void RunEstimateLines::file_would_encode(const std::string& source, const std::string& /*output*/) {
  std::lock_guard lock(mutex_);
  estimate_.file_ended(source, false);
  show(false);
}

void RunEstimateLines::file_done(const std::string& source, const std::string& /*output*/, long long /*source_size*/,
                                 long long /*output_size*/) {
  std::lock_guard lock(mutex_);
  estimate_.file_ended(source, false);
  show(false);
}

void RunEstimateLines::file_took(const std::string& source, double seconds) {
  std::lock_guard lock(mutex_);
  estimate_.file_took(source, seconds);
}

void RunEstimateLines::file_failed(const std::string& source) {
  std::lock_guard lock(mutex_);
  estimate_.file_ended(source, true);
  show(false);
}

}  // namespace qev
