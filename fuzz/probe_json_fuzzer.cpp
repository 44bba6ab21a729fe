// ffprobe's JSON answers: the source record, and the output check and the
// deletion check over the full probe of an output.

#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/probe/media_probe.h"
#include "engine/steps/output_check.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qev;
  using fuzz::require;
  // The first line is the source's duration, the rest what ffmpeg or ffprobe said.
  const auto [first_line, rest] = fuzz::split_first_line(fuzz::as_text(data, size));
  const double duration = fuzz::number_of(first_line);
  const std::string_view text = rest;

  const Expected<ProbeInfo> info = probe_info_from_json(text);
  require(info.has_value() || !info.error().empty(), "a record, or a reason");
  const SourceSummary summary = summarize(info ? std::optional(*info) : std::nullopt);
  require(!summary.res.empty(), "a summary always has a resolution text");
  if (info) (void)info->describe();

  const nlohmann::json full = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (full.is_object()) {
    const std::optional<double> source = std::isfinite(duration) ? std::optional(duration) : std::nullopt;
    (void)output_check_failure(full, source);
    (void)deletion_check_failure(full, source);
  }
  return 0;
}
