#include "engine/runs/run_slot.h"

#include <string>

namespace qev {
namespace {

// A hook's failure is said, and the run and its end go on all the same.
void call_hook(const std::function<void()>& hook, const std::function<void(std::string_view)>& log) {
  if (!hook) return;
  try {
    hook();
  } catch (const std::exception& e) {
    log(std::string("❌ The run ended on an unexpected error: ") + e.what());
  }
}

}  // namespace

bool RunSlot::refuse_if_active() {
  // Two runs at once would share the counters, the flags and the views.
  if (!active_) return false;
  log_("⚠️ A run is already in progress: wait for it to finish, or stop it first.");
  return true;
}

bool RunSlot::start(std::function<void()> run) {
  if (refuse_if_active()) return false;
  control_.stopping = false;
  control_.force_stopping = false;
  join();  // the previous run has ended
  active_ = true;
  worker_ = std::thread([this, run = std::move(run)] {
    call_hook(hooks_.begin, log_);
    try {
      run();
    } catch (const std::exception& e) {
      log_(std::string("❌ The run ended on an unexpected error: ") + e.what());
    }
    if (settle_) settle_();
    call_hook(hooks_.end, log_);
    active_ = false;
  });
  return true;
}

void RunSlot::join() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

}  // namespace qev
