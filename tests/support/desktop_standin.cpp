// Test helper: stands in for the desktop's services on a private message bus
// and writes every call it is given, one line each, to a log file.
//
//   desktop_standin BUS_ADDRESS LOG_FILE SERVICE...
//   SERVICE: notifications (org.freedesktop.Notifications), login1
//   (org.freedesktop.login1's Inhibit), screensaver (org.freedesktop.ScreenSaver)
//
// Says "ready" on standard output once its names are owned. login1's Inhibit
// hands out the write end of a pipe and writes "released pipe=INODE" once
// every copy of that end is closed, which is when logind would drop the lock.

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

int log_fd = -1;

void write_line(const std::string& line) {
  const std::string whole = line + "\n";
  // One write per line, appended: the encoder stand-in of a test writes to
  // the same file.
  if (write(log_fd, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size())) _exit(4);
}

std::string inode_of(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return std::to_string(st.st_ino);
}

int notify(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
  const char* app = nullptr;
  std::uint32_t replaces = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
  if (r < 0) return r;
  r = sd_bus_message_skip(m, "asa{sv}i");
  if (r < 0) return r;
  write_line(std::string("notify app=") + app + " summary=" + summary + " body=" + body);
  return sd_bus_reply_method_return(m, "u", 1U);
}

int pipe_hung_up(sd_event_source* source, int fd, std::uint32_t /*revents*/, void* /*userdata*/) {
  write_line("released pipe=" + inode_of(fd));
  sd_event_source_unref(source);
  close(fd);
  return 0;
}

int inhibit(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
  const char* what = nullptr;
  const char* who = nullptr;
  const char* why = nullptr;
  const char* mode = nullptr;
  const int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (r < 0) return r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
  write_line(std::string("inhibit what=") + what + " who=" + who + " why=" + why + " mode=" + mode +
             " pipe=" + inode_of(fds[0]));
  sd_event_source* source = nullptr;
  // Only the hang-up is of interest: nobody writes into a lock.
  sd_event_add_io(sd_bus_get_event(sd_bus_message_get_bus(m)), &source, fds[0], 0, pipe_hung_up, nullptr);
  const int sent = sd_bus_reply_method_return(m, "h", fds[1]);
  close(fds[1]);
  return sent;
}

std::uint32_t next_cookie = 41;
std::map<std::uint32_t, std::string> cookie_owners;

int screensaver_inhibit(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
  const char* app = nullptr;
  const char* reason = nullptr;
  const int r = sd_bus_message_read(m, "ss", &app, &reason);
  if (r < 0) return r;
  const std::uint32_t cookie = ++next_cookie;
  cookie_owners[cookie] = sd_bus_message_get_sender(m);
  write_line(std::string("screensaver-inhibit app=") + app + " reason=" + reason + " cookie=" + std::to_string(cookie));
  return sd_bus_reply_method_return(m, "u", cookie);
}

int screensaver_uninhibit(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
  std::uint32_t cookie = 0;
  const int r = sd_bus_message_read(m, "u", &cookie);
  if (r < 0) return r;
  const auto owner = cookie_owners.find(cookie);
  // The inhibit lasts while its connection does: the same one must give it back.
  const bool same = owner != cookie_owners.end() && owner->second == sd_bus_message_get_sender(m);
  write_line("screensaver-uninhibit cookie=" + std::to_string(cookie) + " same-connection=" + (same ? "yes" : "no"));
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kNotifications[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kLogin1[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kScreenSaver[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ss", "u", screensaver_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnInhibit", "u", "", screensaver_uninhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

struct Service {
  const char* name;
  const char* path;
  const char* interface;
  const sd_bus_vtable* vtable;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  log_fd = open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd < 0) return 3;
  const std::map<std::string, Service> known{
      {"notifications",
       {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        kNotifications}},
      {"login1", {"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kLogin1}},
      {"screensaver",
       {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", kScreenSaver}},
  };
  sd_bus* bus = nullptr;
  sd_event* event = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_negotiate_fds(bus, 1) < 0 || sd_bus_start(bus) < 0 || sd_event_default(&event) < 0 ||
      sd_bus_attach_event(bus, event, 0) < 0) {
    std::fprintf(stderr, "desktop_standin: cannot connect to %s\n", argv[1]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const auto service = known.find(argv[i]);
    if (service == known.end()) return 2;
    const Service& s = service->second;
    if (sd_bus_add_object_vtable(bus, nullptr, s.path, s.interface, s.vtable, nullptr) < 0 ||
        sd_bus_request_name(bus, s.name, 0) < 0) {
      std::fprintf(stderr, "desktop_standin: cannot offer %s\n", s.name);
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return sd_event_loop(event) < 0 ? 1 : 0;
}
