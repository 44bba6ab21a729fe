#pragma once
// What the desktop notice at the end of a run says: how the run ended, what it
// converted, what failed for good, and what it saved.

#include <string>

#include "engine/runs/run_skeleton.h"
#include "engine/steps/run_context.h"
#include "reporting/run_stats.h"

namespace qev {

// How a run that took place ended.
struct RunOutcome {
  RunKind kind = RunKind::FolderScan;
  RunEnd how = RunEnd::Completed;
};

// "Queue finished: 2 converted, 1 failed, 1.50 MB saved"; "Folder finished:
// …" for the folder scan; "Stopped: …" after a soft or force stop. The
// savings are those of the statistics, the sources less the outputs.
std::string run_notice_body(const RunOutcome& outcome, const RunStats& stats);

}  // namespace qev
