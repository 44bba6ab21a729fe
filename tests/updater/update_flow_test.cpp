// The updater's whole pass against a local HTTPS service: real downloads, real
// archives and packages, real files; only its window is a recorder here.

#include "updater/update_flow.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/process.h"
#include "tests/support/https_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsTestServer;
using Strings = std::vector<std::string>;

class RecordingUi : public UpdaterUi {
 public:
  void show_status(const std::string& text) override { statuses.push_back(text); }
  void show_progress(const std::string& text) override { progress.push_back(text); }
  void error_box(const std::string& title, const std::string& text) override { boxes.push_back(title + ": " + text); }
  void after(std::chrono::milliseconds delay, std::function<void()> then) override {
    timers.emplace_back(delay, std::move(then));
  }
  void close() override { closed = true; }

  Strings statuses;
  Strings progress;
  Strings boxes;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  bool closed = false;
};

unsigned mode_of(const fs::path& file) {
  struct stat info {};
  if (lstat(file.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A program stand-in that says where it was started from, so a test sees
// which one ran and that it ran.
std::string launcher_script(const fs::path& marker, const std::string& who) {
  return "#!/bin/sh\necho \"" + who + " $(pwd)\" > \"" + marker.string() + ".tmp\"; mv \"" + marker.string() +
         ".tmp\" \"" + marker.string() + "\"\n";
}

bool eventually_exists(const fs::path& file) {
  for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(50ms);
  return fs::exists(file);
}

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(work());
    fs::create_directories(root_ / "no-proc");
  }

  fs::path home() const { return root_ / "home"; }
  fs::path work() const { return home() / "apps/portable"; }
  fs::path launched() const { return root_ / "launched"; }

  UpdaterEnvironment environment(const fs::path& updater, const fs::path& working_dir) {
    UpdaterEnvironment env;
    env.updater_path = updater.string();
    env.home = home().string();
    env.working_dir = working_dir.string();
    env.service = {server_.base_url(), server_.ca_bundle()};
    // Other tests may run a program of that name: this pass stops none of them.
    env.proc_root = (root_ / "no-proc").string();
    env.limits = {5s, 5s};
    return env;
  }
  RecordingUi run_portable() {
    RecordingUi ui;
    UpdateFlow flow(environment(work() / "QEV_Encoder_Updater", work()), ui);
    flow.perform_update();
    return ui;
  }
  void serve_version(const std::string& text) {
    server_.answer("/latest/linux/current_version.txt", HttpsTestServer::reply(200, text));
  }
  void serve_zip(const std::string& version, const std::vector<test::ZipMember>& members) {
    const fs::path zip = root_ / ("served-" + version + ".zip");
    test::write_zip(zip.string(), members);
    server_.answer("/latest/linux/portable/QEVEncoderPortable_" + version + ".zip",
                   HttpsTestServer::reply(200, test::read_file(zip)));
  }

  test::TempDir root_;
  HttpsTestServer server_;
};

TEST_F(UpdateFlowTest, NothingNewerStartsTheProgramTwoSecondsLater) {
  // Versions compare by their numbers: 1.10 is newer than 1.9.
  for (const auto& [local, remote] : {std::pair{"2.0", "2.0\n"}, std::pair{"1.10", "1.9"}}) {
    SCOPED_TRACE(local);
    fs::remove(launched());
    root_.write("home/apps/portable/current_version.txt", local);
    test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
    serve_version(remote);
    RecordingUi ui;
    UpdateFlow flow(environment(work() / "QEV_Encoder_Updater", work()), ui);
    flow.perform_update();
    EXPECT_EQ(ui.statuses, Strings{"You already have the latest version."});
    ASSERT_EQ(ui.timers.size(), 1u);
    EXPECT_EQ(ui.timers[0].first, 2000ms);
    EXPECT_FALSE(ui.closed) << "the window lives while it waits";
    ui.timers[0].second();
    EXPECT_EQ(ui.statuses.back(), "Launching app...");
    EXPECT_TRUE(ui.closed);
    ASSERT_TRUE(eventually_exists(launched()));
    EXPECT_EQ(test::read_file(launched()), "old " + work().string() + "\n");
    EXPECT_TRUE(ui.boxes.empty());
  }
}

TEST_F(UpdateFlowTest, AProgramThatCannotStartIsSaidAndTheWindowClosesAllTheSame) {
  root_.write("home/apps/portable/current_version.txt", "2.0");
  root_.write("home/apps/portable/QEV_Encoder_Portable", "not executable");
  serve_version("2.0");
  RecordingUi ui;
  UpdateFlow flow(environment(work() / "QEV_Encoder_Updater", work()), ui);
  flow.perform_update();
  ASSERT_EQ(ui.timers.size(), 1u);
  ui.timers[0].second();
  EXPECT_EQ(ui.statuses, (Strings{"You already have the latest version.", "Launching app...",
                                  "Failed to launch app: Permission denied"}));
  EXPECT_TRUE(ui.closed);
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(UpdateFlowTest, WithoutARemoteVersionItSaysSoAndStartsNothing) {
  const struct {
    const char* name;
    HttpsTestServer::Response answer;
    Strings statuses;
  } cases[] = {
      {"service unavailable", HttpsTestServer::reply(503, ""), {"Failed to get remote version: Server error 503"}},
      {"empty version text", HttpsTestServer::reply(200, " \n"), {}},  // the first status is still showing
      {"a page instead of a version",
       HttpsTestServer::reply(200, "<!DOCTYPE html>\n<html><body>Not here</body></html>\n"),
       {"The service's version text is not a version."}},
      {"blanks and line feeds inside",
       HttpsTestServer::reply(200, "2.0 beta\n2.1"),
       {"The service's version text is not a version."}},
  };
  test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  for (const auto& c : cases) {
    server_.answer("/latest/linux/current_version.txt", c.answer);
    RecordingUi ui = run_portable();
    EXPECT_EQ(ui.statuses, c.statuses) << c.name;
    EXPECT_EQ(ui.boxes, Strings{"Error: Unable to fetch remote version."}) << c.name;
    EXPECT_TRUE(ui.closed) << c.name;
    EXPECT_TRUE(ui.timers.empty()) << c.name;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(launched()));
}

TEST(UpdaterEnvironmentTest, ItsOwnAbsolutePathOrNoStartAtAll) {
  EXPECT_EQ(UpdaterEnvironment::of_this_process().updater_path, fs::read_symlink("/proc/self/exe").string());
  test::TempDir dir;
  fs::create_symlink("some/where/QEV_Encoder_Updater", dir / "relative");
  const struct {
    std::string link;
    std::string reason;
  } cases[] = {
      {(dir / "missing").string(), "No such file or directory"},
      {(dir / "relative").string(), "not an absolute path"},
  };
  for (const auto& c : cases) {
    try {
      UpdaterEnvironment::of_this_process(c.link.c_str());
      ADD_FAILURE() << c.link << " gave a path";
    } catch (const UpdaterStartError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot find the updater's own path: " + c.link + ": " + c.reason);
    }
  }
}

TEST_F(UpdateFlowTest, APortableUpdateReplacesTheProgramFilesAndStartsTheNewProgram) {
  root_.write("home/apps/portable/current_version.txt", "1.9\n");
  root_.write("home/apps/portable/ffmpeg", "old ffmpeg");
  root_.write("home/apps/portable/keep.txt", "mine");
  root_.write("home/apps/portable/lib/old.txt", "old library");
  test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  serve_version("1.10");
  serve_zip("1.10", {{"portable/QEV_Encoder_Portable", launcher_script(launched(), "new"), 0644},
                     {"portable/ffmpeg", "new ffmpeg", 0600},
                     {"portable/ffprobe", "new ffprobe", 0644},
                     {"portable/lib/extra.txt", "new library", 0777},
                     {"beside.txt", "not part of the program"}});

  RecordingUi ui = run_portable();
  EXPECT_EQ(ui.statuses,
            (Strings{"Update found: v1.10", "Downloading new version...", "Extracting update...", "Launching app..."}));
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_TRUE(ui.closed);
  ASSERT_TRUE(eventually_exists(launched()));
  EXPECT_EQ(test::read_file(launched()), "new " + work().string() + "\n");

  EXPECT_EQ(test::read_file(work() / "ffmpeg"), "new ffmpeg");
  for (const char* program : {"QEV_Encoder_Portable", "ffmpeg", "ffprobe"}) {
    EXPECT_EQ(mode_of(work() / program), 0755u) << program;
  }
  // The archive's modes are not applied; other files keep what unpacking gave them.
  const mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(mode_of(work() / "lib/extra.txt"), 0666u & ~mask);
  EXPECT_EQ(test::read_file(work() / "keep.txt"), "mine");
  EXPECT_EQ(test::read_file(work() / "lib/old.txt"), "old library");
  EXPECT_FALSE(fs::exists(work() / "beside.txt"));
  EXPECT_FALSE(fs::exists(work() / "QEVEncoderPortable_Update.zip"));
  EXPECT_EQ(test::read_file(work() / "current_version.txt"), "1.10");
}

TEST_F(UpdateFlowTest, AFailedDownloadKeepsTheWindowOpenAndLeavesEverythingAsItWas) {
  root_.write("home/apps/portable/current_version.txt", "1.0");
  root_.write("home/apps/portable/ffmpeg", "old ffmpeg");
  serve_version("2.0");
  const std::string url = "/latest/linux/portable/QEVEncoderPortable_2.0.zip";
  const struct {
    const char* name;
    HttpsTestServer::Response answer;
    std::string status_prefix;
  } cases[] = {
      {"not there", HttpsTestServer::reply(404, "no"), "Download failed: HTTP error 404"},
      {"cut short", HttpsTestServer::cut_short("PK partial", 4096), "Download failed: "},
      {"cut short without a length", HttpsTestServer::cut_short_without_length("PK partial"), "Download failed: "},
  };
  for (const auto& c : cases) {
    server_.answer(url, c.answer);
    RecordingUi ui = run_portable();
    ASSERT_EQ(ui.statuses.size(), 3u) << c.name;
    EXPECT_EQ(ui.statuses[1], "Downloading new version...");
    EXPECT_EQ(ui.statuses[2].rfind(c.status_prefix, 0), 0u) << ui.statuses[2];
    EXPECT_EQ(ui.boxes, Strings{"Download Error: Failed to download the update."}) << c.name;
    EXPECT_FALSE(ui.closed) << c.name;
    EXPECT_FALSE(fs::exists(work() / "QEVEncoderPortable_Update.zip")) << c.name;
    EXPECT_EQ(test::read_file(work() / "ffmpeg"), "old ffmpeg") << c.name;
    EXPECT_EQ(test::read_file(work() / "current_version.txt"), "1.0") << c.name;
    EXPECT_TRUE(ui.progress.empty() || ui.progress.back().empty()) << "progress left showing";
  }
}

TEST(DownloadProgressTextTest, BytesAndPercentOrOnlyBytesWithoutALength) {
  const struct {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    const char* text;
  } cases[] = {
      {0, 80'000'000, "0.0 MB of 80.0 MB (0%)"},
      {12'345'678, 80'000'000, "12.3 MB of 80.0 MB (15%)"},
      {80'000'000, 80'000'000, "80.0 MB of 80.0 MB (100%)"},
      {2'000'000'000'000, 4'000'000'000'000, "2000000.0 MB of 4000000.0 MB (50%)"},  // no overflow
      {0, 0, "0.0 MB of 0.0 MB (100%)"},
      {5'250'000, std::nullopt, "5.2 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_progress_text(c.received, c.total), c.text) << c.received;
}

TEST_F(UpdateFlowTest, TheDownloadsProgressIsShownThrottledAndRemovedAfterIt) {
  root_.write("home/apps/portable/current_version.txt", "1.0");
  test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  serve_version("2.0");
  // Does not pack smaller: each byte from a simple generator.
  std::string noise(300000, '\0');
  std::uint32_t state = 1;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  const fs::path zip = root_ / "served.zip";
  test::write_zip(zip.string(), {{"portable/noise.bin", noise}});
  HttpsTestServer::Response slow = HttpsTestServer::reply(200, test::read_file(zip));
  slow.chunk_size = 100000;
  slow.delay_between_chunks = kProgressInterval + 50ms;
  server_.answer("/latest/linux/portable/QEVEncoderPortable_2.0.zip", slow);
  const std::string size = fmt::format("{:.1f} MB", static_cast<double>(fs::file_size(zip)) / 1e6);

  RecordingUi ui = run_portable();
  EXPECT_TRUE(ui.closed);
  ASSERT_GE(ui.progress.size(), 3u) << "a text before the end, the last one, and none";
  EXPECT_EQ(ui.progress.back(), "");
  EXPECT_EQ(ui.progress[ui.progress.size() - 2], size + " of " + size + " (100%)");
  EXPECT_NE(ui.progress.front().find(" of " + size + " ("), std::string::npos) << ui.progress.front();
  // curl hands the body over in many more pieces than the four waits allow
  // texts for.
  EXPECT_LE(ui.progress.size(), 6u) << testing::PrintToString(ui.progress);
}

TEST_F(UpdateFlowTest, AHostileArchiveWritesNothingOutsideTheProgramFolderAndNoLinks) {
  root_.write("home/apps/portable/current_version.txt", "1.0");
  root_.write("outside/system-ffmpeg", "the system's ffmpeg");
  fs::create_symlink(root_ / "outside/system-ffmpeg", work() / "ffmpeg");  // a folder linked to the system's tools
  test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  serve_version("2.0");
  serve_zip("2.0", {{"portable/../../escaped.txt", "x"},
                    {"/absolute.txt", "x"},
                    {"portable/ffprobe", (root_ / "outside/planted").string(), 0777, true},
                    {"portable/ffmpeg", "new ffmpeg", 0755},
                    {"portable/current_version.txt", "2.0"}});
  RecordingUi ui = run_portable();
  EXPECT_TRUE(ui.closed) << (ui.statuses.empty() ? "" : ui.statuses.back());
  EXPECT_FALSE(fs::exists(home() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
  EXPECT_FALSE(fs::exists("/absolute.txt"));
  EXPECT_FALSE(fs::exists(root_ / "outside/planted"));
  EXPECT_FALSE(fs::is_symlink(work() / "ffprobe"));
  // The link in the program folder was replaced as a link: the system's file is untouched.
  EXPECT_FALSE(fs::is_symlink(work() / "ffmpeg"));
  EXPECT_EQ(test::read_file(work() / "ffmpeg"), "new ffmpeg");
  EXPECT_EQ(test::read_file(root_ / "outside/system-ffmpeg"), "the system's ffmpeg");
}

TEST_F(UpdateFlowTest, ADamagedArchiveStopsTheFlowWithItsReasonOnStandardError) {
  root_.write("home/apps/portable/current_version.txt", "1.0");
  serve_version("2.0");
  server_.answer("/latest/linux/portable/QEVEncoderPortable_2.0.zip", HttpsTestServer::reply(200, "not a zip"));
  testing::internal::CaptureStderr();
  RecordingUi ui = run_portable();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ui.statuses.back(), "Extracting update...");
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_FALSE(ui.closed) << "the window stays open with the last status";
  EXPECT_FALSE(said.empty());
  EXPECT_EQ(test::read_file(work() / "current_version.txt"), "1.0");
}

TEST_F(UpdateFlowTest, AFullDiskLeavesTheOldInstallationWorkingAndTheNextRunUpdatesIt) {
  const fs::path small = home() / "apps/small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=30m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  test::write_script(root_, "home/apps/small/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  const std::string old_program = test::read_file(small / "QEV_Encoder_Portable");
  const unsigned old_mode = mode_of(small / "QEV_Encoder_Portable");
  root_.write("home/apps/small/current_version.txt", "1.0\n");
  root_.write("home/apps/small/ffmpeg", "old ffmpeg");
  const auto entries = [&] {
    Strings names;
    for (const auto& entry : fs::directory_iterator(small)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const Strings before = entries();
  serve_version("2.0");
  // Packs to a few kilobytes; unpacked, more than the disk holds.
  serve_zip("2.0", {{"portable/QEV_Encoder_Portable", launcher_script(launched(), "new"), 0644},
                    {"portable/ffmpeg", "new ffmpeg"},
                    {"portable/large.bin", std::string(std::size_t{40} << 20, '\0')}});
  const auto run = [&] {
    RecordingUi ui;
    UpdateFlow flow(environment(small / "QEV_Encoder_Updater", small), ui);
    flow.perform_update();
    return ui;
  };

  testing::internal::CaptureStderr();
  const RecordingUi full = run();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(std::strerror(ENOSPC)), std::string::npos) << said;
  EXPECT_EQ(full.statuses.back(), "Extracting update...");
  EXPECT_FALSE(full.closed);
  EXPECT_EQ(test::read_file(small / "QEV_Encoder_Portable"), old_program);
  EXPECT_EQ(mode_of(small / "QEV_Encoder_Portable"), old_mode);
  EXPECT_EQ(test::read_file(small / "ffmpeg"), "old ffmpeg");
  EXPECT_EQ(test::read_file(small / "current_version.txt"), "1.0\n");
  Strings after_failure = entries();
  std::erase(after_failure, "QEVEncoderPortable_Update.zip");  // the download may stay
  EXPECT_EQ(after_failure, before) << "nothing added, the staging folder gone";

  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=100m"), 0) << std::strerror(errno);
  const RecordingUi roomy = run();
  EXPECT_TRUE(roomy.closed) << roomy.statuses.back();
  EXPECT_EQ(test::read_file(small / "current_version.txt"), "2.0");
  EXPECT_EQ(fs::file_size(small / "large.bin"), std::size_t{40} << 20);
  EXPECT_EQ(mode_of(small / "QEV_Encoder_Portable"), 0755u);
  ASSERT_TRUE(eventually_exists(launched()));
  EXPECT_EQ(test::read_file(launched()), "new " + small.string() + "\n");
}

// Debian mode: the package goes through stand-ins for sudo and dpkg (a test
// may not install anything), and the real dpkg-deb unpacks it.
class DebianUpdateTest : public UpdateFlowTest {
 protected:
  void SetUp() override {
    UpdateFlowTest::SetUp();
    fs::create_directories(root_ / "work");
    const std::string log = (root_ / "commands").string();
    test::write_script(root_, "bin/sudo", "echo \"sudo $*\" >> \"" + log + "\"; exec \"$@\"");
    test::write_script(root_, "bin/dpkg",
                       "echo \"dpkg $*\" >> \"" + log + "\"; exit $(cat \"" + (root_ / "dpkg-status").string() + "\")");
    test::write_script(root_, "bin/dpkg-deb", "echo \"dpkg-deb $*\" >> \"" + log + "\"; exec /usr/bin/dpkg-deb \"$@\"");
    root_.write("dpkg-status", "0");
    old_path_ = std::getenv("PATH");
    setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
    serve_package("1.0");
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  void serve_package(const std::string& version) {
    const fs::path stage = root_ / "stage";
    root_.write("stage/DEBIAN/control", "Package: qev-encoder\nVersion: " + version +
                                            "\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
                                            "Description: test package\n");
    test::write_script(root_, "stage/opt/qev_encoder/QEV_Encoder_Portable", launcher_script(launched(), "packaged"));
    root_.write("stage/opt/qev_encoder/ffmpeg", "packaged ffmpeg");
    root_.write("stage/opt/qev_encoder/current_version.txt", version);
    ProcessOptions build;
    build.argv = {"/usr/bin/dpkg-deb", "--root-owner-group", "--build", stage.string(), (root_ / "p.deb").string()};
    ASSERT_TRUE(run_process(build).exited_with(0));
    server_.answer("/latest/linux/installer/QEVEncoder_DEB_" + version + ".zip",
                   HttpsTestServer::reply(200, test::read_file(root_ / "p.deb")));
    serve_version(version);
  }
  RecordingUi run_debian() {
    RecordingUi ui;
    UpdateFlow flow(environment("/opt/qev_encoder/QEV_Encoder_Updater", root_ / "work"), ui);
    EXPECT_EQ(flow.paths().mode, UpdaterMode::Debian);
    flow.perform_update();
    return ui;
  }

  std::string old_path_;
};

TEST_F(DebianUpdateTest, InstallsThePackageAndAPerUserCopyThenStartsIt) {
  // No version file yet: "0", so the service's version counts as newer.
  RecordingUi ui = run_debian();
  EXPECT_EQ(ui.statuses, (Strings{"Update found: v1.0", "Downloading new version...", "Installing update...",
                                  "Preparing updated app...", "Launching app..."}));
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_TRUE(ui.closed);
  const fs::path extract = root_ / "work/temp_update_extract";
  EXPECT_EQ(test::read_file(root_ / "commands"),
            "sudo dpkg -i QEVEncoder_DEB_Update.deb\n"
            "dpkg -i QEVEncoder_DEB_Update.deb\n"
            "dpkg-deb -x QEVEncoder_DEB_Update.deb " +
                extract.string() + "\n");
  const fs::path copy = home() / "QEV_Encoder";
  EXPECT_EQ(test::read_file(copy / "ffmpeg"), "packaged ffmpeg");
  EXPECT_EQ(mode_of(copy / "ffmpeg"), 0755u);
  EXPECT_EQ(mode_of(copy / "QEV_Encoder_Portable"), 0755u);
  EXPECT_EQ(test::read_file(home() / ".qev_encoder_version"), "1.0");
  EXPECT_FALSE(fs::exists(extract));
  EXPECT_FALSE(fs::exists(root_ / "work/QEVEncoder_DEB_Update.deb"));
  ASSERT_TRUE(eventually_exists(launched()));
  EXPECT_EQ(test::read_file(launched()), "packaged " + (root_ / "work").string() + "\n");
}

TEST_F(DebianUpdateTest, ARefusedInstallShowsItsBoxAndGoesNoFurther) {
  root_.write("dpkg-status", "1");
  RecordingUi ui = run_debian();
  EXPECT_EQ(ui.statuses.back(), "Installation failed: sudo dpkg -i QEVEncoder_DEB_Update.deb exited with status 1");
  EXPECT_EQ(ui.boxes, Strings{"Install Error: Failed to install the update."});
  EXPECT_FALSE(ui.closed);
  EXPECT_FALSE(fs::exists(home() / "QEV_Encoder"));
  EXPECT_FALSE(fs::exists(home() / ".qev_encoder_version"));
}

}  // namespace
}  // namespace qev
