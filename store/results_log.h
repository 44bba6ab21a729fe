#pragma once
// The records of finished files in the state database: one row per file's
// end in any run of the window or of qev_batch on this machine, kept until
// the user deletes the database. They answer two questions: what was done
// (qev_batch --history, --stats) and whether a file, as it is now, was
// already tried and how that ended (the watched folders).

#include <SQLiteCpp/Database.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/file_ops.h"

namespace qev {

// How a file's try ended. Files the skip rules pass over and those whose
// output is there already are not tried, and so not recorded.
enum class FileOutcome {
  Converted,
  LargerThanSource,  // the output was larger than its source and removed
  Unreadable,        // missing, unreachable or not probed
  CheckError,        // the check of the source itself failed
  NoOutput,          // the output could not be placed, or its claim failed
  EncodeFailed,
};

// The word each outcome is stored and shown as ("converted", "larger",
// "unreadable", "check error", "no output", "encode failed").
std::string_view outcome_name(FileOutcome outcome);
std::optional<FileOutcome> outcome_named(std::string_view name);
// Whether the try failed (every outcome but Converted and LargerThanSource).
bool outcome_failed(FileOutcome outcome);

struct FileResult {
  std::string source;                    // absolute and normalised, links not resolved; any bytes
  std::optional<FileIdentity> identity;  // as the source check took it; none when it could not
  std::string output;                    // where the output went or was to go; empty when never placed
  long long source_size = 0;
  std::optional<long long> output_size;  // of a converted file's output, or the larger one removed
  FileOutcome outcome = FileOutcome::Converted;
  std::string run;         // "folder scan", "queue"
  std::string program;     // "window", "qev_batch"
  long long ended_at = 0;  // Unix seconds
};

// The tries of one file as it is now: how many failed, and how the latest ended.
struct FileTries {
  int failed = 0;
  std::optional<FileOutcome> last;
};

struct MonthTotals {
  std::string month;  // "YYYY-MM", local time; "" for the overall totals
  long long converted = 0;
  long long larger = 0;
  long long failed = 0;
  long long bytes_before = 0;  // of the converted files' sources
  long long bytes_after = 0;   // of their outputs
};

struct ResultTotals {
  std::vector<MonthTotals> months;  // the months with records, oldest first
  MonthTotals overall;
};

class ResultsLog {
 public:
  using Say = std::function<void(const std::string&)>;

  // A connection of its own to the database at `path` (made ready by
  // prepare_state_database). `program` names the front end in each record;
  // `say` hears, once, that records cannot be written: on the constructing
  // thread or on the recording one, never under this log's lock.
  ResultsLog(const std::string& path, std::string program, Say say);
  ~ResultsLog();
  ResultsLog(const ResultsLog&) = delete;
  ResultsLog& operator=(const ResultsLog&) = delete;

  // Writes one record (its `program` is this log's) in a transaction of its
  // own. Never throws; from any thread. A record that cannot be written is
  // lost: the first such failure is said, the others are not.
  void record(FileResult result) noexcept;

  // The latest record of `source` whose identity is `now`: whether the file,
  // as it is, was tried already and how that ended.
  Expected<std::optional<FileResult>> last_outcome(const std::string& source, const FileIdentity& now);
  // The same question counting the failures too, for a watch's retries.
  Expected<FileTries> tries(const std::string& source, const FileIdentity& now);
  // Whether a record names `path` as the output it made: a watch never takes
  // the program's outputs for sources.
  Expected<bool> is_recorded_output(const std::string& path);

 private:
  // Under mutex_. The line to say of a failure, the first time only.
  Expected<void> connection();
  std::optional<std::string> first_failure(const std::string& reason);

  std::mutex mutex_;
  std::unique_ptr<SQLite::Database> db_;  // nothing when it could not be opened
  std::string path_;
  std::string program_;
  Say say_;
  bool failure_said_ = false;
};

// Reading the records without writing: the file at `path` is opened read
// only and nothing is made when it is not there (an empty answer).
// The records that ended at `since` (Unix seconds) or later, oldest first.
Expected<std::vector<FileResult>> read_results(const std::string& path, std::optional<long long> since);
// The totals of every record, by local month and overall.
Expected<ResultTotals> read_result_totals(const std::string& path);

}  // namespace qev
