#pragma once
// The job queue: an ordered list of source files, each with its destination,
// status and count of tries. It lives in memory only. The UI thread edits it
// and a queue run's worker works through it, so every operation takes the
// queue's one lock for a moment and hands out copies, never references.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/encoder_settings.h"
#include "engine/media_probe.h"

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
  std::optional<PlanSnapshot> plan_info;  // for display only; empty until taken
};

// The text of an item's details row: the source's summary and the plan,
// with placeholders for what the item has not been given.
std::string _format_details_text(const QueueItem& item);

class QueueManager {
 public:
  // `plan`, when given, is the new items' plan_info from the start.
  QueueItem add_file(const std::string& src_path, const std::string& dest_folder,
                     const std::optional<PlanSnapshot>& plan = std::nullopt);
  std::vector<QueueItem> add_files(const std::vector<std::string>& src_paths, const std::string& dest_folder,
                                   const std::optional<PlanSnapshot>& plan = std::nullopt);
  void remove_ids(const std::vector<long long>& ids);
  // Every run of consecutive selected items moves one place as a block.
  void move_up(const std::vector<long long>& ids);
  void move_down(const std::vector<long long>& ids);
  std::vector<QueueItem> pending() const;
  // Failed items become pending with 0 attempts and no error.
  void retry_failed();
  // Removes every item; ids go on from where they stood.
  void clear();

  std::vector<QueueItem> items() const;
  std::optional<QueueItem> find(long long id) const;
  bool empty() const;
  bool any_pending() const;

  // Changes one item under the lock; false when no item has that id.
  template <typename Change>
  bool update(long long id, Change&& change) {
    std::lock_guard lock(mutex_);
    for (QueueItem& item : items_) {
      if (item.id == id) {
        change(item);
        return true;
      }
    }
    return false;
  }

  // The queue run's pick: the first pending item in queue order, made
  // "running" with one more attempt, in one step.
  std::optional<QueueItem> take_next_pending();

 private:
  mutable std::mutex mutex_;
  std::vector<QueueItem> items_;
  // Ids belong to the process: every queue draws from this one counter.
  static std::atomic<long long> next_id_;
};

}  // namespace qev
