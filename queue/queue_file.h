#pragma once
// The queue kept across a crash or a restart: its file's format, where the
// file lies, how it is read back (a file this program cannot read is set
// aside, never a reason not to start), and the saver that writes it off the
// UI thread, at most once a second.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/expected.h"
#include "queue/queue_model.h"

namespace qev {

// The file's own version; a file with another one is set aside unread.
inline constexpr int kQueueFileVersion = 1;

// Every item in queue order, with all it holds but its id (ids belong to the
// process that gave them).
std::string queue_file_json(const std::vector<QueueItem>& items);
// The items of such a file, ids 0, or why it is not one: not JSON, another
// program's or version's, or an item without what every item has.
Expected<std::vector<QueueItem>> queue_items_from_json(std::string_view text);

// `{config}/qev_encoder/queue.json`, where {config} is $XDG_CONFIG_HOME when
// it is an absolute path, else `{home}/.config`; nothing without either.
std::optional<std::string> queue_file_path(const char* xdg_config_home, const std::string& home);
// The same for this process's environment.
std::optional<std::string> queue_file_path();

// The saved queue at `path`: nothing when there is no file. A file that
// cannot be read as a queue is renamed to `{path}.unreadable` and said in
// one line on standard error; the program starts with an empty queue.
std::vector<QueueItem> load_saved_queue(const std::string& path);

// What "Restore Last Queue" brings back of a saved queue: every item not
// done, in order. A done item's output exists and its history entry was
// written, so it is left out. An item that was running when the program
// ended is pending again, its interrupted try not counted.
std::vector<QueueItem> restorable_items(const std::vector<QueueItem>& saved);

// Writes the file whole: missing folders made private (0700), the file
// (0600) through a temporary name and a rename.
Expected<void> write_queue_file(const std::string& path, const std::vector<QueueItem>& items);

// When the next write is due: changes at most once a second, the first
// change after a quiet second at once.
class SaveSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSpacing{1};

  void changed(Clock::time_point now);
  // Nothing while there is nothing to write.
  std::optional<Clock::time_point> due() const;
  // A write began at `now` and takes every change noted so far.
  void wrote(Clock::time_point now);
  bool dirty() const { return dirty_since_.has_value(); }

 private:
  std::optional<Clock::time_point> dirty_since_;
  std::optional<Clock::time_point> last_write_;
};

// Writes the queue to its file on a thread of its own after changes, by the
// schedule above. `snapshot` is called on that thread and must be safe to
// call from it (QueueManager::items() copies under the queue's lock).
class QueueSaver {
 public:
  using Write = std::function<Expected<void>(const std::vector<QueueItem>&)>;
  QueueSaver(std::function<std::vector<QueueItem>()> snapshot, Write write);
  ~QueueSaver();  // writes what changed since the last write, then stops
  QueueSaver(const QueueSaver&) = delete;
  QueueSaver& operator=(const QueueSaver&) = delete;

  // Any thread; costs a lock for a moment.
  void changed();
  // Writes now, on the calling thread, when anything changed since the last
  // write, and writes nothing after: the end of the program.
  void save_now_and_stop();
  // Writes made so far (tests).
  std::size_t writes() const;

 private:
  void loop();
  // With `lock` held on entry and exit; writes without it.
  void write_locked(std::unique_lock<std::mutex>& lock);

  std::function<std::vector<QueueItem>()> snapshot_;
  Write write_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  SaveSchedule schedule_;
  bool stop_ = false;
  bool writing_ = false;
  std::size_t writes_ = 0;
  bool said_failure_ = false;  // written by the one write under way
  std::condition_variable written_;
  std::thread thread_;
};

}  // namespace qev
