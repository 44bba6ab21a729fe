/*
 * Opens sd-bus connections, builds method calls and sends them with a deadline. call_within starts
 * the call asynchronously with on_reply as its handler, then drives the connection itself until
 * the handler marks a PendingReply on its stack as done or the time runs out. Connections and
 * messages are handed out as owning pointers, failures as text built with bus_error_text.
 */
#include "desktop/bus.h"

#include <fmt/format.h>

#include <cstring>

namespace qev {
namespace {

struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

struct PendingReply {
  bool done = false;
  BusMessage reply;
  std::string error;
};

// Runs inside sd_bus_process. sd-bus lends the message only for the callback, so a good reply
// takes a reference of its own; an error reply leaves `reply` null, which is how call_within tells
// the two apart.
int on_reply(sd_bus_message* message, void* userdata, sd_bus_error* /*ret_error*/) {
  auto& pending = *static_cast<PendingReply*>(userdata);
  pending.done = true;
  if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
    pending.error = fmt::format("{}: {}", error->name != nullptr ? error->name : "error",
                                error->message != nullptr ? error->message : "");
  } else {
    pending.reply.reset(sd_bus_message_ref(message));
  }
  return 0;
}

}  // namespace

// Takes either sign: sd-bus returns -errno, while other callers pass errno itself.
std::string bus_error_text(int result) { return std::strerror(result < 0 ? -result : result); }

Expected<BusConnection> open_bus(BusKind kind) {
  sd_bus* bus = nullptr;
  const int r = kind == BusKind::Session ? sd_bus_open_user(&bus) : sd_bus_open_system(&bus);
  if (r < 0) {
    return failure(fmt::format("no {} bus: {}", kind == BusKind::Session ? "session" : "system", bus_error_text(r)));
  }
  return BusConnection(bus);
}

Expected<BusMessage> new_method_call(sd_bus* bus, const char* destination, const char* path, const char* interface,
                                     const char* member) {
  sd_bus_message* message = nullptr;
  const int r = sd_bus_message_new_method_call(bus, &message, destination, path, interface, member);
  if (r < 0) return failure(fmt::format("cannot make the call {}.{}: {}", interface, member, bus_error_text(r)));
  return BusMessage(message);
}

Expected<BusMessage> call_within(sd_bus* bus, sd_bus_message* call, std::chrono::milliseconds limit) {
  // sd_bus_call would wait for the connection's authentication without a
  // limit of ours; an asynchronous call and our own deadline bound it all.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  const auto usec = [](Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  PendingReply pending;
  sd_bus_slot* raw_slot = nullptr;
  // The limit goes to sd-bus as well, which ends an unanswered call with an error reply to
  // on_reply.
  int r = sd_bus_call_async(bus, &raw_slot, call, on_reply, &pending, usec(limit));
  if (r < 0) return failure("cannot send: " + bus_error_text(r));
  // The slot goes before `pending`: no reply can reach it afterwards.
  const std::unique_ptr<sd_bus_slot, SlotUnref> slot(raw_slot);
  while (!pending.done) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return failure("the bus connection failed: " + bus_error_text(r));
    // Something was processed and more may be queued, so process again before sleeping; waiting
    // here could sleep past a reply already read.
    if (r > 0) continue;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return failure(fmt::format("no answer within {} ms", limit.count()));
    }
    r = sd_bus_wait(bus, usec(left));
    if (r < 0) return failure("the bus connection failed: " + bus_error_text(r));
  }
  if (!pending.reply) return failure(pending.error);
  return std::move(pending.reply);
}

}  // namespace qev
