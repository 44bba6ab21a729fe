/*
 * Checks the two judgements made on a finished output from its ffprobe JSON and the source's
 * length. The first decides whether the output stands, and lets it stand when the source's length
 * is of no use for a comparison. The second is asked before a deletion and refuses in that case.
 * Both answer with nothing for a pass and with a sentence for a failure, so whole messages are
 * compared.
 */
#include "engine/output_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qev {
namespace {

using nlohmann::json;

// The least JSON that passes as a video: one video stream and a duration. The duration is text, as
// ffprobe prints it, so a case can also hold "nan", "inf" or "N/A".
json video_lasting(const std::string& duration) {
  return json{{"streams", json::array({json{{"codec_type", "video"}}})}, {"format", json{{"duration", duration}}}};
}

// The allowed difference grows with the length: 0.4 s missing from 100 s passes and 0.6 s does
// not, while a 2 s clip may lose 0.084 s but not 0.2 s.
TEST(OutputCheckTest, AnOutputMustBeAVideoOfTheSourcesLength) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    json output;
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
      {"no index: nothing probes", json::object(), 2.0, "the output does not probe as a video"},
      {"audio only",
       json{{"streams", json::array({json{{"codec_type", "audio"}}})}, {"format", json{{"duration", "2.0"}}}}, 2.0,
       "the output does not probe as a video"},
      {"no duration", json{{"streams", json::array({json{{"codec_type", "video"}}})}, {"format", json::object()}}, 2.0,
       "the output has no duration"},
      {"duration nan", video_lasting("nan"), 2.0, "the output's duration is nan"},
      {"duration inf", video_lasting("inf"), std::nullopt, "the output's duration is inf"},
      {"duration negative", video_lasting("-2.0"), std::nullopt, "the output's duration is -2"},
      {"duration not a number", video_lasting("N/A"), 2.0, "the output has no duration"},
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
  // An unknown, NaN or zero source length passes the check above but must stop a deletion, since
  // nothing was compared.
  for (const std::optional<double> source : {std::optional<double>(), std::optional<double>(kNaN),
                                             std::optional<double>(kInf), std::optional<double>(0.0)}) {
    EXPECT_EQ(deletion_check_failure(video_lasting("2.0"), source),
              std::optional<std::string>("the durations could not be compared"));
  }
  // A fault in the output's own duration is named as such, not as a failed comparison.
  EXPECT_EQ(deletion_check_failure(video_lasting("inf"), 2.0),
            std::optional<std::string>("the output's duration is inf"));
}

}  // namespace
}  // namespace qev
