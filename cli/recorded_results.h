#pragma once
// What qev_batch --history and --stats write of the records of finished
// files (store/results_log.h): lines for a person, or one JSON object per
// line with --events.

#include <optional>
#include <string>
#include <vector>

#include "store/results_log.h"

namespace qev {

// Said when there is nothing to show: no database, or no records in it; with
// --since, none since that day ({} its date).
inline constexpr const char* kNoRecords = "No finished files are recorded.";
inline constexpr const char* kNoRecordsSince = "No finished files are recorded since {}.";

// The line that says there is nothing, for --history with `since` (Unix
// seconds) or without.
std::string nothing_recorded(std::optional<long long> since);

// One line per record, oldest first: "{local time}  {outcome}  {source}"
// and, where there is one, " → {output}" and the sizes.
std::vector<std::string> history_lines(const std::vector<FileResult>& results);
// The same as JSON objects ("event": "result").
std::vector<std::string> history_events(const std::vector<FileResult>& results);

// One line per month, then the overall line.
std::vector<std::string> totals_lines(const ResultTotals& totals);
// The same as JSON objects ("event": "month", then "event": "total").
std::vector<std::string> totals_events(const ResultTotals& totals);

}  // namespace qev
