/*
 * Runs real child processes, largely /bin/sh scripts, and compares what run_process, ChildProcess
 * and start_detached report with what the kernel shows in /proc. The helpers at the top turn /proc
 * into lists of processes by parent or by group, and within_10s polls for changes that happen in
 * another process's time. Tables of cases cover LineSplitter, fed by hand, and find_program, run
 * against a PATH built in a temporary directory. The terminal cases run in a process of their own
 * with a fresh session and pseudo-terminal, and hand their findings back as one line of text that
 * is compared whole.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/in_child.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

using namespace std::chrono_literals;

// Part of /proc/PID/stat, in the order the kernel writes it: the name is its second field, and
// state, parent and group directly follow.
struct ProcStat {
  std::string name;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};

// A process as /proc shows it, or nothing once it has been reaped.
std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process may end between the listing of /proc and this read. The open or the read then fails,
  // and the process counts as gone.
  if (!std::getline(in, line)) return std::nullopt;
  // The name is in parentheses and may itself hold spaces or parentheses.
  const auto open = line.find('(');
  // The last closing parenthesis ends the name, since the fields after it hold none. From "7 (a)
  // b) S 1 7" the name is "a) b", where the first one would have cut it to "a".
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat stat;
  stat.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  rest >> stat.state >> stat.parent >> stat.group;
  return stat;
}

// Dead but not yet reaped counts as gone: an orphan's reaper may be slow here.
bool alive(const ProcStat& stat) { return stat.state != 'Z' && stat.state != 'X'; }

// Not a snapshot of one moment: processes may start or end while the directory is read, and one
// that is gone by the time its stat is read is left out.
std::vector<std::pair<pid_t, ProcStat>> all_processes() {
  std::vector<std::pair<pid_t, ProcStat>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo", on which std::stoi would throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto stat = proc_stat(pid)) out.emplace_back(pid, *stat);
  }
  return out;
}

// Children of this test, zombies included: a child not reaped is still one.
std::set<pid_t> our_children() {
  std::set<pid_t> out;
  for (const auto& [pid, stat] : all_processes()) {
    if (stat.parent == getpid()) out.insert(pid);
  }
  return out;
}

// Finds processes by their group rather than their parent, so a descendant whose own parent has
// already died, and which now has another parent, is still found.
std::vector<pid_t> live_members_of_group(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& [pid, stat] : all_processes()) {
    if (stat.group == group && alive(stat)) out.push_back(pid);
  }
  return out;
}

// The name is that of the program the process runs now, so a pid that has not yet become sleep, or
// that has since passed to another program, gives false, as does a zombie.
bool running_sleep(pid_t pid) {
  const auto stat = proc_stat(pid);
  return stat && stat->name == "sleep" && alive(*stat);
}

// Asks the condition before looking at the clock, so one that already holds returns without a
// sleep. The limit is checked only between calls: a condition that blocks is not interrupted.
template <typename Condition>
bool within_10s(Condition&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ProcessTest, ArgumentsReachTheChildUntouchedAndOutputsAreCapturedApart) {
  ProcessOptions options;
  // The "sh" after the script becomes $0, and the four words after it are $1 to $4. printf repeats
  // its format for each of them, so the "|" shows where one argument ends and a split or expanded
  // one would be seen.
  options.argv = {"/bin/sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "[exec x]", "$HOME", "'"};
  const ProcessResult r = run_process(options);
  EXPECT_TRUE(r.exited_with(3));
  EXPECT_EQ(r.out, "a b|[exec x]|$HOME|'|");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(ProcessTest, MergedOutputKeepsTheOrderOfWrites) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "echo one; echo two >&2; echo three"};
  // With two streams read apart, nothing would tell that "two" was written between "one" and
  // "three".
  options.merge_stderr = true;
  const ProcessResult r = run_process(options);
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProcessTest, TimeLimitKillsTheChildAndWhatItStarted) {
  test::TempDir dir;
  const auto marker = dir / "grandchild-alive";
  ProcessOptions options;
  // The grandchild would write the marker after the limit unless it is killed with its parent.
  options.argv = {"/bin/sh", "-c", "(sleep 1; touch \"$1\") & sleep 30", "sh", marker.string()};
  options.time_limit = 300ms;
  const ProcessResult r = run_process(options);
  EXPECT_EQ(r.outcome, ProcessResult::Outcome::TimedOut);
  // The grandchild would write about 1 s after its start. The limit of 300 ms and this 1500 ms
  // together pass that moment, so a survivor would have left its marker by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessTest, AProgramThatCannotRunIsNotStartedAndLeavesNoProcessBehind) {
  test::TempDir dir;
  const auto not_executable = dir.write("tool", "#!/bin/sh\necho ran\n");
  const struct {
    std::string name;
    std::vector<std::string> argv;
    std::string working_directory;
    int error;
  } cases[] = {
      {"missing path", {"/nonexistent/tool", "-v"}, "", ENOENT},
      {"missing on PATH", {"qev-no-such-tool", "-v"}, "", ENOENT},
      {"not executable", {not_executable.string()}, "", EACCES},
      {"missing working directory", {"/bin/sh", "-c", "echo ran"}, (dir / "missing").string(), ENOENT},
  };
  // Taken before the first case, so that children this process already had do not count against a
  // case.
  const std::set<pid_t> children_before = our_children();
  for (const auto& c : cases) {
    ProcessOptions options;
    options.argv = c.argv;
    options.working_directory = c.working_directory;
    const ProcessResult r = run_process(options);
    EXPECT_EQ(r.outcome, ProcessResult::Outcome::FailedToStart) << c.name;
    // The reason is the system's own error text for the exec or the change of directory that
    // failed, not an exit status of the child.
    EXPECT_EQ(r.error, std::strerror(c.error)) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The set includes zombies, so it is equal only if a child made for the failed attempt has
    // been reaped as well.
    EXPECT_EQ(our_children(), children_before) << c.name;
  }
}

TEST(ProcessTest, AChildDiesWithTheProgramUnlessToldToOutliveIt) {
  for (const bool outlive : {false, true}) {
    SCOPED_TRACE(outlive ? "told to outlive" : "dies with parent");
    test::TempDir dir;
    const auto pid_file = dir / "sleep.pid";
    ProcessOptions options;
    // Three generations: this test starts the helper, and the file names the pid of a sleep that
    // must die with the helper or outlive it.
    options.argv = {QEV_SPAWN_AND_WAIT_HELPER, pid_file.string()};
    if (outlive) options.argv.push_back("outlive");
    Expected<ChildProcess> parent = ChildProcess::start(options);
    ASSERT_TRUE(parent) << parent.error();
    ASSERT_TRUE(within_10s([&] { return std::filesystem::exists(pid_file); }));
    const pid_t sleep_pid = std::stoi(test::read_file(pid_file));
    // Without this check, a sleep that never ran would pass below as one that died with its
    // parent.
    ASSERT_TRUE(running_sleep(sleep_pid));

    ::kill(parent->pid(), SIGKILL);  // the parent alone, as when the program is killed
    EXPECT_EQ(parent->wait().signal, SIGKILL);
    if (outlive) {
      // The parent is reaped, so any parent-death signal has been sent by now.
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(running_sleep(sleep_pid));
      ::kill(-sleep_pid, SIGKILL);
    } else {
      // The sleep ends in its own time after the helper's death, so its end is polled for.
      EXPECT_TRUE(within_10s([&] { return !running_sleep(sleep_pid); }));
    }
  }
}

TEST(ProcessTest, ADetachedProgramLeadsItsOwnSessionAndIsReapedWhenItEnds) {
  test::TempDir dir;
  const auto stat_file = dir / "stat";
  // Fields 1, 5 and 6 of /proc/PID/stat: the pid, its group and its session.
  ProcessOptions options;
  // The report is written under another name and then renamed, so once the file exists it is
  // complete. $$ is the shell's pid even though cat runs as its child.
  options.argv = {"/bin/sh", "-c", "cat /proc/$$/stat > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"", "sh", stat_file.string()};
  const std::set<pid_t> children_before = our_children();
  const Expected<void> started = start_detached(options);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(within_10s([&] { return std::filesystem::exists(stat_file); }));
  std::istringstream stat(test::read_file(stat_file));
  std::string pid;
  std::string name;
  std::string state;
  std::string parent;
  std::string group;
  std::string session;
  stat >> pid >> name >> state >> parent >> group >> session;
  // A session and a group carry the pid of the process that leads them, so equal numbers mean that
  // the program leads both.
  EXPECT_EQ(session, pid);
  EXPECT_EQ(group, pid);
  EXPECT_NE(session, std::to_string(getsid(0)));
  // No zombie is left behind once it has ended.
  EXPECT_TRUE(within_10s([&] { return our_children() == children_before; }));

  // A detached program is not waited for, yet a failure to run it must still come back to the
  // caller with its reason.
  const auto not_executable = dir.write("tool", "#!/bin/sh\necho ran\n");
  for (const auto& [argv0, expected] :
       {std::pair{not_executable.string(), EACCES}, std::pair{(dir / "missing").string(), ENOENT}}) {
    ProcessOptions failing;
    failing.argv = {argv0};
    const Expected<void> refused = start_detached(failing);
    ASSERT_FALSE(refused) << argv0;
    EXPECT_EQ(refused.error(), std::strerror(expected)) << argv0;
  }
}

TEST(ProcessTest, CancellingEndsTheChildAndWhatItStartedBeforeItsEnd) {
  std::atomic<bool> cancel{false};
  ProcessOptions options;
  // The shell has a command left after the sleep, so it stays as the parent and the group has two
  // members. If only the sleep were killed, the shell would go on and print "not cancelled".
  options.argv = {"/bin/sh", "-c", "echo $$; sleep 60; echo not cancelled"};
  options.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult r = run_process(options);
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the whole program.
  canceller.join();
  EXPECT_EQ(r.outcome, ProcessResult::Outcome::Cancelled);
  EXPECT_LT(took, 10s);  // left alone, the child would live for 60 s
  ASSERT_EQ(r.out.find("not cancelled"), std::string::npos);
  // The output begins with the line from echo $$, and std::stoi stops at its newline: "4711\n"
  // gives 4711.
  const pid_t group = std::stoi(r.out);  // the shell's pid names its group
  EXPECT_TRUE(within_10s([&] { return live_members_of_group(group).empty(); }));
}

TEST(ProcessTest, SilenceInTheOutputBringsIdleTicksThatMayStopTheReading) {
  const struct {
    bool stop_when_idle;
    std::vector<std::string> lines;
  } cases[] = {
      {false, {"one", "two"}},
      {true, {"one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_when_idle ? "stop when idle" : "keep reading");
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", "echo one; sleep 0.5; echo two"};
    Expected<ChildProcess> child = ChildProcess::start(options);
    ASSERT_TRUE(child) << child.error();
    std::vector<std::string> lines;
    int ticks_between = 0;  // while "one" is the only line: the shell's startup is not counted
    // Both callbacks say by their result whether the reading goes on: the first is called with a
    // line, the second after 50 ms without output.
    child->read_lines(
        [&](std::string_view line) {
          lines.emplace_back(line);
          return true;
        },
        [&] {
          if (lines.size() == 1) ++ticks_between;
          // Before "one" arrives the size is 0 and a tick lets the reading go on. The first tick
          // after it stops the reading if the case asks for that, so exactly one is counted.
          return !(c.stop_when_idle && lines.size() == 1);
        },
        50ms);
    EXPECT_EQ(lines, c.lines);
    if (c.stop_when_idle) {
      EXPECT_EQ(ticks_between, 1);
      child->kill();
      // Killed by us in its silence: the reading really stopped before the end.
      EXPECT_EQ(child->wait().signal, SIGKILL);
    } else {
      // A silence of 0.5 s has room for several ticks of 50 ms, but a busy machine may fit fewer,
      // so only one is required.
      EXPECT_GE(ticks_between, 1);
      EXPECT_TRUE(child->wait().exited_with(0));
    }
  }
}

TEST(ProcessTest, WorkingDirectoryAndEnvironmentAreTheChildsOwn) {
  test::TempDir dir;
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "pwd; echo \"${QEV_A-unset}/${QEV_B-unset}\""};
  options.working_directory = dir.str();
  options.set_env = {{"QEV_A", "x y"}};
  options.unset_env = {"QEV_B"};
  // Set in this process, so that the child would inherit it if unset_env did nothing. The script's
  // ${QEV_B-unset} prints "unset" only for a variable that is absent, not for an empty one.
  setenv("QEV_B", "present", 1);
  const ProcessResult r = run_process(options);
  unsetenv("QEV_B");
  // pwd prints the path with its symbolic links resolved, so the expected one is resolved too, in
  // case the temporary directory is reached through a link.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\nx y/unset\n");
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

TEST(LineSplitterTest, CarriageReturnLineFeedOrBothEndALineAcrossReads) {
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\rb\nc\r\nd"}, {"a", "b", "c", "d"}},
      {{"frame=1\r", "\nframe=2\r"}, {"frame=1", "frame=2"}},  // CRLF split between two reads
      {{"x\r\r\ny"}, {"x", "", "y"}},
      {{"\n\n"}, {"", ""}},
      {{"no end"}, {"no end"}},
      {{"par", "tial\n"}, {"partial"}},
  };
  for (const auto& c : cases) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    const auto emit = [&](std::string_view line) { lines.emplace_back(line); };
    // One splitter takes all chunks of a case, as it must remember what came before: "par" waits
    // for "tial\n", and a "\n" that opens a chunk after a final "\r" ends no second line.
    for (const auto& chunk : c.chunks) splitter.feed(chunk, emit);
    // Gives out a last line that has no ending, as in "no end". After text that did end, as in
    // "\n\n", it must add no empty line.
    splitter.finish(emit);
    EXPECT_EQ(lines, c.lines) << c.chunks[0];
  }
}

TEST(FindProgramTest, TakesTheFirstExecutableFileOnThePathAsExecvpWould) {
  test::TempDir dir;
  const auto make = [&](const std::string& path, bool executable) {
    dir.write(path, "#!/bin/sh\n");
    std::filesystem::permissions(dir / path, executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
  };
  make("plain/tool", false);
  make("exec/tool", true);
  make("later/tool", true);
  // A directory normally has execute permission too, so that bit alone does not make "folder/tool"
  // a program: the search must go on to the next entry.
  std::filesystem::create_directories(dir / "folder/tool");
  const std::string plain = (dir / "plain").string();
  const std::string exec = (dir / "exec").string();
  const std::string later = (dir / "later").string();
  const std::string folder = (dir / "folder").string();
  struct Case {
    std::string path;  // the PATH
    std::string name;
    std::string found;  // or the reason
  };
  // A name with a slash is taken as a path and PATH is not searched: exec + "/tool" is found
  // though PATH holds only the plain directory. An empty name is not found rather than matching
  // the directory itself.
  const Case cases[] = {
      {plain + ":" + exec + ":" + later, "tool", exec + "/tool"},
      {folder + ":" + later, "tool", later + "/tool"},
      {plain + ":" + folder, "tool", "not found"},
      {later, "missing", "not found"},
      {plain, exec + "/tool", exec + "/tool"},
      {exec, plain + "/tool", "not found"},
      {exec, "", "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.name);
    const test::ScopedEnv path("PATH", c.path);
    const Expected<std::string> found = find_program(c.name);
    EXPECT_EQ(found ? *found : found.error(), c.found);
  }
}

// Runs `script` on `terminal` and says what it saw of it and what the
// terminal was afterwards, as one line.
std::string handover_on(int terminal, const std::string& script, bool inherit_output, const std::string& report) {
  // Read before the child starts, as this is the group that must hold the terminal's foreground
  // again afterwards.
  const pid_t holder = tcgetpgrp(terminal);
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.set_env = {{"REPORT", report}};
  options.inherit_output = inherit_output;
  options.terminal = terminal;
  const ProcessResult result = run_process(options);
  std::ifstream in(report);
  pid_t pid = 0;
  pid_t group = 0;
  pid_t foreground = 0;
  // Stays empty if the report is missing or holds only "resumed". The three numbers are then 0 and
  // still compare as equal, so it is the absent "tty" that makes the line differ from the expected
  // one.
  std::string input;
  in >> pid >> group >> foreground >> input;
  std::ostringstream line;
  // The child must lead a group other than this process's own. The group it saw in the foreground
  // must be that same group, so it held the terminal while it ran.
  line << "leads " << (pid == group && group != getpgrp()) << ", foreground " << (foreground == group) << ", input "
       << input << ", given back " << (tcgetpgrp(terminal) == holder) << ", stopped by " << result.stopped_by
       << ", signal " << result.signal;
  return line.str();
}

// handover_on, in a process of its own that leads a new session with a
// pseudo-terminal as its controlling terminal. `background`: from a process
// group of its own, outside the terminal's foreground, as a program started
// with "&" is.
std::string terminal_handover(const std::string& script, bool inherit_output, bool background) {
  test::TempDir dir;
  const std::string report = (dir / "report").string();
  // setsid fails for a process that already leads a group, which a newly forked child does not.
  // The new session has no controlling terminal yet, so the one opened below can become it.
  const auto seen = test::run_in_child([] { return setsid() > 0; },
                                       [&]() -> std::string {
                                         const int master = posix_openpt(O_RDWR | O_NOCTTY);
                                         // The terminal's side of the pair can be opened only
                                         // after grantpt and unlockpt have been called on the
                                         // master.
                                         if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
                                           return "no pty";
                                         const char* name = ptsname(master);
                                         // Without O_NOCTTY: it becomes our controlling terminal.
                                         const int terminal = name == nullptr ? -1 : open(name, O_RDWR);
                                         if (terminal < 0) return "no terminal";
                                         if (!background) return handover_on(terminal, script, inherit_output, report);
                                         // The new group is in the same session, but the
                                         // foreground stays with the session leader's group, so
                                         // the job runs in the background. The leader stays alive
                                         // meanwhile, as its end would take the terminal away.
                                         const auto job = test::run_in_child(
                                             [] { return setpgid(0, 0) == 0; },
                                             [&] { return handover_on(terminal, script, inherit_output, report); });
                                         return job.value_or("the job failed");
                                       });
  // This text, like the other failure texts, matches no expected line, so a failed setup fails the
  // comparison and names the step.
  return seen.value_or("the child failed");
}

// The script splits its own /proc stat line into words: $1 is its pid, $5 its group and $8 the
// foreground group of its terminal.
TEST(ProcessTest, AChildOnATerminalReadsItInItsForegroundAndItGoesBackAfterAStopToo) {
  // The shell itself: its group, the terminal's foreground group, its input.
  const std::string look =
      "set -- $(cat /proc/$$/stat); echo \"$1 $5 $8 $(test -t 0 && echo tty || echo none)\" > \"$REPORT\"; ";
  struct Case {
    const char* name;
    std::string script;
    bool inherit_output;
    bool background;
    const char* seen;
  };
  // On Linux 20 is SIGTSTP, 19 is SIGSTOP and 9 is SIGKILL. A child that stops is killed, not
  // resumed, and stopped_by keeps the signal that stopped it. Had it gone on, "resumed" would have
  // replaced the report.
  const Case cases[] = {
      {"ends", look + "exit 3", false, false, "leads 1, foreground 1, input tty, given back 1, stopped by 0, signal 0"},
      {"ends, output inherited", look + "exit 0", true, false,
       "leads 1, foreground 1, input tty, given back 1, stopped by 0, signal 0"},
      {"ends, started in the background", look + "exit 0", true, true,
       "leads 1, foreground 1, input tty, given back 1, stopped by 0, signal 0"},
      {"stopped by ^Z", look + "kill -TSTP $$; echo resumed > \"$REPORT\"", false, false,
       "leads 1, foreground 1, input tty, given back 1, stopped by 20, signal 9"},
      {"stopped, output inherited", look + "kill -STOP $$; echo resumed > \"$REPORT\"", true, false,
       "leads 1, foreground 1, input tty, given back 1, stopped by 19, signal 9"},
      {"stopped, started in the background", look + "kill -STOP $$; echo resumed > \"$REPORT\"", true, true,
       "leads 1, foreground 1, input tty, given back 1, stopped by 19, signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_handover(c.script, c.inherit_output, c.background), c.seen);
  }
}

}  // namespace
}  // namespace qev
