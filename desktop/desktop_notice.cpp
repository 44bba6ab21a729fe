/*
 * Sends one Notify call to the notification service over a session connection opened for it and
 * closed on return, passing the first failing step's reason to the caller.
 */
#include "desktop/desktop_notice.h"

#include "desktop/bus.h"

namespace qev {

Expected<void> send_desktop_notice(const std::string& app_name, const std::string& summary, const std::string& body) {
  Expected<BusConnection> bus = open_bus(BusKind::Session);
  if (!bus) return failure(bus.error());
  Expected<BusMessage> call =
      new_method_call(bus->get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                      "org.freedesktop.Notifications", "Notify");
  if (!call) return failure(call.error());
  // No icon, no actions, no hints; the service's own display time (-1).
  const int r = sd_bus_message_append(call->get(), "susssasa{sv}i", app_name.c_str(), 0U, "", summary.c_str(),
                                      body.c_str(), 0, 0, -1);
  // The 0U replaces no earlier notice; each array takes its element count first, so the two zeros
  // are empty arrays.
  if (r < 0) return failure("cannot fill the notice: " + bus_error_text(r));
  const Expected<BusMessage> reply = call_within(bus->get(), call->get());
  if (!reply) return failure(reply.error());
  return {};
}

}  // namespace qev
