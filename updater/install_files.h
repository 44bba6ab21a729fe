#pragma once
// Putting a new program's files in place so that a crash or a full disk at any
// moment leaves each file either old or new, never half written.

#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace qev {

// Copies the contents of folder `source` into folder `target` (created when
// missing), recursively, merging with folders already there and replacing
// files of the same names; nothing in `target` is deleted. Each file is
// written beside its target under a temporary name and renamed over it, so a
// target that is a symbolic link is replaced as a link, never written
// through. Copied files keep the source's modification time and permission
// bits; a folder made in `target` gets the source folder's permission bits,
// one already there keeps its own. A symbolic link or any other entry that is
// neither a file nor a folder in `source` is not copied (nor followed): its
// path relative to `source` is returned. Throws std::runtime_error naming the
// path that failed, also when a folder stands where `source` has a file or
// anything but a folder (a link to one included) where it has a folder.
std::vector<std::string> copy_tree_replacing(const std::string& source, const std::string& target);

// Writes `content` to `path` through a temporary file and a rename: a link
// there is replaced, not written through. A new file gets mode 0644, a file
// already there keeps its mode. Throws std::runtime_error naming the path.
void write_file_replacing(const std::string& path, std::string_view content);

// Mode 0755 for each of "QEV_Encoder_Portable", "QEV_Encoder_Updater",
// "ffmpeg" and "ffprobe" that is a regular file in `folder` (a link has no
// mode of its own to set). The updater is among them: unpacked without its
// execute bit, the next update could not start. Throws std::runtime_error
// when one cannot be set.
void make_program_files_executable(const std::string& folder);

// Puts back what an install in `target` that a crash cut short had
// replaced, from the staging folders it left (".qev-staging-*" folders of
// this user that no running install holds locked), then removes them.
// Throws std::runtime_error naming the path that failed.
void restore_interrupted_installs(const std::string& target);

// An update put in place whole or not at all. Its files are first gathered
// in a private staging folder made inside the installation's folder (one
// file system, so each can then be put in place by a rename); install()
// replaces the installed files only once all of them are there, keeps each
// old file aside until the end and puts every one back when a rename fails.
// The staging folder, with all it holds, goes with the object; until then
// it is locked, and a journal in it records each step before it is taken,
// so that restore_interrupted_installs can undo what a crash cut short.
class StagedInstall {
 public:
  // Makes `target` when missing (removed again, when nothing was installed
  // in it) and the staging folder inside it. Throws
  // std::runtime_error naming the path that failed.
  explicit StagedInstall(const std::string& target);
  ~StagedInstall();
  StagedInstall(const StagedInstall&) = delete;
  StagedInstall& operator=(const StagedInstall&) = delete;

  // The empty folder to unpack the new files into.
  const std::string& unpack_folder() const { return unpack_folder_; }

  // Makes the program files at the top of `source` (a folder at or below
  // unpack_folder()) executable, writes `version` beside `version_file`,
  // then moves each file of `source` to the same place in the target: a
  // folder the target lacks moves whole, one it has is merged into. The
  // version file is put in place last, so an installation whose version
  // file is new is whole. A file of `source` at the version file's place is
  // not installed. Returns the paths in `source` that are neither files nor
  // folders (not installed). Throws std::runtime_error naming the path that
  // failed, after putting back everything it had replaced.
  std::vector<std::string> install(const std::string& source, const std::string& version_file,
                                   std::string_view version);

 private:
  std::string target_;
  std::string staging_;
  std::string unpack_folder_;
  UniqueFd journal_;
  bool made_target_ = false;
};

}  // namespace qev
