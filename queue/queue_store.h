#pragma once
// The saved queue in the program's state database (store/state_database.h):
// one row per item, each window's items its own. A window is an instance
// with a name of its own (a UUID) and a lock on a file of its own,
// `{folder}/instances/{name}.lock`, held for its whole life. Its items are
// offered for restore only once nothing holds that lock: the instance
// ended, however it ended. A running window's rows are never touched by
// another. The items of an instance that ended stay until a window restores
// them; a window that offers them holds their lock meanwhile, so a second
// window never offers the same ones.
//
// The changes of up to a second are written in one transaction from a
// thread of their own (QueueStoreWriter), never from the UI thread.

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/expected.h"
#include "base/unique_fd.h"
#include "queue/queue_file.h"
#include "queue/queue_model.h"

namespace qev {

class QueueStore {
 public:
  // This process's instance in the database at `path` (prepared by
  // prepare_state_database): a new name, its lock taken. `now` is the
  // start's Unix time.
  static Expected<std::unique_ptr<QueueStore>> open(const std::string& path, long long now);
  ~QueueStore();  // an instance that keeps no item leaves nothing behind
  QueueStore(const QueueStore&) = delete;
  QueueStore& operator=(const QueueStore&) = delete;

  const std::string& instance() const { return instance_; }

  // What the instances that ended left, in their order, and the names of
  // those instances, whose locks this store holds from now on.
  struct Leftovers {
    std::vector<QueueItem> items;
    std::vector<std::string> instances;
  };
  // Every unfinished item of every instance that is no longer running (in
  // the order they started), as
  // restorable_items() makes it (done items left out); an instance that left
  // nothing to restore is removed.
  Expected<Leftovers> claim_leftovers();

  // Items of a queue.json found beside the database, as an instance of their
  // own that nothing holds, so that they are offered as any other that ended.
  Expected<void> import_items(const std::vector<QueueItem>& items, long long now);

  // Hands out what changed in this instance's queue, at most `kChunk`
  // written items at a time, and adds to `forget` the instances whose items
  // were restored into this one.
  using TakeChanges = std::function<QueueChanges(std::vector<std::string>& forget)>;
  static constexpr std::size_t kChunk = 2000;
  // One transaction: the chunks `take` hands out until one is not full, and
  // the removal of the instances to forget.
  Expected<void> write(const TakeChanges& take);

 private:
  QueueStore(std::string folder, std::unique_ptr<SQLite::Database> db, std::string instance, UniqueFd lock);
  std::string lock_path(const std::string& instance) const;
  // Drops an instance's rows and lock file (its lock held by this store).
  void remove_instance(const std::string& instance);

  std::string folder_;
  std::unique_ptr<SQLite::Database> db_;  // used by one thread at a time
  std::string instance_;
  UniqueFd lock_;
  std::vector<std::pair<std::string, UniqueFd>> claimed_;  // instances offered, with their locks
};

// Writes a queue's changes into its store by the schedule of SaveSchedule
// (at most once a second; the first change after a quiet second at once),
// on a thread of its own. A write that fails is said once (`say`, from that
// thread) until one succeeds again; the next one then writes the whole queue.
class QueueStoreWriter {
 public:
  using Say = std::function<void(const std::string&)>;
  // After a failed write the next waits `retry_spacing`: a store that
  // refuses (a full disk) would otherwise cost a whole queue a second.
  QueueStoreWriter(QueueManager& queue, QueueStore& store, Say say,
                   std::chrono::milliseconds retry_spacing = std::chrono::seconds(10));
  ~QueueStoreWriter();  // writes what changed, then stops
  QueueStoreWriter(const QueueStoreWriter&) = delete;
  QueueStoreWriter& operator=(const QueueStoreWriter&) = delete;

  // Any thread; costs a lock for a moment.
  void changed();
  // Runs `restore` (which adds the restored items to the queue) so that its
  // items and the removal of the instances they came from go into the
  // same transaction: a crash never keeps them twice nor loses them.
  void restore(const std::function<void()>& restore, std::vector<std::string> from_instances);
  // Writes now, on the calling thread, whatever changed, and writes nothing
  // after: the end of the program.
  void save_now_and_stop();
  // Transactions written so far (tests).
  std::size_t writes() const;

 private:
  void loop();
  // With `lock` held on entry and exit; writes without it.
  void write_locked(std::unique_lock<std::mutex>& lock);

  QueueManager& queue_;
  QueueStore& store_;
  Say say_;
  // Held while changes are taken: a restore's items and its forgetting of
  // instances are taken together.
  std::mutex batch_mutex_;
  std::vector<std::string> forget_;  // under batch_mutex_
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  SaveSchedule schedule_;
  std::chrono::milliseconds retry_spacing_;
  std::optional<SaveSchedule::Clock::time_point> retry_at_;
  bool stop_ = false;
  bool writing_ = false;
  std::size_t writes_ = 0;
  bool said_failure_ = false;  // written by the one write under way
  std::condition_variable written_;
  std::thread thread_;
};

}  // namespace qev
