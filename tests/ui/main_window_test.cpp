#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/video_encoder_app.h"
#include "reporting/report_views.h"
#include "tests/support/app_window.h"

namespace qev {
namespace {

// The program started from the test's folder itself.
class MainWindowTest : public test::AppWindowTest {
 protected:
  MainWindowTest() : AppWindowTest("") {}
  void SetUp() override {
    AppWindowTest::SetUp();
    if (HasFatalFailure()) return;
    window_.start();
    bridge_->eval("update idletasks");
  }
};

TEST_F(MainWindowTest, TheRightColumnShowsItsDisplaysAndTheFiveTabsInOrder) {
  EXPECT_EQ(bridge_->call({"wm", "title", "."}), "QEV Batch Video Encoder");
  const auto& p = app_->views()->paths();
  std::vector<std::string> tabs;
  const int count = std::stoi(bridge_->call({p.tab_control, "index", "end"}));
  tabs.reserve(count);
  for (int i = 0; i < count; ++i) tabs.push_back(bridge_->call({p.tab_control, "tab", std::to_string(i), "-text"}));
  EXPECT_EQ(tabs, (std::vector<std::string>{"Status Log", "Debug Log", "History", "Progress", "Queue"}));
  EXPECT_EQ(bridge_->call({p.tab_control, "index", "current"}), "0") << "opens on Status Log";

  // Placed in the right column in the window's row order.
  const auto row_of = [&](const std::string& w) {
    return bridge_->call({"dict", "get", bridge_->call({"grid", "info", w}), "-row"});
  };
  EXPECT_EQ(row_of(p.current_file_label), "1");
  EXPECT_EQ(row_of(bridge_->call({"winfo", "parent", p.progress})), "2");
  EXPECT_EQ(row_of(bridge_->call({"winfo", "parent", p.total_progress})), "3");
  EXPECT_EQ(row_of(p.tab_control), "4");
  EXPECT_EQ(bridge_->call({"dict", "get", bridge_->call({"grid", "info", ".main.right"}), "-column"}), "1");
  EXPECT_EQ(bridge_->call({p.current_file_label, "cget", "-text"}), "No file encoding yet.");
}

TEST_F(MainWindowTest, LogsWriteToTheirViewsAndSettingsAreBoundToTclVariables) {
  app_->log("✅ Done: a.mkv");
  app_->debug("Running FFmpeg command: ffmpeg -y -i a.mkv");
  const auto& p = app_->views()->paths();
  EXPECT_EQ(bridge_->call({p.status_tab, "get", "1.0", "end-1c"}), "✅ Done: a.mkv\n");
  // The encoder check of the start-up wrote there first.
  const std::string debug = bridge_->call({p.debug_tab, "get", "1.0", "end-1c"});
  EXPECT_TRUE(debug.ends_with("✅ Encoder detection complete.\nRunning FFmpeg command: ffmpeg -y -i a.mkv\n")) << debug;

  bridge_->call({"set", TkBridge::setting_variable("output_format"), "mkv"});
  EXPECT_EQ(app_->encoder_settings().output_format.get(), "mkv");
  EXPECT_EQ(app_->_snapshot_plan().output_format, "mkv");
  app_->encoder_settings().quality.set_text("27.9");
  EXPECT_EQ(bridge_->call({"set", TkBridge::setting_variable("quality")}), "27.9");
  EXPECT_EQ(app_->_snapshot_plan().crf, 27);
}

// A file name may hold a newline or a tab: the status log escapes them as
// qev_batch does, so each line stays one line; the rest reads as written.
TEST_F(MainWindowTest, TheStatusLogEscapesTheControlsOfAFileName) {
  const struct {
    const char* said;
    const char* shown;
  } cases[] = {
      {"✅ Done: two\nlines.mkv", "✅ Done: two\\nlines.mkv"},
      {"✅ Done: a\tb.mkv", "✅ Done: a\\tb.mkv"},
      {"✅ Done: \x1b[31mred.mkv", "✅ Done: \\x1b[31mred.mkv"},
      {"✅ Done: Café Ünïcode.mkv", "✅ Done: Café Ünïcode.mkv"},
  };
  const auto& p = app_->views()->paths();
  for (const auto& c : cases) {
    const std::string before = bridge_->call({p.status_tab, "get", "1.0", "end-1c"});
    app_->log(c.said);
    app_->wait_until_shown();
    EXPECT_EQ(bridge_->call({p.status_tab, "get", "1.0", "end-1c"}).substr(before.size()), std::string(c.shown) + "\n")
        << c.said;
  }
}

// On a screen too low for the whole left column, the part scrolled out of
// view must stay hidden: what lies just outside the canvas (the window's
// padding, the scroll bar) is what the pointer finds there, not a setting.
TEST_F(MainWindowTest, TheScrolledLeftColumnShowsOnlyWithinItsCanvas) {
  const MainWindowLayout& layout = app_->layout();
  const std::string bar = bridge_->call({"winfo", "parent", layout.left_canvas}) + ".bar";
  // A screen that leaves the column 200 pixels, and a window the user made
  // lower than the log side asks.
  const int screen_height = std::stoi(bridge_->call({"winfo", "screenheight", "."}));
  bridge_->call({"set", "::qev::layout::screen_margin", std::to_string(screen_height - 200)});
  bridge_->eval("::qev::layout::fit_left_column; update idletasks; wm geometry . [winfo reqwidth .]x400");
  const auto number = [&](const char* what, const std::string& w) {
    return std::stoi(bridge_->call({"winfo", what, w}));
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (bridge_->call({"winfo", "ismapped", bar}) != "1" && std::chrono::steady_clock::now() < deadline) {
    bridge_->eval("update");
  }
  ASSERT_EQ(bridge_->call({"winfo", "ismapped", bar}), "1") << "the column does not scroll";

  // Scrolled to the column's middle, it reaches past the canvas at both ends.
  const double column_height = number("reqheight", layout.left_column);
  const double hidden = column_height - number("height", layout.left_canvas);
  bridge_->call({layout.left_canvas, "yview", "moveto", std::to_string(hidden / 2 / column_height)});
  bridge_->eval("update");
  const int canvas_x = number("rootx", layout.left_canvas);
  const int canvas_top = number("rooty", layout.left_canvas);
  const int canvas_bottom = canvas_top + number("height", layout.left_canvas);
  const int column_top = number("rooty", layout.left_column);
  const int column_bottom = column_top + number("height", layout.left_column);
  // So the probes below lie on the column.
  ASSERT_LT(column_top, canvas_top - 3);
  ASSERT_GT(column_bottom, canvas_bottom + 3);

  const int x = canvas_x + number("width", layout.left_canvas) / 2;
  // Other tests' windows share the X server and may lie over ours at any
  // moment. A point they cover answers "", never one of our widgets, so such
  // an answer is asked again with our window raised.
  const auto at = [&](int root_x, int root_y) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string found;
    do {
      bridge_->eval("raise .; update");
      found = bridge_->call({"winfo", "containing", std::to_string(root_x), std::to_string(root_y)});
    } while (found.empty() && std::chrono::steady_clock::now() < until);
    return found;
  };
  EXPECT_EQ(at(x, canvas_top - 3), ".main") << "the padding above the canvas";
  EXPECT_EQ(at(x, canvas_bottom + 3), ".main") << "the padding below the canvas";
  EXPECT_TRUE(at(x, canvas_top + 3).starts_with(layout.left_column)) << "inside the canvas the column shows";
  EXPECT_EQ(at(number("rootx", bar) + number("width", bar) / 2, canvas_bottom - 40), bar);
}

TEST_F(MainWindowTest, PathsAndVersionComeFromTheApplicationDirectory) {
  EXPECT_EQ(app_->paths().base_dir, dir_.str());
  EXPECT_EQ(app_->paths().ffmpeg_path, (dir_ / "ffmpeg").string());
  EXPECT_EQ(app_->paths().ffprobe_path, (dir_ / "ffprobe").string());
  EXPECT_EQ(app_->config_path, (dir_ / "video_encoder_theme.cfg").string());
  EXPECT_EQ(app_->VERSION, "Unknown");
}

}  // namespace
}  // namespace qev
