// The built updater run as a process. Each run is in namespaces of its own:
// it sees only its own processes (it stops every main program it finds, and
// other tests run one), and a test may lay a stand-in program over /usr/bin
// that nobody else sees.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/process.h"
#include "tests/support/https_test_server.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsTestServer;

// Exit status of the wrapping shell when a mount it needs is not possible here.
constexpr int kNoMount = 90;

class UpdaterProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the home folder and without "QEV_Encoder_Portable" in its path:
    // Debian mode.
    fs::create_directories(updater().parent_path());
    fs::copy_file(QEV_UPDATER_PROGRAM, updater());
    fs::create_directories(home());
    fs::create_directories(work());
    service_.answer("/latest/linux/current_version.txt", HttpsTestServer::reply(200, "2.0\n"));
  }

  fs::path updater() const { return root_ / "opt/qev_encoder/QEV_Encoder_Updater"; }
  fs::path home() const { return root_ / "home"; }
  fs::path work() const { return root_ / "work"; }
  fs::path launched() const { return root_ / "launched"; }

  // Runs `mounts` (shell commands) in a private mount and process namespace,
  // then the updater; waits afterwards until a started program has written
  // `launched()` (or ten seconds passed), as the namespace ends with its first
  // process. The updater's exit status is the run's.
  ProcessResult run_isolated(const std::string& mounts) {
    const std::string script =
        mounts + " || exit " + std::to_string(kNoMount) + "\n" + "date +%s%N > \"$1\"\n" + "\"$0\"; rc=$?\n" +
        "i=0; while [ $rc -eq 0 ] && [ ! -e \"$2\" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n" +
        "exit $rc\n";
    ProcessOptions options;
    options.argv = {"unshare",
                    "--mount",
                    "--propagation",
                    "private",
                    "--pid",
                    "--fork",
                    "--mount-proc",
                    "/bin/sh",
                    "-c",
                    script,
                    updater().string(),
                    (root_ / "started").string(),
                    launched().string()};
    options.working_directory = work().string();
    options.set_env = {{"HOME", home().string()},
                       {"QEV_SERVICE_BASE_URL", service_.base_url()},
                       {"QEV_CA_BUNDLE", service_.ca_bundle()}};
    options.time_limit = 120s;
    return run_process(options);
  }

  // Whether the run could not set up its namespaces or mounts here.
  static bool not_possible_here(const ProcessResult& r) {
    return (r.exit_code == 1 && r.err.find("unshare") != std::string::npos) || r.exit_code == kNoMount;
  }

  test::TempDir root_;
  HttpsTestServer service_;
};

TEST_F(UpdaterProgramTest, WhenItCannotFindItsOwnPathItSaysSoAndDoesNothing) {
#ifdef QEV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes cannot start without /proc";
#endif
  // The path decides the mode; without it no mode is guessed, nothing is
  // asked of the service and no program is started.
  const ProcessResult r = run_isolated("mount -t tmpfs none /proc");
  if (not_possible_here(r)) GTEST_SKIP() << "no private namespaces here: " << r.err;
  EXPECT_TRUE(r.exited_with(1)) << r.err;
  EXPECT_EQ(r.err,
            "QEV_Encoder_Updater: cannot find the updater's own path: /proc/self/exe: No such file or directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_FALSE(fs::exists(launched()));
}

TEST_F(UpdaterProgramTest, InDebianModeWithNothingNewerItStartsTheInstalledProgramTwoSecondsLater) {
  root_.write("home/.qev_encoder_version", "2.0");
  // The installed program's place, in this run's namespace only: it says
  // when, where and with how many arguments it was started.
  test::write_script(root_, "usr-bin/qev_encoder",
                     "echo \"$(date +%s%N) $(pwd) $#\" > \"" + launched().string() + ".tmp\"; mv \"" +
                         launched().string() + ".tmp\" \"" + launched().string() + "\"");
  const ProcessResult r =
      run_isolated("mount -t overlay overlay -o lowerdir=" + (root_ / "usr-bin").string() + ":/usr/bin /usr/bin");
  if (not_possible_here(r)) GTEST_SKIP() << "no private namespaces or overlay mounts here: " << r.err;
  EXPECT_TRUE(r.exited_with(0)) << r.err;
  // No main program runs in its namespace: nothing to stop, nothing said.
  EXPECT_EQ(r.out, "");

  ASSERT_TRUE(fs::exists(launched())) << "/usr/bin/qev_encoder was not started";
  long long started_ns = 0;
  long long launched_ns = 0;
  std::string folder;
  int arguments = -1;
  std::istringstream(test::read_file(root_ / "started")) >> started_ns;
  std::istringstream(test::read_file(launched())) >> launched_ns >> folder >> arguments;
  // Started by hand in another folder, it works in its own.
  EXPECT_EQ(folder, updater().parent_path().string());
  EXPECT_EQ(arguments, 0);
  // Half a second before the flow starts, then two seconds of waiting with
  // the latest version showing: never sooner.
  EXPECT_GE(launched_ns - started_ns, std::chrono::nanoseconds(2500ms).count());

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/latest/linux/current_version.txt");
  EXPECT_EQ(test::read_file(home() / ".qev_encoder_version"), "2.0");
  EXPECT_FALSE(fs::exists(work() / "QEVEncoder_DEB_Update.deb"));
}

}  // namespace
}  // namespace qev
