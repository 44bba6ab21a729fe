/*
 * Decides from the clock and the settings whether a run may encode, and announces only the
 * changes. open() compares each look with waiting_ under a mutex, so workers sharing the gate
 * cause one line and one event per change. wait_until_open() repeats that look at a fixed step.
 */
#include "engine/steps/hours_gate.h"

#include <fmt/format.h>

#include <ctime>
#include <thread>

#include "engine/steps/run_events.h"
#include "engine/steps/run_state.h"
#include "reporting/reporter.h"
#include "settings/encode_hours.h"

namespace qev {

int local_minute_of_day(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  // 22:30 gives 22 * 60 + 30 = 1350; the range is 0 to 1439.
  return local.tm_hour * 60 + local.tm_min;
}

HoursGate::HoursGate(const EncoderSettings& settings, Reporter& reporter, RunEvents* events, WallClock clock)
    : settings_(settings),
      reporter_(reporter),
      events_(events),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })) {}

bool HoursGate::open() {
  const Expected<std::optional<EncodeHours>> hours = read_encode_hours(settings_);
  std::lock_guard lock(mutex_);
  if (!hours && !unreadable_said_) {
    unreadable_said_ = true;
    reporter_.log(fmt::format("⚠️ Encoding hours: {}; encoding at any hour.", hours.error()));
  }
  const bool inside = !hours || !*hours || (*hours)->contains(local_minute_of_day(clock_()));
  // waiting_ holds the opposite of the last answer, so equality means nothing changed. Being
  // outside implies hours that were read and set, so (*hours)->from exists below.
  if (inside == !waiting_) return inside;
  waiting_ = !inside;
  if (waiting_) {
    const std::string until = clock_time_text((*hours)->from);
    reporter_.log(fmt::format("🕐 Outside the encoding hours: waiting until {}.", until));
    if (events_ != nullptr) events_->outside_hours(until);
  } else if (events_ != nullptr) {
    events_->inside_hours();
  }
  return inside;
}

bool HoursGate::wait_until_open(const std::function<bool()>& give_up) {
  while (!open()) {
    if (give_up()) return false;
    std::this_thread::sleep_for(kRunWaitStep);
  }
  return true;
}

}  // namespace qev
