/*
 * Feeds a queue run that has run dry: the waiting run polls the queue while a folder watch,
 * started on the first wait, puts newly settled videos into it. A found file must pass the records
 * of earlier results, the identities already taken and the queue itself before it is added. Both
 * sides read the stop flag without a lock, while mutex_ covers the identities and the watch
 * pointer.
 */
#include "queue/queue_watch.h"

#include <fmt/format.h>

#include <thread>

#include "engine/probe/discovery.h"
#include "engine/steps/run_state.h"

namespace qev {
namespace {

bool any_running(const QueueManager& queue) {
  bool running = false;
  queue.read(0, queue.size(), [&](const QueueItem& item) { running = running || item.status == QueueStatus::Running; });
  return running;
}

}  // namespace

QueueWatch::QueueWatch(Needs needs) : needs_(std::move(needs)) {}

QueueWatch::~QueueWatch() { stop(); }

bool QueueWatch::in_queue(const QueueManager& queue, const std::string& source) {
  bool there = false;
  queue.read(0, queue.size(), [&](const QueueItem& item) {
    // A finished source does not count, so a file replaced since may come back. An output counts
    // whatever its item's status, so an encode written into the watched folder is not taken for a
    // new video.
    const bool waiting = item.status == QueueStatus::Pending || item.status == QueueStatus::Running;
    there = there || (waiting && item.src_path == source) || item.output_path == source;
  });
  return there;
}

void QueueWatch::taken_before(const std::vector<std::string>& sources) {
  std::lock_guard lock(mutex_);
  for (const std::string& source : sources) {
    if (const std::optional<FileIdentity> identity = identity_of(source)) {
      // wanted() looks up by the same normalised path; any other spelling as key would miss.
      taken_[normalised_absolute(source)] = *identity;
    }
  }
}

void QueueWatch::stop() {
  // Set before locking: start_once() tests it under the same lock, so either it makes no watch or
  // the watch is found here.
  stopped_ = true;
  std::unique_ptr<FolderWatch> watch;
  {
    std::lock_guard lock(mutex_);
    watch = std::move(watch_);
  }
  // Off the lock: the watch's thread may be asking wanted() meanwhile.
  watch.reset();
}

void QueueWatch::start_once() {
  std::call_once(started_, [this] {
    // Every item the queue holds now was taken by the run, or by one before
    // it: none of them comes back while it stays as it is.
    std::vector<std::string> sources;
    sources.reserve(needs_.queue.size());
    needs_.queue.read(0, needs_.queue.size(), [&](const QueueItem& item) { sources.push_back(item.src_path); });
    taken_before(sources);
    // Locked only now, as taken_before() takes this non-recursive mutex itself.
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    WatchRules rules = needs_.rules;
    rules.wanted = [this](const std::string& path, const FileIdentity& identity, bool seen_before) {
      return wanted(path, identity, seen_before);
    };
    watch_ = std::make_unique<FolderWatch>(
        std::move(rules),
        [this](const FoundVideo& video) {
          if (!stopped_) needs_.add({normalised_absolute(join_path(video.folder(), video.name))});
        },
        [this](const std::string& line) { needs_.say(line); });
  });
}

bool QueueWatch::wanted(const std::string& path, const FileIdentity& identity, bool seen_before) {
  if (stopped_) return false;
  if (!worth_trying(needs_.results, path, identity, seen_before, needs_.max_retries())) return false;
  const std::string source = normalised_absolute(path);
  {
    std::lock_guard lock(mutex_);
    const auto taken = taken_.find(source);
    // The same path with another identity passes: it is a new file under an old name.
    if (taken != taken_.end() && taken->second == identity) return false;
  }
  return !in_queue(needs_.queue, source);
}

void QueueWatch::set_idle(bool idle) {
  std::lock_guard lock(idle_mutex_);
  if (idle_ == idle) return;
  idle_ = idle;
  if (idle) needs_.say(fmt::format("👀 Watching {} for new videos…", needs_.rules.folders.front()));
  if (needs_.idle_changed) needs_.idle_changed(idle);
}

void QueueWatch::wait_for_items(const std::function<bool()>& stop_waiting) {
  start_once();
  while (!stopped_ && !stop_waiting()) {
    if (needs_.queue.any_pending()) {
      set_idle(false);
      return;
    }
    // With several encodes at once the run is idle only once the last one ended.
    if (!any_running(needs_.queue)) set_idle(true);
    std::this_thread::sleep_for(kRunWaitStep);
  }
}

}  // namespace qev
