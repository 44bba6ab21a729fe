#pragma once
// Child processes, started from an argument vector and never through a shell.
//
// A child gets /dev/null as standard input and its own process group, so a
// time limit, a kill, a pause or a resume reaches everything it started.
// Every child is reaped: by wait(), or by the destructor, which kills it first
// if it is still running. A killed child is waited for a bounded time only
// (kill_wait_limit): one that SIGKILL does not end at once (stuck in the
// kernel on a share that stopped answering) is left to a thread of its own
// that reaps it whenever it ends, and a pipe that its descendants still hold
// open is not read on.
//
// On Linux a child is killed when we die, even by SIGKILL, so an encode never
// runs on unseen. The kernel ties that to the thread that started the child,
// not to the process: start a child on the thread that will wait for it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/unique_fd.h"

namespace qev {

struct ProcessOptions {
  std::vector<std::string> argv;                             // argv[0] is a path, or a name looked up in PATH
  bool merge_stderr = false;                                 // standard error into the standard output pipe
  std::optional<std::chrono::milliseconds> time_limit;       // run_process: then the child is killed
  std::string working_directory;                             // empty: inherited
  std::vector<std::pair<std::string, std::string>> set_env;  // added or replaced
  std::vector<std::string> unset_env;
  bool die_with_parent = true;  // false: the child may outlive us
  // The child leads a new session (as setsid does) instead of a process group
  // of its own: no terminal or group of ours reaches it.
  bool new_session = false;
  // The child writes to our own standard output and error; nothing is captured.
  bool inherit_output = false;
  // run_process: set from any thread to kill the child (looked at every 100 ms).
  const std::atomic<bool>* cancel = nullptr;
  // A descriptor of our controlling terminal (the caller keeps it open), or
  // -1. The child reads it as its standard input, in the terminal's
  // foreground: its process group holds the terminal until it ends, then the
  // group that held it before has it again, so a prompt reaches the user and
  // the answer the child. A child that stops there (^Z) would hold the
  // terminal with nobody to resume it: it is killed, the terminal given back,
  // and the result names the stop signal. Not with new_session.
  int terminal = -1;
  // With a terminal: asked, given the child's pid, when the child stops
  // there. True continues its process group and waits on (a stop that
  // came while work the child started must not be cut off); false, or
  // none, ends it as above.
  std::function<bool(pid_t child)> continue_when_stopped;
  // The child leaves the machine to the desktop: it starts at nice
  // kLowPriorityNice (or ours, when we are nicer) and at the lowest level
  // of the best-effort I/O class (or ours, when we are in the idle class).
  // Set before exec; a child that may not lower itself still runs.
  bool low_priority = false;
};

inline constexpr int kLowPriorityNice = 10;

struct ProcessResult {
  enum class Outcome { Exited, Signaled, TimedOut, Cancelled, FailedToStart };
  Outcome outcome = Outcome::FailedToStart;
  int exit_code = -1;  // Exited only
  int signal = 0;      // Signaled only
  std::string out;     // standard output (with standard error when merged)
  std::string err;     // standard error when not merged
  std::string error;   // why the child could not be started
  // Killed, it had not ended after kill_wait_limit(): a thread of its own
  // reaps it when it ends (outcome Signaled, signal SIGKILL).
  bool left_behind = false;
  // With a terminal: the signal that stopped the child, which was then
  // killed (outcome Signaled, signal SIGKILL); 0 when it never stopped.
  int stopped_by = 0;

  bool exited_with(int code) const { return outcome == Outcome::Exited && exit_code == code; }
};

// Runs a child to its end (or its time limit) and captures its output.
ProcessResult run_process(const ProcessOptions& options);

// How long a killed child is waited for before it is left behind: 10 s, or
// the whole seconds of QEV_TEST_KILL_WAIT_SECONDS.
std::chrono::milliseconds kill_wait_limit();

// A file's path as an argument of a tool: a relative one starts with "./", so
// that no tool takes a name such as "-x.mp4" for an option, nor ffmpeg one
// such as "pipe:1.mp4" for a protocol. Absolute paths stay as they are.
std::string path_argument(std::string_view path);

// Where a program named `name` may be, in the order execvp tries: a name
// without a slash in each folder of our PATH, as posix_spawnp does.
std::vector<std::string> program_paths(const std::string& name);

// The first of program_paths(name) that is an executable file, or "not found".
Expected<std::string> find_program(const std::string& name);

// The arguments joined by single blanks, for logs and messages.
std::string join_command(const std::vector<std::string>& args);

// A running child whose output is read as it comes (the encoder).
class ChildProcess {
 public:
  // Starts the child, or says why it could not.
  static Expected<ChildProcess> start(const ProcessOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Reads standard output until it ends and calls `on_line` for every line.
  // A carriage return, a line feed or both end a line; bytes that are not
  // UTF-8 are replaced. When `idle_interval` passes without output, `on_idle`
  // is called, so a caller can heed its buttons while the child is silent.
  // Either returns false to stop reading early.
  void read_lines(const std::function<bool(std::string_view line)>& on_line, const std::function<bool()>& on_idle = {},
                  std::chrono::milliseconds idle_interval = std::chrono::milliseconds(100));

  // Reads what the child writes next to its standard output into `buffer`
  // (at most `size` bytes), meanwhile keeping its standard error, when kept
  // apart, from filling its pipe: at most `err_kept` bytes of it go into
  // `err`. Returns the bytes read, 0 at the end of the output, or nothing
  // when `go_on`, asked every `idle_interval` while the child is silent,
  // said stop. For a caller that parses the output as it comes.
  std::optional<std::size_t> read_some(char* buffer, std::size_t size, std::string& err, std::size_t err_kept,
                                       const std::function<bool()>& go_on,
                                       std::chrono::milliseconds idle_interval = std::chrono::milliseconds(100));

  void kill();     // the whole process group, at once
  void suspend();  // stop the process group until resume()
  void resume();

  // Reads what is left of its output, waits for the child to end and reaps
  // it. A child that was never killed is waited for without a limit; a
  // killed one until it has ended (what its pipes hold by then is read, a
  // pipe its descendants keep open is not waited for) or for
  // kill_wait_limit() at most, after which it is left behind.
  ProcessResult wait();
  // Whether the child has ended (it is not reaped: wait() does that).
  bool has_ended();
  // Lets go of the child: it is no longer killed or waited for by this
  // object or by kill_running_children. Returns its pid.
  pid_t release();

 private:
  friend ProcessResult run_process(const ProcessOptions& options);
  ChildProcess(pid_t pid, UniqueFd out_fd, UniqueFd err_fd)
      : pid_(pid), out_fd_(std::move(out_fd)), err_fd_(std::move(err_fd)) {}
  void close_fds();
  // The signal that stopped the child, if it is stopped now (not reaped).
  std::optional<int> stop_signal() const;
  // The terminal goes back to the group that held it before the child.
  void give_terminal_back();

  // Reaps the child, killed at `killed_at`, if it ends before the kill wait
  // is over; else leaves it to a thread of its own.
  void reap_killed(ProcessResult& result, std::chrono::steady_clock::time_point killed_at);

  pid_t pid_ = -1;
  UniqueFd out_fd_;
  UniqueFd err_fd_;
  bool reaped_ = false;
  std::optional<std::chrono::steady_clock::time_point> killed_at_;  // when kill() was first called
  std::function<bool(pid_t)> continue_when_stopped_;
  int terminal_ = -1;        // while the child's group holds it
  pid_t terminal_had_ = -1;  // the group that held it before
};

// Splits a byte stream into lines on CR, LF or CRLF, as universal newlines do.
class LineSplitter {
 public:
  // Feeds bytes; calls `emit` for each completed line (without its end).
  template <typename Emit>
  void feed(std::string_view bytes, Emit&& emit) {
    for (const char c : bytes) {
      if (c == '\n' && after_cr_) {
        after_cr_ = false;
        continue;
      }
      after_cr_ = c == '\r';
      if (c == '\r' || c == '\n') {
        emit(std::string_view(line_));
        line_.clear();
      } else {
        line_.push_back(c);
      }
    }
  }
  // The last line when the stream did not end with a line end.
  template <typename Emit>
  void finish(Emit&& emit) {
    if (!line_.empty()) emit(std::string_view(line_));
    line_.clear();
  }

 private:
  std::string line_;
  bool after_cr_ = false;
};

// Starts a program that lives on after us and is not waited for: a new
// session, no death signal, our standard output and error. It is no child of
// ours to kill when the program ends; a thread of its own reaps it. Fails
// with the reason when it could not be started (not found, not executable).
Expected<void> start_detached(ProcessOptions options);

// Kills every child process group still running and refuses to start any
// more: the program is ending.
void kill_running_children();

}  // namespace qev
