#include "base/bounded_call.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qev {

bool run_within(std::chrono::milliseconds limit, std::function<void()> work) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  // Shared with the thread, which may outlive this call.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    // Whatever it throws ends the work, not the program.
    try {
      work();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the caller only asks whether it ended
    }
    const std::lock_guard lock(shared->mutex);
    shared->done = true;
    shared->ended.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  return shared->ended.wait_for(lock, limit, [&] { return shared->done; });
}

}  // namespace qev
