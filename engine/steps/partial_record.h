#pragma once
// The program's own account of the temporary outputs it made, kept outside
// the output folders, so that any later process of the program (the window,
// qev_batch, another worker on the machine, after a crash or a SIGKILL) can
// tell what a killed encode left from a user's file that merely has such a
// name. A name proves nothing; a record written the moment the program made
// the file, naming its path, device and inode, does.
//
// One small file per temporary output in a private folder,
// `{state}/qev_encoder/partials` ({state}: $XDG_STATE_HOME when absolute,
// else ~/.local/state), named after a hash of the temporary file's absolute
// path:
//
//   qev_encoder partial 1
//   device {st_dev}
//   inode {st_ino}
//   path {the absolute path, every byte of it, to the end of the file}

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace qev {

struct PartialRecord {
  std::string path;  // absolute, as absolute_partial_path gives it
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const PartialRecord&) const = default;
};

std::string partial_record_text(const PartialRecord& record);
// Nothing for a text that is not exactly such a record.
std::optional<PartialRecord> partial_record_from_text(std::string_view text);

// `path` made absolute against the working folder and without "." or ".."
// steps, so that processes started in different folders name one file alike.
std::string absolute_partial_path(const std::string& path);

class PartialRecords {
 public:
  explicit PartialRecords(std::string folder) : folder_(std::move(folder)) {}

  // The folder of `{state}/qev_encoder/partials` for these variables;
  // nothing without $XDG_STATE_HOME or a home.
  static std::optional<PartialRecords> at(const char* xdg_state_home, const std::string& home);
  // The same for this process's environment.
  static std::optional<PartialRecords> of_this_user();

  const std::string& folder() const { return folder_; }
  // Where the record of the temporary file at `path` is kept.
  std::string file_of(const std::string& path) const;

  // Records `path` as the file `info` describes, whole and flushed; the
  // folder is made (0700) when missing.
  Expected<void> write(const std::string& path, const struct stat& info) const;
  // Whether a record names exactly `path` and the file `info` describes.
  bool proves(const std::string& path, const struct stat& info) const;
  void drop(const std::string& path) const;
  // Drops the records of files in `folder` that are gone, or whose name
  // another file now has: what they named is no longer there to remove.
  void drop_outdated_in(const std::string& folder) const;

 private:
  std::string folder_;
};

}  // namespace qev
