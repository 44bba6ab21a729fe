// The queue that survives the program: saved while a real queue runs, the
// program killed, the next start offering it, "Restore Last Queue" pressed
// in the real window. Each test process has a configuration folder of its
// own (tests/support/private_config_home.cpp), which the programs it starts
// inherit.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/video_encoder_app.h"
#include "base/process.h"
#include "queue/queue_file.h"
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

fs::path saved_queue_file() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "qev_encoder/queue.json"; }

// The saved queue as the file holds it now; nothing while it cannot be read.
std::optional<std::vector<QueueItem>> saved_now() {
  std::error_code ec;
  if (!fs::exists(saved_queue_file(), ec)) return std::nullopt;
  Expected<std::vector<QueueItem>> items = queue_items_from_json(test::read_file(saved_queue_file()));
  if (!items) return std::nullopt;
  return std::move(*items);
}

std::vector<std::string> statuses_of(const std::vector<QueueItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const QueueItem& item : items) out.emplace_back(status_text(item.status));
  return out;
}

class SavedQueueTest : public test::AppWindowTest {
 protected:
  // The window opens with each start of the program.
  void SetUp() override {}
  void start_app() {
    ASSERT_TRUE(window_.open());
    window_.start();
    bridge_->eval("update");
  }
  std::string page() const { return app_->views()->paths().queue_frame; }
  std::string restore_button() {
    for (const std::string& child : bridge_->call_list({"winfo", "children", page()})) {
      if (bridge_->call({"winfo", "class", child}) == "TButton" &&
          bridge_->call({child, "cget", "-text"}) == "Restore Last Queue") {
        return child;
      }
    }
    return "";
  }
  // Whether the button is laid out in the tab (a user can see and press it).
  bool restore_shown() {
    const std::string button = restore_button();
    return !button.empty() && bridge_->call({"winfo", "manager", button}) == "grid";
  }
  std::vector<std::string> status_lines() {
    std::vector<std::string> lines;
    std::string text = bridge_->call({app_->views()->paths().status_tab, "get", "1.0", "end-1c"});
    for (size_t start = 0; start < text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size());
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  void take_down() { window_.close(); }
};

TEST_F(SavedQueueTest, AQueueKilledMidRunIsOfferedAtTheNextStartAndRestoredWithTheRunningItemPending) {
  // Four files: one that is no video (tried, then failed), a clip (done), a
  // long clip (running when the program is killed) and one left pending.
  fs::create_directories(dir_ / "videos");
  const fs::path broken = dir_.write("videos/broken.mp4", "no video in here");
  const fs::path a = dir_ / "videos/a.mp4";
  fs::copy_file(test::media("clip.mp4"), a);
  const fs::path long_clip = dir_ / "videos/long.mp4";
  ASSERT_TRUE(test::make_video_clip(long_clip, 60, "64x48", 10));
  const fs::path c = dir_ / "videos/c.mkv";
  fs::copy_file(test::media("clip.mkv"), c);
  // The first program's ffmpeg reads its input at its own pace (the real
  // ffmpeg with -re), so the long clip is still encoding when it is killed.
  fs::create_directories(dir_ / "first");
  fs::create_symlink("/usr/bin/ffprobe", dir_ / "first/ffprobe");
  test::paced_ffmpeg(dir_, "first/ffmpeg");

  ProcessOptions options;
  options.argv = {
      QEV_SAVED_QUEUE_PROBE, (dir_ / "first").string(), broken.string(), a.string(), long_clip.string(), c.string()};
  options.inherit_output = true;
  Expected<ChildProcess> program = ChildProcess::start(options);
  ASSERT_TRUE(program) << program.error();
  // Killed once its saved queue shows the long clip running.
  const std::vector<std::string> at_kill{"failed", "done", "running", "pending"};
  const auto limit = std::chrono::steady_clock::now() + 120s;
  std::optional<std::vector<QueueItem>> saved;
  while (!((saved = saved_now()) && statuses_of(*saved) == at_kill)) {
    ASSERT_FALSE(program->has_ended()) << "the program ended by itself";
    ASSERT_LT(std::chrono::steady_clock::now(), limit)
        << "the saved queue never showed the long clip running: "
        << (saved ? testing::PrintToString(statuses_of(*saved)) : std::string("no file"));
    std::this_thread::sleep_for(20ms);
  }
  ::kill(program->pid(), SIGKILL);  // no chance to save anything more
  program->wait();
  const std::string file_at_kill = test::read_file(saved_queue_file());

  start_app();
  const std::vector<std::string> lines = status_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "\u2139\uFE0F The program was closed with 3 unfinished item(s) in the queue: Queue \u2192 Restore Last "
            "Queue.");
  EXPECT_TRUE(restore_shown());
  bridge_->process_pending_events();
  EXPECT_EQ(test::read_file(saved_queue_file()), file_at_kill) << "the start alone rewrote the saved queue";

  // A file added before the restore stays first; the restored ones follow.
  const fs::path x = dir_ / "videos/x.mp4";
  fs::copy_file(test::media("clip.mp4"), x);
  app_->queue_view()->add_rows({x.string()}, "");
  const long long x_id = app_->job_queue().items().at(0).id;
  bridge_->call({restore_button(), "invoke"});
  bridge_->eval("update");
  EXPECT_FALSE(restore_shown()) << "a second press would add the items twice";
  EXPECT_EQ(status_lines().back(), "♻️ Restored 3 item(s) of the last queue.");

  const std::vector<QueueItem> items = app_->job_queue().items();
  ASSERT_EQ(items.size(), 4U);
  const std::vector<std::string> sources{x.string(), broken.string(), long_clip.string(), c.string()};
  const std::vector<std::string> statuses{"pending", "failed", "pending", "pending"};
  const std::vector<int> attempts{0, 3, 0, 0};
  const std::vector<std::string> rows = bridge_->call_list({app_->queue_view()->tree(), "children", ""});
  ASSERT_EQ(rows.size(), 4U);
  for (size_t i = 0; i < items.size(); ++i) {
    const QueueItem& item = items[i];
    EXPECT_EQ(item.src_path, sources[i]) << i;
    EXPECT_EQ(item.id, x_id + static_cast<long long>(i)) << "new ids from the queue's counter, in order";
    EXPECT_EQ(status_text(item.status), statuses[i]) << i;
    EXPECT_EQ(item.attempts, attempts[i]) << i;
    // Each row shows its item, its details the probe record and the plan it was added with.
    EXPECT_EQ(rows[i], std::to_string(item.id));
    const std::string& tv = app_->queue_view()->tree();
    EXPECT_EQ(bridge_->call({tv, "set", rows[i], "status"}), statuses[i]);
    EXPECT_EQ(bridge_->call({tv, "set", rows[i], "attempts"}), std::to_string(attempts[i]));
    EXPECT_EQ(bridge_->call({tv, "set", rows[i] + "-details", "output"}), _format_details_text(item));
  }
  EXPECT_EQ(items[1].last_error, "Encode failed");
  ASSERT_TRUE(items[2].src_info && items[3].src_info && items[3].plan_info);
  EXPECT_EQ(items[2].src_info->codec, "h264");
  EXPECT_EQ(items[3].src_info->format, "matroska");
  EXPECT_EQ(items[3].plan_info->preset, "ultrafast") << "the first program's plan, not this one's settings";

  // From now on the file follows this queue.
  ASSERT_TRUE(test::events_until(*bridge_, [&] {
    const auto now = saved_now();
    return now && now->size() == 4U && now->at(0).src_path == x.string();
  }));
}

TEST_F(SavedQueueTest, AStartThatLeavesTheQueueAloneKeepsTheSavedOneForTheNextAndOnlyUnfinishedItemsAreOffered) {
  std::vector<QueueItem> saved(3);
  saved[0].src_path = "/v/done.mp4";
  saved[0].status = QueueStatus::Done;
  saved[1].src_path = "/v/skipped.mp4";
  saved[1].status = QueueStatus::Skipped;
  saved[2].src_path = "/v/done too.mp4";
  saved[2].status = QueueStatus::Done;
  ASSERT_TRUE(write_queue_file(saved_queue_file().string(), saved));
  const std::string file = test::read_file(saved_queue_file());
  for (int start = 0; start < 2; ++start) {
    start_app();
    EXPECT_EQ(status_lines().back(),
              "ℹ️ The program was closed with 1 unfinished item(s) in the queue: Queue → Restore Last Queue.");
    EXPECT_TRUE(restore_shown());
    take_down();
    EXPECT_EQ(test::read_file(saved_queue_file()), file) << "start " << start;
  }

  // Nothing unfinished: no line and no button.
  saved.pop_back();
  saved[1].status = QueueStatus::Done;
  ASSERT_TRUE(write_queue_file(saved_queue_file().string(), saved));
  start_app();
  for (const std::string& line : status_lines()) EXPECT_EQ(line.find("Restore Last Queue"), std::string::npos) << line;
  EXPECT_FALSE(restore_shown());
  EXPECT_FALSE(restore_button().empty());
}

}  // namespace
}  // namespace qev
