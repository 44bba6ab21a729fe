#pragma once
// The encoding hours of a run ("Encode only between", settings/encode_hours.h)
// as its workers and encodes look at them: outside the hours no file starts
// and a running encode is paused as Pause/Resume pauses it; inside them the
// run goes on by itself. One per run, shared by its workers.
//
// The settings are read at every look, so hours changed during a run count
// from the next look on. Hours that cannot be read count as off, said once
// per run in the status log.

#include <chrono>
#include <functional>
#include <mutex>

namespace qev {

class Reporter;
class RunEvents;
struct EncoderSettings;

// The local wall-clock time; tests give their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Minutes after local midnight of `when`.
int local_minute_of_day(std::chrono::system_clock::time_point when);

class HoursGate {
 public:
  // `clock` empty: the system clock.
  HoursGate(const EncoderSettings& settings, Reporter& reporter, RunEvents* events, WallClock clock = {});

  // Whether the hours let the run work now. The first look that finds them
  // over says "🕐 Outside the encoding hours: waiting until {from}." and
  // tells `events`; the first that finds them begun again tells it too.
  // Any thread.
  bool open();
  // Waits until the hours let the run work (true), looking every
  // kRunWaitStep, or until `give_up` says so (false).
  bool wait_until_open(const std::function<bool()>& give_up);

 private:
  const EncoderSettings& settings_;
  Reporter& reporter_;
  RunEvents* events_;
  WallClock clock_;
  std::mutex mutex_;
  bool waiting_ = false;
  bool unreadable_said_ = false;
};

}  // namespace qev
