/*
 * Turns the window's settings record into what the rest of the program works with: a list of its
 * variables, a lookup by name, and the typed options of one encode. read_encode_options copies the
 * values out, so an options object or plan snapshot does not follow later changes to the settings.
 * Two texts change form on the way: "Original" becomes an empty optional and the subtitle mode
 * becomes an enum value. PlanSnapshot::entries() turns both back into text for display.
 */
#include "settings/encoder_settings.h"

#include "base/platform.h"
#include "base/text.h"

namespace qev {

// The pointers lead into this very record, so they hold only while it lives at the same address.
// The list is written by hand: a field added to the struct has to be added here too, or find()
// will not see it.
std::vector<SettingVar*> EncoderSettings::all() {
  return {&source_folder,
          &dest_folder,
          &hardware_target,
          &output_format,
          &encoder,
          &preset,
          &resolution,
          &framerate,
          &quality,
          &delay,
          &skip_folder_words,
          &skip_file_words,
          &delete_original,
          &delete_input_file,
          &audio_bitrate,
          &audio_codec,
          &sample_rate,
          &audio_channels,
          &audio_volume,
          &normalize_audio,
          &remove_audio,
          &subtitle_mode,
          &sanitize_subtitles,
          &keep_subtitle_streams,
          &append_folder,
          &folder_suffix,
          &append_filename,
          &filename_suffix,
          &video_preset,
          &skip_if_hevc,
          &skip_if_low_bitrate,
          &skip_if_same_resolution,
          &keep_only_smaller,
          &more_video_types,
          &cleanup_rename_files,
          &cleanup_rename_folders,
          &cleanup_file_suffix_input,
          &cleanup_folder_suffix_input,
          &max_retries,
          &simultaneous_encodes,
          &stall_minutes,
          &watch_settle_seconds,
          &low_priority,
          &encode_hours_on,
          &encode_hours_from,
          &encode_hours_to,
          &watch_source,
          &rescan_every_minutes};
}

// Compares with the name each variable was constructed with, exactly and case-sensitively, and
// returns nullptr when none matches.
SettingVar* EncoderSettings::find(std::string_view name) {
  for (SettingVar* var : all()) {
    if (var->name() == name) return var;
  }
  return nullptr;
}

bool is_name_suffix_setting(std::string_view name) {
  return name == "folder_suffix" || name == "filename_suffix" || name == "cleanup_file_suffix_input" ||
         name == "cleanup_folder_suffix_input";
}

bool fits_in_a_name(std::string_view text) {
  // The lengths are given because a string_view made from a bare literal ends at the first NUL and
  // would drop the NUL from the set. A backslash is refused only on Windows; elsewhere it is an
  // ordinary character of a name.
  const std::string_view forbidden = running_on_windows() ? std::string_view("/\\\0", 3) : std::string_view("/\0", 2);
  return text.find_first_of(forbidden) == std::string_view::npos;
}

EncodeOptions read_encode_options(const EncoderSettings& s) {
  EncodeOptions o;
  o.output_format = s.output_format.get();
  o.encoder = s.encoder.get();
  o.preset = s.preset.get();
  o.resolution = unless_original(s.resolution.get());
  o.framerate = unless_original(s.framerate.get());
  o.crf = s.quality.get();
  o.audio_codec = s.audio_codec.get();
  o.audio_bitrate = s.audio_bitrate.get();
  o.sample_rate = s.sample_rate.get();
  o.audio_channels = s.audio_channels.get();
  o.remove_audio = s.remove_audio.get();
  o.normalize_audio = s.normalize_audio.get();
  o.audio_volume = s.audio_volume.get();
  o.subtitle_mode = parse_subtitle_mode(s.subtitle_mode.get());
  o.keep_subtitle_streams = s.keep_subtitle_streams.get();
  return o;
}

PlanSnapshot take_plan_snapshot(const EncoderSettings& s) { return PlanSnapshot{read_encode_options(s)}; }

// Some keys differ from the field names: audio_channels is listed as "channels" and audio_volume
// as "volume".
std::vector<std::pair<std::string, std::string>> PlanSnapshot::entries() const {
  const auto flag = [](bool b) { return std::string(b ? "True" : "False"); };
  return {
      {"output_format", output_format},
      {"encoder", encoder},
      {"preset", preset},
      {"resolution", resolution.value_or(std::string(kOriginal))},
      {"framerate", framerate.value_or(std::string(kOriginal))},
      {"crf", std::to_string(crf)},
      {"audio_codec", audio_codec},
      {"audio_bitrate", audio_bitrate},
      {"sample_rate", sample_rate},
      {"channels", audio_channels},
      {"remove_audio", flag(remove_audio)},
      {"normalize_audio", flag(normalize_audio)},
      {"volume", shortest_decimal(audio_volume)},
      {"subtitle_mode", std::string(subtitle_mode_text(subtitle_mode))},
  };
}

std::optional<std::string> unless_original(const std::string& value) {
  if (value == kOriginal) return std::nullopt;
  return value;
}

std::string_view subtitle_mode_text(SubtitleMode mode) {
  switch (mode) {
    case SubtitleMode::Remove:
      return "remove";
    case SubtitleMode::Embed:
      return "embed";
    case SubtitleMode::Burn:
      return "burn";
    // Leaves the switch for the shared return below, which also gives a value outside the enum a
    // text.
    case SubtitleMode::None:
      break;
  }
  return "none";
}

// Matches exactly, so "Burn" with a capital gives None. The words must stay the same as in
// subtitle_mode_text, or a mode would not survive the trip to text and back.
SubtitleMode parse_subtitle_mode(std::string_view text) {
  if (text == "remove") return SubtitleMode::Remove;
  if (text == "embed") return SubtitleMode::Embed;
  if (text == "burn") return SubtitleMode::Burn;
  return SubtitleMode::None;
}

}  // namespace qev
