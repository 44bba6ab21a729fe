#include "cli/settings_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/cli/usage_error_of.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

TEST(SettingsFileTest, AnObjectGivesItsMembersInOrderAndMistakesNameTheirPlace) {
  test::TempDir dir;
  const auto good = dir.write("good.json", R"({"quality": 24, "encoder": "libx264", "remove_audio": true})");
  EXPECT_EQ(read_settings_file(good.string()),
            (SettingAssignments{{"quality", "24"}, {"encoder", "libx264"}, {"remove_audio", "true"}}));

  const struct {
    const char* file;
    const char* content;
    const char* says;
  } cases[] = {
      {"list.json", "[1, 2]", "does not hold a JSON object"},
      {"broken.json", "{\"quality\": ", "does not hold a JSON object"},
      {"nested.json", R"({"quality": [22]})", "quality must be a text, a number or true/false"},
  };
  for (const auto& c : cases) {
    const auto file = dir.write(c.file, c.content);
    const std::string error = usage_error_of([&] { read_settings_file(file.string()); });
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  const std::string missing = usage_error_of([&] { read_settings_file((dir / "none.json").string()); });
  EXPECT_NE(missing.find("cannot read the settings file"), std::string::npos) << missing;
}

TEST(SettingsFileTest, AssignmentsSplitAtTheirFirstEqualsSign) {
  EXPECT_EQ(parse_assignment("folder_suffix=_a=b"), (std::pair<std::string, std::string>{"folder_suffix", "_a=b"}));
  EXPECT_EQ(parse_assignment("filename_suffix="), (std::pair<std::string, std::string>{"filename_suffix", ""}));
  for (const char* bad : {"quality", "=22"}) {
    EXPECT_NE(usage_error_of([&] { parse_assignment(bad); }).find(bad), std::string::npos) << bad;
  }
}

TEST(SettingsFileTest, AProfileComesFirstAndSettingsGivenWithItWin) {
  EncoderSettings settings;
  // Given after the profile in the list or before it: the profile is applied first.
  apply_settings(settings, {{"resolution", "1280x720"}, {"video_preset", "Nvidia GPU 1080p"}, {"quality", "26"}});
  EXPECT_EQ(settings.encoder.get(), "hevc_nvenc");
  EXPECT_EQ(settings.framerate.get(), "30");
  EXPECT_EQ(settings.resolution.get(), "1280x720");
  EXPECT_EQ(settings.video_preset.get(), "Custom") << "a setting changed by hand, as in the window";
  EXPECT_EQ(settings.quality.get(), 26);

  EncoderSettings profile_only;
  apply_settings(profile_only, {{"video_preset", "CPU 1080p"}, {"remove_audio", "true"}});
  EXPECT_EQ(profile_only.video_preset.get(), "CPU 1080p");
  EXPECT_EQ(profile_only.resolution.get(), "1920x1080");
  EXPECT_TRUE(profile_only.remove_audio.get());
}

TEST(SettingsFileTest, UnknownNamesAndBadValuesAreRefusedNamingTheCulprit) {
  const struct {
    SettingAssignments given;
    const char* says;
  } cases[] = {
      {{{"qualty", "22"}}, "unknown setting: qualty"},
      {{{"quality", "high"}}, "setting quality: \"high\" is not a whole number"},
      {{{"audio_volume", "loud"}}, "setting audio_volume: \"loud\" is not a number"},
      {{{"remove_audio", "maybe"}}, "setting remove_audio: \"maybe\" is not true or false"},
      {{{"encoder", "h999"}}, "setting encoder: \"h999\" is not one of: "},
      {{{"subtitle_mode", "Embed"}}, "setting subtitle_mode: \"Embed\" is not one of: none, remove, embed, burn"},
      {{{"encoder", "libx265"}, {"preset", "p4"}}, "setting preset: \"p4\" is not a speed of libx265"},
  };
  for (const auto& c : cases) {
    EncoderSettings settings;
    const std::string error = usage_error_of([&] { apply_settings(settings, c.given); });
    EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
  }
  // A mistake in the values leaves every setting as it was.
  EncoderSettings settings;
  usage_error_of([&] { apply_settings(settings, {{"quality", "30"}, {"encoder", "h999"}}); });
  EXPECT_EQ(settings.quality.get(), 22);
}

TEST(SettingsFileTest, PrintedSettingsReadBackToTheSameSettings) {
  EncoderSettings changed;
  apply_settings(changed, {{"video_preset", "AMD GPU 1080p"}, {"audio_volume", "1.5"}, {"delete_original", "1"}});
  const std::string printed = settings_json(changed);
  EXPECT_NE(printed.find(R"("delete_original": true)"), std::string::npos) << printed;
  EXPECT_NE(printed.find(R"("quality": 22)"), std::string::npos) << printed;

  test::TempDir dir;
  const auto file = dir.write("settings.json", printed);
  EncoderSettings read_back;
  apply_settings(read_back, read_settings_file(file.string()));
  EXPECT_EQ(settings_json(read_back), printed);
}

}  // namespace
}  // namespace qev
