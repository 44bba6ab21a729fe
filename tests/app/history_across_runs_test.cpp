// The History and Progress tabs of the real window over several runs while
// the program stays open, with real encodes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "app/video_encoder_app.h"
#include "engine/steps/run_state.h"
#include "reporting/report_views.h"
#include "reporting/run_report.h"
#include "store/results_log.h"
#include "store/state_database.h"
#include "tests/support/app_window.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_display.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class HistoryAcrossRunsTest : public test::AppWindowTest {
 protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    if (HasFatalFailure()) return;
    window_.start();
    bridge_->eval("proc ::tk_messageBox {args} { return ok }");
    app_->encoder_settings().preset.set("ultrafast");
  }

  std::string text_of(const std::string& view) { return bridge_->call({view, "get", "1.0", "end-1c"}); }

  // Fills the Paths frame as a user types, presses Start Encoding and runs the
  // event loop, as the window does, until the run's worker is done.
  void run(const fs::path& source, const fs::path& dest) {
    const auto& layout = app_->layout();
    for (const auto& [entry, path] : {std::pair{layout.source_entry, source}, std::pair{layout.dest_entry, dest}}) {
      bridge_->call({entry, "delete", "0", "end"});
      bridge_->call({entry, "insert", "end", path.string()});
    }
    bridge_->call({layout.start_button, "invoke"});
    ASSERT_TRUE(test::events_until(
        *bridge_, [&] { return !app_->run_active(); }, 180s))
        << "the run did not end";
  }
};

TEST_F(HistoryAcrossRunsTest, TheHistoryKeepsEveryRunAndTheStatisticsShowTheLatest) {
  fs::create_directories(dir_ / "first");
  fs::create_directories(dir_ / "second");
  ASSERT_TRUE(test::make_video_clip(dir_ / "first/one.mp4", 2));
  ASSERT_TRUE(test::make_video_clip(dir_ / "second/two.mp4", 1));
  ASSERT_TRUE(test::make_video_clip(dir_ / "second/three.mp4", 1));
  const auto& views = app_->views()->paths();

  // An empty queue is filled from the source and run as a queue.
  run(dir_ / "first", dir_ / "out1");
  ASSERT_TRUE(fs::exists(dir_ / "out1/one.mp4"));
  const std::string after_first = text_of(views.history_tab);
  EXPECT_NE(text_of(views.stats_tab).find("🗂️ Total Files Encoded: 1/1\n"), std::string::npos);

  // With nothing pending in the queue the same button scans the new source.
  run(dir_ / "second", dir_ / "out2");
  ASSERT_TRUE(fs::exists(dir_ / "out2/two.mp4"));
  ASSERT_TRUE(fs::exists(dir_ / "out2/three.mp4"));

  const std::string history = text_of(views.history_tab);
  EXPECT_EQ(history.rfind(std::string(kHistoryPlaceholder) + "\n", 0), 0u) << history;
  EXPECT_EQ(history.compare(0, after_first.size(), after_first), 0) << "the first run's history was changed";
  EXPECT_EQ(occurrences(history, std::string(kHistoryPlaceholder)), 1u);
  for (const char* name : {"one.mp4:\n  Size: ", "two.mp4:\n  Size: ", "three.mp4:\n  Size: "}) {
    EXPECT_EQ(occurrences(history, name), 1u) << name << " in\n" << history;
  }

  // The statistics are the second run's alone, written once.
  const long long original =
      static_cast<long long>(fs::file_size(dir_ / "second/two.mp4") + fs::file_size(dir_ / "second/three.mp4"));
  const long long final_size =
      static_cast<long long>(fs::file_size(dir_ / "out2/two.mp4") + fs::file_size(dir_ / "out2/three.mp4"));
  RunStats latest;
  latest.total_videos = 2;
  latest.completed_videos = 2;
  latest.original_size_total = original;
  latest.final_size_total = final_size;
  EXPECT_EQ(text_of(views.stats_tab), statistics_text(latest));

  // Both runs recorded each file in the state database, the window's name on each.
  const Expected<std::vector<FileResult>> recorded = read_results(*state_database_path(), std::nullopt);
  ASSERT_TRUE(recorded) << recorded.error();
  ASSERT_EQ(recorded->size(), 3U);
  std::map<std::string, FileResult> by_source;
  for (const FileResult& result : *recorded) by_source[fs::path(result.source).filename().string()] = result;
  const struct {
    const char* name;
    const char* run;
    fs::path output;
  } expected[] = {{"one.mp4", "queue", dir_ / "out1/one.mp4"},
                  {"two.mp4", "folder scan", dir_ / "out2/two.mp4"},
                  {"three.mp4", "folder scan", dir_ / "out2/three.mp4"}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(by_source.contains(e.name));
    const FileResult& result = by_source[e.name];
    EXPECT_EQ(result.outcome, FileOutcome::Converted);
    EXPECT_EQ(result.run, e.run);
    EXPECT_EQ(result.program, "window");
    EXPECT_EQ(result.output, e.output.string());
    EXPECT_EQ(result.output_size, static_cast<long long>(fs::file_size(e.output)));
    EXPECT_TRUE(result.identity.has_value());
  }
}

}  // namespace
}  // namespace qev
