/*
 * Runs ffprobe as a child process and turns its output into stream facts, a whole JSON report, a
 * duration or a yes/no about subtitles. Each MediaProbe method builds its own argument list,
 * passes it through run_ffprobe and reads the captured text. A failed probe comes back as nullopt,
 * an empty object or false, and where a reason is logged it goes to the reporter's debug output.
 * The free functions beside them turn probe results into short text for display.
 */
#include "engine/media_probe.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <utility>

#include "engine/process.h"
#include "reporting/reporter.h"

namespace qev {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// process_failure spells this limit out as "5 seconds", so the two must change together.
constexpr auto kProbeTimeLimit = 5s;

// The program path goes in first as argv[0] and the arguments follow, one entry each, so a path
// with spaces needs no quoting. A limit of nullopt lets the process run as long as it likes.
ProcessResult run_ffprobe(const std::string& ffprobe, std::vector<std::string> args,
                          std::optional<std::chrono::milliseconds> limit) {
  ProcessOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(ffprobe);
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.time_limit = limit;
  return run_process(options);
}

// The one-line reason a probe process gave no usable output.
std::string process_failure(const ProcessResult& r) {
  // Callers may pass a result that did exit: that case leaves the switch and is described by its
  // exit status.
  switch (r.outcome) {
    case ProcessResult::Outcome::FailedToStart:
      return "could not start ffprobe: " + r.error;
    case ProcessResult::Outcome::TimedOut:
      return "ffprobe timed out after 5 seconds";
    case ProcessResult::Outcome::Signaled:
      return fmt::format("ffprobe was ended by signal {}", r.signal);
    case ProcessResult::Outcome::Exited:
      break;
  }
  return fmt::format("ffprobe exited with status {}", r.exit_code);
}

// Leading blanks and empty lines are passed over first, so "\n\n12.5\r\n" gives "12.5". Text that
// is only blanks gives an empty string, and trailing spaces on the line stay.
std::string first_line(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "";
  text.remove_prefix(start);
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

// A value the probe needs that is there but is no number fails the probe.
long long to_integer(const json& value, const char* key) {
  // The exception ends in the catch of ffprobe_info, which fails the whole probe instead of
  // reporting a made-up size or bitrate.
  if (const auto number = probe_integer(value)) return *number;
  throw std::runtime_error(fmt::format("invalid value for {}: {}", key, value.dump()));
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// ffprobe's JSON gives width and height as numbers but bit_rate as a quoted string, so both forms
// are accepted.
std::optional<long long> probe_integer(const json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  long long out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole string has to be consumed: "2500000" passes, while "2500k", " 25" and a number too
  // large for long long give nullopt.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return out;
}

std::string ProbeInfo::describe() const {
  return fmt::format("{{'codec': {}, 'width': {}, 'height': {}, 'bitrate': {}, 'format': {}}}", quoted(codec), width,
                     height, bitrate, quoted(format));
}

// Without a probe every field is a question mark. Otherwise a bitrate of 2500000 shows as "2500",
// zero or less shows as "?", and a format list such as "mov,mp4,m4a" is cut to its first name,
// "mov".
SourceSummary summarize(const std::optional<ProbeInfo>& probe) {
  if (!probe) return SourceSummary{"?", "?x?", "?", "?"};
  SourceSummary s;
  s.codec = probe->codec;
  s.res = fmt::format("{}x{}", probe->width, probe->height);
  s.bitrate_k = probe->bitrate > 0 ? std::to_string(probe->bitrate / 1000) : "?";
  s.format = probe->format.empty() ? "?" : probe->format.substr(0, probe->format.find(','));
  return s;
}

// Only an exact, lower-case name is translated: "matroska" becomes "mkv", but a whole list such as
// "matroska,webm" matches no entry and comes back unchanged.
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
  const ProcessResult r = run_ffprobe(
      ffprobe_path_,
      {"-v", "error", "-select_streams", "v:0", "-show_entries", "format=format_name,bit_rate:stream=codec_name,width,height,bit_rate",
       "-of", "json", path},
      std::nullopt);
  try {
    // Only a failed start is singled out here; after any other ending the output itself decides,
    // because text that is not JSON makes the parse below throw.
    if (r.outcome == ProcessResult::Outcome::FailedToStart) throw std::runtime_error(process_failure(r));
    const json data = json::parse(r.out);
    const json& streams = data.at("streams");
    // With v:0 selected, a readable file that has no video gives an empty stream list, which
    // counts as a failed probe.
    if (!streams.is_array() || streams.empty()) throw std::runtime_error("no video stream");
    const json& stream = streams.at(0);
    // An empty object stands in for a missing format section, so the reads below fall back to
    // their defaults.
    const json format = data.contains("format") ? data.at("format") : json::object();
    ProbeInfo info;
    info.codec = stream.value("codec_name", "");
    // A missing size is recorded as 0, which should_skip_encoding takes as unknown; a size that is
    // present but not a number fails the probe.
    info.width = stream.contains("width") ? to_integer(stream.at("width"), "width") : 0;
    info.height = stream.contains("height") ? to_integer(stream.at("height"), "height") : 0;
    // This is the bitrate of the whole container, audio included.
    info.bitrate = format.contains("bit_rate") ? to_integer(format.at("bit_rate"), "bit_rate") : 0;
    info.format = format.value("format_name", "Unknown");
    return info;
  } catch (const std::exception& e) {
    reporter_.debug(fmt::format("ffprobe_info error: {}", first_line(e.what())));
    return std::nullopt;
  }
}

nlohmann::json MediaProbe::ffprobe_full_info(const std::string& path) const {
  const ProcessResult r = run_ffprobe(
      ffprobe_path_, {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path}, kProbeTimeLimit);
  // The exit status is not consulted, only whether the process ran to its end. The empty object
  // returned on failure has no streams, so output_check_failure rejects it.
  if (r.outcome != ProcessResult::Outcome::Exited) return json::object();
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so takes
  // the same way out as a failure.
  json data = json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  return data.is_object() ? data : json::object();
}

std::optional<double> MediaProbe::get_video_duration(const std::string& path) const {
  const ProcessResult r = run_ffprobe(ffprobe_path_,
                                      {"-v", "error", "-select_streams", "v:0", "-show_entries", "format=duration", "-of",
                                       "default=noprint_wrappers=1:nokey=1", path},
                                      kProbeTimeLimit);
  // A non-zero exit is handled apart from the other failures because ffprobe then explains itself
  // on stderr, which says more than the status alone.
  if (r.outcome == ProcessResult::Outcome::Exited && r.exit_code != 0) {
    reporter_.debug(fmt::format("ffprobe failed with code {}: {}", r.exit_code, first_line(r.err)));
    return std::nullopt;
  }
  if (r.outcome != ProcessResult::Outcome::Exited) {
    reporter_.debug(fmt::format("Error getting video duration: {}", process_failure(r)));
    return std::nullopt;
  }
  const std::string text = first_line(r.out);
  if (text.empty()) return std::nullopt;
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Blanks after the number are tolerated since first_line keeps them; anything else, as in "N/A"
  // or "12.5s", is refused.
  const auto tail = std::string_view(end, static_cast<size_t>(text.data() + text.size() - end));
  if (ec != std::errc() || tail.find_first_not_of(" \t") != std::string_view::npos) {
    reporter_.debug(fmt::format("Error getting video duration: could not convert string to float: '{}'", text));
    return std::nullopt;
  }
  return seconds;
}

// False means either that there is no subtitle stream or that the probe failed; only the debug
// line tells them apart.
bool MediaProbe::has_subtitle_stream(const std::string& path) const {
  const ProcessResult r =
      run_ffprobe(ffprobe_path_, {"-v", "error", "-print_format", "json", "-show_streams", path}, kProbeTimeLimit);
  try {
    // Throwing brings process failures, bad exits and JSON errors to the one catch below, so they
    // are logged in the same form.
    if (r.outcome != ProcessResult::Outcome::Exited) throw std::runtime_error(process_failure(r));
    if (r.exit_code != 0) {
      const std::string reason = first_line(r.err);
      throw std::runtime_error(reason.empty() ? process_failure(r) : reason);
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
