/*
 * Tests how ffprobe's answers become records, durations, stream lists and HDR metadata, and what
 * each query gives when the probe fails. Real clips run through the real ffprobe show the normal
 * results. Shell scripts standing in for ffprobe produce exits, signals, odd output and hangs, and
 * the JSON parsers are also called directly with hand-written text. A recording reporter goes with
 * each probe, because a failed query returns an empty value and leaves its reason in the debug
 * log.
 */
#include "engine/probe/media_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/process.h"
#include "tests/support/media.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

class MediaProbeTest : public ::testing::Test {
 protected:
  // Declared before probe_, whose initializer takes it: members are built in the order of
  // declaration. GoogleTest makes a new fixture for each test, so the log starts empty.
  test::RecordingReporter reporter_;
  MediaProbe probe_{"/usr/bin/ffprobe", reporter_};
};

TEST_F(MediaProbeTest, RealFilesGiveTheirCodecSizeBitRateAndContainer) {
  const auto mp4 = probe_.ffprobe_info(test::media("clip.mp4"));
  ASSERT_TRUE(mp4);
  EXPECT_EQ(mp4->codec, "h264");
  EXPECT_EQ(mp4->width, 160);
  EXPECT_EQ(mp4->height, 120);
  EXPECT_GT(mp4->bitrate, 0);
  // The record keeps ffprobe's whole list of format names. The quick summary below cuts it to the
  // first, "matroska", which container_alias turns into "mkv".
  EXPECT_EQ(mp4->format, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(container_alias("mov"), "mp4");

  const auto mkv = probe_.ffprobe_info(test::media("clip.mkv"));
  ASSERT_TRUE(mkv);
  EXPECT_EQ(mkv->format, "matroska,webm");
  const SourceSummary summary = probe_._probe_quick(test::media("clip.mkv"));
  EXPECT_EQ(summary.format, "matroska");
  EXPECT_EQ(container_alias(summary.format), "mkv");
  EXPECT_EQ(summary.res, "160x120");
  // Whole kilobits, rounded down: 171302 bit/s would give "171".
  EXPECT_EQ(summary.bitrate_k, std::to_string(mkv->bitrate / 1000));
  EXPECT_EQ(container_alias("mpegts"), "ts");
  // A name without an alias comes back as it is.
  EXPECT_EQ(container_alias("ogg"), "ogg");
  // Successful probes write nothing to the debug log.
  EXPECT_TRUE(reporter_.debug_lines().empty());
}

// The same probe lists every stream, which the run needs to know what the
// output must hold.
TEST_F(MediaProbeTest, TheRecordListsEveryStreamOfTheFile) {
  const auto info = probe_.ffprobe_info(test::media("with_subs.mkv"));
  ASSERT_TRUE(info);
  // Fatal, because the lines below index the streams.
  ASSERT_EQ(info->streams.size(), 3U);
  std::vector<std::string> types;
  for (const StreamInfo& stream : info->streams) types.push_back(stream.type);
  EXPECT_EQ(types, (std::vector<std::string>{"video", "audio", "subtitle"}));
  EXPECT_EQ(info->streams[1].index, 1);
  EXPECT_EQ(info->streams[1].sample_rate, 44100);
  EXPECT_EQ(info->streams[1].channels, 1);
  EXPECT_EQ(info->streams[2].codec, "subrip");
  EXPECT_FALSE(info->streams[0].attached_pic);
  EXPECT_EQ(info->codec, "h264");
}

// What an output holds is read from its packets, not its header: a
// Matroska file cut short keeps the duration its header was written with.
TEST_F(MediaProbeTest, AnOutputsContentEndsWhereItsLastPacketsEnd) {
  test::TempDir dir;
  const Expected<OutputContent> whole = probe_.output_content(test::media("clip.mkv"));
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->record.at("streams").size(), 2U);
  EXPECT_EQ(whole->record.at("format").at("format_name"), "matroska,webm");
  // The packets are summed up per stream in `streams` and do not stay in the record.
  EXPECT_FALSE(whole->record.contains("packets"));
  ASSERT_EQ(whole->streams.size(), 2U);
  // Each stream ends where its last packet does, in seconds. The end is optional, hence the fatal
  // check before it is read.
  for (const auto& [index, stream] : whole->streams) {
    EXPECT_GT(stream.packets, 10) << index;
    ASSERT_TRUE(stream.end) << index;
    EXPECT_NEAR(*stream.end, 2.0, 0.1) << index;
  }

  // The first third of the same file: its header still says 2 s.
  const std::string cut = (dir / "cut.mkv").string();
  {
    std::ifstream in(test::media("clip.mkv"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stream is a temporary that closes at the end of the statement, so all the bytes are in
    // the file before the probe opens it.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
  }
  const Expected<OutputContent> part = probe_.output_content(cut);
  ASSERT_TRUE(part) << part.error();
  // The header's claim of 2 s survives the cut, so a check of the duration alone would not notice
  // the missing two thirds.
  EXPECT_NEAR(std::stod(part->record.at("format").at("duration").get<std::string>()), 2.0, 0.1);
  double latest = 0;
  // A stream may have no end to give after the cut; it then counts as 0 and the other one decides.
  for (const auto& [index, stream] : part->streams) latest = std::max(latest, stream.end.value_or(0));
  // Some packets must have been read, or the upper bound would hold for an empty result as well.
  EXPECT_GT(latest, 0.0);
  EXPECT_LT(latest, 1.5);

  // A missing file is an error with ffprobe's own reason in it, not an empty content.
  const Expected<OutputContent> none = probe_.output_content((dir / "missing.mkv").string());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("No such file"), std::string::npos) << none.error();
}

TEST_F(MediaProbeTest, NoVideoStreamOrNoBitRate) {
  // A file without a video stream fails the probe as a whole. The quick summary does not fail but
  // shows question marks.
  EXPECT_FALSE(probe_.ffprobe_info(test::media("audio.m4a")));
  EXPECT_TRUE(reporter_.debug_contains("ffprobe_info error: "));
  const SourceSummary audio = probe_._probe_quick(test::media("audio.m4a"));
  EXPECT_EQ((std::vector<std::string>{audio.codec, audio.res, audio.bitrate_k, audio.format}),
            (std::vector<std::string>{"?", "?x?", "?", "?"}));

  // A raw stream has no container to state a bit rate. The record holds 0 for that, and the
  // summary shows "?" where a plain division would show "0".
  const auto raw = probe_.ffprobe_info(test::media("raw.h264"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->bitrate, 0);
  EXPECT_EQ(summarize(raw).bitrate_k, "?");
  EXPECT_EQ(raw->describe(), "{'codec': 'h264', 'width': 160, 'height': 120, 'bitrate': 0, 'format': 'h264'}");
}

// The source's record carries the container's duration from the same
// process, with the line the duration probe alone would write when there is none.
TEST(MediaProbeDurationTest, TheRecordCarriesTheDurationOrTheDurationProbesLine) {
  test::TempDir dir;
  const struct {
    const char* name;
    const char* format;  // the JSON answer's format object
    // The duration may be a number or text that reads as one. A missing one is treated like the
    // text "N/A", so that the message is the same as the duration probe's.
    std::optional<double> duration;
    const char* problem;
  } cases[] = {
      {"a duration", R"({"format_name":"mov","duration":"12.500000"})", 12.5, ""},
      {"no duration (N/A)", R"({"format_name":"h264"})", std::nullopt,
       "Error getting video duration: could not convert string to float: 'N/A'"},
      {"not finite", R"({"duration":"nan"})", std::nullopt,
       "Error getting video duration: not a finite duration: 'nan'"},
      {"a number, not text", R"({"duration":3})", 3.0, ""},
      {"text that is no number", R"({"duration":"soon"})", std::nullopt,
       "Error getting video duration: could not convert string to float: 'soon'"},
  };
  for (const auto& c : cases) {
    // The script prints one fixed video stream with the case's format object and ignores its
    // arguments, so the path asked for below need not exist.
    const auto tool = test::write_script(
        dir, "ffprobe",
        std::string(
            "echo "
            "'{\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h264\",\"width\":8,\"height\":8}],\"format\":") +
            c.format + "}'");
    test::RecordingReporter reporter;
    const auto info = MediaProbe(tool.string(), reporter).ffprobe_info("/v/a.mp4");
    ASSERT_TRUE(info) << c.name;
    // A bad duration does not fail the probe: the record is there, with the duration empty and the
    // reason in duration_problem.
    EXPECT_EQ(info->duration, c.duration) << c.name;
    EXPECT_EQ(info->duration_problem, c.problem) << c.name;
    EXPECT_TRUE(reporter.debug_lines().empty()) << c.name;  // written when the encode asks for it
  }

  // Real files: the same duration as the probe of its own, N/A for a raw stream.
  test::RecordingReporter reporter;
  const MediaProbe probe("/usr/bin/ffprobe", reporter);
  for (const char* clip : {"clip.mp4", "clip.mkv"}) {
    const auto info = probe.ffprobe_info(test::media(clip));
    ASSERT_TRUE(info) << clip;
    EXPECT_EQ(info->duration, probe.get_video_duration(test::media(clip))) << clip;
  }
  const auto raw = probe.ffprobe_info(test::media("raw.h264"));
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->duration);
  EXPECT_FALSE(probe.get_video_duration(test::media("raw.h264")));
  // Exactly one line, written by get_video_duration. The record probe of the same file kept its
  // copy in duration_problem and logged nothing.
  EXPECT_EQ(reporter.debug_lines(), (std::vector<std::string>{raw->duration_problem}));
}

TEST_F(MediaProbeTest, DurationsStreamsAndSubtitles) {
  const auto duration = probe_.get_video_duration(test::media("clip.mp4"));
  ASSERT_TRUE(duration);
  EXPECT_NEAR(*duration, 2.0, 0.1);

  const nlohmann::json full = probe_.ffprobe_full_info(test::media("clip.mkv"));
  ASSERT_EQ(full.at("streams").size(), 2U);
  EXPECT_EQ(full.at("streams").at(1).at("codec_type"), "audio");
  // A failed full probe gives an empty JSON value, so callers test it with empty().
  EXPECT_TRUE(probe_.ffprobe_full_info("/nonexistent.mkv").empty());

  EXPECT_TRUE(probe_.has_subtitle_stream(test::media("english.srt")));
  EXPECT_FALSE(probe_.has_subtitle_stream(test::media("clip.mp4")));
  // A file that cannot be probed counts as having no subtitles, the same answer as for a clip
  // without any. The logged warning is what tells the two apart.
  EXPECT_FALSE(probe_.has_subtitle_stream(test::media("garbage.srt")));
  EXPECT_TRUE(reporter_.debug_contains("⚠️ Failed to probe subtitle file " + test::media("garbage.srt") + ": "));
}

// Faults the real ffprobe does not show on demand come from fake tools.
TEST(MediaProbeFaultTest, EachFailureHasItsEmptyResultAndMessage) {
  // Exit codes are reported as they are and a signal as its negative number, so kill -9 gives -9.
  // Blank lines at the end of stderr are trimmed, but a line break inside the reason stays. A
  // duration of 0 is a value and not a failure, while empty output gives no value and no message.
  test::TempDir dir;
  const struct {
    const char* name;
    const char* script;
    std::optional<double> duration;
    const char* duration_message;  // nullptr: no message at all
    bool info;
    bool subtitles;
  } cases[] = {
      {"exit 1", "echo 'broken input' >&2; exit 1", std::nullopt, "ffprobe failed with code 1: broken input", false,
       false},
      {"exit 1 with the reason on a later line",
       "printf '[mov,mp4 @ 0x1] moov atom not found\\n/v/a.mkv: Invalid data found\\n\\n' >&2; exit 1", std::nullopt,
       "ffprobe failed with code 1: [mov,mp4 @ 0x1] moov atom not found\n/v/a.mkv: Invalid data found", false, false},
      {"killed by a signal", "echo 'half a reason' >&2; kill -9 $$", std::nullopt,
       "ffprobe failed with code -9: half a reason", false, false},
      {"not a finite number", "echo nan", std::nullopt, "Error getting video duration: not a finite duration: 'nan'",
       false, false},
      {"not JSON or a number", "echo 'not json'", std::nullopt,
       "Error getting video duration: could not convert string to float: 'not json'", false, false},
      {"empty output", "exit 0", std::nullopt, nullptr, false, false},
      {"zero duration", "echo 0.000000", 0.0, nullptr, false, false},
      {"N/A", "echo N/A", std::nullopt, "Error getting video duration: could not convert string to float: 'N/A'", false,
       false},
  };
  for (const auto& c : cases) {
    const auto tool = test::write_script(dir, "ffprobe", c.script);
    test::RecordingReporter reporter;
    MediaProbe probe(tool.string(), reporter);
    // The duration is asked first, while the log is still empty: the comparison below is with the
    // whole log, and the later queries may add lines.
    EXPECT_EQ(probe.get_video_duration("/v/a.mkv"), c.duration) << c.name;
    if (c.duration_message) {
      EXPECT_EQ(reporter.debug_lines(), (std::vector<std::string>{c.duration_message})) << c.name;
    } else {
      EXPECT_TRUE(reporter.debug_lines().empty()) << c.name;
    }
    // "0.000000" is a fine duration but no record with a video stream, so this probe fails even
    // where the first one succeeded.
    EXPECT_EQ(probe.ffprobe_info("/v/a.mkv").has_value(), c.info) << c.name;
    EXPECT_EQ(probe.has_subtitle_stream("/v/a.srt"), c.subtitles) << c.name;
    EXPECT_TRUE(probe.ffprobe_full_info("/v/a.mkv").empty()) << c.name;
  }

  // A bit rate that is not a number makes the whole probe fail.
  const auto bad_number = test::write_script(
      dir, "ffprobe",
      R"(echo '{"streams":[{"codec_type":"video","codec_name":"h264","width":10,"height":10}],"format":{"bit_rate":"fast"}}')");
  test::RecordingReporter reporter;
  // The codec and size are good here, yet no partial record comes back: one unreadable field is
  // enough.
  EXPECT_FALSE(MediaProbe(bad_number.string(), reporter).ffprobe_info("/v/a.mkv"));
  EXPECT_TRUE(reporter.debug_contains("ffprobe_info error: "));

  test::RecordingReporter missing_reporter;
  // A program that cannot be started ends in the same empty results as one that fails, with a
  // message of its own.
  MediaProbe missing((dir / "no-such-ffprobe").string(), missing_reporter);
  EXPECT_FALSE(missing.ffprobe_info("/v/a.mkv"));
  EXPECT_FALSE(missing.get_video_duration("/v/a.mkv"));
  EXPECT_TRUE(missing_reporter.debug_contains("ffprobe_info error: could not start ffprobe"));
}

TEST(MediaProbeFaultTest, ANumberOutOfItsRangeFailsTheProbe) {
  // The values go into the JSON as written, so the quotes in a case decide whether the parser sees
  // text or a number.
  const auto answer = [](const std::string& width, const std::string& bit_rate) {
    return R"({"streams":[{"codec_type":"video","codec_name":"h264","width":)" + width +
           R"(,"height":120}],"format":{"bit_rate":)" + bit_rate + "}}";
  };
  const struct {
    std::string json;
    // Whole numbers count as numbers or as text, up to the largest signed 64-bit value,
    // 9223372036854775807. One more still fits the JSON library's unsigned type and is refused
    // with its digits intact. -9223372036854775809 fits no integer type, becomes a double and is
    // shown as -9.223372036854776e+18. 160.0 is refused although it has no fraction, because it
    // was written as a floating-point number.
    std::optional<long long> bitrate;  // nothing: the probe fails
    const char* error;
  } cases[] = {
      {answer("160", "171302"), 171302, ""},
      {answer("\"160\"", "\"9223372036854775807\""), 9223372036854775807LL, ""},
      {answer("160", "9223372036854775807"), 9223372036854775807LL, ""},
      {answer("1796999E69", "171302"), std::nullopt, "invalid value for width: 1.796999e+75"},
      {answer("160.0", "171302"), std::nullopt, "invalid value for width: 160.0"},
      {answer("160", "9223372036854775808"), std::nullopt, "invalid value for bit_rate: 9223372036854775808"},
      {answer("160", "18446744073709551615"), std::nullopt, "invalid value for bit_rate: 18446744073709551615"},
      {answer("160", "-9223372036854775809"), std::nullopt, "invalid value for bit_rate: -9.223372036854776e+18"},
      {answer("160", "\"99999999999999999999\""), std::nullopt, "invalid value for bit_rate: \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    const Expected<ProbeInfo> info = probe_info_from_json(c.json);
    // An optional on both sides lets one comparison cover the value and the failure.
    EXPECT_EQ(info ? std::optional(info->bitrate) : std::nullopt, c.bitrate) << c.json;
    EXPECT_EQ(info ? "" : info.error(), c.error) << c.json;
  }
}

// Which sources hold keys an mp4 output drops unless told to write them.
TEST(MediaProbeRecordTest, QuickTimeKeysAreFoundAmongTheGlobalTags) {
  // The tags are pasted in as raw JSON, which lets a case give something other than an object.
  const auto answer = [](const std::string& format_tags, const std::string& stream_tags = "{}") {
    return R"({"streams":[{"codec_type":"video","codec_name":"h264","tags":)" + stream_tags +
           R"(}],"format":{"format_name":"mov","tags":)" + format_tags + "}}";
  };
  // A key counts by its prefix up to and including a dot, in either case: "com.apple.quicktimeish"
  // lacks the dot after "quicktime", and "org.android.version" starts with the wrong word.
  const struct {
    std::string json;
    bool quicktime_keys;
  } cases[] = {
      {answer(R"({"title":"Trip","com.apple.quicktime.make":"Apple"})"), true},
      {answer(R"({"com.android.version":"13"})"), true},
      // A Matroska copy of a phone's file.
      {answer(R"({"COM.APPLE.QUICKTIME.MODEL":"iPhone 12"})"), true},
      {answer(R"({"title":"Trip","creation_time":"2024-05-01T10:00:00Z","major_brand":"isom"})"), false},
      {answer(R"({"com.apple.quicktimeish":"x","org.android.version":"13"})"), false},
      // Only the file's own tags count, not a stream's.
      {answer("{}", R"({"com.apple.quicktime.make":"Apple"})"), false},
      {answer(R"("not an object")"), false},
  };
  for (const auto& c : cases) {
    const Expected<ProbeInfo> info = probe_info_from_json(c.json);
    // Tags of the wrong kind must not fail the probe; they hold no keys, and that is the end of
    // it.
    ASSERT_TRUE(info) << c.json << ": " << info.error();
    EXPECT_EQ(info->quicktime_keys, c.quicktime_keys) << c.json;
  }
}

// The HDR10 metadata of a first frame, in the units x265 takes, whatever
// denominator ffprobe gives; a value that is no ratio leaves the display out.
TEST(MediaProbeRecordTest, FrameSideDataGivesHdr10MetadataInX265Units) {
  // red_x and the light level entry vary. The last entry is of a type with nothing to read, to
  // show that it is listed and does no harm.
  const auto answer = [](const std::string& red_x, const std::string& light) {
    return nlohmann::json::parse(R"({"frames":[{"side_data_list":[{"side_data_type":"Mastering display metadata",)"
                                 R"("red_x":)" +
                                 red_x +
                                 R"(,"red_y":"16000/50000","green_x":"13250/50000","green_y":"34500/50000",)"
                                 R"("blue_x":"3/20","blue_y":"3000/50000","white_point_x":"15635/50000",)"
                                 R"("white_point_y":"16450/50000","min_luminance":"1/10000",)"
                                 R"("max_luminance":"1000/1"},)" +
                                 light + R"(,{"side_data_type":"H.26[45] User Data Unregistered SEI message"}]}]})");
  };
  const std::string light = R"({"side_data_type":"Content light level metadata","max_content":1000,"max_average":400})";
  const FrameSideData both = frame_side_data_from_json(answer(R"("17/25")", light));
  ASSERT_TRUE(both.mastering_display);
  // The order is green, blue, red, white point, then highest and lowest luminance. Chromaticities
  // are in units of 1/50000 and luminances in units of 1/10000: 17/25 becomes 34000, 3/20 becomes
  // 7500, and 1000/1 becomes 10000000.
  EXPECT_EQ(*both.mastering_display,
            (MasteringDisplay{13250, 34500, 7500, 3000, 34000, 16000, 15635, 16450, 10000000, 1}));
  EXPECT_EQ(both.light_level, (ContentLightLevel{1000, 400}));
  EXPECT_EQ(both.types.size(), 3U);

  // One bad coordinate drops the whole mastering display, since a made-up number would describe
  // another screen. A light level that is no number is dropped likewise.
  const FrameSideData broken = frame_side_data_from_json(
      answer(R"("N/A")", R"({"side_data_type":"Content light level metadata","max_content":"many"})"));
  EXPECT_FALSE(broken.mastering_display);
  EXPECT_FALSE(broken.light_level);
  // The type stays listed although its values could not be read, so a caller can still tell that
  // the entry was there.
  EXPECT_EQ(broken.types.front(), "Mastering display metadata");

  // An entry that is no object is passed over, and a null document gives an empty result instead
  // of an exception.
  EXPECT_TRUE(frame_side_data_from_json(nlohmann::json::parse(R"({"frames":[{"side_data_list":[7]}]})")).types.empty());
  EXPECT_TRUE(frame_side_data_from_json(nlohmann::json()).types.empty());
}

// The probe asks ffprobe for the file's tags, in the one process it starts.
TEST_F(MediaProbeTest, AProbeSeesAPhonesQuickTimeKeys) {
  // The cases above use written JSON. These two files show that the tags are really asked for, as
  // ffprobe prints only what it is told to.
  const auto phone = probe_.ffprobe_info(test::media("phone.mp4"));
  ASSERT_TRUE(phone);
  EXPECT_TRUE(phone->quicktime_keys);
  const auto clip = probe_.ffprobe_info(test::media("dated.mkv"));
  ASSERT_TRUE(clip);
  EXPECT_FALSE(clip->quicktime_keys);
}

// dovi.mp4's record is added to the file by hand: ffprobe must read every
// field of it where it was put, and ffmpeg still decode the whole file.
TEST_F(MediaProbeTest, TheDolbyVisionFixtureCarriesItsRecordAndDecodes) {
  const std::string file = test::media("dovi.mp4");
  ProcessOptions side_data;
  side_data.argv = {"ffprobe", "-v",   "error", "-select_streams", "v:0", "-show_entries", "stream_side_data",
                    "-of",     "json", file};
  const ProcessResult probed = run_process(side_data);
  ASSERT_TRUE(probed.exited_with(0)) << probed.err;
  // The last argument turns parse exceptions off. Bad text then gives a discarded value, which
  // is_object() refuses with the output in the message.
  const nlohmann::json record = nlohmann::json::parse(probed.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << probed.out;
  // Without side data the list is empty, so the search fails at the assertion below, with
  // ffprobe's output, and not with an exception.
  const nlohmann::json sides = record.at("streams").at(0).value("side_data_list", nlohmann::json::array());
  const auto dovi = std::ranges::find_if(sides, [](const nlohmann::json& side) {
    return side.value("side_data_type", "") == "DOVI configuration record";
  });
  ASSERT_NE(dovi, sides.end()) << probed.out;
  for (const auto& [field, value] :
       {std::pair{"dv_version_major", 1}, std::pair{"dv_version_minor", 0}, std::pair{"dv_profile", 8},
        std::pair{"dv_level", 4}, std::pair{"rpu_present_flag", 1}, std::pair{"el_present_flag", 0},
        std::pair{"bl_present_flag", 1}, std::pair{"dv_bl_signal_compatibility_id", 1}}) {
    // A missing field reads as -1, which none of the expected values is, so it cannot pass for a
    // flag of 0.
    EXPECT_EQ(dovi->value(field, -1), value) << field;
  }

  // Now the program's own probe, which must draw the same conclusion from the file: HEVC, a wide
  // range and Dolby Vision.
  const auto info = probe_.ffprobe_info(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->codec, "hevc");
  EXPECT_EQ(info->width, 128);
  EXPECT_TRUE(info->keepsakes.wide_range);
  EXPECT_TRUE(info->keepsakes.dolby_vision);

  ProcessOptions decode;
  // The null muxer throws the frames away, so the run does nothing but read and decode the file to
  // its end.
  decode.argv = {"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"};
  const ProcessResult decoded = run_process(decode);
  EXPECT_TRUE(decoded.exited_with(0)) << decoded.err;
  // ffmpeg can report broken frames and still exit with 0. At this log level whatever it prints is
  // an error, so silence is asked for as well.
  EXPECT_EQ(decoded.err, "");
}

TEST(MediaProbeFaultTest, AHangingProbeIsEndedAtItsTimeLimit) {
  test::TempDir dir;
  // exec puts sleep in the shell's place, so ending the process that was started ends the sleep
  // itself. Otherwise a child could live on and hold the output pipe open.
  const auto tool = test::write_script(dir, "ffprobe", "exec sleep 60");
  test::RecordingReporter reporter;
  // The program's limit is five seconds; a test need not wait that long.
  MediaProbe probe(tool.string(), reporter, nullptr, std::chrono::milliseconds(300));
  EXPECT_FALSE(probe.get_video_duration("/v/a.mkv"));
  // The whole log is one line: a timeout is reported once, in place of an exit code or a signal.
  EXPECT_EQ(reporter.debug_lines(),
            (std::vector<std::string>{"Error getting video duration: ffprobe timed out after 0.3 seconds"}));
  EXPECT_FALSE(probe.has_subtitle_stream("/v/a.srt"));
  EXPECT_TRUE(
      reporter.debug_contains("⚠️ Failed to probe subtitle file /v/a.srt: ffprobe timed out after 0.3 seconds"));
  // The limit holds for each query by itself, and a timeout gives the same empty result as other
  // failures.
  EXPECT_TRUE(probe.ffprobe_full_info("/v/a.mkv").empty());
}

}  // namespace
}  // namespace qev
