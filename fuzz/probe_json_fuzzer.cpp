// ffprobe's JSON answers: the source record, the output's probe read as it
// comes, and the output check and the deletion check over it.

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "engine/probe/media_probe.h"
#include "engine/steps/output_check.h"
#include "fuzz/fuzz_support.h"
#include "media/output_content.h"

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

  // The output's probe, read as it comes: what it keeps is the record the
  // whole-text parser makes of the same answer, without its packets.
  std::istringstream answer{std::string(text)};
  const Expected<OutputContent> content = read_output_content(answer);
  nlohmann::json full = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  require(content.has_value() == (full.is_object() && !full.is_discarded()), "the reader takes what the parser takes");
  if (content) {
    if (full.contains("packets") && full.at("packets").is_array()) full.erase("packets");
    require(content->record == full, "the record is the answer without its packets");
    for (const auto& [index, stream] : content->streams) require(stream.packets > 0, "a stream seen has packets");
    const std::optional<double> source = std::isfinite(duration) ? std::optional(duration) : std::nullopt;
    (void)output_check_failure(*content, source);
    (void)deletion_check_failure(*content, source);
    (void)output_verdict(*content, source, source);
  }
  return 0;
}
