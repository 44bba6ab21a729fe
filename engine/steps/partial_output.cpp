/*
 * Gives an encode a locked temporary file beside its output and renames it when the encode is
 * done. create() must succeed before commit(); the destructor removes what was not committed.
 * Paths created by this process stay in a registry, guarded by registry_mutex, until their object
 * is destroyed, so that remove_unfinished_outputs can unlink them at exit. Leftovers of other runs
 * are in no registry: remove_stale_partials finds them by rebuilding the same name prefix and
 * trying the lock.
 */
#include "engine/steps/partial_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string_view>

#include "base/file_io.h"
#include "base/file_ops.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = ".partial-";
constexpr std::size_t kTagLength = 8;  // hex digits of the hash and of the random part

std::mutex registry_mutex;
// A committed output's temporary path stays listed until its object goes.
std::set<std::string>& unfinished() {
  static std::set<std::string> paths;
  return paths;
}

// The mutex is needed because the generator is shared and not thread-safe. Masking to 32 bits
// keeps the tag at the eight digits that is_hex_tag expects.
std::string random_tag() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return fmt::format("{:08x}", static_cast<unsigned>(generator() & 0xffffffffU));
}

// FNV-1a: stable from one run of the program to the next, which a stale
// file's name must be.
std::string name_hash(std::string_view name) {
  std::uint32_t hash = 2166136261U;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619U;
  }
  return fmt::format("{:08x}", hash);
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
  const std::string tail = std::string(kMarker) + name_hash(output_name) + "-";
  // For ".mkv" and a limit of 255 bytes: the tail takes 9 + 8 + 1 = 18, the random tag 8 and the
  // extension 4, which leaves 225 bytes for the stem.
  const std::size_t fixed = tail.size() + kTagLength + parts.extension.size();
  const std::size_t room = longest_name > fixed ? longest_name - fixed : 0;
  return std::string(cut_at_character(parts.stem, room)) + tail;
}

PartialOutput::~PartialOutput() {
  if (!partial_path_.empty() && !committed_) unlink(partial_path_.c_str());
  std::lock_guard lock(registry_mutex);
  unfinished().erase(partial_path_);
}

bool PartialOutput::create(std::string& error) {
  const fs::path target(final_path_);
  const std::string folder = target.parent_path().string();
  const std::string output_name = target.filename().string();
  const std::string prefix = partial_name_prefix(output_name, longest_name_in(folder));
  const std::string extension = split_name(output_name).extension;
  // Only a name already taken is worth another random tag; any other error ends the loop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string candidate = (target.parent_path() / (prefix + random_tag() + extension)).string();
    // O_EXCL makes an existing file an error instead of opening it. O_CLOEXEC keeps the descriptor
    // out of programs started later, where an inherited copy would keep the lock held after this
    // one closes.
    UniqueFd fd(open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.ok()) {
      if (errno == EEXIST) continue;
      error = fmt::format("cannot create {}: {}", candidate, std::strerror(errno));
      return false;
    }
    // Held until the encode is over: a lock nobody holds marks a stale file.
    flock(fd.get(), LOCK_EX | LOCK_NB);
    // The lock lasts as long as this descriptor is open, so the object must outlive the encode.
    lock_fd_ = std::move(fd);
    partial_path_ = candidate;
    std::lock_guard lock(registry_mutex);
    unfinished().insert(partial_path_);
    return true;
  }
  error = "no unused temporary name beside " + final_path_;
  return false;
}

bool PartialOutput::commit(std::string& error, const std::optional<timespec>& modification_time) {
  if (modification_time) {
    // Set before the rename, so the output never shows the date of its encode.
    const timespec times[2] = {{0, UTIME_OMIT}, *modification_time};
    // The first entry is the access time, which UTIME_OMIT leaves as it is.
    utimensat(AT_FDCWD, partial_path_.c_str(), times, 0);
  }
  if (const auto renamed = rename_no_replace(partial_path_, final_path_); !renamed) {
    error =
        renamed.error().error == EEXIST ? "the output appeared meanwhile: " + final_path_ : renamed.error().reason();
    unlink(partial_path_.c_str());
    return false;
  }
  committed_ = true;
  return true;
}

std::vector<std::string> remove_stale_partials(const std::string& final_path) {
  const fs::path target(final_path);
  const std::string folder = target.parent_path().string();
  const std::string output_name = target.filename().string();
  const NameParts parts = split_name(output_name);
  const std::string prefix = partial_name_prefix(output_name, longest_name_in(folder));
  // The form of earlier versions: "{stem}.partial-{random}{ext}".
  const std::string old_prefix = parts.stem + std::string(kMarker);

  const auto is_ours = [&](std::string_view name) {
    // The extension and then the prefix are taken off, and exactly eight hex digits must remain:
    // "film.partial-notes.mkv" is left alone.
    if (!name.ends_with(parts.extension)) return false;
    name.remove_suffix(parts.extension.size());
    if (name.starts_with(prefix)) return is_hex_tag(name.substr(prefix.size()));
    return name.starts_with(old_prefix) && is_hex_tag(name.substr(old_prefix.size()));
  };

  // Names are collected first, so that nothing is unlinked while the folder is being read.
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (is_ours(entry->d_name)) names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  std::vector<std::string> removed;
  for (const std::string& name : names) {
    const std::string path = (target.parent_path() / name).string();
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO of
    // that name; the S_ISREG test below then drops whatever is not a regular file.
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) continue;
    struct stat info {};
    // A lock we cannot take belongs to an encode that is still running.
    if (fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
        unlink(path.c_str()) == 0) {
      removed.push_back(path);
    }
  }
  return removed;
}

void remove_unfinished_outputs() {
  std::lock_guard lock(registry_mutex);
  for (const std::string& path : unfinished()) unlink(path.c_str());
}

}  // namespace qev
