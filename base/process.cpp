#include "base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/file_ops.h"
#include "base/io_priority.h"
#include "base/process_suspend.h"
#include "base/test_lengths.h"
#include "base/text.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX asks the program to declare it

namespace qev {
namespace {

using Clock = std::chrono::steady_clock;

// How often a killed child is looked at while it has not ended.
constexpr std::chrono::milliseconds kReapPoll{10};
// What is read of a killed child's pipes once it has ended: what a pipe holds
// and a little more, never the endless writes of a descendant.
constexpr std::size_t kLastOutputBytes = std::size_t{1} << 20;

void put_status(ProcessResult& result, int status) {
  if (WIFEXITED(status)) {
    result.outcome = ProcessResult::Outcome::Exited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.outcome = ProcessResult::Outcome::Signaled;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
}

// Process groups of the children that are running, for kill_running_children,
// which also closes the door to new ones: the program is ending.
std::mutex running_mutex;
bool program_ending = false;
std::set<pid_t>& running_children() {
  static std::set<pid_t> children;
  return children;
}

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

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct ChildSetup {
  char* const* programs = nullptr;  // null-terminated
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_directory = nullptr;
  int out_fd = -1;
  int err_fd = -1;
  int status_fd = -1;
  int terminal_fd = -1;  // the standard input, whose foreground the child takes
  bool die_with_parent = true;
  bool new_session = false;
  pid_t parent = -1;
  bool lower_priority = false;  // then the child takes `nice` and `io_priority` (where there is one)
  int nice = 0;
  int io_priority = -1;
};

// What a low-priority child takes, from the starting thread's own (the
// kernel keeps both per thread and a child starts with its starter's).
void plan_low_priority(ChildSetup& setup) {
  setup.lower_priority = true;
  errno = 0;
  const int nice_now = getpriority(PRIO_PROCESS, 0);
  setup.nice = std::max(errno == 0 ? nice_now : 0, kLowPriorityNice);
#ifdef __linux__
  // Not the idle class: it starves behind any steady I/O, and the stall
  // watchdog would then stop the encode. Unless we are in it already.
  const long io_now = syscall(SYS_ioprio_get, io_priority::kWhoProcess, 0);
  const bool idle_now = io_now >= 0 && io_priority::class_of(static_cast<int>(io_now)) == io_priority::kClassIdle;
  setup.io_priority = idle_now ? static_cast<int>(io_now)
                               : io_priority::value(io_priority::kClassBestEffort, io_priority::kLowestLevel);
#endif
}

// The calls of the child between its start and exec. On Linux they go to
// the kernel directly: in the sanitized builds the child is a fork the
// runtime was not told of, and the runtime's wrappers of these calls (of
// sigaction above all) take locks of its own that another thread of ours may
// have held at that moment, so the child would wait for ever. Elsewhere they
// are the usual async-signal-safe calls.
namespace child_call {
#ifdef __linux__
// The kernel's form of a signal action (without the C library's restorer).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
static_assert(sizeof(unsigned long) * CHAR_BIT >= 64, "the kernel's signal set is 64 bits");
constexpr long kSignalSetBytes = sizeof(unsigned long);

// 0, or -1 with errno set.
int set_session_or_group(bool new_session) {
  if (new_session) return syscall(SYS_setsid) < 0 ? -1 : 0;
  return static_cast<int>(syscall(SYS_setpgid, 0, 0));
}
// -1 when the signal's action cannot be read, 1 when it is "ignore", else 0.
int is_ignored(int sig) {
  KernelSigaction action{};
  if (syscall(SYS_rt_sigaction, sig, nullptr, &action, kSignalSetBytes) != 0) return -1;
  return (action.flags & SA_SIGINFO) == 0 && action.handler == SIG_IGN ? 1 : 0;
}
void reset_to_default(int sig) {
  KernelSigaction action{};
  action.handler = SIG_DFL;
  syscall(SYS_rt_sigaction, sig, &action, nullptr, kSignalSetBytes);
}
void unblock_all() {
  const unsigned long none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSignalSetBytes);
}
int open_null() { return static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC)); }
int duplicate_above(int fd, int lowest) { return static_cast<int>(syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, lowest)); }
// `from` is never `to` here, which dup3 would refuse.
int duplicate_onto(int from, int to) { return static_cast<int>(syscall(SYS_dup3, from, to, 0)); }
int change_folder(const char* folder) { return static_cast<int>(syscall(SYS_chdir, folder)); }
void lower_priority(int nice, int io_priority) {
  syscall(SYS_setpriority, PRIO_PROCESS, 0, nice);
  if (io_priority >= 0) syscall(SYS_ioprio_set, io_priority::kWhoProcess, 0, io_priority);
}
void execute(const char* program, char* const* argv, char* const* envp) { syscall(SYS_execve, program, argv, envp); }
// With every signal blocked, so no SIGTTOU stops a child still in the background.
int take_foreground(int terminal) {
  const auto self = static_cast<pid_t>(syscall(SYS_getpid));
  return static_cast<int>(syscall(SYS_ioctl, terminal, TIOCSPGRP, &self));
}
void write_status(int fd, const int& error) { syscall(SYS_write, fd, &error, sizeof error); }
[[noreturn]] void exit_now(int status) {
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}
#else
int set_session_or_group(bool new_session) { return new_session ? (setsid() < 0 ? -1 : 0) : setpgid(0, 0); }
int is_ignored(int sig) {
  struct sigaction action {};
  if (sigaction(sig, nullptr, &action) != 0) return -1;
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN ? 1 : 0;
}
void reset_to_default(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}
void unblock_all() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}
int open_null() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }
int duplicate_above(int fd, int lowest) { return fcntl(fd, F_DUPFD_CLOEXEC, lowest); }
int duplicate_onto(int from, int to) { return dup2(from, to); }
int change_folder(const char* folder) { return chdir(folder); }
void lower_priority(int nice, int /*io_priority*/) { setpriority(PRIO_PROCESS, 0, nice); }
void execute(const char* program, char* const* argv, char* const* envp) { execve(program, argv, envp); }
int take_foreground(int terminal) { return tcsetpgrp(terminal, getpid()); }
void write_status(int fd, const int& error) {
  [[maybe_unused]] const ssize_t written = write(fd, &error, sizeof error);
}
[[noreturn]] void exit_now(int status) { _exit(status); }
#endif
}  // namespace child_call

[[noreturn]] void child_failed(const ChildSetup& setup, int error) {
  child_call::write_status(setup.status_fd, error);
  child_call::exit_now(127);
}

// Runs in the child between its start and exec. Another thread of ours may
// have held any lock at that moment, and the child may share our memory, so
// only async-signal-safe calls are made here and nothing of ours is written.
[[noreturn]] void run_child(const ChildSetup& setup) {
  const auto fail = [&](int error) { child_failed(setup, error); };
  if (child_call::set_session_or_group(setup.new_session) != 0) fail(errno);
  // A courtesy to the desktop: a child that may not lower itself still runs.
  if (setup.lower_priority) child_call::lower_priority(setup.nice, setup.io_priority);
  // Taken here as well as by the parent: whichever runs first, the group
  // holds the terminal before the child reads from it.
  if (setup.terminal_fd >= 0 && child_call::take_foreground(setup.terminal_fd) != 0) fail(errno);
#ifdef __linux__
  if (setup.die_with_parent) {
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(errno);
    // We may have died before the line above; then no one would send it.
    if (syscall(SYS_getppid) != setup.parent) child_call::exit_now(127);
  }
#endif

  // Our handlers are for us; ignored signals stay ignored except SIGPIPE, so
  // a tool writing to a closed pipe ends as it expects.
  for (int sig = 1; sig < NSIG; ++sig) {
    const int ignored = child_call::is_ignored(sig);
    if (ignored == 0 || (ignored == 1 && sig == SIGPIPE)) child_call::reset_to_default(sig);
  }
  child_call::unblock_all();

  // Copied above 2 first: a pipe end may itself be 0, 1 or 2 when our own
  // standard streams are closed.
  const int null_fd = child_call::open_null();
  if (null_fd < 0) fail(errno);
  // Without pipes (inherited output) the child keeps our 1 and 2.
  const int streams = setup.out_fd >= 0 ? 3 : 1;
  const int sources[3] = {setup.terminal_fd >= 0 ? setup.terminal_fd : null_fd, setup.out_fd, setup.err_fd};
  int high[3] = {-1, -1, -1};
  for (int i = 0; i < streams; ++i) {
    high[i] = child_call::duplicate_above(sources[i], 3);
    if (high[i] < 0) fail(errno);
  }
  for (int i = 0; i < streams; ++i) {
    if (child_call::duplicate_onto(high[i], i) < 0) fail(errno);
  }
  if (setup.working_directory != nullptr && child_call::change_folder(setup.working_directory) != 0) fail(errno);

  // As execvp: a miss in one PATH folder moves on to the next; a file found
  // but not executable is the reason given if nothing else runs.
  bool denied = false;
  int missed = ENOENT;
  for (char* const* program = setup.programs; *program != nullptr; ++program) {
    child_call::execute(*program, setup.argv, setup.envp);
    if (errno == EACCES) {
      denied = true;
    } else if (errno == ENOENT || errno == ENOTDIR || errno == ESTALE || errno == ENODEV || errno == ETIMEDOUT) {
      missed = errno;
    } else {
      fail(errno);
    }
  }
  child_failed(setup, denied ? EACCES : missed);
}

#if defined(__linux__) && !defined(QEV_SANITIZED)
int child_entry(void* setup) { run_child(*static_cast<const ChildSetup*>(setup)); }

// Starts the child as vfork does: it borrows our memory until it has exec'd,
// and we wait that long. A fork would mark every page of ours copy-on-write,
// and the UI thread would then take a page fault for each page it writes
// while an encoder or a probe starts. The sanitizers' runtimes cannot follow
// a child that shares their memory, so those builds fork (below).
pid_t start_child(const ChildSetup& setup) {
  constexpr size_t kStackSize = size_t{256} * 1024;
  void* stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  const pid_t pid = clone(child_entry, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                          const_cast<ChildSetup*>(&setup));
  const int clone_errno = errno;
  munmap(stack, kStackSize);
  errno = clone_errno;
  return pid;
}
#elif defined(__linux__)
// A fork without the fork handlers: the sanitizers' runtimes hold their
// allocator locked across fork() while the handlers run, and Tcl's handler
// allocates in the child on a thread it has not met, which hangs the child
// before it can exec. The child needs no handler: it execs at once.
pid_t start_child(const ChildSetup& setup) {
  const auto pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, nullptr, nullptr, 0));
  if (pid == 0) run_child(setup);
  return pid;
}
#else
pid_t start_child(const ChildSetup& setup) {
  const pid_t pid = fork();
  if (pid == 0) run_child(setup);
  return pid;
}
#endif

}  // namespace

std::vector<std::string> program_paths(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  size_t begin = 0;
  while (true) {
    const size_t end = std::min(dirs.find(':', begin), dirs.size());
    const std::string_view dir = dirs.substr(begin, end - begin);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + name);
    if (end == dirs.size()) break;
    begin = end + 1;
  }
  return out;
}

Expected<std::string> find_program(const std::string& name) {
  for (std::string& candidate : program_paths(name)) {
    if (is_executable_file(candidate)) return std::move(candidate);
  }
  return failure("not found");
}

namespace {

// Forks the child and registers it under the lock, so that
// kill_running_children never misses one; the errno of a fork that failed,
// else 0, with `pid` set. `terminal_had`: the group that held the terminal
// the child is given, if any.
int fork_and_register(const ChildSetup& setup, const ProcessOptions& options, pid_t& pid, pid_t& terminal_had) {
  // No handler of ours may run in the child before it has reset them all.
  sigset_t all_signals;
  sigset_t old_mask;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &old_mask);
  // With SIGTTOU blocked, handing the terminal on never stops us, even when
  // we are in its background ourselves.
  terminal_had = options.terminal >= 0 ? tcgetpgrp(options.terminal) : -1;
  int fork_error = 0;
  {
    std::lock_guard lock(running_mutex);
    if (program_ending) {
      fork_error = ECANCELED;
    } else {
      pid = start_child(setup);
      if (pid < 0) {
        fork_error = errno;
      } else {
        // The child does this too; whichever comes first, the group exists
        // before anyone can try to kill it. A session leader makes its own
        // (and a group leader could no longer make a session).
        if (!options.new_session) setpgid(pid, pid);
        if (options.terminal >= 0) tcsetpgrp(options.terminal, pid);
        running_children().insert(pid);
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return fork_error;
}

// The status pipe closes on a successful exec (0), or carries the errno of
// the step that failed; it is closed here.
int exec_failure(UniqueFd& status) {
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = read(status.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  status = UniqueFd();
  return got == static_cast<ssize_t>(sizeof child_errno) ? child_errno : 0;
}

}  // namespace

Expected<ChildProcess> ChildProcess::start(const ProcessOptions& options) {
  if (options.argv.empty()) return failure("empty command");
  // Each pipe's reading end, then its writing end.
  UniqueFd out_pipe[2];
  UniqueFd err_pipe[2];
  UniqueFd status_pipe[2];
  const auto open_pipe = [](UniqueFd(&ends)[2]) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    ends[0] = UniqueFd(fds[0]);
    ends[1] = UniqueFd(fds[1]);
    return true;
  };
  const bool capture = !options.inherit_output;
  if ((capture && !open_pipe(out_pipe)) || (capture && !options.merge_stderr && !open_pipe(err_pipe)) ||
      !open_pipe(status_pipe)) {
    return failure(std::strerror(errno));
  }

  // Everything the child needs is made here: once started it may not allocate.
  std::vector<std::string> argv_strings = options.argv;
  std::vector<std::string> env_strings = child_environment(options);
  std::vector<std::string> program_strings = program_paths(options.argv[0]);
  const std::vector<char*> argv = pointers(argv_strings);
  const std::vector<char*> envp = pointers(env_strings);
  const std::vector<char*> programs = pointers(program_strings);
  ChildSetup setup;
  setup.programs = programs.data();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.working_directory = options.working_directory.empty() ? nullptr : options.working_directory.c_str();
  setup.out_fd = out_pipe[1].get();
  setup.err_fd = options.merge_stderr ? out_pipe[1].get() : err_pipe[1].get();
  setup.status_fd = status_pipe[1].get();
  setup.terminal_fd = options.terminal;
  setup.die_with_parent = options.die_with_parent;
  setup.new_session = options.new_session;
  setup.parent = getpid();
  if (options.low_priority) plan_low_priority(setup);

  pid_t pid = -1;
  pid_t terminal_had = -1;
  const int fork_error = fork_and_register(setup, options, pid, terminal_had);
  out_pipe[1] = UniqueFd();
  err_pipe[1] = UniqueFd();
  status_pipe[1] = UniqueFd();
  if (fork_error != 0) {
    return failure(std::strerror(fork_error));
  }

  const int child_errno = exec_failure(status_pipe[0]);
  ChildProcess child(pid, std::move(out_pipe[0]), std::move(err_pipe[0]));
  child.terminal_ = options.terminal;
  child.terminal_had_ = terminal_had;
  child.continue_when_stopped_ = options.continue_when_stopped;
  if (child_errno != 0) {
    child.wait();
    return failure(std::strerror(child_errno));
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::move(other.out_fd_)),
      err_fd_(std::move(other.err_fd_)),
      reaped_(std::exchange(other.reaped_, true)),
      killed_at_(other.killed_at_),
      continue_when_stopped_(std::move(other.continue_when_stopped_)),
      terminal_(std::exchange(other.terminal_, -1)),
      terminal_had_(other.terminal_had_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill();
    wait();
  }
  close_fds();
}

void ChildProcess::close_fds() {
  out_fd_ = UniqueFd();
  err_fd_ = UniqueFd();
}

std::optional<int> ChildProcess::stop_signal() const {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  siginfo_t info{};
  // WNOWAIT: the stop stays to be seen by wait().
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  if (info.si_pid != pid_ || info.si_code != CLD_STOPPED) return std::nullopt;
  return info.si_status;
}

void ChildProcess::give_terminal_back() {
  if (terminal_ < 0) return;
  if (terminal_had_ > 0) {
    // Blocked, SIGTTOU lets a process in the background hand the terminal on.
    sigset_t sigttou;
    sigset_t old_mask;
    sigemptyset(&sigttou);
    sigaddset(&sigttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &sigttou, &old_mask);
    tcsetpgrp(terminal_, terminal_had_);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  terminal_ = -1;
}

void ChildProcess::read_lines(const std::function<bool(std::string_view line)>& on_line,
                              const std::function<bool()>& on_idle, std::chrono::milliseconds idle_interval) {
  LineSplitter splitter;
  bool go_on = true;
  const auto emit = [&](std::string_view raw) {
    if (go_on) go_on = on_line(to_valid_utf8(raw));
  };
  const int timeout_ms = on_idle ? static_cast<int>(std::clamp<long long>(idle_interval.count(), 0, INT_MAX)) : -1;
  char buffer[16384];
  while (go_on && out_fd_.ok()) {
    pollfd ready_fd{out_fd_.get(), POLLIN, 0};
    const int ready = poll(&ready_fd, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      go_on = on_idle();
      continue;
    }
    const ssize_t n = read(out_fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buffer, static_cast<size_t>(n)), emit);
  }
  if (go_on) splitter.finish(emit);
}

std::optional<std::size_t> ChildProcess::read_some(char* buffer, std::size_t size, std::string& err,
                                                   std::size_t err_kept, const std::function<bool()>& go_on,
                                                   std::chrono::milliseconds idle_interval) {
  const int timeout_ms = static_cast<int>(std::clamp<long long>(idle_interval.count(), 0, INT_MAX));
  char discard[4096];
  while (out_fd_.ok()) {
    pollfd fds[2] = {{out_fd_.get(), POLLIN, 0}, {err_fd_.ok() ? err_fd_.get() : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return 0;
    if (ready == 0) {
      if (!go_on()) return std::nullopt;
      continue;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = read(err_fd_.get(), discard, sizeof discard);
      if (n > 0) {
        err.append(discard, std::min(static_cast<std::size_t>(n), err_kept - std::min(err_kept, err.size())));
      } else if (n == 0 || errno != EINTR) {
        err_fd_ = UniqueFd();
      }
    }
    // Only standard error spoke: the limits hold all the same.
    if (fds[0].revents == 0) {
      if (!go_on()) return std::nullopt;
      continue;
    }
    const ssize_t n = read(out_fd_.get(), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    return static_cast<std::size_t>(n);
  }
  return 0;
}

void ChildProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  // Itself too, should it have joined another group.
  ::kill(pid_, SIGKILL);
  if (!killed_at_) killed_at_ = Clock::now();
}

void ChildProcess::suspend() {
  if (pid_ > 0 && !reaped_) suspend_process(pid_);
}

void ChildProcess::resume() {
  if (pid_ > 0 && !reaped_) resume_process(pid_);
}

bool ChildProcess::has_ended() {
  if (pid_ <= 0 || reaped_) return true;
  siginfo_t info{};
  // WNOWAIT: only look; wait() reaps.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid_;
}

ProcessResult ChildProcess::wait() {
  ProcessResult result;
  if (killed_at_ && pid_ > 0 && !reaped_) {
    reap_killed(result, *killed_at_);
    close_fds();
    return result;
  }
  // Whatever is still unread must not block the child on a full pipe.
  char buffer[16384];
  for (const UniqueFd* fd : {&out_fd_, &err_fd_}) {
    if (!fd->ok()) continue;
    std::string& sink = fd == &out_fd_ ? result.out : result.err;
    while (true) {
      const ssize_t n = read(fd->get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sink.append(buffer, static_cast<size_t>(n));
    }
  }
  close_fds();
  int status = 0;
  if (pid_ > 0 && !reaped_) {
    // A child on our terminal may stop instead of ending.
    const int stops = terminal_ >= 0 ? WUNTRACED : 0;
    while (true) {
      while (waitpid(pid_, &status, stops) < 0 && errno == EINTR) {
      }
      if (!WIFSTOPPED(status) || !continue_when_stopped_ || !continue_when_stopped_(pid_)) break;
      resume();
    }
    if (WIFSTOPPED(status)) {
      give_terminal_back();
      kill();
      ProcessResult killed = wait();
      killed.out = std::move(result.out) + killed.out;
      killed.err = std::move(result.err) + killed.err;
      killed.stopped_by = WSTOPSIG(status);
      return killed;
    }
    reaped_ = true;
    give_terminal_back();
    std::lock_guard lock(running_mutex);
    running_children().erase(pid_);
  }
  put_status(result, status);
  return result;
}

void ChildProcess::reap_killed(ProcessResult& result, Clock::time_point killed_at) {
  const Clock::time_point give_up = killed_at + kill_wait_limit();
  UniqueFd* const fds[2] = {&out_fd_, &err_fd_};
  std::string* const sinks[2] = {&result.out, &result.err};
  char buffer[16384];
  // Waits up to `timeout` for output and reads what there is; a pipe at its
  // end is closed. False when nothing was read.
  const auto read_some = [&](std::chrono::milliseconds timeout) {
    pollfd ready[2];
    UniqueFd* polled[2] = {};
    nfds_t count = 0;
    for (UniqueFd* fd : fds) {
      if (!fd->ok()) continue;
      ready[count] = pollfd{fd->get(), POLLIN, 0};
      polled[count++] = fd;
    }
    if (count == 0) {
      std::this_thread::sleep_for(timeout);
      return false;
    }
    if (poll(ready, count, static_cast<int>(timeout.count())) <= 0) return false;
    bool got = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (ready[i].revents == 0) continue;
      const ssize_t n = read(polled[i]->get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[polled[i] == &out_fd_ ? 0 : 1]->append(buffer, static_cast<std::size_t>(n));
        got = true;
      } else if (n == 0 || errno != EINTR) {
        *polled[i] = UniqueFd();
      }
    }
    return got;
  };
  while (true) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got != 0) {
      // Ended (or, should anyone else have reaped it, gone): what its pipes
      // hold now is the last of its own output; a descendant that keeps a
      // pipe open is not waited for.
      std::size_t last = 0;
      while (last < kLastOutputBytes && read_some(std::chrono::milliseconds(0))) last += sizeof buffer;
      reaped_ = true;
      give_terminal_back();
      {
        std::lock_guard lock(running_mutex);
        running_children().erase(pid_);
      }
      if (got == pid_) {
        put_status(result, status);
      } else {
        result.outcome = ProcessResult::Outcome::Signaled;
        result.signal = SIGKILL;
      }
      return;
    }
    const Clock::time_point now = Clock::now();
    if (now >= give_up) break;
    read_some(std::min(kReapPoll, std::chrono::ceil<std::chrono::milliseconds>(give_up - now)));
  }
  // SIGKILL did not end it in time: whenever it ends, a thread of its own reaps it.
  {
    std::lock_guard lock(running_mutex);
    running_children().erase(pid_);
  }
  reaped_ = true;
  give_terminal_back();
  result.outcome = ProcessResult::Outcome::Signaled;
  result.signal = SIGKILL;
  result.left_behind = true;
  std::thread([pid = pid_] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::chrono::milliseconds kill_wait_limit() {
  static const std::chrono::milliseconds limit =
      test_seconds_from_environment("QEV_TEST_KILL_WAIT_SECONDS", 0).value_or(std::chrono::seconds(10));
  return limit;
}

std::string path_argument(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return std::string(path);
  return "./" + std::string(path);
}

namespace {

// When run_process must end its child, and why; how long it may wait for
// output before it looks again.
class ChildLimits {
 public:
  explicit ChildLimits(const ProcessOptions& options)
      : options_(options),
        deadline_(options.time_limit ? Clock::now() + *options.time_limit : Clock::time_point::max()) {}

  std::optional<ProcessResult::Outcome> reached() const {
    if (options_.cancel != nullptr && options_.cancel->load()) return ProcessResult::Outcome::Cancelled;
    if (options_.time_limit && Clock::now() >= deadline_) return ProcessResult::Outcome::TimedOut;
    return std::nullopt;
  }

  int poll_timeout_ms() const {
    int timeout_ms = -1;
    if (options_.time_limit) {
      timeout_ms = static_cast<int>(std::clamp<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count(), 0, INT_MAX));
    }
    // A cancel flag and a stop on the terminal are looked at every tenth of a second.
    if (options_.cancel != nullptr || options_.terminal >= 0) {
      timeout_ms = timeout_ms < 0 ? 100 : std::min(timeout_ms, 100);
    }
    return timeout_ms;
  }

  bool any() const { return options_.time_limit || options_.cancel != nullptr; }
  bool on_terminal() const { return options_.terminal >= 0; }

 private:
  const ProcessOptions& options_;
  Clock::time_point deadline_;
};

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  ProcessResult result;
  Expected<ChildProcess> child = ChildProcess::start(options);
  if (!child) {
    result.error = child.error();
    return result;
  }

  const ChildLimits limits(options);
  std::optional<ProcessResult::Outcome> ended_by_us;  // TimedOut or Cancelled
  const bool on_terminal = limits.on_terminal();
  if (options.inherit_output) {
    // Nothing to read: look at the limits while waiting for the child's end;
    // wait() sees a stop.
    while (limits.any() && !child->has_ended()) {
      if (on_terminal && child->stop_signal()) break;
      ended_by_us = limits.reached();
      if (ended_by_us) {
        child->kill();
        break;
      }
      poll(nullptr, 0, 50);
    }
    ProcessResult ended = child->wait();
    ended.outcome = ended_by_us.value_or(ended.outcome);
    return ended;
  }
  std::vector<pollfd> fds{{child->out_fd_.get(), POLLIN, 0}};
  if (!options.merge_stderr) fds.push_back({child->err_fd_.get(), POLLIN, 0});
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[65536];
  int stopped_by = 0;
  while (std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd >= 0; })) {
    // A stopped child keeps its pipes open: it is looked at as the limits are.
    if (const std::optional<int> stop = on_terminal ? child->stop_signal() : std::nullopt) {
      if (options.continue_when_stopped && options.continue_when_stopped(child->pid())) {
        child->resume();
        continue;
      }
      stopped_by = *stop;
      child->give_terminal_back();
      child->kill();
      break;
    }
    ended_by_us = limits.reached();
    if (ended_by_us) {
      // End the child and whatever it started; wait() reads what is left,
      // for as long as the kill wait allows.
      child->kill();
      break;
    }
    const int ready = poll(fds.data(), fds.size(), limits.poll_timeout_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // closed by wait()
      }
    }
  }
  ProcessResult ended = child->wait();
  result.out += ended.out;
  result.err += ended.err;
  result.outcome = ended_by_us.value_or(ended.outcome);
  result.exit_code = ended.exit_code;
  result.signal = ended.signal;
  result.left_behind = ended.left_behind;
  result.stopped_by = stopped_by != 0 ? stopped_by : ended.stopped_by;
  return result;
}

Expected<void> start_detached(ProcessOptions options) {
  options.die_with_parent = false;
  options.new_session = true;
  options.inherit_output = true;
  Expected<ChildProcess> child = ChildProcess::start(options);
  if (!child) return failure(child.error());
  const pid_t pid = child->release();
  // Reaped here, so it never lingers as a zombie while we run on; if we end
  // first, it is reparented and reaped by the system.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

pid_t ChildProcess::release() {
  {
    std::lock_guard lock(running_mutex);
    running_children().erase(pid_);
  }
  close_fds();
  give_terminal_back();
  reaped_ = true;  // no longer ours to kill or wait for
  return pid_;
}

void kill_running_children() {
  std::lock_guard lock(running_mutex);
  program_ending = true;
  for (const pid_t pid : running_children()) ::kill(-pid, SIGKILL);
}

std::string join_command(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

}  // namespace qev
