#pragma once
// An encode writes to a temporary name beside its output and becomes the
// output only once it has succeeded. So an existing output is always a
// finished one, and a failed or killed encode leaves nothing a later run
// would mistake for done.
//
// The temporary name is "{stem}.partial-{hash}-{random}{ext}": the extension
// is the output's (ffmpeg picks the container by it), the hash is that of the
// output's whole name (so two outputs whose long names were cut to the same
// stem never share one), and the stem is cut, at a character boundary, so
// that the name fits the file system. While an encode runs, the program holds
// a lock on its temporary file, and from the moment it is made a record
// (partial_record.h) names it: a file of that pattern that nobody holds is
// what a killed program left behind only when a record names that very file.
// A user's file of such a name is never removed.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/unique_fd.h"
#include "engine/steps/partial_record.h"

namespace qev {

class PartialOutput {
 public:
  explicit PartialOutput(std::string final_path) : final_path_(std::move(final_path)) {}
  ~PartialOutput();  // removes the temporary file and its record unless committed
  PartialOutput(const PartialOutput&) = delete;
  PartialOutput& operator=(const PartialOutput&) = delete;

  // Creates the temporary file (never an existing one), locks it and records
  // it as this program's, or says why not. A record that cannot be written
  // fails nothing: the file is then only never removable as stale, and
  // unrecorded_reason() says why.
  Expected<void> create();

  const std::string& path() const { return partial_path_; }
  const std::string& final_path() const { return final_path_; }
  const std::string& unrecorded_reason() const { return unrecorded_reason_; }

  // Gives the finished file its final name, never replacing a file that
  // appeared there meanwhile, with the given modification time if any. On
  // failure the temporary file is removed.
  Expected<void> commit(const std::optional<timespec>& modification_time = std::nullopt);

 private:
  void discard();

  std::string final_path_;
  std::string partial_path_;
  UniqueFd lock_fd_;
  std::optional<PartialRecords> records_;  // where its record is, once written
  std::string unrecorded_reason_;
  bool settled_ = false;  // committed or removed
};

// What temporary names of `output_name` (a file name) in a file system taking
// names of at most `longest_name` bytes start with: "{stem}.partial-{hash}-".
std::string partial_name_prefix(const std::string& output_name, std::size_t longest_name);

// Whether a file name has the form of a temporary output of this program
// (this version's or an earlier one's), whatever its output: what a watched
// folder must never take for a source.
bool is_partial_output_name(std::string_view name);

// What remove_stale_partials found beside an output, by path.
struct StalePartials {
  // Left by an encode of this program that was killed: removed.
  std::vector<std::string> removed;
  // Named like a temporary file of the output, but no record shows this
  // program made it (a user's file, an older version's, a file that took a
  // temporary file's name): left where it is.
  std::vector<std::string> left_alone;
};

// Removes the temporary files that earlier encodes of `final_path` left
// behind (a program killed mid-encode): names of exactly this program's
// pattern for that output, that no running encode holds and that a record
// shows this program made. A file system that stops answering is waited for
// at most kill_wait_limit() per file.
StalePartials remove_stale_partials(const std::string& final_path);

// Removes the temporary files of encodes still under way and their records
// (the program is ending), waiting at most kill_wait_limit() for them all.
void remove_unfinished_outputs();

}  // namespace qev
