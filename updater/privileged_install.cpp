#include "updater/privileged_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/process.h"
#include "base/unique_fd.h"

namespace qev {
namespace {

constexpr const char* kDpkg = "/usr/bin/dpkg";

std::string failure_of(const std::vector<std::string>& argv, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "";
    return fmt::format("{} exited with status {}", join_command(argv), WEXITSTATUS(status));
  }
  return fmt::format("{} ended by signal {}", join_command(argv), WTERMSIG(status));
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A process outside the terminal's foreground group that hands the terminal
// on is stopped by SIGTTOU: true of the updater started in the background of
// a shell. Ignored while the terminal changes hands, then as it was.
class SigttouIgnored {
 public:
  SigttouIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTTOU, &ignore, &old_);
  }
  ~SigttouIgnored() { sigaction(SIGTTOU, &old_, nullptr); }
  SigttouIgnored(const SigttouIgnored&) = delete;
  SigttouIgnored& operator=(const SigttouIgnored&) = delete;

 private:
  struct sigaction old_ {};
};

// Runs `argv` in a new process group that holds the terminal's foreground,
// reading from the terminal, so sudo's prompt reaches the user and the answer
// reaches sudo; then gives the terminal back.
std::string run_in_terminal_foreground(const std::vector<std::string>& argv, int terminal) {
  // Looked up before the fork: the child makes only async-signal-safe calls.
  std::string program;
  for (const std::string& candidate : program_paths(argv.front())) {
    if (is_executable_file(candidate)) {
      program = candidate;
      break;
    }
  }
  if (program.empty()) throw std::runtime_error(fmt::format("cannot run {}: not found", argv.front()));
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  args.reserve(words.size() + 1);
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);

  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  UniqueFd status_read(status_pipe[0]);
  UniqueFd status_write(status_pipe[1]);
  const SigttouIgnored sigttou;
  const pid_t had_terminal = tcgetpgrp(terminal);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::strerror(errno));
  if (pid == 0) {
    int error = 0;
    if (setpgid(0, 0) != 0 || tcsetpgrp(terminal, getpid()) != 0 || dup2(terminal, STDIN_FILENO) < 0) {
      error = errno;
    } else {
      struct sigaction by_default {};
      by_default.sa_handler = SIG_DFL;
      sigemptyset(&by_default.sa_mask);
      sigaction(SIGTTOU, &by_default, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(program.c_str(), args.data());
      error = errno;
    }
    [[maybe_unused]] const ssize_t written = write(status_write.get(), &error, sizeof error);
    _exit(127);
  }
  status_write.close();
  // Done on both sides, so the group holds the terminal before sudo reads,
  // whichever side runs first.
  setpgid(pid, pid);
  tcsetpgrp(terminal, pid);
  int start_error = 0;
  ssize_t got;
  do {
    got = read(status_read.get(), &start_error, sizeof start_error);
  } while (got < 0 && errno == EINTR);
  status_read.close();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (had_terminal > 0) tcsetpgrp(terminal, had_terminal);
  if (got == static_cast<ssize_t>(sizeof start_error)) {
    throw std::runtime_error(fmt::format("cannot run {}: {}", argv.front(), std::strerror(start_error)));
  }
  return failure_of(argv, status);
}

}  // namespace

PrivilegedInstall privileged_install_command(const std::string& package, bool has_terminal, const std::string& pkexec) {
  if (has_terminal) return {PrivilegedInstall::Prompt::Terminal, {"sudo", "dpkg", "-i", package}};
  if (!pkexec.empty()) return {PrivilegedInstall::Prompt::Graphical, {pkexec, kDpkg, "-i", package}};
  return {PrivilegedInstall::Prompt::None, {"sudo", "-n", "dpkg", "-i", package}};
}

std::string find_pkexec() {
  for (const std::string& candidate : program_paths("pkexec")) {
    if (is_executable_file(candidate)) return candidate;
  }
  return "";
}

std::string run_with_own_streams(const std::vector<std::string>& argv, const std::string& working_dir) {
  ProcessOptions options;
  options.argv = argv;
  options.inherit_output = true;
  options.working_directory = working_dir;
  const ProcessResult result = run_process(options);
  switch (result.outcome) {
    case ProcessResult::Outcome::Exited:
      if (result.exit_code == 0) return "";
      return fmt::format("{} exited with status {}", join_command(argv), result.exit_code);
    case ProcessResult::Outcome::FailedToStart:
      throw std::runtime_error(fmt::format("cannot run {}: {}", argv.front(), result.error));
    default:
      return fmt::format("{} ended by signal {}", join_command(argv), result.signal);
  }
}

std::string manual_install_command(const std::string& package) { return "sudo dpkg -i " + package; }

PrivilegedInstallResult run_privileged_install(const std::string& package, const std::string& terminal) {
  // Opening it succeeds exactly when we have a controlling terminal; the
  // updater the program starts leads a session of its own and has none.
  const UniqueFd tty(terminal.empty() ? -1 : open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  PrivilegedInstallResult result;
  result.command = privileged_install_command(package, tty.get() >= 0, tty.get() >= 0 ? "" : find_pkexec());
  result.error = tty.get() >= 0 ? run_in_terminal_foreground(result.command.argv, tty.get())
                                : run_with_own_streams(result.command.argv);
  return result;
}

}  // namespace qev
