#pragma once
// Runs a piece of the updater as the user "nobody" in a forked child, for
// what a user without root meets (tests run as root, which no permission
// stops). Header only, for the updater's tests.

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace qev::test {

struct Nobody {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Nobody's ids, or nothing when this process may not become another user or
// the system has no such user.
inline std::optional<Nobody> find_nobody() {
  if (geteuid() != 0) return std::nullopt;
  const passwd* user = getpwnam("nobody");
  const group* group = getgrnam("nogroup");
  if (user == nullptr || group == nullptr) return std::nullopt;
  return Nobody{user->pw_uid, group->gr_gid};
}

// What `work` returned, or "threw: " and the exception's text, as computed
// in a child that dropped to nobody for good. Nothing when the child could
// not change user or ended otherwise.
inline std::optional<std::string> run_as_nobody(const std::function<std::string()>& work) {
  const std::optional<Nobody> nobody = find_nobody();
  if (!nobody) return std::nullopt;
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(nobody->gid, nobody->gid, nobody->gid) != 0 ||
        setresuid(nobody->uid, nobody->uid, nobody->uid) != 0 || geteuid() == 0) {
      _exit(2);
    }
    std::string answer;
    try {
      answer = work();
    } catch (const std::exception& e) {
      answer = std::string("threw: ") + e.what();
    }
    const char* data = answer.data();
    size_t left = answer.size();
    while (left > 0) {
      const ssize_t n = write(fds[1], data, left);
      if (n <= 0) _exit(3);
      data += n;
      left -= static_cast<size_t>(n);
    }
    // No destructors or exit handlers: they belong to the parent's test.
    _exit(0);
  }
  close(fds[1]);
  std::string answer;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace qev::test
