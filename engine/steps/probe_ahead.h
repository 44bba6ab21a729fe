#pragma once
// The source probe of the file that comes next, made while the current file
// encodes: each ffprobe costs a few tenths of a second of loading before it
// reads a byte, and a run would otherwise wait for it between two encodes.
//
// The result is used only by the turn it was made for (the next file of the
// list, the queue item that was next), only if it succeeded, and only if the
// file is the one it was when the probe began (the same inode, size and
// modification time);
// otherwise the caller probes again and writes what that probe writes. A
// successful probe writes nothing, so no line of a file moves.

#include <atomic>
#include <future>
#include <optional>
#include <string>

#include "base/file_ops.h"
#include "engine/probe/media_probe.h"

namespace qev {

// A record probed ahead, and which file it describes: the file as it was
// when its probe began.
struct ProbedAhead {
  ProbeInfo info;
  FileIdentity identity;
};

class ProbeAhead {
 public:
  explicit ProbeAhead(std::string ffprobe_path) : ffprobe_path_(std::move(ffprobe_path)) {}
  // A probe still under way is stopped.
  ~ProbeAhead();
  ProbeAhead(const ProbeAhead&) = delete;
  ProbeAhead& operator=(const ProbeAhead&) = delete;

  // Probes `path` in the background for `turn` (a position in a list, a queue
  // item's id); a probe made for another turn is dropped, one for the same
  // turn and path is kept.
  void start(long long turn, const std::string& path);
  // The record probed ahead for this turn and path, once it is there; nothing
  // when there is none to use. The wait ends, the probe stopped, as soon as
  // `stop` is set: a probe made ahead may hang as long as any other.
  std::optional<ProbedAhead> take(long long turn, const std::string& path, const std::atomic<bool>& stop);
  // Stops and drops a probe under way (a force stop, the end of a run).
  void drop();

 private:
  struct Result {
    std::optional<FileIdentity> before;
    std::optional<ProbeInfo> info;
  };

  std::string ffprobe_path_;
  long long turn_ = -1;
  std::string path_;
  std::future<Result> result_;
  std::atomic<bool> cancel_{false};
};

}  // namespace qev
