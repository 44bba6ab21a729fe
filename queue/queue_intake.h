#pragma once
// What the Queue tab's "Add Files…", "Add Folder…" and drops put into the
// queue, without any widget. What may take long runs off the thread that
// owns the queue: the walk of an added folder and the quick probes of added
// files, each kind in order on a worker of its own. Their results come back
// to the owner thread (the window's UI thread) through `post`, and only there
// does anything join the queue, so a large tree or a thousand files never
// hold the window up.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "queue/queue_model.h"
#include "settings/encoder_settings.h"

namespace qev {

class Reporter;

class QueueIntake {
 public:
  struct Needs {
    QueueManager& queue;
    const EncoderSettings& settings;  // the destination, skip words, video types and plan of what is added
    Reporter& reporter;               // the status and debug logs, written on the owner thread
    std::string ffprobe_path;         // for the quick probes
    // Runs `work` later on the owner thread, in call order; false when it
    // never will (the owner has shut down).
    std::function<bool(std::function<void()>)> post;
    // Items [first, first + count) of the queue have just joined it. Owner thread.
    std::function<void(std::size_t first, std::size_t count)> added;
    // An item's quick probe has filled in its details. Owner thread.
    std::function<void(const QueueItem&)> probed;
  };

  // Starts both workers. The owner thread from then on.
  explicit QueueIntake(Needs needs);
  // Kills a probe under way and drops what waits; a walk under way ends,
  // and its result goes nowhere.
  ~QueueIntake();
  QueueIntake(const QueueIntake&) = delete;
  QueueIntake& operator=(const QueueIntake&) = delete;

  // The videos of `chosen` join the queue at once, with the destination and
  // the plan of the settings now, and are probed in turn; with
  // `say_left_out` each other file is named in the status log.
  void add_files(const std::vector<std::string>& chosen, bool say_left_out);
  // `videos` join the queue with `dest` and the plan now, and are probed in turn.
  void add_videos(const std::vector<std::string>& videos, const std::string& dest);
  // The videos under `folder` join the queue, in order, when its walk ends,
  // as the settings were when it was asked for. Nothing for "".
  void add_folder(const std::string& folder);
  // The queue was cleared: what waits is dropped, and a walk asked for
  // before adds nothing when it ends.
  void forget_waiting();

  // Waits until every walk and probe asked for so far has ended and its
  // result has been run. `run_posted` runs the work posted to the owner
  // thread so far, and says whether the owner still takes any. Owner thread.
  void wait_until_done(const std::function<bool()>& run_posted);

 private:
  class PostingReporter;
  // A folder to walk, with the settings it was asked for with.
  struct Walk {
    std::string folder;
    std::string dest;
    std::vector<std::string> folder_words;
    std::vector<std::string> file_words;
    bool more_types = false;
    unsigned long generation = 0;  // of the queue it was asked for
  };
  void probe_worker();
  void walk_worker();

  Needs needs_;
  // One lock for both kinds of work.
  std::mutex work_mutex_;
  std::condition_variable work_wake_;
  std::condition_variable work_done_;
  std::deque<std::pair<long long, std::string>> probe_waiting_;
  bool probe_busy_ = false;
  std::deque<Walk> walk_waiting_;
  bool walk_busy_ = false;
  bool work_stop_ = false;
  std::atomic<bool> probe_cancel_{false};
  // Walks asked for whose result the owner thread has not taken in yet.
  std::atomic<std::size_t> walks_unfinished_{0};
  // Each clearing of the queue starts a new one. Owner thread only.
  unsigned long walk_generation_ = 0;
  // Posted results check it: they may run after this intake is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::thread probe_thread_;
  std::thread walk_thread_;
};

}  // namespace qev
