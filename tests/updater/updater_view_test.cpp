// The updater's window under a real X server, driven by the real update flow.

#include "updater/updater_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/https_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_display.h"
#include "tk/tk_bridge.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh interpreter and window, so message boxes recorded by one test cannot show
// up in another.
class UpdaterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = test::open_test_window();
    // GTEST_FAIL returns from SetUp, and gtest then skips the test body but still runs TearDown,
    // where resetting the null pointers does nothing.
    if (!bridge_) GTEST_FAIL();
    window_ = std::make_unique<UpdaterWindow>(*bridge_);
    bridge_->eval(R"tcl(
      proc ::tk_messageBox {args} { lappend ::asked $args; return ok }
      set ::asked {}
    )tcl");
  }
  void TearDown() override {
    // The window was built on a reference to the bridge, so it goes first.
    window_.reset();
    bridge_.reset();
  }
  // Once the window is destroyed, Tk's commands are gone with it.
  bool window_exists() { return bridge_->eval("expr {[catch {winfo exists .} shown] ? 0 : $shown}") == "1"; }
  std::string status() { return bridge_->call({kUpdaterStatusLabel, "cget", "-text"}); }
  // Runs the event loop until the window is gone or the limit passes.
  void run_events_for(std::chrono::milliseconds limit) {
    // Pending events are handled without waiting, so the short sleep keeps this loop from spinning
    // until a timer falls due.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && window_exists()) {
      bridge_->process_pending_events();
      std::this_thread::sleep_for(10ms);
    }
  }

  std::unique_ptr<TkBridge> bridge_;
  std::unique_ptr<UpdaterWindow> window_;
};

TEST_F(UpdaterWindowTest, OneStatusLineInItsFontAndPaddingUnderItsTitle) {
  EXPECT_EQ(bridge_->call({"wm", "title", "."}), "QEV Encoder Updater");
  EXPECT_EQ(status(), "Checking for updates...");
  EXPECT_EQ(bridge_->call({"font", "actual", bridge_->call({kUpdaterStatusLabel, "cget", "-font"}), "-size"}), "12");
  const std::string packing = bridge_->call({"pack", "info", kUpdaterStatusLabel});
  EXPECT_NE(packing.find("-padx 20 -pady 20"), std::string::npos) << packing;
  EXPECT_EQ(bridge_->call({"winfo", "children", "."}), kUpdaterStatusLabel) << "no other controls";

  window_->show_status("Downloading new version...");
  EXPECT_EQ(status(), "Downloading new version...");
  window_->error_box("Download Error", "Failed to download the update.");
  // The outer braces are the single recorded box; the inner ones appear because Tcl quotes list
  // elements that contain spaces.
  EXPECT_EQ(bridge_->call({"set", "::asked"}),
            "{-type ok -icon error -title {Download Error} -message {Failed to download the update.}}");
}

TEST_F(UpdaterWindowTest, ADownloadsProgressShowsUnderTheStatusLineOnlyWhileItRuns) {
  window_->show_status("Downloading new version...");
  window_->show_progress("12.3 MB of 80.0 MB (15%)");
  EXPECT_EQ(bridge_->call({"pack", "slaves", "."}), std::string(kUpdaterStatusLabel) + " " + kUpdaterProgressLabel);
  EXPECT_EQ(bridge_->call({kUpdaterProgressLabel, "cget", "-text"}), "12.3 MB of 80.0 MB (15%)");
  // No events are processed between show_progress and this check, so show_progress itself must get
  // the label mapped.
  EXPECT_EQ(bridge_->call({"winfo", "ismapped", kUpdaterProgressLabel}), "1") << "drawn while the flow runs on";
  window_->show_progress("80.0 MB of 80.0 MB (100%)");
  EXPECT_EQ(bridge_->call({kUpdaterProgressLabel, "cget", "-text"}), "80.0 MB of 80.0 MB (100%)");
  EXPECT_EQ(status(), "Downloading new version...");
  window_->show_progress("");
  // An unpacked label would still be listed among the children, so this holds only if the progress
  // label is destroyed.
  EXPECT_EQ(bridge_->call({"winfo", "children", "."}), kUpdaterStatusLabel);
}

TEST_F(UpdaterWindowTest, ATimerRunsFromTheEventLoopAndNeverAfterTheWindowClosed) {
  bool ran = false;
  window_->after(50ms, [&] { ran = true; });
  EXPECT_FALSE(ran);
  // The window stays open, so this runs the full 500 ms, well past the 50 ms timer.
  run_events_for(500ms);
  EXPECT_TRUE(ran);

  bool late = false;
  window_->after(100ms, [&] { late = true; });
  window_->close();
  EXPECT_FALSE(window_exists());
  bridge_->process_pending_events();
  // Sleeping 200 ms takes the 100 ms timer past its due time, so the next round of events would
  // run it if closing had left it pending.
  std::this_thread::sleep_for(200ms);
  bridge_->process_pending_events();
  EXPECT_FALSE(late);
}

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
  // Returns as soon as the flow closes the window; 20 s is only the upper limit.
  run_events_for(20s);
  // ::asked is a plain Tcl variable, so it can still be read after the window is destroyed.
  EXPECT_EQ(bridge_->call({"set", "::asked"}),
            "{-type ok -icon error -title Error -message {Unable to fetch remote version.}}");
  EXPECT_FALSE(window_exists());
}

}  // namespace
}  // namespace qev
