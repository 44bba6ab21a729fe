#pragma once
// The message buses of the desktop session, through sd-bus: a connection,
// and a method call that never waits longer than its limit, the connection's
// own set-up included. sd-bus follows DBUS_SESSION_BUS_ADDRESS and
// DBUS_SYSTEM_BUS_ADDRESS (and the session's usual socket without the first).

#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/expected.h"

namespace qev {

// How long one bus call may take: a desktop that does not answer within it
// is treated as a desktop without the service.
inline constexpr std::chrono::milliseconds kBusCallLimit{1000};

struct BusClose {
  // Closing never flushes: a peer that never read would hold it up.
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusConnection = std::unique_ptr<sd_bus, BusClose>;

struct BusMessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusMessage = std::unique_ptr<sd_bus_message, BusMessageUnref>;

enum class BusKind { Session, System };

// A connection on its way up; its set-up finishes within the first call.
Expected<BusConnection> open_bus(BusKind kind);

// A method call to fill with sd_bus_message_append.
Expected<BusMessage> new_method_call(sd_bus* bus, const char* destination, const char* path, const char* interface,
                                     const char* member);

// Sends `call` and waits at most `limit` for the reply; an error reply, a
// broken connection or the limit is the reason.
Expected<BusMessage> call_within(sd_bus* bus, sd_bus_message* call, std::chrono::milliseconds limit = kBusCallLimit);

// "Connection refused" for sd-bus's negative errno returns.
std::string bus_error_text(int result);

}  // namespace qev
