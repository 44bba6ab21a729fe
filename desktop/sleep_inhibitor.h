#pragma once
// Keeps the machine from sleeping while the program works: logind's inhibitor
// lock on the system bus, a descriptor that holds the lock for as long as it
// is open (the kernel closes it when the program dies, however it dies), or,
// where there is no logind, the session's screensaver inhibit, which lasts
// while its cookie is held and the connection that took it stays open.
//
// Each call may block for about a second per bus: never on the UI thread,
// except release_at_exit, which waits for no answer.

#include <cstdint>
#include <mutex>
#include <string>

#include "base/expected.h"
#include "base/unique_fd.h"
#include "desktop/bus.h"

namespace qev {

class SleepInhibitor {
 public:
  enum class Held { Logind, ScreenSaver };

  // `who` and `why` as the desktop shows them beside the lock.
  SleepInhibitor(std::string who, std::string why) : who_(std::move(who)), why_(std::move(why)) {}
  ~SleepInhibitor() { release(); }
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Takes the lock (held already: kept); which one, or why neither.
  Expected<Held> acquire();
  // Gives the lock back; nothing when none is held.
  void release();
  // At the program's end, from any thread: closes the descriptor and gives
  // the cookie back without waiting for an answer. Later acquires take nothing.
  void release_at_exit();

 private:
  struct Lock {
    UniqueFd logind;        // logind's lock
    BusConnection session;  // the screensaver's, with its cookie
    std::uint32_t cookie = 0;
  };
  Expected<UniqueFd> take_logind() const;
  Expected<Lock> take_screensaver() const;
  // The screensaver's UnInhibit of `lock`'s cookie, on the connection that took it.
  static Expected<BusMessage> uninhibit_call(const Lock& lock);

  const std::string who_, why_;
  std::mutex mutex_;  // guards held_ and ended_, never across a bus call
  Lock held_;
  bool ended_ = false;
};

}  // namespace qev
