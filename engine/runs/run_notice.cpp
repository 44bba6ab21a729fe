/*
 * Formats how a run ended and its statistics into one line of text.
 */
#include "engine/runs/run_notice.h"

#include <fmt/format.h>

#include "reporting/run_report.h"

namespace qev {

std::string run_notice_body(const RunOutcome& outcome, const RunStats& stats) {
  // Stays for soft and force stops alike, whichever the run's kind.
  std::string_view heading = "Stopped";
  if (outcome.how == RunEnd::Completed) {
    heading = outcome.kind == RunKind::Queue ? "Queue finished" : "Folder finished";
  }
  // Source totals of 500 bytes and outputs of 300 hand 200 to format_size.
  return fmt::format("{}: {} converted, {} failed, {} saved", heading, stats.converted_files.load(),
                     stats.failed_files.load(), format_size(stats.original_size_total - stats.final_size_total));
}

}  // namespace qev
