// A portable installation made by this build updates itself from a local
// service to a newer build of itself: the real release packages, signed with
// the key this build trusts, the real updater program, the real main program
// started again afterwards; and releases whose signatures do not hold install
// nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/process.h"
#include "tests/support/https_test_server.h"
#include "tests/support/release_signing.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool make_release(const std::string& version, const fs::path& out) {
  ProcessOptions options;
  options.argv = {"bash",       QEV_MAKE_RELEASE, "--portable-dir", QEV_PORTABLE_DIR, "--out",
                  out.string(), "--version",      version,          "--signing-key",  QEV_TEST_RELEASE_PRIVATE_KEY};
  const ProcessResult r = run_process(options);
  EXPECT_TRUE(r.exited_with(0)) << r.out << r.err;
  return r.exited_with(0);
}

// Two signed releases, made once for all the cases: 1.0.0 (installed) and
// 1.10.0 (served). The cases that tamper with them work on copies.
class SelfUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string(QEV_TEST_RELEASE_PRIVATE_KEY).empty()) return;
    releases_ = std::make_unique<test::TempDir>();
    made_ = make_release("1.0.0", *releases_ / "old") && make_release("1.10.0", *releases_ / "new");
  }
  static void TearDownTestSuite() { releases_.reset(); }
  void SetUp() override {
    ASSERT_FALSE(std::string(QEV_TEST_RELEASE_PRIVATE_KEY).empty())
        << "configure with QEV_RELEASE_PUBLIC_KEY and QEV_TEST_RELEASE_PRIVATE_KEY (scripts/test.sh does)";
    ASSERT_TRUE(made_) << "the releases could not be made";
  }
  static fs::path old_release() { return *releases_ / "old"; }
  static fs::path new_release() { return *releases_ / "new"; }

  static std::unique_ptr<test::TempDir> releases_;
  static bool made_;
};

std::unique_ptr<test::TempDir> SelfUpdateTest::releases_;
bool SelfUpdateTest::made_ = false;

// The 1.0.0 portable zip unpacked under `home` as a user would; its folder.
fs::path install_old_release(const fs::path& zip, const fs::path& home) {
  fs::create_directories(home / "apps");
  ProcessOptions unzip;
  unzip.argv = {"unzip", "-q", zip.string(), "-d", (home / "apps").string()};
  EXPECT_TRUE(run_process(unzip).exited_with(0));
  return home / "apps/portable";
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

TEST_F(SelfUpdateTest, APortableInstallationUpdatesItselfAndStartsTheNewVersion) {
  test::TempDir root;
  // Installed as a user would: the portable zip unpacked under the home folder.
  const fs::path home = root / "home";
  const fs::path installed = install_old_release(old_release() / "QEVEncoderPortable_1.0.0.zip", home);
  root.write("home/apps/portable/my-notes.txt", "kept");

  test::HttpsTestServer service;
  service.serve_folder("/", (new_release() / "service").string());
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
TEST_F(SelfUpdateTest, ADebianInstallationInstallsThePackageAndStartsTheUsersCopy) {
  test::TempDir root;
  const fs::path home = root / "home";
  fs::create_directories(home);
  fs::create_directories(root / "work");
  fs::create_directories(root / "opt/qev_encoder");
  fs::copy_file(fs::path(QEV_PORTABLE_DIR) / "QEV_Encoder_Updater", root / "opt/qev_encoder/QEV_Encoder_Updater");
  const std::string log = (root / "commands").string();
  test::write_script(root, "bin/pkexec", "echo \"pkexec $*\" >> \"" + log + "\"");

  test::HttpsTestServer service;
  service.serve_folder("/", (new_release() / "service").string());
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

// Each case serves a copy of the newer release's service tree with one thing
// changed; the real updater of the installed 1.0.0 must refuse it, say why,
// and leave the installation as it was.
TEST_F(SelfUpdateTest, ReleasesWhoseSignaturesDoNotHoldInstallNothing) {
  const std::string linux_dir = "latest/linux";
  const std::string new_zip = linux_dir + "/portable/QEVEncoderPortable_1.10.0.zip";
  const fs::path old_zip = old_release() / "service" / linux_dir / "portable/QEVEncoderPortable_1.0.0.zip";
  const test::ReleaseKeyPair stranger = test::make_release_key_pair();
  const std::string refusal = "The update's signature does not verify: nothing was installed.";
  const struct {
    std::string name;
    std::function<void(const fs::path& tree)> tamper;
    std::string said;
  } cases[] = {
      {"unsigned version text", [&](const fs::path& tree) { fs::remove(tree / linux_dir / "current_version.txt.sig"); },
       refusal},
      {"unsigned archive", [&](const fs::path& tree) { fs::remove(tree / (new_zip + ".sig")); }, refusal},
      {"archive signed by another key",
       [&](const fs::path& tree) {
         std::ofstream(tree / (new_zip + ".sig"), std::ios::binary | std::ios::trunc)
             << test::sign_release(stranger.private_pem, test::read_file(tree / new_zip));
       },
       refusal},
      {"the newer archive with the older one's signature",
       [&](const fs::path& tree) {
         fs::copy_file(fs::path(old_zip.string() + ".sig"), tree / (new_zip + ".sig"),
                       fs::copy_options::overwrite_existing);
       },
       refusal},
      {"the older signed archive served as the newer",
       [&](const fs::path& tree) {
         fs::copy_file(old_zip, tree / new_zip, fs::copy_options::overwrite_existing);
         fs::copy_file(fs::path(old_zip.string() + ".sig"), tree / (new_zip + ".sig"),
                       fs::copy_options::overwrite_existing);
       },
       "The update holds version 1.0.0, not the version 1.10.0 it was offered as: nothing was installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    const fs::path home = root / "home";
    const fs::path installed = install_old_release(old_release() / "QEVEncoderPortable_1.0.0.zip", home);
    const std::string program_before = test::read_file(installed / "QEV_Encoder_Portable");
    fs::copy(new_release() / "service", root / "service", fs::copy_options::recursive);
    c.tamper(root / "service");

    test::HttpsTestServer service;
    service.serve_folder("/", (root / "service").string());
    ProcessOptions options;
    options.argv = {(installed / "QEV_Encoder_Updater").string()};
    options.working_directory = installed.string();
    options.set_env = {
        {"HOME", home.string()}, {"QEV_SERVICE_BASE_URL", service.base_url()}, {"QEV_CA_BUNDLE", service.ca_bundle()}};
    options.merge_stderr = true;
    Expected<ChildProcess> updater = ChildProcess::start(options);
    ASSERT_TRUE(updater) << updater.error();
    // The window stays open after a refusal: the updater is ended here once
    // it has said why (or after a generous deadline).
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    updater->read_lines(
        [&](std::string_view line) {
          said += std::string(line) + "\n";
          return line.find("nothing was installed.") == std::string_view::npos;
        },
        [&] { return std::chrono::steady_clock::now() < deadline; });
    const bool ended_by_itself = updater->has_ended();
    updater->kill();
    updater->wait();
    EXPECT_FALSE(ended_by_itself) << "the window closed\n" << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;

    EXPECT_EQ(test::read_file(installed / "current_version.txt"), "1.0.0");
    EXPECT_TRUE(test::read_file(installed / "QEV_Encoder_Portable") == program_before) << "the program was replaced";
    EXPECT_FALSE(fs::exists(installed / "QEVEncoderPortable_Update.zip"));
    EXPECT_TRUE(running(installed / "QEV_Encoder_Portable").empty()) << "a program was started";
  }
}

}  // namespace
}  // namespace qev
