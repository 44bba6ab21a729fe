/*
 * Judges from ffprobe's JSON whether a finished encode is a playable video of about the source's
 * length. output_check_failure is the general check and deletion_check_failure adds a stricter
 * demand for when the source is to be deleted. Both return the reason for a failure, so an empty
 * optional means the check passed.
 */
#include "engine/output_check.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "engine/json_numbers.h"

namespace qev {
namespace {

using nlohmann::json;

bool has_video_stream(const json& info) {
  if (!info.is_object() || !info.contains("streams") || !info.at("streams").is_array()) return false;
  for (const json& stream : info.at("streams")) {
    if (stream.is_object() && stream.value("codec_type", "") == "video") return true;
  }
  return false;
}

}  // namespace

double duration_tolerance(double source_seconds) { return std::max(0.005 * source_seconds, 0.15); }

// Parsed text such as "nan" or "inf" can become a double, so being present is not enough.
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
  // Partly numeric text is refused, so "12.5x" counts as no duration.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return seconds;
}

std::optional<std::string> output_check_failure(const json& output_info, std::optional<double> source_duration) {
  if (!has_video_stream(output_info)) return "the output does not probe as a video";
  const std::optional<double> output_duration = container_duration(output_info);
  if (!output_duration) return "the output has no duration";
  if (!is_usable_duration(output_duration)) return fmt::format("the output's duration is {}", *output_duration);
  // An unknown source length passes here without a comparison; deletion_check_failure turns that
  // same case into a failure.
  if (!is_usable_duration(source_duration)) return std::nullopt;
  // For a 600 s source, an output of 597.5 s passes and one of 596 s fails.
  if (std::fabs(*output_duration - *source_duration) > duration_tolerance(*source_duration)) {
    return fmt::format("the output lasts {:.2f} s, the source {:.2f} s", *output_duration, *source_duration);
  }
  return std::nullopt;
}

std::optional<std::string> deletion_check_failure(const json& output_info, std::optional<double> source_duration) {
  if (auto failure = output_check_failure(output_info, source_duration)) return failure;
  if (!is_usable_duration(source_duration)) return std::string("the durations could not be compared");
  return std::nullopt;
}

}  // namespace qev
