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

#include "base/text.h"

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
  UniqueFd folder(open(path.c_str(), flags));
  if (!folder.ok()) return std::nullopt;
  const int fd = folder.get();
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) return std::nullopt;
  folder.release();  // the stream closes it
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

// Why a rename failed, and whether the file system refused it outright.
struct RenameFailure {
  std::string why;
  bool refused = false;
};

Expected<NoReplaceWay, NoReplaceFailure> system_rename_no_replace(const std::string& from, const std::string& to) {
  return rename_no_replace(from, to);
}

// Renames `from` to `to` in one step that refuses to replace anything at
// `to`; a separate test first would let an entry that appears in between be
// lost. Returns why it failed, or nothing.
std::optional<RenameFailure> rename_refusing_to_replace(const std::string& from, const std::string& to,
                                                        bool real_folder, const RenameCalls& calls) {
  const auto renamed = calls.rename_no_replace(from, to);
  if (renamed) return std::nullopt;
  // A file system that can neither refuse in the rename itself nor make a
  // hard link, which a folder cannot have anyway.
  if (renamed.error().refused && real_folder) {
    return RenameFailure{"this file system cannot rename a folder without risking an existing entry", true};
  }
  return RenameFailure{renamed.error().reason(), renamed.error().refused};
}

// What a pass needs besides the tree: its reporter, how it renames, and the
// count of renames the file system refused.
struct Pass {
  const std::vector<std::string>& suffixes;
  Reporter& reporter;
  const RenameCalls& calls;
  std::size_t refused = 0;
};

// Renames an entry of `folder` and reports the outcome with the given noun.
void rename_entry(const std::string& folder, const Entry& entry, const std::string& new_name, std::string_view noun,
                  Pass& pass) {
  const std::string full_path = join(folder, entry.name);
  std::optional<RenameFailure> failure;
  if (new_name.empty()) {
    failure = RenameFailure{"the new name would be empty"};
  } else if (new_name == "." || new_name == "..") {
    failure = RenameFailure{fmt::format("\"{}\" cannot be the name of an entry", new_name)};
  } else {
    failure =
        rename_refusing_to_replace(full_path, join(folder, new_name), entry.is_folder && !entry.is_link, pass.calls);
  }
  if (failure) {
    if (failure->refused) ++pass.refused;
    pass.reporter.debug(fmt::format("⚠️ Failed to rename {} {}: {}", noun, full_path, failure->why));
  } else {
    pass.reporter.log(fmt::format("✅ Renamed {}: {} -> {}", noun, full_path, join(folder, new_name)));
  }
}

void clean_filenames_in(const std::string& folder, bool follow_link, Pass& pass) {
  const auto entries = list_folder(folder, follow_link);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.is_folder) continue;
    const auto [stem, extension] = split_extension(entry.name);
    if (auto cut = cut_suffix(stem, pass.suffixes))
      rename_entry(folder, entry, *cut + std::string(extension), "file", pass);
  }
  for (const auto& entry : *entries) {
    if (entry.is_folder && !entry.is_link) clean_filenames_in(join(folder, entry.name), false, pass);
  }
}

void clean_folders_in(const std::string& folder, bool follow_link, Pass& pass) {
  const auto entries = list_folder(folder, follow_link);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.is_folder && !entry.is_link) clean_folders_in(join(folder, entry.name), false, pass);
  }
  for (const auto& entry : *entries) {
    if (!entry.is_folder) continue;
    if (auto cut = cut_suffix(entry.name, pass.suffixes)) rename_entry(folder, entry, *cut, "folder", pass);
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

const RenameCalls& system_rename_calls() {
  static const RenameCalls calls{system_rename_no_replace};
  return calls;
}

std::size_t clean_filenames(const std::string& folder_path, const std::vector<std::string>& suffixes,
                            Reporter& reporter, const RenameCalls& calls) {
  if (suffixes.empty()) return 0;
  Pass pass{suffixes, reporter, calls};
  clean_filenames_in(folder_path, true, pass);
  return pass.refused;
}

std::size_t clean_folders(const std::string& parent_folder, const std::vector<std::string>& suffixes,
                          Reporter& reporter, const RenameCalls& calls) {
  if (suffixes.empty()) return 0;
  Pass pass{suffixes, reporter, calls};
  clean_folders_in(parent_folder, true, pass);
  return pass.refused;
}

CleanupRequest cleanup_request_from(const EncoderSettings& settings) {
  return CleanupRequest{
      settings.cleanup_rename_files.get(), parse_suffix_list(settings.cleanup_file_suffix_input.get()),
      settings.cleanup_rename_folders.get(), parse_suffix_list(settings.cleanup_folder_suffix_input.get())};
}

void run_manual_cleanup(const CleanupRequest& request, const std::string& chosen_folder, Reporter& reporter,
                        const RenameCalls& calls) {
  if (chosen_folder.empty()) {
    reporter.log("⚠️ Cleanup cancelled: no folder selected.");
    return;
  }
  std::size_t refused = 0;
  if (request.rename_files) {
    reporter.log("🧽 Cleaning filenames using suffixes: " + format_suffix_list(request.file_suffixes));
    refused += clean_filenames(chosen_folder, request.file_suffixes, reporter, calls);
  }
  if (request.rename_folders) {
    reporter.log("🧽 Cleaning folder names using suffixes: " + format_suffix_list(request.folder_suffixes));
    refused += clean_folders(chosen_folder, request.folder_suffixes, reporter, calls);
  }
  // Each refusal has its own debug line; this one says why nothing was renamed.
  if (refused > 0) {
    reporter.log(
        fmt::format("⚠️ {} rename(s) refused: this file system cannot rename without risking a replace.", refused));
  }
  reporter.log("✅ Manual cleanup complete.");
}

bool CleanupWorker::refuse_if_active(Reporter& reporter) {
  // Two at once could rename the same entries under each other.
  if (!active_) return false;
  reporter.log("⚠️ A cleanup is already running: wait for it to finish.");
  return true;
}

bool CleanupWorker::start(CleanupRequest request, std::string chosen_folder, Reporter& reporter,
                          const RenameCalls& calls) {
  if (refuse_if_active(reporter)) return false;
  join();  // the previous cleanup has ended
  active_ = true;
  worker_ = std::thread([this, request = std::move(request), folder = std::move(chosen_folder), &reporter, calls] {
    try {
      run_manual_cleanup(request, folder, reporter, calls);
    } catch (const std::exception& e) {
      reporter.log(std::string("❌ The cleanup ended on an unexpected error: ") + e.what());
    }
    reporter.wait_until_shown();
    active_ = false;
  });
  return true;
}

void CleanupWorker::join() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

}  // namespace qev
