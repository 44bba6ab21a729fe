#pragma once
// The queue file of earlier versions (`queue.json`, written whole): its
// format, where it lies and how it is read back once, to be kept in the state
// database from then on (queue_store.h); a file this program cannot read is
// set aside, never a reason not to start. Also what a restore brings back
// and when the next write of a queue is due.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "queue/queue_model.h"

namespace qev {

// The file's own version; a file with another one is set aside unread.
inline constexpr int kQueueFileVersion = 1;

// Every item in queue order, with all it holds but its id (ids belong to the
// process that gave them): the file as earlier versions wrote it.
std::string queue_file_json(const std::vector<QueueItem>& items);
// The items of such a file, ids 0, or why it is not one: not JSON, another
// program's or version's, or an item without what every item has.
Expected<std::vector<QueueItem>> queue_items_from_json(std::string_view text);

// The stored texts of an item's plan and source summary (JSON objects, as in
// the file), and their reading back; the reason names what is wrong.
std::string plan_info_text(const PlanSnapshot& plan);
Expected<PlanSnapshot> plan_info_from_text(std::string_view text);
std::string src_info_text(const SourceSummary& summary);
Expected<SourceSummary> src_info_from_text(std::string_view text);

// `{config}/qev_encoder/queue.json`, where {config} is $XDG_CONFIG_HOME when
// it is an absolute path, else `{home}/.config`; nothing without either.
std::optional<std::string> queue_file_path(const char* xdg_config_home, const std::string& home);
// The same for this process's environment.
std::optional<std::string> queue_file_path();

// What a queue.json of an earlier version at `path` held: its items, and
// what the user must learn. A file that cannot be read as a queue is set
// aside as `{path}.unreadable-{UTC time}`, never over an earlier one. No file
// is the usual case: nothing and nothing said.
struct SavedQueueFile {
  std::vector<QueueItem> items;
  std::vector<std::string> notices;
};
SavedQueueFile load_saved_queue(const std::string& path);
// Once its items are kept elsewhere: the file renamed `{path}.imported-{UTC
// time}`, never over an earlier one; a notice when it cannot be.
std::optional<std::string> set_imported_file_aside(const std::string& path);

// What "Restore Last Queue" brings back of a saved queue: every item not
// done, in order. A done item's output exists and its history entry was
// written, so it is left out. An item that was running when the program
// ended is pending again, its interrupted try not counted.
std::vector<QueueItem> restorable_items(const std::vector<QueueItem>& saved);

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

}  // namespace qev
