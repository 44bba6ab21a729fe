// Runs the Debian install step's privileged command exactly as the updater
// does, so a test can start it with a terminal of its own or without any:
//   qev_privileged_install_probe PACKAGE REPORT [background]
// "background" runs the step in a process group that does not hold the
// terminal, as a shell does with a job started by "&". REPORT gets the chosen
// prompt, the error text and which group held the terminal before and after.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <string>
#include <string_view>

#include "updater/privileged_install.h"

namespace {

pid_t terminal_holder() {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return -1;
  const pid_t holder = tcgetpgrp(tty);
  close(tty);
  return holder;
}

int install(const std::string& package, const std::string& report) {
  std::ofstream out(report);
  const pid_t before = terminal_holder();
  try {
    const qev::PrivilegedInstallResult result = qev::run_privileged_install(package, "/dev/tty");
    out << "prompt=" << static_cast<int>(result.command.prompt)
        << "\nerror=" << (result.done ? "" : result.done.error()) << '\n';
  } catch (const std::exception& e) {
    out << "threw=" << e.what() << '\n';
  }
  out << "before=" << before << "\nafter=" << terminal_holder() << "\nown=" << getpgrp() << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (argc < 4 || std::string_view(argv[3]) != "background") return install(argv[1], argv[2]);
  const pid_t job = fork();
  if (job < 0) return 3;
  if (job == 0) {
    if (setpgid(0, 0) != 0) _exit(4);
    _exit(install(argv[1], argv[2]));
  }
  int status = 0;
  while (waitpid(job, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}
