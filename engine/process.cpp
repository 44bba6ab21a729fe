/*
 * Starts child processes with posix_spawnp, reads their output through pipes and reaps them.
 * run_process does the whole job in one call, polling both pipes under an optional deadline, while
 * a ChildProcess lets its holder read lines, suspend, resume or kill before calling wait. Children
 * are recorded in running_children under running_mutex from their start until they are reaped, and
 * kill_running_children uses that record to end them all. Each child leads its own process group,
 * so its pid also names the group.
 */
#include "engine/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "engine/process_suspend.h"
#include "engine/text.h"

extern char** environ;

namespace qev {
namespace {

using Clock = std::chrono::steady_clock;

// Process groups of the children that are running, for kill_running_children,
// which also closes the door to new ones: the program is ending.
std::mutex running_mutex;
bool program_ending = false;
std::set<pid_t>& running_children() {
  static std::set<pid_t> children;
  return children;
}

// Takes the descriptor by reference and leaves -1 behind, so closing the same variable twice is
// harmless.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Names in unset_env go first and set_env is applied after, so a name in both ends up set. The
// split is at the first '=': "A=b=c" gives the name A and the value "b=c".
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [name, value] : options.set_env) env[name] = value;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The result points into the strings' own buffers, so `strings` must outlive it and stay
// unchanged. The closing null marks the end of the list, as the exec family requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const ProcessOptions& options, std::string& error) {
  if (options.argv.empty()) {
    error = "empty command";
    return std::nullopt;
  }
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of other children started at the same moment; the copies that
  // dup2 makes for the child lose the flag and survive the exec. When merging, err_pipe stays at
  // -1.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || (!options.merge_stderr && pipe2(err_pipe, O_CLOEXEC) != 0)) {
    error = std::strerror(errno);
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
    return std::nullopt;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.merge_stderr ? out_pipe[1] : err_pipe[1], 2);
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  // An ignored SIGPIPE would survive the exec, so it is put back to its default. The empty mask
  // likewise keeps the child from inheriting signals the calling thread has blocked.
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  // Group 0 means a new group numbered like the child's pid, which is what lets kill() address the
  // group as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // Attributes whose flag is not set here are ignored by the spawn.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings = options.argv;
  std::vector<std::string> env_strings = child_environment(options);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);
  pid_t pid = -1;
  int spawn_error = 0;
  {
    // Registered under the lock, so kill_running_children never misses a child.
    std::lock_guard lock(running_mutex);
    // Once program_ending is set nothing more is spawned, and the start fails as cancelled.
    spawn_error = program_ending ? ECANCELED
                                 : posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    if (spawn_error == 0) running_children().insert(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write ends, or its reads would never see the end of the output.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (spawn_error != 0) {
    // posix_spawnp returns its error number rather than setting errno.
    error = std::strerror(spawn_error);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return std::nullopt;
  }
  return ChildProcess(pid, out_pipe[0], err_pipe[0]);
}

// The moved-from object is left with no pid and marked as reaped, so its destructor neither kills
// nor waits for the child a second time.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    // The kill comes first because wait() would otherwise last as long as the child chooses to
    // run.
    kill();
    wait();
  }
  close_fds();
}

void ChildProcess::close_fds() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void ChildProcess::read_lines(const std::function<bool(std::string_view line)>& on_line) {
  LineSplitter splitter;
  bool go_on = true;
  const auto emit = [&](std::string_view raw) {
    // One block may hold several lines. After on_line has returned false, the rest of the block is
    // passed over here, and the loop then stops reading.
    if (go_on) go_on = on_line(to_valid_utf8(raw));
  };
  char buffer[16384];
  while (go_on && out_fd_ >= 0) {
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buffer, static_cast<size_t>(n)), emit);
  }
  if (go_on) splitter.finish(emit);
}

void ChildProcess::kill() {
  // The negative number signals the whole group. A reaped pid may already belong to another
  // process, hence the check on reaped_.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

void ChildProcess::suspend() {
  if (pid_ > 0 && !reaped_) suspend_process(pid_);
}

void ChildProcess::resume() {
  if (pid_ > 0 && !reaped_) resume_process(pid_);
}

ProcessResult ChildProcess::wait() {
  ProcessResult result;
  // Whatever is still unread must not block the child on a full pipe.
  char buffer[16384];
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd < 0) continue;
    std::string& sink = fd == &out_fd_ ? result.out : result.err;
    while (true) {
      const ssize_t n = read(*fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sink.append(buffer, static_cast<size_t>(n));
    }
  }
  close_fds();
  int status = 0;
  if (pid_ > 0 && !reaped_) {
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    std::lock_guard lock(running_mutex);
    // From here on kill_running_children no longer signals this number, which the system may hand
    // out again.
    running_children().erase(pid_);
  }
  if (WIFEXITED(status)) {
    result.outcome = ProcessResult::Outcome::Exited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.outcome = ProcessResult::Outcome::Signaled;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

ProcessResult run_process(const ProcessOptions& options) {
  ProcessResult result;
  std::string error;
  std::optional<ChildProcess> child = ChildProcess::start(options, error);
  if (!child) {
    // The outcome keeps its default, FailedToStart.
    result.error = error;
    return result;
  }

  const auto deadline = options.time_limit ? Clock::now() + *options.time_limit : Clock::time_point::max();
  bool timed_out = false;
  std::vector<pollfd> fds{{child->out_fd_, POLLIN, 0}};
  if (!options.merge_stderr) fds.push_back({child->err_fd_, POLLIN, 0});
  // The order matches fds: entry 0 is standard output and entry 1, absent when merging, is
  // standard error.
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[65536];
  while (std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd >= 0; })) {
    int timeout_ms = -1;
    if (options.time_limit && !timed_out) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // With a limit of 5000 ms and 1200 ms gone, poll waits up to 3800 ms. A deadline already
      // past gives 0, never a negative number, which would mean waiting for ever. After the
      // timeout the value stays at -1.
      timeout_ms = static_cast<int>(std::max<long long>(0, left));
    }
    const int ready = poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      // Time is up: end the child and whatever it started, then drain the pipes.
      timed_out = true;
      child->kill();
      continue;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // A hang-up also sets revents; the read then returns 0, which marks the end of that pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, and the loop ends once every entry is negative.
        fds[i].fd = -1;  // closed by wait()
      }
    }
  }
  ProcessResult ended = child->wait();
  // A child killed for time ends by a signal, so timed_out has to take precedence over what wait()
  // reports.
  result.outcome = timed_out ? ProcessResult::Outcome::TimedOut : ended.outcome;
  result.exit_code = ended.exit_code;
  result.signal = ended.signal;
  return result;
}

void kill_running_children() {
  // start() holds the same lock while it spawns and registers, so a child is either in the set
  // already and killed here, or refused afterwards.
  std::lock_guard lock(running_mutex);
  program_ending = true;
  for (const pid_t pid : running_children()) ::kill(-pid, SIGKILL);
}

}  // namespace qev
