// ffmpeg's statistics lines as the encode reader takes them.

#include <cmath>

#include "engine/steps/encode_runner.h"
#include "engine/steps/run_events.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qev;
  using fuzz::require;
  // The first line is the source's duration, the rest what ffmpeg or ffprobe said.
  const auto [first_line, rest] = fuzz::split_first_line(fuzz::as_text(data, size));
  const double duration = fuzz::number_of(first_line);
  const std::string_view line = rest;

  const std::optional<double> seconds = parse_progress_seconds(line);
  const std::optional<EncodeProgress> progress = parse_encode_progress(line, duration);
  require(seconds.has_value() == progress.has_value(), "both readers find the same time");
  if (!progress) return 0;
  require(*seconds >= 0, "a time is never negative");
  require(progress->percent >= 0 && progress->percent <= 100, "percent within 0 to 100");
  require(!std::isnan(progress->percent), "percent is a number");
  if (progress->fps) require(*progress->fps >= 0, "fps is never negative");
  if (progress->speed) require(*progress->speed >= 0, "speed is never negative");
  return 0;
}
