#pragma once
// The job queue: an ordered list of source files, each with its destination,
// status and count of tries. It is kept in memory; whoever saves it is told
// of every change (on_change). The UI thread edits it
// and a queue run's worker works through it, so every operation takes the
// queue's one lock for a moment and hands out copies, never references
// (read() lends them to its callback, under the lock).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/probe/media_probe.h"
#include "queue/shared_plan.h"
#include "settings/encoder_settings.h"

namespace qev {

enum class QueueStatus { Pending, Running, Done, Skipped, Failed };

// "pending", "running", "done", "skipped", "failed": the texts the view shows.
std::string_view status_text(QueueStatus status);

struct QueueItem {
  long long id = 0;
  std::string src_path;
  std::string dest_folder;  // empty: the output goes beside the source's folder
  QueueStatus status = QueueStatus::Pending;
  int attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> output_path;
  std::optional<SourceSummary> src_info;  // for display only; empty until probed
  SharedPlan plan_info;                   // for display only; empty until taken
};

// The text of an item's details row: the source's summary and the plan,
// with placeholders for what the item has not been given.
std::string _format_details_text(const QueueItem& item);

// The same text, kept from one item to the next: items added together share
// their (missing) source summary and their plan, so a long list of rows
// makes the text once instead of once per row.
class DetailsTexts {
 public:
  const std::string& of(const QueueItem& item);

 private:
  bool made_ = false;
  std::optional<SourceSummary> src_info_;
  SharedPlan plan_info_;
  std::string text_;
};

// What changed in a queue since the last look, for whoever keeps it on disk:
// the items to write (each with its order key: the rows sort by it as the
// queue does) and the ids of those removed. `everything`: the written items
// are the whole queue, and nothing else of it is kept.
struct QueueChanges {
  struct Written {
    QueueItem item;
    long long order = 0;
  };
  bool everything = false;
  std::vector<long long> removed;
  std::vector<Written> written;
  bool empty() const { return !everything && removed.empty() && written.empty(); }
};

class QueueManager {
 public:
  // `plan`, when given, is the new items' plan_info from the start.
  QueueItem add_file(const std::string& src_path, const std::string& dest_folder,
                     const std::optional<PlanSnapshot>& plan = std::nullopt);
  std::vector<QueueItem> add_files(const std::vector<std::string>& src_paths, const std::string& dest_folder,
                                   const std::optional<PlanSnapshot>& plan = std::nullopt);
  // The same for a folder's worth of files: returns the new items' position
  // (they follow one another at the end of the queue) instead of a copy of
  // each, which for many thousand files costs more than adding them.
  size_t append_files(const std::vector<std::string>& src_paths, const std::string& dest_folder,
                      const std::optional<PlanSnapshot>& plan = std::nullopt);
  // Items as they were kept (a saved queue), each given a new id in their
  // order, at the end of the queue; returns the first one's position.
  size_t append_items(std::vector<QueueItem> items);
  void remove_ids(const std::vector<long long>& ids);
  // Every run of consecutive selected items moves one place as a block.
  void move_up(const std::vector<long long>& ids);
  void move_down(const std::vector<long long>& ids);
  std::vector<QueueItem> pending() const;
  // Failed items become pending with 0 attempts and no error. Returns their ids.
  std::vector<long long> retry_failed();
  // Removes every item; ids go on from where they stood.
  void clear();

  std::vector<QueueItem> items() const;
  std::optional<QueueItem> find(long long id) const;
  bool empty() const;
  size_t size() const;
  bool any_pending() const;

  // Calls `read` with the items from position `first` on, at most `count`
  // of them, in queue order and under the lock, and returns how many it read.
  // A queue may hold a hundred thousand items: this reads them without the
  // copy items() makes. `read` must not call back into the queue.
  template <typename Read>
  size_t read(size_t first, size_t count, Read&& read) const {
    std::lock_guard lock(mutex_);
    if (first >= items_.size()) return 0;
    const size_t last = first + std::min(count, items_.size() - first);
    for (size_t p = first; p < last; ++p) read(items_[p]);
    return last - first;
  }

  // Changes one item under the lock; false when no item has that id.
  template <typename Change>
  bool update(long long id, Change&& change) {
    {
      std::lock_guard lock(mutex_);
      const auto at = position_.find(id);
      if (at == position_.end()) return false;
      change(items_[at->second]);
      touched(id);
    }
    changed();
    return true;
  }

  // From now on the queue keeps what changes, for take_changes(); the first
  // look gives the whole queue.
  void track_changes();
  // What changed since the last look (any thread; copies only what changed,
  // so a change costs the same in a queue of ten items and of a hundred
  // thousand), at most `limit` written items: the rest are the next look's,
  // so that a restore of a hundred thousand items is never copied at once.
  // Only the first look after a clear says `everything`.
  QueueChanges take_changes(std::size_t limit = SIZE_MAX);
  // The next look gives the whole queue again (what was taken could not be kept).
  void forget_taken_changes();

  // Called after every change that changed something, on the thread that
  // made it and outside the lock. Set before any other thread uses the queue.
  void on_change(std::function<void()> hook) { on_change_ = std::move(hook); }

  // The queue run's pick: the first pending item in queue order, made
  // "running" with one more attempt, in one step.
  std::optional<QueueItem> take_next_pending();
  // The item take_next_pending would pick now, left as it is.
  std::optional<QueueItem> next_pending() const;

 private:
  // Under the lock: adds the files at the end and returns the first one's position.
  size_t append(const std::vector<std::string>& src_paths, const std::string& dest_folder,
                const std::optional<PlanSnapshot>& plan);
  void index_from(size_t first);  // under the lock
  // Under the lock: the item with `id` is to be written again.
  void touched(long long id) {
    if (tracking_ && !everything_changed_) touched_.insert(id);
  }
  // Under the lock: gives each of `count` new items at the end its order key.
  void append_orders(size_t count);
  void changed() const {
    if (on_change_) on_change_();
  }

  std::function<void()> on_change_;

  mutable std::mutex mutex_;
  std::vector<QueueItem> items_;
  // Each item's place in items_, so that finding one by id (each update of a
  // run, each selected item) does not walk the whole queue.
  std::unordered_map<long long, size_t> position_;
  // Each position's order key, rising along the queue. An item that moves
  // takes the key of the place it moves to, so a move rewrites only the rows
  // that moved, and a removal none.
  std::vector<long long> orders_;
  long long next_order_ = 1;
  // What changed since the last take_changes(), while tracking.
  bool tracking_ = false;
  bool everything_changed_ = false;
  std::unordered_set<long long> touched_;
  std::vector<long long> removed_;
  // Ids belong to the process: every queue draws from this one counter.
  static std::atomic<long long> next_id_;
};

}  // namespace qev
