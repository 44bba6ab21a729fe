#pragma once
// Installing the downloaded Debian package as root, with a password prompt
// the user can actually answer: sudo on the terminal the updater was started
// from, polkit's own window when there is no terminal, and otherwise a sudo
// that never asks, whose failure tells the user what to run by hand.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/expected.h"

namespace qev {

struct PrivilegedInstall {
  enum class Prompt {
    Terminal,   // sudo asks on the terminal, in its foreground
    Graphical,  // pkexec asks through the desktop's polkit agent
    None,       // sudo -n: installs only when no password is needed
  };
  Prompt prompt = Prompt::None;
  std::vector<std::string> argv;
};

// The command that installs `package` (an absolute path: pkexec resets the
// working folder and the environment). `pkexec` is the found program's path,
// empty when there is none.
PrivilegedInstall privileged_install_command(const std::string& package, bool has_terminal, const std::string& pkexec);

// pkexec's path on PATH, or empty.
std::string find_pkexec();

struct PrivilegedInstallResult {
  PrivilegedInstall command;
  Expected<void> done;  // dpkg succeeded; else the reason names the command and its status
};

// Installs `package`, waiting for the command. `terminal` is the device that
// stands for our controlling terminal ("/dev/tty"); when it cannot be opened,
// or is empty, there is none. With a terminal, sudo runs in the terminal's
// foreground process group with the terminal as its input, and the terminal
// goes back to the group that had it afterwards. Throws std::runtime_error
// when the command cannot be started at all.
PrivilegedInstallResult run_privileged_install(const std::string& package, const std::string& terminal);

// Runs `argv` in `working_dir` ("": ours) with /dev/null as input and the
// updater's own output streams, and waits for it. Fails with the reason
// naming the command and how it ended; throws std::runtime_error when it
// cannot be started.
Expected<void> run_with_own_streams(const std::vector<std::string>& argv, const std::string& working_dir = "");

// Whether a process named "dpkg" runs among the descendants of `ancestor`.
bool dpkg_runs_under(pid_t ancestor);

// The command a user runs by hand to install `package`.
std::string manual_install_command(const std::string& package);

}  // namespace qev
