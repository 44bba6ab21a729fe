/*
 * Turns finished-file records and monthly totals, already read by the caller, into lines of text,
 * and leaves the printing to that caller. Each kind of data has a form for a person and a JSON
 * form, and both keep the order they are given. The JSON forms build one ordered object per line
 * and finish it with event_line, while month and total events share totals_json so that their
 * figures carry the same keys. Times are shown in the local time zone.
 */
#include "cli/recorded_results.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cli/batch_session.h"
#include "reporting/run_report.h"

namespace qev {
namespace {

using json = nlohmann::ordered_json;

// localtime_r fills the caller's own struct, so threads do not share a result buffer as they would
// with localtime.
std::tm local_parts(long long unix_seconds) {
  const auto when = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  localtime_r(&when, &parts);
  return parts;
}

// "2027-01-03 14:05", for a person.
std::string local_minute(long long unix_seconds) {
  const std::tm parts = local_parts(unix_seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
  return text;
}

// "2027-01-03T14:05:09+0100": ISO 8601 with the offset of that moment.
std::string local_iso_time(long long unix_seconds) {
  const std::tm parts = local_parts(unix_seconds);
  // The text takes 24 characters and its NUL; strftime leaves the buffer's contents unspecified
  // when they do not fit, so a longer format needs a larger one.
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &parts);
  return text;
}

// The percentage is of the size before: 1000 bytes down to 750 saves 250, or 25.0%. With nothing
// before there is no percentage, as it would divide by zero. Growth gives a negative saving.
std::string saved_of(long long before, long long after) {
  if (before <= 0) return format_size(before - after);
  return fmt::format("{} ({:.1f}%)", format_size(before - after),
                     100.0 * static_cast<double>(before - after) / static_cast<double>(before));
}

json totals_json(const MonthTotals& totals) {
  return {{"converted", totals.converted},     {"larger", totals.larger},
          {"failed", totals.failed},           {"bytes_before", totals.bytes_before},
          {"bytes_after", totals.bytes_after}, {"bytes_saved", totals.bytes_before - totals.bytes_after}};
}

std::string totals_text(const MonthTotals& totals) {
  return fmt::format("{} converted, saved {}; {} larger than their source, {} failed", totals.converted,
                     saved_of(totals.bytes_before, totals.bytes_after), totals.larger, totals.failed);
}

}  // namespace

std::string nothing_recorded(std::optional<long long> since) {
  if (!since) return kNoRecords;
  const std::tm parts = local_parts(*since);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &parts);
  // The pattern is a named constant from the header, so fmt::runtime defers its check to the call;
  // a malformed pattern would throw there.
  return fmt::format(fmt::runtime(kNoRecordsSince), date);
}

std::vector<std::string> history_lines(const std::vector<FileResult>& results) {
  std::vector<std::string> lines;
  lines.reserve(results.size());
  for (const FileResult& r : results) {
    std::string line =
        fmt::format("{}  {}  {}", local_minute(r.ended_at), outcome_name(r.outcome), printable_text(r.source));
    // Other outcomes add nothing, so their lines end with the source.
    if (r.outcome == FileOutcome::Converted) {
      line += fmt::format(" → {} ({} → {})", printable_text(r.output), format_size(r.source_size),
                          format_size(r.output_size.value_or(0)));
    } else if (r.outcome == FileOutcome::LargerThanSource) {
      line += fmt::format(" ({} → {}, removed)", format_size(r.source_size),
                          r.output_size ? format_size(*r.output_size) : std::string("?"));
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> history_events(const std::vector<FileResult>& results) {
  std::vector<std::string> lines;
  lines.reserve(results.size());
  for (const FileResult& r : results) {
    json event{{"event", "result"},
               {"ended", local_iso_time(r.ended_at)},
               {"ended_unix", r.ended_at},
               {"outcome", outcome_name(r.outcome)},
               {"failed", outcome_failed(r.outcome)}};
    put_name(event, "source", r.source);
    // A record without an output still gets the key, as null, so that readers find the same keys
    // in each result event.
    if (r.output.empty()) {
      event["output"] = nullptr;
    } else {
      put_name(event, "output", r.output);
    }
    event["source_size"] = r.source_size;
    // Both branches are wrapped in json because the conditional needs one common type.
    event["output_size"] = r.output_size ? json(*r.output_size) : json(nullptr);
    event["run"] = r.run;
    event["program"] = r.program;
    lines.push_back(event_line(event));
  }
  return lines;
}

std::vector<std::string> totals_lines(const ResultTotals& totals) {
  std::vector<std::string> lines;
  lines.reserve(totals.months.size() + 1);
  for (const MonthTotals& month : totals.months) lines.push_back(month.month + ": " + totals_text(month));
  lines.push_back("Overall: " + totals_text(totals.overall));
  return lines;
}

std::vector<std::string> totals_events(const ResultTotals& totals) {
  std::vector<std::string> lines;
  lines.reserve(totals.months.size() + 1);
  for (const MonthTotals& month : totals.months) {
    json event{{"event", "month"}, {"month", month.month}};
    // update adds the figures after the keys already there, so "event" and "month" stay in front.
    event.update(totals_json(month));
    lines.push_back(event_line(event));
  }
  json overall{{"event", "total"}};
  overall.update(totals_json(totals.overall));
  lines.push_back(event_line(overall));
  return lines;
}

}  // namespace qev
