#pragma once
// Where a run's files come from. A source may not have its next file yet (a
// folder still watched for new ones) and may not know how many it will give,
// so "none yet" and "no more" are two answers: the run waits on the first,
// off its lock, and ends on the second.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/probe/discovery.h"
#include "settings/encoder_settings.h"

namespace qev {

// One file's turn in a run.
struct FileTurn {
  long long key = 0;     // what a probe made ahead is made for: a position in a list, a queue item's id
  std::string src_file;  // the source, as the run names it
  std::string folder;    // its folder (as walked)
  std::string file;      // its name, as the messages say it
  std::string dest_base;
  // Read by the run at the start of the file's way (RunFlavour::read_settings).
  int delay = 0;
  std::optional<std::string> resolution;  // the skip rules' target
  EncodeOptions options;                  // what a run that reads them per file encodes with
};

class FileSource {
 public:
  enum class Answer { File, NoneYet, NoMore };

  virtual ~FileSource() = default;

  // Never waits: the next file into `turn` (its key, source, folder and name),
  // or that none is there yet, or that none will come.
  virtual Answer take(FileTurn& turn) = 0;
  // The file take() would give now, for a probe made ahead: its key and source.
  virtual std::optional<std::pair<long long, std::string>> peek() = 0;
  // Whether take() would answer NoMore now.
  virtual bool ended() = 0;
  // Returns once take() may answer otherwise than NoneYet, or once
  // `stop_waiting` says so (asked every kRunWaitStep).
  virtual void wait_for_file(const std::function<bool()>& stop_waiting) = 0;
  // How many files it gives in all, once that is known.
  virtual std::optional<long long> total() = 0;
  // Whether a file of `folder` (as walked) is still to be taken, or may still come.
  virtual bool may_still_give(const std::string& folder) = 0;
};

// Found videos, taken in the order they were added. Files may be added from
// any thread until the list is closed; a list made from a finished walk is
// closed from the start.
class FileList final : public FileSource {
 public:
  FileList() = default;
  explicit FileList(const std::vector<FoundVideo>& files);

  void add(const FoundVideo& video);
  // No file comes after those added.
  void close();

  Answer take(FileTurn& turn) override;
  std::optional<std::pair<long long, std::string>> peek() override;
  bool ended() override;
  void wait_for_file(const std::function<bool()>& stop_waiting) override;
  std::optional<long long> total() override;
  bool may_still_give(const std::string& folder) override;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FoundVideo> files_;
  std::size_t next_ = 0;
  bool closed_ = false;
  std::map<std::string, int> untaken_in_folder_;
};

}  // namespace qev
