#pragma once
// Runs a child process from an argument vector, never through a shell.
//
// The child gets /dev/null as standard input and its own process group, so a
// time limit or a kill reaches everything it started. Every child is reaped
// before run_process returns.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qev {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is a path, or a name looked up in PATH
  bool merge_stderr = false;      // standard error into the standard output pipe
  std::optional<std::chrono::milliseconds> time_limit;  // then the child is killed
  std::string working_directory;                        // empty: inherited
  std::vector<std::pair<std::string, std::string>> set_env;  // added or replaced
  std::vector<std::string> unset_env;
};

struct ProcessResult {
  enum class Outcome { Exited, Signaled, TimedOut, FailedToStart };
  Outcome outcome = Outcome::FailedToStart;
  int exit_code = -1;  // Exited only
  int signal = 0;      // Signaled only
  std::string out;     // standard output (with standard error when merged)
  std::string err;     // standard error when not merged
  std::string error;   // why the child could not be started

  bool exited_with(int code) const { return outcome == Outcome::Exited && exit_code == code; }
};

ProcessResult run_process(const ProcessOptions& options);

}  // namespace qev
