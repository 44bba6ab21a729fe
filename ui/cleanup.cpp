#include "ui/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "engine/text.h"

namespace qev {

namespace {

struct Entry {
  std::string name;
  bool is_folder = false;  // a folder, or a link to one
  bool is_link = false;
};

// Joins as os.path.join does for a name: no second separator after one the
// folder's path already ends with.
std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + '/' + name;
}

// The entries of a folder in the order the file system gives them, or nothing
// when it cannot be listed completely. The whole listing is taken before any
// rename: renaming while reading a folder can show an entry twice, and it
// would lose a second suffix.
std::optional<std::vector<Entry>> list_folder(const std::string& path, bool follow_link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) return std::nullopt;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return std::nullopt;
  }
  std::vector<Entry> entries;
  bool complete = true;
  for (;;) {
    errno = 0;
    const dirent* d = readdir(dir);
    if (d == nullptr) {
      complete = errno == 0;
      break;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name)};
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (fstatat(fd, d->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
      }
    }
    if (type == DT_DIR) {
      entry.is_folder = true;
    } else if (type == DT_LNK) {
      entry.is_link = true;
      struct stat target {};
      // A dangling link is not a folder: it is renamed with the files.
      entry.is_folder = fstatat(fd, d->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  closedir(dir);
  if (!complete) return std::nullopt;
  return entries;
}

// Stem and extension: the extension runs from the last dot, unless only dots
// come before it (".hidden" has none); "name." has the extension ".".
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  const auto first_other = name.find_first_not_of('.');
  if (first_other == std::string_view::npos || first_other >= dot) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// The text without the first suffix of the list it ends with, cut once.
std::optional<std::string> cut_suffix(std::string_view text, const std::vector<std::string>& suffixes) {
  for (const auto& suffix : suffixes) {
    if (!suffix.empty() && text.ends_with(suffix)) return std::string(text.substr(0, text.size() - suffix.size()));
  }
  return std::nullopt;
}

// Renames `from` to `to` in one step that refuses to replace anything at
// `to`; a separate test first would let an entry that appears in between be
// lost. Returns why it failed, or nothing.
std::optional<std::string> rename_refusing_to_replace(const std::string& from, const std::string& to,
                                                      bool real_folder) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return std::string(std::strerror(error));
  // A file system that cannot refuse in the rename itself. A hard link refuses
  // an existing name just the same, but a folder cannot have one.
  if (real_folder) return std::string("this file system cannot rename a folder without risking an existing entry");
  if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return std::string(std::strerror(errno));
  if (unlink(from.c_str()) != 0) {
    const int unlink_error = errno;
    unlink(to.c_str());  // the entry stays as it was, under its old name only
    return std::string(std::strerror(unlink_error));
  }
  return std::nullopt;
}

// Renames an entry of `folder` and reports the outcome with the given noun.
void rename_entry(const std::string& folder, const Entry& entry, const std::string& new_name, std::string_view noun,
                  Reporter& reporter) {
  const std::string full_path = join(folder, entry.name);
  std::optional<std::string> error;
  if (new_name.empty()) {
    error = "the new name would be empty";
  } else if (new_name == "." || new_name == "..") {
    error = fmt::format("\"{}\" cannot be the name of an entry", new_name);
  } else {
    error = rename_refusing_to_replace(full_path, join(folder, new_name), entry.is_folder && !entry.is_link);
  }
  if (error) {
    reporter.debug(fmt::format("⚠️ Failed to rename {} {}: {}", noun, full_path, *error));
  } else {
    reporter.log(fmt::format("✅ Renamed {}: {} -> {}", noun, full_path, join(folder, new_name)));
  }
}

void clean_filenames_in(const std::string& folder, bool follow_link, const std::vector<std::string>& suffixes,
                        Reporter& reporter) {
  const auto entries = list_folder(folder, follow_link);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.is_folder) continue;
    const auto [stem, extension] = split_extension(entry.name);
    if (auto cut = cut_suffix(stem, suffixes))
      rename_entry(folder, entry, *cut + std::string(extension), "file", reporter);
  }
  for (const auto& entry : *entries) {
    if (entry.is_folder && !entry.is_link) clean_filenames_in(join(folder, entry.name), false, suffixes, reporter);
  }
}

void clean_folders_in(const std::string& folder, bool follow_link, const std::vector<std::string>& suffixes,
                      Reporter& reporter) {
  const auto entries = list_folder(folder, follow_link);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.is_folder && !entry.is_link) clean_folders_in(join(folder, entry.name), false, suffixes, reporter);
  }
  for (const auto& entry : *entries) {
    if (!entry.is_folder) continue;
    if (auto cut = cut_suffix(entry.name, suffixes)) rename_entry(folder, entry, *cut, "folder", reporter);
  }
}

// One entry as a Python string literal shows it.
std::string quoted(std::string_view text) {
  const char quote = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out(1, quote);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::vector<std::string> parse_suffix_list(std::string_view text) {
  std::vector<std::string> suffixes;
  for (;;) {
    const auto comma = text.find(',');
    const std::string_view piece = strip_blanks(text.substr(0, comma));
    if (!piece.empty()) suffixes.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return suffixes;
}

std::string format_suffix_list(const std::vector<std::string>& suffixes) {
  std::string out = "[";
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(suffixes[i]);
  }
  return out + "]";
}

void clean_filenames(const std::string& folder_path, const std::vector<std::string>& suffixes, Reporter& reporter) {
  if (suffixes.empty()) return;
  clean_filenames_in(folder_path, true, suffixes, reporter);
}

void clean_folders(const std::string& parent_folder, const std::vector<std::string>& suffixes, Reporter& reporter) {
  if (suffixes.empty()) return;
  clean_folders_in(parent_folder, true, suffixes, reporter);
}

CleanupRequest cleanup_request_from(const EncoderSettings& settings) {
  return CleanupRequest{
      settings.cleanup_rename_files.get(), parse_suffix_list(settings.cleanup_file_suffix_input.get()),
      settings.cleanup_rename_folders.get(), parse_suffix_list(settings.cleanup_folder_suffix_input.get())};
}

void run_manual_cleanup(const CleanupRequest& request, const std::string& chosen_folder, Reporter& reporter) {
  if (chosen_folder.empty()) {
    reporter.log("⚠️ Cleanup cancelled: no folder selected.");
    return;
  }
  if (request.rename_files) {
    reporter.log("🧽 Cleaning filenames using suffixes: " + format_suffix_list(request.file_suffixes));
    clean_filenames(chosen_folder, request.file_suffixes, reporter);
  }
  if (request.rename_folders) {
    reporter.log("🧽 Cleaning folder names using suffixes: " + format_suffix_list(request.folder_suffixes));
    clean_folders(chosen_folder, request.folder_suffixes, reporter);
  }
  reporter.log("✅ Manual cleanup complete.");
}

}  // namespace qev
