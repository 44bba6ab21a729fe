#pragma once
// File operations that must never lose what is already there, and questions
// about the file system that answer with an error instead of throwing: a run
// meets folders it may not search and names too long to exist, and each of
// those fails one file, never the run.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace qev {

// Replaces a file's content through a temporary file in the same folder and a
// rename, so a crash or a full disk leaves either the old or the new content.
// The file's permission bits are kept. Fails with the system's reason.
Expected<void> replace_file_content(const std::string& path, std::string_view content);

// The whole content of a regular file. It is opened without blocking and
// checked before a byte is read, so a FIFO in its place cannot hold the
// caller. Fails with the reason alone: the system's text ("Is a directory"
// for a folder) or "not a regular file".
Expected<std::string> read_regular_file(const std::string& path);

// Whether anything is at `path` (links followed); the reason when the system
// cannot tell: a folder on the way that may not be searched, a name too long.
Expected<bool> check_exists(const std::string& path);

// True when path is a regular file (a link to one counts) that the current
// user may execute.
bool is_executable_file(const std::string& path);

// Size in bytes of what is at `path`, or nothing.
std::optional<long long> file_size_of(const std::string& path);

// Which file is at a path, and in which state: a file replaced under the
// same name (a new inode), rewritten in place or touched differs. The change
// time is there because a rewrite can put back the size and the modification
// time (cp --preserve, touch -r), but never the change time.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long modified_ns = 0;
  long long changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Of what is at `path` (links followed), or nothing.
std::optional<FileIdentity> identity_of(const std::string& path);

// The user's home folder: $HOME, else the password database's entry. Safe
// to call from any thread.
std::string home_directory();

// A folder of the XDG base directories: `value` (its variable's) when it is an
// absolute path, else `{home}/{fallback}`; nothing without either. No
// trailing slash.
std::optional<std::string> xdg_base_folder(const char* value, const std::string& home, std::string_view fallback);

// Makes each missing folder of the absolute path `folder`, private to the
// user (0700); those that exist are left as they are.
Expected<void> make_private_folders(const std::string& folder);

// The longest file name, in bytes, the folder's file system takes.
std::size_t longest_name_in(const std::string& folder);

}  // namespace qev
