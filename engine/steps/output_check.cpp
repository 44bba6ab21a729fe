/*
 * Judges an output from its ffprobe record and a few durations, opening no file and keeping no
 * state. output_check_failure is the base test, which the other two verdicts build on.
 * output_verdict runs it first and, when it fails on length alone, uses the encoder's last
 * position to tell a source that ended early from an output that was cut. deletion_check_failure
 * is stricter: it also refuses when the source's duration is unknown.
 */
#include "engine/steps/output_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json_numbers.h"
#include "engine/probe/media_probe.h"

namespace qev {
namespace {

using nlohmann::json;

bool has_video_stream(const json& info) {
  if (!info.is_object() || !info.contains("streams") || !info.at("streams").is_array()) return false;
  const json& streams = info.at("streams");
  return std::any_of(streams.begin(), streams.end(), [](const json& stream) {
    return stream.is_object() && stream.value("codec_type", "") == "video";
  });
}

// "25/1", "30000/1001" as seconds per frame; nothing for "0/0" and the like.
std::optional<double> frame_seconds(const json& stream, const char* key) {
  if (!stream.contains(key) || !stream.at(key).is_string()) return std::nullopt;
  const auto& rate = stream.at(key).get_ref<const std::string&>();
  const std::size_t slash = rate.find('/');
  if (slash == std::string::npos) return std::nullopt;
  double frames = 0;
  double seconds = 0;
  const char* text = rate.data();
  if (std::from_chars(text, text + slash, frames).ec != std::errc() ||
      std::from_chars(text + slash + 1, text + rate.size(), seconds).ec != std::errc()) {
    return std::nullopt;
  }
  // Written as negated comparisons so that a NaN, which from_chars can yield, is refused along
  // with zero and negative values.
  if (!(frames > 0) || !(seconds > 0)) return std::nullopt;
  // The text gives frames per second, so the quotient is inverted: "30000/1001" becomes
  // 1001/30000, about 0.033 s.
  return seconds / frames;
}

// How much later than the encoder's last position the output's first video
// may end: the frames held back for reordering and the last frame itself.
double reorder_lag(const json& info) {
  // at() throws when "streams" is missing, so this may run only on a record that has passed
  // has_video_stream.
  for (const json& stream : info.at("streams")) {
    if (!stream.is_object() || stream.value("codec_type", "") != "video") continue;
    std::optional<double> frame = frame_seconds(stream, "avg_frame_rate");
    if (!frame) frame = frame_seconds(stream, "r_frame_rate");
    if (!frame) return 0;
    const std::optional<long long> held_back =
        stream.contains("has_b_frames") ? probe_integer(stream.at("has_b_frames")) : std::nullopt;
    // At 25/1 with has_b_frames 2 this gives (2 + 1) * 0.04 = 0.12 s. The clamp keeps a negative
    // or absurd count from distorting the allowance.
    return static_cast<double>(std::clamp(held_back.value_or(0), 0LL, 16LL) + 1) * *frame;
  }
  return 0;
}

}  // namespace

// The 0.15 s floor applies to sources of up to 30 s; beyond that 0.5 % takes over, so 7200 s
// allows 36 s.
double duration_tolerance(double source_seconds) { return std::max(0.005 * source_seconds, 0.15); }

bool is_usable_duration(std::optional<double> seconds) {
  return seconds.has_value() && std::isfinite(*seconds) && *seconds > 0;
}

std::optional<double> container_duration(const json& full_info) {
  if (!full_info.is_object() || !full_info.contains("format")) return std::nullopt;
  const json& format = full_info.at("format");
  if (!format.is_object() || !format.contains("duration")) return std::nullopt;
  const json& value = format.at("duration");
  if (value.is_number()) return json_number_as<double>(value);
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole string must be a number: "N/A" and "12.5s" both give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return seconds;
}

std::optional<std::string> output_check_failure(const json& output_info, std::optional<double> source_duration) {
  if (!has_video_stream(output_info)) return "the output does not probe as a video";
  const std::optional<double> output_duration = container_duration(output_info);
  if (!output_duration) return "the output has no duration";
  if (!is_usable_duration(output_duration)) return fmt::format("the output's duration is {}", *output_duration);
  // Without a usable source duration there is nothing to compare, and the output passes on its own
  // merits. output_verdict relies on this by passing nullopt to repeat just the tests before this
  // line.
  if (!is_usable_duration(source_duration)) return std::nullopt;
  if (std::fabs(*output_duration - *source_duration) > duration_tolerance(*source_duration)) {
    return fmt::format("the output lasts {:.2f} s, the source {:.2f} s", *output_duration, *source_duration);
  }
  return std::nullopt;
}

OutputVerdict output_verdict(const json& output_info, std::optional<double> source_duration,
                             std::optional<double> encoder_position) {
  OutputVerdict verdict;
  verdict.failure = output_check_failure(output_info, source_duration);
  // Only a video of usable length that is shorter than the declaration can
  // be the whole of a source that holds less.
  if (!verdict.failure || output_check_failure(output_info, std::nullopt)) return verdict;
  if (!is_usable_duration(source_duration) || !is_usable_duration(encoder_position)) return verdict;
  const double output = *container_duration(output_info);
  const double declared = *source_duration;
  const double read = *encoder_position;
  // An encoder that got within the tolerance of the declared end found the source as long as
  // claimed, so a short output keeps its failure: with 100 s declared, that is a position of 99.5
  // s or more.
  if (output >= declared || read >= declared - duration_tolerance(declared)) return verdict;
  const double tolerance = duration_tolerance(read);
  // With a last position of 60 s, the tolerance is 0.3 s; adding a reorder lag of 0.12 s, an
  // output of 59.7 to 60.42 s stands.
  if (output < read - tolerance || output > read + tolerance + reorder_lag(output_info)) return verdict;
  verdict.failure.reset();
  verdict.source_holds = output;
  return verdict;
}

std::optional<std::string> deletion_check_failure(const json& output_info, std::optional<double> source_duration) {
  if (auto failure = output_check_failure(output_info, source_duration)) return failure;
  if (!is_usable_duration(source_duration)) return std::string("the durations could not be compared");
  return std::nullopt;
}

}  // namespace qev
