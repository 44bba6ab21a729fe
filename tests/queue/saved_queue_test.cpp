// The queue that survives the program: saved while a real queue runs, the
// program killed, the next start offering it, "Restore Last Queue" pressed
// in the real window; a second window beside a running one; a damaged
// database and a queue.json of an earlier version. Each test process has a
// configuration and a state folder of its own
// (tests/support/private_config_home.cpp), which the programs it starts
// inherit.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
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
#include "store/state_database.h"
#include "tests/support/app_window.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_display.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path saved_queue_file() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "qev_encoder/queue.json"; }
fs::path state_database() { return *state_database_path(); }

// Every saved row as the database holds it now, in each instance's order
// (instances in their start order); nothing while there is no database
// or it has no tables yet.
struct SavedRow {
  std::string src_path;
  std::string status;
  std::string everything;  // every column, for a comparison of the whole row
};
std::optional<std::vector<SavedRow>> saved_rows() {
  std::error_code ec;
  if (!fs::exists(state_database(), ec)) return std::nullopt;
  // A program starting meanwhile may have made the file and not yet its tables.
  try {
    SQLite::Database db(state_database().string(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(10000);  // the program may be writing
    SQLite::Statement rows(
        db,
        "SELECT q.src_path, q.status, quote(q.instance) || quote(q.item) || quote(q.position) || "
        "quote(q.dest_folder) || quote(q.attempts) || quote(q.last_error) || quote(q.output_path) || "
        "quote(q.src_info) || quote(q.plan_info) FROM queue_items q JOIN instances i ON i.id = "
        "q.instance ORDER BY i.started, i.rowid, q.position");
    std::vector<SavedRow> out;
    while (rows.executeStep()) {
      const SQLite::Column path = rows.getColumn(0);
      out.push_back({std::string(static_cast<const char*>(path.getBlob()), static_cast<size_t>(path.getBytes())),
                     rows.getColumn(1).getString(), rows.getColumn(2).getString()});
    }
    return out;
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> statuses_of(const std::vector<SavedRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const SavedRow& row : rows) out.push_back(row.status);
  return out;
}

std::vector<std::string> everything_of(const std::vector<SavedRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const SavedRow& row : rows) out.push_back(row.everything);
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
  std::optional<std::vector<SavedRow>> saved;
  while (!((saved = saved_rows()) && statuses_of(*saved) == at_kill)) {
    ASSERT_FALSE(program->has_ended()) << "the program ended by itself";
    ASSERT_LT(std::chrono::steady_clock::now(), limit)
        << "the saved queue never showed the long clip running: "
        << (saved ? testing::PrintToString(statuses_of(*saved)) : std::string("no database"));
    std::this_thread::sleep_for(20ms);
  }
  ::kill(program->pid(), SIGKILL);  // no chance to save anything more
  program->wait();
  const std::vector<std::string> rows_at_kill = everything_of(*saved_rows());

  start_app();
  const std::vector<std::string> lines = status_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "\u2139\uFE0F The program was closed with 3 unfinished item(s) in the queue: Queue \u2192 Restore Last "
            "Queue.");
  EXPECT_TRUE(restore_shown());
  bridge_->process_pending_events();
  EXPECT_EQ(everything_of(*saved_rows()), rows_at_kill) << "the start alone changed the saved queue";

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
    EXPECT_EQ(test::opened_details(*bridge_, tv, rows[i]), _format_details_text(item));
  }
  EXPECT_EQ(items[1].last_error, "Encode failed");
  ASSERT_TRUE(items[2].src_info && items[3].src_info && items[3].plan_info);
  EXPECT_EQ(items[2].src_info->codec, "h264");
  EXPECT_EQ(items[3].src_info->format, "matroska");
  EXPECT_EQ(items[3].plan_info->preset, "ultrafast") << "the first program's plan, not this one's settings";

  // From now on the rows follow this queue, and the killed program's are gone.
  ASSERT_TRUE(test::events_until(*bridge_, [&] {
    const auto now = saved_rows();
    return now && now->size() == 4U && now->at(0).src_path == x.string() && now->at(1).src_path == broken.string();
  }));
}

// A queue.json of an earlier version is read once into the database and set
// aside; its unfinished items are offered at every start until restored.
TEST_F(SavedQueueTest, AStartThatLeavesTheQueueAloneKeepsTheSavedOneForTheNextAndOnlyUnfinishedItemsAreOffered) {
  std::vector<QueueItem> saved(3);
  saved[0].src_path = "/v/done.mp4";
  saved[0].status = QueueStatus::Done;
  saved[1].src_path = "/v/skipped.mp4";
  saved[1].status = QueueStatus::Skipped;
  saved[2].src_path = "/v/done too.mp4";
  saved[2].status = QueueStatus::Done;
  fs::create_directories(saved_queue_file().parent_path());
  const std::string file = queue_file_json(saved);
  std::ofstream(saved_queue_file(), std::ios::binary) << file;
  std::optional<std::vector<std::string>> rows;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    start_app();
    EXPECT_EQ(status_lines().back(),
              "ℹ️ The program was closed with 1 unfinished item(s) in the queue: Queue → Restore Last Queue.");
    EXPECT_TRUE(restore_shown());
    take_down();
    if (rows) {
      EXPECT_EQ(everything_of(*saved_rows()), *rows);
    }
    rows = everything_of(*saved_rows());
    EXPECT_FALSE(fs::exists(saved_queue_file())) << "read once, then set aside";
  }
  std::vector<std::string> imported;
  for (const auto& entry : fs::directory_iterator(saved_queue_file().parent_path())) {
    if (entry.path().filename().string().starts_with("queue.json.imported-")) imported.push_back(entry.path());
  }
  ASSERT_EQ(imported.size(), 1U);
  EXPECT_EQ(test::read_file(imported[0]), file) << "the file set aside is kept as it was";

  // Nothing unfinished: no line and no button.
  fs::remove_all(state_database().parent_path());
  saved.pop_back();
  saved[1].status = QueueStatus::Done;
  std::ofstream(saved_queue_file(), std::ios::binary) << queue_file_json(saved);
  start_app();
  for (const std::string& line : status_lines()) EXPECT_EQ(line.find("Restore Last Queue"), std::string::npos) << line;
  EXPECT_FALSE(restore_shown());
  EXPECT_FALSE(restore_button().empty());
}

// A database that is not one, and a queue.json that is not one, are each set
// aside and said in the status log with their new full names.
TEST_F(SavedQueueTest, AnUnreadableSavedQueueIsSetAsideAndTheStatusLogSaysWhere) {
  fs::create_directories(state_database().parent_path());
  std::ofstream(state_database(), std::ios::binary) << "a user's notes, not a database";
  fs::create_directories(saved_queue_file().parent_path());
  std::ofstream(saved_queue_file(), std::ios::binary) << "{\"format\": \"qev_encoder queue\", \"vers";
  start_app();
  const auto aside_of = [](const fs::path& path) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
      if (entry.path().filename().string().starts_with(path.filename().string() + ".unreadable-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  };
  const std::vector<std::string> database_aside = aside_of(state_database());
  const std::vector<std::string> file_aside = aside_of(saved_queue_file());
  ASSERT_EQ(database_aside.size(), 1U);
  ASSERT_EQ(file_aside.size(), 1U);
  EXPECT_EQ(test::read_file(database_aside[0]), "a user's notes, not a database");
  const std::vector<std::string> lines = status_lines();
  const auto has_line = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has_line("⚠️ The saved queue could not be read (file is not a database): set aside as " +
                       database_aside[0] + "."))
      << testing::PrintToString(lines);
  bool file_said = false;
  for (const std::string& line : lines) {
    file_said = file_said || (line.starts_with("⚠️ The saved queue could not be read (not JSON: ") &&
                              line.ends_with("): set aside as " + file_aside[0] + "."));
  }
  EXPECT_TRUE(file_said) << testing::PrintToString(lines);
  // The new database keeps this window's queue.
  app_->queue_view()->add_rows({"/v/new.mp4"}, "");
  app_->save_queue_now();
  const std::optional<std::vector<SavedRow>> rows = saved_rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ(rows->at(0).src_path, "/v/new.mp4");
}

// Two windows of one user: the second is offered nothing of the first while
// it runs and leaves its rows alone; once the first has ended, its items are
// offered beside those the second kept.
TEST_F(SavedQueueTest, EachWindowKeepsItsOwnItemsAndARunningOnesAreNeverOffered) {
  fs::create_directories(dir_ / "videos");
  const fs::path long_clip = dir_ / "videos/long.mp4";
  ASSERT_TRUE(test::make_video_clip(long_clip, 60, "64x48", 10));
  const fs::path waiting = dir_.write("videos/waiting.mp4", "its turn never comes");
  fs::create_directories(dir_ / "first");
  fs::create_symlink("/usr/bin/ffprobe", dir_ / "first/ffprobe");
  test::paced_ffmpeg(dir_, "first/ffmpeg");
  ProcessOptions options;
  options.argv = {QEV_SAVED_QUEUE_PROBE, (dir_ / "first").string(), long_clip.string(), waiting.string()};
  options.inherit_output = true;
  Expected<ChildProcess> first = ChildProcess::start(options);
  ASSERT_TRUE(first) << first.error();
  const auto limit = std::chrono::steady_clock::now() + 120s;
  std::optional<std::vector<SavedRow>> saved;
  while (!((saved = saved_rows()) && statuses_of(*saved) == std::vector<std::string>{"running", "pending"})) {
    ASSERT_FALSE(first->has_ended()) << "the first window ended by itself";
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the first window's queue never ran";
    std::this_thread::sleep_for(20ms);
  }

  start_app();
  for (const std::string& line : status_lines()) EXPECT_EQ(line.find("Restore Last Queue"), std::string::npos) << line;
  EXPECT_FALSE(restore_shown()) << "a running window's items were offered";
  app_->queue_view()->add_rows({"/v/second window.mp4"}, "");
  app_->save_queue_now();
  take_down();
  const std::vector<SavedRow> both = *saved_rows();
  ASSERT_EQ(both.size(), 3U);
  EXPECT_EQ(both[0].src_path, long_clip.string()) << "the first window's rows were touched";
  EXPECT_EQ(both[1].src_path, waiting.string());
  EXPECT_EQ(both[2].src_path, "/v/second window.mp4");

  ::kill(first->pid(), SIGKILL);
  first->wait();
  start_app();
  EXPECT_EQ(status_lines().back(),
            "ℹ️ The program was closed with 3 unfinished item(s) in the queue: Queue → Restore Last Queue.");
  bridge_->call({restore_button(), "invoke"});
  bridge_->eval("update");
  std::vector<std::string> sources;
  for (const QueueItem& item : app_->job_queue().items()) sources.push_back(item.src_path);
  EXPECT_EQ(sources, (std::vector<std::string>{long_clip.string(), waiting.string(), "/v/second window.mp4"}));
}

}  // namespace
}  // namespace qev
