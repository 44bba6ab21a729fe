/*
 * Hands out found videos one at a time under a single mutex, while other threads may still be
 * adding them. Files are never removed: a position moves forward through the list, and a count per
 * folder tells what is left there. Closing the list turns "none yet" into "no more".
 */
#include "engine/runs/file_source.h"

#include "engine/steps/run_state.h"

namespace qev {

FileList::FileList(const std::vector<FoundVideo>& files) : files_(files), closed_(true) {
  for (const FoundVideo& video : files_) ++untaken_in_folder_[video.folder()];
}

void FileList::add(const FoundVideo& video) {
  {
    // The lock ends before the notification, so a woken waiter does not run straight into a held
    // mutex.
    std::lock_guard lock(mutex_);
    files_.push_back(video);
    ++untaken_in_folder_[video.folder()];
  }
  changed_.notify_all();
}

void FileList::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

FileSource::Answer FileList::take(FileTurn& turn) {
  std::lock_guard lock(mutex_);
  if (next_ >= files_.size()) return closed_ ? Answer::NoMore : Answer::NoneYet;
  const FoundVideo& video = files_[next_];
  // The position before it moves on, the same key peek() gave for this file, so a probe made ahead
  // can be matched to its turn.
  turn.key = static_cast<long long>(next_);
  turn.folder = video.folder();
  turn.file = video.name;
  turn.src_file = normalised_path(join_path(turn.folder, turn.file));
  --untaken_in_folder_[turn.folder];
  ++next_;
  return Answer::File;
}

std::optional<std::pair<long long, std::string>> FileList::peek() {
  std::lock_guard lock(mutex_);
  if (next_ >= files_.size()) return std::nullopt;
  const FoundVideo& video = files_[next_];
  return std::pair{static_cast<long long>(next_), normalised_path(join_path(video.folder(), video.name))};
}

bool FileList::ended() {
  std::lock_guard lock(mutex_);
  return closed_ && next_ >= files_.size();
}

void FileList::wait_for_file(const std::function<bool()>& stop_waiting) {
  std::unique_lock lock(mutex_);
  while (!closed_ && next_ >= files_.size()) {
    // The stop flags are the run's and nobody notifies for them: they are looked at each step.
    lock.unlock();
    // Asked without the lock, so a slow answer does not hold up add() or take().
    if (stop_waiting()) return;
    lock.lock();
    // The condition is tested before sleeping, so a file added while the lock was open is not
    // missed.
    changed_.wait_for(lock, kRunWaitStep, [this] { return closed_ || next_ < files_.size(); });
  }
}

std::optional<long long> FileList::total() {
  std::lock_guard lock(mutex_);
  // While the list is open the count may still grow.
  if (!closed_) return std::nullopt;
  return static_cast<long long>(files_.size());
}

bool FileList::may_still_give(const std::string& folder) {
  std::lock_guard lock(mutex_);
  if (!closed_) return true;
  const auto untaken = untaken_in_folder_.find(folder);
  // A folder whose files are all taken stays in the map with a count of 0.
  return untaken != untaken_in_folder_.end() && untaken->second > 0;
}

}  // namespace qev
