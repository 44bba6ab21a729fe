/*
 * Judges a finished output from its probe record and the packets counted in its streams.
 * output_check_failure holds the common rules: playable streams, a usable length, agreement with
 * the source's duration and the streams the command mapped. output_verdict runs it and may excuse
 * a short output whose source held less than declared, while deletion_check_failure adds the
 * demand that the durations could be compared at all. tail_decode_failure stands apart and has
 * ffmpeg decode the file's end. The checks return a reason as text, and nothing when the output
 * passes.
 */
#include "engine/steps/output_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>

#include "base/file_ops.h"
#include "base/json_numbers.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/probe/media_probe.h"

namespace qev {
namespace {

using nlohmann::json;

// A film, not a cover picture alone.
bool has_video_stream(const json& info) {
  return std::ranges::any_of(streams_from_json(info),
                             [](const StreamInfo& s) { return s.type == "video" && !s.attached_pic; });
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
  // Written as !(x > 0) so that a NaN, which from_chars accepts as text, is refused along with
  // zero and negatives. "30000/1001" gives 1001 / 30000, about 0.0334 s per frame.
  if (!(frames > 0) || !(seconds > 0)) return std::nullopt;
  return seconds / frames;
}

// How much later than the encoder's last position the output's first video
// may end: the frames held back for reordering and the last frame itself.
double reorder_lag(const json& info) {
  for (const json& stream : info.at("streams")) {
    if (probe_text(stream, "codec_type") != "video") continue;
    std::optional<double> frame = frame_seconds(stream, "avg_frame_rate");
    if (!frame) frame = frame_seconds(stream, "r_frame_rate");
    if (!frame) return 0;
    const std::optional<long long> held_back =
        stream.contains("has_b_frames") ? probe_integer(stream.at("has_b_frames")) : std::nullopt;
    // The one added is the last frame itself. At 25 frames per second with has_b_frames 2 this is
    // (2 + 1) * 0.04 = 0.12 s. The clamp to 0..16 keeps an odd value in the record from widening
    // the accepted range without bound.
    return static_cast<double>(std::clamp(held_back.value_or(0), 0LL, 16LL) + 1) * *frame;
  }
  return 0;
}

// The streams that play over time: a cover picture is one frame at most, and
// in Matroska an attachment without any packet.
bool is_video_or_audio(const StreamInfo& stream) {
  return (stream.type == "video" && !stream.attached_pic) || stream.type == "audio";
}

// Why one of the output's video or audio streams cannot be played, or nothing.
std::optional<std::string> unplayable_stream(const OutputContent& output, const StreamInfo& stream) {
  const std::string& codec = stream.codec;
  // The codec is tested first because the later messages name it.
  if (codec.empty() || codec == "unknown" || codec == "none") {
    return fmt::format("its {} stream {} has no codec ffprobe knows", stream.type, stream.index);
  }
  if (stream.type == "audio" && (stream.channels <= 0 || stream.sample_rate <= 0)) {
    return fmt::format("its audio stream {} ({}) has no channels or no sample rate", stream.index, codec);
  }
  // A stream may be listed in the header and still have no packets, or no entry in the packet
  // counts at all; both mean there is nothing to play.
  const auto content = output.streams.find(stream.index);
  if (content == output.streams.end() || content->second.packets == 0) {
    return fmt::format("its {} stream {} ({}) holds no packets", stream.type, stream.index, codec);
  }
  return std::nullopt;
}

// Why one of the output's video or audio streams cannot be played, or nothing.
std::optional<std::string> first_unplayable(const OutputContent& output) {
  for (const StreamInfo& stream : streams_from_json(output.record)) {
    if (!is_video_or_audio(stream)) continue;
    if (auto unplayable = unplayable_stream(output, stream)) return unplayable;
  }
  return std::nullopt;
}

// Why the output does not hold what its command mapped, or nothing.
std::optional<std::string> missing_streams(const OutputContent& output, const MappedStreams& mapped) {
  MappedStreams held{0, 0, 0, 0, 0};
  for (const StreamInfo& stream : streams_from_json(output.record)) {
    if (stream.type == "video" && stream.attached_pic) ++held.cover;
    if (stream.type == "video" && !stream.attached_pic) ++held.video;
    if (stream.type == "audio") ++held.audio;
    if (stream.type == "subtitle") ++held.subtitle;
    if (stream.type == "attachment") ++held.attachment;
  }
  const auto lacks = [](long long wanted, long long has, std::string_view what) -> std::optional<std::string> {
    // More streams than mapped is no failure, only fewer. With 2 audio streams mapped and 1 held,
    // the reason reads "it holds 1 of the 2 audio stream(s) its command mapped".
    if (has >= wanted) return std::nullopt;
    return fmt::format("it holds {} of the {} {} its command mapped", has, wanted, what);
  };
  if (auto lacking = lacks(mapped.video, held.video, "video stream(s)")) return lacking;
  if (auto lacking = lacks(mapped.audio, held.audio, "audio stream(s)")) return lacking;
  if (auto lacking = lacks(mapped.subtitle, held.subtitle, "subtitle stream(s)")) return lacking;
  if (auto lacking = lacks(mapped.attachment, held.attachment, "attachment(s)")) return lacking;
  return lacks(mapped.cover, held.cover, "cover picture(s)");
}

// The output's start, as the container gives it: a time before zero (audio
// priming) counts as zero.
double start_time_of(const json& record) {
  if (!record.contains("format") || !record.at("format").is_object()) return 0.0;
  const json& format = record.at("format");
  if (!format.contains("start_time") || !format.at("start_time").is_string()) return 0.0;
  const std::optional<double> start = parse_seconds(format.at("start_time").get_ref<const std::string&>());
  return start && std::isfinite(*start) && *start > 0 ? *start : 0.0;
}

}  // namespace

// Half a percent of the length, but at least 0.15 s: the floor applies up to 30 s, and a source of
// 7200 s is allowed 36 s.
double duration_tolerance(double source_seconds) { return std::max(0.005 * source_seconds, 0.15); }

bool is_usable_duration(std::optional<double> seconds) {
  return seconds.has_value() && std::isfinite(*seconds) && *seconds > 0;
}

std::optional<double> container_duration(const json& full_info) {
  if (!full_info.is_object() || !full_info.contains("format")) return std::nullopt;
  const json& format = full_info.at("format");
  if (!format.is_object() || !format.contains("duration")) return std::nullopt;
  const json& value = format.at("duration");
  // The duration may be a number or a string. A string must parse to its last character, so
  // "12.5s" gives nothing, but "inf" and "nan" do parse, which is why callers still put the result
  // through is_usable_duration.
  if (value.is_number()) return json_number_as<double>(value);
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return seconds;
}

// Measures by the packets rather than the header: the latest end among video and audio streams,
// less the container's start. Ends of 61.4 and 61.5 with a start of 1.4 give 60.1 s. Streams
// without a finite end are passed over, and nothing is returned when none has one.
std::optional<double> content_length(const OutputContent& output) {
  std::optional<double> latest;
  for (const StreamInfo& stream : streams_from_json(output.record)) {
    if (!is_video_or_audio(stream)) continue;
    const auto content = output.streams.find(stream.index);
    if (content == output.streams.end() || !content->second.end || !std::isfinite(*content->second.end)) continue;
    if (!latest || *content->second.end > *latest) latest = content->second.end;
  }
  if (!latest) return std::nullopt;
  return *latest - start_time_of(output.record);
}

std::optional<std::string> output_check_failure(const OutputContent& output, std::optional<double> source_duration,
                                                const MappedStreams& mapped) {
  const json& info = output.record;
  if (!has_video_stream(info)) return "the output does not probe as a video";
  const std::optional<double> header_duration = container_duration(info);
  if (!header_duration) return "the output has no duration";
  if (!is_usable_duration(header_duration)) return fmt::format("the output's duration is {}", *header_duration);
  if (auto unplayable = first_unplayable(output)) return "the output is incomplete: " + *unplayable;
  const std::optional<double> length = content_length(output);
  if (!is_usable_duration(length)) return std::string("the output holds no timed video or audio");
  // An unknown or unusable source duration leaves this comparison out rather than failing the
  // output; deletion_check_failure depends on that and asks for the duration itself.
  if (is_usable_duration(source_duration) &&
      std::fabs(*length - *source_duration) > duration_tolerance(*source_duration)) {
    return fmt::format("the output lasts {:.2f} s, the source {:.2f} s", *length, *source_duration);
  }
  if (auto missing = missing_streams(output, mapped)) return "the output is incomplete: " + *missing;
  return std::nullopt;
}

OutputVerdict output_verdict(const OutputContent& output, std::optional<double> source_duration,
                             std::optional<double> encoder_position, const MappedStreams& mapped) {
  OutputVerdict verdict;
  verdict.failure = output_check_failure(output, source_duration, mapped);
  // Only a whole video of usable length that is shorter than the declaration
  // can be the whole of a source that holds less.
  if (!verdict.failure || output_check_failure(output, std::nullopt, mapped)) return verdict;
  if (!is_usable_duration(source_duration) || !is_usable_duration(encoder_position)) return verdict;
  const double length = *content_length(output);
  const double declared = *source_duration;
  const double read = *encoder_position;
  // An encoder that got to within tolerance of the declared end read a source as long as declared,
  // so a short output then really lost something.
  if (length >= declared || read >= declared - duration_tolerance(declared)) return verdict;
  const double tolerance = duration_tolerance(read);
  // The output must agree with what the encoder read. Declared 100 s, read to 60 s, length 60.1 s:
  // 60 is below 99.5, and 60.1 lies between 59.7 and 60.3 plus the reorder lag, so the failure is
  // lifted and source_holds becomes 60.1.
  if (length < read - tolerance || length > read + tolerance + reorder_lag(output.record)) return verdict;
  verdict.failure.reset();
  verdict.source_holds = length;
  return verdict;
}

std::optional<std::string> deletion_check_failure(const OutputContent& output, std::optional<double> source_duration) {
  if (auto failure = output_check_failure(output, source_duration)) return failure;
  // Stricter than the plain check, which accepts an output whose source duration is unknown: a
  // source is not given up on a comparison that never took place.
  if (!is_usable_duration(source_duration)) return std::string("the durations could not be compared");
  return std::nullopt;
}

// Decodes the last ten seconds ("-sseof -10") and discards the result through the null muxer. The
// "?" in both maps lets a file without video or without audio through instead of failing on the
// missing stream.
std::optional<std::string> tail_decode_failure(const std::string& ffmpeg_path, const std::string& output,
                                               const std::atomic<bool>* cancel) {
  ProcessOptions options;
  // "V": video that is not a cover picture. "-map 0" would fail on any
  // subtitle stream; without -xerror ffmpeg exits 0 after decoding errors.
  options.argv = {ffmpeg_path,           "-nostdin", "-v",   "error", "-xerror", "-sseof", "-10",  "-i",
                  path_argument(output), "-map",     "0:V?", "-map",  "0:a?",    "-f",     "null", "-"};
  // At this log level ffmpeg's errors go to stderr; merged into the output, they are what `said`
  // takes its first line from.
  options.merge_stderr = true;
  options.time_limit = content_probe_limit(file_size_of(output).value_or(0));
  options.cancel = cancel;
  const ProcessResult r = run_process(options);
  const std::string said = first_line(strip_blanks(r.out));
  switch (r.outcome) {
    case ProcessResult::Outcome::FailedToStart:
      return "ffmpeg could not be started to decode it: " + r.error;
    case ProcessResult::Outcome::TimedOut:
      return fmt::format("decoding its end took longer than {} s",
                         std::chrono::duration_cast<std::chrono::seconds>(*options.time_limit).count());
    case ProcessResult::Outcome::Cancelled:
      return std::string("decoding its end was stopped");
    case ProcessResult::Outcome::Signaled:
      return fmt::format("ffmpeg was ended by signal {} while decoding its end", r.signal);
    case ProcessResult::Outcome::Exited:
      break;
  }
  // Any message counts as a failure, even with exit status 0, and is preferred to the status
  // because it says more.
  if (!said.empty()) return "its end does not decode: " + said;
  if (r.exit_code != 0) return fmt::format("decoding its end failed with status {}", r.exit_code);
  return std::nullopt;
}

}  // namespace qev
