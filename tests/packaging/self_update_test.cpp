// A portable installation made by this build updates itself from a local
// service to a newer build of itself: the real release packages, the real
// updater program, the real main program started again afterwards.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/process.h"
#include "tests/support/https_test_server.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool make_release(const std::string& version, const fs::path& out) {
  ProcessOptions options;
  options.argv = {"bash",  QEV_MAKE_RELEASE, "--portable-dir", QEV_PORTABLE_DIR,
                  "--out", out.string(),     "--version",      version};
  const ProcessResult r = run_process(options);
  EXPECT_TRUE(r.exited_with(0)) << r.out << r.err;
  return r.exited_with(0);
}

// The processes running the given executable file.
std::vector<pid_t> running(const fs::path& program) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == program) out.push_back(std::stoi(name));
  }
  return out;
}

// Whether a started program tells the service it runs `version`, within a minute.
bool usage_record_arrives(const test::HttpsTestServer& service, const std::string& version) {
  const std::string says = R"("version": ")" + version + R"(")";
  for (int i = 0; i < 600; ++i) {
    for (const auto& request : service.requests()) {
      if (request.path == "/api/log_usage.php" && request.body.find(says) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(SelfUpdateTest, APortableInstallationUpdatesItselfAndStartsTheNewVersion) {
  test::TempDir root;
  ASSERT_TRUE(make_release("1.0.0", root / "old"));
  ASSERT_TRUE(make_release("1.10.0", root / "new"));

  // Installed as a user would: the portable zip unpacked under the home folder.
  const fs::path home = root / "home";
  fs::create_directories(home / "apps");
  ProcessOptions unzip;
  unzip.argv = {"unzip", "-q", (root / "old/QEVEncoderPortable_1.0.0.zip").string(), "-d", (home / "apps").string()};
  ASSERT_TRUE(run_process(unzip).exited_with(0));
  const fs::path installed = home / "apps/portable";
  root.write("home/apps/portable/my-notes.txt", "kept");

  test::HttpsTestServer service;
  service.serve_folder("/", (root / "new/service").string());
  service.answer("/api/log_usage.php", test::HttpsTestServer::reply(200, "ok"));

  ProcessOptions updater;
  updater.argv = {(installed / "QEV_Encoder_Updater").string()};
  updater.working_directory = installed.string();
  updater.set_env = {
      {"HOME", home.string()}, {"QEV_SERVICE_BASE_URL", service.base_url()}, {"QEV_CA_BUNDLE", service.ca_bundle()}};
  updater.unset_env = {"DO_NOT_TRACK"};
  // Not captured: the program it starts would hold a captured output open
  // for as long as it runs.
  updater.inherit_output = true;
  updater.time_limit = 180s;
  const ProcessResult r = run_process(updater);
  ASSERT_TRUE(r.exited_with(0)) << r.error;

  EXPECT_EQ(test::read_file(installed / "current_version.txt"), "1.10.0");
  EXPECT_EQ(test::read_file(installed / "my-notes.txt"), "kept");
  EXPECT_FALSE(fs::exists(installed / "QEVEncoderPortable_Update.zip"));
  for (const char* program : {"QEV_Encoder_Portable", "QEV_Encoder_Updater", "qev_batch", "ffmpeg", "ffprobe"}) {
    EXPECT_FALSE(fs::is_symlink(installed / program)) << program;
    EXPECT_EQ(fs::status(installed / program).permissions() & fs::perms::all, fs::perms(0755)) << program;
  }

  // The new program started: it reads its new version and tells the service.
  EXPECT_TRUE(usage_record_arrives(service, "1.10.0")) << "the updated program never started";
  const std::vector<pid_t> started = running(installed / "QEV_Encoder_Portable");
  EXPECT_EQ(started.size(), 1u);
  for (const pid_t pid : started) kill(pid, SIGKILL);
}

// Debian mode with the project's own package: the updater outside the home
// folder and without a terminal, as "Update App" starts it, pkexec stood in
// for (a test installs nothing system-wide), the real dpkg-deb unpacking the
// package into the user's copy.
TEST(SelfUpdateTest, ADebianInstallationInstallsThePackageAndStartsTheUsersCopy) {
  test::TempDir root;
  ASSERT_TRUE(make_release("1.10.0", root / "new"));
  const fs::path home = root / "home";
  fs::create_directories(home);
  fs::create_directories(root / "work");
  fs::create_directories(root / "opt/qev_encoder");
  fs::copy_file(fs::path(QEV_PORTABLE_DIR) / "QEV_Encoder_Updater", root / "opt/qev_encoder/QEV_Encoder_Updater");
  const std::string log = (root / "commands").string();
  test::write_script(root, "bin/pkexec", "echo \"pkexec $*\" >> \"" + log + "\"");

  test::HttpsTestServer service;
  service.serve_folder("/", (root / "new/service").string());
  service.answer("/api/log_usage.php", test::HttpsTestServer::reply(200, "ok"));

  ProcessOptions updater;
  updater.argv = {(root / "opt/qev_encoder/QEV_Encoder_Updater").string()};
  updater.working_directory = (root / "work").string();
  updater.new_session = true;
  updater.set_env = {{"HOME", home.string()},
                     {"PATH", (root / "bin").string() + ":" + std::getenv("PATH")},
                     {"QEV_SERVICE_BASE_URL", service.base_url()},
                     {"QEV_CA_BUNDLE", service.ca_bundle()}};
  updater.unset_env = {"DO_NOT_TRACK"};
  updater.inherit_output = true;
  updater.time_limit = 180s;
  const ProcessResult r = run_process(updater);
  ASSERT_TRUE(r.exited_with(0)) << r.error;

  // The package is named by its absolute path in a private folder, which is
  // gone afterwards.
  const std::string logged = test::read_file(log);
  const std::string command = "pkexec /usr/bin/dpkg -i ";
  ASSERT_EQ(logged.rfind(command, 0), 0u) << logged;
  const fs::path package = logged.substr(command.size(), logged.size() - command.size() - 1);
  EXPECT_EQ(logged.back(), '\n');
  EXPECT_EQ(package.filename(), "QEVEncoder_DEB_Update.deb");
  EXPECT_EQ(package.parent_path().parent_path(), fs::temp_directory_path());
  EXPECT_FALSE(fs::exists(package.parent_path()));
  const fs::path copy = home / "QEV_Encoder";
  EXPECT_EQ(test::read_file(home / ".qev_encoder_version"), "1.10.0");
  EXPECT_EQ(test::read_file(copy / "current_version.txt"), "1.10.0");
  for (const char* program : {"QEV_Encoder_Portable", "QEV_Encoder_Updater", "qev_batch", "ffmpeg", "ffprobe"}) {
    EXPECT_EQ(fs::status(copy / program).permissions() & fs::perms::all, fs::perms(0755)) << program;
  }
  EXPECT_FALSE(fs::exists(root / "work/temp_update_extract"));
  EXPECT_FALSE(fs::exists(root / "work/QEVEncoder_DEB_Update.deb"));

  EXPECT_TRUE(usage_record_arrives(service, "1.10.0")) << "the user's copy never started";
  for (const pid_t pid : running(copy / "QEV_Encoder_Portable")) kill(pid, SIGKILL);
}

}  // namespace
}  // namespace qev
