#include "engine/steps/encode_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <regex>
#include <thread>

#include "base/process.h"
#include "base/test_lengths.h"
#include "base/text.h"
#include "engine/steps/output_check.h"
#include "engine/steps/partial_output.h"
#include "engine/steps/run_state.h"
#include "reporting/reporter.h"

namespace qev {
namespace {

bool mentions_trouble(std::string_view lower) {
  return lower.find("subtitles") != std::string::npos || lower.find("error") != std::string::npos ||
         lower.find("fail") != std::string::npos;
}

// The number after "name=" (blanks allowed after the sign), as ffmpeg writes
// its statistics; nothing for "N/A" and the like.
std::optional<double> stat_field(std::string_view line, std::string_view name) {
  const std::size_t at = line.find(name);
  if (at == std::string_view::npos) return std::nullopt;
  // In "speed= 1.5x" the blank is skipped and the digits end at "x", giving 1.5. "N/A" has no
  // digit at the start and gives nothing.
  std::size_t i = at + name.size();
  while (i < line.size() && line[i] == ' ') ++i;
  const std::size_t start = i;
  while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '.')) ++i;
  if (i == start) return std::nullopt;
  try {
    // stod throws on a lone "." and on a number too large for a double; both count as no value.
    return std::stod(std::string(line.substr(start, i - start)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <std::size_t N>
bool contains_any(std::string_view lower, const std::array<std::string_view, N>& words) {
  return std::ranges::any_of(words, [&](std::string_view word) { return lower.find(word) != std::string_view::npos; });
}

// What ffmpeg lists of its inputs and outputs, where any word may stand in a
// name or a tag ("title           : Error 404").
bool is_listing(std::string_view line) {
  static const std::regex kMetadata(R"(^[A-Za-z0-9_.\-]+\s+: )");
  for (const std::string_view head : {"Input #", "Output #", "Stream #", "Duration:", "Metadata:", "Chapter #"}) {
    if (line.starts_with(head)) return true;
  }
  return std::regex_search(line.begin(), line.end(), kMetadata);
}

// ffmpeg's statistics line, with or without a time: "frame=… size=…
// time=00:00:04.00 bitrate=… speed=…".
bool is_statistics_line(std::string_view line) {
  return line.find("time=") != std::string_view::npos && line.find("bitrate=") != std::string_view::npos;
}

constexpr std::array<std::string_view, 16> kErrorWords{
    "error",           "failed",        "not found",         "invalid",     "could not",     "cannot",
    "unable",          "no such",       "permission denied", "unsupported", "not supported", "unknown encoder",
    "unknown decoder", "no space left", "too large",         "exceeded"};
constexpr std::array<std::string_view, 11> kWriteFailureWords{"error writing",
                                                              "error closing file",
                                                              "no space left on device",
                                                              "input/output error",
                                                              "i/o error",
                                                              "disk quota exceeded",
                                                              "file too large",
                                                              "av_interleaved_write_frame()",
                                                              "error submitting a packet to the muxer",
                                                              "error muxing a packet",
                                                              "could not write header"};

// What one of ffmpeg's lines says of trouble, from one lower-case copy: a
// verbose ffmpeg prints thousands of lines a second. The words come first,
// the costlier look at whether the line is a listing only when one is there.
struct LineTrouble {
  bool write_failure = false;
  bool error = false;
  bool subtitle_related = false;  // the folder scan's mark in the debug log
};
LineTrouble trouble_in(std::string_view line) {
  const std::string lower = to_lower_ascii(line);
  const bool write_words = contains_any(lower, kWriteFailureWords);
  const bool error_words = contains_any(lower, kErrorWords);
  const bool listing = (write_words || error_words) && is_listing(line);
  return {write_words && !listing, error_words && !listing, mentions_trouble(lower)};
}

}  // namespace

bool reports_error(std::string_view line) { return trouble_in(line).error; }

bool reports_write_failure(std::string_view line) { return trouble_in(line).write_failure; }

std::chrono::milliseconds stall_minute() {
  static const std::chrono::milliseconds minute =
      test_seconds_from_environment("QEV_TEST_SECONDS_PER_MINUTE", 1).value_or(std::chrono::minutes(1));
  return minute;
}

std::optional<EncodeProgress> parse_encode_progress(std::string_view line, std::optional<double> duration) {
  const std::optional<double> encoded = parse_progress_seconds(line);
  if (!encoded) return std::nullopt;
  EncodeProgress progress;
  progress.encoded_seconds = *encoded;
  if (duration && *duration > 0) {
    progress.duration = duration;
    progress.percent = std::min(100.0, *encoded / *duration * 100.0);
  }
  progress.fps = stat_field(line, " fps=");
  progress.speed = stat_field(line, "speed=");
  progress.frames = stat_field(line, "frame=");
  return progress;
}

std::string_view skip_reason_name(SkipReason reason) {
  // There is no default label, so a compiler that warns about switches can point out a reason
  // added later without a name.
  switch (reason) {
    case SkipReason::SkipRules:
      return "skip rules";
    case SkipReason::OutputExists:
      return "output exists";
    case SkipReason::ClaimedElsewhere:
      return "claimed by another worker";
    case SkipReason::OutputLarger:
      return "output larger than source";
  }
  return "";
}

std::optional<double> parse_progress_seconds(std::string_view line) {
  // A verbose encoder prints thousands of lines a second that hold no time;
  // they are passed over before the expression is tried.
  if (line.find("time=") == std::string_view::npos) return std::nullopt;
  // Static, so the expression is compiled once and not for each line. "time=00:01:02.50" gives 60
  // + 2 + 0.5 = 62.5 seconds; "time=N/A" and negative times do not match.
  static const std::regex kTime(R"(time=(\d+):(\d+):(\d+)\.(\d+))");
  std::cmatch m;
  if (!std::regex_search(line.data(), line.data() + line.size(), m, kTime)) return std::nullopt;
  // Digits beyond what a double holds make no time (and must not throw).
  const auto number = [](const std::string& digits) -> std::optional<double> {
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
    return value;
  };
  const std::optional<double> hours = number(m[1].str());
  const std::optional<double> minutes = number(m[2].str());
  const std::optional<double> seconds = number(m[3].str());
  // The digits after the point are a fraction however many there are.
  const std::optional<double> fraction = number("0." + m[4].str());
  if (!hours || !minutes || !seconds || !fraction) return std::nullopt;
  const double total = *hours * 3600 + *minutes * 60 + *seconds + *fraction;
  if (!std::isfinite(total)) return std::nullopt;
  return total;
}

struct EncodeRunner::LineWatch {
  using Clock = std::chrono::steady_clock;
  // The last sign of life, and the furthest position ffmpeg's statistics gave.
  Clock::time_point alive_at = Clock::now();
  std::optional<double> furthest;
  std::string last_error;
  Clock::time_point hours_looked_at{};
};

bool EncodeRunner::held(LineWatch& watch, bool look_now) const {
  bool outside = false;
  const LineWatch::Clock::time_point now = LineWatch::Clock::now();
  if (hours_ != nullptr && (look_now || now - watch.hours_looked_at >= kPausePoll)) {
    watch.hours_looked_at = now;
    outside = !hours_->open();
  }
  return outside || control_.paused;
}

bool EncodeRunner::sit_out_hold(ChildProcess& child, LineWatch& watch) const {
  const LineWatch::Clock::time_point held_at = LineWatch::Clock::now();
  child.suspend();
  // The hours are looked at during a pause of the user's too, so that their
  // end and start are said as they come.
  while (!control_.force_stopping && held(watch, true)) std::this_thread::sleep_for(kPausePoll);
  if (control_.force_stopping) return false;
  child.resume();
  watch.alive_at += LineWatch::Clock::now() - held_at;
  return true;
}

void EncodeRunner::take_line(std::string_view raw, std::optional<double> duration, LineWatch& watch,
                             EncodeResult& result) const {
  const std::string_view line = strip_blanks(raw);
  const LineTrouble trouble = trouble_in(line);
  if (trouble.write_failure && result.write_failure.empty()) result.write_failure = line;
  // ffmpeg's closing "Conversion failed!" says less than the line before it.
  if (trouble.error && (watch.last_error.empty() || line != "Conversion failed!")) watch.last_error = line;
  if (!is_statistics_line(line)) {
    watch.alive_at = LineWatch::Clock::now();
  } else if (const std::optional<double> position = parse_progress_seconds(line);
             position && (!watch.furthest || *position > *watch.furthest)) {
    watch.furthest = position;
    watch.alive_at = LineWatch::Clock::now();
  }
  if (texts_of(kind_).marks_subtitle_trouble && trouble.subtitle_related) {
    reporter_.debug(fmt::format("{}⚠️ FFmpeg (sub-related): {}", line_tag_, line));
  } else if (line_tag_.empty()) {
    reporter_.debug(line);
  } else {
    reporter_.debug(line_tag_ + std::string(line));
  }
  if (const std::optional<EncodeProgress> progress = parse_encode_progress(line, duration)) {
    result.last_position = progress->encoded_seconds;
    if (is_usable_duration(duration)) {
      reporter_.set_file_progress(std::min(100.0, progress->encoded_seconds / *duration * 100.0));
    }
    if (events_) {
      EncodeProgress told = *progress;
      if (file_began_) {
        told.file_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *file_began_).count();
      }
      events_->encode_progress(events_source_, told);
    }
  }
}

namespace {

// How the encode ended, once its child has: a force stop and a stall say it
// themselves; otherwise only a clean exit that wrote an output and reported
// no failed write is a success.
void settle_outcome(EncodeResult& result, const ProcessResult& ended, const std::string& output_file,
                    const std::string& last_error) {
  // run_into creates the temporary file before ffmpeg starts, so "the output
  // exists" means ffmpeg wrote something into it.
  struct stat info {};
  const bool wrote_output = stat(output_file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
  result.ffmpeg_said = result.write_failure.empty() ? last_error : result.write_failure;
  if (result.encoder_killed) {
    result.outcome = EncodeResult::Outcome::ForceStopped;
  } else if (result.stalled) {
    result.outcome = EncodeResult::Outcome::Failure;
  } else if (ended.exited_with(0) && wrote_output && result.write_failure.empty()) {
    result.outcome = EncodeResult::Outcome::Success;
  }
}

}  // namespace

EncodeResult EncodeRunner::run(const std::vector<std::string>& command, const std::string& output_file,
                               std::optional<double> duration) const {
  EncodeResult result;
  ProcessOptions options;
  options.argv = command;
  options.merge_stderr = true;
  options.low_priority = low_priority_;
  Expected<ChildProcess> child = ChildProcess::start(options);
  if (!child) {
    result.error = child.error();
    result.not_started = true;
    return result;
  }

  using Clock = LineWatch::Clock;
  LineWatch watch;
  const auto kill_for_force_stop = [&] {
    reporter_.log(texts_of(kind_).killing_encoder);
    child->kill();
    result.encoder_killed = true;
    return false;
  };
  const bool watch_for_stalls = stall_limit_ > std::chrono::milliseconds::zero();
  bool ended_before_silence = false;  // the child had ended at the last silent tick
  // False once the encode has to end. A paused encoder is stopped as a whole
  // and still killed by a force stop; its pause is no silence of its own.
  const auto watch_controls = [&] {
    if (control_.force_stopping) return kill_for_force_stop();
    if (held(watch, false) && !sit_out_hold(*child, watch)) return kill_for_force_stop();
    if (watch_for_stalls && Clock::now() - watch.alive_at >= stall_limit_) {
      reporter_.debug(fmt::format("{}ffmpeg made no progress for {} s: killing it.", line_tag_,
                                  std::chrono::duration_cast<std::chrono::seconds>(stall_limit_).count()));
      child->kill();
      result.stalled = true;
      return false;
    }
    return true;
  };
  child->read_lines(
      [&](std::string_view raw) {
        take_line(raw, duration, watch, result);
        return watch_controls();
      },
      [&] {
        // Ended, with a descendant that keeps the pipe open: its output is
        // not ffmpeg's to wait for, and what is left of the group goes. Only
        // after a silent tick since the end was seen, so that the last lines
        // ffmpeg wrote before it ended are read first.
        if (child->has_ended()) {
          if (ended_before_silence) {
            child->kill();
            return false;
          }
          ended_before_silence = true;
        }
        return watch_controls();
      });
  settle_outcome(result, child->wait(), output_file, watch.last_error);
  return result;
}

EncodeResult EncodeRunner::run_into(const CommandFor& command_for, const std::string& output_file,
                                    std::optional<double> duration, const OutputCheck& check) const {
  EncodeResult result;
  // Hours that ended since the file began: its encode waits for them.
  if (hours_ != nullptr && !hours_->wait_until_open([this] { return control_.force_stopping.load(); })) {
    result.outcome = EncodeResult::Outcome::ForceStopped;
    return result;
  }
  const StalePartials stale = remove_stale_partials(output_file);
  for (const std::string& path : stale.removed) {
    reporter_.debug("🧹 Removed the unfinished output of an earlier encode: " + path);
  }
  for (const std::string& path : stale.left_alone) {
    reporter_.debug("🧹 Left alone " + path +
                    ": it is named like an unfinished output, but this program did not make it");
  }
  PartialOutput partial(output_file);
  if (Expected<void> created = partial.create(); !created) {
    result.error = std::move(created.error());
    return result;
  }
  if (!partial.unrecorded_reason().empty()) {
    reporter_.debug("🧹 No record of " + partial.path() + " (" + partial.unrecorded_reason() +
                    "): should the program be killed, it stays where it is");
  }
  result = run(command_for(partial.path()), partial.path(), duration);
  if (result.outcome != EncodeResult::Outcome::Success) return result;
  if (check.verify) {
    if (const std::optional<std::string> failure = check.verify(partial.path(), result.last_position)) {
      // A check cut short by a force stop says nothing about the output.
      if (control_.force_stopping) {
        result.outcome = EncodeResult::Outcome::ForceStopped;
        return result;
      }
      reporter_.log("⚠️ Output failed verification: " + *failure);
      result.outcome = EncodeResult::Outcome::Failure;
      return result;
    }
  }
  if (check.keep && !check.keep(partial.path())) {
    result.outcome = EncodeResult::Outcome::Discarded;
    return result;
  }
  if (Expected<void> committed = partial.commit(check.modification_time); !committed) {
    result.error = std::move(committed.error());
    result.outcome = EncodeResult::Outcome::Failure;
  }
  return result;
}

}  // namespace qev
