#pragma once
// Every encoding choice of the window in one record. Nothing here is saved:
// each start begins with these defaults.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/setting_var.h"

namespace qev {

inline constexpr std::array<std::string_view, 8> audio_bitrate_options{"64k",  "96k",  "128k", "160k",
                                                                       "192k", "224k", "256k", "320k"};

struct EncoderSettings {
  TextSetting source_folder{"source_folder", ""};
  TextSetting dest_folder{"dest_folder", ""};
  TextSetting hardware_target{"hardware_target", "CPU"};
  TextSetting output_format{"output_format", "mp4"};
  TextSetting encoder{"encoder", "libx265"};
  TextSetting preset{"preset", "fast"};
  TextSetting resolution{"resolution", "Original"};
  TextSetting framerate{"framerate", "Original"};
  IntSetting quality{"quality", 22};
  IntSetting delay{"delay", 0};
  TextSetting skip_folder_words{"skip_folder_words", "converted"};
  TextSetting skip_file_words{"skip_file_words", "sample,converted"};
  BoolSetting delete_original{"delete_original", false};
  BoolSetting delete_input_file{"delete_input_file", false};
  TextSetting audio_bitrate{"audio_bitrate", "96k"};
  TextSetting audio_codec{"audio_codec", "aac"};
  TextSetting sample_rate{"sample_rate", "48000"};
  TextSetting audio_channels{"audio_channels", "2"};
  RealSetting audio_volume{"audio_volume", 1.0};
  BoolSetting normalize_audio{"normalize_audio", false};
  BoolSetting remove_audio{"remove_audio", false};
  TextSetting subtitle_mode{"subtitle_mode", "none"};
  BoolSetting sanitize_subtitles{"sanitize_subtitles", false};
  BoolSetting keep_subtitle_streams{"keep_subtitle_streams", false};
  BoolSetting append_folder{"append_folder", true};
  TextSetting folder_suffix{"folder_suffix", "_converted"};
  BoolSetting append_filename{"append_filename", false};
  TextSetting filename_suffix{"filename_suffix", "_converted"};
  TextSetting video_preset{"video_preset", "Custom"};
  BoolSetting skip_if_hevc{"skip_if_hevc", false};
  BoolSetting skip_if_low_bitrate{"skip_if_low_bitrate", false};
  BoolSetting skip_if_same_resolution{"skip_if_same_resolution", false};
  BoolSetting keep_only_smaller{"keep_only_smaller", false};
  // Takes MORE_VIDEO_EXTS too, wherever the video types count.
  BoolSetting more_video_types{"more_video_types", false};
  BoolSetting cleanup_rename_files{"cleanup_rename_files", false};
  BoolSetting cleanup_rename_folders{"cleanup_rename_folders", false};
  TextSetting cleanup_file_suffix_input{"cleanup_file_suffix_input", "_converted"};
  TextSetting cleanup_folder_suffix_input{"cleanup_folder_suffix_input", "_converted"};
  IntSetting max_retries{"max_retries", 2};
  // How many files both runs encode at once.
  IntSetting simultaneous_encodes{"simultaneous_encodes", 1};
  // Minutes an encode may go without progress before it is stopped; 0: never.
  IntSetting stall_minutes{"stall_minutes", 10};
  // Seconds a file of a watched folder must stay unchanged, and closed, before it is taken.
  IntSetting watch_settle_seconds{"watch_settle_seconds", 30};
  // Each ffmpeg encode runs at nice 10 and the lowest best-effort I/O level.
  BoolSetting low_priority{"low_priority", true};
  // "Encode only between" from and to (HH:MM, local time; settings/encode_hours.h).
  BoolSetting encode_hours_on{"encode_hours_on", false};
  TextSetting encode_hours_from{"encode_hours_from", "22:00"};
  TextSetting encode_hours_to{"encode_hours_to", "07:00"};
  // The window's "Watch source folder": once Start Encoding's run is out of
  // files, new videos of the Source folder join the queue until a stop.
  BoolSetting watch_source{"watch_source", false};
  // Minutes between walks of the watched Source folder besides inotify; 0: none.
  IntSetting rescan_every_minutes{"rescan_every_minutes", 0};

  // Every field, in declaration order; used to bind them to controls by name.
  std::vector<SettingVar*> all();
  SettingVar* find(std::string_view name);
};

// The settings whose text becomes part of a file or folder name, or is
// taken off one (the cleanup tool's lists of suffixes).
bool is_name_suffix_setting(std::string_view name);
// Whether a text can stand inside one name: it holds no path separator, which
// would place outputs in other folders (even outside the tree), and no NUL,
// which no name can hold.
bool fits_in_a_name(std::string_view text);

// What a run does with subtitles: keep none of the source's, strip them,
// embed external .srt files, or burn one into the picture.
enum class SubtitleMode { None, Remove, Embed, Burn };
// The setting's text; anything unknown counts as "none".
SubtitleMode parse_subtitle_mode(std::string_view text);
std::string_view subtitle_mode_text(SubtitleMode mode);

// The value of the resolution and frame-rate settings that keeps the source's.
inline constexpr std::string_view kOriginal = "Original";
// A resolution or frame rate to set, or nothing to keep the source's.
std::optional<std::string> unless_original(const std::string& value);

// The choices one encode is made with, read from the settings at one moment.
struct EncodeOptions {
  std::string output_format = "mp4";
  std::string encoder = "libx265";
  std::string preset = "fast";
  std::optional<std::string> resolution;  // nothing: the source's
  std::optional<std::string> framerate;   // nothing: the source's
  int crf = 22;
  std::string audio_codec = "aac";
  std::string audio_bitrate = "96k";
  std::string sample_rate = "48000";
  std::string audio_channels = "2";
  bool remove_audio = false;
  bool normalize_audio = false;
  double audio_volume = 1.0;
  SubtitleMode subtitle_mode = SubtitleMode::None;
  // The source's own subtitle streams (and, in mkv, its attachments) go
  // along where the container holds them; mode "remove" wins.
  bool keep_subtitle_streams = false;

  bool operator==(const EncodeOptions&) const = default;
};

EncodeOptions read_encode_options(const EncoderSettings& settings);

// The same choices frozen for display in a queue item; no run reads it.
struct PlanSnapshot : EncodeOptions {
  // (key, value as text) in the record's fixed key order.
  std::vector<std::pair<std::string, std::string>> entries() const;
};

PlanSnapshot take_plan_snapshot(const EncoderSettings& settings);

}  // namespace qev
