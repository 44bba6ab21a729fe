#include "updater/install_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace qev {
namespace {

[[noreturn]] void fail(const std::string& path, int error) {
  throw std::runtime_error(path + ": " + std::strerror(error));
}

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// Writes a new file by `fill` under a temporary name beside `name` in the
// folder `dir` (a short name of its own rather than the file's name plus a
// suffix, which could be longer than the file system allows), given its mode
// and times and flushed to the disk. It is removed unless put in place.
AtomicFile write_temporary(int dir, const std::string& name, const std::string& shown, mode_t mode,
                           const timespec* times, const std::function<void(int out)>& fill) {
  auto file = AtomicFile::create(dir, name, ".qev-update-");
  if (!file) throw std::runtime_error(shown + ": " + file.error());
  fill(file->fd());
  // After the writes: a write may clear set-user-ID bits.
  if (const auto finished = file->finish(mode, times); !finished) {
    throw std::runtime_error(shown + ": " + finished.error());
  }
  return std::move(*file);
}

// Puts a new file under `name` in the folder `dir`: written beside it under a
// temporary name and renamed over whatever had the name, so the name holds
// the old file or the new one at every moment.
void replace_in_folder(int dir, const std::string& name, const std::string& shown, mode_t mode, const timespec* times,
                       const std::function<void(int out)>& fill) {
  AtomicFile file = write_temporary(dir, name, shown, mode, times, fill);
  if (const auto replaced = file.replace(); !replaced) throw std::runtime_error(shown + ": " + replaced.error());
}

void write_or_fail(int fd, std::string_view data, const std::string& shown) {
  if (const auto written = write_all(fd, data); !written) throw std::runtime_error(shown + ": " + written.error());
}

void copy_bytes(int in, int out, const std::string& source, const std::string& shown) {
  char buffer[65536];
  while (true) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(source, errno);
    if (n == 0) return;
    write_or_fail(out, std::string_view(buffer, static_cast<size_t>(n)), shown);
  }
}

std::vector<std::string> names_in(int dir, const std::string& shown) {
  UniqueFd listing(dup(dir));
  if (!listing.ok()) fail(shown, errno);
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(fdopendir(listing.get()), closedir);
  if (!stream) fail(shown, errno);
  listing.release();  // the stream closes it
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) fail(shown, errno);
  std::sort(names.begin(), names.end());
  return names;
}

// Opens a folder as a folder only, never through a link.
UniqueFd open_folder_at(int dir, const std::string& name, const std::string& shown) {
  UniqueFd folder(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok()) fail(shown, errno);
  return folder;
}

struct TreeCopy {
  std::vector<std::string> left_out;

  void copy_folder(int source, int target, const std::string& source_path, const std::string& target_path,
                   const std::string& relative) {
    for (const std::string& name : names_in(source, source_path)) {
      const std::string from = join(source_path, name);
      const std::string to = join(target_path, name);
      const std::string inner = relative.empty() ? name : join(relative, name);
      struct stat info {};
      if (fstatat(source, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) fail(from, errno);
      struct stat there {};
      const bool exists = fstatat(target, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
      if (!exists && errno != ENOENT) fail(to, errno);
      if (S_ISDIR(info.st_mode)) {
        if (exists && !S_ISDIR(there.st_mode)) {
          throw std::runtime_error(to + ": not a folder, where the update has a folder");
        }
        // Made private and given its own mode only when filled, so a folder
        // without write permission can still be filled.
        if (!exists && mkdirat(target, name.c_str(), 0700) != 0) fail(to, errno);
        const UniqueFd inner_source = open_folder_at(source, name, from);
        const UniqueFd inner_target = open_folder_at(target, name, to);
        copy_folder(inner_source.get(), inner_target.get(), from, to, inner);
        if (!exists && fchmod(inner_target.get(), info.st_mode & 07777) != 0) fail(to, errno);
      } else if (S_ISREG(info.st_mode)) {
        if (exists && S_ISDIR(there.st_mode)) {
          throw std::runtime_error(to + ": a folder, where the update has a file");
        }
        const UniqueFd in(openat(source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in.ok()) fail(from, errno);
        const timespec times[2] = {info.st_atim, info.st_mtim};
        replace_in_folder(target, name, to, info.st_mode & 07777, times,
                          [&](int out) { copy_bytes(in.get(), out, from, to); });
      } else {
        left_out.push_back(inner);
      }
    }
    // The renames are done either way; this only hastens them to the disk.
    (void)fsync(target);
  }
};

// Where a small text file is (re)written: its folder, its name there and the
// mode it gets (0644 when new, its own when a file is already there).
struct TextFileSpot {
  explicit TextFileSpot(const std::string& path) {
    const std::filesystem::path whole(path);
    const std::string folder = whole.has_parent_path() ? whole.parent_path().string() : ".";
    name = whole.filename().string();
    if (name.empty()) throw std::runtime_error(path + ": not a file name");
    dir = UniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) fail(path, errno);
    struct stat there {};
    if (fstatat(dir.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode)) {
      mode = there.st_mode & 07777;
    }
  }

  UniqueFd dir;
  std::string name;
  mode_t mode = 0644;
};

constexpr std::string_view kStagingPrefix = ".qev-staging-";
constexpr const char* kJournalName = "journal";
constexpr const char* kVersionName = "version";   // the new version file, until it is put in place
constexpr std::string_view kAsideStep = "aside";  // an old file is kept aside: aside, its name there, path
constexpr std::string_view kNewStep = "new";      // an entry where nothing was: new, path
constexpr std::string_view kCompleteStep = "complete";

// What an install is about to do, on the disk before it does it, so the
// next start can undo an install a crash cut short. Records are fields
// ended by NUL, which no path holds.
class Journal {
 public:
  explicit Journal(int fd) : fd_(fd) {}
  void record(std::initializer_list<std::string_view> fields, const std::string& shown) const {
    std::string text;
    for (const std::string_view field : fields) {
      text += field;
      text += '\0';
    }
    if (const auto written = write_all(fd_, text); !written) throw std::runtime_error(shown + ": " + written.error());
    if (fdatasync(fd_) != 0) fail(shown, errno);
  }

 private:
  int fd_;
};

// The journal's records, each as its fields; a record a crash cut short is
// left out.
std::vector<std::vector<std::string>> records_of(const std::string& text) {
  std::vector<std::string> fields;
  for (std::size_t start = 0, end = 0; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    fields.push_back(text.substr(start, end - start));
  }
  std::vector<std::vector<std::string>> records;
  for (std::size_t i = 0; i < fields.size();) {
    const std::size_t count = fields[i] == kAsideStep ? 3 : fields[i] == kNewStep ? 2 : 1;
    if (i + count > fields.size()) break;
    records.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(i),
                         fields.begin() + static_cast<std::ptrdiff_t>(i + count));
    i += count;
  }
  return records;
}

std::string read_all(int fd, const std::string& shown) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(shown, errno);
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Undoes, last step first, what an install cut short had done: each old file
// kept aside goes back, each entry it added goes. An install that got as far
// as its version file needs nothing undone.
void undo_install(const std::string& target, const std::string& staging, const std::string& journal) {
  const std::vector<std::vector<std::string>> records = records_of(journal);
  if (std::ranges::any_of(records, [](const auto& record) { return record[0] == kCompleteStep; })) return;
  const UniqueFd target_dir(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_dir.ok()) fail(target, errno);
  const UniqueFd aside_dir(open(join(staging, "old").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!aside_dir.ok() && errno != ENOENT) fail(join(staging, "old"), errno);
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    struct stat info {};
    if (record->at(0) == kAsideStep && aside_dir.ok()) {
      const std::string& kept = record->at(1);
      if (fstatat(aside_dir.get(), kept.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // never set aside
      if (renameat(aside_dir.get(), kept.c_str(), target_dir.get(), record->at(2).c_str()) != 0) {
        fail(join(target, record->at(2)), errno);
      }
    } else if (record->at(0) == kNewStep) {
      if (fstatat(target_dir.get(), record->at(1).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // never placed
      std::error_code ec;
      std::filesystem::remove_all(join(target, record->at(1)), ec);
      if (ec) throw std::runtime_error(join(target, record->at(1)) + ": " + ec.message());
    }
  }
}

// One step of an install, as much as is needed to undo it.
struct Replacement {
  std::string path;     // relative to both the source and the target
  bool folder = false;  // a whole folder moved in
  std::string aside;    // the old file's name in the aside folder; empty when there was none
  bool placed = false;  // the new entry is at `path`
};

// Moves the staged tree into the target by renames, remembering each one.
struct StagedMove {
  int source;
  int target;
  int aside;
  const Journal* journal;
  std::string journal_path;
  std::string source_path;
  std::string target_path;
  std::string not_installed;  // relative path left to the version file
  std::vector<Replacement> done;
  std::vector<std::string> left_out;

  void merge(const std::string& relative) {
    const std::string from_folder = relative.empty() ? source_path : join(source_path, relative);
    const UniqueFd listing = open_folder_at(source, relative.empty() ? "." : relative, from_folder);
    for (const std::string& name : names_in(listing.get(), from_folder)) {
      const std::string inner = relative.empty() ? name : join(relative, name);
      const std::string from = join(source_path, inner);
      const std::string to = join(target_path, inner);
      struct stat info {};
      if (fstatat(source, inner.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) fail(from, errno);
      struct stat there {};
      const bool exists = fstatat(target, inner.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
      if (!exists && errno != ENOENT) fail(to, errno);
      if (S_ISDIR(info.st_mode)) {
        if (exists && !S_ISDIR(there.st_mode)) {
          throw std::runtime_error(to + ": not a folder, where the update has a folder");
        }
        if (exists) {
          merge(inner);
          continue;
        }
        journal->record({kNewStep, inner}, journal_path);
        if (renameat(source, inner.c_str(), target, inner.c_str()) != 0) fail(to, errno);
        done.push_back({inner, true, "", true});
      } else if (S_ISREG(info.st_mode)) {
        if (inner == not_installed) continue;
        if (exists && S_ISDIR(there.st_mode)) throw std::runtime_error(to + ": a folder, where the update has a file");
        Replacement step{inner, false, "", false};
        if (exists) {
          // A second link keeps the old file under its name until the new
          // one replaces it; a file system without links gets a move.
          step.aside = std::to_string(done.size());
          journal->record({kAsideStep, step.aside, inner}, journal_path);
          if (linkat(target, inner.c_str(), aside, step.aside.c_str(), 0) != 0 &&
              renameat(target, inner.c_str(), aside, step.aside.c_str()) != 0) {
            fail(to, errno);
          }
        }
        if (!exists) journal->record({kNewStep, inner}, journal_path);
        done.push_back(step);
        if (renameat(source, inner.c_str(), target, inner.c_str()) != 0) fail(to, errno);
        done.back().placed = true;
      } else {
        left_out.push_back(inner);
      }
    }
    // The renames are done either way; this only hastens them to the disk.
    if (const UniqueFd there(
            openat(target, relative.empty() ? "." : relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        there.ok()) {
      (void)fsync(there.get());
    }
  }

  // Last step first. Undoing is all that is left to do, so a step that
  // cannot be undone does not stop the others.
  void roll_back() noexcept {
    for (auto step = done.rbegin(); step != done.rend(); ++step) {
      const char* path = step->path.c_str();
      if (step->folder) {
        (void)renameat(target, path, source, path);
      } else if (!step->aside.empty()) {
        // Over the new file, or onto the old one itself when it never left.
        (void)renameat(aside, step->aside.c_str(), target, path);
      } else if (step->placed) {
        (void)unlinkat(target, path, 0);
      }
    }
    done.clear();
  }
};

// `path` relative to `folder` when it lies inside it, else empty.
std::string path_inside(const std::string& path, const std::string& folder) {
  const std::filesystem::path relative = std::filesystem::path(path).lexically_normal().lexically_relative(
      std::filesystem::path(folder).lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return "";
  return relative.string();
}

}  // namespace

std::vector<std::string> copy_tree_replacing(const std::string& source, const std::string& target) {
  const UniqueFd source_dir(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source_dir.ok()) fail(source, errno);
  struct stat source_info {};
  if (fstat(source_dir.get(), &source_info) != 0) fail(source, errno);
  std::error_code ec;
  const bool made = std::filesystem::create_directories(target, ec);
  if (ec) throw std::runtime_error(target + ": " + ec.message());
  const UniqueFd target_dir(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_dir.ok()) fail(target, errno);
  TreeCopy copy;
  copy.copy_folder(source_dir.get(), target_dir.get(), source, target, "");
  if (made && fchmod(target_dir.get(), source_info.st_mode & 07777) != 0) fail(target, errno);
  return std::move(copy.left_out);
}

void write_file_replacing(const std::string& path, std::string_view content) {
  const TextFileSpot spot(path);
  replace_in_folder(spot.dir.get(), spot.name, path, spot.mode, nullptr,
                    [&](int out) { write_or_fail(out, content, path); });
  (void)fsync(spot.dir.get());
}

void make_program_files_executable(const std::string& folder) {
  for (const char* name : {"QEV_Encoder_Portable", "QEV_Encoder_Updater", "qev_batch", "ffmpeg", "ffprobe"}) {
    const std::string path = join(folder, name);
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      fail(path, errno);
    }
    if (!S_ISREG(info.st_mode)) continue;
    if (chmod(path.c_str(), 0755) != 0) fail(path, errno);
  }
}

void restore_interrupted_installs(const std::string& target) {
  const UniqueFd target_dir(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_dir.ok()) {
    if (errno == ENOENT) return;
    fail(target, errno);
  }
  for (const std::string& name : names_in(target_dir.get(), target)) {
    if (!name.starts_with(kStagingPrefix)) continue;
    const std::string staging = join(target, name);
    struct stat info {};
    if (fstatat(target_dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) fail(staging, errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) continue;
    const std::string journal_path = join(staging, kJournalName);
    const UniqueFd journal(open(journal_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (journal.ok()) {
      // Held by an updater installing now.
      if (flock(journal.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) continue;
        fail(journal_path, errno);
      }
      undo_install(target, staging, read_all(journal.get(), journal_path));
    } else if (errno != ENOENT) {
      fail(journal_path, errno);
    }
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    if (ec) throw std::runtime_error(staging + ": " + ec.message());
  }
}

StagedInstall::StagedInstall(const std::string& target) : target_(target) {
  std::error_code ec;
  made_target_ = std::filesystem::create_directories(target_, ec);
  if (ec) throw std::runtime_error(target_ + ": " + ec.message());
  std::string pattern = join(target_, std::string(kStagingPrefix) + "XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) fail(pattern, errno);
  staging_ = pattern;
  unpack_folder_ = join(staging_, "new");
  const auto give_up = [&](const std::string& path) {
    const int error = errno;
    std::filesystem::remove_all(staging_, ec);
    if (made_target_) (void)rmdir(target_.c_str());
    fail(path, error);
  };
  // Locked for the object's life: the next start leaves the folder of an
  // updater still at work alone.
  const std::string journal = join(staging_, kJournalName);
  journal_ = UniqueFd(open(journal.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!journal_.ok() || flock(journal_.get(), LOCK_EX | LOCK_NB) != 0) give_up(journal);
  for (const std::string& folder : {unpack_folder_, join(staging_, "old")}) {
    if (mkdir(folder.c_str(), 0700) != 0) give_up(folder);
  }
}

StagedInstall::~StagedInstall() {
  std::error_code ec;
  std::filesystem::remove_all(staging_, ec);
  // A folder made for an install that never happened goes too; one that
  // holds the installation stays, as rmdir leaves a folder with anything in it.
  if (made_target_) (void)rmdir(target_.c_str());
}

std::vector<std::string> StagedInstall::install(const std::string& source, const std::string& version_file,
                                                std::string_view version) {
  make_program_files_executable(source);
  const auto open_folder = [](const std::string& path) {
    UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) fail(path, errno);
    return dir;
  };
  const UniqueFd source_dir = open_folder(source);
  const UniqueFd target_dir = open_folder(target_);
  const UniqueFd aside_dir = open_folder(join(staging_, "old"));
  const UniqueFd staging_dir = open_folder(staging_);
  // Written now, while a full disk still stops the install before it starts,
  // and in the staging folder, which a crash leaves for the next start to
  // clear, never in the target.
  const TextFileSpot spot(version_file);
  {
    const UniqueFd out(
        openat(staging_dir.get(), kVersionName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) fail(join(staging_, kVersionName), errno);
    write_or_fail(out.get(), version, version_file);
    if (fchmod(out.get(), spot.mode) != 0 || fsync(out.get()) != 0) fail(join(staging_, kVersionName), errno);
  }
  const Journal journal(journal_.get());
  StagedMove move{source_dir.get(),
                  target_dir.get(),
                  aside_dir.get(),
                  &journal,
                  join(staging_, kJournalName),
                  source,
                  target_,
                  path_inside(version_file, target_),
                  {},
                  {}};
  try {
    move.merge("");
    // Before the version file: every file is new now, and a crash before
    // the version is written only has the next start install it again.
    journal.record({kCompleteStep}, join(staging_, kJournalName));
    if (renameat(staging_dir.get(), kVersionName, spot.dir.get(), spot.name.c_str()) != 0) {
      // A version file on another file system than the installation.
      if (errno != EXDEV) fail(version_file, errno);
      write_file_replacing(version_file, version);
    }
  } catch (...) {
    move.roll_back();
    throw;
  }
  (void)fsync(spot.dir.get());
  return std::move(move.left_out);
}

}  // namespace qev
