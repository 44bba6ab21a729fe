// Every dialog the window and the updater open, other than the Queue tab's,
// shown by Tk itself and answered through its own widgets, under a real X
// server. Other tests may stand in for a dialog; these may not.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/video_encoder_app.h"
#include "reporting/report_views.h"
#include "tests/support/app_window.h"
#include "tests/support/https_test_server.h"
#include "tests/support/release_signing.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_dialogs.h"
#include "ui/settings_tabs_view.h"
#include "ui/themes.h"
#include "ui/themes_view.h"
#include "updater/updater_view.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using test::TkDialogs;

// Fixture for dialogs that really open. A test first tells dialogs_ how to answer, then invokes
// the button or menu entry that opens the dialog, and afterwards reads what was shown through
// only_new_dialog. The order matters: a modal dialog holds up the invoke until it is closed, so an
// answer arranged later would come too late.
class RealDialogsTest : public test::AppWindowTest {
 protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is checked here
    // before bridge_ is dereferenced.
    if (HasFatalFailure()) return;
    fs::create_directories(dir_ / "home");
    dialogs_ = std::make_unique<TkDialogs>(*bridge_);
  }
  // dialogs_ is still null if SetUp gave up early. Its problems are read first, while everything
  // still exists; then the application goes before the helper that watches its dialogs.
  void TearDown() override {
    if (dialogs_) {
      EXPECT_EQ(dialogs_->problems(), "");
    }
    app_.reset();
    dialogs_.reset();
  }
  // Not part of SetUp, so that a test can set environment variables or a server first. A test that
  // signs its own release passes the matching public key.
  void start_app(const std::string& release_key = built_in_release_key()) {
    window_.start(release_key);
    bridge_->eval("update");
  }

  // A Tk text widget keeps a newline of its own at the end; "end-1c" leaves it out.
  std::string status() { return bridge_->call({app_->views()->paths().status_tab, "get", "1.0", "end-1c"}); }
  void press(const std::string& button) { bridge_->call({button, "invoke"}); }
  // Tk matches the label as a glob pattern against the whole entry, so "Update App" does not find
  // "Update App (offline)". A label holding *, ? or [ would need escaping.
  void choose_in_menu(const std::string& menu, const std::string& label) {
    bridge_->call({menu, "invoke", bridge_->call({menu, "index", label})});
  }
  // Runs the window's events until `done` holds; false after a generous deadline.
  bool events_until(const std::function<bool()>& done) { return test::events_until(*bridge_, done); }
  // The one dialog answered since the last call: its kind, title and details.
  TkDialogs::Shown only_new_dialog() {
    // answered() holds every dialog since the start of the test, so the new one is found by count:
    // with seen_ at 1, exactly 2 are expected now. Without any dialog an empty Shown is returned,
    // and the caller's checks fail instead of back() being called on an empty list.
    const auto shown = dialogs_->answered();
    EXPECT_EQ(shown.size(), seen_ + 1) << "one dialog, answered";
    seen_ = shown.size();
    return shown.empty() ? TkDialogs::Shown{} : shown.back();
  }

  // Set while the fixture is constructed, thus before SetUp creates the folder it names, and
  // restored only after TearDown has ended the application.
  test::ScopedEnv home_{"HOME", (dir_ / "home").string()};
  std::unique_ptr<TkDialogs> dialogs_;
  size_t seen_ = 0;
};

TEST_F(RealDialogsTest, ForceStopAsksForConfirmationInAMessageBox) {
  start_app();
  const std::string& force_stop = app_->layout().force_stop_button;
  // Icon, message and the buttons offered, not the one pressed: the same list is expected after
  // "no" and after "yes".
  const Strings question{"question", "Are you sure you want to force stop immediately?", "no", "yes"};

  dialogs_->press_in_message_box("no");
  press(force_stop);
  auto box = only_new_dialog();
  EXPECT_EQ(box.kind, "message");
  EXPECT_EQ(box.title, "Force Stop");
  EXPECT_EQ(box.details, question);
  EXPECT_FALSE(app_->run_flags().force_stopping);
  EXPECT_EQ(status(), "");

  dialogs_->press_in_message_box("yes");
  press(force_stop);
  box = only_new_dialog();
  EXPECT_EQ(box.details, question);
  EXPECT_TRUE(app_->run_flags().force_stopping);
  EXPECT_EQ(status(), "💥 Force stopping immediately...\n");
}

TEST_F(RealDialogsTest, BrowseFillsTheEntryFromTheFolderChooserUnlessItIsCancelled) {
  start_app();
  const auto& layout = app_->layout();
  // The brackets and the space would be command substitution and a word break if the path were
  // ever evaluated as Tcl source.
  fs::create_directories(dir_ / "videos [1]");
  fs::create_directories(dir_ / "out");
  app_->encoder_settings().source_folder.set("/typed/by/hand");

  // An empty string is what Tk's folder chooser returns when cancelled.
  dialogs_->choose_folder("");
  press(layout.source_browse);
  EXPECT_EQ(app_->encoder_settings().source_folder.get(), "/typed/by/hand");
  dialogs_->choose_folder((dir_ / "videos [1]").string());
  press(layout.source_browse);
  EXPECT_EQ(app_->encoder_settings().source_folder.get(), (dir_ / "videos [1]").string());
  EXPECT_EQ(bridge_->call({layout.source_entry, "get"}), (dir_ / "videos [1]").string());
  dialogs_->choose_folder((dir_ / "out").string());
  press(layout.dest_browse);
  EXPECT_EQ(app_->encoder_settings().dest_folder.get(), (dir_ / "out").string());
  EXPECT_EQ(bridge_->call({layout.dest_entry, "get"}), (dir_ / "out").string());
  // Asked without a title of its own.
  for (const auto& shown : dialogs_->answered()) {
    EXPECT_EQ(shown.kind, "folder");
    EXPECT_EQ(shown.title, "Choose Directory");
  }
  // The cancelled chooser counts as well: two for the source, one for the destination.
  EXPECT_EQ(dialogs_->answered().size(), 3U);
}

TEST_F(RealDialogsTest, CleanupWithBothSwitchesOffStillAsksForAFolderAndRenamesNothing) {
  start_app();
  ASSERT_FALSE(app_->encoder_settings().cleanup_rename_files.get());
  ASSERT_FALSE(app_->encoder_settings().cleanup_rename_folders.get());
  // Folder and file both end in "_converted", so renaming either one would make the path checked
  // below disappear.
  dir_.write("tree/show_converted/ep1_converted.mkv", "1");
  const std::string before = status();
  dialogs_->choose_folder((dir_ / "tree").string());
  press(app_->tabs()->paths().run_cleanup_button);
  const auto chooser = only_new_dialog();
  EXPECT_EQ(chooser.kind, "folder");
  EXPECT_EQ(chooser.title, "Select folder to clean");
  // The closing line need not be there when the button returns, so events are run until it shows.
  ASSERT_TRUE(events_until([&] { return status().find("✅ Manual cleanup complete.") != std::string::npos; }));
  EXPECT_EQ(status().substr(before.size()), "✅ Manual cleanup complete.\n");
  EXPECT_TRUE(fs::exists(dir_ / "tree/show_converted/ep1_converted.mkv"));

  // Cancelled: no cleanup at all.
  dialogs_->choose_folder("");
  press(app_->tabs()->paths().run_cleanup_button);
  only_new_dialog();
  ASSERT_TRUE(events_until([&] { return status().find("⚠️ Cleanup cancelled") != std::string::npos; }));
  // Still measured from before the first cleanup, so both lines are expected and nothing between
  // them.
  EXPECT_EQ(status().substr(before.size()),
            "✅ Manual cleanup complete.\n⚠️ Cleanup cancelled: no folder selected.\n");
}

TEST_F(RealDialogsTest, UpdateWhileOfflineShowsTheOfflineNotice) {
  // The tests' service is a loopback port where nothing listens.
  start_app();
  // Fatal, because the menu entry chosen below carries "(offline)" in its label.
  ASSERT_TRUE(app_->offline);
  dialogs_->press_in_message_box("ok");
  choose_in_menu(app_->layout().main_menu, "Update App (offline)");
  const auto box = only_new_dialog();
  EXPECT_EQ(box.kind, "message");
  EXPECT_EQ(box.title, "Offline");
  EXPECT_EQ(box.details,
            (Strings{"information",
                     "Server is currently unavailable (502/503/504). Update is disabled in offline mode.", "ok"}));
  EXPECT_EQ(bridge_->call({"winfo", "exists", "."}), "1");
}

TEST_F(RealDialogsTest, AnUpdaterMissingOrUnableToStartIsReportedInAnErrorBox) {
  test::HttpsTestServer server;
  const test::ReleaseKeyPair key = test::make_release_key_pair();
  server.answer("/latest/linux/current_version.txt", test::HttpsTestServer::reply(200, "2.1.0"));
  server.answer("/latest/linux/current_version.txt.sig",
                test::HttpsTestServer::reply(200, test::sign_release(key.private_pem, "2.1.0")));
  server.answer("/api/log_usage.php", test::HttpsTestServer::reply(200, "ok"));
  // Both variables must be in place before start_app, since whether the service is reachable is
  // settled by the time it returns.
  const test::ScopedEnv base_url{"QEV_SERVICE_BASE_URL", server.base_url()};
  const test::ScopedEnv ca_bundle{"QEV_CA_BUNDLE", server.ca_bundle()};
  start_app(key.public_pem);
  ASSERT_FALSE(app_->offline);
  bool ended = false;
  // Takes the place of the real ending, so that an update going ahead would be noticed in `ended`.
  app_->end_for_update = [&] { ended = true; };
  fs::create_directories(dir_ / "links");
  // The updater is looked for beside this path. The folder is empty for the first attempt; for the
  // second it holds a file that is found but cannot be run.
  app_->invoked_as = (dir_ / "links/QEV_Encoder_Portable").string();

  dialogs_->press_in_message_box("ok");
  choose_in_menu(app_->layout().main_menu, "Update App");
  auto box = only_new_dialog();
  EXPECT_EQ(box.title, "Updater Not Found");
  EXPECT_EQ(box.details, (Strings{"error", "The updater tool is missing.", "ok"}));

  dir_.write("links/QEV_Encoder_Updater", "#!/bin/sh\nexit 0\n");  // not executable
  dialogs_->press_in_message_box("ok");
  choose_in_menu(app_->layout().main_menu, "Update App");
  box = only_new_dialog();
  EXPECT_EQ(box.title, "Update Failed");
  ASSERT_EQ(box.details.size(), 3U);
  EXPECT_EQ(box.details[0], "error");
  // The system's reason follows the first line, so only its telling part is compared.
  EXPECT_TRUE(box.details[1].starts_with("Unable to start updater.\n")) << box.details[1];
  EXPECT_NE(box.details[1].find("Permission denied"), std::string::npos) << box.details[1];
  EXPECT_FALSE(ended);
}

TEST_F(RealDialogsTest, TheThemeEditorTakesAColourFromTheColourChooser) {
  start_app();
  choose_in_menu(app_->layout().themes_menu, "Edit Custom Theme...");
  bridge_->eval("update");
  const std::string editor = ThemesView::kEditorWindow;
  ASSERT_EQ(bridge_->call({"winfo", "exists", editor}), "1");
  // The editor's widgets are found by grid position: in each row used here, column 1 is the swatch
  // and column 2 its button.
  const auto cell = [&](int row, int column) {
    return bridge_->call({"grid", "slaves", editor, "-row", std::to_string(row), "-column", std::to_string(column)});
  };
  const std::string swatch = cell(0, 1);
  const std::string choose = cell(0, 2);
  const std::string before = bridge_->call({swatch, "cget", "-background"});
  const std::string title = "Pick color for " + std::string(kThemeColourKeys[0].label);

  dialogs_->choose_colour("");
  press(choose);
  auto chooser = only_new_dialog();
  EXPECT_EQ(chooser.kind, "colour");
  EXPECT_EQ(chooser.title, title);
  ASSERT_EQ(chooser.details.size(), 1U);
  // Compared as RGB values, because one colour can be spelt in several ways: "white" and "#ffffff"
  // both give 65535 65535 65535.
  EXPECT_EQ(bridge_->call({"winfo", "rgb", ".", chooser.details[0]}), bridge_->call({"winfo", "rgb", ".", before}))
      << chooser.details[0] << " is not the row's colour " << before;
  EXPECT_EQ(bridge_->call({swatch, "cget", "-background"}), before);

  dialogs_->choose_colour("#123456");
  press(choose);
  chooser = only_new_dialog();
  EXPECT_EQ(chooser.title, title);
  EXPECT_EQ(bridge_->call({swatch, "cget", "-background"}), "#123456");
  // The editor keeps its hold on the window once the chooser is gone.
  EXPECT_EQ(bridge_->call({"grab", "current"}), editor);
}

// Needs no start_app: the updater's window is built directly on the fixture's bridge, and
// error_box returns once "ok" has been pressed.
TEST_F(RealDialogsTest, TheUpdatersErrorBox) {
  UpdaterWindow window(*bridge_);
  dialogs_->press_in_message_box("ok");
  window.error_box("Download Error", "Failed to download the update.");
  const auto box = only_new_dialog();
  EXPECT_EQ(box.kind, "message");
  EXPECT_EQ(box.title, "Download Error");
  EXPECT_EQ(box.details, (Strings{"error", "Failed to download the update.", "ok"}));
}

}  // namespace
}  // namespace qev
