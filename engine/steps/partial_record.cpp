/*
 * Keeps one small text file for each recorded temporary output, in a folder under the user's state
 * directory, so that a later run can tell whether a file it finds is the one a killed run made.
 * The record's file name is a hash of the output's absolute path, so writing, proving and dropping
 * all find it from the path alone. Its content is the device, inode and path, and proof needs all
 * three to match. PartialOutput writes a record while holding the file's lock and drops it after a
 * commit or removal; what a killed run leaves is swept folder by folder.
 */
#include "engine/steps/partial_record.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/file_io.h"
#include "base/file_ops.h"
#include "base/text.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte, newline included: after a change here, records already on disk prove
// nothing and their files are left alone.
constexpr std::string_view kHeader = "qev_encoder partial 1\n";
constexpr std::string_view kRecordExtension = ".partial";
// AtomicFile's temporaries: a dot first, so that no reader takes one for a record.
constexpr std::string_view kTemporaryPrefix = ".writing-";

// The line "{key} {number}\n" at the front of `text`, which is then past it.
std::optional<unsigned long long> take_number_line(std::string_view& text, std::string_view key) {
  // The size is checked before the character after the key is read, since the text may end right
  // there.
  if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != ' ') return std::nullopt;
  text.remove_prefix(key.size() + 1);
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits must run up to a newline: "device 42\n" gives 42, while "device 42x\n", a number
  // that overflows or a text that ends after the digits gives nothing.
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() || *end != '\n') {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return value;
}

std::optional<PartialRecord> read_record(const std::string& record_file) {
  // No record, or none that can be read: nothing is proved.
  const Expected<std::string> text = read_regular_file(record_file);
  return text ? partial_record_from_text(*text) : std::nullopt;
}

}  // namespace

// The path goes last and without an end mark, so even a path containing a newline reads back
// whole.
std::string partial_record_text(const PartialRecord& record) {
  return fmt::format("{}device {}\ninode {}\npath {}", kHeader, record.device, record.inode, record.path);
}

std::optional<PartialRecord> partial_record_from_text(std::string_view text) {
  if (!text.starts_with(kHeader)) return std::nullopt;
  text.remove_prefix(kHeader.size());
  const std::optional<unsigned long long> device = take_number_line(text, "device");
  if (!device) return std::nullopt;
  const std::optional<unsigned long long> inode = take_number_line(text, "inode");
  if (!inode) return std::nullopt;
  constexpr std::string_view kPath = "path /";
  if (!text.starts_with(kPath)) return std::nullopt;
  // The slash is matched, to accept absolute paths only, but kept: "path /a/b" leaves "/a/b".
  text.remove_prefix(kPath.size() - 1);
  return PartialRecord{std::string(text), *device, *inode};
}

// Works on the text of the path without resolving symbolic links, so it gives the same result
// after the file is gone, as drop needs. From /home, "out/./a.mkv" becomes "/home/out/a.mkv".
std::string absolute_partial_path(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path.empty() ? "." : path, ec);
  std::string normal = (ec ? fs::path(path) : absolute).lexically_normal().string();
  // A folder given as "out/" is the folder "out".
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::optional<PartialRecords> PartialRecords::at(const char* xdg_state_home, const std::string& home) {
  const std::optional<std::string> state = xdg_base_folder(xdg_state_home, home, ".local/state");
  if (!state) return std::nullopt;
  return PartialRecords(*state + "/qev_encoder/partials");
}

std::optional<PartialRecords> PartialRecords::of_this_user() {
  return at(std::getenv("XDG_STATE_HOME"), home_directory());
}

std::string PartialRecords::file_of(const std::string& path) const {
  return folder_ + "/" + fnv1a_64_hex(absolute_partial_path(path)) + std::string(kRecordExtension);
}

Expected<void> PartialRecords::write(const std::string& path, const struct stat& info) const {
  if (auto made = make_private_folders(folder_); !made) return made;
  Expected<AtomicFile> file = AtomicFile::create(file_of(path), kTemporaryPrefix);
  if (!file) return failure("cannot write in " + folder_ + ": " + file.error());
  const PartialRecord record{absolute_partial_path(path), static_cast<unsigned long long>(info.st_dev),
                             static_cast<unsigned long long>(info.st_ino)};
  if (auto written = file->write(partial_record_text(record)); !written) return written;
  if (auto finished = file->finish(); !finished) return finished;
  // Comes last, so that a failed write returns before the record takes its final name.
  return file->replace();
}

bool PartialRecords::proves(const std::string& path, const struct stat& info) const {
  const std::optional<PartialRecord> record = read_record(file_of(path));
  // The path is compared too, because two paths could share a hash; the inode tells a new file of
  // the same name apart.
  return record && record->path == absolute_partial_path(path) &&
         record->device == static_cast<unsigned long long>(info.st_dev) &&
         record->inode == static_cast<unsigned long long>(info.st_ino);
}

void PartialRecords::drop(const std::string& path) const { unlink(file_of(path).c_str()); }

void PartialRecords::drop_outdated_in(const std::string& folder) const {
  const std::string wanted = absolute_partial_path(folder);
  // Names are gathered first, so that no record is unlinked while readdir is still walking the
  // folder.
  std::vector<std::string> record_files;
  if (DIR* dir = opendir(folder_.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (!name.starts_with('.') && name.ends_with(kRecordExtension))
        record_files.push_back(folder_ + "/" + entry->d_name);
    }
    closedir(dir);
  }
  for (const std::string& record_file : record_files) {
    const std::optional<PartialRecord> record = read_record(record_file);
    // Only direct children count: for "/a", a record of "/a/b/x" stays.
    if (!record || fs::path(record->path).parent_path().string() != wanted) continue;
    struct stat info {};
    // A symbolic link now holding the name is judged by its own inode, not its target's.
    if (lstat(record->path.c_str(), &info) != 0) {
      // Only a file known to be gone: a folder that cannot be searched says nothing.
      if (errno == ENOENT) unlink(record_file.c_str());
    } else if (static_cast<unsigned long long>(info.st_dev) != record->device ||
               static_cast<unsigned long long>(info.st_ino) != record->inode) {
      unlink(record_file.c_str());
    }
  }
}

}  // namespace qev
