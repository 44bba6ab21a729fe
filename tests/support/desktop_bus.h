#pragma once
// Private message buses for tests of the desktop session: a dbus-daemon of
// the test's own on a unix socket in a temporary folder, and the stand-in
// services (tests/support/desktop_standin.cpp) that log the calls they get.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tests/support/temp_dir.h"

namespace qev::test {

// The first line a child prints (dbus-daemon's address, the stand-in's
// "ready"); empty when it ends first.
inline std::string first_line_of(ChildProcess& child) {
  std::string first;
  child.read_lines([&](std::string_view line) {
    first = line;
    return false;
  });
  return first;
}

// A dbus-daemon that lets everyone do everything, listening in `folder`;
// killed with this object.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path config = folder / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << (folder / "socket").string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    ProcessOptions options;
    options.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"};
    Expected<ChildProcess> daemon = ChildProcess::start(options);
    if (!daemon) {
      ADD_FAILURE() << "cannot start dbus-daemon: " << daemon.error();
      return;
    }
    daemon_.emplace(std::move(*daemon));
    address_ = first_line_of(*daemon_);  // printed once it listens
    if (address_.empty()) ADD_FAILURE() << "dbus-daemon printed no address";
  }

  const std::string& address() const { return address_; }

 private:
  std::optional<ChildProcess> daemon_;
  std::string address_;
};

// The stand-in services (`program`: the desktop_standin helper) on
// `address`, logging into `log`; stopped with this object.
class StandInServices {
 public:
  StandInServices(const std::string& program, const std::string& address, const std::filesystem::path& log,
                  const std::vector<std::string>& services) {
    ProcessOptions options;
    options.argv = {program, address, log.string()};
    options.argv.insert(options.argv.end(), services.begin(), services.end());
    Expected<ChildProcess> child = ChildProcess::start(options);
    if (!child) {
      ADD_FAILURE() << "cannot start the stand-in services: " << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    if (first_line_of(*child_) != "ready") ADD_FAILURE() << "the stand-in services did not start";
  }

 private:
  std::optional<ChildProcess> child_;
};

inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until a line of `file`, from its `from`th on, starts with `prefix`;
// that line, or nothing after `limit`.
inline std::optional<std::string> wait_for_line(const std::filesystem::path& file, const std::string& prefix,
                                                std::chrono::seconds limit = std::chrono::seconds(30),
                                                std::size_t from = 0) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const std::vector<std::string> lines = lines_of(file);
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].starts_with(prefix)) return lines[i];
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The first words of those `lines` that begin with one of `prefixes`, in order.
inline std::vector<std::string> events_in(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& prefixes) {
  std::vector<std::string> events;
  for (const std::string& line : lines) {
    for (const std::string& prefix : prefixes) {
      if (line.starts_with(prefix + " ")) events.push_back(prefix);
    }
  }
  return events;
}

// The real ffmpeg behind a script that first appends "encoder pid=PID fds=…"
// to `log` for each encode (the descriptors it was started with, as the
// kernel names them); with `slow`, it reads its input at its own pace, so an
// encode lasts as long as the clip.
inline std::filesystem::path watched_ffmpeg(const TempDir& dir, std::string_view name, const std::filesystem::path& log,
                                            bool slow) {
  return write_script(dir, name,
                      "case \"$*\" in *' -i '*)\n"
                      "  fds=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done | tr '\\n' ' ')\n"
                      "  printf 'encoder pid=%s fds=%s\\n' $$ \"$fds\" >> '" +
                          log.string() + "';;\nesac\nexec /usr/bin/ffmpeg " + (slow ? "-re " : "") + "\"$@\"");
}

}  // namespace qev::test
