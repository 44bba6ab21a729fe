// The lines under the two bars of the real window during real encodes, and
// what the right column reads once a run is over.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// ffmpeg writes "fps=0.0" for the first second of an encode; its first
// statistics line gives both lines all the same. Here ffmpeg says that line
// and nothing more until the window shows it.
TEST_F(RunEstimatesWindowTest, FfmpegsFirstStatisticsLineGivesBothLines) {
  const fs::path gate = dir_ / "first-line-seen";
  test::write_script(dir_, "app/ffmpeg",
                     std::string(test::kListingsFromRealFfmpeg) +
                         "printf 'frame=    1 fps=0.0 q=0.0 size=       0kB time=00:00:00.55 bitrate=   0.7kbits/s "
                         "speed=0.92x    \\r'\n"
                         "while [ ! -e '" +
                         gate.string() + "' ]; do sleep 0.05; done\nexec /usr/bin/ffmpeg \"$@\"");
  fs::create_directories(dir_ / "videos");
  ASSERT_TRUE(test::make_video_clip(dir_ / "videos/clip.mp4", 4));
  const auto& layout = app_->layout();
  bridge_->call({layout.source_entry, "insert", "end", (dir_ / "videos").string()});
  bridge_->call({layout.dest_entry, "insert", "end", (dir_ / "out").string()});
  app_->encoder_settings().preset.set("ultrafast");
  const auto& views = app_->views()->paths();

  bridge_->call({layout.start_button, "invoke"});
  std::string shown_file;
  std::string shown_run;
  const bool shown = test::events_until(*bridge_, [&] {
    shown_file = text(views.file_estimate_label);
    shown_run = text(views.run_estimate_label);
    return !shown_file.empty() || !app_->run_active();
  });
  // 1 frame in ffmpeg's 0.6 s (0.55 s encoded at 0.92x); the time left is
  // that of the 3.45 s still to encode and what the file's way takes beside it.
  EXPECT_TRUE(shown) << "nothing shown while ffmpeg held its first line";
  EXPECT_TRUE(std::regex_match(shown_file, std::regex(R"(1\.7 fps · 0\.92× · \d+:\d\d:\d\d left)"))) << shown_file;
  EXPECT_TRUE(std::regex_match(shown_run, std::regex(R"(0 of 1 files · about \d+:\d\d:\d\d left)"))) << shown_run;
  if (!shown_file.empty() && !shown_run.empty()) {
    EXPECT_EQ(shown_file.substr(shown_file.rfind(" · ") + std::string(" · ").size()),
              shown_run.substr(shown_run.find("about ") + std::string("about ").size()))
        << "one file: both say the same time left";
  }
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(test::events_until(
      *bridge_, [&] { return !app_->run_active(); }, 120s))
      << "the run did not end";
  EXPECT_TRUE(fs::exists(dir_ / "out/clip.mp4"));
}

}  // namespace
}  // namespace qev
