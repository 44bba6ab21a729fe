#pragma once
// Watched folders: the videos that appear under a few folders, each handed on
// once it has settled, for as long as the watch runs. It walks the folders
// first (what arrived while nothing watched is converted first), then learns
// of new files through inotify, and walks again at the rescan interval, after
// an inotify queue overflow, and when a folder gone away is back.
//
// A file has settled when its size and modification time have not changed for
// the settle time and nobody has it open for writing. The latter is asked of
// the kernel with a read lease (fcntl F_SETLEASE F_RDLCK), refused with EAGAIN
// while any process has the file open for writing, and released at once;
// where leases are not supported (NFS, some FUSE file systems: EINVAL) the
// settle time alone decides.
//
// Never handed on: names of partial downloads (".part", ".crdownload", ".tmp",
// dot-files), the program's own temporary outputs (partial_output.h), what
// lies in an output folder of the placement (the folder suffix) and any file
// the `wanted` filter refuses (the records of finished files, the farm's
// markers).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "engine/probe/discovery.h"
#include "engine/runs/file_source.h"
#include "settings/encoder_settings.h"

namespace qev {

class ResultsLog;

struct WatchRules {
  std::vector<std::string> folders;  // each watched with all it holds
  std::vector<std::string> skip_folder_words;
  std::vector<std::string> skip_file_words;
  bool more_types = false;
  // The placement of outputs, so that outputs under a watched folder are
  // never taken for sources.
  std::string destination_base;
  PlacementSettings placement;
  std::chrono::milliseconds settle{std::chrono::seconds(30)};
  // A walk at this interval besides inotify: what other machines write to a
  // share is never told. Nothing: only when needed (below).
  std::optional<std::chrono::milliseconds> rescan_every;
  // The rescan interval when inotify cannot watch the whole tree.
  std::chrono::milliseconds fallback_rescan{std::chrono::minutes(1)};
  // At most this many folders watched through inotify; nothing: as many as the
  // kernel gives (max_user_watches). Smaller for a test of the fallback.
  std::optional<std::size_t> watch_budget;
  // Asked of each settled file before it is handed on: whether it is still to
  // be tried as it is now. `seen_before`: handed on already by this watch, with
  // this identity (a rescan asks again, so that a failed file is retried).
  std::function<bool(const std::string& path, const FileIdentity& identity, bool seen_before)> wanted;
};

// The rules of a watch over `folders` as the settings say (skip words, more
// types, destination and placement, "watch_settle_seconds"); no filter yet.
WatchRules watch_rules_of(const EncoderSettings& settings, std::vector<std::string> folders);

class FolderWatch {
 public:
  using Found = std::function<void(const FoundVideo& video)>;
  using Say = std::function<void(const std::string& line)>;
  // Called on the watch's thread each time it becomes idle, and once more
  // when it stops being idle (`idle` false).
  using IdleChanged = std::function<void(bool idle)>;

  // Starts the watch's thread at once. `found` and `say` are called on it,
  // never under a lock of the caller's.
  FolderWatch(WatchRules rules, Found found, Say say, IdleChanged idle_changed = {});
  ~FolderWatch();  // stops
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Ends the watch: returns once its thread has ended; nothing is handed on after.
  void stop();
  // Walks the folders again soon, as a rescan would.
  void rescan_now();
  // The first walk is over and no file waits to settle.
  bool idle() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A watch as a run's source of files: what it hands on joins a FileList, which
// closes only when the watch is stopped. total() is the count handed on so far.
class WatchedFiles final : public FileSource {
 public:
  WatchedFiles(WatchRules rules, FolderWatch::Say say, FolderWatch::IdleChanged idle_changed = {});
  ~WatchedFiles() override;
  WatchedFiles(const WatchedFiles&) = delete;
  WatchedFiles& operator=(const WatchedFiles&) = delete;

  // A file given besides the watch's (a file named to qev_batch), taken in turn.
  void add(const FoundVideo& video);
  // Stops the watch and closes the list: the run ends after what it holds.
  void stop();
  FolderWatch& watch() { return *watch_; }
  long long handed() const;

  Answer take(FileTurn& turn) override;
  std::optional<std::pair<long long, std::string>> peek() override;
  bool ended() override;
  void wait_for_file(const std::function<bool()>& stop_waiting) override;
  std::optional<long long> total() override;
  bool may_still_give(const std::string& folder) override;

 private:
  FileList list_;
  std::atomic<long long> handed_{0};
  std::atomic<bool> stopped_{false};
  std::unique_ptr<FolderWatch> watch_;
};

// The records' answer to WatchRules::wanted, for both front ends: not a file
// that, as it is now, was converted or came out larger; after failures, while
// it failed at most `max_retries` times, and only when asked again by a walk
// (`seen_before` and no record yet: still on its way in this run). Without
// records (`log` null, or unreadable) only what this watch has not handed on.
bool worth_trying(ResultsLog* log, const std::string& path, const FileIdentity& identity, bool seen_before,
                  int max_retries);

// Whether a name is a partial download or a hidden file, never taken by a watch.
bool is_partial_download(std::string_view name);

}  // namespace qev
