#pragma once
// What the folder-scan run may delete after a success, and the deleting.
// Nothing is removed that the run has not converted and checked: an input
// goes only once its output passed the deletion check; a source folder goes
// once its last file is converted (none of its files is left to take, none
// may still come, and every one taken was converted), and only if its tree
// holds no output of this run and no video the run has not converted and
// checked. A source replaced or rewritten since it was probed is not what was
// converted: it stays, and so does its folder. A folder in whose tree another
// file is still on its way, or whose files may still come, waits.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file_ops.h"

namespace qev {

class Reporter;
struct EncoderSettings;

class SourceDeletion {
 public:
  // The two deletion settings are read at each success.
  SourceDeletion(Reporter& reporter, const EncoderSettings& settings) : reporter_(reporter), settings_(settings) {}

  // A file the run took from `folder` (as walked).
  void count_taken(const std::string& folder) { ++left_in_folder_[folder]; }
  // An output the run wrote: never deleted with a source folder.
  void note_output(const std::string& output_file) { outputs_written_.insert(output_file); }
  // Whether a file is still on its way in a folder's tree (several at work);
  // unset, none ever is.
  void wait_for(std::function<bool(const std::string& folder)> busy) { busy_ = std::move(busy); }
  // Whether a file of `folder` (as walked) is still to be taken by the run or
  // may still come; unset, none is.
  void still_to_come(std::function<bool(const std::string& folder)> more) { more_ = std::move(more); }
  // Deletes the folders that were waiting and may go now.
  void delete_waiting_folders();

  // After `src_file` of `folder` was converted into `output_file`;
  // `check_failure` says why the output does not prove the conversion,
  // `lacking` what of the source the output does not hold. `probed_as`: the
  // source when it was probed; a source that is no longer that file is not
  // what was converted, and is kept.
  void after_success(const std::string& folder, const std::string& src_file, const std::string& output_file,
                     const std::optional<std::string>& check_failure, const std::optional<std::string>& lacking,
                     const std::optional<FileIdentity>& probed_as);

 private:
  // Whether `src_file` is no longer the file that was probed (and so kept,
  // with its line).
  bool kept_as_changed(const std::string& src_file, const std::optional<FileIdentity>& probed_as);
  // Whether the folder must wait: a file of its tree is on its way, or one of its own may still be taken.
  bool must_wait(const std::string& folder) const;
  void delete_folder_tree(const std::string& folder);

  Reporter& reporter_;
  const EncoderSettings& settings_;
  std::map<std::string, int> left_in_folder_;  // found files of a folder not yet converted
  std::set<std::string> verified_sources_;     // converted, and the output checked
  std::set<std::string> outputs_written_;
  std::function<bool(const std::string&)> busy_;
  std::function<bool(const std::string&)> more_;
  std::vector<std::string> waiting_folders_;  // each one's files were all converted when it began to wait
};

}  // namespace qev
