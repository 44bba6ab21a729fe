// The window's Paths frame and run buttons, driven as a user drives them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/video_encoder_app.h"
#include "queue/queue_view.h"
#include "reporting/report_views.h"
#include "tests/support/app_window.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_display.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunButtonsTest : public test::AppWindowTest {
 protected:
  void start_app() {
    // The program asks ffmpeg for its encoders at start; a test that sets no
    // encoder of its own gets the real one.
    window_.start();
    // Stand-ins for the two dialogs, which would wait for a person: they
    // record how they were asked and answer what the test says.
    bridge_->eval(R"tcl(
      proc ::tk_chooseDirectory {args} { lappend ::asked [list chooseDirectory {*}$args]; return $::answer }
      proc ::tk_messageBox {args} { lappend ::asked [list messageBox {*}$args]; return $::answer }
      set ::asked {}
    )tcl");
  }
  std::string text_of(const std::string& view) { return bridge_->call({view, "get", "1.0", "end-1c"}); }
  std::string status() { return text_of(app_->views()->paths().status_tab); }
  void press(const std::string& button) { bridge_->call({button, "invoke"}); }
  void answer(const std::string& value) { bridge_->call({"set", "::answer", value}); }

  // Runs the event loop, as the window does, until the run's worker is done.
  void run_event_loop_until_idle(std::chrono::seconds limit = 120s) {
    ASSERT_TRUE(test::events_until(
        *bridge_, [&] { return !app_->run_active(); }, limit))
        << "the run did not end";
  }
};

TEST_F(RunButtonsTest, TypedPathsAndStartEncodingConvertAFolder) {
  fs::create_symlink("/usr/bin/ffmpeg", dir_ / "app/ffmpeg");
  start_app();
  const auto& layout = app_->layout();
  fs::create_directories(dir_ / "my videos");
  ASSERT_TRUE(test::make_video_clip(dir_ / "my videos/clip [1].mp4", 1));

  bridge_->call({layout.source_entry, "insert", "end", (dir_ / "my videos").string()});
  bridge_->call({layout.dest_entry, "insert", "end", (dir_ / "out").string()});
  app_->encoder_settings().preset.set("ultrafast");
  EXPECT_EQ(app_->encoder_settings().source_folder.get(), (dir_ / "my videos").string());
  EXPECT_EQ(bridge_->call({layout.start_button, "cget", "-text"}), "Start Encoding");

  // An empty queue is filled from the Source folder and run as a queue.
  press(layout.start_button);
  run_event_loop_until_idle();

  EXPECT_TRUE(fs::exists(dir_ / "out/clip [1].mp4"));
  const std::string log = status();
  EXPECT_NE(log.find("🚚 Queue started.\n🕐 Waiting 0 seconds before encoding clip [1].mp4...\n"
                     "🎬 Now encoding: clip [1].mp4\n🎉 Queue finished.\n"),
            std::string::npos)
      << log;
  const auto& views = app_->views()->paths();
  EXPECT_NE(text_of(views.debug_tab).find("🧾 Prefilled queue with 1 file(s) from Source."), std::string::npos);
  EXPECT_NE(text_of(views.history_tab).find("clip [1].mp4:\n  Size: "), std::string::npos);
  EXPECT_NE(text_of(views.stats_tab).find("🗂️ Total Files Encoded: 1/1"), std::string::npos);
  EXPECT_EQ(bridge_->call({views.total_progress_percent_label, "cget", "-text"}), "100%");
  const auto items = app_->job_queue().items();
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].status, QueueStatus::Done);
  EXPECT_EQ(bridge_->call({app_->queue_view()->tree(), "set", std::to_string(items[0].id), "output"}),
            (dir_ / "out/clip [1].mp4").string());

  // With items but none pending, the same button runs the folder scan,
  // which finds the output there.
  press(layout.start_button);
  run_event_loop_until_idle();
  EXPECT_NE(status().find("⚠️ Skipping clip [1].mp4 – output already exists: "), std::string::npos);
  EXPECT_NE(status().find("🎉 All done.\n"), std::string::npos);
  EXPECT_EQ(bridge_->call({views.current_file_label, "cget", "-text"}), "Encoding complete.");
}

// "Simultaneous encodes:" at 2, set through its spin box: the label names both
// running files and each running row shows its own percent. The encoder holds
// each encode until the test has seen that, and then is the real one.
TEST_F(RunButtonsTest, TwoSimultaneousEncodesShowBothFilesAndARowPercentEach) {
  const fs::path gate = dir_ / "gate";
  {
    std::ofstream script(dir_ / "app/ffmpeg");
    script << "#!/bin/sh\ncase \"$*\" in *' -i '*) while [ ! -e '" << gate.string()
           << "' ]; do sleep 0.01; done;; esac\nexec /usr/bin/ffmpeg \"$@\"\n";
  }
  fs::permissions(dir_ / "app/ffmpeg", fs::perms::owner_all);
  start_app();
  fs::create_directories(dir_ / "videos");
  for (const std::string name : {"a.mp4", "b.mp4", "c.mp4"})
    ASSERT_TRUE(test::make_video_clip(dir_ / "videos" / name, 1));
  const auto& layout = app_->layout();
  bridge_->call({layout.source_entry, "insert", "end", (dir_ / "videos").string()});
  bridge_->call({layout.dest_entry, "insert", "end", (dir_ / "out").string()});
  app_->encoder_settings().preset.set("ultrafast");
  const std::string tree = app_->queue_view()->tree();
  // The Queue tab's page holds the tree's box; under "Max retries:" stands the spin box.
  const std::string page = bridge_->call({"winfo", "parent", bridge_->call({"winfo", "parent", tree})});
  const std::string simultaneous = bridge_->call({"grid", "slaves", page, "-row", "2", "-column", "4"});
  const std::string spin = simultaneous + ".spin";
  EXPECT_EQ(bridge_->call({simultaneous + ".label", "cget", "-text"}), "Simultaneous encodes:");
  bridge_->call({spin, "set", "2"});
  EXPECT_EQ(app_->encoder_settings().simultaneous_encodes.get(), 2);

  press(layout.start_button);
  const auto& views = app_->views()->paths();
  const auto rows_running = [&] {
    int with_percent = 0;
    for (const std::string& row : bridge_->call_list({tree, "children", ""})) {
      const std::string status = bridge_->call({tree, "set", row, "status"});
      if (status.starts_with("running ") && status.ends_with("%")) ++with_percent;
    }
    return with_percent;
  };
  ASSERT_TRUE(test::events_until(*bridge_, [&] {
    const std::string label = bridge_->call({views.current_file_label, "cget", "-text"});
    return (label == "Now encoding: a.mp4, b.mp4" || label == "Now encoding: b.mp4, a.mp4") && rows_running() == 2;
  })) << bridge_->call({views.current_file_label, "cget", "-text"});
  std::ofstream(gate) << "";
  run_event_loop_until_idle();

  for (const std::string name : {"a.mp4", "b.mp4", "c.mp4"}) {
    EXPECT_TRUE(fs::exists(dir_ / "out" / name)) << name;
    EXPECT_NE(text_of(views.history_tab).find(name + ":\n  Size: "), std::string::npos) << name;
  }
  EXPECT_NE(text_of(views.stats_tab).find("🗂️ Total Files Encoded: 3/3"), std::string::npos);
  EXPECT_NE(text_of(views.debug_tab).find("[a.mp4] "), std::string::npos);
  for (const QueueItem& item : app_->job_queue().items()) EXPECT_EQ(item.status, QueueStatus::Done) << item.src_path;
  EXPECT_EQ(rows_running(), 0);
}

TEST_F(RunButtonsTest, AnEmptyQueueWithNothingToAddGoesToTheFolderScan) {
  start_app();
  dir_.write("no videos/notes.txt", "x");
  dir_.write("a file.mp4", "x");
  const struct {
    const char* name;
    fs::path source;
    bool walked;         // the prefill walked it and said how many it added
    const char* status;  // what the folder-scan run writes then
  } cases[] = {
      {"a folder without a video", dir_ / "no videos", true, "🎉 All done.\n"},
      {"a file", dir_ / "a file.mp4", false, "🎉 All done.\n"},
      {"no such folder", dir_ / "nowhere", false, "❌ Source folder is invalid.\n"},
  };
  const std::string& debug_tab = app_->views()->paths().debug_tab;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string status_before = status();
    const std::string debug_before = text_of(debug_tab);
    app_->encoder_settings().source_folder.set(c.source.string());
    press(app_->layout().start_button);
    run_event_loop_until_idle();
    EXPECT_TRUE(app_->job_queue().empty());
    EXPECT_EQ(bridge_->call({app_->queue_view()->tree(), "children", ""}), "");
    EXPECT_EQ(status().substr(status_before.size()), c.status);
    const std::string debug = text_of(debug_tab).substr(debug_before.size());
    EXPECT_EQ(debug.find("🧾 Prefilled queue with 0 file(s) from Source.\n") != std::string::npos, c.walked) << debug;
    EXPECT_NE(debug.find("⏳ encode_worker started\n"), std::string::npos) << debug;
  }
}

TEST_F(RunButtonsTest, ThePrefillLeavesOutSampleClipsAndItsSkipRuleWarningIsSaidOnce) {
  start_app();
  app_->encoder_settings().preset.set("ultrafast");
  fs::create_directories(dir_ / "videos");
  ASSERT_TRUE(test::make_video_clip(dir_ / "videos/a.mp4", 1));
  fs::copy_file(dir_ / "videos/a.mp4", dir_ / "videos/sample_clip.mp4");
  app_->encoder_settings().source_folder.set((dir_ / "videos").string());
  const std::string& debug_tab = app_->views()->paths().debug_tab;

  press(app_->layout().start_button);
  // The walk is the run's, not the button's: the window goes on meanwhile,
  // and the run it starts is already at work.
  EXPECT_TRUE(app_->run_active());
  EXPECT_TRUE(app_->job_queue().empty());
  run_event_loop_until_idle();
  const auto items = app_->job_queue().items();
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].src_path, (dir_ / "videos/a.mp4").string());
  EXPECT_EQ(items[0].status, QueueStatus::Done);
  EXPECT_NE(text_of(debug_tab).find("🧾 Prefilled queue with 1 file(s) from Source.\n"), std::string::npos);
  EXPECT_EQ(status().find("sample_clip"), std::string::npos) << status();

  // A Source under a skipped folder: the prefill says so and adds nothing,
  // and the folder-scan run that follows does not say it again.
  bridge_->call({"::qev::queue_clear"});
  fs::create_directories(dir_ / "converted");
  fs::copy_file(dir_ / "videos/a.mp4", dir_ / "converted/b.mp4");
  app_->encoder_settings().source_folder.set((dir_ / "converted").string());
  const std::string status_before = status();
  const std::string debug_before = text_of(debug_tab);
  press(app_->layout().start_button);
  run_event_loop_until_idle();
  EXPECT_TRUE(app_->job_queue().empty());
  EXPECT_EQ(
      status().substr(status_before.size()),
      "⚠️ Source folder matches the skip rule \"converted\": no file under it will be encoded.\n🎉 All done.\n");
  const std::string debug = text_of(debug_tab).substr(debug_before.size());
  const auto prefilled = debug.find("🧾 Prefilled queue with 0 file(s) from Source.\n");
  ASSERT_NE(prefilled, std::string::npos) << debug;
  EXPECT_GT(debug.find("⏳ encode_worker started\n"), prefilled) << debug;
}

TEST_F(RunButtonsTest, AStartWhileARunIsActiveIsRefused) {
  // An encoder that keeps going until it is stopped.
  test::write_script(
      dir_, "app/ffmpeg",
      std::string(test::kListingsFromRealFfmpeg) + "while :; do echo 'frame=1 time=00:00:00.50'; sleep 0.05; done");
  start_app();
  fs::create_directories(dir_ / "v");
  ASSERT_TRUE(test::make_video_clip(dir_ / "v/a.mp4", 1));
  app_->encoder_settings().source_folder.set((dir_ / "v").string());

  const auto& layout = app_->layout();
  press(layout.start_button);
  // The encoder is running once its first line is in the debug log.
  while (text_of(app_->views()->paths().debug_tab).find("frame=1") == std::string::npos) {
    bridge_->process_pending_events();
  }
  // Neither button starts a second run, nor does Start Encoding touch the queue.
  press(layout.start_button);
  bridge_->call({"::qev::start_queue_thread"});
  const std::string refusal = "⚠️ A run is already in progress: wait for it to finish, or stop it first.\n";
  const std::string log = status();
  EXPECT_NE(log.find(refusal + refusal), std::string::npos) << log;
  EXPECT_EQ(app_->job_queue().items().size(), 1U);

  answer("yes");
  press(layout.force_stop_button);
  run_event_loop_until_idle();
  EXPECT_NE(status().find("💥 Force stopping immediately...\n"), std::string::npos);
  EXPECT_NE(status().find("💥 Force stop! Killing ffmpeg.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "v_converted/a.mp4"));
}

// "Max retries:" holding no whole number: a queue run goes by the last whole
// number a run before it went by, and says so once.
TEST_F(RunButtonsTest, TheLastValidRetryLimitIsKeptFromRunToRun) {
  start_app();
  app_->job_queue().add_file((dir_ / "gone.mp4").string(), "");
  const auto run_queue = [&](const std::string& max_retries) {
    app_->encoder_settings().max_retries.set_text(max_retries);
    app_->job_queue().retry_failed();
    bridge_->call({"::qev::start_queue_thread"});
    run_event_loop_until_idle();
    return app_->job_queue().items().at(0).attempts;
  };
  EXPECT_EQ(run_queue("0"), 1);
  EXPECT_EQ(run_queue("x"), 1);
  EXPECT_EQ(run_queue("y"), 1);
  const std::string debug = text_of(app_->views()->paths().debug_tab);
  for (const char* text : {"x", "y"}) {
    const std::string line = std::string("⚠️ Max retries \"") + text + "\" is not a whole number: using 0.\n";
    const auto at = debug.find(line);
    EXPECT_NE(at, std::string::npos) << debug;
    EXPECT_EQ(debug.find(line, at + 1), std::string::npos) << debug;
  }
}

TEST_F(RunButtonsTest, PauseSoftStopAndForceStopOnlySetTheirFlags) {
  start_app();
  const auto& layout = app_->layout();
  press(layout.pause_button);
  EXPECT_TRUE(app_->run_flags().paused);
  press(layout.pause_button);
  EXPECT_FALSE(app_->run_flags().paused);
  press(layout.soft_stop_button);
  EXPECT_TRUE(app_->run_flags().stopping);

  answer("no");
  press(layout.force_stop_button);
  EXPECT_FALSE(app_->run_flags().force_stopping);
  EXPECT_EQ(status(), "⏸️ Paused\n▶️ Resumed\n🛑 Stopping after current file...\n");
  EXPECT_EQ(bridge_->eval("lindex $::asked 0"),
            "messageBox -type yesno -icon question -title {Force Stop} -message {Are you sure you want to force stop "
            "immediately?}");
  answer("yes");
  press(layout.force_stop_button);
  EXPECT_TRUE(app_->run_flags().force_stopping);
  EXPECT_EQ(status(),
            "⏸️ Paused\n▶️ Resumed\n🛑 Stopping after current file...\n💥 Force stopping immediately...\n");
}

// "Soft Stop" while nothing runs only writes its line; the next start clears
// the flag, so the run does all its work instead of ending after one file.
TEST_F(RunButtonsTest, ASoftStopWithoutARunIsClearedByTheNextStart) {
  start_app();
  fs::create_directories(dir_ / "v");
  ASSERT_TRUE(test::make_video_clip(dir_ / "v/a.mp4", 1));
  ASSERT_TRUE(test::make_video_clip(dir_ / "v/b.mp4", 1));
  app_->encoder_settings().source_folder.set((dir_ / "v").string());
  app_->encoder_settings().preset.set("ultrafast");
  const auto& layout = app_->layout();
  press(layout.soft_stop_button);
  EXPECT_TRUE(app_->run_flags().stopping);
  EXPECT_EQ(status(), "🛑 Stopping after current file...\n");

  press(layout.start_button);
  EXPECT_FALSE(app_->run_flags().stopping);
  run_event_loop_until_idle();
  EXPECT_TRUE(fs::exists(dir_ / "v_converted/a.mp4"));
  EXPECT_TRUE(fs::exists(dir_ / "v_converted/b.mp4"));
  EXPECT_EQ(status().find("Soft stop"), std::string::npos) << status();
  EXPECT_TRUE(status().ends_with("🎉 Queue finished.\n")) << status();
}

// "Pause/Resume" while nothing runs sets the flag all the same, and no start
// clears it: the queue run starts and then holds before its first item until
// the button is pressed again.
TEST_F(RunButtonsTest, APauseWithoutARunHoldsTheQueueRunBeforeItsFirstItem) {
  start_app();
  fs::create_directories(dir_ / "v");
  ASSERT_TRUE(test::make_video_clip(dir_ / "v/a.mp4", 1));
  app_->encoder_settings().source_folder.set((dir_ / "v").string());
  app_->encoder_settings().preset.set("ultrafast");
  const auto& layout = app_->layout();
  press(layout.pause_button);
  press(layout.start_button);
  EXPECT_TRUE(app_->run_flags().paused);

  const auto started = std::chrono::steady_clock::now();
  while (status().find("🚚 Queue started.\n") == std::string::npos && std::chrono::steady_clock::now() - started < 60s) {
    bridge_->process_pending_events();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(status(), "⏸️ Paused\n🚚 Queue started.\n");
  // Whether it holds can only be seen over a while: the window runs on for
  // half a second, in which an unheld run takes its item at once.
  const auto held_from = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - held_from < 500ms) {
    bridge_->process_pending_events();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(app_->run_active());
  EXPECT_EQ(status(), "⏸️ Paused\n🚚 Queue started.\n");
  ASSERT_EQ(app_->job_queue().items().size(), 1U);
  EXPECT_EQ(app_->job_queue().items()[0].status, QueueStatus::Pending);

  press(layout.pause_button);
  run_event_loop_until_idle();
  EXPECT_TRUE(fs::exists(dir_ / "v_converted/a.mp4"));
  // The run goes on as soon as it sees the flag, maybe before the button's own line.
  EXPECT_TRUE(status().starts_with("⏸️ Paused\n🚚 Queue started.\n")) << status();
  EXPECT_NE(status().find("▶️ Resumed\n"), std::string::npos) << status();
  EXPECT_NE(status().find("🕐 Waiting 0 seconds before encoding a.mp4...\n"), std::string::npos) << status();
  EXPECT_TRUE(status().ends_with("🎉 Queue finished.\n")) << status();
}

TEST_F(RunButtonsTest, BrowseFillsTheEntryUnlessTheChooserIsCancelled) {
  start_app();
  const auto& layout = app_->layout();
  bridge_->call({layout.source_entry, "insert", "end", "/typed/by/hand"});
  answer("");
  press(layout.source_browse);
  EXPECT_EQ(app_->encoder_settings().source_folder.get(), "/typed/by/hand");
  answer("/chosen/folder [x]");
  press(layout.source_browse);
  EXPECT_EQ(app_->encoder_settings().source_folder.get(), "/chosen/folder [x]");
  EXPECT_EQ(bridge_->call({layout.source_entry, "get"}), "/chosen/folder [x]");
  press(layout.dest_browse);
  EXPECT_EQ(app_->encoder_settings().dest_folder.get(), "/chosen/folder [x]");
  EXPECT_EQ(bridge_->eval("lindex $::asked 0"), "chooseDirectory") << "no title and no start folder";
}

}  // namespace
}  // namespace qev
