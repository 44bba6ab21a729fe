/*
 * Starts one encoder process, relays its merged output line by line to the reporter and turns the
 * time stamps in it into a percentage. Stop and pause requests are acted on inside the line
 * callback, so they take effect when a line arrives. run_into wraps run: the command writes to the
 * path of a PartialOutput, which is committed only after a successful run.
 */
#include "engine/encode_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <thread>

#include "engine/partial_output.h"
#include "engine/process.h"
#include "engine/run_state.h"
#include "engine/text.h"
#include "reporting/reporter.h"

namespace qev {
namespace {

bool mentions_trouble(std::string_view line) {
  const std::string lower = to_lower_ascii(line);
  return lower.find("subtitles") != std::string::npos || lower.find("error") != std::string::npos ||
         lower.find("fail") != std::string::npos;
}

}  // namespace

// "time=00:01:30.50" gives 0 + 60 + 30 + 50/10^2 = 90.5. The fraction is scaled by its digit
// count, so ".5" and ".50" agree; a line without such a stamp gives nothing.
std::optional<double> parse_progress_seconds(std::string_view line) {
  static const std::regex kTime(R"(time=(\d+):(\d+):(\d+)\.(\d+))");
  std::cmatch m;
  if (!std::regex_search(line.data(), line.data() + line.size(), m, kTime)) return std::nullopt;
  const double hours = std::stod(m[1].str());
  const double minutes = std::stod(m[2].str());
  const double seconds = std::stod(m[3].str());
  const std::string fraction = m[4].str();
  return hours * 3600 + minutes * 60 + seconds + std::stod(fraction) / std::pow(10.0, static_cast<double>(fraction.size()));
}

EncodeResult EncodeRunner::run(const std::vector<std::string>& command, const std::string& output_file,
                               std::optional<double> duration) const {
  EncodeResult result;
  ProcessOptions options;
  options.argv = command;
  options.merge_stderr = true;
  std::string error;
  std::optional<ChildProcess> child = ChildProcess::start(options, error);
  if (!child) {
    result.error = error;
    return result;
  }

  // A missing or zero duration turns progress off, which also keeps the percentage below from
  // dividing by zero.
  const bool show_progress = duration && *duration > 0;
  bool force_stopped = false;
  child->read_lines([&](std::string_view raw) {
    const std::string_view line = strip_blanks(raw);
    if (kind_ == RunKind::FolderScan && mentions_trouble(line)) {
      reporter_.debug(fmt::format("⚠️ FFmpeg (sub-related): {}", line));
    } else {
      reporter_.debug(line);
    }
    if (show_progress) {
      if (const std::optional<double> encoded = parse_progress_seconds(line)) {
        // Capped because a stamp can run past the given duration: 61 s of 60 s would be 101.7.
        reporter_.set_file_progress(std::min(100.0, *encoded / *duration * 100.0));
      }
    }
    if (control_.force_stopping) {
      reporter_.log(kind_ == RunKind::FolderScan ? "💥 Force stop! Killing ffmpeg process." : "💥 Force stop! Killing ffmpeg.");
      child->kill();
      force_stopped = true;
      return false;
    }
    if (control_.paused) {
      child->suspend();
      while (control_.paused) std::this_thread::sleep_for(kPausePoll);
      child->resume();
    }
    return true;
  });
  const ProcessResult ended = child->wait();
  // A kill decides the outcome first, whatever the exit status; success takes both exit status 0
  // and an existing output file.
  if (force_stopped) {
    result.outcome = EncodeResult::Outcome::ForceStopped;
  } else if (ended.exited_with(0) && std::filesystem::exists(output_file)) {
    result.outcome = EncodeResult::Outcome::Success;
  }
  return result;
}

EncodeResult EncodeRunner::run_into(const CommandFor& command_for, const std::string& output_file,
                                    std::optional<double> duration) const {
  PartialOutput partial(output_file);
  EncodeResult result = run(command_for(partial.path()), partial.path(), duration);
  // A failed commit turns the success into a failure; commit is handed result.error for the
  // reason.
  if (result.outcome == EncodeResult::Outcome::Success && !partial.commit(result.error)) {
    result.outcome = EncodeResult::Outcome::Failure;
  }
  return result;
}

}  // namespace qev
