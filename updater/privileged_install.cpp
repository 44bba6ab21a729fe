#include "updater/privileged_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/process.h"
#include "base/unique_fd.h"

namespace qev {
namespace {

constexpr const char* kDpkg = "/usr/bin/dpkg";

// Nothing, or the error naming the command and how it ended; throws when it
// cannot be started at all.
Expected<void> run_to_its_end(const ProcessOptions& options) {
  const ProcessResult result = run_process(options);
  const std::vector<std::string>& argv = options.argv;
  if (result.stopped_by != 0) {
    return failure(fmt::format("{} stopped by signal {}", join_command(argv), result.stopped_by));
  }
  switch (result.outcome) {
    case ProcessResult::Outcome::Exited:
      if (result.exit_code == 0) return {};
      return failure(fmt::format("{} exited with status {}", join_command(argv), result.exit_code));
    case ProcessResult::Outcome::FailedToStart:
      throw std::runtime_error(fmt::format("cannot run {}: {}", argv.front(), result.error));
    default:
      return failure(fmt::format("{} ended by signal {}", join_command(argv), result.signal));
  }
}

// Each process's parent and name, from the stat files of /proc.
std::map<pid_t, std::string> process_names(std::map<pid_t, pid_t>& parent_of) {
  std::map<pid_t, std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return names;
  while (const dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat_file, line)) continue;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const long parent = std::strtol(line.c_str() + close + 3, nullptr, 10);
    names.emplace(static_cast<pid_t>(pid), line.substr(open + 1, close - open - 1));
    parent_of[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
  }
  return names;
}

}  // namespace

bool dpkg_runs_under(pid_t ancestor) {
  std::map<pid_t, pid_t> parent_of;
  const std::map<pid_t, std::string> names = process_names(parent_of);
  for (const auto& [pid, name] : names) {
    if (name != "dpkg") continue;
    // Up its parents; a loop cannot be longer than the table.
    pid_t up = pid;
    for (std::size_t steps = 0; steps <= parent_of.size() && up > 1; ++steps) {
      const auto parent = parent_of.find(up);
      if (parent == parent_of.end()) break;
      up = parent->second;
      if (up == ancestor) return true;
    }
  }
  return false;
}

namespace {

// Runs `argv` in a new process group that holds the terminal's foreground,
// reading from the terminal, so sudo's prompt reaches the user and the answer
// reaches sudo; then gives the terminal back.
Expected<void> run_in_terminal_foreground(const std::vector<std::string>& argv, int terminal) {
  if (const Expected<std::string> program = find_program(argv.front()); !program) {
    throw std::runtime_error(fmt::format("cannot run {}: {}", argv.front(), program.error()));
  }
  ProcessOptions options;
  options.argv = argv;
  options.inherit_output = true;
  options.terminal = terminal;
  // An install once begun is not cut off should the updater die: dpkg
  // stopped halfway leaves the package database to be repaired.
  options.die_with_parent = false;
  // Stopped at its prompt (^Z), sudo would hold the terminal with nobody to
  // go on: it is ended. Once dpkg runs, ending it would leave the package
  // database to be repaired, so the group goes on instead.
  options.continue_when_stopped = [](pid_t sudo) { return dpkg_runs_under(sudo); };
  return run_to_its_end(options);
}

}  // namespace

PrivilegedInstall privileged_install_command(const std::string& package, bool has_terminal, const std::string& pkexec) {
  if (has_terminal) return {PrivilegedInstall::Prompt::Terminal, {"sudo", "dpkg", "-i", package}};
  if (!pkexec.empty()) return {PrivilegedInstall::Prompt::Graphical, {pkexec, kDpkg, "-i", package}};
  return {PrivilegedInstall::Prompt::None, {"sudo", "-n", "dpkg", "-i", package}};
}

std::string find_pkexec() { return find_program("pkexec").value_or(""); }

Expected<void> run_with_own_streams(const std::vector<std::string>& argv, const std::string& working_dir) {
  ProcessOptions options;
  options.argv = argv;
  options.inherit_output = true;
  options.working_directory = working_dir;
  return run_to_its_end(options);
}

std::string manual_install_command(const std::string& package) { return "sudo dpkg -i " + package; }

PrivilegedInstallResult run_privileged_install(const std::string& package, const std::string& terminal) {
  // Opening it succeeds exactly when we have a controlling terminal; the
  // updater the program starts leads a session of its own and has none.
  const UniqueFd tty(terminal.empty() ? -1 : open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  PrivilegedInstallResult result;
  result.command = privileged_install_command(package, tty.get() >= 0, tty.get() >= 0 ? "" : find_pkexec());
  result.done = tty.get() >= 0 ? run_in_terminal_foreground(result.command.argv, tty.get())
                               : run_with_own_streams(result.command.argv);
  return result;
}

}  // namespace qev
