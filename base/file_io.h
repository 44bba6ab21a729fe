#pragma once
// The one way the program writes files and puts them in place: every byte of
// a write, a new file that appears whole or not at all (write_file, or
// AtomicFile for a caller that writes it piece by piece), and a rename that
// never replaces. Descriptors are owned by UniqueFd. Failures come back as a
// reason (the system's text), never as an exception.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"
#include "base/unique_fd.h"

namespace qev {

// Writes every byte of `data`, again after an interrupt or a short write.
Expected<void> write_all(int fd, std::string_view data);
// The same at `offset`, leaving the file's position alone.
Expected<void> write_all_at(int fd, std::uint64_t offset, std::string_view data);
// Up to `length` bytes from `offset`, again after an interrupt or a short
// read: fewer only where the file ends.
Expected<std::string> read_at(int fd, std::uint64_t offset, std::size_t length);

// The mode open() gives a new file asked for with `requested`: what the
// process's umask leaves of it. Read without changing the umask, which
// umask() would do for every thread at once.
mode_t umask_applied(mode_t requested);

// How a rename that never replaces went. Some file systems (CephFS, NFS,
// many FUSE ones) refuse RENAME_NOREPLACE; there a hard link to the new name,
// which refuses an existing name just the same, and an unlink of the old one
// stand in, and the caller learns that they did.
enum class NoReplaceWay { renamed, linked };

struct NoReplaceFailure {
  int error = 0;  // errno; EEXIST when something has the new name
  // The file system can neither rename without replacing nor link this entry
  // (a folder has no hard links), so nothing was tried that could replace.
  bool refused = false;
  std::string reason() const { return std::strerror(error); }
};

// Renames `from` (in the folder `from_dir`, or AT_FDCWD) to `to` (in `to_dir`)
// in one step that fails rather than replace anything at `to`; a separate
// check first would lose an entry that appears in between.
Expected<NoReplaceWay, NoReplaceFailure> rename_no_replace(int from_dir, const std::string& from, int to_dir,
                                                           const std::string& to);
inline Expected<NoReplaceWay, NoReplaceFailure> rename_no_replace(const std::string& from, const std::string& to) {
  return rename_no_replace(AT_FDCWD, from, AT_FDCWD, to);
}

// A file that must not be used and must not be lost, renamed to
// `{path}{marker}{UTC time of now}` (`-2`, `-3`... after it when that is
// taken), never over anything. Returns the new name.
Expected<std::string> rename_aside(const std::string& path, std::string_view marker, std::time_t now);

// A new file written under a private temporary name in its target's folder
// (mode 0600 until finished), then put in place whole: over whatever has the
// name, or only where nothing has. A link at the target is itself replaced,
// never written through; a caller that means the file a link names resolves
// the link first. The temporary is removed unless it was put in place.
class AtomicFile {
 public:
  // The temporary for `target`, a path relative to the folder `dir` (kept
  // open by the caller meanwhile) or to the working folder (AT_FDCWD), named
  // `temp_prefix` and random letters.
  static Expected<AtomicFile> create(int dir, const std::string& target, std::string_view temp_prefix);
  static Expected<AtomicFile> create(const std::string& target, std::string_view temp_prefix) {
    return create(AT_FDCWD, target, temp_prefix);
  }

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return fd_.get(); }
  const std::string& temp_path() const { return temp_; }

  Expected<void> write(std::string_view data) { return write_all(fd_.get(), data); }

  // The file's mode (when not given, the private one it was made with) and
  // times, set after the writes, which may clear set-user-ID bits; then
  // flushed to the disk and closed, so a crash never leaves a named but empty
  // file.
  Expected<void> finish(std::optional<mode_t> mode = std::nullopt, const timespec* times = nullptr);

  // Puts the finished file in place of whatever has the name.
  Expected<void> replace();

  // Puts the finished file in place only if nothing has the name (error
  // EEXIST otherwise). A refusal leaves the temporary for the caller's own
  // way of creating the file; it is still removed at the end.
  Expected<NoReplaceWay, NoReplaceFailure> create_only();

 private:
  AtomicFile(int dir, std::string target, std::string temp, UniqueFd fd)
      : dir_(dir), target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}

  int dir_;
  std::string target_;
  std::string temp_;
  UniqueFd fd_;
  bool placed_ = false;
};

// How write_file puts a file at its name.
enum class WriteMode {
  // Written whole under a private name beside it, then in place of whatever
  // has the name: a reader sees the old content or the new, never half.
  replace,
  // Written whole under a private name, then hard-linked into place, which
  // fails where anything has the name. Refused (WriteFailure::refused) where
  // the file system has no hard links; `exclusive` is the fallback there.
  create_only,
  // Created under its own name only where nothing has it (O_EXCL), then
  // written. Until it is whole its owner may only write it, so a reader fails
  // to open it rather than read half; any failure removes it.
  exclusive,
};

struct WriteFailure {
  int error = 0;  // errno; EEXIST when something has the name (create_only, exclusive)
  // create_only: the file system has no hard links; nothing at the name was
  // touched.
  bool refused = false;
  std::string reason() const { return std::strerror(error); }
};

// Writes `content` as the file `path` with the permission bits `mode` (as
// given: the umask is not applied), flushed to the disk. `temp_prefix` names
// the private file of replace and create_only (with random letters), beside
// the target.
Expected<void, WriteFailure> write_file(const std::string& path, std::string_view content, WriteMode how, mode_t mode,
                                        std::string_view temp_prefix = ".qev-");

}  // namespace qev
