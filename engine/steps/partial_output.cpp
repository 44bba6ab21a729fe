#include "engine/steps/partial_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <utility>

#include "base/bounded_call.h"
#include "base/file_io.h"
#include "base/file_ops.h"
#include "base/process.h"
#include "base/text.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = ".partial-";
constexpr std::size_t kTagLength = 8;  // hex digits of the hash and of the random part

// The temporary files of encodes under way, with where their records are.
std::mutex registry_mutex;
std::map<std::string, std::optional<PartialRecords>>& unfinished() {
  static std::map<std::string, std::optional<PartialRecords>> paths;
  return paths;
}

// Removes a temporary file, then its record once the file is gone. A file
// system that stopped answering (a dead share) holds the thread the removal
// runs on, never the worker, which goes on after kill_wait_limit(); the record of
// a file whose removal never came back stays, so a later run can still tell
// the file was this program's.
void remove_file_and_record(const std::string& path, const std::optional<PartialRecords>& records) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) {
    if (records) records->drop(path);
  }
}

bool remove_within_limit(std::function<void()> removal) { return run_within(kill_wait_limit(), std::move(removal)); }

// The mutex is needed because the generator is shared and not thread-safe. Masking to 32 bits
// keeps the tag at the eight digits that is_hex_tag expects.
std::string random_tag() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return fmt::format("{:08x}", static_cast<unsigned>(generator() & 0xffffffffU));
}

// At most `bytes` bytes of `text`, never ending inside a UTF-8 character.
std::string_view cut_at_character(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte left out. If it is a continuation byte (10xxxxxx), the cut would
  // split a character, so the end moves back to that character's first byte and drops it whole.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_hex_tag(std::string_view text) {
  return text.size() == kTagLength && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

struct NameParts {
  std::string stem;
  std::string extension;
};

NameParts split_name(const std::string& output_name) {
  const fs::path name(output_name);
  return NameParts{name.stem().string(), name.extension().string()};
}

}  // namespace

std::string partial_name_prefix(const std::string& output_name, std::size_t longest_name) {
  const NameParts parts = split_name(output_name);
  const std::string tail = std::string(kMarker) + fnv1a_32_hex(output_name) + "-";
  const std::size_t fixed = tail.size() + kTagLength + parts.extension.size();
  const std::size_t room = longest_name > fixed ? longest_name - fixed : 0;
  return std::string(cut_at_character(parts.stem, room)) + tail;
}

bool is_partial_output_name(std::string_view name) {
  // "{stem}.partial-{hash}-{random}{ext}", or "{stem}.partial-{random}{ext}" of earlier versions.
  for (std::size_t at = name.find(kMarker); at != std::string_view::npos; at = name.find(kMarker, at + 1)) {
    std::string_view rest = name.substr(at + kMarker.size());
    if (rest.size() < kTagLength || !is_hex_tag(rest.substr(0, kTagLength))) continue;
    rest.remove_prefix(kTagLength);
    if (rest.starts_with('-')) {
      rest.remove_prefix(1);
      if (rest.size() < kTagLength || !is_hex_tag(rest.substr(0, kTagLength))) continue;
      rest.remove_prefix(kTagLength);
    }
    if (rest.empty() || (rest.starts_with('.') && rest.find('.', 1) == std::string_view::npos)) return true;
  }
  return false;
}

PartialOutput::~PartialOutput() {
  if (!partial_path_.empty() && !settled_) discard();
  std::lock_guard lock(registry_mutex);
  unfinished().erase(partial_path_);
}

void PartialOutput::discard() {
  settled_ = true;
  remove_within_limit([path = partial_path_, records = records_] { remove_file_and_record(path, records); });
}

Expected<void> PartialOutput::create() {
  const fs::path target(final_path_);
  const std::string folder = target.parent_path().string();
  const std::string output_name = target.filename().string();
  const std::string prefix = partial_name_prefix(output_name, longest_name_in(folder.empty() ? "." : folder));
  const std::string extension = split_name(output_name).extension;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string candidate = (target.parent_path() / (prefix + random_tag() + extension)).string();
    UniqueFd fd(open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.ok()) {
      if (errno == EEXIST) continue;
      return failure(fmt::format("cannot create {}: {}", candidate, std::strerror(errno)));
    }
    partial_path_ = candidate;
    // Held until the encode is over: a lock nobody holds marks a stale file.
    // The lock is taken before the record is written, so a process looking
    // for stale files that got the lock first found no record and left the
    // file alone; the wait is only for such a look to end.
    struct stat info {};
    if (flock(fd.get(), LOCK_EX) != 0) {
      unrecorded_reason_ = fmt::format("it cannot be locked: {}", std::strerror(errno));
    } else if (fstat(fd.get(), &info) != 0) {
      unrecorded_reason_ = std::strerror(errno);
    } else if (std::optional<PartialRecords> records = PartialRecords::of_this_user(); !records) {
      unrecorded_reason_ = "there is neither $XDG_STATE_HOME nor a home folder";
    } else if (const Expected<void> written = records->write(partial_path_, info); !written) {
      unrecorded_reason_ = written.error();
    } else {
      records_ = std::move(records);
    }
    lock_fd_ = std::move(fd);
    std::lock_guard lock(registry_mutex);
    unfinished().emplace(partial_path_, records_);
    return {};
  }
  return failure("no unused temporary name beside " + final_path_);
}

Expected<void> PartialOutput::commit(const std::optional<timespec>& modification_time) {
  if (modification_time) {
    // Set before the rename, so the output never shows the date of its encode.
    const timespec times[2] = {{0, UTIME_OMIT}, *modification_time};
    utimensat(AT_FDCWD, partial_path_.c_str(), times, 0);
  }
  if (const auto renamed = rename_no_replace(partial_path_, final_path_); !renamed) {
    std::string why =
        renamed.error().error == EEXIST ? "the output appeared meanwhile: " + final_path_ : renamed.error().reason();
    discard();
    return failure(std::move(why));
  }
  settled_ = true;
  // The file is the output now: nothing of its name is left to remove.
  if (records_) records_->drop(partial_path_);
  return {};
}

StalePartials remove_stale_partials(const std::string& final_path) {
  const fs::path target(final_path);
  const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
  const std::string output_name = target.filename().string();
  const NameParts parts = split_name(output_name);
  const std::string prefix = partial_name_prefix(output_name, longest_name_in(folder));
  // The form of earlier versions: "{stem}.partial-{random}{ext}".
  const std::string old_prefix = parts.stem + std::string(kMarker);

  const auto has_the_pattern = [&](std::string_view name) {
    if (!name.ends_with(parts.extension)) return false;
    name.remove_suffix(parts.extension.size());
    if (name.starts_with(prefix)) return is_hex_tag(name.substr(prefix.size()));
    return name.starts_with(old_prefix) && is_hex_tag(name.substr(old_prefix.size()));
  };

  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (has_the_pattern(entry->d_name)) names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  const std::optional<PartialRecords> records = PartialRecords::of_this_user();
  StalePartials found;
  for (const std::string& name : names) {
    const std::string path = (fs::path(folder) / name).string();
    auto fd = std::make_shared<UniqueFd>(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd->ok() && errno == ENOENT) continue;  // gone meanwhile
    struct stat info {};
    if (!fd->ok() || fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      found.left_alone.push_back(path);
      continue;
    }
    // A lock we cannot take belongs to an encode that is still running.
    if (flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!records || !records->proves(path, info)) {
      found.left_alone.push_back(path);
      continue;
    }
    // The removal keeps the lock, and looks once more that the name is still
    // the recorded file's, right before it goes.
    auto removed = std::make_shared<std::atomic<bool>>(false);
    const bool answered = remove_within_limit([path, records, fd, removed, device = info.st_dev, inode = info.st_ino] {
      struct stat now {};
      if (lstat(path.c_str(), &now) != 0 || now.st_dev != device || now.st_ino != inode) return;
      if (unlink(path.c_str()) != 0) return;
      records->drop(path);
      *removed = true;
    });
    if (!answered) return found;  // the folder's file system stopped answering: anything more would wait as long
    if (*removed) found.removed.push_back(path);
  }
  // Records of this folder's files that are gone or replaced prove nothing any more.
  if (records) records->drop_outdated_in(folder);
  return found;
}

void remove_unfinished_outputs() {
  std::map<std::string, std::optional<PartialRecords>> paths;
  {
    std::lock_guard lock(registry_mutex);
    paths = unfinished();
  }
  // All in one wait: the program is ending, and one stuck share is enough to stop for.
  remove_within_limit([paths = std::move(paths)] {
    for (const auto& [path, records] : paths) remove_file_and_record(path, records);
  });
}

}  // namespace qev
