/*
 * Gives the individual setting variables a common list, a lookup by name, and a plain copy of the
 * values that describe an encode. The lookup walks the list, so a variable left out of the list
 * cannot be found by name. The copy is separate from the live variables and can be turned into
 * name and text pairs.
 */
#include "engine/encoder_settings.h"

#include "engine/text.h"

namespace qev {

// The pointers lead into this object, so they are valid only as long as it lives.
std::vector<SettingVar*> EncoderSettings::all() {
  return {&source_folder,       &dest_folder,
          &hardware_target,     &output_format,
          &encoder,             &preset,
          &resolution,          &framerate,
          &quality,             &delay,
          &skip_folder_words,   &skip_file_words,
          &delete_original,     &delete_input_file,
          &audio_bitrate,       &audio_codec,
          &sample_rate,         &audio_channels,
          &audio_volume,        &normalize_audio,
          &remove_audio,        &subtitle_mode,
          &sanitize_subtitles,  &append_folder,
          &folder_suffix,       &append_filename,
          &filename_suffix,     &video_preset,
          &skip_if_hevc,        &skip_if_low_bitrate,
          &skip_if_same_resolution, &cleanup_rename_files,
          &cleanup_rename_folders,  &cleanup_file_suffix_input,
          &cleanup_folder_suffix_input, &max_retries};
}

// The match is exact, case included; an unknown name gives nullptr, which callers must test.
SettingVar* EncoderSettings::find(std::string_view name) {
  for (SettingVar* var : all()) {
    if (var->name() == name) return var;
  }
  return nullptr;
}

// Later changes to the settings do not reach the snapshot. Note the renamed field: quality is
// stored as crf.
PlanSnapshot take_plan_snapshot(const EncoderSettings& s) {
  PlanSnapshot p;
  p.output_format = s.output_format.get();
  p.encoder = s.encoder.get();
  p.preset = s.preset.get();
  p.resolution = s.resolution.get();
  p.framerate = s.framerate.get();
  p.crf = s.quality.get();
  p.audio_codec = s.audio_codec.get();
  p.audio_bitrate = s.audio_bitrate.get();
  p.sample_rate = s.sample_rate.get();
  p.channels = s.audio_channels.get();
  p.remove_audio = s.remove_audio.get();
  p.normalize_audio = s.normalize_audio.get();
  p.volume = s.audio_volume.get();
  p.subtitle_mode = s.subtitle_mode.get();
  return p;
}

// Everything becomes text in a fixed order; flags are spelled "True" and "False".
std::vector<std::pair<std::string, std::string>> PlanSnapshot::entries() const {
  const auto flag = [](bool b) { return std::string(b ? "True" : "False"); };
  return {
      {"output_format", output_format},
      {"encoder", encoder},
      {"preset", preset},
      {"resolution", resolution},
      {"framerate", framerate},
      {"crf", std::to_string(crf)},
      {"audio_codec", audio_codec},
      {"audio_bitrate", audio_bitrate},
      {"sample_rate", sample_rate},
      {"channels", channels},
      {"remove_audio", flag(remove_audio)},
      {"normalize_audio", flag(normalize_audio)},
      {"volume", shortest_decimal(volume)},
      {"subtitle_mode", subtitle_mode},
  };
}

}  // namespace qev
