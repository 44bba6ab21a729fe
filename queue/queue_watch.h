#pragma once
// The Source folder watched for a queue run: once the run is out of files,
// the folder watch starts, each video that settles in the folder and is still
// worth trying joins the queue as a pending item, and the run waits for the
// next one instead of ending. Only the run's stops end it.
//
// The watch starts when the run first has nothing pending, not with the run:
// by then every file the run began with is taken, so the watch's first walk
// can tell the files the run took (kept, with their identity, as they were
// then) from those that arrived meanwhile, which it adds.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "engine/runs/folder_watch.h"
#include "queue/queue_model.h"
#include "queue/queue_source.h"

namespace qev {

class ResultsLog;

class QueueWatch final : public QueueFeed {
 public:
  struct Needs {
    QueueManager& queue;
    // Over the one folder said in the waiting line; its filter is the watch's own.
    WatchRules rules;
    // The records of finished files; none without the state database.
    ResultsLog* results = nullptr;
    // "Max retries:" as it reads now.
    std::function<int()> max_retries;
    // Puts these sources (normalised, absolute) into the queue as pending
    // items; called on the watch's thread.
    std::function<void(const std::vector<std::string>& sources)> add;
    // The status log (the waiting line, the watch's own lines).
    std::function<void(const std::string& line)> say;
    // The run has nothing to encode (true), and has a file again (false).
    std::function<void(bool idle)> idle_changed;
  };

  explicit QueueWatch(Needs needs);
  ~QueueWatch() override;
  QueueWatch(const QueueWatch&) = delete;
  QueueWatch& operator=(const QueueWatch&) = delete;

  // Sources a run before this watch took (a folder scan): not added again
  // while they stay as they are now. Before the watch starts.
  void taken_before(const std::vector<std::string>& sources);
  // Ends the watch: nothing is added once it returns, and a wait ends.
  void stop();

  bool open() const override { return !stopped_; }
  void wait_for_items(const std::function<bool()>& stop_waiting) override;

  // Whether the queue has `source` (normalised, absolute) pending or
  // running, or as an item's output.
  static bool in_queue(const QueueManager& queue, const std::string& source);

 private:
  void start_once();
  bool wanted(const std::string& path, const FileIdentity& identity, bool seen_before);
  void set_idle(bool idle);

  Needs needs_;
  std::atomic<bool> stopped_{false};
  std::mutex idle_mutex_;  // one change of idleness at a time, told in order
  bool idle_ = false;
  std::once_flag started_;
  std::mutex mutex_;  // guards taken_ and watch_
  std::map<std::string, FileIdentity> taken_;
  std::unique_ptr<FolderWatch> watch_;
};

}  // namespace qev
