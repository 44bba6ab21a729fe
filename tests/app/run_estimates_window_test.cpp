// The lines under the two bars of the real window during real encodes, and
// what the right column reads once a run is over.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "app/video_encoder_app.h"
#include "reporting/report_views.h"
#include "tests/support/app_window.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_display.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunEstimatesWindowTest : public test::AppWindowTest {
 protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    if (HasFatalFailure()) return;
    // A clip of a few seconds encodes long enough for its statistics lines to be seen.
    test::paced_ffmpeg(dir_, "app/ffmpeg");
    window_.start();
  }

  std::string text(const std::string& widget) { return bridge_->call({widget, "cget", "-text"}); }
};

TEST_F(RunEstimatesWindowTest, BothRunsShowSpeedAndTimeLeftWhileEncodingAndReadAsEndedAfter) {
  fs::create_directories(dir_ / "videos");
  ASSERT_TRUE(test::make_video_clip(dir_ / "videos/clip.mp4", 4));
  const auto& layout = app_->layout();
  bridge_->call({layout.source_entry, "insert", "end", (dir_ / "videos").string()});
  bridge_->call({layout.dest_entry, "insert", "end", (dir_ / "out").string()});
  app_->encoder_settings().preset.set("ultrafast");
  const auto& views = app_->views()->paths();
  // Inside the rows of their bars: the main window's rows stay as they are.
  EXPECT_EQ(bridge_->call({"winfo", "parent", views.file_estimate_label}),
            bridge_->call({"winfo", "parent", views.progress}));
  EXPECT_EQ(bridge_->call({"winfo", "parent", views.run_estimate_label}),
            bridge_->call({"winfo", "parent", views.total_progress}));
  EXPECT_EQ(text(views.file_estimate_label), "");
  EXPECT_EQ(text(views.run_estimate_label), "");

  const std::regex file_line(R"(\d+(\.\d)? fps · [0-9.]+× · \d+:\d\d:\d\d left)");
  const std::regex run_line(R"(0 of 1 files · about \d+:\d\d:\d\d left)");
  const struct {
    const char* name;
    const char* last_line;
  } cases[] = {
      // An empty queue is filled from the Source folder and run as a queue.
      {"the queue run", "🎉 Queue finished."},
      // The queue then holds only a finished item: the folder scan, with the output gone.
      {"the folder-scan run", "🎉 All done."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "out/clip.mp4");
    bridge_->call({layout.start_button, "invoke"});
    std::string shown_file;
    std::string shown_run;
    ASSERT_TRUE(test::events_until(*bridge_, [&] {
      shown_file = text(views.file_estimate_label);
      shown_run = text(views.run_estimate_label);
      return !shown_file.empty() || !app_->run_active();
    })) << "no estimate during the encode";
    EXPECT_TRUE(std::regex_match(shown_file, file_line)) << shown_file;
    EXPECT_TRUE(std::regex_match(shown_run, run_line)) << shown_run;
    ASSERT_TRUE(test::events_until(
        *bridge_, [&] { return !app_->run_active(); }, 120s))
        << "the run did not end";

    EXPECT_TRUE(fs::exists(dir_ / "out/clip.mp4"));
    const std::string status = bridge_->call({views.status_tab, "get", "1.0", "end-1c"});
    EXPECT_TRUE(status.ends_with(std::string(c.last_line) + "\n")) << status;
    EXPECT_EQ(text(views.file_estimate_label), "");
    EXPECT_EQ(text(views.run_estimate_label), "");
    EXPECT_EQ(text(views.current_file_label), "Encoding complete.");
    EXPECT_EQ(std::stod(bridge_->call({views.progress, "cget", "-value"})), 0.0);
    EXPECT_EQ(text(views.progress_percent_label), "0%");
    EXPECT_EQ(text(views.total_progress_percent_label), "100%");
  }
}

}  // namespace
}  // namespace qev
