#include "updater/running_encoder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tests/support/temp_dir.h"
#include "tests/updater/run_as_nobody.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Alive and not a zombie waiting to be reaped.
bool is_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

std::string executable_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

bool killed_by_sigkill(ChildProcess& child) {
  const ProcessResult result = child.wait();
  return result.outcome == ProcessResult::Outcome::Signaled && result.signal == SIGKILL;
}

// The tests never scan the real /proc: a main program the developer has open,
// or another test's, would be killed. Each gets a process table of its own
// that shows only the processes it started, through links to their real
// entries, and any made-up entries it needs.
class RunningEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Others may enter: the program copies run as nobody, the scan may too.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(proc_);
  }

  // A copy of sleep under `relative`, which anyone may run.
  fs::path program(const std::string& relative) {
    fs::path file = dir_ / relative;
    fs::create_directories(file.parent_path());
    for (fs::path folder = file.parent_path(); folder != dir_.path(); folder = folder.parent_path()) {
      fs::permissions(folder, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    }
    fs::copy_file(fs::canonical("/bin/sleep"), file);
    fs::permissions(file, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    return file;
  }

  // Starts `argv` and waits until it runs `executable` (a program that
  // changes user first execs it only later).
  ChildProcess start(const std::vector<std::string>& argv, const fs::path& executable) {
    ProcessOptions options;
    options.argv = argv;
    Expected<ChildProcess> child = ChildProcess::start(options);
    if (!child) throw std::runtime_error(child.error());
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (executable_of(child->pid()) != executable.string()) {
      if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("never ran " + executable.string());
      std::this_thread::sleep_for(10ms);
    }
    show(child->pid());
    return std::move(*child);
  }

  void show(pid_t pid) { fs::create_directory_symlink("/proc/" + std::to_string(pid), proc_ / std::to_string(pid)); }

  // A made-up entry: a process of user `uid` running `executable`.
  void make_up(pid_t pid, uid_t uid, const std::string& executable) {
    const fs::path entry = proc_ / std::to_string(pid);
    fs::create_directory(entry);
    std::ofstream(entry / "status") << "Name:\tsleep\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" << uid << '\t' << uid
                                    << '\t' << uid << '\t' << uid << "\nGid:\t0\t0\t0\t0\n";
    fs::create_symlink(executable, entry / "exe");
  }

  TempDir dir_;
  fs::path proc_ = dir_ / "proc";
};

TEST_F(RunningEncoderTest, KillsOnlyProcessesWhoseExecutableIsTheMainProgram) {
  ChildProcess main_program = start({program("bin/QEV_Encoder_Portable"), "30"}, dir_ / "bin/QEV_Encoder_Portable");
  // Replaced by an update already under way: the kernel marks the path.
  const fs::path replaced = program("old/QEV_Encoder_Portable");
  ChildProcess replaced_program = start({replaced, "30"}, replaced);
  fs::remove(replaced);
  ASSERT_EQ(executable_of(replaced_program.pid()), replaced.string() + " (deleted)");

  // Only mentioning the name, in the arguments or the path, is not enough.
  ChildProcess mentions = start({"sh", "-c", "sleep 30; :", "QEV_Encoder_Portable"}, fs::canonical("/bin/sh"));
  ChildProcess in_folder = start({program("QEV_Encoder_Portable/sleep"), "30"}, dir_ / "QEV_Encoder_Portable/sleep");
  ChildProcess longer_name = start({program("bin/QEV_Encoder_Portable2"), "30"}, dir_ / "bin/QEV_Encoder_Portable2");

  const KillReport report = kill_running_encoder(proc_.string());
  EXPECT_EQ(report.error, "");
  std::vector<pid_t> expected = {main_program.pid(), replaced_program.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(report.signalled, expected);
  EXPECT_TRUE(killed_by_sigkill(main_program));
  EXPECT_TRUE(killed_by_sigkill(replaced_program));
  EXPECT_TRUE(is_running(mentions.pid()));
  EXPECT_TRUE(is_running(in_folder.pid()));
  EXPECT_TRUE(is_running(longer_name.pid()));
}

TEST_F(RunningEncoderTest, NeverSignalsItself) {
  // Should the scan not leave its own process out, this test dies here.
  make_up(getpid(), getuid(), "/opt/qev/QEV_Encoder_Portable");
  ChildProcess main_program = start({program("QEV_Encoder_Portable"), "30"}, dir_ / "QEV_Encoder_Portable");
  const KillReport report = kill_running_encoder(proc_.string());
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.signalled, std::vector<pid_t>{main_program.pid()});
  EXPECT_TRUE(killed_by_sigkill(main_program));
}

TEST_F(RunningEncoderTest, ProcessGoneBeforeItsSignalIsNoFailure) {
  // A pid that was ours a moment ago and is free now.
  ProcessOptions options;
  options.argv = {"true"};
  Expected<ChildProcess> ended = ChildProcess::start(options);
  ASSERT_TRUE(ended) << ended.error();
  const pid_t gone = ended->pid();
  ASSERT_TRUE(ended->wait().exited_with(0));
  make_up(gone, getuid(), "/opt/qev/QEV_Encoder_Portable");
  ChildProcess main_program = start({program("QEV_Encoder_Portable"), "30"}, dir_ / "QEV_Encoder_Portable");

  const KillReport report = kill_running_encoder(proc_.string());
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.signalled, std::vector<pid_t>{main_program.pid()});
  EXPECT_TRUE(killed_by_sigkill(main_program));
}

TEST_F(RunningEncoderTest, AnotherUsersMainProgramIsLeftRunning) {
  if (!test::find_nobody()) GTEST_SKIP() << "needs root to start a process as the user nobody";
  const fs::path theirs = program("nobody/QEV_Encoder_Portable");
  ChildProcess other_user =
      start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", theirs, "30"}, theirs);
  ChildProcess own = start({program("QEV_Encoder_Portable"), "30"}, dir_ / "QEV_Encoder_Portable");

  // As root, whom no permission would stop from signalling it.
  const KillReport report = kill_running_encoder(proc_.string());
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.signalled, std::vector<pid_t>{own.pid()});
  EXPECT_TRUE(killed_by_sigkill(own));
  EXPECT_TRUE(is_running(other_user.pid()));
}

std::string describe(const KillReport& report) {
  std::ostringstream out;
  for (const pid_t pid : report.signalled) out << pid << ' ';
  out << "| " << report.error;
  return out.str();
}

TEST_F(RunningEncoderTest, UserWithoutRootKillsOwnMainProgramAndSkipsRootsUnreadableOne) {
  if (!test::find_nobody()) GTEST_SKIP() << "needs root to run as the user nobody";
  const fs::path theirs = program("nobody/QEV_Encoder_Portable");
  ChildProcess users = start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", theirs, "30"}, theirs);
  ChildProcess roots = start({program("QEV_Encoder_Portable"), "30"}, dir_ / "QEV_Encoder_Portable");

  const std::optional<std::string> seen =
      test::run_as_nobody([&] { return describe(kill_running_encoder(proc_.string())); });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, std::to_string(users.pid()) + " | ");
  EXPECT_TRUE(killed_by_sigkill(users));
  EXPECT_TRUE(is_running(roots.pid()));
}

TEST_F(RunningEncoderTest, RefusedSignalStopsTheRestAndSaysWhy) {
  if (!test::find_nobody()) GTEST_SKIP() << "needs root to run as the user nobody";
  struct stat init {};
  ASSERT_EQ(stat("/proc/1", &init), 0);
  if (init.st_uid == test::find_nobody()->uid) GTEST_SKIP() << "process 1 runs as nobody here";
  // Process 1 made up as nobody's main program: the lowest pid, signalled
  // first, and refused, since it is not nobody's.
  make_up(1, test::find_nobody()->uid, "/opt/qev/QEV_Encoder_Portable");
  const fs::path theirs = program("nobody/QEV_Encoder_Portable");
  ChildProcess users = start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", theirs, "30"}, theirs);

  const std::optional<std::string> seen =
      test::run_as_nobody([&] { return describe(kill_running_encoder(proc_.string())); });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "| " + std::string(std::strerror(EPERM)));
  EXPECT_TRUE(is_running(users.pid()));
}

}  // namespace
}  // namespace qev
