#pragma once
// The queue as a run's source of files: its pending items, first to last.
// Items added or made pending while a run works join it; once none is
// pending, none will come.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "engine/runs/file_source.h"
#include "queue/queue_model.h"

namespace qev {

class QueueSource final : public FileSource {
 public:
  explicit QueueSource(QueueManager& queue) : queue_(queue) {}

  // The item the last take() gave, as it was taken (marked running).
  const std::optional<QueueItem>& last_taken() const { return last_taken_; }

  Answer take(FileTurn& turn) override;
  std::optional<std::pair<long long, std::string>> peek() override;
  bool ended() override { return !queue_.any_pending(); }
  // Never needed: the queue has a file or has none.
  void wait_for_file(const std::function<bool()>& /*stop_waiting*/) override {}
  // Unknown while the queue may still be added to.
  std::optional<long long> total() override { return std::nullopt; }
  bool may_still_give(const std::string& folder) override;

 private:
  QueueManager& queue_;
  std::optional<QueueItem> last_taken_;
};

}  // namespace qev
