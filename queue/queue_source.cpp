#include "queue/queue_source.h"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace qev {
namespace {

namespace fs = std::filesystem;

std::string folder_of(const std::string& path) { return fs::path(path).parent_path().string(); }

}  // namespace

FileSource::Answer QueueSource::take(FileTurn& turn) {
  last_taken_ = queue_.take_next_pending();
  if (!last_taken_) return feeding() ? Answer::NoneYet : Answer::NoMore;
  const QueueItem& item = *last_taken_;
  turn.key = item.id;
  turn.src_file = item.src_path;
  turn.folder = folder_of(item.src_path);
  turn.file = fs::path(item.src_path).filename().string();
  turn.dest_base = item.dest_folder;
  return Answer::File;
}

std::optional<std::pair<long long, std::string>> QueueSource::peek() {
  // Whichever item is next by the time one is done is checked then.
  if (const std::optional<QueueItem> next = queue_.next_pending()) return std::pair{next->id, next->src_path};
  return std::nullopt;
}

void QueueSource::wait_for_file(const std::function<bool()>& stop_waiting) {
  // Without a feed the queue has a file or has none: never a wait.
  if (feed_ != nullptr && !queue_.any_pending()) feed_->wait_for_items(stop_waiting);
}

bool QueueSource::may_still_give(const std::string& folder) {
  if (feeding()) return true;
  const std::vector<QueueItem> pending = queue_.pending();
  return std::ranges::any_of(pending, [&](const QueueItem& item) { return folder_of(item.src_path) == folder; });
}

}  // namespace qev
