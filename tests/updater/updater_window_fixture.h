#pragma once
// The updater's window on the test display, with Tk's message box replaced
// by a recorder of what it was asked to show, and the whole update flow run
// in it against the loopback service.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "tests/support/https_test_server.h"
#include "tests/support/release_signing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_display.h"
#include "tests/support/zip_builder.h"
#include "tk/tk_bridge.h"
#include "updater/update_flow.h"
#include "updater/updater_view.h"

namespace qev::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdaterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = test::open_test_window();
    if (!bridge_) GTEST_FAIL();
    window_ = std::make_unique<UpdaterWindow>(*bridge_);
    bridge_->eval(R"tcl(
      proc ::tk_messageBox {args} { lappend ::asked $args; return ok }
      set ::asked {}
    )tcl");
  }
  void TearDown() override {
    window_.reset();
    bridge_.reset();
  }
  // Once the window is destroyed, Tk's commands are gone with it.
  bool window_exists() { return bridge_->eval("expr {[catch {winfo exists .} shown] ? 0 : $shown}") == "1"; }
  std::string status() { return bridge_->call({kUpdaterStatusLabel, "cget", "-text"}); }
  // Runs the event loop until the window is gone or the limit passes.
  void run_events_for(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && window_exists()) {
      bridge_->process_pending_events();
      std::this_thread::sleep_for(10ms);
    }
  }

  std::unique_ptr<TkBridge> bridge_;
  std::unique_ptr<UpdaterWindow> window_;
};

// The whole update flow in the real window against the loopback service,
// each way out read from the box it shows (title and text, as
// tk_messageBox was given them) and from what is left on the disk.
class UpdaterWindowFlowTest : public UpdaterWindowTest {
 public:
  using Box = std::pair<std::string, std::string>;  // title, text

 protected:
  void SetUp() override {
    UpdaterWindowTest::SetUp();
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "work");
  }
  void TearDown() override {
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
    for (const fs::path& at : mounted_) umount2(at.c_str(), MNT_DETACH);
    UpdaterWindowTest::TearDown();
  }

  fs::path portable() const { return dir_ / "home/app"; }
  // A small tmpfs at `at`, or false where mounting is refused.
  bool mount_small_disk(const fs::path& at) {
    fs::create_directories(at);
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m") != 0) return false;
    mounted_.push_back(at);
    return true;
  }
  void put_old_portable() {
    dir_.write("home/app/current_version.txt", "1.0");
    dir_.write("home/app/ffmpeg", "old ffmpeg");
    test::write_script(dir_, "home/app/QEV_Encoder_Portable", "exit 0");
  }
  UpdaterEnvironment environment(const fs::path& updater, const fs::path& working_dir) const {
    UpdaterEnvironment env;
    env.updater_path = updater.string();
    env.home = (dir_ / "home").string();
    env.working_dir = working_dir.string();
    env.service = {server_.base_url(), server_.ca_bundle()};
    env.proc_root = dir_.str();  // no process table: nothing to stop here
    env.release_key = key_.public_pem;
    env.terminal = "";
    env.limits = {std::chrono::seconds(5), std::chrono::seconds(5)};
    env.limits.answer = 1000ms;
    env.limits.max_bytes = std::uint64_t{1} << 20;
    return env;
  }
  UpdaterEnvironment portable_environment() const {
    return environment(portable() / "QEV_Encoder_Updater", portable());
  }
  UpdaterEnvironment debian_environment() const {
    return environment("/opt/qev_encoder/QEV_Encoder_Updater", dir_ / "work");
  }
  void serve_signed(const std::string& path, const std::string& content) {
    server_.answer(path, test::HttpsTestServer::reply(200, content));
    server_.answer(path + ".sig", test::HttpsTestServer::reply(200, test::sign_release(key_.private_pem, content)));
  }
  std::string zip_of(const std::vector<test::ZipMember>& members) const {
    const fs::path zip = dir_ / "made.zip";
    test::write_zip(zip.string(), members);
    return test::read_file(zip);
  }
  static constexpr const char* kZipPath = "/latest/linux/portable/QEVEncoderPortable_2.0.zip";
  static constexpr const char* kDebPath = "/latest/linux/installer/QEVEncoder_DEB_2.0.zip";
  // A package of version 2.0; `program_files` go to /opt/qev_encoder.
  std::string package_of(const std::vector<std::pair<std::string, std::string>>& program_files) {
    const fs::path stage = dir_ / "stage";
    fs::remove_all(stage);
    dir_.write("stage/DEBIAN/control",
               "Package: qev-encoder\nVersion: 2.0\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
               "Description: test package\n");
    fs::create_directories(stage / "usr");
    for (const auto& [name, content] : program_files) dir_.write("stage/opt/qev_encoder/" + name, content);
    ProcessOptions build;
    build.argv = {"/usr/bin/dpkg-deb", "--root-owner-group", "--build", stage.string(), (dir_ / "p.deb").string()};
    build.set_env = {{"PATH", "/usr/bin:/bin"}};
    EXPECT_TRUE(run_process(build).exited_with(0));
    return test::read_file(dir_ / "p.deb");
  }
  // PATH is a private folder holding only these stand-ins (name, script).
  void only_on_path(const std::vector<std::pair<std::string, std::string>>& programs) {
    fs::remove_all(dir_ / "bin");
    fs::create_directories(dir_ / "bin");
    for (const auto& [name, script] : programs) test::write_script(dir_, "bin/" + name, script);
    if (old_path_.empty()) old_path_ = std::getenv("PATH");
    setenv("PATH", (dir_ / "bin").string().c_str(), 1);
  }
  static std::pair<std::string, std::string> real_dpkg_deb() {
    return {"dpkg-deb", "PATH=/usr/bin:/bin exec /usr/bin/dpkg-deb \"$@\""};
  }

  // Runs the flow as the updater does, from the window's event loop, until
  // it returns; the boxes it showed.
  std::vector<Box> run_flow(const UpdaterEnvironment& env) {
    bridge_->eval("set ::asked {}");
    UpdateFlow flow(env, *window_);
    bool returned = false;
    window_->after(kFlowStartDelay, [&] {
      flow.perform_update();
      returned = true;
    });
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!returned && std::chrono::steady_clock::now() < end && window_exists()) {
      bridge_->process_pending_events();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(returned) << "the flow never returned";
    std::vector<Box> boxes;
    for (const std::string& asked : bridge_->call_list({"set", "::asked"})) {
      std::vector<std::string> words = bridge_->call_list({"lrange", asked, "0", "end"});
      std::string title;
      std::string text;
      for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
        if (words[i] == "-title") title = words[i + 1];
        if (words[i] == "-message") text = words[i + 1];
      }
      boxes.emplace_back(title, text);
    }
    return boxes;
  }
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      names.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The package a box names for installing by hand: kept, alone in its
  // private folder.
  static fs::path named_package(const std::string& text) {
    const std::string command = "\nTo install it, run this in a terminal:\nsudo dpkg -i ";
    const auto at = text.find(command);
    return at == std::string::npos ? fs::path() : fs::path(text.substr(at + command.size()));
  }
  static void expect_only_the_named_package(const fs::path& package) {
    EXPECT_EQ(package.filename(), "QEVEncoder_DEB_Update.deb");
    EXPECT_EQ(package.parent_path().filename().string().rfind("qev-update-", 0), 0u) << package;
    EXPECT_TRUE(fs::is_regular_file(package)) << package;
    EXPECT_EQ(entries(package.parent_path()), std::vector<std::string>{"QEVEncoder_DEB_Update.deb"});
    std::error_code ec;
    fs::remove_all(package.parent_path(), ec);
  }

  test::ReleaseKeyPair key_ = test::make_release_key_pair();
  test::TempDir dir_;
  test::HttpsTestServer server_;
  std::string old_path_;
  std::vector<fs::path> mounted_;
};

}  // namespace qev::test
