// "Watch source folder" in the real window: Start Encoding's run goes on
// watching the Source folder (real inotify), a video written there later
// joins the queue and is converted by real ffmpeg, the stops end the watch,
// and the sleep lock is given back while the watch waits, against the
// stand-in logind on a private bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/video_encoder_app.h"
#include "queue/queue_model.h"
#include "queue/queue_view.h"
#include "reporting/report_views.h"
#include "tests/support/app_window.h"
#include "tests/support/desktop_bus.h"
#include "tests/support/media.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_display.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class WatchSourceWindowTest : public test::AppWindowTest {
 protected:
  // The window opens once the buses are there.
  void SetUp() override {}

  // `slow`: each encode lasts as long as its clip.
  void start(bool slow = false) {
    session_bus_.emplace(dir_ / "session");
    system_bus_.emplace(dir_ / "system");
    session_env_.emplace("DBUS_SESSION_BUS_ADDRESS", session_bus_->address());
    system_env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", system_bus_->address());
    session_services_.emplace(QEV_DESKTOP_STANDIN, session_bus_->address(), log_,
                              std::vector<std::string>{"notifications"});
    system_services_.emplace(QEV_DESKTOP_STANDIN, system_bus_->address(), log_, std::vector<std::string>{"login1"});
    if (!window_.open()) GTEST_FAIL();
    test::watched_ffmpeg(dir_, "app/ffmpeg", log_, slow);
    window_.start();
    bridge_->eval("proc ::tk_messageBox {args} { return yes }");  // "Are you sure…?"
    EncoderSettings& settings = app_->encoder_settings();
    settings.preset.set("ultrafast");
    settings.watch_settle_seconds.set(1);
    fs::create_directories(source_);
  }

  // Ticks "Watch source folder", fills the Paths frame and presses Start Encoding.
  void start_watching() {
    const MainWindowLayout& layout = app_->layout();
    ASSERT_FALSE(app_->encoder_settings().watch_source.get()) << "on before it was ticked";
    bridge_->call({layout.watch_check, "invoke"});
    ASSERT_TRUE(app_->encoder_settings().watch_source.get());
    for (const auto& [entry, path] : {std::pair{layout.source_entry, source_}, std::pair{layout.dest_entry, dest_}}) {
      bridge_->call({entry, "delete", "0", "end"});
      bridge_->call({entry, "insert", "end", path.string()});
    }
    bridge_->call({layout.start_button, "invoke"});
  }

  std::string status() { return bridge_->call({app_->views()->paths().status_tab, "get", "1.0", "end-1c"}); }
  std::string history() { return bridge_->call({app_->views()->paths().history_tab, "get", "1.0", "end-1c"}); }
  std::string watching_line() const { return "👀 Watching " + source_.string() + " for new videos…"; }
  // Waits until the status log says the watch waits for the `n`th time.
  bool watching(std::size_t n) {
    return test::events_until(
        *bridge_, [&] { return count_of(status(), watching_line()) >= n; }, 120s);
  }

  // The queue's item of a source, when it has one.
  std::optional<QueueItem> item_of(const fs::path& source) {
    for (const QueueItem& item : app_->job_queue().items()) {
      if (item.src_path == source.string()) return item;
    }
    return std::nullopt;
  }
  std::string row_status(long long id) {
    return bridge_->call({app_->queue_view()->tree(), "set", std::to_string(id), "status"});
  }

  // Copies a clip to `to` in two halves, closing it only after the window
  // has been given twice the settle time with the first half alone.
  void write_slowly(const fs::path& to) {
    std::ifstream in(test::media("clip.mp4"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(to, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    out.flush();
    EXPECT_FALSE(test::events_until(
        *bridge_, [&] { return item_of(to).has_value(); }, 3s))
        << "a file still open for writing joined the queue";
    out.write(bytes.data() + bytes.size() / 2, static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
    out.close();
  }

  void press(const std::string& button) { bridge_->call({button, "invoke"}); }
  bool run_ends(std::chrono::seconds limit) {
    return test::events_until(
        *bridge_, [&] { return !app_->run_active(); }, limit);
  }

  fs::path source_ = dir_ / "videos";
  fs::path dest_ = dir_ / "out";
  fs::path log_ = dir_ / "services.log";
  std::optional<test::PrivateBus> session_bus_, system_bus_;
  std::optional<test::ScopedEnv> session_env_, system_env_;
  std::optional<test::StandInServices> session_services_, system_services_;
};

// The queue run that began with the folder's video goes on: a video written
// later is its next item, and the run's closing lines wait for the Soft Stop.
TEST_F(WatchSourceWindowTest, AVideoWrittenLaterJoinsTheQueueAndSoftStopEndsTheWatchOnce) {
  start();
  fs::copy_file(test::media("clip.mp4"), source_ / "first.mp4");
  start_watching();
  ASSERT_TRUE(watching(1));
  EXPECT_TRUE(fs::exists(dest_ / "first.mp4"));
  EXPECT_EQ(count_of(status(), "🚚 Queue started."), 1U);
  // Out of files, the run neither ends nor says its end.
  EXPECT_TRUE(app_->run_active());
  EXPECT_EQ(count_of(status(), "🎉"), 0U) << status();
  EXPECT_EQ(count_of(history(), "💾 Total Savings:"), 0U) << history();

  const fs::path second = source_ / "second.mp4";
  write_slowly(second);
  std::optional<QueueItem> item;
  ASSERT_TRUE(test::events_until(
      *bridge_, [&] { return (item = item_of(second)).has_value(); }, 60s))
      << "the closed file never joined the queue";
  EXPECT_EQ(item->dest_folder, dest_.string());
  // Its row and its quick probe, as an added file has them.
  ASSERT_TRUE(test::events_until(
      *bridge_, [&] { return item_of(second)->src_info.has_value(); }, 60s));
  ASSERT_TRUE(test::events_until(
      *bridge_, [&] { return item_of(second)->status == QueueStatus::Done && row_status(item->id) == "done"; }, 120s));
  EXPECT_TRUE(fs::exists(dest_ / "second.mp4"));
  ASSERT_TRUE(watching(2));
  EXPECT_EQ(count_of(status(), "🚚 Queue started."), 1U) << "the same run took it";
  EXPECT_EQ(count_of(status(), "🎉"), 0U) << status();
  EXPECT_EQ(count_of(history(), "💾 Total Savings:"), 0U) << history();
  EXPECT_EQ(app_->job_queue().size(), 2U);

  press(app_->layout().soft_stop_button);
  ASSERT_TRUE(run_ends(30s));
  const std::string said = status();
  EXPECT_EQ(count_of(said, "🎉 Queue finished."), 1U) << said;
  EXPECT_EQ(count_of(said, "🎉"), 1U) << said;
  EXPECT_GT(said.rfind("🎉 Queue finished."), said.rfind(watching_line()));
  EXPECT_EQ(count_of(history(), "💾 Total Savings:"), 1U) << history();
}

// The sleep lock is held over each encode and given back while the watch
// waits: taken, an encode, given back; again for the file that came later.
TEST_F(WatchSourceWindowTest, TheSleepLockIsGivenBackWhileTheWatchWaits) {
  start();
  fs::copy_file(test::media("clip.mp4"), source_ / "first.mp4");
  start_watching();
  ASSERT_TRUE(watching(1));
  ASSERT_TRUE(test::wait_for_line(log_, "released ", 30s)) << "the lock is still held while the watch waits";
  EXPECT_EQ(test::events_in(test::lines_of(log_), {"inhibit", "encoder", "released"}),
            (std::vector<std::string>{"inhibit", "encoder", "released"}));

  fs::copy_file(test::media("clip.mp4"), dir_ / "later.mp4");
  fs::rename(dir_ / "later.mp4", source_ / "later.mp4");  // arrives whole
  ASSERT_TRUE(watching(2));
  EXPECT_TRUE(fs::exists(dest_ / "later.mp4"));
  // The stand-in logs a release once it sees the lock's pipe close.
  std::vector<std::string> order;
  ASSERT_TRUE(test::events_until(
      *bridge_,
      [&] {
        order = test::events_in(test::lines_of(log_), {"inhibit", "encoder", "released"});
        return order.size() >= 6;
      },
      30s))
      << ::testing::PrintToString(order);
  EXPECT_EQ(order, (std::vector<std::string>{"inhibit", "encoder", "released", "inhibit", "encoder", "released"}));

  press(app_->layout().soft_stop_button);
  ASSERT_TRUE(run_ends(30s));
  // Nothing was held at the end, and nothing more is taken or given.
  EXPECT_EQ(test::events_in(test::lines_of(log_), {"inhibit", "released"}).size(), 4U);
}

// A Source folder with no video yet: the watch's queue run starts at once
// and takes the video that arrives; Force Stop during its encode ends it at
// once, without an output.
TEST_F(WatchSourceWindowTest, ForceStopDuringAWatchedEncodeStopsAtOnce) {
  start(true);
  start_watching();
  ASSERT_TRUE(watching(1));
  EXPECT_EQ(count_of(status(), "🚚 Queue started."), 1U) << "no queue run took the watch";
  EXPECT_EQ(count_of(status(), "🎉"), 0U) << "a folder scan of nothing said its end";
  fs::copy_file(test::media("clip.mp4"), dir_ / "later.mp4");
  fs::rename(dir_ / "later.mp4", source_ / "later.mp4");
  ASSERT_TRUE(test::events_until(
      *bridge_, [&] { return !test::events_in(test::lines_of(log_), {"encoder"}).empty(); }, 60s))
      << "the watched file was never encoded\n"
      << status();
  const std::size_t finished_before = count_of(status(), "🎉 Queue finished.");
  EXPECT_EQ(finished_before, 0U);

  press(app_->layout().force_stop_button);
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_ends(10s)) << "the run went on after Force Stop";
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);
  EXPECT_FALSE(fs::exists(dest_ / "later.mp4"));
  EXPECT_NE(item_of(source_ / "later.mp4")->status, QueueStatus::Done);
  const std::string said = status();
  EXPECT_EQ(count_of(said, "🎉 Queue finished."), 1U) << said;
  EXPECT_GT(said.rfind("🎉 Queue finished."), said.rfind("💥 Force stopping immediately..."));
}

// The watch's first walk sees every file the first run took: none of them
// comes back, whatever became of it (converted, failed, its output there
// already); a new one joins, once.
TEST_F(WatchSourceWindowTest, WhatTheFirstRunTookIsNotAddedAgain) {
  start();
  app_->encoder_settings().max_retries.set_text("0");
  fs::copy_file(test::media("clip.mp4"), source_ / "done.mp4");
  std::ofstream(source_ / "empty.mp4") << "";  // no video: fails
  fs::copy_file(test::media("clip.mp4"), source_ / "exists.mp4");
  fs::create_directories(dest_);
  fs::copy_file(test::media("clip.mp4"), dest_ / "exists.mp4");  // its output is there already
  start_watching();
  ASSERT_TRUE(watching(1));
  ASSERT_EQ(app_->job_queue().size(), 3U);

  // Named to come last: the watch hands on what it walked in name order, so
  // anything it took again would join before this one.
  fs::copy_file(test::media("clip.mp4"), dir_ / "z_new.mp4");
  fs::rename(dir_ / "z_new.mp4", source_ / "z_new.mp4");
  ASSERT_TRUE(test::events_until(
      *bridge_, [&] { return item_of(source_ / "z_new.mp4").has_value(); }, 60s));
  std::vector<std::string> sources;
  for (const QueueItem& item : app_->job_queue().items()) sources.push_back(fs::path(item.src_path).filename());
  std::ranges::sort(sources);
  EXPECT_EQ(sources, (std::vector<std::string>{"done.mp4", "empty.mp4", "exists.mp4", "z_new.mp4"}));

  press(app_->layout().soft_stop_button);
  ASSERT_TRUE(run_ends(120s));
}

// What the watch says of its folder reaches the status log.
TEST_F(WatchSourceWindowTest, TheWatchsOwnLinesGoToTheStatusLog) {
  start();
  start_watching();
  ASSERT_TRUE(watching(1));
  fs::rename(source_, dir_ / "moved");
  const std::string gone = "⚠️ Watched folder gone: " + source_.string() + ". It is watched again once it is back.";
  EXPECT_TRUE(test::events_until(
      *bridge_, [&] { return status().find(gone) != std::string::npos; }, 30s))
      << status();
  press(app_->layout().soft_stop_button);
  ASSERT_TRUE(run_ends(30s));
}

// With every item of the queue finished, Start Encoding scans the folder; a
// queue run started for the watch then takes what arrives, and nothing the
// scan took.
TEST_F(WatchSourceWindowTest, AFolderScanHandsTheWatchToAQueueRunOfItsOwn) {
  start();
  fs::copy_file(test::media("clip.mp4"), source_ / "a.mp4");
  const MainWindowLayout& layout = app_->layout();
  for (const auto& [entry, path] : {std::pair{layout.source_entry, source_}, std::pair{layout.dest_entry, dest_}}) {
    bridge_->call({entry, "insert", "end", path.string()});
  }
  press(layout.start_button);  // not watching: the queue is filled and run
  ASSERT_TRUE(run_ends(120s));
  ASSERT_EQ(item_of(source_ / "a.mp4")->status, QueueStatus::Done);

  fs::copy_file(test::media("clip.mp4"), source_ / "b.mp4");
  // Passed over by the scan for its output, which leaves no record of a try.
  fs::copy_file(test::media("clip.mp4"), source_ / "b_there.mp4");
  fs::copy_file(test::media("clip.mp4"), dest_ / "b_there.mp4");
  bridge_->call({layout.watch_check, "invoke"});
  ASSERT_TRUE(app_->encoder_settings().watch_source.get());
  press(layout.start_button);
  ASSERT_TRUE(watching(1));
  EXPECT_TRUE(fs::exists(dest_ / "b.mp4")) << "the folder scan did not convert it";
  EXPECT_EQ(count_of(status(), "🎉 All done."), 0U) << "the folder scan closed what the watch goes on with";
  EXPECT_EQ(count_of(status(), "🚚 Queue started."), 2U) << "no queue run took the watch";

  // Named to come last: anything the watch took again would join before it.
  fs::copy_file(test::media("clip.mp4"), dir_ / "c.mp4");
  fs::rename(dir_ / "c.mp4", source_ / "c.mp4");
  ASSERT_TRUE(test::events_until(
      *bridge_, [&] { return item_of(source_ / "c.mp4").has_value(); }, 60s));
  ASSERT_TRUE(test::events_until(
      *bridge_, [&] { return item_of(source_ / "c.mp4")->status == QueueStatus::Done; }, 120s));
  EXPECT_TRUE(fs::exists(dest_ / "c.mp4"));
  std::vector<std::string> sources;
  for (const QueueItem& item : app_->job_queue().items()) sources.push_back(fs::path(item.src_path).filename());
  EXPECT_EQ(sources, (std::vector<std::string>{"a.mp4", "c.mp4"}));

  press(layout.soft_stop_button);
  ASSERT_TRUE(run_ends(30s));
  EXPECT_EQ(count_of(status(), "🎉 Queue finished."), 2U) << "the first queue run's and the watch's";
  EXPECT_EQ(count_of(status(), "🎉 All done."), 0U);
}

}  // namespace
}  // namespace qev
