/*
 * Checks how encoder settings given as text become typed settings and how they are printed back. A
 * JSON file goes through read_settings_file into an ordered list of name and value texts, a single
 * NAME=VALUE text goes through parse_assignment into one such pair, and apply_settings puts a list
 * onto an EncoderSettings. settings_json prints those settings in a form the same reader takes
 * again. Errors come back as values, so the tests take out the message with usage_error_of and
 * look in it for the name or value at fault. No test shares state with another.
 */
#include "cli/settings_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/cli/usage_error_of.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

TEST(SettingsFileTest, AnObjectGivesItsMembersInOrderAndMistakesNameTheirPlace) {
  test::TempDir dir;
  // One number, one text and one boolean: all three must arrive as texts, 24 as "24" and true as
  // "true", so that values from a file and values from the command line can take the same way
  // through apply_settings.
  const auto good = dir.write("good.json", R"({"quality": 24, "encoder": "libx264", "remove_audio": true})");
  EXPECT_EQ(read_settings_file(good.string()).value(),
            (SettingAssignments{{"quality", "24"}, {"encoder", "libx264"}, {"remove_audio", "true"}}));

  // A valid JSON array and a truncated object get the same message, since neither yields an
  // object. The third file does parse, so its message can name the member whose value is an array.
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
    const std::string error = usage_error_of(read_settings_file(file.string()));
    // The path has to be in the message beside the reason, or a user with several settings files
    // could not tell which one to mend.
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // This path is only built, never written, so the failure is in opening the file and must read
  // differently from a complaint about its content.
  const std::string missing = usage_error_of(read_settings_file((dir / "none.json").string()));
  EXPECT_NE(missing.find("cannot read the settings file"), std::string::npos) << missing;
}

TEST(SettingsFileTest, AssignmentsSplitAtTheirFirstEqualsSign) {
  EXPECT_EQ(parse_assignment("folder_suffix=_a=b").value(),
            (std::pair<std::string, std::string>{"folder_suffix", "_a=b"}));
  // An empty value is a value: this is how a suffix is cleared. What is refused below is a text
  // with no equals sign ("quality") or with no name before it ("=22").
  EXPECT_EQ(parse_assignment("filename_suffix=").value(), (std::pair<std::string, std::string>{"filename_suffix", ""}));
  for (const char* bad : {"quality", "=22"}) {
    EXPECT_NE(usage_error_of(parse_assignment(bad)).find(bad), std::string::npos) << bad;
  }
}

TEST(SettingsFileTest, AProfileComesFirstAndSettingsGivenWithItWin) {
  EncoderSettings settings;
  // Given after the profile in the list or before it: the profile is applied first.
  ASSERT_TRUE(
      apply_settings(settings, {{"resolution", "1280x720"}, {"video_preset", "Nvidia GPU 1080p"}, {"quality", "26"}}));
  // Encoder and framerate are not in the list, so these two lines look at what the profile brings,
  // while resolution and quality must keep the values given beside it.
  EXPECT_EQ(settings.encoder.get(), "hevc_nvenc");
  EXPECT_EQ(settings.framerate.get(), "30");
  EXPECT_EQ(settings.resolution.get(), "1280x720");
  EXPECT_EQ(settings.video_preset.get(), "Custom") << "a setting changed by hand, as in the window";
  EXPECT_EQ(settings.quality.get(), 26);

  EncoderSettings profile_only;
  // Here remove_audio is given beside the profile and the profile keeps its name, so not every
  // setting given by hand turns video_preset into "Custom".
  ASSERT_TRUE(apply_settings(profile_only, {{"video_preset", "CPU 1080p"}, {"remove_audio", "true"}}));
  EXPECT_EQ(profile_only.video_preset.get(), "CPU 1080p");
  EXPECT_EQ(profile_only.resolution.get(), "1920x1080");
  EXPECT_TRUE(profile_only.remove_audio.get());
}

TEST(SettingsFileTest, UnknownNamesAndBadValuesAreRefusedNamingTheCulprit) {
  // The cases fail in different ways: "high" is no number, "33" is a number out of range, and a
  // stall_minutes of "7" lies between its limits but is not among the choices. The preset case
  // needs two assignments, because "p4" is judged against the encoder chosen with it.
  const struct {
    SettingAssignments given;
    const char* says;
  } cases[] = {
      {{{"qualty", "22"}}, "unknown setting: qualty"},
      {{{"quality", "high"}}, "setting quality: \"high\" is not a whole number from 16 to 32"},
      {{{"quality", "-1"}}, "setting quality: \"-1\" is not a whole number from 16 to 32"},
      {{{"quality", "33"}}, "setting quality: \"33\" is not a whole number from 16 to 32"},
      {{{"delay", "-100"}}, "setting delay: \"-100\" is not one of: 0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60"},
      {{{"max_retries", "-1"}}, "setting max_retries: \"-1\" is not a whole number from 0 to 10"},
      {{{"stall_minutes", "7"}}, "setting stall_minutes: \"7\" is not one of: 0, 5, 10, 15, 30, 60"},
      {{{"stall_minutes", "-5"}}, "setting stall_minutes: \"-5\" is not one of: 0, 5, 10, 15, 30, 60"},
      {{{"watch_settle_seconds", "0"}}, "setting watch_settle_seconds: \"0\" is not a whole number from 1 to 3600"},
      {{{"watch_settle_seconds", "3601"}},
       "setting watch_settle_seconds: \"3601\" is not a whole number from 1 to 3600"},
      {{{"rescan_every_minutes", "-1"}}, "setting rescan_every_minutes: \"-1\" is not a whole number from 0 to 1440"},
      {{{"rescan_every_minutes", "1441"}},
       "setting rescan_every_minutes: \"1441\" is not a whole number from 0 to 1440"},
      {{{"audio_volume", "loud"}}, "setting audio_volume: \"loud\" is not a number"},
      {{{"audio_volume", "nan"}}, "setting audio_volume: \"nan\" is not a number"},
      {{{"audio_volume", "inf"}}, "setting audio_volume: \"inf\" is not a number"},
      {{{"audio_volume", "-1"}},
       "setting audio_volume: \"-1\" is not one of: 0.1, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0"},
      {{{"sample_rate", "0"}}, "setting sample_rate: \"0\" is not one of: 44100, 48000, 96000"},
      {{{"folder_suffix", "/../../escape"}}, "setting folder_suffix: \"/../../escape\" is not a name suffix"},
      {{{"resolution", "640x480"}}, "setting resolution: \"640x480\" is not one of: "},
      {{{"remove_audio", "maybe"}}, "setting remove_audio: \"maybe\" is not true or false"},
      {{{"encoder", "h999"}}, "setting encoder: \"h999\" is not one of: "},
      {{{"subtitle_mode", "Embed"}}, "setting subtitle_mode: \"Embed\" is not one of: none, remove, embed, burn"},
      {{{"encoder", "libx265"}, {"preset", "p4"}}, "setting preset: \"p4\" is not a speed of libx265"},
      {{{"low_priority", "yes"}}, "setting low_priority: \"yes\" is not true or false"},
      {{{"encode_hours", "22:00"}}, "setting encode_hours: \"22:00\" are no encoding hours: give them as HH:MM-HH:MM"},
      {{{"encode_hours", "24:00-07:00"}}, "setting encode_hours: \"24:00-07:00\" are no encoding hours"},
      {{{"encode_hours", "night"}}, "setting encode_hours: \"night\" are no encoding hours"},
      {{{"encode_hours_from", "10pm"}}, "setting encode_hours_from: \"10pm\" is not a time of day as HH:MM"},
  };
  for (const auto& c : cases) {
    EncoderSettings settings;
    const std::string error = usage_error_of(apply_settings(settings, c.given));
    // Searching backwards from position 0 can match only at the very start, so this tests how the
    // message begins. What follows is left open, which lets the table stop at "is not one of: "
    // instead of repeating long lists.
    EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
  }
  // A mistake in the values leaves every setting as it was.
  EncoderSettings settings;
  // The order matters: the valid quality comes before the bad encoder, so code that stored each
  // value as it went would leave 30 here instead of the default 22. The message is dropped because
  // only the state afterwards counts.
  usage_error_of(apply_settings(settings, {{"quality", "30"}, {"encoder", "h999"}}));
  EXPECT_EQ(settings.quality.get(), 22);
}

// Each file holds one value the window's control would not offer; reading it
// and applying it is a usage error naming the setting and the value.
TEST(SettingsFileTest, AFileValueTheWindowWouldNotOfferIsAUsageErrorNamingIt) {
  // Whole numbers that fit 64 bits keep their digits, as 18446744073709551615 does. Larger ones
  // are held as floating point and shown that way: 100000000000000000000 becomes 1e+20. 1e400 is
  // too big even for that, so the parser itself refuses it and quotes it in single quotes.
  const struct {
    const char* member;
    // The quotes are part of the searched text: a bare 0 would also be found inside a listed
    // choice such as 30.
    const char* names;  // the value as the error shows it
  } cases[] = {
      {R"("quality": -1)", "\"-1\""},
      {R"("quality": 999)", "\"999\""},
      {R"("quality": 2.5)", "\"2.5\""},
      {R"("quality": 22.0)", "\"22.0\""},
      {R"("quality": 1e400)", "'1e400'"},
      {R"("quality": 100000000000000000000)", "\"1e+20\""},
      {R"("quality": 18446744073709551615)", "\"18446744073709551615\""},
      {R"("quality": -9223372036854775809)", "\"-9.223372036854776e+18\""},
      {R"("delay": -100)", "\"-100\""},
      {R"("delay": 7)", "\"7\""},
      {R"("delay": 65)", "\"65\""},
      {R"("max_retries": -1)", "\"-1\""},
      {R"("max_retries": 11)", "\"11\""},
      {R"("max_retries": 1e300)", "\"1e+300\""},
      {R"("stall_minutes": 20)", "\"20\""},
      {R"("stall_minutes": 5.5)", "\"5.5\""},
      {R"("sample_rate": 0)", "\"0\""},
      {R"("sample_rate": "22050")", "\"22050\""},
      {R"("audio_channels": 4)", "\"4\""},
      {R"("audio_codec": "flac")", "\"flac\""},
      {R"("audio_volume": -1)", "\"-1\""},
      {R"("audio_volume": 3)", "\"3\""},
      {R"("audio_volume": 0)", "\"0\""},
      {R"("audio_volume": -1e400)", "'-1e400'"},
      {R"("audio_volume": "nan")", "\"nan\""},
      {R"("folder_suffix": "_a\u0000b")", "\"_a\\x00b\""},
      {R"("folder_suffix": "/../../escape")", "\"/../../escape\""},
      {R"("filename_suffix": "_x/y")", "\"_x/y\""},
      {R"("cleanup_file_suffix_input": "_converted,/tmp")", "\"_converted,/tmp\""},
      {R"("cleanup_folder_suffix_input": "a\u0000")", "\"a\\x00\""},
  };
  test::TempDir dir;
  EncoderSettings defaults;
  for (const auto& c : cases) {
    // The name lies between the first two quotes: for "quality": 7 the second quote is at index 8,
    // so substr(1, 7) gives quality. With e400 parsing fails before any setting is known, and the
    // file's name is looked for instead.
    const std::string member = c.member;
    // The setting by its name, or the number the parser could not take by its text.
    const std::string name = member.find("e400") == std::string::npos ? member.substr(1, member.find('"', 1) - 1)
                                                                      : std::string("settings.json");
    const auto file = dir.write("settings.json", "{" + member + "}");
    EncoderSettings settings;
    // and_then applies the list only if the file could be read, and otherwise passes the read
    // error on, so one message covers a mistake found at either step.
    const std::string error = usage_error_of(read_settings_file(file.string()).and_then([&](const auto& assignments) {
      return apply_settings(settings, assignments);
    }));
    EXPECT_NE(error.find(name), std::string::npos) << member << ": " << error;
    EXPECT_NE(error.find(c.names), std::string::npos) << member << ": " << error;
    // Comparing the printed texts covers every printed setting at once, not just the one named in
    // the case.
    EXPECT_EQ(settings_json(settings), settings_json(defaults)) << member << ": nothing is changed";
  }
}

TEST(SettingsFileTest, EveryValueTheWindowOffersIsTakenAsTheWindowStoresIt) {
  EncoderSettings settings;
  // Mostly the ends of the ranges and lists; the second call below goes to the opposite ends on
  // the same object, where 0 has to count as a value and not as "not given".
  ASSERT_TRUE(apply_settings(settings, {{"quality", "16"},
                                        {"delay", "60"},
                                        {"max_retries", "10"},
                                        {"stall_minutes", "60"},
                                        {"audio_volume", "2"},
                                        {"sample_rate", "44100"},
                                        {"audio_codec", "opus"},
                                        {"audio_channels", "6"},
                                        {"folder_suffix", ""},
                                        {"filename_suffix", "_small.v2"}}));
  EXPECT_EQ(settings.quality.get(), 16);
  EXPECT_EQ(settings.delay.get(), 60);
  EXPECT_EQ(settings.max_retries.get(), 10);
  EXPECT_EQ(settings.stall_minutes.get(), 60);
  // "2" is matched to its choice by value but kept in the choice's own spelling, so the text is
  // "2.0".
  EXPECT_EQ(settings.audio_volume.text(), "2.0") << "the volume box's own text";
  EXPECT_EQ(settings.sample_rate.get(), "44100");
  EXPECT_EQ(settings.filename_suffix.get(), "_small.v2");
  ASSERT_TRUE(apply_settings(
      settings,
      {{"quality", "32"}, {"delay", "0"}, {"max_retries", "0"}, {"stall_minutes", "0"}, {"audio_volume", "0.1"}}));
  EXPECT_EQ(settings.quality.get(), 32);
  EXPECT_EQ(settings.delay.get(), 0);
  EXPECT_EQ(settings.max_retries.get(), 0);
  EXPECT_EQ(settings.stall_minutes.get(), 0);
  EXPECT_EQ(settings.audio_volume.text(), "0.1");

  // A 480p profile writes a size the "Resolution" box does not offer; given
  // with that profile (as --print-settings writes it) the size is taken.
  EncoderSettings small;
  // The same size is refused when given alone. It also equals what the profile sets, so the
  // profile keeps its name.
  ASSERT_TRUE(apply_settings(small, {{"video_preset", "CPU 480p"}, {"resolution", "640x480"}}));
  EXPECT_EQ(small.resolution.get(), "640x480");
  EXPECT_EQ(small.video_preset.get(), "CPU 480p");
}

TEST(SettingsFileTest, PrintedSettingsReadBackToTheSameSettings) {
  // The 480p case reads back only because the printed file holds the profile along with its size.
  const SettingAssignments given[] = {
      {{"video_preset", "AMD GPU 1080p"}, {"audio_volume", "1.5"}, {"delete_original", "1"}},
      {{"video_preset", "CPU 480p"}, {"delay", "15"}, {"stall_minutes", "5"}},
      {{"encode_hours", "22:30-6:00"}, {"low_priority", "false"}},
  };
  test::TempDir dir;
  for (const SettingAssignments& assignments : given) {
    EncoderSettings changed;
    ASSERT_TRUE(apply_settings(changed, assignments));
    const std::string printed = settings_json(changed);
    // None of the lists names quality, yet it must be printed, and as a bare number rather than a
    // quoted text.
    EXPECT_NE(printed.find(R"("quality": 22)"), std::string::npos) << printed;

    const auto file = dir.write("settings.json", printed);
    // Reading into fresh settings makes a value lost in printing show up as its default.
    EncoderSettings read_back;
    const auto from_file = read_settings_file(file.string());
    ASSERT_TRUE(from_file) << from_file.error();
    ASSERT_TRUE(apply_settings(read_back, *from_file));
    EXPECT_EQ(settings_json(read_back), printed);
  }
  EncoderSettings changed;
  ASSERT_TRUE(apply_settings(changed, given[0]));
  // A switch given as "1" is printed as the JSON boolean true.
  EXPECT_NE(settings_json(changed).find(R"("delete_original": true)"), std::string::npos);
}

// qev_batch's one "encode_hours" is the window's switch and two times.
TEST(SettingsFileTest, EncodingHoursAreOneSettingOfTwoTimesOrNothingForEveryHour) {
  // "9:05" is padded to "09:05". Equal times still count as switched on; only the empty text
  // switches off, and the two times then stay at 22:00 and 07:00.
  const struct {
    const char* given;
    bool on;
    const char* from;
    const char* to;
    const char* printed;
  } cases[] = {
      {"22:00-07:00", true, "22:00", "07:00", R"("encode_hours": "22:00-07:00")"},
      {"9:05-17:30", true, "09:05", "17:30", R"("encode_hours": "09:05-17:30")"},
      {"05:00-05:00", true, "05:00", "05:00", R"("encode_hours": "05:00-05:00")"},
      {"", false, "22:00", "07:00", R"("encode_hours": "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EncoderSettings settings;
    // Comparing the message with "" instead of testing for success lets a failure show what was
    // refused.
    ASSERT_EQ(usage_error_of(apply_settings(settings, {{"encode_hours", c.given}})), "");
    EXPECT_EQ(settings.encode_hours_on.get(), c.on);
    EXPECT_EQ(settings.encode_hours_from.get(), c.from);
    EXPECT_EQ(settings.encode_hours_to.get(), c.to);
    const std::string printed = settings_json(settings);
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    // The trailing underscore matters: it matches encode_hours_on, encode_hours_from and
    // encode_hours_to, but not "encode_hours" itself.
    EXPECT_EQ(printed.find("encode_hours_"), std::string::npos) << "the window's three are one here";
  }
  // Given after hours that were on, "" turns them off again.
  EncoderSettings settings;
  // The same name may stand twice in a list, and the later value wins.
  ASSERT_TRUE(apply_settings(settings, {{"encode_hours", "01:00-02:00"}, {"encode_hours", ""}}));
  EXPECT_FALSE(settings.encode_hours_on.get());
  EXPECT_NE(settings_json(settings).find(R"("low_priority": true)"), std::string::npos) << "on by default";
}

}  // namespace
}  // namespace qev
