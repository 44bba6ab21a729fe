#include "engine/probe/media_probe.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/json_numbers.h"
#include "base/process.h"
#include "base/text.h"
#include "reporting/reporter.h"

namespace qev {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ffprobe with `args`, then the file's path.
ProcessResult run_ffprobe(const std::string& ffprobe, std::vector<std::string> args, const std::string& path,
                          std::optional<std::chrono::milliseconds> limit, const std::atomic<bool>* cancel) {
  ProcessOptions options;
  options.argv.reserve(args.size() + 2);
  options.argv.push_back(ffprobe);
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.argv.push_back(path_argument(path));
  options.time_limit = limit;
  options.cancel = cancel;
  return run_process(options);
}

// The one-line reason a probe process gave no usable output.
std::string process_failure(const ProcessResult& r, std::chrono::milliseconds limit) {
  switch (r.outcome) {
    case ProcessResult::Outcome::FailedToStart:
      return "could not start ffprobe: " + r.error;
    case ProcessResult::Outcome::TimedOut:
      return fmt::format("ffprobe timed out after {:g} seconds", static_cast<double>(limit.count()) / 1000.0);
    case ProcessResult::Outcome::Cancelled:
      return "ffprobe was stopped";
    case ProcessResult::Outcome::Signaled:
      return fmt::format("ffprobe was ended by signal {}", r.signal);
    case ProcessResult::Outcome::Exited:
      break;
  }
  return fmt::format("ffprobe exited with status {}", r.exit_code);
}

std::string first_line(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "";
  text.remove_prefix(start);
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

// A value the probe needs that is there but is no number fails the probe.
long long to_integer(const json& value, const char* key) {
  if (const auto number = probe_integer(value)) return *number;
  throw std::runtime_error(fmt::format("invalid value for {}: {}", key, value.dump()));
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::optional<double> parse_seconds(std::string_view text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return seconds;
}

// Matroska keeps a stream's length only in a tag such as "00:00:02.000000000".
std::optional<double> parse_clock(std::string_view text) {
  double total = 0;
  for (int field = 0; field < 2; ++field) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto part = parse_seconds(text.substr(0, colon));
    if (!part) return std::nullopt;
    total = total * 60 + *part;
    text.remove_prefix(colon + 1);
  }
  const auto seconds = parse_seconds(text);
  return seconds ? std::optional<double>(total * 60 + *seconds) : std::nullopt;
}

std::optional<double> stream_duration(const json& stream) {
  if (stream.contains("duration") && stream.at("duration").is_string()) {
    if (auto seconds = parse_seconds(stream.at("duration").get<std::string>())) return seconds;
  }
  const json tags = stream.value("tags", json::object());
  if (tags.is_object() && tags.contains("DURATION") && tags.at("DURATION").is_string()) {
    return parse_clock(tags.at("DURATION").get<std::string>());
  }
  return std::nullopt;
}

// The duration as ffprobe prints it ("N/A" when it has none), or nothing with
// the debug line that says why in `problem` ("" for no text at all).
std::optional<double> duration_from_text(std::string_view output, std::string& problem) {
  const std::string text = first_line(output);
  if (text.empty()) return std::nullopt;
  const std::string_view number = strip_blanks(text);
  const std::optional<double> seconds = parse_seconds(number);
  if (!seconds) {
    problem = fmt::format("Error getting video duration: could not convert string to float: '{}'", text);
    return std::nullopt;
  }
  // "nan" and "inf" read as numbers but are no duration.
  if (!std::isfinite(*seconds)) {
    problem = fmt::format("Error getting video duration: not a finite duration: '{}'", text);
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

std::optional<long long> probe_integer(const json& value) {
  if (value.is_number()) return json_number_as<long long>(value);
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  long long out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return out;
}

namespace {

// What the run needs of any stream. Numbers it cannot read are left at 0: an
// audio stream without a usable rate is exactly what the run looks for.
StreamInfo stream_info(const json& stream) {
  StreamInfo info;
  const auto integer = [&](const char* key) {
    return stream.contains(key) ? probe_integer(stream.at(key)).value_or(0) : 0;
  };
  info.index = integer("index");
  const auto text = [](const json& object, const char* key) {
    return object.is_object() && object.contains(key) && object.at(key).is_string() ? object.at(key).get<std::string>()
                                                                                    : std::string();
  };
  info.type = text(stream, "codec_type");
  info.codec = text(stream, "codec_name");
  info.sample_rate = integer("sample_rate");
  info.channels = integer("channels");
  const json disposition = stream.value("disposition", json::object());
  info.attached_pic = disposition.is_object() && disposition.contains("attached_pic") &&
                      probe_integer(disposition.at("attached_pic")).value_or(0) != 0;
  const json tags = stream.value("tags", json::object());
  info.language = text(tags, "language");
  info.title = text(tags, "title");
  return info;
}

}  // namespace

std::vector<StreamInfo> streams_from_json(const json& full_info) {
  std::vector<StreamInfo> streams;
  if (!full_info.is_object() || !full_info.contains("streams") || !full_info.at("streams").is_array()) return streams;
  for (const json& each : full_info.at("streams")) {
    if (each.is_object()) streams.push_back(stream_info(each));
  }
  return streams;
}

std::optional<ProbeInfo> probe_info_from_json(std::string_view text, std::string& error) {
  try {
    const json data = json::parse(text);
    const json& streams = data.at("streams");
    if (!streams.is_array()) throw std::runtime_error("no video stream");
    const json* first_video = nullptr;
    std::vector<StreamInfo> listed;
    for (const json& each : streams) {
      if (!each.is_object()) continue;
      listed.push_back(stream_info(each));
      if (first_video == nullptr && listed.back().type == "video") first_video = &each;
    }
    if (first_video == nullptr) throw std::runtime_error("no video stream");
    const json& stream = *first_video;
    const json format = data.contains("format") ? data.at("format") : json::object();
    ProbeInfo info;
    info.codec = stream.value("codec_name", "");
    info.width = stream.contains("width") ? to_integer(stream.at("width"), "width") : 0;
    info.height = stream.contains("height") ? to_integer(stream.at("height"), "height") : 0;
    info.bitrate = format.contains("bit_rate") ? to_integer(format.at("bit_rate"), "bit_rate") : 0;
    info.format = format.value("format_name", "Unknown");
    info.video_duration = stream_duration(stream);
    // JSON leaves out what the plain form prints as "N/A".
    const json duration = format.value("duration", json("N/A"));
    info.duration =
        duration_from_text(duration.is_string() ? duration.get<std::string>() : duration.dump(), info.duration_problem);
    info.streams = std::move(listed);
    return info;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

std::string ProbeInfo::describe() const {
  return fmt::format("{{'codec': {}, 'width': {}, 'height': {}, 'bitrate': {}, 'format': {}}}", quoted(codec), width,
                     height, bitrate, quoted(format));
}

SourceSummary summarize(const std::optional<ProbeInfo>& probe) {
  if (!probe) return SourceSummary{"?", "?x?", "?", "?"};
  SourceSummary s;
  s.codec = probe->codec;
  s.res = fmt::format("{}x{}", probe->width, probe->height);
  s.bitrate_k = probe->bitrate > 0 ? std::to_string(probe->bitrate / 1000) : "?";
  s.format = probe->format.empty() ? "?" : probe->format.substr(0, probe->format.find(','));
  return s;
}

std::string container_alias(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kAliases{{
      {"mov", "mp4"},
      {"matroska", "mkv"},
      {"mpegts", "ts"},
      {"mpegvideo", "mpg"},
      {"webm", "webm"},
      {"avi", "avi"},
      {"flv", "flv"},
      {"3gp", "3gp"},
      {"wmv", "wmv"},
  }};
  for (const auto& [from, to] : kAliases) {
    if (from == name) return std::string(to);
  }
  return std::string(name);
}

std::optional<ProbeInfo> MediaProbe::ffprobe_info(const std::string& path) const {
  // The worker waits on this probe for as long as ffprobe takes: it has no time limit.
  const ProcessResult r =
      run_ffprobe(ffprobe_path_,
                  {"-v", "error", "-show_entries",
                   "format=format_name,bit_rate,duration:stream=index,codec_type,codec_name,width,height,bit_rate,"
                   "duration,sample_rate,channels:stream_disposition=attached_pic:stream_tags=DURATION,language,title",
                   "-of", "json"},
                  path, std::nullopt, cancel_);
  std::string error;
  std::optional<ProbeInfo> info;
  if (r.outcome == ProcessResult::Outcome::FailedToStart) {
    error = process_failure(r, time_limit_);
  } else {
    info = probe_info_from_json(r.out, error);
  }
  if (!info) reporter_.debug(fmt::format("ffprobe_info error: {}", first_line(error)));
  return info;
}

nlohmann::json MediaProbe::ffprobe_full_info(const std::string& path, bool limited) const {
  const ProcessResult r =
      run_ffprobe(ffprobe_path_, {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"}, path,
                  limited ? std::optional(time_limit_) : std::nullopt, cancel_);
  if (r.outcome != ProcessResult::Outcome::Exited) return json::object();
  json data = json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  return data.is_object() ? data : json::object();
}

std::optional<double> MediaProbe::get_video_duration(const std::string& path) const {
  const ProcessResult r = run_ffprobe(ffprobe_path_,
                                      {"-v", "error", "-select_streams", "v:0", "-show_entries", "format=duration",
                                       "-of", "default=noprint_wrappers=1:nokey=1"},
                                      path, time_limit_, cancel_);
  // The whole error output, and a signal as a negative code, as the
  // reason of a failed probe reads best.
  if (r.outcome == ProcessResult::Outcome::Exited && r.exit_code != 0) {
    reporter_.debug(fmt::format("ffprobe failed with code {}: {}", r.exit_code, strip_blanks(r.err)));
    return std::nullopt;
  }
  if (r.outcome == ProcessResult::Outcome::Signaled) {
    reporter_.debug(fmt::format("ffprobe failed with code -{}: {}", r.signal, strip_blanks(r.err)));
    return std::nullopt;
  }
  if (r.outcome != ProcessResult::Outcome::Exited) {
    reporter_.debug(fmt::format("Error getting video duration: {}", process_failure(r, time_limit_)));
    return std::nullopt;
  }
  std::string problem;
  const std::optional<double> seconds = duration_from_text(r.out, problem);
  if (!problem.empty()) reporter_.debug(problem);
  return seconds;
}

bool MediaProbe::has_subtitle_stream(const std::string& path) const {
  const ProcessResult r =
      run_ffprobe(ffprobe_path_, {"-v", "error", "-print_format", "json", "-show_streams"}, path, time_limit_, cancel_);
  try {
    if (r.outcome != ProcessResult::Outcome::Exited) throw std::runtime_error(process_failure(r, time_limit_));
    if (r.exit_code != 0) {
      const std::string reason = first_line(r.err);
      throw std::runtime_error(reason.empty() ? process_failure(r, time_limit_) : reason);
    }
    const json data = json::parse(r.out);
    for (const json& stream : data.value("streams", json::array())) {
      if (stream.value("codec_type", "") == "subtitle") return true;
    }
    return false;
  } catch (const std::exception& e) {
    reporter_.debug(fmt::format("⚠️ Failed to probe subtitle file {}: {}", path, first_line(e.what())));
    return false;
  }
}

}  // namespace qev
