/*
 * Runs at most one ffprobe on a background thread and hands its record over only to the turn and
 * path it was started for. start launches it, and take waits for it and empties the slot. Both
 * fall back on drop, which cancels and waits; a valid result_ is what marks a probe as held.
 */
#include "engine/steps/probe_ahead.h"

#include "engine/steps/run_state.h"
#include "reporting/reporter.h"

namespace qev {
ProbeAhead::~ProbeAhead() { drop(); }

void ProbeAhead::start(long long turn, const std::string& path) {
  // Several workers ask for the same next file; the probe under way serves them all.
  if (result_.valid() && turn == turn_ && path == path_) return;
  // The old task reads cancel_ through this, so it must have ended before the flag is cleared, or
  // it would run on.
  drop();
  cancel_ = false;
  turn_ = turn;
  path_ = path;
  result_ = std::async(std::launch::async, [this, path] {
    Result result;
    result.before = identity_of(path);
    if (!result.before) return result;
    SilentReporter silent;
    result.info = MediaProbe(ffprobe_path_, silent, &cancel_).ffprobe_info(path);
    return result;
  });
}

std::optional<ProbedAhead> ProbeAhead::take(long long turn, const std::string& path, const std::atomic<bool>& stop) {
  if (!result_.valid()) return std::nullopt;
  if (turn != turn_ || path != path_) {
    drop();
    return std::nullopt;
  }
  while (result_.wait_for(kRunWaitStep) != std::future_status::ready) {
    if (stop) {
      drop();
      return std::nullopt;
    }
  }
  Result result = result_.get();
  // A file replaced or changed during its probe yields nothing.
  if (!result.info || !result.before || identity_of(path) != result.before) return std::nullopt;
  return ProbedAhead{std::move(*result.info), *result.before};
}

void ProbeAhead::drop() {
  if (!result_.valid()) return;
  cancel_ = true;  // the probe's process is killed within its polling interval
  result_.wait();
  result_ = {};
}

}  // namespace qev
