// The Source folder watched for a queue run, over real inotify and a real
// state database: which settled files join the queue, and how the run's wait
// for them begins, tells its idleness and ends.

#include "queue/queue_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/results_log.h"
#include "store/state_database.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QueueWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    ASSERT_TRUE(prepare_state_database(database_).path);
    results_ = std::make_unique<ResultsLog>(database_, "window", [](const std::string&) {});
  }

  // The watch as the window makes it: what it adds joins the queue as pending items.
  std::unique_ptr<QueueWatch> make_watch() {
    WatchRules rules;
    rules.folders = {folder_.string()};
    rules.settle = 200ms;
    return std::make_unique<QueueWatch>(QueueWatch::Needs{queue_, rules, results_.get(), [] { return 2; },
                                                          [this](const std::vector<std::string>& sources) {
                                                            queue_.add_files(sources, "");
                                                            std::lock_guard lock(mutex_);
                                                            added_.insert(added_.end(), sources.begin(), sources.end());
                                                            changed_.notify_all();
                                                          },
                                                          [this](const std::string& line) {
                                                            std::lock_guard lock(mutex_);
                                                            said_.push_back(line);
                                                          },
                                                          [this](bool idle) {
                                                            std::lock_guard lock(mutex_);
                                                            idle_.push_back(idle);
                                                            changed_.notify_all();
                                                          }});
  }

  std::string path_of(const std::string& name) const { return (folder_ / name).string(); }
  void record(const std::string& name, FileOutcome outcome) {
    FileResult result;
    result.source = path_of(name);
    result.identity = identity_of(path_of(name));
    result.output = (dir_ / "out" / name).string();
    result.outcome = outcome;
    result.run = "queue";
    results_->record(result);
  }
  bool added(const std::string& name) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return std::ranges::count(added_, path_of(name)) > 0; });
  }
  std::vector<std::string> added_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const std::string& path : added_) names.push_back(fs::path(path).filename().string());
    std::ranges::sort(names);
    return names;
  }

  test::TempDir dir_;
  fs::path folder_ = dir_ / "videos";
  std::string database_ = (dir_ / "state/qev_encoder.sqlite3").string();
  std::unique_ptr<ResultsLog> results_;
  QueueManager queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> added_;
  std::vector<std::string> said_;
  std::vector<bool> idle_;
};

// Every way a file of the folder is kept out, side by side with files that
// join: the walk and inotify hand them on in name order, so once the last
// name has joined, each of the others has had its answer.
TEST_F(QueueWatchTest, OnlyFilesStillWorthTryingAndNotInTheQueueJoinIt) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> before_start;
    bool joins;
  } cases[] = {
      {"converted.mp4", [this](const std::string& n) { record(n, FileOutcome::Converted); }, false},
      {"failed_once.mp4", [this](const std::string& n) { record(n, FileOutcome::EncodeFailed); }, true},
      {"failed_thrice.mp4",
       [this](const std::string& n) {
         for (int i = 0; i < 3; ++i) record(n, FileOutcome::EncodeFailed);
       },
       false},
      // In the queue when the watch starts: taken by the run before it.
      {"taken.mp4",
       [this](const std::string& n) {
         const long long id = queue_.add_file(path_of(n), "").id;
         queue_.update(id, [](QueueItem& item) { item.status = QueueStatus::Done; });
       },
       false},
      {"untouched.mp4", [](const std::string&) {}, true},
  };
  for (const auto& c : cases) {
    dir_.write("videos/" + std::string(c.name), c.name);
    c.before_start(c.name);
  }
  // An output the queue made lies in the folder too.
  dir_.write("videos/output.mp4", "made");
  const long long with_output = queue_.add_file(path_of("made_it.mp4"), "").id;
  queue_.update(with_output, [&](QueueItem& item) {
    item.status = QueueStatus::Done;
    item.output_path = path_of("output.mp4");
  });

  const std::unique_ptr<QueueWatch> watch = make_watch();
  std::thread waiting([&] { watch->wait_for_items([] { return false; }); });
  {
    // Idle: the watch has started.
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return !idle_.empty(); }));
  }
  // Pending in the queue before it is written; taken.mp4 is replaced after its item was taken.
  queue_.add_file(path_of("pending.mp4"), "");
  dir_.write("videos/pending.mp4", "pending");
  waiting.join();  // a pending item ends the wait
  dir_.write("videos/taken.mp4", "written again");
  dir_.write("videos/zz_last.mp4", "last");
  ASSERT_TRUE(added("zz_last.mp4"));

  std::vector<std::string> expected{"zz_last.mp4", "taken.mp4"};
  for (const auto& c : cases) {
    if (c.joins) expected.emplace_back(c.name);
  }
  std::ranges::sort(expected);
  EXPECT_EQ(added_names(), expected);
}

// The wait says once that the folder is watched and that the run is idle,
// ends when a file joins, and no longer waits once the watch is stopped.
TEST_F(QueueWatchTest, TheWaitIsIdleUntilAFileJoinsAndEndsWithTheWatch) {
  const std::unique_ptr<QueueWatch> watch = make_watch();
  std::thread waiting([&] { watch->wait_for_items([] { return false; }); });
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return !idle_.empty(); }));
  }
  dir_.write("videos/new.mp4", "new");
  waiting.join();
  EXPECT_TRUE(queue_.any_pending());
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(idle_, (std::vector<bool>{true, false}));
    EXPECT_EQ(said_, (std::vector<std::string>{"👀 Watching " + folder_.string() + " for new videos…"}));
  }

  queue_.update(queue_.items().front().id, [](QueueItem& item) { item.status = QueueStatus::Done; });
  EXPECT_TRUE(watch->open());
  std::thread again([&] { watch->wait_for_items([] { return false; }); });
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return idle_.size() == 3; }));
  }
  watch->stop();
  again.join();  // ended by the stop alone
  EXPECT_FALSE(watch->open());
  std::lock_guard lock(mutex_);
  EXPECT_EQ(said_.size(), 2U);
  EXPECT_EQ(idle_, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace qev
