/*
 * Writes files so that a name shows finished content, and moves entries without overwriting what
 * is there. An AtomicFile is created under a temporary name beside its target, written, finished
 * (mode, times, flush, close), and only then placed by a rename or a link; its destructor removes
 * a temporary that was never placed. The exclusive mode of write_file skips the temporary and
 * writes under the final name. System failures come back as values, and since errno feeds them, it
 * is read before another call can change it.
 */
#include "base/file_io.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <utility>

namespace qev {
namespace {

std::string system_reason() { return std::strerror(errno); }

// A file system that cannot rename without replacing answers with one of these...
bool no_replace_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// ...and one that makes no hard links (or none of this entry) with one of these.
bool links_unsupported(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EXDEV; }

// AtomicFile makes its temporary with this mode.
constexpr mode_t kPrivateMode = S_IRUSR | S_IWUSR;

Expected<void, WriteFailure> write_exclusively(const std::string& path, std::string_view content, mode_t mode) {
  // Created with owner write permission only, so an ordinary reader cannot open the half-written
  // file; the requested mode comes last, once the content is flushed. With O_EXCL an existing
  // name, even a dangling link, fails with EEXIST and is left alone, which is why the unlink in
  // fail can only concern the file made here.
  const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IWUSR));
  if (!fd.ok()) return failure(WriteFailure{errno, false});
  const auto fail = [&](int error) {
    unlink(path.c_str());
    return failure(WriteFailure{error, false});
  };
  if (!write_all(fd.get(), content)) return fail(errno);
  if (fsync(fd.get()) != 0) return fail(errno);
  if (fchmod(fd.get(), mode) != 0) {
    const int chmod_errno = errno;
    // A file system that keeps no modes shows every file readable already.
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || (info.st_mode & S_IRUSR) == 0) return fail(chmod_errno);
  }
  return {};
}

// Short, so that a long target name plus it still fits the file system.
std::string random_letters() {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread, so no lock is needed. Uniqueness does not rest on it: O_EXCL in
  // create detects a taken name.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string letters;
  for (int i = 0; i < 10; ++i) letters += kLetters[random() % kLetters.size()];
  return letters;
}

}  // namespace

// A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// other 6. Empty data succeeds without a system call.
Expected<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(system_reason());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Leaves the descriptor's own position alone. The descriptor must not be in append mode, where
// Linux ignores the offset.
Expected<void> write_all_at(int fd, std::uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(system_reason());
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Reaching the end of the file is not an error, just a shorter result: 100 bytes asked at offset
// 950 of a 1000-byte file give 50.
Expected<std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(system_reason());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Reads the mask from /proc because umask() can only tell it by changing it for the whole process,
// which would affect files other threads create meanwhile. Requested 0666 with mask 022 gives
// 0644; 022 is also assumed when no such line is found.
mode_t umask_applied(mode_t requested) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned mask = 0;
    if (std::sscanf(line.c_str(), "Umask: %o", &mask) == 1) return static_cast<mode_t>(requested & ~mask);
  }
  return static_cast<mode_t>(requested & ~mode_t{022});
}

Expected<NoReplaceWay, NoReplaceFailure> rename_no_replace(int from_dir, const std::string& from, int to_dir,
                                                           const std::string& to) {
  if (renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return NoReplaceWay::renamed;
  const int error = errno;
  if (!no_replace_unsupported(error)) return failure(NoReplaceFailure{error, false});
  // linkat refuses an existing target just as the rename would, so nothing is replaced. Until the
  // unlink below, the entry has both names.
  if (linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) {
    const int link_error = errno;
    return failure(NoReplaceFailure{link_error, links_unsupported(link_error)});
  }
  if (unlinkat(from_dir, from.c_str(), 0) != 0) {
    const int unlink_error = errno;
    unlinkat(to_dir, to.c_str(), 0);  // the entry stays as it was, under its old name only
    return failure(NoReplaceFailure{unlink_error, false});
  }
  return NoReplaceWay::linked;
}

Expected<void, WriteFailure> write_file(const std::string& path, std::string_view content, WriteMode how, mode_t mode,
                                        std::string_view temp_prefix) {
  if (how == WriteMode::exclusive) return write_exclusively(path, content, mode);
  // errno is read right after each call: the reasons AtomicFile gives are texts.
  Expected<AtomicFile> file = AtomicFile::create(path, temp_prefix);
  if (!file) return failure(WriteFailure{errno, false});
  if (!file->write(content)) return failure(WriteFailure{errno, false});
  // Made private already: no chmod, which a file system without modes refuses.
  if (!file->finish(mode == kPrivateMode ? std::nullopt : std::optional<mode_t>(mode))) {
    return failure(WriteFailure{errno, false});
  }
  if (how == WriteMode::replace) {
    if (!file->replace()) return failure(WriteFailure{errno, false});
    return {};
  }
  // A link, not a rename without replacing: NFS servers make a link
  // atomically, and some FUSE file systems only emulate RENAME_NOREPLACE. The
  // temporary goes with `file`.
  if (linkat(AT_FDCWD, file->temp_path().c_str(), AT_FDCWD, path.c_str(), 0) != 0) {
    const int error = errno;
    return failure(WriteFailure{error, links_unsupported(error)});
  }
  return {};
}

Expected<AtomicFile> AtomicFile::create(int dir, const std::string& target, std::string_view temp_prefix) {
  const auto slash = target.rfind('/');
  // The temporary shares the target's folder because a rename or link cannot cross file systems:
  // "a/b.txt" gives "a/", and a bare name gives an empty folder, resolved against dir.
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = folder + std::string(temp_prefix) + random_letters();
    UniqueFd fd(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.ok()) return AtomicFile(dir, target, std::move(temp), std::move(fd));
    if (errno != EEXIST) return failure(system_reason());
  }
  return failure(std::string(std::strerror(EEXIST)));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dir_(other.dir_),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      placed_(std::exchange(other.placed_, true)) {}

AtomicFile::~AtomicFile() {
  fd_ = UniqueFd();
  if (!placed_) unlinkat(dir_, temp_.c_str(), 0);
}

// Times are set after the last write, which would otherwise overwrite them, and the flush precedes
// placement so that a crash does not leave the target's name on incomplete content. The descriptor
// is closed here, so no write may follow.
Expected<void> AtomicFile::finish(std::optional<mode_t> mode, const timespec* times) {
  if (mode && fchmod(fd_.get(), *mode) != 0) return failure(system_reason());
  if (times != nullptr && futimens(fd_.get(), times) != 0) return failure(system_reason());
  if (fsync(fd_.get()) != 0 || fd_.close() != 0) return failure(system_reason());
  return {};
}

Expected<void> AtomicFile::replace() {
  if (renameat(dir_, temp_.c_str(), dir_, target_.c_str()) != 0) return failure(system_reason());
  placed_ = true;
  return {};
}

Expected<NoReplaceWay, NoReplaceFailure> AtomicFile::create_only() {
  auto placed = rename_no_replace(dir_, temp_, dir_, target_);
  // Both ways of moving take the temporary name away, so the destructor has nothing left to
  // remove.
  if (placed) placed_ = true;
  return placed;
}

// With path "q.json", marker ".old-" and time 0 the first name tried is
// "q.json.old-19700101T000000Z", then the same with "-2" up to "-999". Only a taken name leads to
// the next try.
Expected<std::string> rename_aside(const std::string& path, std::string_view marker, std::time_t now) {
  std::tm parts{};
  gmtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  const std::string base = path + std::string(marker) + stamp;
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    const auto moved = rename_no_replace(path, aside);
    if (moved) return aside;
    if (moved.error().error != EEXIST) return failure(moved.error().reason());
  }
  return failure(std::string("every name to set it aside is taken"));
}

}  // namespace qev
