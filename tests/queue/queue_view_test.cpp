// The Queue tab, driven as a user drives it, under a real X server: every
// button through its real path, every dialog through Tk's own.

#include "queue/queue_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "app/video_encoder_app.h"
#include "engine/probe/discovery.h"
#include "reporting/report_views.h"
#include "tests/support/app_window.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_dialogs.h"
#include "tests/support/tk_display.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

class QueueViewTest : public test::AppWindowTest {
 protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    if (HasFatalFailure()) return;
    window_.start();
    dialogs_ = std::make_unique<test::TkDialogs>(*bridge_);
    tv_ = app_->queue_view()->tree();
    bridge_->eval("update");
  }
  void TearDown() override {
    // Every answer prepared was asked for, and no other dialog showed.
    if (dialogs_) {
      EXPECT_EQ(dialogs_->problems(), "");
    }
    app_.reset();
    dialogs_.reset();
  }

  fs::path clip(const std::string& relative, const std::string& media = "clip.mp4") {
    fs::path file = dir_ / relative;
    fs::create_directories(file.parent_path());
    fs::copy_file(test::media(media), file);
    return file;
  }
  void press(const std::string& label) {
    for (const std::string& child : bridge_->call_list({"winfo", "children", page()})) {
      if (bridge_->call({"winfo", "class", child}) == "TButton" && bridge_->call({child, "cget", "-text"}) == label) {
        bridge_->call({child, "invoke"});
        return;
      }
    }
    ADD_FAILURE() << "no button " << label;
  }
  std::string page() const { return app_->views()->paths().queue_frame; }
  // The status log without its last line end.
  std::string debug_log() { return bridge_->call({app_->views()->paths().debug_tab, "get", "1.0", "end-1c"}); }
  std::string status() {
    std::string text = bridge_->call({app_->views()->paths().status_tab, "get", "1.0", "end-1c"});
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }
  std::vector<std::string> rows() { return bridge_->call_list({tv_, "children", ""}); }
  // Runs the window's events until `done` holds; false after a generous deadline.
  bool events_until(const std::function<bool()>& done) { return test::events_until(*bridge_, done); }
  // A double click of the first button on the middle of a row, as the
  // pointer makes it: two presses close together in time and place. Each
  // call is a second after the last, so two calls never make a triple click.
  void double_click(const std::string& row) {
    bridge_->eval("update");
    const auto box = bridge_->call_list({tv_, "bbox", row});
    ASSERT_EQ(box.size(), 4U) << row << " is not on screen";
    const std::string x = std::to_string(std::stoi(box[0]) + std::stoi(box[2]) / 2);
    const std::string y = std::to_string(std::stoi(box[1]) + std::stoi(box[3]) / 2);
    click_time_ += 1000;
    for (const long long time : {click_time_, click_time_ + 80}) {
      for (const char* event : {"<ButtonPress-1>", "<ButtonRelease-1>"}) {
        bridge_->call({"event", "generate", tv_, event, "-x", x, "-y", y, "-time", std::to_string(time)});
      }
    }
    bridge_->eval("update");
  }
  // Whether a row is drawn in the tree's visible area.
  bool on_screen(const std::string& row) { return !bridge_->call({tv_, "bbox", row}).empty(); }
  std::string cell(const std::string& row, const std::string& column) {
    return column == "#0" ? bridge_->call({tv_, "item", row, "-text"}) : bridge_->call({tv_, "set", row, column});
  }
  std::string tags(const std::string& row) { return bridge_->call({tv_, "item", row, "-tags"}); }
  void select(const std::vector<std::string>& ids) {
    std::vector<std::string> words{tv_, "selection", "set"};
    std::string list;
    for (const auto& id : ids) list += id + " ";
    words.push_back(list);
    bridge_->call(words);
  }
  std::vector<std::string> files_in_order() {
    std::vector<std::string> names;
    for (const auto& row : rows()) names.push_back(cell(row, "#0"));
    return names;
  }
  // Everything the tree keeps of its rows, in order, with the selection and the focus.
  std::string tree_state() {
    bridge_->eval(R"tcl(
      proc ::tree_state {tv} {
        set state [list selection [$tv selection] focus [$tv focus]]
        foreach row [$tv children {}] {
          lappend state $row [$tv item $row]
          foreach child [$tv children $row] { lappend state $child [$tv item $child] }
        }
        return $state
      }
    )tcl");
    return bridge_->call({"::tree_state", tv_});
  }
  // The state of rows made anew from the queue, as a fresh window would show it.
  std::string rebuilt_state() {
    bridge_->call({tv_, "delete", bridge_->call({tv_, "children", ""})});
    app_->queue_view()->_tv_refresh_all();
    return tree_state();
  }
  // Each item has its rows, in queue order, showing the item as it is in the
  // queue, striped by position and marked when it is being tried again.
  void expect_rows_show_the_queue(const std::string& when) {
    const std::vector<QueueItem> items = app_->job_queue().items();
    ASSERT_EQ(rows().size(), items.size()) << when;
    for (size_t i = 0; i < items.size(); ++i) {
      const QueueItem& item = items[i];
      const std::string row = std::to_string(item.id);
      ASSERT_EQ(rows()[i], row) << when;
      EXPECT_EQ(cell(row, "#0"), item.src_path.substr(item.src_path.rfind('/') + 1)) << when << " " << row;
      EXPECT_EQ(cell(row, "folder"), item.src_path.substr(0, item.src_path.rfind('/'))) << when << " " << row;
      EXPECT_EQ(cell(row, "status"), status_text(item.status)) << when << " " << row;
      EXPECT_EQ(cell(row, "attempts"), std::to_string(item.attempts)) << when << " " << row;
      EXPECT_EQ(cell(row, "dest"), item.dest_folder) << when << " " << row;
      EXPECT_EQ(cell(row, "output"), item.output_path.value_or("")) << when << " " << row;
      const bool retry = item.attempts > 1 || item.status == QueueStatus::Failed;
      EXPECT_EQ(tags(row), std::string(i % 2 == 0 ? "evenrow" : "oddrow") + (retry ? " retry" : ""))
          << when << " " << row;
      EXPECT_EQ(bridge_->call({tv_, "children", row}), row + "-details") << when;
      EXPECT_EQ(test::opened_details(*bridge_, tv_, row), _format_details_text(item)) << when << " " << row;
    }
  }

  std::unique_ptr<test::TkDialogs> dialogs_;
  // The Tk path of the tree. It is of no use once app_ has been reset, since the widget goes with
  // the application.
  std::string tv_;
  long long click_time_ = 100000;
};

TEST_F(QueueViewTest, TheTabIsLaidOutAsGiven) {
  // The columns' widths fit the window (queue_tab_layout_test.cpp).
  const struct {
    const char* column;
    const char* heading;
    const char* anchor;
  } columns[] = {{"#0", "File", "w"},
                 {"folder", "Folder", "w"},
                 {"status", "Status", "center"},
                 {"attempts", "Attempts", "center"},
                 {"dest", "Dest Folder", "w"},
                 {"output", "Output Path", "w"}};
  for (const auto& c : columns) {
    EXPECT_EQ(bridge_->call({tv_, "heading", c.column, "-text"}), c.heading);
    EXPECT_EQ(bridge_->call({tv_, "column", c.column, "-anchor"}), c.anchor);
  }
  EXPECT_EQ(bridge_->call({tv_, "cget", "-height"}), "10");
  EXPECT_EQ(bridge_->call({tv_, "cget", "-selectmode"}), "extended");
  // The tree sits in a box across the eight columns, with a bar to scroll it sideways.
  const std::string box = bridge_->call({"winfo", "parent", tv_});
  EXPECT_EQ(bridge_->call({"dict", "get", bridge_->call({"grid", "info", box}), "-columnspan"}), "8");
  EXPECT_NE(bridge_->call({tv_, "cget", "-xscrollcommand"}), "");

  const struct {
    const char* label;
    const char* row;
    const char* column;
    const char* sticky;
  } buttons[] = {{"Add Files…", "1", "0", "w"},       {"Add Folder…", "1", "1", "w"}, {"Remove", "1", "2", "w"},
                 {"Move Up", "1", "3", "w"},          {"Move Down", "1", "4", "w"},   {"Set Dest…", "1", "6", "e"},
                 {"Retry Failed", "2", "0", "w"},     {"Start Queue", "2", "1", "w"}, {"Clear Queue", "2", "2", "w"},
                 {"Sync Plan from UI", "2", "3", "w"}};
  for (const auto& b : buttons) {
    const std::string slaves = bridge_->call({"grid", "slaves", page(), "-row", b.row, "-column", b.column});
    ASSERT_FALSE(slaves.empty()) << b.label;
    EXPECT_EQ(bridge_->call({slaves, "cget", "-text"}), b.label);
    EXPECT_EQ(bridge_->call({"dict", "get", bridge_->call({"grid", "info", slaves}), "-sticky"}), b.sticky);
  }
  // Nothing saved, nothing offered: the restore button is not laid out.
  EXPECT_EQ(bridge_->call({"grid", "slaves", page(), "-row", "2", "-column", "6"}), "");
  // The spin box is the retry limit.
  const std::string retries = bridge_->call({"grid", "slaves", page(), "-row", "1", "-column", "5"});
  const std::string spin = retries + ".spin";
  EXPECT_EQ(bridge_->call({retries + ".label", "cget", "-text"}), "Max retries:");
  EXPECT_EQ(bridge_->call({spin, "cget", "-width"}), "3");
  bridge_->call({spin, "set", "5"});
  EXPECT_EQ(app_->encoder_settings().max_retries.get(), 5);

  press("Start Queue");
  EXPECT_EQ(status(), "⚠️ Queue is empty.");
}

TEST_F(QueueViewTest, AddedFilesShowTheirRowsAtOnceAndTheirDetailsWhenProbed) {
  const fs::path a = clip("in/sample_clip.mp4");
  const fs::path b = clip("in/b.mkv", "clip.mkv");
  std::ofstream(dir_ / "in/notes.txt") << "x";
  for (const char* other : {"c.flv", "d.avi", "e.webm", "f.mov"}) std::ofstream(dir_ / "in" / other) << "x";
  fs::create_directories(dir_ / "in/sub");
  app_->encoder_settings().dest_folder.set("  /out  ");
  dialogs_->choose_files({});
  press("Add Files…");  // cancelled
  EXPECT_TRUE(rows().empty());

  dialogs_->choose_files({a.string(), b.string(), (dir_ / "in/notes.txt").string()});
  press("Add Files…");
  const auto shown = dialogs_->answered();
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[1].title, "Select videos");
  // Several files at once, videos first.
  EXPECT_EQ(
      shown[1].details,
      (std::vector<std::string>{"File names:", "Video files (*.mp4,*.mkv,*.webm,*.mov,*.avi,...)", "All files (*.*)"}));
  // The video types cover every video extension, and nothing else shows.
  EXPECT_EQ(shown[1].listed,
            (std::vector<std::string>{"sub", "b.mkv", "c.flv", "d.avi", "e.webm", "f.mov", "sample_clip.mp4"}));

  // Rows at once; a sample clip is added here, as the chooser is explicit.
  ASSERT_EQ(rows().size(), 2U);
  const std::string first = rows()[0];
  EXPECT_EQ(cell(first, "#0"), "sample_clip.mp4");
  EXPECT_EQ(cell(first, "folder"), (dir_ / "in").string());
  EXPECT_EQ(cell(first, "status"), "pending");
  EXPECT_EQ(cell(first, "attempts"), "0");
  EXPECT_EQ(cell(first, "dest"), "/out");
  EXPECT_EQ(cell(first, "output"), "");
  EXPECT_EQ(tags(first), "evenrow");
  EXPECT_EQ(tags(rows()[1]), "oddrow");
  EXPECT_EQ(bridge_->call({tv_, "item", first, "-open"}), "0");
  EXPECT_EQ(bridge_->call({tv_, "item", first + "-details", "-text"}), "Details");
  EXPECT_EQ(tags(first + "-details"), "details");
  // The chosen file that is no video is said, not silently dropped.
  EXPECT_EQ(status(), "⚠️ Not a video type this run takes: " + (dir_ / "in/notes.txt").string());

  app_->queue_view()->wait_for_background_work();
  EXPECT_EQ(cell(first + "-details", "output"), "") << "a closed row's details hold no text";
  const std::string details = test::opened_details(*bridge_, tv_, first);
  EXPECT_TRUE(details.starts_with("   Input  ▶ codec=h264, res=160x120, br=")) << details;
  EXPECT_NE(details.find("kbps, fmt=mov   |   Output ▶ fmt=mp4, v=libx265:fast crf=22"), std::string::npos) << details;
  EXPECT_NE(test::opened_details(*bridge_, tv_, rows()[1]).find("fmt=matroska"), std::string::npos);

  // A double click shows and hides the details; on a details row or below
  // the last row it does nothing.
  bridge_->call({app_->views()->paths().tab_control, "select", page()});
  ASSERT_FALSE(on_screen(first + "-details"));
  double_click(first);
  EXPECT_EQ(bridge_->call({tv_, "item", first, "-open"}), "1");
  EXPECT_TRUE(on_screen(first + "-details"));
  EXPECT_EQ(cell(first + "-details", "output"), details);
  double_click(first + "-details");
  EXPECT_EQ(bridge_->call({tv_, "item", first, "-open"}), "1");
  double_click(first);
  EXPECT_EQ(bridge_->call({tv_, "item", first, "-open"}), "0");
  EXPECT_FALSE(on_screen(first + "-details"));
  const std::string last = rows().back();
  double_click(last);
  const std::string opened = tree_state();
  const auto box = bridge_->call_list({tv_, "bbox", last + "-details"});
  ASSERT_EQ(box.size(), 4U);
  const int below = std::stoi(box[1]) + 3 * std::stoi(box[3]);
  ASSERT_LT(below, std::stoi(bridge_->call({"winfo", "height", tv_})));
  for (int press = 0; press < 2; ++press) {
    bridge_->call({"event", "generate", tv_, "<ButtonPress-1>", "-x", "20", "-y", std::to_string(below), "-time",
                   std::to_string(click_time_ + 5000 + press * 80LL)});
    bridge_->call({"event", "generate", tv_, "<ButtonRelease-1>", "-x", "20", "-y", std::to_string(below), "-time",
                   std::to_string(click_time_ + 5000 + press * 80LL)});
  }
  EXPECT_EQ(tree_state(), opened);
}

// Camcorder and old-phone files: said and left out, or taken with the setting.
TEST_F(QueueViewTest, AddFolderAndAddFilesSayWhatTheyLeaveOutAndTakeMoreTypesWithTheSetting) {
  const fs::path mts = clip("card/00001.MTS");
  const fs::path phone = clip("card/phone.3gp");
  clip("card/sub/a.mp4");
  clip("card/sub/b.wmv");
  std::ofstream(dir_ / "card/a.srt") << "x";
  const struct {
    bool more_types;
    std::vector<std::string> names;
    std::string said;
  } cases[] = {
      {false,
       {"a.mp4"},
       "➕ Added 1 file(s) from folder.\nℹ️ Passed over 3 file(s) of video types this run does not take: .3gp 1, "
       ".mts 1, .wmv 1."},
      {true, {"00001.MTS", "a.mp4", "b.wmv", "phone.3gp"}, "➕ Added 4 file(s) from folder."},
  };
  for (const auto& c : cases) {
    press("Clear Queue");
    app_->encoder_settings().more_video_types.set(c.more_types);
    const std::size_t before = status().size();
    const std::size_t debug_before = debug_log().size();
    dialogs_->choose_folder((dir_ / "card").string());
    press("Add Folder…");
    app_->queue_view()->wait_for_background_work();
    EXPECT_TRUE(status().ends_with(c.said)) << status();
    EXPECT_EQ(status().find("a.srt", before), std::string::npos) << status();
    std::vector<std::string> names = files_in_order();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    // The debug log names each file passed over.
    EXPECT_EQ(debug_log().find("Passed over: " + mts.string(), debug_before) != std::string::npos, !c.more_types)
        << debug_log();

    press("Clear Queue");
    dialogs_->choose_files({mts.string(), phone.string(), (dir_ / "card/a.srt").string()});
    press("Add Files…");
    const std::string said = status().substr(before);
    EXPECT_NE(said.find("⚠️ Not a video type this run takes: " + (dir_ / "card/a.srt").string()), std::string::npos)
        << said;
    EXPECT_EQ(said.find("⚠️ Not a video type this run takes: " + mts.string()) != std::string::npos, !c.more_types)
        << said;
    EXPECT_EQ(said.find("⚠️ Not a video type this run takes: " + phone.string()) != std::string::npos,
              !c.more_types)
        << said;
    EXPECT_EQ(rows().size(), c.more_types ? 2U : 0U);
  }
}

TEST_F(QueueViewTest, FilesChosenInTheChooserAreEncodedByStartQueue) {
  const fs::path source = clip("in/a.mp4");
  app_->encoder_settings().preset.set("ultrafast");
  dialogs_->choose_files({source.string()});
  press("Add Files…");
  ASSERT_EQ(rows().size(), 1U);
  press("Start Queue");
  ASSERT_TRUE(events_until([&] { return !app_->run_active(); }));
  bridge_->process_pending_events();
  const std::string row = rows()[0];
  EXPECT_EQ(cell(row, "status"), "done");
  EXPECT_EQ(cell(row, "attempts"), "1");
  EXPECT_EQ(cell(row, "output"), (dir_ / "in_converted/a.mp4").string());
  EXPECT_TRUE(fs::exists(dir_ / "in_converted/a.mp4"));
  EXPECT_TRUE(status().starts_with("🚚 Queue started.\n")) << status();
  EXPECT_TRUE(status().ends_with("🎉 Queue finished.")) << status();
}

TEST_F(QueueViewTest, AddFolderWalksWithTheSkipRules) {
  clip("shows/a.mp4");
  clip("shows/sub/b.mp4");
  clip("shows/sample_c.mp4");
  clip("shows/old_converted/d.mp4");
  dialogs_->choose_folder("");
  press("Add Folder…");  // cancelled
  dialogs_->choose_folder((dir_ / "shows").string());
  press("Add Folder…");
  // The walk is not the button's: the window goes on while it runs.
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(status(), "");
  app_->queue_view()->wait_for_background_work();
  EXPECT_EQ(status(), "➕ Added 2 file(s) from folder.\nℹ️ Passed over 1 file(s) named by the skip words.");
  std::vector<std::string> names = files_in_order();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.mp4", "b.mp4"}));
  const auto shown = dialogs_->answered();
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[0].title, "Select folder containing videos");
  EXPECT_EQ(shown[1].title, "Select folder containing videos");

  clip("converted/e.mp4");
  dialogs_->choose_folder((dir_ / "converted").string());
  press("Add Folder…");
  app_->queue_view()->wait_for_background_work();
  EXPECT_TRUE(status().ends_with(
      "⚠️ Folder matches the skip rule \"converted\": no file under it will be added.\n➕ Added 0 "
      "file(s) from folder."))
      << status();
}

TEST_F(QueueViewTest, FoldersJoinInTheOrderChosenUnlessTheQueueIsClearedFirst) {
  for (const char* name : {"one/b.mp4", "one/a.mp4", "one/deeper/c.mp4", "two/d.mp4"}) clip(name);
  // Files already queued, then two folders: each folder's files follow, in
  // the order of its walk, once it has been walked.
  app_->queue_view()->add_rows({"/v/first.mp4"}, "");
  std::vector<std::string> walked;
  for (const FoundVideo& found : discover_videos((dir_ / "one").string(), {}, {})) walked.push_back(found.name);
  walked.push_back("d.mp4");
  for (const char* folder : {"one", "two"}) {
    dialogs_->choose_folder((dir_ / folder).string());
    press("Add Folder…");
  }
  app_->queue_view()->wait_for_background_work();
  walked.insert(walked.begin(), "first.mp4");
  EXPECT_EQ(files_in_order(), walked);
  EXPECT_EQ(status(), "➕ Added 3 file(s) from folder.\n➕ Added 1 file(s) from folder.");
  expect_rows_show_the_queue("added");

  // A folder still being walked when the queue is cleared adds nothing.
  dialogs_->choose_folder((dir_ / "one").string());
  press("Add Folder…");
  press("Clear Queue");
  app_->queue_view()->wait_for_background_work();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(app_->job_queue().empty());
  EXPECT_TRUE(status().ends_with("from folder.\n🧼 Queue cleared.")) << status();
  // The next one does.
  dialogs_->choose_folder((dir_ / "two").string());
  press("Add Folder…");
  app_->queue_view()->wait_for_background_work();
  EXPECT_EQ(files_in_order(), std::vector<std::string>{"d.mp4"});
  EXPECT_TRUE(status().ends_with("🧼 Queue cleared.\n➕ Added 1 file(s) from folder.")) << status();
}

TEST_F(QueueViewTest, SelectionActionsActOnItemsWhateverRowIsSelected) {
  for (const char* name : {"A", "B", "C", "D", "E"})
    app_->queue_view()->_tv_insert_item(app_->job_queue().add_file(std::string("/v/") + name + ".mp4", ""));
  const std::vector<std::string> ids = rows();

  // Set Dest and Sync Plan with nothing selected: no chooser shows.
  press("Set Dest…");
  EXPECT_EQ(status(), "⚠️ Select item(s) first.");
  bridge_->eval("update");
  EXPECT_EQ(dialogs_->problems(), "");
  EXPECT_TRUE(dialogs_->answered().empty());
  press("Sync Plan from UI");
  EXPECT_TRUE(status().ends_with("🔄 Plan synced to 0 item(s)."));

  // An item row with its own details row counts once.
  select({ids[1], ids[1] + "-details"});
  press("Sync Plan from UI");
  EXPECT_TRUE(status().ends_with("🔄 Plan synced to 1 item(s)."));
  EXPECT_NE(test::opened_details(*bridge_, tv_, ids[1]).find("v=libx265:fast"), std::string::npos);
  // A folder that does not exist yet, as a person may type one.
  dialogs_->choose_folder("/dest [x]");
  press("Set Dest…");
  EXPECT_TRUE(status().ends_with("📁 Updated destination for 1 item(s)."));
  EXPECT_EQ(cell(ids[1], "dest"), "/dest [x]");
  ASSERT_EQ(dialogs_->answered().size(), 1U);
  EXPECT_EQ(dialogs_->answered()[0].title, "Choose destination folder for selected");
  // Cancelled: nothing changes.
  const std::string before = status();
  dialogs_->choose_folder("");
  press("Set Dest…");
  EXPECT_EQ(status(), before);
  EXPECT_EQ(cell(ids[1], "dest"), "/dest [x]");

  // A details row alone stands for its item: B and C move up as a block.
  select({ids[1] + "-details", ids[2]});
  bridge_->call({tv_, "item", ids[0], "-open", "1"});
  press("Move Up");
  EXPECT_EQ(files_in_order(), (std::vector<std::string>{"B.mp4", "C.mp4", "A.mp4", "D.mp4", "E.mp4"}));
  EXPECT_EQ(bridge_->call({tv_, "selection"}), "");
  EXPECT_EQ(bridge_->call({tv_, "item", ids[0], "-open"}), "0");
  EXPECT_EQ(tags(ids[0]), "evenrow") << "A is third now";

  select({ids[3] + "-details"});
  press("Move Down");
  EXPECT_EQ(files_in_order(), (std::vector<std::string>{"B.mp4", "C.mp4", "A.mp4", "E.mp4", "D.mp4"}));

  select({ids[0] + "-details", ids[4]});
  press("Remove");
  EXPECT_EQ(files_in_order(), (std::vector<std::string>{"B.mp4", "C.mp4", "D.mp4"}));
  EXPECT_EQ(app_->job_queue().items().size(), 3U);

  // An item the tree has no rows for yet: moving rebuilds, so it shows.
  const QueueItem late = app_->job_queue().add_file("/v/F.mp4", "");
  select({ids[3]});
  press("Move Up");
  EXPECT_EQ(files_in_order(), (std::vector<std::string>{"B.mp4", "D.mp4", "C.mp4", "F.mp4"}));
  EXPECT_EQ(tags(std::to_string(late.id)), "oddrow");
}

TEST_F(QueueViewTest, MovesAndARefreshLeaveTheRowsAsNewRowsWould) {
  const struct {
    const char* action;
    std::vector<std::string> order;  // after it
  } cases[] = {
      {"Move Up", {"A", "D", "C", "E", "G", "F"}},
      {"Move Down", {"A", "C", "E", "D", "F", "G"}},
      {"refresh", {"A", "C", "D", "E", "F", "G"}},
  };
  for (const auto& c : cases) {
    press("Clear Queue");
    // Details of three kinds: with the plan, without one, and probed.
    app_->queue_view()->add_rows({"/v/A.mp4", "/v/B.mp4", "/v/C.mp4"}, "/out");
    app_->queue_view()->_tv_insert_item(app_->job_queue().add_file("/v/D.mp4", ""));
    app_->queue_view()->add_rows({"/v/E.mp4", "/v/F.mp4", "/v/G.mp4"}, "");
    std::map<std::string, long long> id;
    for (const QueueItem& item : app_->job_queue().items()) id[item.src_path.substr(3, 1)] = item.id;
    const auto row = [&](const char* name) { return std::to_string(id.at(name)); };
    app_->job_queue().update(id["C"], [](QueueItem& i) {
      i.status = QueueStatus::Failed;
      i.attempts = 3;
    });
    app_->job_queue().update(id["E"], [](QueueItem& i) { i.src_info = SourceSummary{"h264", "64x48", "10", "mov"}; });
    for (const char* name : {"C", "E"}) app_->queue_view()->_tv_update_item(*app_->job_queue().find(id[name]));
    select({row("B")});
    press("Remove");  // the rows after B keep their stripes
    if (std::string(c.action) == "refresh") {
      // A change the rows were not told of.
      app_->job_queue().update(id["F"], [](QueueItem& i) {
        i.status = QueueStatus::Done;
        i.output_path = "/out/F.mp4";
      });
    }
    bridge_->call({tv_, "item", row("D"), "-open", "1"});
    bridge_->call({tv_, "focus", row("F")});
    select({row("D"), row("G") + "-details"});

    if (std::string(c.action) == "refresh") {
      app_->queue_view()->_tv_refresh_all();
    } else {
      press(c.action);
    }
    std::vector<std::string> order;
    for (const QueueItem& item : app_->job_queue().items()) order.push_back(item.src_path.substr(3, 1));
    EXPECT_EQ(order, c.order) << c.action;
    expect_rows_show_the_queue(c.action);
    const std::string state = tree_state();
    EXPECT_EQ(state, rebuilt_state()) << c.action;
  }
}

TEST_F(QueueViewTest, ARefreshMakesTheRowsItCannotKeepAnew) {
  const struct {
    const char* change;
    std::function<void(const std::vector<QueueItem>&)> make;
  } cases[] = {
      {"a details row is gone",
       [&](const std::vector<QueueItem>& items) {
         bridge_->call({tv_, "delete", std::to_string(items[1].id) + "-details"});
       }},
      {"an item has no rows", [&](const std::vector<QueueItem>&) { app_->job_queue().add_file("/v/late.mp4", ""); }},
      {"rows have no item", [&](const std::vector<QueueItem>& items) { app_->job_queue().remove_ids({items[2].id}); }},
  };
  for (const auto& c : cases) {
    press("Clear Queue");
    // Neighbours with other details, so that each row's text is its own.
    for (int i = 0; i < 6; ++i) {
      const std::string path = "/v/" + std::to_string(i) + ".mp4";
      if (i % 3 == 1) {
        app_->queue_view()->_tv_insert_item(app_->job_queue().add_file(path, ""));
      } else {
        app_->queue_view()->add_rows({path}, "");
      }
    }
    c.make(app_->job_queue().items());
    app_->queue_view()->_tv_refresh_all();
    expect_rows_show_the_queue(c.change);
    // Later rows, one at a time and many at once, still show their own details.
    app_->queue_view()->_tv_insert_item(app_->job_queue().add_file("/v/next.mp4", ""));
    app_->queue_view()->add_rows({"/v/after.mp4", "/v/last.mp4"}, "");
    expect_rows_show_the_queue(std::string(c.change) + ", then more rows");
  }
}

TEST_F(QueueViewTest, EachDetailsRowShowsItsOwnItemHoweverItsRowsWereMade) {
  QueueView& view = *app_->queue_view();
  view.add_rows({"/v/a.mp4", "/v/b.mp4"}, "");
  view._tv_insert_item(app_->job_queue().add_file("/v/c.mp4", ""));
  view.add_rows({"/v/d.mp4"}, "");
  const long long d = app_->job_queue().items().back().id;
  app_->job_queue().update(d, [](QueueItem& i) { i.src_info = SourceSummary{"vp9", "32x32", "5", "matroska"}; });
  view._tv_update_item(*app_->job_queue().find(d));
  view._tv_insert_item(app_->job_queue().add_file("/v/e.mp4", ""));
  app_->encoder_settings().quality.set(30);
  view.add_rows({"/v/f.mp4", "/v/g.mp4"}, "");
  view.add_rows({"/v/h.mp4"}, "");
  expect_rows_show_the_queue("added");

  // Sync Plan for the item without one and one of the first two.
  select({rows()[2], rows()[0] + "-details"});
  press("Sync Plan from UI");
  expect_rows_show_the_queue("plan synced");
  select({rows()[3]});
  dialogs_->choose_folder((dir_ / "elsewhere").string());
  press("Set Dest…");
  expect_rows_show_the_queue("destination set");
  view._tv_refresh_all();
  expect_rows_show_the_queue("refreshed");
  select({rows()[4], rows()[6]});
  press("Move Up");
  expect_rows_show_the_queue("moved");
  view._tv_insert_item(app_->job_queue().add_file("/v/i.mp4", ""));
  expect_rows_show_the_queue("one more");
}

TEST_F(QueueViewTest, RowsOneValueApartEachShowTheirOwnHoweverTheyWereMade) {
  // Rows whose values equal the row's before share them in the tree: each
  // item here is one value away from the one before it, and the last two
  // equal again.
  const auto item = [](const char* path, QueueStatus status, int attempts, const char* dest, const char* output) {
    QueueItem made;
    made.src_path = path;
    made.status = status;
    made.attempts = attempts;
    made.dest_folder = dest;
    if (*output != '\0') made.output_path = output;
    return made;
  };
  const std::vector<QueueItem> saved{
      item("/v/a.mp4", QueueStatus::Pending, 0, "", ""),
      item("/w/b.mp4", QueueStatus::Pending, 0, "", ""),
      item("/w/c.mp4", QueueStatus::Failed, 0, "", ""),
      item("/w/d.mp4", QueueStatus::Failed, 2, "", ""),
      item("/w/e.mp4", QueueStatus::Failed, 2, "/out", ""),
      item("/w/f.mp4", QueueStatus::Failed, 2, "/out", "/out/f.mkv"),
      item("/w/g.mp4", QueueStatus::Failed, 2, "/out", "/out/f.mkv"),
  };
  QueueView& view = *app_->queue_view();
  const struct {
    const char* how;
    std::function<void()> make;
  } ways[] = {
      {"restored in one block",
       [&] {
         view.offer_restore(saved);
         press("Restore Last Queue");
       }},
      {"inserted one by one",
       [&] {
         app_->job_queue().append_items(saved);
         for (const QueueItem& each : app_->job_queue().items()) view._tv_insert_item(each);
       }},
      {"refreshed in place",
       [&] {
         view.offer_restore(saved);
         press("Restore Last Queue");
         // Every item a value away from what its row shows, then the rows made to match.
         for (const QueueItem& each : app_->job_queue().items()) {
           app_->job_queue().update(each.id, [](QueueItem& i) { i.dest_folder += "/again"; });
         }
         view._tv_refresh_all();
       }},
  };
  for (const auto& way : ways) {
    press("Clear Queue");
    way.make();
    expect_rows_show_the_queue(way.how);
    // A change to one row is its own, however many rows shared its values.
    const std::vector<std::string> shown = rows();
    ASSERT_EQ(shown.size(), saved.size()) << way.how;
    bridge_->call({tv_, "set", shown[5], "output", "/elsewhere.mkv"});
    EXPECT_EQ(cell(shown[6], "output"), app_->job_queue().items()[6].output_path.value_or("")) << way.how;
  }
}

TEST_F(QueueViewTest, OnANarrowScreenTheLastTwoControlsOfRowOneGetARowOfTheirOwn) {
  const auto row_of = [&](const std::string& widget) {
    return bridge_->call({"dict", "get", bridge_->call({"grid", "info", widget}), "-row"});
  };
  const std::string page = bridge_->call({"winfo", "parent", bridge_->call({"winfo", "parent", tv_})});
  const auto window_width = [&] {
    bridge_->eval("update idletasks");
    return std::stoi(bridge_->call({"winfo", "reqwidth", "."}));
  };
  app_->fit_to_screen(100000);
  EXPECT_EQ(row_of(page + ".retries"), "1");
  EXPECT_EQ(row_of(page + ".b16"), "1");
  EXPECT_EQ(row_of(page + ".simultaneous"), "2");
  const int wide = window_width();

  // A laptop's 1366 pixels: everything of the window fits across.
  app_->fit_to_screen(1366);
  EXPECT_EQ(row_of(page + ".retries"), "3");
  EXPECT_EQ(row_of(page + ".b16"), "3");
  EXPECT_EQ(row_of(page + ".simultaneous"), "4");
  EXPECT_LE(window_width(), 1366);
  EXPECT_LT(window_width(), wide);

  // "Restore Last Queue", shown only while a saved queue is offered, closes
  // row 2 on a wide screen and row 4 on a narrow one, where it still fits.
  const std::string restore = page + ".b26";
  EXPECT_EQ(bridge_->call({"winfo", "manager", restore}), "") << "nothing offered";
  QueueItem saved;
  saved.src_path = "/v/saved.mp4";
  app_->queue_view()->offer_restore({saved});
  for (const int screen : {100000, 1366}) {
    app_->fit_to_screen(screen);
    const bool narrow = screen == 1366;
    EXPECT_EQ(bridge_->call({restore, "cget", "-text"}), "Restore Last Queue");
    EXPECT_EQ(row_of(restore), narrow ? "4" : "2") << screen;
    EXPECT_EQ(row_of(page + ".retries"), narrow ? "3" : "1") << screen;
    EXPECT_EQ(row_of(page + ".simultaneous"), narrow ? "4" : "2") << screen;
    EXPECT_EQ(bridge_->call({"grid", "slaves", page, "-row", narrow ? "4" : "2", "-column", narrow ? "3" : "6"}),
              restore);
    if (narrow) {
      EXPECT_LE(window_width(), 1366);
    }
  }
  press("Restore Last Queue");
  EXPECT_EQ(bridge_->call({"winfo", "manager", restore}), "");
  app_->fit_to_screen(100000);
  EXPECT_EQ(bridge_->call({"winfo", "manager", restore}), "") << "a new layout brings back no spent offer";
  ASSERT_EQ(rows().size(), 1U);
  EXPECT_EQ(cell(rows()[0], "#0"), "saved.mp4");
}

// A laptop's 768 pixels: the log notebook's pages give up what the right
// column lacks, so the buttons and the bars with their estimate lines all
// stay on screen (the window's 1366x768 height is seen in the screenshots).
TEST_F(QueueViewTest, OnAShortScreenTheLogPagesGiveUpWhatTheRightColumnLacks) {
  const std::string& notebook = app_->views()->paths().tab_control;
  const int margin = std::stoi(bridge_->eval("set ::qev::layout::screen_margin"));
  app_->fit_to_screen(100000);
  EXPECT_EQ(bridge_->call({notebook, "cget", "-height"}), "0");
  const int tall = app_->right_column_height();

  const int screen = tall + margin - 50;
  app_->fit_to_screen(100000, screen);
  EXPECT_LE(app_->right_column_height(), screen - margin);
  EXPECT_GE(app_->right_column_height(), screen - margin - 10) << "no more than it lacks";
  // The tree's box gives way first: the page's buttons keep their rows.
  const std::string box = bridge_->call({"winfo", "parent", tv_});
  const std::string tabs_height = bridge_->call({notebook, "cget", "-height"});
  EXPECT_LT(std::stoi(tabs_height), std::stoi(bridge_->call({"winfo", "reqheight", page()})));
  EXPECT_EQ(bridge_->call({"grid", "rowconfigure", page(), "0", "-weight"}), "1");
  EXPECT_EQ(bridge_->call({"dict", "get", bridge_->call({"grid", "info", box}), "-row"}), "0");

  app_->fit_to_screen(100000);
  EXPECT_EQ(app_->right_column_height(), tall) << "a tall screen gets the natural height back";
}

TEST_F(QueueViewTest, StripesFollowThePositionWhenRowsAreInsertedOrUpdatedNotWhenOthersGo) {
  std::vector<QueueItem> items;
  for (const char* name : {"A", "B", "C"}) {
    items.push_back(app_->job_queue().add_file(std::string("/v/") + name + ".mp4", ""));
    app_->queue_view()->_tv_insert_item(items.back());
  }
  const auto id = [&](size_t i) { return std::to_string(items[i].id); };
  select({id(1)});
  press("Remove");
  EXPECT_EQ(tags(id(2)), "evenrow") << "C keeps its tag although it is second now";
  items.push_back(app_->job_queue().add_file("/v/D.mp4", ""));
  app_->queue_view()->_tv_insert_item(items.back());
  EXPECT_EQ(tags(id(3)), "evenrow") << "D is third";

  app_->queue_view()->_tv_update_item(items[2]);
  EXPECT_EQ(tags(id(2)), "oddrow");
  app_->queue_view()->_tv_update_item(items[3]);
  EXPECT_EQ(tags(id(3)), "evenrow");

  // Every row at once, as Retry Failed updates them.
  bridge_->call({tv_, "item", id(2), "-tags", "evenrow"});
  app_->job_queue().update(items[3].id, [](QueueItem& i) {
    i.status = QueueStatus::Failed;
    i.attempts = 3;
  });
  bridge_->call({tv_, "item", id(3), "-tags", "oddrow"});
  press("Retry Failed");
  EXPECT_EQ(tags(id(0)), "evenrow");
  EXPECT_EQ(tags(id(2)), "oddrow");
  EXPECT_EQ(tags(id(3)), "evenrow");
  EXPECT_EQ(cell(id(3), "status"), "pending");
}

TEST_F(QueueViewTest, AnUpdatedRowWearsTheStripeOfWhereItStandsBeforeAndAfterOthersGo) {
  QueueView& view = *app_->queue_view();
  std::vector<long long> ids;
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    ids.push_back(app_->job_queue().add_file(std::string("/v/") + name + ".mp4", "").id);
    view._tv_insert_item(*app_->job_queue().find(ids.back()));
  }
  const auto update = [&](size_t i, QueueStatus status, int attempts) {
    app_->job_queue().update(ids[i], [&](QueueItem& item) {
      item.status = status;
      item.attempts = attempts;
    });
    view._tv_update_item(*app_->job_queue().find(ids[i]));
    return tags(std::to_string(ids[i]));
  };
  // A run's changes: each row as it stands, marked while it is tried again.
  EXPECT_EQ(update(3, QueueStatus::Running, 1), "oddrow");
  EXPECT_EQ(update(3, QueueStatus::Failed, 1), "oddrow retry");
  EXPECT_EQ(update(4, QueueStatus::Running, 2), "evenrow retry");
  EXPECT_EQ(update(4, QueueStatus::Done, 2), "evenrow retry");
  EXPECT_EQ(update(2, QueueStatus::Running, 1), "evenrow");

  // B goes: C, D and E keep their stripes until each is given its own.
  select({std::to_string(ids[1])});
  press("Remove");
  EXPECT_EQ(tags(std::to_string(ids[3])), "oddrow retry");
  EXPECT_EQ(update(3, QueueStatus::Pending, 0), "evenrow");
  EXPECT_EQ(update(2, QueueStatus::Done, 1), "oddrow");
  // Retry Failed stripes every row again, and updates keep to it.
  press("Retry Failed");
  EXPECT_EQ(tags(std::to_string(ids[4])), "oddrow retry");
  EXPECT_EQ(update(4, QueueStatus::Running, 1), "oddrow");
  EXPECT_EQ(update(0, QueueStatus::Failed, 1), "evenrow retry");
}

TEST_F(QueueViewTest, AnItemWithoutRowsYetTakesNoStripe) {
  const QueueItem a = app_->job_queue().add_file("/v/a.mp4", "");
  app_->queue_view()->_tv_insert_item(a);
  app_->job_queue().add_file("/v/late.mp4", "");  // its rows are still to come
  std::vector<QueueItem> shown;
  for (const char* name : {"c", "d", "e"}) {
    shown.push_back(app_->job_queue().add_file(std::string("/v/") + name + ".mp4", ""));
    app_->queue_view()->_tv_insert_item(shown.back());
  }
  const std::string c = std::to_string(shown[0].id);
  const std::string d = std::to_string(shown[1].id);
  const std::string e = std::to_string(shown[2].id);
  app_->job_queue().update(shown[0].id, [](QueueItem& i) { i.status = QueueStatus::Failed; });
  app_->job_queue().update(shown[2].id, [](QueueItem& i) { i.attempts = 2; });
  // Stripes the rows do not have, so that each is given its own.
  for (const std::string& row : {c, d, e}) bridge_->call({tv_, "item", row, "-tags", "x"});
  press("Retry Failed");
  EXPECT_EQ(cell(c, "status"), "pending");
  EXPECT_EQ(tags(std::to_string(a.id)), "evenrow");
  EXPECT_EQ(tags(c), "oddrow");
  EXPECT_EQ(tags(d), "evenrow");
  EXPECT_EQ(tags(e), "oddrow retry");

  bridge_->call({tv_, "item", e, "-tags", "x"});
  select({e});
  dialogs_->choose_folder(dir_.str());
  press("Set Dest…");
  EXPECT_EQ(cell(e, "dest"), dir_.str());
  EXPECT_EQ(tags(e), "oddrow retry");
}

TEST_F(QueueViewTest, RetryTagsRetryFailedAndClear) {
  const QueueItem failed = app_->job_queue().add_file("/v/f.mp4", "");
  const QueueItem second_try = app_->job_queue().add_file("/v/s.mp4", "");
  app_->job_queue().update(failed.id, [](QueueItem& i) {
    i.status = QueueStatus::Failed;
    i.attempts = 3;
  });
  app_->job_queue().update(second_try.id, [](QueueItem& i) {
    i.status = QueueStatus::Done;
    i.attempts = 2;
    i.output_path = "/v_converted/s.mp4";
  });
  app_->queue_view()->_tv_refresh_all();
  const std::string f = std::to_string(failed.id);
  const std::string s = std::to_string(second_try.id);
  EXPECT_EQ(tags(f), "evenrow retry");
  EXPECT_EQ(tags(s), "oddrow retry");
  EXPECT_EQ(cell(s, "output"), "/v_converted/s.mp4");

  // Retrying leaves rows open or closed and selected or not, as they were.
  bridge_->call({tv_, "item", s, "-open", "1"});
  select({f});
  press("Retry Failed");
  EXPECT_EQ(status(), "🔁 Failed items marked as pending.");
  EXPECT_EQ(cell(f, "status"), "pending");
  EXPECT_EQ(cell(f, "attempts"), "0");
  EXPECT_EQ(tags(f), "evenrow");
  EXPECT_EQ(tags(s), "oddrow retry");
  EXPECT_EQ(bridge_->call({tv_, "item", s, "-open"}), "1");
  EXPECT_EQ(bridge_->call({tv_, "item", f, "-open"}), "0");
  EXPECT_EQ(bridge_->call({tv_, "selection"}), f);

  press("Clear Queue");
  EXPECT_TRUE(status().ends_with("🧼 Queue cleared."));
  EXPECT_TRUE(rows().empty());
  const QueueItem next = app_->job_queue().add_file("/v/n.mp4", "");
  app_->queue_view()->_tv_insert_item(next);
  EXPECT_EQ(rows(), std::vector<std::string>{std::to_string(second_try.id + 1)});
  EXPECT_EQ(bridge_->call({tv_, "exists", std::to_string(next.id) + "-details"}), "1");
}

TEST_F(QueueViewTest, ClearingOrClosingWhileProbesRunIsSafe) {
  // Slow probes, so that they are still running when the queue goes.
  fs::remove(dir_ / "app/ffprobe");
  test::write_script(dir_, "app/ffprobe", "sleep 0.3; exec /usr/bin/ffprobe \"$@\"");
  for (int i = 0; i < 5; ++i) clip("many/c" + std::to_string(i) + ".mp4");
  dialogs_->choose_folder((dir_ / "many").string());
  press("Add Folder…");
  ASSERT_TRUE(events_until([&] { return rows().size() == 5U; }));
  press("Clear Queue");
  app_->queue_view()->wait_for_background_work();
  bridge_->process_pending_events();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(app_->job_queue().empty());

  // Closing the window with probes under way: the view ends them and goes.
  dialogs_->choose_folder((dir_ / "many").string());
  press("Add Folder…");
  ASSERT_TRUE(events_until([&] { return rows().size() == 5U; }));
  const auto started = std::chrono::steady_clock::now();
  app_.reset();
  bridge_->process_pending_events();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "closing waited for every probe";
}

TEST_F(QueueViewTest, APrefilledItemShowsEveryPlaceholder) {
  clip("src/a.mp4");
  app_->encoder_settings().source_folder.set((dir_ / "src").string());
  EXPECT_EQ(app_->_prefill_queue_from_source(), 1U);
  const std::string row = rows().at(0);
  EXPECT_EQ(test::opened_details(*bridge_, tv_, row),
            "   Input  ▶ codec=?, res=?, br=? kbps, fmt=?   |   Output ▶ fmt=?, v=?:? crf=?, res=Original, "
            "fps=Original   |   Audio ▶ ? ? @ ?Hz ?ch   |   Subs  ▶ none");
  EXPECT_EQ(cell(row, "folder"), (dir_ / "src").string());
}

// The queue run's fill of an empty queue walks the Source folder as the folder scan does.
TEST_F(QueueViewTest, TheFillFromSourceSaysWhatItPassesOverAndTakesMoreTypesWithTheSetting) {
  clip("src/a.mp4");
  const fs::path mts = clip("src/card/00001.MTS");
  clip("src/sample_c.mp4");
  app_->encoder_settings().source_folder.set((dir_ / "src").string());
  EXPECT_EQ(app_->_prefill_queue_from_source(), 1U);
  bridge_->process_pending_events();
  EXPECT_NE(status().find("ℹ️ Passed over 1 file(s) of video types this run does not take: .mts 1.\n"
                          "ℹ️ Passed over 1 file(s) named by the skip words."),
            std::string::npos)
      << status();
  EXPECT_NE(debug_log().find("Passed over: " + mts.string()), std::string::npos) << debug_log();

  press("Clear Queue");
  const std::size_t before = status().size();
  app_->encoder_settings().more_video_types.set(true);
  EXPECT_EQ(app_->_prefill_queue_from_source(), 2U);
  bridge_->process_pending_events();
  std::vector<std::string> names = files_in_order();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"00001.MTS", "a.mp4"}));
  EXPECT_EQ(status().find("of video types this run does not take", before), std::string::npos) << status();
}

}  // namespace
}  // namespace qev
