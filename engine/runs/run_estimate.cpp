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
}

void RunEstimate::file_ended(const std::string& source, bool failed) {
  if (const auto file = std::ranges::find(running_, source, &Running::source); file != running_.end()) {
    if (file->duration) {
      ended_durations_ += *file->duration;
      ++ended_with_duration_;
    }
    if (file->speed) {
      ended_speeds_ += *file->speed;
      ++ended_with_speed_;
    }
    running_.erase(file);
  }
  ++done_;
  if (failed) failed_.insert(source);
}

RunEstimate::Lines RunEstimate::lines(std::int64_t total, int workers) const {
  Lines lines;
  double durations = ended_durations_;
  int with_duration = ended_with_duration_;
  double speeds = ended_speeds_;
  int with_speed = ended_with_speed_;
  double fps_sum = 0.0;
  double speed_sum = 0.0;
  double longest = 0.0;
  int estimated = 0;
  for (const Running& file : running_) {
    if (file.duration) {
      durations += *file.duration;
      ++with_duration;
    }
    if (!file.speed) continue;
    speeds += *file.speed;
    ++with_speed;
    if (!file.duration || !file.fps) continue;
    fps_sum += *file.fps;
    speed_sum += *file.speed;
    longest = std::max(longest, std::max(0.0, *file.duration - file.encoded) / *file.speed);
    ++estimated;
  }
  if (estimated > 0) {
    lines.file = fmt::format("{} fps · {}× · {} left", fps_text(fps_sum / estimated), speed_text(speed_sum / estimated),
                             clock_text(longest));
  }
  if (with_duration == 0 || with_speed == 0) return lines;

  const double mean_duration = durations / with_duration;
  const double speed_so_far = speeds / with_speed;
  // From now on, when each running file ends.
  std::vector<double> ends;
  for (const Running& file : running_) {
    const double left = std::max(0.0, file.duration.value_or(mean_duration) - file.encoded);
    ends.push_back(std::min(kLongestClock, left / file.speed.value_or(speed_so_far)));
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
  const double each = std::min(kLongestClock, mean_duration / speed_so_far);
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
  finish = std::max(finish, *free_at.rbegin());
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
  if (soon && last_shown_ms_ && now_ms - *last_shown_ms_ < kShowEveryMs) return;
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

void RunEstimateLines::file_failed(const std::string& source) {
  std::lock_guard lock(mutex_);
  estimate_.file_ended(source, true);
  show(false);
}

}  // namespace qev
