/*
 * Asks the given ffmpeg for its encoder listing, lower-cases the text and searches it for the
 * names of three hardware families; each family not found becomes one warning in the status log. A
 * second listing is fetched in between and goes only to the debug log. check_encoder_support
 * drives this: run_listing turns each run into either the full output or a one-line reason, and
 * only a failed encoder listing ends the check early.
 */
#include "ui/encoder_check.h"

#include <fmt/format.h>

#include <array>

#include "base/expected.h"
#include "base/process.h"
#include "base/text.h"

namespace qev {

namespace {

// A family counts as present when either name is found. Both names must be in lower case, because
// the listing they are searched in is.
struct Family {
  std::string_view first_name;
  std::string_view second_name;
  std::string_view warning;
};

constexpr std::string_view kAmdWarning =
    "⚠️ AMD GPU encoders not detected. On Windows you need AMF; on Linux you need VAAPI and an ffmpeg built with "
    "VAAPI.";

constexpr Family kNvidia{
    "h264_nvenc", "hevc_nvenc",
    "⚠️ NVIDIA GPU encoders not detected. Either the NVIDIA driver/libnvidia-encode isn’t installed "
    "or this ffmpeg was built without NVENC."};
constexpr Family kAmdWindows{"h264_amf", "hevc_amf", kAmdWarning};
constexpr Family kAmdOther{"h264_vaapi", "hevc_vaapi", kAmdWarning};
constexpr Family kIntel{"h264_qsv", "hevc_qsv",
                        "⚠️ Intel QSV encoders not detected. Ensure proper drivers and ffmpeg built with QSV."};

// A path may hold line breaks; the failure text must stay one line.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Runs one listing; its whole output, or why there is none.
Expected<std::string> run_listing(const std::string& ffmpeg_path, std::string_view option,
                                  std::chrono::milliseconds time_limit) {
  ProcessOptions options;
  options.argv = {ffmpeg_path, "-hide_banner", std::string(option)};
  options.merge_stderr = true;
  options.time_limit = time_limit;
  const ProcessResult result = run_process(options);
  const std::string command = one_line(fmt::format("{} -hide_banner {}", ffmpeg_path, option));
  switch (result.outcome) {
    case ProcessResult::Outcome::FailedToStart:
      return failure(one_line(result.error));
    case ProcessResult::Outcome::Exited:
      // A non-zero status discards whatever was printed, so a partial listing is never searched
      // and cannot raise false warnings.
      if (result.exit_code != 0) {
        return failure(fmt::format("'{}' exited with status {}", command, result.exit_code));
      }
      // What cannot be read as text is no listing; a NUL counts too, since the
      // log views cannot show one.
      if (!is_valid_utf8(result.out)) return failure(fmt::format("'{}' printed no readable text", command));
      return result.out;
    case ProcessResult::Outcome::Signaled:
      return failure(fmt::format("'{}' was ended by signal {}", command, result.signal));
    case ProcessResult::Outcome::TimedOut:
      // The limit is shown in seconds as a double: 10000 ms prints as 10, 1500 ms as 1.5.
      return failure(
          fmt::format("'{}' did not finish within {:g} s", command, std::chrono::duration<double>(time_limit).count()));
    case ProcessResult::Outcome::Cancelled:
      break;
  }
  return failure(fmt::format("'{}' did not finish", command));
}

}  // namespace

std::vector<std::string> missing_encoder_family_warnings(std::string_view lowered_listing, bool on_windows) {
  std::vector<std::string> warnings;
  for (const Family& family : {kNvidia, on_windows ? kAmdWindows : kAmdOther, kIntel}) {
    // With on_windows false, a listing that has hevc_vaapi but no nvenc or qsv name gives the
    // NVIDIA and Intel warnings; an empty listing gives all three.
    if (lowered_listing.find(family.first_name) == std::string_view::npos &&
        lowered_listing.find(family.second_name) == std::string_view::npos) {
      warnings.emplace_back(family.warning);
    }
  }
  return warnings;
}

void check_encoder_support(const std::string& ffmpeg_path, Reporter& reporter, bool on_windows,
                           std::chrono::milliseconds time_limit) {
  // The listings run one after the other, each with the full limit, so with the default the caller
  // can be held for about 20 s.
  const Expected<std::string> encoders = run_listing(ffmpeg_path, "-encoders", time_limit);
  if (!encoders) {
    // Without a listing nothing is known about the families, so no family warning may follow.
    reporter.log("⚠️ Could not verify encoder support: " + encoders.error());
    return;
  }
  const std::string lowered = to_lower_ascii(*encoders);

  // Only shown for diagnosis; it decides nothing.
  const Expected<std::string> hwaccels = run_listing(ffmpeg_path, "-hwaccels", time_limit);
  if (hwaccels) {
    reporter.debug("📋 FFmpeg -hwaccels:\n" + *hwaccels);
  } else {
    reporter.debug("⚠️ Could not query -hwaccels: " + hwaccels.error());
  }

  for (const auto& warning : missing_encoder_family_warnings(lowered, on_windows)) reporter.log(warning);
  reporter.debug("📋 FFmpeg encoder list:\n" + lowered);
  reporter.debug("✅ Encoder detection complete.");
}

}  // namespace qev
