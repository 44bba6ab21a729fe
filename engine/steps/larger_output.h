#pragma once
// Outputs larger than their sources. Each is said in the status log; with
// "Keep only smaller outputs" on, it is removed before it takes the output's
// name (so no larger output ever stands there, for this run, a later one or
// another worker) and its file counts as a skip.

#include <string>

#include "engine/steps/run_context.h"

namespace qev {

// Whether the checked output at `checked_path` is kept: writes "⚠️ Output of
// {file} is larger than its source: {source size} → {output size}" when it is
// larger than its source's `source_size` bytes, and keeps it unless the
// setting is on. A size that cannot be read keeps the output.
bool keep_checked_output(const RunContext& ctx, const std::string& file, long long source_size,
                         const std::string& checked_path);

// Counts a file whose larger output was removed as a skip (its source's size
// into the skipped total) and writes its debug and history lines. Taking the
// source out of the original total is the run's: each counted it its own way.
void count_larger_output_skip(const RunContext& ctx, const std::string& file, long long source_size);

}  // namespace qev
