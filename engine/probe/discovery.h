#pragma once
// Which files under a folder tree are videos to encode, which of them to skip
// because they already look good enough, and where each output goes.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "engine/probe/media_probe.h"

namespace qev {

class Reporter;

inline constexpr std::array<std::string_view, 6> VIDEO_EXTS{".mp4", ".mkv", ".webm", ".mov", ".avi", ".flv"};
inline constexpr long long kLowBitrateThreshold = 1500000;  // bits per second
inline constexpr std::string_view kDefaultSuffix = "_converted";

// Camcorder, broadcast, disc and old-phone containers: ffmpeg reads them all,
// but a folder of them often holds what the user never meant to convert, so
// they are taken only with the "More video types" setting.
inline constexpr std::array<std::string_view, 12> MORE_VIDEO_EXTS{".ts",  ".m2ts", ".mts", ".m4v", ".mpg", ".mpeg",
                                                                  ".vob", ".wmv",  ".asf", ".3gp", ".ogv", ".mxf"};

bool is_video(std::string_view name, bool more_types = false);

// The lower-cased extension of one of MORE_VIDEO_EXTS the name ends with, else empty.
std::string_view more_video_extension(std::string_view name);

// Files the walk came upon and did not take, so that a run can say so rather
// than let them vanish. Files under skipped folders are not among them.
struct PassedOver {
  std::map<std::string, int, std::less<>> by_extension;  // of MORE_VIDEO_EXTS only
  int by_skip_word = 0;
  std::vector<std::string> paths;  // each file, for the debug log

  bool empty() const { return by_extension.empty() && by_skip_word == 0; }
  void merge(const PassedOver& other);
};

// "ℹ️ Passed over {n} file(s) of video types this run does not take: .mts 3, .wmv 1."
// (most first, ties by extension) and "ℹ️ Passed over {n} file(s) named by the
// skip words.", each only when it has something to say.
std::vector<std::string> passed_over_lines(const PassedOver& passed);

// A comma-separated list: pieces stripped, empty ones dropped, optionally lower-cased.
std::vector<std::string> parse_word_list(std::string_view text, bool lower_case);

bool should_skip_folder(std::string_view path, const std::vector<std::string>& user_skip_keywords);

// The user word, else the system keyword, found in the whole path: every
// folder below such a path is skipped too.
std::optional<std::string> whole_path_skip_word(std::string_view path,
                                                const std::vector<std::string>& user_skip_keywords);

// "⚠️ Source folder matches the skip rule \"{word}\": ..." when the source's
// whole path holds a skip word, so that no file under it will be encoded.
std::optional<std::string> source_skip_rule_warning(std::string_view source,
                                                    const std::vector<std::string>& user_skip_keywords);

// A file is a candidate when it is a video and no skip word is part of its
// lower-cased name.
bool is_candidate_file(std::string_view name, const std::vector<std::string>& skip_file_words, bool more_types = false);

// The files of one folder share one copy of its path: a walk over a million
// files keeps hundreds of thousands of these.
struct FoundVideo {
  FoundVideo(std::shared_ptr<const std::string> folder, std::string file_name)
      : folder_path(std::move(folder)), name(std::move(file_name)) {}
  FoundVideo(std::string folder, std::string file_name)
      : FoundVideo(std::make_shared<const std::string>(std::move(folder)), std::move(file_name)) {}

  const std::string& folder() const { return *folder_path; }  // as walked

  std::shared_ptr<const std::string> folder_path;
  std::string name;
};

// Walks the tree top-down, each folder in listing order; links to folders are
// not followed; folders that cannot be read are passed over. The root itself
// is judged by the skip words alone, never as a hidden folder. With a reporter,
// writes "Skipping folder: {folder}" and "Found {n} video files" debug lines,
// and "Passed over: {path} (...)" for each file counted in `passed_over`.
std::vector<FoundVideo> discover_videos(const std::string& root, const std::vector<std::string>& skip_folder_words,
                                        const std::vector<std::string>& skip_file_words, Reporter* reporter = nullptr,
                                        bool more_types = false, PassedOver* passed_over = nullptr);

struct SkipConditions {
  bool if_hevc = false;
  bool if_low_bitrate = false;
  bool if_same_resolution = false;
};

// True when at least one condition is enabled and all enabled ones hold.
// `target_resolution`: nothing keeps the source's ("Original").
bool should_skip_encoding(const ProbeInfo& probe, const std::optional<std::string>& target_resolution,
                          const SkipConditions& when);

struct PlacementSettings {
  bool append_folder = true;
  std::string folder_suffix{kDefaultSuffix};
  bool append_filename = false;
  std::string filename_suffix{kDefaultSuffix};
  std::string output_format = "mp4";
};

struct OutputPlacement {
  std::string folder;
  std::string path;  // absolute and normalised
};

// Where the output of folder/file_name goes. Creates the output folder unless
// told not to; fails with the reason when it cannot.
Expected<OutputPlacement> place_output(const std::string& source_folder, const std::string& file_name,
                                       const std::string& destination_base, const PlacementSettings& settings,
                                       bool create_folder = true);

// os.path.join of two parts: "/v/" + "a" is "/v/a", "/v" + "a" is "/v/a".
std::string join_path(std::string_view folder, std::string_view name);
// Normalised ("." and ".." taken out, no trailing slash), without resolving links.
std::string normalised_path(const std::string& path);
// The same, and absolute.
std::string normalised_absolute(const std::string& path);

}  // namespace qev
