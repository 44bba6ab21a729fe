#pragma once
// The queue as a run's source of files: its pending items, first to last.
// Items added or made pending while a run works join it; once none is
// pending, none will come, unless a feed (a watched folder) may still add
// some: until it closes, no pending item is "none yet".

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "engine/runs/file_source.h"
#include "queue/queue_model.h"

namespace qev {

// What may add to the queue while a run works on it.
class QueueFeed {
 public:
  virtual ~QueueFeed() = default;
  // Whether items may still come.
  virtual bool open() const = 0;
  // Nothing is pending: returns once an item is, once the feed has closed, or
  // once `stop_waiting` says so (asked every kRunWaitStep). Any worker of the run.
  virtual void wait_for_items(const std::function<bool()>& stop_waiting) = 0;
};

class QueueSource final : public FileSource {
 public:
  explicit QueueSource(QueueManager& queue, QueueFeed* feed = nullptr) : queue_(queue), feed_(feed) {}

  // The item the last take() gave, as it was taken (marked running).
  const std::optional<QueueItem>& last_taken() const { return last_taken_; }

  Answer take(FileTurn& turn) override;
  std::optional<std::pair<long long, std::string>> peek() override;
  bool ended() override { return !queue_.any_pending() && !feeding(); }
  void wait_for_file(const std::function<bool()>& stop_waiting) override;
  // Unknown while the queue may still be added to.
  std::optional<long long> total() override { return std::nullopt; }
  bool may_still_give(const std::string& folder) override;

 private:
  bool feeding() const { return feed_ != nullptr && feed_->open(); }

  QueueManager& queue_;
  QueueFeed* feed_;
  std::optional<QueueItem> last_taken_;
};

}  // namespace qev
