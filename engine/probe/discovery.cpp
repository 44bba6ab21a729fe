/*
 * Finds the videos under a folder, decides which to leave alone and works out where each output
 * goes. discover_videos checks the root and hands it to Walker, which lists a folder, filters its
 * files by extension and skip words, and then goes down into its subfolders, noting in PassedOver
 * the videos it refused. The skip words are compared with lowered text, so they have to be
 * lower-case already, as parse_word_list gives them when asked. should_skip_encoding and
 * place_output work on one file at a time and share no state with the walk.
 */
#include "engine/probe/discovery.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "base/text.h"
#include "reporting/reporter.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

// Matched anywhere in the lowered path, so "windows" also rules out "/media/Windows backup/clips".
constexpr std::array<std::string_view, 6> kSystemFolderKeywords{
    "$recycle.bin", "system volume information", "windows", "programdata", "program files", "appdata"};

// "/a/b/" gives "b"; "/" keeps its one slash and gives an empty name, which is not hidden.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

enum class EntryKind { File, Folder, Other };

// What a directory entry is, as the walk sees it: a link to a folder is a
// folder that is not entered; a link to a file is a file.
EntryKind kind_of(const std::string& folder, const dirent* entry, bool& is_link) {
  is_link = entry->d_type == DT_LNK;
  if (entry->d_type == DT_REG) return EntryKind::File;
  if (entry->d_type == DT_DIR) return EntryKind::Folder;
  struct stat info {};
  const std::string full = join_path(folder, entry->d_name);
  // Some file systems leave the type unknown; lstat then settles it without following a link.
  if (entry->d_type == DT_UNKNOWN) {
    if (lstat(full.c_str(), &info) != 0) return EntryKind::Other;
    is_link = S_ISLNK(info.st_mode);
    if (!is_link)
      return S_ISDIR(info.st_mode) ? EntryKind::Folder : S_ISREG(info.st_mode) ? EntryKind::File : EntryKind::Other;
  }
  // Devices, sockets and pipes, whose type readdir did tell, end here.
  if (!is_link) return EntryKind::Other;
  if (stat(full.c_str(), &info) != 0) return EntryKind::File;  // a dangling link is listed as a file
  return S_ISDIR(info.st_mode) ? EntryKind::Folder : EntryKind::File;
}

struct Walker {
  const std::vector<std::string>& folder_words;
  const std::vector<std::string>& file_words;
  Reporter* reporter;
  bool more_types;
  PassedOver* passed;
  // No path is met twice: links to folders are not entered, and a folder's
  // entries have distinct names, so the list needs no set to stay unique.
  std::vector<FoundVideo> found;

  void walk(const std::string& folder, bool is_root) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;  // unreadable: passed over silently
    std::vector<std::string> files;
    std::vector<std::string> subfolders;
    while (const dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_link = false;
      switch (kind_of(folder, entry, is_link)) {
        case EntryKind::File:
          files.emplace_back(name);
          break;
        case EntryKind::Folder:
          if (!is_link) subfolders.emplace_back(name);
          break;
        case EntryKind::Other:
          break;
      }
    }
    // Closed before going down, so a deep tree holds one open directory at a time.
    closedir(dir);

    // The hidden-folder rule is for folders the walk comes upon: the folder
    // the user named is converted even when it is ".", "..", "dir/." or a
    // hidden folder itself. Skip words still count along its whole path.
    const bool skip =
        is_root ? whole_path_skip_word(folder, folder_words).has_value() : should_skip_folder(folder, folder_words);
    if (skip) {
      if (reporter != nullptr) reporter->debug("Skipping folder: " + folder);
    } else {
      std::shared_ptr<const std::string> shared_folder;
      for (std::string& name : files) {
        if (!is_candidate_file(name, file_words, more_types)) {
          note_passed_over(folder, name);
          continue;
        }
        // Made at the folder's first video and shared by the rest, so a folder without videos
        // costs no string.
        if (!shared_folder) shared_folder = std::make_shared<const std::string>(folder);
        found.emplace_back(shared_folder, std::move(name));
        if (reporter != nullptr) reporter->debug(fmt::format("Found {} video files", found.size()));
      }
    }
    // A skipped folder loses only its own files; its subfolders are judged by their own paths.
    for (const std::string& name : subfolders) walk(join_path(folder, name), false);
  }

  // Called for names is_candidate_file refused. A name whose type is taken can only have been
  // refused for a skip word, so that is asked first; a hit in the further types then means that
  // more_types is off.
  void note_passed_over(const std::string& folder, const std::string& name) const {
    if (passed == nullptr && reporter == nullptr) return;
    const char* why = nullptr;
    if (is_video(name, more_types)) {
      why = "named by a skip word";
      if (passed != nullptr) ++passed->by_skip_word;
    } else if (const std::string_view ext = more_video_extension(name); !ext.empty()) {
      why = "a video type this run does not take";
      if (passed != nullptr) ++passed->by_extension[std::string(ext)];
    } else {
      return;  // subtitles, pictures and notes beside the videos are no news
    }
    const std::string path = join_path(folder, name);
    if (reporter != nullptr) reporter->debug(fmt::format("Passed over: {} ({})", path, why));
    if (passed != nullptr) passed->paths.push_back(path);
  }
};

}  // namespace

namespace {

bool has_video_extension(std::string_view lower_name, bool more_types) {
  const auto ends = [&](std::string_view ext) { return lower_name.ends_with(ext); };
  return std::any_of(VIDEO_EXTS.begin(), VIDEO_EXTS.end(), ends) ||
         (more_types && std::any_of(MORE_VIDEO_EXTS.begin(), MORE_VIDEO_EXTS.end(), ends));
}

}  // namespace

bool is_video(std::string_view name, bool more_types) { return has_video_extension(to_lower_ascii(name), more_types); }

// The result points into the table, not into the lowered copy, so it outlives the call; empty when
// nothing matches.
std::string_view more_video_extension(std::string_view name) {
  const std::string lower = to_lower_ascii(name);
  for (const std::string_view ext : MORE_VIDEO_EXTS) {
    if (lower.ends_with(ext)) return ext;
  }
  return {};
}

void PassedOver::merge(const PassedOver& other) {
  for (const auto& [ext, count] : other.by_extension) by_extension[ext] += count;
  by_skip_word += other.by_skip_word;
  paths.insert(paths.end(), other.paths.begin(), other.paths.end());
}

// Counts of .a 2 and .b 5 give a total of 7 and the list ".b 5, .a 2"; a group with nothing in it
// gives no line.
std::vector<std::string> passed_over_lines(const PassedOver& passed) {
  std::vector<std::string> lines;
  if (!passed.by_extension.empty()) {
    std::vector<std::pair<std::string, int>> counts(passed.by_extension.begin(), passed.by_extension.end());
    // The map gives them by extension; a stable sort keeps that order among equal counts.
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    int total = 0;
    std::string listed;
    for (const auto& [ext, count] : counts) {
      total += count;
      if (!listed.empty()) listed += ", ";
      listed += fmt::format("{} {}", ext, count);
    }
    lines.push_back(
        fmt::format("ℹ️ Passed over {} file(s) of video types this run does not take: {}.", total, listed));
  }
  if (passed.by_skip_word > 0) {
    lines.push_back(fmt::format("ℹ️ Passed over {} file(s) named by the skip words.", passed.by_skip_word));
  }
  return lines;
}

std::vector<std::string> parse_word_list(std::string_view text, bool lower_case) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma the piece runs to the end, and start becomes size + 1, which ends
    // the loop.
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = strip_blanks(text.substr(start, comma - start));
    // An empty word would be found in every name and skip everything, so "a,,b" gives just two
    // words.
    if (!piece.empty()) words.push_back(lower_case ? to_lower_ascii(piece) : std::string(piece));
    start = comma + 1;
  }
  return words;
}

// Words count along the whole path, the leading dot only in the last part: "/v/.cache" is skipped,
// "/v/.cache/clips" is not, unless a word matches.
bool should_skip_folder(std::string_view path, const std::vector<std::string>& user_skip_keywords) {
  const std::string lower = to_lower_ascii(path);
  const auto contained = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (std::any_of(user_skip_keywords.begin(), user_skip_keywords.end(), contained)) return true;
  if (std::any_of(kSystemFolderKeywords.begin(), kSystemFolderKeywords.end(), contained)) return true;
  return last_component(path).starts_with('.');
}

// should_skip_folder without the hidden-folder rule, giving the word found; the user's words are
// tried first.
std::optional<std::string> whole_path_skip_word(std::string_view path,
                                                const std::vector<std::string>& user_skip_keywords) {
  const std::string lower = to_lower_ascii(path);
  for (const std::string& word : user_skip_keywords) {
    if (lower.find(word) != std::string::npos) return word;
  }
  for (const std::string_view word : kSystemFolderKeywords) {
    if (lower.find(word) != std::string::npos) return std::string(word);
  }
  return std::nullopt;
}

// The walk builds each path below by appending to the source, so a word in the source's path is in
// every one of them.
std::optional<std::string> source_skip_rule_warning(std::string_view source,
                                                    const std::vector<std::string>& user_skip_keywords) {
  const std::optional<std::string> word = whole_path_skip_word(source, user_skip_keywords);
  if (!word) return std::nullopt;
  return fmt::format("⚠️ Source folder matches the skip rule \"{}\": no file under it will be encoded.", *word);
}

// The skip words see the whole name, extension included.
bool is_candidate_file(std::string_view name, const std::vector<std::string>& skip_file_words, bool more_types) {
  const std::string lower = to_lower_ascii(name);
  if (!has_video_extension(lower, more_types)) return false;
  return std::none_of(skip_file_words.begin(), skip_file_words.end(),
                      [&](const std::string& word) { return lower.find(word) != std::string::npos; });
}

std::vector<FoundVideo> discover_videos(const std::string& root, const std::vector<std::string>& skip_folder_words,
                                        const std::vector<std::string>& skip_file_words, Reporter* reporter,
                                        bool more_types, PassedOver* passed_over) {
  Walker walker{skip_folder_words, skip_file_words, reporter, more_types, passed_over, {}};
  struct stat info {};
  // stat follows links, so a root that is a link to a folder is walked; a missing root or a plain
  // file gives an empty list.
  if (stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) walker.walk(root, true);
  return std::move(walker.found);
}

// Each enabled condition must hold: with if_hevc and if_low_bitrate both on, an HEVC file at or
// above the threshold is still encoded. With none enabled the list is empty and the file is
// encoded; all_of alone would say skip.
bool should_skip_encoding(const ProbeInfo& probe, const std::optional<std::string>& target_resolution,
                          const SkipConditions& when) {
  std::vector<bool> results;
  if (when.if_hevc) results.push_back(probe.codec == "hevc");
  if (when.if_low_bitrate) results.push_back(probe.bitrate < kLowBitrateThreshold);
  if (when.if_same_resolution) {
    // A zero size is unknown and never counts as a match. Without a target any known size matches;
    // with one, 1920 by 1080 is compared as "1920x1080".
    const bool known = probe.width != 0 && probe.height != 0;
    results.push_back(known &&
                      (!target_resolution || *target_resolution == fmt::format("{}x{}", probe.width, probe.height)));
  }
  return !results.empty() && std::all_of(results.begin(), results.end(), [](bool b) { return b; });
}

// An absolute name replaces the folder: "/a" with "/b" gives "/b", while "/a/" with "b" gives
// "/a/b".
std::string join_path(std::string_view folder, std::string_view name) {
  if (name.starts_with('/') || folder.empty()) return std::string(name);
  std::string out(folder);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

// Works on the text alone, without looking at the disk or following links: "/a/./b/../c/" gives
// "/a/c", and "/" stays.
std::string normalised_path(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

std::string normalised_absolute(const std::string& path) {
  fs::path p = fs::path(path);
  std::error_code ec;
  // A working folder that is gone leaves a relative path as it is.
  if (!p.is_absolute()) {
    const fs::path here = fs::current_path(ec);
    if (!ec) p = here / p;
  }
  return normalised_path(p.string());
}

// A destination wins over append_folder, and the source folder itself is the last choice. With
// create_folder off nothing is created. The folder is returned as chosen, possibly relative, while
// the file's path beside it is made absolute.
Expected<OutputPlacement> place_output(const std::string& source_folder, const std::string& file_name,
                                       const std::string& destination_base, const PlacementSettings& settings,
                                       bool create_folder) {
  const std::string_view folder_suffix_setting = strip_blanks(settings.folder_suffix);
  const std::string_view filename_suffix_setting = strip_blanks(settings.filename_suffix);
  // A blank setting means the default suffix, not none.
  const std::string folder_suffix(folder_suffix_setting.empty() ? kDefaultSuffix : folder_suffix_setting);
  const std::string filename_suffix(filename_suffix_setting.empty() ? kDefaultSuffix : filename_suffix_setting);

  std::string folder;
  if (!destination_base.empty()) {
    folder = destination_base;
  } else if (settings.append_folder) {
    // The sibling of the folder the path names: "." gives "../here_converted",
    // never a hidden "._converted" inside it.
    folder = normalised_absolute(source_folder) + folder_suffix;
  } else {
    folder = source_folder;
  }
  if (create_folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A folder that exists already is no error.
    if (ec) return failure(ec.message());
  }

  const fs::path name(file_name);
  // Only the last extension goes: "a.b.mkv" leaves "a.b"; with suffix "_x" and format "mp4" the
  // name becomes "a.b_x.mp4".
  std::string stem = name.has_extension() ? name.stem().string() : file_name;
  if (settings.append_filename) stem += filename_suffix;
  return OutputPlacement{folder, normalised_absolute(join_path(folder, stem + "." + settings.output_format))};
}

}  // namespace qev
