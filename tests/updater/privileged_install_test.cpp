// The Debian install step's privileged command, run by a small program built
// on the updater's own code, on a pseudo-terminal or without any terminal.
// Stand-ins for sudo and pkexec (nothing may really be installed) record
// their arguments, process group, controlling terminal and standard input.

#include "updater/privileged_install.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lines "name=value" (and the stand-in's "key=value" words) as a map.
std::map<std::string, std::string> fields_of(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    const auto equals = word.find('=');
    if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return fields;
}

struct PtyRun {
  bool finished = false;
  int status = -1;
  std::string transcript;  // what the terminal showed
};

// Starts `argv` as the leader of a new session whose controlling terminal is
// a fresh pseudo-terminal, types `answer` once "Password: " shows, and reads
// the terminal until the program ends (or a generous deadline passes).
PtyRun run_on_pseudo_terminal(std::vector<std::string> argv, const std::string& path_value, const std::string& answer) {
  std::vector<char*> args;
  args.reserve(argv.size());
  for (std::string& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  std::vector<std::string> env_strings{"PATH=" + path_value};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind("PATH=", 0) != 0) env_strings.emplace_back(*entry);
  }
  std::vector<char*> envp;
  envp.reserve(env_strings.size());
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  PtyRun run;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 100) > 0) {
      char buffer[512];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // every holder of the terminal's other side has gone
      run.transcript.append(buffer, static_cast<size_t>(n));
    }
    if (!answered && run.transcript.find("Password: ") != std::string::npos) {
      const std::string line = answer + "\n";
      answered = write(master, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    if (waitpid(pid, &run.status, WNOHANG) == pid) {
      run.finished = true;
      break;
    }
  }
  if (!run.finished) {
    kill(pid, SIGKILL);
    run.finished = waitpid(pid, &run.status, 0) == pid && !WIFSIGNALED(run.status);
  }
  close(master);  // hangs up whatever still holds the terminal
  return run;
}

class PrivilegedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"sudo", "pkexec"}) {
      // Only sudo asks on a terminal; both say how they were started.
      const std::string record = (root_ / name).string() + ".record";
      test::write_script(root_, std::string("with-pkexec/") + name,
                         "read -r _ _ _ _ pgrp _ tty foreground _ < /proc/$$/stat\n"
                         "{ printf '[%s]' \"$@\"; echo; echo \"pid=$$ pgrp=$pgrp tty=$tty foreground=$foreground "
                         "stdin=$(/usr/bin/readlink /proc/$$/fd/0)\"; } > \"" +
                             record +
                             "\"\n"
                             "if [ -t 0 ]; then printf 'Password: '; read -r answer; echo \"answer=$answer\" >> \"" +
                             record + "\"; fi\nexit \"$(/bin/cat \"" + (root_ / "status").string() + "\")\"");
    }
    fs::create_directories(root_ / "sudo-only");
    fs::copy_file(root_ / "with-pkexec/sudo", root_ / "sudo-only/sudo");
    root_.write("status", "0");
  }

  std::map<std::string, std::string> record_of(const char* stand_in) const {
    return fields_of(test::read_file(root_ / (std::string(stand_in) + ".record")));
  }
  std::string arguments_of(const char* stand_in) const {
    const std::string text = test::read_file(root_ / (std::string(stand_in) + ".record"));
    return text.substr(0, text.find('\n'));
  }
  std::map<std::string, std::string> report() const { return fields_of(test::read_file(root_ / "report")); }

  test::TempDir root_;
  // A blank in the path: the package travels as one argument.
  const std::string package_ = (root_ / "private folder/QEVEncoder_DEB_Update.deb").string();
};

TEST_F(PrivilegedInstallTest, OnATerminalSudoAsksInItsForegroundAndGivesItBack) {
  // Started in the terminal's foreground, or as a background job of a shell,
  // where handing the terminal on would stop an updater that did not expect it.
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background job" : "foreground");
    fs::remove(root_ / "sudo.record");
    std::vector<std::string> argv{QEV_INSTALL_PROBE, package_, (root_ / "report").string()};
    if (background) argv.emplace_back("background");
    const PtyRun run = run_on_pseudo_terminal(argv, (root_ / "with-pkexec").string(), "secret");
    ASSERT_TRUE(run.finished) << "the install never ended; the terminal showed: " << run.transcript;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.transcript;

    EXPECT_EQ(arguments_of("sudo"), "[dpkg][-i][" + package_ + "]");
    const auto sudo = record_of("sudo");
    EXPECT_EQ(sudo.at("pgrp"), sudo.at("pid")) << "a process group of its own";
    EXPECT_EQ(sudo.at("foreground"), sudo.at("pgrp")) << "holding the terminal";
    EXPECT_NE(sudo.at("tty"), "0") << "the terminal is its controlling terminal";
    const std::string input = sudo.at("stdin");
    EXPECT_TRUE(input == "/dev/tty" || input.rfind("/dev/pts/", 0) == 0) << input;
    EXPECT_EQ(sudo.contains("answer") ? sudo.at("answer") : "", "secret") << "the typed answer reached the prompt";

    const auto probe = report();
    EXPECT_EQ(probe.count("threw"), 0u) << test::read_file(root_ / "report");
    EXPECT_EQ(probe.at("prompt"), std::to_string(static_cast<int>(PrivilegedInstall::Prompt::Terminal)));
    EXPECT_EQ(probe.at("after"), probe.at("before")) << "the terminal went back to its holder";
    EXPECT_EQ(probe.at("before") == probe.at("own"), !background);
  }
}

TEST_F(PrivilegedInstallTest, WithoutATerminalPolkitAsksOrSudoMustNotAsk) {
  const struct {
    const char* path;
    const char* stand_in;
    std::string arguments;
    PrivilegedInstall::Prompt prompt;
    const char* status;
    std::string error;
  } cases[] = {
      // pkexec starts dpkg with a clean environment and the root folder as its
      // working folder: every path is absolute.
      {"with-pkexec", "pkexec", "[/usr/bin/dpkg][-i][" + package_ + "]", PrivilegedInstall::Prompt::Graphical, "0", ""},
      {"sudo-only", "sudo", "[-n][dpkg][-i][" + package_ + "]", PrivilegedInstall::Prompt::None, "1",
       "sudo -n dpkg -i " + package_ + " exited with status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    root_.write("status", c.status);
    ProcessOptions options;
    // A session of its own, as the program starts the updater: no terminal.
    options.argv = {QEV_INSTALL_PROBE, package_, (root_ / "report").string()};
    options.new_session = true;
    options.set_env = {{"PATH", (root_ / c.path).string()}};
    const ProcessResult probe_run = run_process(options);
    ASSERT_TRUE(probe_run.exited_with(0)) << probe_run.err;

    const auto probe = report();
    EXPECT_EQ(probe.count("threw"), 0u) << test::read_file(root_ / "report");
    EXPECT_EQ(probe.at("prompt"), std::to_string(static_cast<int>(c.prompt)));
    EXPECT_EQ(test::read_file(root_ / "report").find("error=" + c.error + "\n") != std::string::npos, true)
        << test::read_file(root_ / "report");
    EXPECT_EQ(arguments_of(c.stand_in), c.arguments);
    const auto record = record_of(c.stand_in);
    EXPECT_EQ(record.at("tty"), "0");
    EXPECT_EQ(record.at("stdin"), "/dev/null");
    EXPECT_EQ(record.count("answer"), 0u);
  }
  // pkexec is named by the path it was found at.
  const std::string pkexec = (root_ / "with-pkexec/pkexec").string();
  EXPECT_EQ(privileged_install_command("/p.deb", false, pkexec).argv,
            (std::vector<std::string>{pkexec, "/usr/bin/dpkg", "-i", "/p.deb"}));
}

// ^Z on the terminal stops the whole foreground group. A sudo stopped at its
// prompt holds the terminal with nobody to go on: it is ended. Once dpkg
// runs under it, ending it would leave the package database half written:
// the group goes on, and the install with it.
TEST_F(PrivilegedInstallTest, AStopOnTheTerminalEndsSudoButNeverADpkgAtWork) {
  const std::string log = (root_ / "log").string();
  const struct {
    const char* name;
    std::string sudo;
    std::string dpkg;  // empty: none
    std::string error;
    std::string logged;
  } cases[] = {
      {"sudo stopped at its prompt",
       "echo sudo asks >> \"" + log + "\"; kill -TSTP $$; echo sudo went on >> \"" + log + "\"", "",
       "sudo dpkg -i " + package_ + " stopped by signal " + std::to_string(SIGTSTP), "sudo asks\n"},
      {"the group stopped while dpkg runs", "\"$@\"; status=$?; echo sudo ends >> \"" + log + "\"; exit $status",
       "echo dpkg starts >> \"" + log + "\"; kill -TSTP 0; echo dpkg ends >> \"" + log + "\"", "",
       "dpkg starts\ndpkg ends\nsudo ends\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    fs::remove_all(root_ / "stopping");
    test::write_script(root_, "stopping/sudo", c.sudo);
    if (!c.dpkg.empty()) test::write_script(root_, "stopping/dpkg", c.dpkg);
    const PtyRun run = run_on_pseudo_terminal({QEV_INSTALL_PROBE, package_, (root_ / "report").string()},
                                              (root_ / "stopping").string() + ":/usr/bin:/bin", "");
    ASSERT_TRUE(run.finished) << "the install never ended; the terminal showed: " << run.transcript;
    const std::string report = test::read_file(root_ / "report");
    EXPECT_NE(report.find("\nerror=" + c.error + "\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("threw="), std::string::npos) << report;
    const auto probe = fields_of(report);
    EXPECT_EQ(probe.at("after"), probe.at("before")) << "the terminal went back to its holder";
    EXPECT_EQ(test::read_file(log), c.logged);
  }
}

}  // namespace
}  // namespace qev
