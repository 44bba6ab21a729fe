#include "engine/steps/output_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qev {
namespace {

using nlohmann::json;

// An output as its probe reads it: a video stream (stream 0) whose header
// gives `header` seconds, and packets that end at `content_end` (the
// header's figure when it is a number).
OutputContent video_lasting(const std::string& header, std::optional<double> content_end = std::nullopt,
                            json video = json::object()) {
  video.update(json{{"index", 0}, {"codec_type", "video"}, {"codec_name", "h264"}});
  OutputContent output;
  output.record = json{{"streams", json::array({video})}, {"format", json{{"duration", header}}}};
  if (!content_end) {
    try {
      content_end = std::stod(header);
    } catch (const std::exception&) {
      content_end = 2.0;
    }
  }
  output.streams[0] = StreamEnd{50, content_end};
  return output;
}

TEST(OutputCheckTest, AnOutputMustBeAVideoOfTheSourcesLength) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    OutputContent output;
    std::optional<double> source;
    const char* failure;  // nullptr: the output stands
  } cases[] = {
      {"same length", video_lasting("2.000000"), 2.0, nullptr},
      {"a frame shorter after 25 to 24 fps", video_lasting("1.916000"), 2.0, nullptr},
      {"short clip cut by 0.2 s", video_lasting("1.800000"), 2.0, "the output lasts 1.80 s, the source 2.00 s"},
      {"long file within 0.5 %", video_lasting("99.600000"), 100.0, nullptr},
      {"long file 0.6 % short", video_lasting("99.400000"), 100.0, "the output lasts 99.40 s, the source 100.00 s"},
      {"source length unknown", video_lasting("5.0"), std::nullopt, nullptr},
      {"source length not finite", video_lasting("5.0"), kNaN, nullptr},
      {"source length zero", video_lasting("5.0"), 0.0, nullptr},
      {"no index: nothing probes", OutputContent{}, 2.0, "the output does not probe as a video"},
      {"audio only",
       [] {
         OutputContent audio = video_lasting("2.0");
         audio.record["streams"][0]["codec_type"] = "audio";
         return audio;
       }(),
       2.0, "the output does not probe as a video"},
      {"no duration",
       [] {
         OutputContent headless = video_lasting("2.0");
         headless.record["format"] = json::object();
         return headless;
       }(),
       2.0, "the output has no duration"},
      {"duration nan", video_lasting("nan"), 2.0, "the output's duration is nan"},
      {"duration inf", video_lasting("inf"), std::nullopt, "the output's duration is inf"},
      {"duration negative", video_lasting("-2.0"), std::nullopt, "the output's duration is -2"},
      {"duration not a number", video_lasting("N/A"), 2.0, "the output has no duration"},
      // Found by the fuzzer: a stream's type that is no text.
      {"codec type a number",
       [] {
         OutputContent odd = video_lasting("2.0");
         odd.record["streams"][0]["codec_type"] = 846744073709551615ULL;
         return odd;
       }(),
       2.0, "the output does not probe as a video"},
  };
  for (const auto& c : cases) {
    const auto failure = output_check_failure(c.output, c.source);
    if (c.failure) {
      EXPECT_EQ(failure, std::optional<std::string>(c.failure)) << c.name;
    } else {
      EXPECT_EQ(failure, std::nullopt) << c.name;
    }
  }
  // Deletion asks more: both lengths known, finite and positive.
  EXPECT_EQ(deletion_check_failure(video_lasting("2.0"), 2.0), std::nullopt);
  for (const std::optional<double> source : {std::optional<double>(), std::optional<double>(kNaN),
                                             std::optional<double>(kInf), std::optional<double>(0.0)}) {
    EXPECT_EQ(deletion_check_failure(video_lasting("2.0"), source),
              std::optional<std::string>("the durations could not be compared"));
  }
  EXPECT_EQ(deletion_check_failure(video_lasting("inf"), 2.0),
            std::optional<std::string>("the output's duration is inf"));
}

// An encoded video as ffprobe describes it: its length, frame rate and the
// frames its decoder holds back for reordering.
OutputContent encoded_video(const std::string& duration, const std::string& rate = "25/1", int held_back = 2) {
  return video_lasting(duration, std::nullopt,
                       json{{"avg_frame_rate", rate}, {"r_frame_rate", rate}, {"has_b_frames", held_back}});
}

// A source whose header claims more than it holds: the output stands only
// when the encoder's own last position says it read no more than the output
// holds, and the source is still never deleted for it.
TEST(OutputCheckTest, AnOutputShorterThanTheDeclarationStandsOnlyForAllTheEncoderRead) {
  OutputContent audio_only = video_lasting("1.0");
  audio_only.record["streams"][0]["codec_type"] = "audio";
  const struct {
    const char* name;
    OutputContent output;
    std::optional<double> declared;
    std::optional<double> position;  // the encoder's last "time="
    std::optional<double> holds;     // nothing: the output's verdict is output_check_failure's
  } cases[] = {
      // What ffmpeg says after encoding the 1 s a 3 s header claims: the
      // last packet written starts 3 frames before the end (2 held back).
      {"fragments hold 1 s of 3", encoded_video("1.000000"), 3.0, 0.88, 1.0},
      {"10 frames a second, the same frames held back", encoded_video("1.000000", "10/1"), 3.0, 0.70, 1.0},
      {"30000/1001, 6 s of 72", encoded_video("6.006000", "30000/1001"), 72.04, 5.94, 6.006},
      {"no frame rate, the position at the end", encoded_video("1.000000", "0/0"), 3.0, 1.0, 1.0},
      {"no frame rate, the position half a second back", encoded_video("1.000000", "0/0"), 3.0, 0.5, std::nullopt},
      {"no statistics line", encoded_video("1.000000"), 3.0, std::nullopt, std::nullopt},
      {"truncated after the encoder wrote 2 s", encoded_video("1.000000"), 3.0, 2.0, std::nullopt},
      {"truncated: the encoder read all that was declared", encoded_video("1.000000"), 3.0, 2.96, std::nullopt},
      {"the position further back than frames held back", encoded_video("1.000000"), 3.0, 0.5, std::nullopt},
      {"the position further back at 10 frames a second", encoded_video("1.000000", "10/1"), 3.0, 0.5, std::nullopt},
      {"longer than the declaration", encoded_video("4.000000"), 3.0, 3.88, std::nullopt},
      {"no video", audio_only, 3.0, 1.0, std::nullopt},
      {"the declaration unknown", encoded_video("1.000000"), std::nullopt, 0.88, std::nullopt},
      {"as long as declared", encoded_video("3.000000"), 3.0, 2.88, std::nullopt},
  };
  for (const auto& c : cases) {
    const OutputVerdict verdict = output_verdict(c.output, c.declared, c.position);
    if (c.holds) {
      EXPECT_EQ(verdict.failure, std::nullopt) << c.name;
      ASSERT_TRUE(verdict.source_holds) << c.name;
      EXPECT_DOUBLE_EQ(*verdict.source_holds, *c.holds) << c.name;
      // Deletion measures against the declaration still.
      EXPECT_EQ(deletion_check_failure(c.output, c.declared), output_check_failure(c.output, c.declared)) << c.name;
      EXPECT_TRUE(deletion_check_failure(c.output, c.declared)) << c.name;
    } else {
      EXPECT_EQ(verdict.failure, output_check_failure(c.output, c.declared)) << c.name;
      EXPECT_EQ(verdict.source_holds, std::nullopt) << c.name;
    }
  }
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// What an output must hold beyond a header that looks right: an encode cut
// short by a full disk, or whose trailer was not written whole, keeps a
// header that claims the source's length.
TEST(OutputCheckTest, AnOutputMustHoldWhatItsCommandMappedToTheEnd) {
  const auto with_audio = [](json audio, std::optional<double> audio_end, long long packets = 80) {
    OutputContent output = video_lasting("3.000000");
    audio.update(json{{"index", 1}, {"codec_type", "audio"}});
    output.record["streams"].push_back(audio);
    output.streams[1] = StreamEnd{packets, audio_end};
    return output;
  };
  const json aac{{"codec_name", "aac"}, {"channels", 2}, {"sample_rate", "44100"}};
  const MappedStreams video_and_audio{1, 1, 0, 0, 0};
  OutputContent untimed = video_lasting("3.000000");
  untimed.streams[0].end.reset();
  const struct {
    const char* name;
    OutputContent output;
    MappedStreams mapped;
    const char* failure;  // nullptr: the output stands
  } cases[] = {
      {"whole", with_audio(aac, 3.0), video_and_audio, nullptr},
      {"audio ends a little early", with_audio(aac, 2.9), video_and_audio, nullptr},
      {"a header of 3 s over 0.9 s of packets",
       video_lasting("3.040000", 0.92),
       {},
       "the output lasts 0.92 s, the source 3.00 s"},
      {"audio codec unknown", with_audio(json{{"codec_name", "unknown"}}, 3.0), video_and_audio,
       "the output is incomplete: its audio stream 1 has no codec ffprobe knows"},
      {"audio without channels",
       with_audio(json{{"codec_name", "aac"}, {"channels", 0}, {"sample_rate", "44100"}}, 3.0), video_and_audio,
       "the output is incomplete: its audio stream 1 (aac) has no channels or no sample rate"},
      {"audio without packets", with_audio(aac, std::nullopt, 0), video_and_audio,
       "the output is incomplete: its audio stream 1 (aac) holds no packets"},
      {"a mapped audio stream missing", video_lasting("3.000000"), video_and_audio,
       "the output is incomplete: it holds 0 of the 1 audio stream(s) its command mapped"},
      {"a mapped subtitle missing", with_audio(aac, 3.0), MappedStreams{1, 1, 1, 0, 0},
       "the output is incomplete: it holds 0 of the 1 subtitle stream(s) its command mapped"},
      {"no packet has a time", untimed, {}, "the output holds no timed video or audio"},
  };
  for (const auto& c : cases) {
    const auto failure = output_check_failure(c.output, 3.0, c.mapped);
    if (c.failure) {
      EXPECT_EQ(failure, std::optional<std::string>(c.failure)) << c.name;
    } else {
      EXPECT_EQ(failure, std::nullopt) << c.name;
    }
  }

  // A file whose header claims more: an output cut short after the encoder
  // read it all is not excused, nor one with a broken stream.
  EXPECT_TRUE(output_verdict(video_lasting("3.040000", 0.92), 3.0, 2.96).failure);
  EXPECT_TRUE(output_verdict(with_audio(json{{"codec_name", "unknown"}}, 1.0), 3.0, 0.88, video_and_audio).failure);

  // The content counts from the output's start: a container that starts late keeps its length.
  OutputContent late = video_lasting("3.000000", 3.057);
  late.record["format"]["start_time"] = "0.057000";
  EXPECT_EQ(content_length(late), std::optional<double>(3.057 - 0.057));
}

}  // namespace
}  // namespace qev
