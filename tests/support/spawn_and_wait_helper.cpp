// Test helper: a parent of our own making, so a test can kill it with SIGKILL
// and watch what becomes of the child it started.
//
//   spawn_and_wait_helper PIDFILE [outlive]
// Starts `sleep 60` (with die_with_parent off when "outlive" is given),
// writes the sleep's pid to PIDFILE, then waits for it.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/process.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 2;
  qev::ProcessOptions options;
  options.argv = {"sleep", "60"};
  options.die_with_parent = argc == 2;
  qev::Expected<qev::ChildProcess> child = qev::ChildProcess::start(options);
  if (!child) {
    std::fprintf(stderr, "could not start sleep: %s\n", child.error().c_str());
    return 1;
  }
  // Written whole, then renamed: the test never reads half a pid.
  const std::string pid_file = argv[1];
  std::ofstream(pid_file + ".tmp") << child->pid() << '\n';
  std::filesystem::rename(pid_file + ".tmp", pid_file);
  child->wait();
  return 0;
}
