#pragma once
// Runs a piece of code in a forked child that is changed first (another user,
// calls the kernel refuses), so the change never reaches the test process.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qev::test {

// What `work` returned, or "threw: " and the exception's text, as computed in
// a child after `prepare` returned true. Nothing when `prepare` failed or the
// child ended otherwise.
inline std::optional<std::string> run_in_child(const std::function<bool()>& prepare,
                                               const std::function<std::string()>& work) {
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
    if (!prepare()) _exit(2);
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

// What `work` returned in each of `count` children forked from the calling
// thread, all begun at once (each waits until the last is forked); nothing
// for a child that ended otherwise. Forked from one thread only: a fork
// beside other threads may copy a lock one of them holds (the allocator's
// under a sanitizer) and hang.
inline std::vector<std::optional<std::string>> run_in_children(int count,
                                                               const std::function<std::string(int index)>& work) {
  std::vector<std::optional<std::string>> answers(static_cast<size_t>(count));
  int start[2];
  if (pipe(start) != 0) return answers;
  std::vector<std::pair<pid_t, int>> children;  // pid, the reading end of its answer
  for (int index = 0; index < count; ++index) {
    int answer[2];
    if (pipe(answer) != 0) break;
    const pid_t pid = fork();
    if (pid < 0) {
      close(answer[0]);
      close(answer[1]);
      break;
    }
    if (pid == 0) {
      close(start[1]);
      close(answer[0]);
      char got = 0;
      if (read(start[0], &got, 1) != 0) _exit(2);
      std::string said;
      try {
        said = work(index);
      } catch (const std::exception& e) {
        said = std::string("threw: ") + e.what();
      }
      const bool written = write(answer[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
      _exit(written ? 0 : 3);
    }
    close(answer[1]);
    children.emplace_back(pid, answer[0]);
  }
  close(start[1]);
  for (size_t i = 0; i < children.size(); ++i) {
    const auto [pid, from] = children[i];
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(from, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
      if (n > 0) said.append(buffer, static_cast<size_t>(n));
    }
    close(from);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) answers[i] = said;
  }
  close(start[0]);
  return answers;
}

}  // namespace qev::test
