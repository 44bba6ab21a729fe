// The saved queue in a real SQLite file: each instance's rows follow its
// queue change by change, an instance's items are offered only once it has
// ended and to one window only, a restore moves them in one transaction, and
// a write the database refuses is said once and made good by the next.

#include "queue/queue_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/state_database.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Row {
  std::string src_path;
  std::string status;
  int attempts = 0;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows_of(const std::vector<QueueItem>& items) {
  std::vector<Row> rows;
  rows.reserve(items.size());
  for (const QueueItem& item : items)
    rows.push_back({item.src_path, std::string(status_text(item.status)), item.attempts});
  return rows;
}

class QueueStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    const StateOpening opening = prepare_state_database(path_);
    ASSERT_EQ(opening.path, path_) << (opening.notices.empty() ? "" : opening.notices[0]);
  }
  std::unique_ptr<QueueStore> open_store() {
    Expected<std::unique_ptr<QueueStore>> store = QueueStore::open(path_, ++now_);
    EXPECT_TRUE(store) << store.error();
    return store ? std::move(*store) : nullptr;
  }
  // What the file holds of an instance now, in its order, read as another process would.
  std::vector<Row> stored(const std::string& instance) {
    SQLite::Database db(path_, SQLite::OPEN_READONLY);
    db.setBusyTimeout(10000);  // the program may be writing
    SQLite::Statement rows(db,
                           "SELECT src_path, status, attempts FROM queue_items WHERE instance = ? ORDER BY position");
    rows.bind(1, instance);
    std::vector<Row> out;
    while (rows.executeStep()) {
      const SQLite::Column path = rows.getColumn(0);
      out.push_back({std::string(static_cast<const char*>(path.getBlob()), static_cast<size_t>(path.getBytes())),
                     rows.getColumn(1).getString(), rows.getColumn(2).getInt()});
    }
    return out;
  }
  long long instances_in_file() {
    SQLite::Database db(path_, SQLite::OPEN_READONLY);
    db.setBusyTimeout(10000);  // the program may be writing
    return db.execAndGet("SELECT count(*) FROM instances").getInt64();
  }

  test::TempDir dir_;
  std::string path_ = (dir_ / "state/qev_encoder/qev_encoder.sqlite3").string();
  long long now_ = 1'700'000'000;
};

// Every kind of change, each written as the queue then stands; what a
// restore brings back, in the queue's order.
TEST_F(QueueStoreTest, TheRowsFollowEveryChangeOfTheQueue) {
  auto store = open_store();
  ASSERT_TRUE(store);
  QueueManager queue;
  QueueStoreWriter writer(queue, *store, [](const std::string& reason) { ADD_FAILURE() << reason; });
  queue.on_change([&] { writer.changed(); });
  const auto written = [&](const char* step) {
    SCOPED_TRACE(step);
    // Written within the writer's second; the test waits for the rows, not for a time.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (stored(store->instance()) != rows_of(queue.items())) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the rows never followed the queue";
      std::this_thread::sleep_for(20ms);
    }
  };
  std::vector<std::string> paths;
  paths.reserve(9);
  for (int i = 0; i < 8; ++i) paths.push_back("/v/" + std::to_string(i) + ".mp4");
  paths.push_back(std::string("/v/caf\xe9 \n.avi"));  // bytes, not text
  queue.append_files(paths, "/out");
  written("added");
  const std::vector<QueueItem> items = queue.items();
  queue.remove_ids({items[0].id, items[4].id});
  written("removed");
  queue.move_up({items[6].id, items[7].id});
  queue.move_down({items[1].id});
  written("moved");
  queue.take_next_pending();
  queue.update(items[8].id, [](QueueItem& item) {
    item.status = QueueStatus::Failed;
    item.attempts = 3;
    item.last_error = "Encode failed";
  });
  written("ran");
  queue.retry_failed();
  written("retried");
  queue.clear();
  queue.add_file("/v/after the clear.mp4", "");
  written("cleared and added");
  queue.append_files(paths, "");
  queue.update(queue.items()[1].id, [](QueueItem& item) { item.status = QueueStatus::Done; });
  writer.save_now_and_stop();
  EXPECT_EQ(stored(store->instance()), rows_of(queue.items()));
  const std::vector<QueueItem> last = queue.items();
  const std::string instance = store->instance();
  queue.on_change(nullptr);

  // A second window while the first still runs: offered nothing of it.
  auto second = open_store();
  ASSERT_TRUE(second);
  Expected<QueueStore::Leftovers> none = second->claim_leftovers();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->items.empty());

  store.reset();  // the first window ends
  auto third = open_store();
  ASSERT_TRUE(third);
  Expected<QueueStore::Leftovers> left = third->claim_leftovers();
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(rows_of(left->items), rows_of(restorable_items(last)));
  EXPECT_EQ(left->instances, std::vector<std::string>{instance});
  ASSERT_FALSE(left->items.empty());
  EXPECT_EQ(left->items[0].dest_folder, "");
  EXPECT_EQ(left->items[1].src_path, paths[1]) << "the done one left out";
  // The second window, still open, asks again: the third holds them now.
  Expected<QueueStore::Leftovers> taken = second->claim_leftovers();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->items.empty()) << "two windows offered the same items";
  // Not restored before the third ends: they wait for the next start.
  third.reset();
  auto fourth = open_store();
  ASSERT_TRUE(fourth);
  Expected<QueueStore::Leftovers> again = fourth->claim_leftovers();
  ASSERT_TRUE(again);
  EXPECT_EQ(rows_of(again->items), rows_of(restorable_items(last)));
}

// A restore adds the items to this window's queue and removes the instance
// they came from in the same write; an instance that kept nothing leaves
// nothing behind.
TEST_F(QueueStoreTest, ARestoreMovesTheItemsIntoThisWindowInOneWrite) {
  {
    auto first = open_store();
    ASSERT_TRUE(first);
    QueueManager queue;
    QueueStoreWriter writer(queue, *first, {});
    queue.on_change([&] { writer.changed(); });
    queue.append_files({"/v/a.mp4", "/v/b.mp4"}, "");
    writer.save_now_and_stop();
    queue.on_change(nullptr);
  }
  {
    auto empty = open_store();  // opens and ends without an item
  }
  EXPECT_EQ(instances_in_file(), 1) << "an instance that kept nothing leaves nothing";
  auto store = open_store();
  ASSERT_TRUE(store);
  Expected<QueueStore::Leftovers> left = store->claim_leftovers();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->items.size(), 2U);
  EXPECT_EQ(instances_in_file(), 2) << "this one and the one that kept items";
  QueueManager queue;
  QueueStoreWriter writer(queue, *store, {});
  queue.on_change([&] { writer.changed(); });
  queue.add_file("/v/mine.mp4", "");
  writer.restore([&] { queue.append_items(left->items); }, left->instances);
  writer.save_now_and_stop();
  queue.on_change(nullptr);
  EXPECT_EQ(stored(store->instance()),
            (std::vector<Row>{{"/v/mine.mp4", "pending", 0}, {"/v/a.mp4", "pending", 0}, {"/v/b.mp4", "pending", 0}}));
  EXPECT_TRUE(stored(left->instances[0]).empty());
  EXPECT_EQ(instances_in_file(), 1);
  EXPECT_FALSE(fs::exists(dir_ / ("state/qev_encoder/instances/" + left->instances[0] + ".lock")));
}

// The rows of a queue.json read once are offered as those of a window that ended.
TEST_F(QueueStoreTest, ImportedItemsAreOfferedAsAnEndedWindowsAre) {
  std::vector<QueueItem> items(3);
  items[0].src_path = "/v/done.mp4";
  items[0].status = QueueStatus::Done;
  items[1].src_path = "/v/running.mp4";
  items[1].status = QueueStatus::Running;
  items[1].attempts = 2;
  items[2].src_path = "/v/pending.mp4";
  PlanSnapshot plan;
  plan.preset = "veryslow";
  items[2].plan_info = plan;
  items[2].src_info = SourceSummary{"hevc", "3840x2160", "20000", "matroska"};
  auto store = open_store();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->import_items(items, now_));
  Expected<QueueStore::Leftovers> left = store->claim_leftovers();
  ASSERT_TRUE(left);
  EXPECT_EQ(rows_of(left->items),
            (std::vector<Row>{{"/v/running.mp4", "pending", 1}, {"/v/pending.mp4", "pending", 0}}));
  ASSERT_TRUE(left->items[1].plan_info && left->items[1].src_info);
  EXPECT_EQ(left->items[1].plan_info, plan);
  EXPECT_EQ(left->items[1].src_info->res, "3840x2160");
}

// A database that refuses writes (its table gone, as a damaged file would
// refuse) is said once however many writes fail; once it takes writes
// again, the next write puts the whole queue back.
TEST_F(QueueStoreTest, AFailedWriteIsSaidOnceAndTheNextGoodOneWritesTheWholeQueue) {
  auto store = open_store();
  ASSERT_TRUE(store);
  std::mutex mutex;
  std::vector<std::string> said;
  QueueManager queue;
  // Tried again after a tenth of a second, not the program's ten.
  QueueStoreWriter writer(
      queue, *store,
      [&](const std::string& reason) {
        std::lock_guard lock(mutex);
        said.push_back(reason);
      },
      100ms);
  queue.on_change([&] { writer.changed(); });
  queue.add_file("/v/a.mp4", "");
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (stored(store->instance()).size() != 1U) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(20ms);
  }
  {
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    db.exec("ALTER TABLE queue_items RENAME TO queue_items_away");
  }
  const size_t before = writer.writes();
  for (int i = 0; i < 3; ++i) {
    queue.add_file("/v/during " + std::to_string(i) + ".mp4", "");
    while (writer.writes() == before + static_cast<size_t>(i)) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no write was tried";
      std::this_thread::sleep_for(20ms);
    }
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(said.size(), 1U);
    EXPECT_NE(said[0].find("queue_items"), std::string::npos) << said[0];
  }
  {
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    db.exec("ALTER TABLE queue_items_away RENAME TO queue_items");
  }
  queue.add_file("/v/after.mp4", "");
  writer.save_now_and_stop();
  queue.on_change(nullptr);
  EXPECT_EQ(stored(store->instance()), rows_of(queue.items()));
  EXPECT_EQ(queue.size(), 5U);
}

// A burst of changes costs one write a second, and the end writes what came last.
TEST_F(QueueStoreTest, TheWriterCoalescesABurstAndWritesTheLastStateAtTheEnd) {
  auto store = open_store();
  ASSERT_TRUE(store);
  QueueManager queue;
  auto writer = std::make_unique<QueueStoreWriter>(queue, *store, QueueStoreWriter::Say());
  queue.on_change([&] { writer->changed(); });
  EXPECT_EQ(writer->writes(), 0U);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) queue.add_file("/v/" + std::to_string(i) + ".mp4", "");
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (stored(store->instance()).size() != 500U) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the burst was never written whole";
    std::this_thread::sleep_for(10ms);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LE(writer->writes(), 2U + static_cast<size_t>(seconds.count())) << "500 changes";
  queue.add_file("/v/last.mp4", "");
  writer->save_now_and_stop();
  EXPECT_EQ(stored(store->instance()).size(), 501U);
  const size_t writes = writer->writes();
  queue.add_file("/v/after.mp4", "");
  queue.on_change(nullptr);
  writer.reset();
  EXPECT_EQ(stored(store->instance()).size(), 501U);
  EXPECT_GE(writes, 2U);
}

}  // namespace
}  // namespace qev
