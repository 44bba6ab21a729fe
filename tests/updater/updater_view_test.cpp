// The updater's window under a real X server, driven by the real update flow.

#include "updater/updater_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/https_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/updater/updater_window_fixture.h"
#include "tk/tk_bridge.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::UpdaterWindowFlowTest;
using test::UpdaterWindowTest;
using Box = UpdaterWindowFlowTest::Box;

// Each check asks Tk itself through the bridge, not the window object, so it covers what the
// widgets really hold after construction and after each call.
TEST_F(UpdaterWindowTest, OneStatusLineInItsFontAndPaddingUnderItsTitle) {
  EXPECT_EQ(bridge_->call({"wm", "title", "."}), "QEV Encoder Updater");
  EXPECT_EQ(status(), "Checking for updates...");
  // `font actual` resolves whatever font description the label carries, so the size compared is
  // the one Tk settled on.
  EXPECT_EQ(bridge_->call({"font", "actual", bridge_->call({kUpdaterStatusLabel, "cget", "-font"}), "-size"}), "12");
  const std::string packing = bridge_->call({"pack", "info", kUpdaterStatusLabel});
  EXPECT_NE(packing.find("-padx 20 -pady 20"), std::string::npos) << packing;
  EXPECT_EQ(bridge_->call({"winfo", "children", "."}), kUpdaterStatusLabel) << "no other controls";

  window_->show_status("Downloading new version...");
  EXPECT_EQ(status(), "Downloading new version...");
  window_->error_box("Download Error", "Failed to download the update.");
  EXPECT_EQ(bridge_->call({"set", "::asked"}),
            "{-type ok -icon error -title {Download Error} -message {Failed to download the update.}}");
}

TEST_F(UpdaterWindowTest, ADownloadsProgressShowsUnderTheStatusLineOnlyWhileItRuns) {
  window_->show_status("Downloading new version...");
  window_->show_progress("12.3 MB of 80.0 MB (15%)");
  EXPECT_EQ(bridge_->call({"pack", "slaves", "."}), std::string(kUpdaterStatusLabel) + " " + kUpdaterProgressLabel);
  EXPECT_EQ(bridge_->call({kUpdaterProgressLabel, "cget", "-text"}), "12.3 MB of 80.0 MB (15%)");
  // No events are processed between show_progress and this line, so the label can be mapped only
  // if show_progress itself lets Tk draw.
  EXPECT_EQ(bridge_->call({"winfo", "ismapped", kUpdaterProgressLabel}), "1") << "drawn while the flow runs on";
  window_->show_progress("80.0 MB of 80.0 MB (100%)");
  EXPECT_EQ(bridge_->call({kUpdaterProgressLabel, "cget", "-text"}), "80.0 MB of 80.0 MB (100%)");
  EXPECT_EQ(status(), "Downloading new version...");
  // An empty text takes the label away. `winfo children` also lists widgets that are merely
  // unpacked, so the next check passes only if the label was destroyed.
  window_->show_progress("");
  EXPECT_EQ(bridge_->call({"winfo", "children", "."}), kUpdaterStatusLabel);
}

TEST_F(UpdaterWindowTest, ATimerRunsFromTheEventLoopAndNeverAfterTheWindowClosed) {
  bool ran = false;
  window_->after(50ms, [&] { ran = true; });
  // Still false here: the callback must wait for the event loop and not run inside after().
  EXPECT_FALSE(ran);
  run_events_for(500ms);
  EXPECT_TRUE(ran);

  bool late = false;
  // The timer is pending when the window closes. The 200 ms sleep makes its 100 ms overdue before
  // events are processed a second time, so a timer that survived close() would fire there and set
  // the flag. The bridge is still alive at that point, so its events can still be processed.
  window_->after(100ms, [&] { late = true; });
  window_->close();
  EXPECT_FALSE(window_exists());
  bridge_->process_pending_events();
  std::this_thread::sleep_for(200ms);
  bridge_->process_pending_events();
  EXPECT_FALSE(late);
}

// This uses the plain window fixture and builds its own environment. The updater sits below the
// home folder, and the version request gets a 503.
TEST_F(UpdaterWindowTest, WithoutARemoteVersionTheFlowShowsTheErrorBoxAndClosesTheWindow) {
  test::HttpsTestServer server;
  server.answer("/latest/linux/current_version.txt", test::HttpsTestServer::reply(503, ""));
  test::TempDir dir;
  fs::create_directories(dir / "home/app");
  UpdaterEnvironment env;
  env.updater_path = (dir / "home/app/QEV_Encoder_Updater").string();
  env.home = (dir / "home").string();
  env.working_dir = (dir / "home/app").string();
  env.service = {server.base_url(), server.ca_bundle()};
  env.proc_root = dir.str();  // no process table: nothing to stop here
  UpdateFlow flow(env, *window_);
  window_->after(kFlowStartDelay, [&] { flow.perform_update(); });
  // Returns as soon as the window is gone; the 20 s are only an upper bound. The timer's callback
  // holds `flow` by reference, so `flow` has to stay in scope while events run.
  run_events_for(20s);
  EXPECT_EQ(bridge_->call({"set", "::asked"}),
            "{-type ok -icon error -title Error -message {Unable to fetch remote version.}}");
  EXPECT_FALSE(window_exists());
}

TEST_F(UpdaterWindowFlowTest, APortableUpdateThatFailsEndsInItsBoxAndLeavesTheFolderAsItWas) {
  using test::HttpsTestServer;
  // 200 padding bytes at 20 ms each take 4 s, four times the 1000 ms the fixture allows for an
  // answer. Each single gap is short, so only a limit on the headers as a whole can end this
  // download.
  auto trickled = HttpsTestServer::reply(200, "PK");
  trickled.headers = {{"X-Padding", std::string(200, 'p')}};
  trickled.delay_between_header_bytes = 20ms;  // a byte well within the stall limit, the head in 4 s
  const std::string download_error = "Failed to download the update.";
  // Each case installs its own answer for the archive just before its run. The "not a zip" text is
  // signed, so it gets as far as extraction. The generated archives hold 3 MiB against the
  // fixture's limit of 1 MiB, once with the length announced and once chunked, where the excess
  // shows only while reading.
  const struct {
    const char* name;
    std::function<void()> serve;
    Box box;
    std::string status;
  } cases[] = {
      {"an archive the zip library rejects",
       [&] { serve_signed(kZipPath, "not a zip"); },
       {"Update Error", "The update could not be completed: " +
                            (portable() / "QEVEncoderPortable_Update.zip").string() + ": Not a zip archive"},
       "Extracting update..."},
      {"an archive over the limit, announced",
       [&] { server_.answer(kZipPath, HttpsTestServer::generated(3 << 20, false)); },
       {"Download Error", download_error},
       "Download failed: The download is larger than 1 MiB, more than any release of this program"},
      {"an archive over the limit, chunked",
       [&] { server_.answer(kZipPath, HttpsTestServer::generated(3 << 20, true)); },
       {"Download Error", download_error},
       "Download failed: The download is larger than 1 MiB, more than any release of this program"},
      {"headers that trickle",
       [&] { server_.answer(kZipPath, trickled); },
       {"Download Error", download_error},
       "Download failed: Read timed out: no answer's headers within 1 s"},
  };
  put_old_portable();
  serve_signed("/latest/linux/current_version.txt", "2.0");
  // Taken once, before the loop: every case has to bring the folder back to this same list, so
  // leftovers of one case also fail the ones after it.
  const std::vector<std::string> before = entries(portable());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    // Keeps the flow's messages out of the test log; the captured text is dropped. GoogleTest
    // allows one stderr capture at a time, so each must be ended before the next begins.
    testing::internal::CaptureStderr();
    const std::vector<Box> boxes = run_flow(portable_environment());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(boxes, std::vector<Box>{c.box});
    EXPECT_TRUE(window_exists()) << "the window stays open";
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(entries(portable()), before) << "nothing downloaded, unpacked or staged is left";
    // entries() compares names only, so a replaced file would go unnoticed without reading its
    // content.
    EXPECT_EQ(test::read_file(portable() / "ffmpeg"), "old ffmpeg");
  }
}

// The same 4 s of headers against the 1 s limit, now on the version text. It ends like the 503
// answer, with the box and a closed window, whereas a failed download leaves the window open.
TEST_F(UpdaterWindowFlowTest, AVersionTextThatTricklesIsNoVersion) {
  auto trickled = test::HttpsTestServer::reply(200, "2.0");
  trickled.headers = {{"X-Padding", std::string(200, 'p')}};
  trickled.delay_between_header_bytes = 20ms;
  server_.answer("/latest/linux/current_version.txt", trickled);
  put_old_portable();
  EXPECT_EQ(run_flow(portable_environment()), std::vector<Box>{Box("Error", "Unable to fetch remote version.")});
  EXPECT_FALSE(window_exists());
}

TEST_F(UpdaterWindowFlowTest, ADebianUpdateThatFailsEndsInItsBoxNamingThePackageToInstallByHand) {
  const std::string by_hand = "\nTo install it, run this in a terminal:\nsudo dpkg -i ";
  // In the first case PATH holds dpkg-deb alone, so neither way to gain root can be found. In the
  // second, `sudo` is a script that reports success without installing anything, and the package
  // is built without program files, so the flow passes the install step and fails while making the
  // per-user copy.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> path;  // the only programs on PATH
    std::vector<std::pair<std::string, std::string>> package;
    std::string title;
    std::string text_before_command;
    std::string status_begins;
  } cases[] = {
      {"neither sudo nor pkexec",
       {real_dpkg_deb()},
       {{"QEV_Encoder_Portable", "#!/bin/sh\n"}},
       "Install Error",
       "Failed to install the update.",
       "Installation failed: cannot run sudo: "},
      {"installed, but the per-user copy cannot be made",
       {real_dpkg_deb(), {"sudo", "exit 0"}},
       {},
       "Update Error",
       "The update could not be completed: the package holds no opt/qev_encoder",
       "Preparing updated app..."},
  };
  serve_signed("/latest/linux/current_version.txt", "2.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_signed(kDebPath, package_of(c.package));
    only_on_path(c.path);
    testing::internal::CaptureStderr();
    const std::vector<Box> boxes = run_flow(debian_environment());
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, c.title);
    // The package's folder has a name not known beforehand, so the path is cut out of the message
    // and the full text is rebuilt from it. If the command is missing, the path is empty and the
    // comparison below fails.
    const fs::path package = named_package(boxes[0].second);
    EXPECT_EQ(boxes[0].second, c.text_before_command + by_hand + package.string());
    EXPECT_TRUE(window_exists());
    // rfind from position 0 matches only at the start, leaving the rest of the status, such as the
    // system's reason, open.
    EXPECT_EQ(status().rfind(c.status_begins, 0), 0u) << status();
    // Also deletes the package's folder, so nothing after this may read the package.
    expect_only_the_named_package(package);
    EXPECT_FALSE(fs::exists(dir_ / "home/QEV_Encoder"));
    EXPECT_FALSE(fs::exists(dir_ / "home/.qev_encoder_version"));
    EXPECT_TRUE(fs::is_empty(dir_ / "work"));
  }
}

// A full disk while the update is unpacked, into the portable folder or the
// per-user copy of a Debian installation: the box says so, and the old files
// are all there, with nothing beside them.
TEST_F(UpdaterWindowFlowTest, AFullDiskEndsInTheUpdateErrorBoxAndLeavesTheOldProgram) {
  // If the second mount is refused, the first is already recorded and TearDown detaches it.
  if (!mount_small_disk(portable()) || !mount_small_disk(dir_ / "home/QEV_Encoder")) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  }
  // The old files go in after mounting, since a mount would hide anything written to these folders
  // before.
  put_old_portable();
  dir_.write("home/QEV_Encoder/QEV_Encoder_Portable", "old copy");
  dir_.write("home/.qev_encoder_version", "1.0");
  serve_signed("/latest/linux/current_version.txt", "2.0");
  // Packs to a few kilobytes; unpacked, more than the disk holds.
  const std::string large(std::size_t{3} << 20, '\0');
  // The 3 MiB of zeros exceed the 2 MiB disk once unpacked, yet compress far below the 1 MiB
  // download limit, so the download succeeds and the failure comes from unpacking.
  serve_signed(kZipPath, zip_of({{"portable/current_version.txt", "2.0"}, {"portable/large.bin", large}}));
  serve_signed(kDebPath, package_of({{"QEV_Encoder_Portable", "new copy"}, {"large.bin", large}}));
  const std::string prefix = "The update could not be completed: ";
  const std::vector<std::string> portable_before = entries(portable());
  testing::internal::CaptureStderr();
  std::vector<Box> boxes = run_flow(portable_environment());
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, "Update Error");
  EXPECT_EQ(boxes[0].second.rfind(prefix, 0), 0u) << boxes[0].second;
  // The portable box carries the system's own text for ENOSPC, which shows the run failed for lack
  // of space and not for another reason.
  EXPECT_NE(boxes[0].second.find(std::strerror(ENOSPC)), std::string::npos) << boxes[0].second;
  EXPECT_EQ(entries(portable()), portable_before);
  EXPECT_EQ(test::read_file(portable() / "current_version.txt"), "1.0");

  // The `sudo` that does nothing lets the install step pass, so the run reaches the copy into the
  // second small disk.
  only_on_path({real_dpkg_deb(), {"sudo", "exit 0"}});
  const std::vector<std::string> copy_before = entries(dir_ / "home/QEV_Encoder");
  testing::internal::CaptureStderr();
  boxes = run_flow(debian_environment());
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, "Update Error");
  // dpkg-deb says why on standard error; the box names the step.
  EXPECT_EQ(boxes[0].second.rfind(prefix + "dpkg-deb -x ", 0), 0u) << boxes[0].second;
  expect_only_the_named_package(named_package(boxes[0].second));
  EXPECT_EQ(entries(dir_ / "home/QEV_Encoder"), copy_before) << "no staging folder, nothing half copied";
  EXPECT_EQ(test::read_file(dir_ / "home/QEV_Encoder/QEV_Encoder_Portable"), "old copy");
  // The recorded version must stay at 1.0 along with the old copy, though the install step itself
  // reported success.
  EXPECT_EQ(test::read_file(dir_ / "home/.qev_encoder_version"), "1.0");
}

}  // namespace
}  // namespace qev
