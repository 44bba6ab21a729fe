#pragma once
// An X server of the test's own with a screen of a given size (Xvfb), for a
// window that must fit a user's screen of that size: a window opened with
// its display as DISPLAY sees that screen.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "base/process.h"

namespace qev::test {

// The display of a `width` x `height` screen; empty, with a test failure,
// when Xvfb does not start. One server per size, kept for the rest of the
// process: Tk never closes a display it opened, and its connection dying
// would end the process.
inline std::string private_screen(int width, int height) {
  static auto* const servers = new std::map<std::pair<int, int>, std::pair<ChildProcess, std::string>>();
  if (const auto found = servers->find({width, height}); found != servers->end()) return found->second.second;
  ProcessOptions options;
  // Xvfb picks a free display number and writes it to standard output once
  // it takes connections; it ends with this process.
  options.argv = {"Xvfb",      "-displayfd", "1",
                  "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
                  "-nolisten", "tcp"};
  Expected<ChildProcess> server = ChildProcess::start(options);
  if (!server) {
    ADD_FAILURE() << "cannot start Xvfb: " << server.error();
    return "";
  }
  std::string display;
  server->read_lines([&](std::string_view line) {
    display = ":" + std::string(line);
    return false;
  });
  if (display.empty()) {
    ADD_FAILURE() << "Xvfb said no display number";
    return "";
  }
  servers->emplace(std::pair{width, height}, std::pair{std::move(*server), display});
  return display;
}

}  // namespace qev::test
