#pragma once
// The source probe of the file that comes next, made while the current file
// encodes: each ffprobe costs a few tenths of a second of loading before it
// reads a byte, and a run would otherwise wait for it between two encodes.
//
// The result is used only by the turn it was made for (the next file of the
// list, the queue item that was next), only if it succeeded, and only if the
// file has the size and modification time it had when the probe began;
// otherwise the caller probes again and writes what that probe writes. A
// successful probe writes nothing, so no line of a file moves.

#include <atomic>
#include <future>
#include <optional>
#include <string>

#include "engine/media_probe.h"

namespace qev {

class ProbeAhead {
 public:
  explicit ProbeAhead(std::string ffprobe_path) : ffprobe_path_(std::move(ffprobe_path)) {}
  // A probe still under way is stopped.
  ~ProbeAhead();
  ProbeAhead(const ProbeAhead&) = delete;
  ProbeAhead& operator=(const ProbeAhead&) = delete;

  // Probes `path` in the background for `turn` (a position in a list, a queue
  // item's id); a probe made for another turn is dropped.
  void start(long long turn, const std::string& path);
  // The record probed ahead for this turn and path, once it is there; nothing
  // when there is none to use. The wait ends, the probe stopped, as soon as
  // `stop` is set: a probe made ahead may hang as long as any other.
  std::optional<ProbeInfo> take(long long turn, const std::string& path, const std::atomic<bool>& stop);
  // Stops and drops a probe under way (a force stop, the end of a run).
  void drop();

 private:
  struct FileState {
    long long size = -1;
    long long modified_ns = -1;
    bool operator==(const FileState&) const = default;
  };
  static std::optional<FileState> state_of(const std::string& path);

  struct Result {
    std::optional<FileState> before;
    std::optional<ProbeInfo> info;
  };

  std::string ffprobe_path_;
  long long turn_ = -1;
  std::string path_;
  std::future<Result> result_;
  std::atomic<bool> cancel_{false};
};

}  // namespace qev
