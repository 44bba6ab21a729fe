/*
 * Holds a lock against sleep, from logind if it grants one and otherwise from the session's
 * screensaver service. acquire takes the lock through take_logind or take_screensaver, and release
 * and release_at_exit move it out of held_ before giving it back. The mutex covers only the looks
 * at held_ and ended_, so bus calls run outside it and acquire must check ended_ a second time.
 */
#include "desktop/sleep_inhibitor.h"

#include <fcntl.h>

namespace qev {
namespace {

constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";

}  // namespace

Expected<BusMessage> SleepInhibitor::uninhibit_call(const Lock& lock) {
  Expected<BusMessage> call =
      new_method_call(lock.session.get(), kScreenSaver, kScreenSaverPath, kScreenSaver, "UnInhibit");
  if (!call) return call;
  if (const int r = sd_bus_message_append(call->get(), "u", lock.cookie); r < 0) {
    return failure("cannot fill the call: " + bus_error_text(r));
  }
  return call;
}

// The system connection closes on return; the lock lives on in the returned descriptor alone.
Expected<UniqueFd> SleepInhibitor::take_logind() const {
  Expected<BusConnection> bus = open_bus(BusKind::System);
  if (!bus) return failure(bus.error());
  Expected<BusMessage> call = new_method_call(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "Inhibit");
  if (!call) return failure(call.error());
  int r = sd_bus_message_append(call->get(), "ssss", "sleep:idle", who_.c_str(), why_.c_str(), "block");
  if (r < 0) return failure("cannot fill the call: " + bus_error_text(r));
  const Expected<BusMessage> reply = call_within(bus->get(), call->get());
  if (!reply) return failure("logind: " + reply.error());
  int fd = -1;
  r = sd_bus_message_read(reply->get(), "h", &fd);
  if (r < 0) return failure("logind's answer holds no descriptor: " + bus_error_text(r));
  // The reply owns its descriptor; ours must stay out of every encoder we
  // start, or an ffmpeg outliving us would hold the lock.
  UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!own.ok()) return failure("cannot keep logind's descriptor: " + bus_error_text(errno));
  return own;
}

Expected<SleepInhibitor::Lock> SleepInhibitor::take_screensaver() const {
  Expected<BusConnection> bus = open_bus(BusKind::Session);
  if (!bus) return failure(bus.error());
  Expected<BusMessage> call = new_method_call(bus->get(), kScreenSaver, kScreenSaverPath, kScreenSaver, "Inhibit");
  if (!call) return failure(call.error());
  int r = sd_bus_message_append(call->get(), "ss", who_.c_str(), why_.c_str());
  if (r < 0) return failure("cannot fill the call: " + bus_error_text(r));
  const Expected<BusMessage> reply = call_within(bus->get(), call->get());
  if (!reply) return failure("screensaver: " + reply.error());
  Lock lock;
  r = sd_bus_message_read(reply->get(), "u", &lock.cookie);
  if (r < 0) return failure("the screensaver's answer holds no cookie: " + bus_error_text(r));
  // Unlike logind's, this inhibit ends with the connection, so the connection has to leave with
  // the cookie.
  lock.session = std::move(*bus);
  return lock;
}

Expected<SleepInhibitor::Held> SleepInhibitor::acquire() {
  {
    std::lock_guard guard(mutex_);
    if (ended_) return failure(std::string("the program is ending"));
    if (held_.logind.ok()) return Held::Logind;
    if (held_.session) return Held::ScreenSaver;
  }
  Lock taken;
  Held which = Held::Logind;
  Expected<UniqueFd> logind = take_logind();
  if (logind) {
    taken.logind = std::move(*logind);
  } else {
    Expected<Lock> screensaver = take_screensaver();
    // Both reasons are given, as either service alone would have done.
    if (!screensaver) return failure(logind.error() + "; " + screensaver.error());
    taken = std::move(*screensaver);
    which = Held::ScreenSaver;
  }
  // Declared after `taken`, so on an early return the mutex is unlocked before the unused lock is
  // closed.
  std::lock_guard guard(mutex_);
  // The program began to end meanwhile: the lock goes with `taken`.
  if (ended_) return failure(std::string("the program is ending"));
  held_ = std::move(taken);
  return which;
}

void SleepInhibitor::release() {
  Lock lock;
  {
    std::lock_guard guard(mutex_);
    // Once moved out, a second release finds no session and does nothing, and a new acquire may
    // start while the old cookie is still being returned.
    lock = std::move(held_);
  }
  // logind's lock ends as its descriptor closes, with `lock`.
  if (!lock.session) return;
  const Expected<BusMessage> call = uninhibit_call(lock);
  if (!call) return;
  // Unanswered in time, the closing connection still tells the service.
  (void)call_within(lock.session.get(), call->get());
}

void SleepInhibitor::release_at_exit() {
  Lock lock;
  {
    std::lock_guard guard(mutex_);
    // Set under the same lock that empties held_: an acquire in progress has either stored its
    // lock already, which is taken here, or will see the flag and drop its own.
    ended_ = true;
    lock = std::move(held_);
  }
  if (!lock.session) return;
  const Expected<BusMessage> call = uninhibit_call(lock);
  if (!call) return;
  // Sent as far as the socket takes it at once; what it does not take, the
  // closing connection makes up for.
  sd_bus_message_set_expect_reply(call->get(), 0);
  // No reply is expected, so the null skips the serial number that would match one.
  sd_bus_send(lock.session.get(), call->get(), nullptr);
}

}  // namespace qev
