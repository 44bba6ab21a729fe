/*
 * Holds the queue in three structures that must agree: items_, the id index position_, and
 * orders_, which runs parallel to items_. Methods that alter items do so under mutex_, note the
 * touched ids while tracking is on, and call changed() only after the lock is released, because
 * the hook may call back into the queue and the mutex is not recursive. take_changes() then hands
 * the noted items out in portions to whoever saves them. The details text of a row is made here
 * too, and DetailsTexts reuses it while its inputs stay the same.
 */
#include "queue/queue_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/text.h"

namespace qev {
namespace {

bool selected(const std::unordered_set<long long>& ids, const QueueItem& item) { return ids.contains(item.id); }

// Whether two summaries give the same details text: the fields it shows.
bool same_summary(const std::optional<SourceSummary>& a, const std::optional<SourceSummary>& b) {
  if (!a || !b) return !a && !b;
  return a->codec == b->codec && a->res == b->res && a->bitrate_k == b->bitrate_k && a->format == b->format;
}

}  // namespace

// Atomic because queues with separate locks share it. It starts at 1, so the default id 0 of a
// fresh QueueItem never belongs to a queued one.
std::atomic<long long> QueueManager::next_id_{1};

std::string _format_details_text(const QueueItem& item) {
  const std::optional<SourceSummary>& in = item.src_info;
  const SharedPlan& plan = item.plan_info;
  // Takes a pointer to a member, so one lambda serves each text field of the plan and gives "?"
  // when there is no plan.
  const auto or_unknown = [&](const std::string PlanSnapshot::*field) { return plan ? (*plan).*field : "?"; };
  std::string input = fmt::format("Input  ▶ codec={}, res={}, br={} kbps, fmt={}", in ? in->codec : "?",
                                  in ? in->res : "?", in ? in->bitrate_k : "?", in ? in->format : "?");
  // A missing plan and a plan without a resolution or frame rate both show kOriginal, not "?".
  std::string output = fmt::format("Output ▶ fmt={}, v={}:{} crf={}, res={}, fps={}",
                                   or_unknown(&PlanSnapshot::output_format), or_unknown(&PlanSnapshot::encoder),
                                   or_unknown(&PlanSnapshot::preset), plan ? std::to_string(plan->crf) : "?",
                                   plan ? plan->resolution.value_or(std::string(kOriginal)) : std::string(kOriginal),
                                   plan ? plan->framerate.value_or(std::string(kOriginal)) : std::string(kOriginal));
  std::string audio;
  if (plan && plan->remove_audio) {
    audio = "Audio ▶ removed";
  } else {
    audio = fmt::format("Audio ▶ {} {} @ {}Hz {}ch", or_unknown(&PlanSnapshot::audio_codec),
                        or_unknown(&PlanSnapshot::audio_bitrate), or_unknown(&PlanSnapshot::sample_rate),
                        or_unknown(&PlanSnapshot::audio_channels));
    if (plan && plan->normalize_audio) audio += " +loudnorm";
    // A volume of exactly 1.0 is left out, so the text mentions the volume only when it differs
    // from that.
    if (plan && plan->audio_volume != 1.0) audio += " vol=" + shortest_decimal(plan->audio_volume);
  }
  const std::string subtitles =
      "Subs  ▶ " + std::string(subtitle_mode_text(plan ? plan->subtitle_mode : SubtitleMode::None));
  return "   " + input + "   |   " + output + "   |   " + audio + "   |   " + subtitles;
}

const std::string& DetailsTexts::of(const QueueItem& item) {
  // made_ covers the first call: an item with neither summary nor plan would match the empty
  // members and get an empty text. The returned reference keeps this item's text only until a
  // later call makes another.
  if (!made_ || !same_summary(item.src_info, src_info_) || item.plan_info != plan_info_) {
    text_ = _format_details_text(item);
    src_info_ = item.src_info;
    plan_info_ = item.plan_info;
    made_ = true;
  }
  return text_;
}

std::string_view status_text(QueueStatus status) {
  switch (status) {
    case QueueStatus::Pending:
      return "pending";
    case QueueStatus::Running:
      return "running";
    case QueueStatus::Done:
      return "done";
    case QueueStatus::Skipped:
      return "skipped";
    case QueueStatus::Failed:
      return "failed";
  }
  // Reached only by a value outside the enum. With no default case above, compilers can warn when
  // a new status has no text.
  return "pending";
}

QueueItem QueueManager::add_file(const std::string& src_path, const std::string& dest_folder,
                                 const std::optional<PlanSnapshot>& plan) {
  QueueItem item;
  item.id = next_id_++;
  item.src_path = src_path;
  item.dest_folder = dest_folder;
  item.plan_info = plan;
  {
    std::lock_guard lock(mutex_);
    // The size before the push is the new item's position.
    position_[item.id] = items_.size();
    items_.push_back(item);
    append_orders(1);
  }
  changed();
  return item;
}

std::vector<QueueItem> QueueManager::add_files(const std::vector<std::string>& src_paths,
                                               const std::string& dest_folder,
                                               const std::optional<PlanSnapshot>& plan) {
  std::vector<QueueItem> added;
  {
    std::lock_guard lock(mutex_);
    const size_t first = append(src_paths, dest_folder, plan);
    // Copied under the same lock as the append, so that items added by another thread cannot slip
    // into the tail.
    added.assign(items_.begin() + static_cast<std::ptrdiff_t>(first), items_.end());
  }
  if (!added.empty()) changed();
  return added;
}

size_t QueueManager::append_files(const std::vector<std::string>& src_paths, const std::string& dest_folder,
                                  const std::optional<PlanSnapshot>& plan) {
  size_t first = 0;
  {
    std::lock_guard lock(mutex_);
    first = append(src_paths, dest_folder, plan);
  }
  if (!src_paths.empty()) changed();
  return first;
}

size_t QueueManager::append_items(std::vector<QueueItem> items) {
  size_t first = 0;
  {
    std::lock_guard lock(mutex_);
    first = items_.size();
    // A saved queue comes back whole: one allocation of its size, not the
    // doubling (a quarter to spare, and the old and new copies at once).
    items_.reserve(first + items.size());
    for (QueueItem& item : items) {
      // The ids the items came with are replaced, because they may already be in use in this
      // process.
      item.id = next_id_++;
      position_[item.id] = items_.size();
      items_.push_back(std::move(item));
    }
    append_orders(items.size());
  }
  // The items were moved from, but the vector still has its length, so this test still tells
  // whether any were added.
  if (!items.empty()) changed();
  return first;
}

size_t QueueManager::append(const std::vector<std::string>& src_paths, const std::string& dest_folder,
                            const std::optional<PlanSnapshot>& plan) {
  const size_t first = items_.size();
  // Growing by doubling at least, so that many small additions stay linear.
  if (items_.capacity() < first + src_paths.size()) {
    items_.reserve(std::max(first + src_paths.size(), 2 * items_.capacity()));
  }
  // Made once for the whole batch, so the items share one plan instead of each building its own.
  const SharedPlan shared(plan);
  for (const std::string& path : src_paths) {
    QueueItem& item = items_.emplace_back();
    item.id = next_id_++;
    item.src_path = path;
    item.dest_folder = dest_folder;
    item.plan_info = shared;
    position_[item.id] = items_.size() - 1;
  }
  append_orders(src_paths.size());
  return first;
}

// The items must already be in items_, since the keys go to its last `count` places. next_order_
// only rises, so a new key is above those in use: after keys 1, 2, 3 lose the 2, the next item
// gets 4 and the order is 1, 3, 4.
void QueueManager::append_orders(size_t count) {
  const size_t first = items_.size() - count;
  for (size_t p = first; p < items_.size(); ++p) {
    orders_.push_back(next_order_++);
    touched(items_[p].id);
  }
}

void QueueManager::track_changes() {
  std::lock_guard lock(mutex_);
  tracking_ = true;
  // Items that joined before tracking began were never noted, so the first look has to be a full
  // one.
  everything_changed_ = true;
}

QueueChanges QueueManager::take_changes(std::size_t limit) {
  QueueChanges changes;
  std::lock_guard lock(mutex_);
  if (!tracking_) return changes;
  if (everything_changed_) {
    // The whole queue, then, chunk by chunk: every item is to be written.
    changes.everything = true;
    // Lowered before the ids are gathered into touched_, so changes made between portions are
    // noted again. With 2500 items and a limit of 1000, three looks give 1000, 1000 and 500, and
    // only the first says `everything`.
    everything_changed_ = false;
    removed_.clear();
    touched_.clear();
    touched_.reserve(items_.size());
    for (const QueueItem& item : items_) touched_.insert(item.id);
  }
  changes.removed = std::move(removed_);
  // A moved-from vector has no promised content, so it is emptied explicitly.
  removed_.clear();
  changes.written.reserve(std::min(limit, touched_.size()));
  for (auto at = touched_.begin(); at != touched_.end() && changes.written.size() < limit;) {
    // at() would throw for an id that has left the queue; remove_ids() and clear() take such ids
    // out of touched_ to prevent that. The set has no order, so each item carries its order key.
    const size_t p = position_.at(*at);
    changes.written.push_back({items_[p], orders_[p]});
    at = touched_.erase(at);
  }
  return changes;
}

void QueueManager::forget_taken_changes() {
  std::lock_guard lock(mutex_);
  if (!tracking_) return;
  // A full look covers whatever the two lists held, so they can be dropped.
  everything_changed_ = true;
  touched_.clear();
  removed_.clear();
}

// Enough after a removal, because items before `first` have not moved.
void QueueManager::index_from(size_t first) {
  for (size_t p = first; p < items_.size(); ++p) position_[items_[p].id] = p;
}

// Closes the gaps in one pass instead of erasing one by one. Removing B and D from A B C D E with
// keys 1 to 5 leaves A C E with keys 1, 3, 5, and the index is rebuilt from position 1. Ids not in
// the queue are ignored, and if none is found nobody is told of a change.
void QueueManager::remove_ids(const std::vector<long long>& ids) {
  const std::unordered_set<long long> gone(ids.begin(), ids.end());
  {
    std::lock_guard lock(mutex_);
    const auto first =
        std::find_if(items_.begin(), items_.end(), [&](const QueueItem& item) { return selected(gone, item); });
    if (first == items_.end()) return;
    const size_t from = static_cast<size_t>(first - items_.begin());
    // The kept items keep their order keys: the vectors shrink together.
    size_t kept = from;
    for (size_t p = from; p < items_.size(); ++p) {
      if (selected(gone, items_[p])) {
        position_.erase(items_[p].id);
        // A removed item must not be written any more, only reported as removed. When a full look
        // is due, neither note is needed.
        if (tracking_ && !everything_changed_) {
          touched_.erase(items_[p].id);
          removed_.push_back(items_[p].id);
        }
        continue;
      }
      if (kept != p) {
        items_[kept] = std::move(items_[p]);
        orders_[kept] = orders_[p];
      }
      ++kept;
    }
    items_.resize(kept);
    orders_.resize(kept);
    index_from(from);
  }
  changed();
}

void QueueManager::move_up(const std::vector<long long>& ids) {
  const std::unordered_set<long long> chosen(ids.begin(), ids.end());
  bool moved = false;
  {
    std::lock_guard lock(mutex_);
    // Going upwards from the front moves a block together: with B and C chosen in A B C D, the
    // first swap gives B A C D and the second B C A D. A chosen item behind another chosen one
    // stays, so a block already at the top does not shuffle. orders_ is not swapped, since the
    // keys belong to the places.
    for (size_t p = 1; p < items_.size(); ++p) {
      if (selected(chosen, items_[p]) && !selected(chosen, items_[p - 1])) {
        std::swap(items_[p], items_[p - 1]);
        position_[items_[p].id] = p;
        position_[items_[p - 1].id] = p - 1;
        touched(items_[p].id);
        touched(items_[p - 1].id);
        moved = true;
      }
    }
  }
  if (moved) changed();
}

void QueueManager::move_down(const std::vector<long long>& ids) {
  const std::unordered_set<long long> chosen(ids.begin(), ids.end());
  bool moved = false;
  {
    std::lock_guard lock(mutex_);
    // On an empty queue, size() - 1 below would wrap to a huge position.
    if (items_.size() < 2) return;
    // Goes from the back, so that the last item of a block makes room for those before it. The
    // decrement in the test makes the first position looked at the last but one.
    for (size_t p = items_.size() - 1; p-- > 0;) {
      if (selected(chosen, items_[p]) && !selected(chosen, items_[p + 1])) {
        std::swap(items_[p], items_[p + 1]);
        position_[items_[p].id] = p;
        position_[items_[p + 1].id] = p + 1;
        touched(items_[p].id);
        touched(items_[p + 1].id);
        moved = true;
      }
    }
  }
  if (moved) changed();
}

std::vector<QueueItem> QueueManager::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<QueueItem> out;
  std::copy_if(items_.begin(), items_.end(), std::back_inserter(out),
               [](const QueueItem& item) { return item.status == QueueStatus::Pending; });
  return out;
}

std::vector<long long> QueueManager::retry_failed() {
  std::vector<long long> retried;
  {
    std::lock_guard lock(mutex_);
    for (QueueItem& item : items_) {
      if (item.status != QueueStatus::Failed) continue;
      item.status = QueueStatus::Pending;
      item.last_error.reset();
      // With its count back at 0, the item gets the full number of tries again.
      item.attempts = 0;
      retried.push_back(item.id);
      touched(item.id);
    }
  }
  if (!retried.empty()) changed();
  return retried;
}

void QueueManager::clear() {
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return;
    items_.clear();
    position_.clear();
    orders_.clear();
    // The next look then says `everything` with no items, which tells the keeper to drop what it
    // has.
    if (tracking_) everything_changed_ = true;
    touched_.clear();
    removed_.clear();
  }
  changed();
}

std::vector<QueueItem> QueueManager::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::optional<QueueItem> QueueManager::find(long long id) const {
  std::lock_guard lock(mutex_);
  const auto at = position_.find(id);
  if (at == position_.end()) return std::nullopt;
  return items_[at->second];
}

bool QueueManager::empty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

size_t QueueManager::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool QueueManager::any_pending() const {
  std::lock_guard lock(mutex_);
  return std::any_of(items_.begin(), items_.end(),
                     [](const QueueItem& item) { return item.status == QueueStatus::Pending; });
}

std::optional<QueueItem> QueueManager::next_pending() const {
  std::lock_guard lock(mutex_);
  for (const QueueItem& item : items_) {
    if (item.status == QueueStatus::Pending) return item;
  }
  return std::nullopt;
}

// Finding and marking share one lock, so two callers cannot take the same item. The copy is made
// after the marking, so it already shows "running" and counts this try.
std::optional<QueueItem> QueueManager::take_next_pending() {
  std::optional<QueueItem> taken;
  {
    std::lock_guard lock(mutex_);
    for (QueueItem& item : items_) {
      if (item.status != QueueStatus::Pending) continue;
      item.status = QueueStatus::Running;
      ++item.attempts;
      touched(item.id);
      taken = item;
      break;
    }
  }
  if (taken) changed();
  return taken;
}

}  // namespace qev
