/*
 * Pins the starting values of the settings and what take_plan_snapshot copies from them. A setting
 * can be reached as a member, by name through find, or in the list that all gives, and each has a
 * text form. A plan is a copy taken at one moment, and entries lists it as key and text pairs in a
 * fixed order, which the tests use to compare two plans key by key.
 */
#include "settings/encoder_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace qev {
namespace {

TEST(EncoderSettingsTest, AFreshStartHoldsTheDefaults) {
  EncoderSettings s;
  // Texts, not typed values: switches read as 0 or 1 and the volume keeps its decimal. A new
  // setting needs a row here, as the whole maps are compared.
  const std::map<std::string, std::string> expected{
      {"source_folder", ""},
      {"dest_folder", ""},
      {"hardware_target", "CPU"},
      {"output_format", "mp4"},
      {"encoder", "libx265"},
      {"preset", "fast"},
      {"resolution", "Original"},
      {"framerate", "Original"},
      {"quality", "22"},
      {"delay", "0"},
      {"skip_folder_words", "converted"},
      {"skip_file_words", "sample,converted"},
      {"delete_original", "0"},
      {"delete_input_file", "0"},
      {"audio_bitrate", "96k"},
      {"audio_codec", "aac"},
      {"sample_rate", "48000"},
      {"audio_channels", "2"},
      {"audio_volume", "1.0"},
      {"normalize_audio", "0"},
      {"remove_audio", "0"},
      {"subtitle_mode", "none"},
      {"sanitize_subtitles", "0"},
      {"keep_subtitle_streams", "0"},
      {"append_folder", "1"},
      {"folder_suffix", "_converted"},
      {"append_filename", "0"},
      {"filename_suffix", "_converted"},
      {"video_preset", "Custom"},
      {"skip_if_hevc", "0"},
      {"skip_if_low_bitrate", "0"},
      {"skip_if_same_resolution", "0"},
      {"keep_only_smaller", "0"},
      {"more_video_types", "0"},
      {"cleanup_rename_files", "0"},
      {"cleanup_rename_folders", "0"},
      {"cleanup_file_suffix_input", "_converted"},
      {"cleanup_folder_suffix_input", "_converted"},
      {"max_retries", "2"},
      {"simultaneous_encodes", "1"},
      {"stall_minutes", "10"},
      {"watch_settle_seconds", "30"},
      {"low_priority", "1"},
      {"encode_hours_on", "0"},
      {"encode_hours_from", "22:00"},
      {"encode_hours_to", "07:00"},
      {"watch_source", "0"},
      {"rescan_every_minutes", "0"},
  };
  std::map<std::string, std::string> actual;
  // The map is keyed by name, so a setting listed twice would fold into one entry and go unseen in
  // the first comparison; the count of the list shows it.
  for (SettingVar* var : s.all()) actual[var->name()] = var->text();
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(s.all().size(), expected.size()) << "a field is listed twice";
  // The address is compared: find gives the setting itself, so a change through it reaches the
  // settings.
  EXPECT_EQ(s.find("quality"), &s.quality);
  EXPECT_EQ(s.find("no_such_setting"), nullptr);
  EXPECT_NE(std::find(audio_bitrate_options.begin(), audio_bitrate_options.end(), s.audio_bitrate.get()),
            audio_bitrate_options.end());
}

TEST(PlanSnapshotTest, KeysComeInTheirFixedOrderWithTypedValues) {
  EncoderSettings s;
  // The fraction is cut, not rounded: 27.9 gives a crf of 27.
  s.quality.set_text("27.9");  // a scale position
  const PlanSnapshot plan = take_plan_snapshot(s);
  EXPECT_EQ(plan.crf, 27);
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan.entries()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"output_format", "encoder", "preset", "resolution", "framerate", "crf",
                                            "audio_codec", "audio_bitrate", "sample_rate", "channels", "remove_audio",
                                            "normalize_audio", "volume", "subtitle_mode"}));
  // Positions count from 0 in the order above: 5 is crf and 12 is volume.
  EXPECT_EQ(plan.entries()[5].second, "27");
  EXPECT_EQ(plan.entries()[12].second, "1.0");
}

TEST(PlanSnapshotTest, ASnapshotDiffersOnlyInChangedKeysAndDoesNotFollowLaterChanges) {
  EncoderSettings s;
  const PlanSnapshot before = take_plan_snapshot(s);
  s.output_format.set("mkv");
  s.remove_audio.set(true);
  s.source_folder.set("/videos");  // not part of a plan
  const PlanSnapshot after = take_plan_snapshot(s);

  std::set<std::string> changed;
  const auto b = before.entries();
  const auto a = after.entries();
  for (size_t i = 0; i < b.size(); ++i) {
    // Comparing by position works because entries keeps the same order for both plans.
    if (b[i] != a[i]) changed.insert(b[i].first);
  }
  EXPECT_EQ(changed, (std::set<std::string>{"output_format", "remove_audio"}));
  EXPECT_EQ(before.output_format, "mp4");
  EXPECT_FALSE(before.remove_audio);
  // Seen as EncodeOptions, the snapshot must agree with a direct read of the same settings.
  EXPECT_EQ(static_cast<const EncodeOptions&>(after), read_encode_options(s));
}

}  // namespace
}  // namespace qev
