#pragma once
// The one place that knows whether a run is at work. It refuses a second
// start of either run, clears the stop flags of a start, and owns the worker
// thread; the window only chooses which run to start.

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "engine/steps/run_state.h"

namespace qev {

class RunSlot {
 public:
  // What the worker does around each run, on the worker: `begin` before the
  // run, `end` after `settle`, however the run ended (an error that escaped
  // it included), before the run counts as ended.
  struct Hooks {
    std::function<void()> begin;
    std::function<void()> end;
  };

  // `log` writes a status line (the refusal, an error that escaped a run);
  // `settle` runs on the worker when a run is over, before it counts as
  // ended (the window waits there until every line of the run is shown).
  RunSlot(RunControl& control, std::function<void(std::string_view)> log, std::function<void()> settle = {},
          Hooks hooks = {})
      : control_(control), log_(std::move(log)), settle_(std::move(settle)), hooks_(std::move(hooks)) {}
  ~RunSlot() { join(); }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

  // False, with the refusal line written, while a run is at work.
  bool refuse_if_active();

  // Clears stopping and force_stopping and runs `run` on a new worker thread;
  // refused (false) while a run is at work.
  bool start(std::function<void()> run);

  bool active() const { return active_; }

  // Waits for the worker of a run that has ended or is ending.
  void join();

 private:
  RunControl& control_;
  std::function<void(std::string_view)> log_;
  std::function<void()> settle_;
  Hooks hooks_;
  std::atomic<bool> active_{false};
  std::thread worker_;
};

}  // namespace qev
