#include "engine/steps/larger_output.h"

#include <fmt/format.h>

#include <optional>

#include "base/file_ops.h"
#include "reporting/reporter.h"
#include "reporting/run_report.h"

namespace qev {

bool keep_checked_output(const RunContext& ctx, const std::string& file, long long source_size,
                         const std::string& checked_path) {
  // An unknown size proves nothing, and removing on a guess would lose an encode.
  const std::optional<long long> output_size = file_size_of(checked_path);
  // Equal sizes do not count as larger: 1000 bytes from 1000 is kept silently, 1001 goes on to the
  // warning.
  if (source_size <= 0 || !output_size || *output_size <= source_size) return true;
  ctx.reporter.log(fmt::format("⚠️ Output of {} is larger than its source: {} → {}", file,
                               format_size(source_size), format_size(*output_size)));
  // The warning stands either way; the setting decides only the verdict.
  return !ctx.settings.keep_only_smaller.get();
}

void count_larger_output_skip(const RunContext& ctx, const std::string& file, long long source_size) {
  ++ctx.stats.skipped_files;
  ctx.stats.skipped_size_total += source_size;
  const std::string size = format_size(source_size);
  // The larger-output line alone leaves the output's fate to guess; a front
  // end that hears of skips as events says it in its own words.
  if (ctx.events == nullptr) ctx.reporter.log(fmt::format("⏭ {}: output larger than source, removed", file));
  ctx.reporter.debug(fmt::format("⏭ Skipped: {} ({}): output larger than source, removed", file, size));
  ctx.reporter.append_history(fmt::format("{}: ⏭ Skipped: output larger than source ({})\n", file, size));
}

}  // namespace qev
