// Files and folders dropped from a file manager, under a real X server with
// the real tkdnd. A drop goes through tkdnd's own X handlers, as its library
// calls them when a file manager's drop arrives: enter, position over the
// widget, drop, with the data read from the XdndSelection as text/uri-list
// (here owned by a window of this test, as a file manager owns it) and
// decoded by tkdnd, then handed to the binding it finds for the widget.

#include "tk/file_drops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/video_encoder_app.h"
#include "queue/queue_view.h"
#include "reporting/report_views.h"
#include "tests/support/app_window.h"
#include "tests/support/media.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_dialogs.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

// What a file manager does: owns the XdndSelection with the dropped items
// as a text/uri-list, then sends enter, position and drop to the target.
constexpr std::string_view kFileManagerProcs = R"tcl(
namespace eval ::qev_test::file_manager {
    variable offered {}
    proc give {offset count} {
        variable offered
        return [string range $offered $offset [expr {$offset + $count - 1}]]
    }
    # Returns what tkdnd answered to the position and to the drop.
    proc drop {target uri_list} {
        variable offered $uri_list
        set source .qev_test_file_manager
        if {![winfo exists $source]} {
            toplevel $source
            wm withdraw $source
        }
        selection handle -selection XdndSelection -type text/uri-list $source ::qev_test::file_manager::give
        selection own -selection XdndSelection $source
        set id [winfo id $source]
        tkdnd::xdnd::_HandleXdndEnter [winfo toplevel $target] $id [list text/uri-list]
        set position [tkdnd::xdnd::_HandleXdndPosition $target [winfo rootx $target] [winfo rooty $target] $id]
        set drop [tkdnd::xdnd::_HandleXdndDrop 0]
        tkdnd::xdnd::_HandleXdndLeave
        return [list $position $drop]
    }
}
)tcl";

// A file URI as file managers write one: every byte but the unreserved, the
// sub-delimiters and '/' percent-escaped.
std::string file_uri(const std::string& path) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  std::string uri = "file://";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x80 && std::isalnum(byte) != 0) || kKept.find(c) != std::string_view::npos) {
      uri += c;
    } else {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[byte >> 4U];
      uri += kHex[byte & 0xFU];
    }
  }
  return uri;
}

std::string uri_list(const std::vector<std::string>& uris) {
  std::string list;
  for (const std::string& uri : uris) list += uri + "\r\n";
  return list;
}

class FileDropsTest : public test::AppWindowTest {
 protected:
  void start_app() {
    window_.start();
    bridge_->eval(kFileManagerProcs);
    bridge_->eval("update");
  }

  fs::path clip(const std::string& relative, const std::string& media = "clip.mp4") {
    fs::path file = dir_ / relative;
    fs::create_directories(file.parent_path());
    fs::copy_file(test::media(media), file);
    return file;
  }
  // tkdnd's answers to the position and to the drop.
  std::vector<std::string> drop(const std::string& target, const std::vector<std::string>& uris) {
    return bridge_->call_list({"::qev_test::file_manager::drop", target, uri_list(uris)});
  }
  std::string log_text(const std::string& view) {
    std::string text = bridge_->call({view, "get", "1.0", "end-1c"});
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }
  std::string status() { return log_text(app_->views()->paths().status_tab); }
  std::string debug_log() { return log_text(app_->views()->paths().debug_tab); }

  test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
};

// Every character a shell or Tcl would read: spaces, braces, brackets, a
// dollar sign, a backslash, a newline, and a name that is not ASCII.
const std::string kAwkward = "a b {c} [d] $e \\f\ng \xC3\xA9";

TEST_F(FileDropsTest, DroppedFilesAndFoldersJoinTheQueueAsTheirButtonsAddThem) {
  start_app();
  const fs::path file = clip("drop/" + kAwkward + ".mp4");
  const fs::path mkv = clip("drop/second.mkv", "clip.mkv");
  std::ofstream(dir_ / "drop/notes.txt") << "x";
  const fs::path folder = dir_ / ("shows " + kAwkward);
  const fs::path in_folder = clip("shows " + kAwkward + "/one.mp4");
  const fs::path deeper = clip("shows " + kAwkward + "/deeper/two.mkv", "clip.mkv");
  clip("shows " + kAwkward + "/sample_three.mp4");
  clip("shows " + kAwkward + "/old_converted/four.mp4");
  app_->encoder_settings().dest_folder.set("  /out  ");
  const std::string tree = app_->queue_view()->tree();

  // A folder first, then files: the files join at once, the folder's when its walk ends.
  const auto answers = drop(tree, {file_uri(folder.string()), file_uri(file.string()), file_uri(mkv.string()),
                                   file_uri((dir_ / "drop/notes.txt").string()),
                                   file_uri((dir_ / "drop/gone.mp4").string()), "https://example.com/five.mp4"});
  EXPECT_EQ(answers, (std::vector<std::string>{"copy", "copy"}));
  std::vector<QueueItem> items = app_->job_queue().items();
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].src_path, file.string());
  EXPECT_EQ(items[1].src_path, mkv.string());
  EXPECT_EQ(bridge_->call_list({tree, "children", ""}).size(), 2U);
  EXPECT_EQ(bridge_->call({tree, "item", std::to_string(items[0].id), "-text"}), kAwkward + ".mp4");
  EXPECT_EQ(status(), "");

  app_->queue_view()->wait_for_background_work();
  EXPECT_EQ(status(), "➕ Added 2 file(s) from folder.\nℹ️ Passed over 1 file(s) named by the skip words.");
  items = app_->job_queue().items();
  ASSERT_EQ(items.size(), 4U);
  std::vector<std::string> walked{items[2].src_path, items[3].src_path};
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<std::string>{deeper.string(), in_folder.string()}));
  for (const QueueItem& item : items) {
    EXPECT_EQ(item.status, QueueStatus::Pending) << item.src_path;
    EXPECT_EQ(item.dest_folder, "/out") << item.src_path;
    EXPECT_TRUE(item.plan_info.has_value()) << item.src_path;
    // Each was probed by the real ffprobe, off the UI thread.
    ASSERT_TRUE(item.src_info.has_value()) << item.src_path;
    const std::string details = test::opened_details(*bridge_, tree, std::to_string(item.id));
    EXPECT_TRUE(details.starts_with("   Input  ▶ codec=h264, res=160x120, br=")) << details;
  }
  const std::string debug = debug_log();
  EXPECT_NE(debug.find("Dropped item left out, no local file or folder: " + dir_.str() + "/drop/gone.mp4"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("Dropped item left out, no local file or folder: https://example.com/five.mp4"),
            std::string::npos)
      << debug;
  EXPECT_EQ(debug.find("tkdnd"), std::string::npos) << debug;

  // Anywhere on the tab: the frame around the tree takes a folder too, and a
  // folder under a skip word adds nothing, with the button's warning.
  clip("converted/six.mp4");
  EXPECT_EQ(drop(app_->views()->paths().queue_frame, {file_uri((dir_ / "converted").string())}),
            (std::vector<std::string>{"copy", "copy"}));
  app_->queue_view()->wait_for_background_work();
  EXPECT_TRUE(status().ends_with(
      "➕ Added 2 file(s) from folder.\nℹ️ Passed over 1 file(s) named by the skip words.\n⚠️ "
      "Folder matches the skip rule \"converted\": no file under it will be "
      "added.\n➕ Added 0 file(s) from folder."))
      << status();
  EXPECT_EQ(app_->job_queue().size(), 4U);

  // A camcorder file joins only once the more video types are taken.
  const fs::path card = clip("card/00001.MTS");
  drop(tree, {file_uri(card.string())});
  EXPECT_EQ(app_->job_queue().size(), 4U);
  app_->encoder_settings().more_video_types.set(true);
  drop(tree, {file_uri(card.string())});
  ASSERT_EQ(app_->job_queue().size(), 5U);
  EXPECT_EQ(app_->job_queue().items().back().src_path, card.string());
}

TEST_F(FileDropsTest, ADroppedFileIsEncodedByStartQueue) {
  start_app();
  const fs::path source = clip("in/" + kAwkward + ".mp4");
  app_->encoder_settings().preset.set("ultrafast");
  drop(app_->queue_view()->tree(), {file_uri(source.string())});
  ASSERT_EQ(app_->job_queue().size(), 1U);
  app_->start_queue_thread();
  ASSERT_TRUE(test::events_until(*bridge_, [&] { return !app_->run_active(); }));
  bridge_->process_pending_events();
  const QueueItem item = app_->job_queue().items().at(0);
  EXPECT_EQ(item.status, QueueStatus::Done);
  EXPECT_EQ(item.output_path.value_or(""), (dir_ / "in_converted" / (kAwkward + ".mp4")).string());
  EXPECT_TRUE(fs::exists(dir_ / "in_converted" / (kAwkward + ".mp4")));
}

TEST_F(FileDropsTest, OneFolderDroppedOntoSourceFolderFillsItAnythingElseLeavesIt) {
  start_app();
  const fs::path folder = dir_ / ("source " + kAwkward);
  const fs::path other = dir_ / "other";
  fs::create_directories(folder);
  fs::create_directories(other);
  const fs::path file = clip("in/a.mp4");
  const std::string entry = app_->layout().source_entry;
  const std::string refused =
      "⚠️ Source Folder takes one folder: drop a single folder there, or files and folders on the Queue tab.";
  const struct {
    std::vector<std::string> uris;
    std::string source;  // the setting afterwards
    std::string status;  // the status log afterwards
  } cases[] = {
      {{file_uri(folder.string())}, folder.string(), ""},
      {{file_uri(file.string())}, folder.string(), refused},
      {{file_uri(other.string()), file_uri(folder.string())}, folder.string(), refused + "\n" + refused},
      {{file_uri((dir_ / "gone").string())}, folder.string(), refused + "\n" + refused + "\n" + refused},
      {{file_uri(other.string())}, other.string(), refused + "\n" + refused + "\n" + refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drop(entry, c.uris), (std::vector<std::string>{"copy", "copy"})) << c.uris[0];
    bridge_->process_pending_events();
    EXPECT_EQ(app_->encoder_settings().source_folder.get(), c.source) << c.uris[0];
    EXPECT_EQ(bridge_->call({entry, "get"}), c.source) << c.uris[0];
    EXPECT_EQ(status(), c.status) << c.uris[0];
  }
  EXPECT_TRUE(app_->job_queue().empty());
}

TEST_F(FileDropsTest, WithoutTkdndTheWindowWorksAsBeforeAndSaysSoOnce) {
  // The interpreter's package search no longer reaches tkdnd's folder.
  bridge_->eval(R"tcl(
    package forget tkdnd
    set ::auto_path [lmap d $::auto_path {
        if {[llength [glob -nocomplain -directory $d -types d tkdnd*]]} continue
        set d
    }]
  )tcl");
  start_app();
  const std::string tree = app_->queue_view()->tree();
  EXPECT_EQ(bridge_->call({"bind", tree, "<<Drop:DND_Files>>"}), "");
  EXPECT_EQ(bridge_->call({"bind", app_->layout().source_entry, "<<Drop:DND_Files>>"}), "");
  EXPECT_EQ(bridge_->call({"info", "commands", "tkdnd::*"}), "");
  const std::string debug = debug_log();
  size_t lines = 0;
  std::istringstream in(debug);
  for (std::string line; std::getline(in, line);) {
    if (line.find("tkdnd") != std::string::npos || line.find("ropp") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1U) << debug;
  EXPECT_NE(debug.find("🖱️ Dropping files onto the window is off (tkdnd): can't find package tkdnd"),
            std::string::npos)
      << debug;
  EXPECT_EQ(status().find("tkdnd"), std::string::npos) << status();

  // The buttons go on as before.
  clip("shows/a.mp4");
  test::TkDialogs dialogs(*bridge_);
  dialogs.choose_folder((dir_ / "shows").string());
  for (const std::string& child : bridge_->call_list({"winfo", "children", app_->views()->paths().queue_frame})) {
    if (bridge_->call({"winfo", "class", child}) == "TButton" &&
        bridge_->call({child, "cget", "-text"}) == "Add Folder…")
      bridge_->call({child, "invoke"});
  }
  app_->queue_view()->wait_for_background_work();
  EXPECT_EQ(status(), "➕ Added 1 file(s) from folder.");
  ASSERT_EQ(app_->job_queue().size(), 1U);
  EXPECT_EQ(app_->job_queue().items()[0].src_path, (dir_ / "shows/a.mp4").string());
  EXPECT_EQ(dialogs.problems(), "");
}

}  // namespace
}  // namespace qev
