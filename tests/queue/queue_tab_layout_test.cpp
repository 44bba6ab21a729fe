// The Queue tab's tree as a user sees it on a laptop's screen and on a large
// one: each screen an X server of its own size, so that the window fits
// itself to it as it does on start-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/video_encoder_app.h"
#include "queue/queue_view.h"
#include "reporting/report_views.h"
#include "tests/support/app_window.h"
#include "tests/support/private_screen.h"
#include "tests/support/scoped_env.h"

namespace qev {
namespace {

struct Screen {
  int width;
  int height;
  int least_rows;  // the tree's rows a user sees on it
};

class QueueTabLayoutTest : public test::AppWindowTest, public ::testing::WithParamInterface<Screen> {
 protected:
  void SetUp() override {
    const std::string display = test::private_screen(GetParam().width, GetParam().height);
    if (display.empty()) GTEST_FAIL();
    display_.emplace("DISPLAY", display);
    AppWindowTest::SetUp();
    if (HasFatalFailure()) return;
    window_.start();
    tv_ = app_->queue_view()->tree();
    std::vector<std::string> paths;
    paths.reserve(30);
    for (int i = 0; i < 30; ++i) {
      paths.push_back("/home/user/Videos/Holidays/2024 Summer in the mountains/day " + std::to_string(i) + ".mkv");
    }
    app_->queue_view()->add_rows(paths, "/media/user/backup/converted videos");
    bridge_->call({app_->views()->paths().tab_control, "select", page()});
    bridge_->eval("update");
  }
  // The window goes while its screen is still there.
  void TearDown() override { window_.close(); }

  std::string page() const { return app_->views()->paths().queue_frame; }
  int number(const std::vector<std::string>& words) { return std::stoi(bridge_->call(words)); }
  int height_of(const std::string& widget) { return number({"winfo", "height", widget}); }
  std::string bar() const { return bridge_->call({"winfo", "parent", tv_}) + ".xbar"; }
  int text_width(const std::string& font, const std::string& text) { return number({"font", "measure", font, text}); }
  std::string style_font(const std::string& style, const std::string& fallback) {
    const std::string font = bridge_->call({"ttk::style", "lookup", style, "-font"});
    return font.empty() ? fallback : font;
  }

  void expect_tree_fills_the_tab();

  std::string tv_;
  std::optional<test::ScopedEnv> display_;
};

TEST_P(QueueTabLayoutTest, TheWindowFitsTheScreenAndTheTreeTakesTheTabsHeight) {
  for (const bool offered : {false, true}) {
    SCOPED_TRACE(offered ? "with \"Restore Last Queue\"" : "without an offer");
    if (offered) {
      QueueItem saved;
      saved.src_path = "/v/saved.mp4";
      app_->queue_view()->offer_restore({saved});
      app_->fit_to_screen(GetParam().width, GetParam().height);
      bridge_->eval("update");
    }
    expect_tree_fills_the_tab();
  }
}

void QueueTabLayoutTest::expect_tree_fills_the_tab() {
  auto& b = *bridge_;
  // The whole window, its menu bar included, is on the screen.
  EXPECT_LE(number({"winfo", "rooty", "."}) + height_of("."), GetParam().height);
  EXPECT_LE(number({"winfo", "rootx", "."}) + number({"winfo", "width", "."}), GetParam().width);

  // The rows a user sees: from below the headings to the tree's foot, whole rows.
  const std::vector<std::string> rows = b.call_list({tv_, "children", ""});
  const int row_height = number({"lindex", b.call({tv_, "bbox", rows[0]}), "3"});
  const int first_row_top = number({"lindex", b.call({tv_, "bbox", rows[0]}), "1"});
  const int visible = (height_of(tv_) - first_row_top) / row_height;
  EXPECT_GE(visible, GetParam().least_rows) << "tree " << height_of(tv_) << " px, rows " << row_height << " px";
  const auto drawn = std::count_if(rows.begin(), rows.end(), [&](const std::string& row) {
    const std::vector<std::string> box = b.call_list({tv_, "bbox", row});
    return box.size() == 4 && std::stoi(box[1]) + std::stoi(box[3]) <= height_of(tv_);
  });
  EXPECT_EQ(drawn, visible);

  // Nothing of the tab's height is left over: the tree and its bar fill
  // their box, and the lowest control ends at the tab's foot.
  const std::string box = b.call({"winfo", "parent", tv_});
  const int bar_height = b.call({"winfo", "ismapped", bar()}) == "1" ? height_of(bar()) : 0;
  EXPECT_EQ(height_of(tv_) + bar_height, height_of(box));
  int lowest = 0;
  for (const std::string& child : b.call_list({"winfo", "children", page()})) {
    if (b.call({"winfo", "ismapped", child}) == "1") {
      lowest = std::max(lowest, number({"winfo", "y", child}) + height_of(child));
    }
  }
  EXPECT_GE(lowest, height_of(page()) - 6) << "the tab's foot is empty";
}

TEST_P(QueueTabLayoutTest, EveryHeadingReadsInFullAndThePathColumnsShareTheWidth) {
  auto& b = *bridge_;
  const std::string heading_font = style_font("Treeview.Heading", "TkHeadingFont");
  const std::string font = style_font("Treeview", "TkDefaultFont");
  // A heading's text has its column less the heading's border and padding.
  const auto room_for_text = [&](const std::string& column) { return number({tv_, "column", column, "-width"}) - 10; };
  const struct {
    const char* column;
    const char* heading;
    const char* widest_text;  // of what the narrow columns show; none for a path
  } columns[] = {{"#0", "File", nullptr},        {"folder", "Folder", nullptr},    {"status", "Status", "running 100%"},
                 {"attempts", "Attempts", "10"}, {"dest", "Dest Folder", nullptr}, {"output", "Output Path", nullptr}};
  int paths_width = 0;
  std::vector<int> path_widths;
  for (const auto& c : columns) {
    EXPECT_EQ(b.call({tv_, "heading", c.column, "-text"}), c.heading);
    EXPECT_LE(text_width(heading_font, c.heading), room_for_text(c.column)) << c.heading;
    if (c.widest_text != nullptr) {
      const int needs = std::max(text_width(heading_font, c.heading), text_width(font, c.widest_text));
      EXPECT_LE(text_width(font, c.widest_text), room_for_text(c.column)) << c.heading;
      EXPECT_LE(room_for_text(c.column), needs + 20) << c.heading << " is wider than it needs";
    } else {
      path_widths.push_back(number({tv_, "column", c.column, "-width"}));
      paths_width += path_widths.back();
    }
  }
  // All of it shows: nothing to scroll to, and no bar.
  EXPECT_EQ(b.call({tv_, "xview"}), "0.0 1.0");
  EXPECT_EQ(b.call({"winfo", "ismapped", bar()}), "0");
  const int narrow_columns =
      number({tv_, "column", "status", "-width"}) + number({tv_, "column", "attempts", "-width"});
  EXPECT_GE(paths_width + narrow_columns, height_of(tv_) > 0 ? number({"winfo", "width", tv_}) - 6 : 0)
      << "the columns leave part of the tree empty";
  if (GetParam().width >= 1920) {
    // Room for all: equal parts.
    EXPECT_LE(*std::max_element(path_widths.begin(), path_widths.end()) -
                  *std::min_element(path_widths.begin(), path_widths.end()),
              3);
  }

  // A window made narrower than the columns need (its buttons laid out as
  // for a narrow screen) scrolls them sideways; made wide again, its paths
  // stretch back and the bar goes.
  const std::vector<int> wide_widths = path_widths;
  app_->fit_to_screen(900, GetParam().height);
  b.call({"wm", "geometry", ".", "900x" + std::to_string(height_of("."))});
  b.eval("update");
  EXPECT_EQ(b.call({"winfo", "ismapped", bar()}), "1");
  EXPECT_NE(b.call({tv_, "xview"}), "0.0 1.0");
  for (const auto& c : columns) EXPECT_LE(text_width(heading_font, c.heading), room_for_text(c.column)) << c.heading;
  b.call({tv_, "xview", "moveto", "1"});
  b.eval("update");
  EXPECT_EQ(number({"lindex", b.call({tv_, "xview"}), "1"}), 1) << "the last column scrolls into view";
  b.call({"wm", "geometry", ".", ""});
  app_->fit_to_screen(GetParam().width, GetParam().height);
  b.eval("update");
  EXPECT_EQ(b.call({tv_, "xview"}), "0.0 1.0");
  EXPECT_EQ(b.call({"winfo", "ismapped", bar()}), "0");
  path_widths.clear();
  for (const char* column : {"#0", "folder", "dest", "output"}) {
    path_widths.push_back(number({tv_, "column", column, "-width"}));
  }
  EXPECT_EQ(path_widths, wide_widths);
}

// A laptop's screen and a large one; the window as it starts on each.
INSTANTIATE_TEST_SUITE_P(Screens, QueueTabLayoutTest, ::testing::Values(Screen{1366, 768, 10}, Screen{1920, 1080, 15}),
                         [](const ::testing::TestParamInfo<Screen>& screen) {
                           return std::to_string(screen.param.width) + "x" + std::to_string(screen.param.height);
                         });

}  // namespace
}  // namespace qev
