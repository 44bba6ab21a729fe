/*
 * Turns the end of a file's try into a row of the `results` table and answers questions from those
 * rows. ResultsLog keeps one read-write connection, opened on demand and used under its mutex, for
 * writing and for a watch's lookups; the free readers at the end open a read-only connection per
 * call. Rows written by insert() and read by result_of() share one column order. Lookups hand
 * their failures back to the caller, while record() has nobody to return to, so it reports the
 * first one through `say`, after the lock is released.
 */
#include "store/results_log.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "store/state_database.h"

namespace qev {
namespace {

// These words are stored in the rows, so changing one orphans the records already written with it.
// "converted" and "larger" are also spelled out in the SQL of is_recorded_output() and
// read_result_totals(), which must stay in step with this table.
constexpr std::array<std::pair<FileOutcome, std::string_view>, 6> kOutcomeNames{{
    {FileOutcome::Converted, "converted"},
    {FileOutcome::LargerThanSource, "larger"},
    {FileOutcome::Unreadable, "unreadable"},
    {FileOutcome::CheckError, "check error"},
    {FileOutcome::NoOutput, "no output"},
    {FileOutcome::EncodeFailed, "encode failed"},
}};

// The order is a contract: insert() binds these by position from 1 and result_of() reads them from
// 0, so `output` is parameter 7 and column 6. A new column needs a change in both, and one more
// placeholder.
constexpr const char* kColumns =
    "source, device, inode, size, modified_ns, changed_ns, output, source_size, output_size, outcome, run, program, "
    "ended_at";

// Paths may hold any bytes, so they go in as blobs. SQLite never finds a blob equal to a text, so
// a query on `source` or `output` must bind through here too. An empty string becomes NULL, which
// `output` accepts and the NOT NULL `source` refuses.
void bind_bytes(SQLite::Statement& statement, int index, const std::string& bytes) {
  if (bytes.empty()) {
    statement.bind(index);
  } else {
    statement.bind(index, bytes.data(), static_cast<int>(bytes.size()));
  }
}

// The inverse of bind_bytes: NULL reads as an empty string. SQLite also gives a null pointer for a
// blob of no length, hence the second test.
std::string bytes_of(const SQLite::Column& column) {
  if (column.isNull()) return {};
  const auto* data = static_cast<const char*>(column.getBlob());
  return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(column.getBytes()));
}

// Device and inode numbers are unsigned 64-bit; SQLite keeps them bit for bit as signed ones.
std::int64_t as_stored(unsigned long long number) { return static_cast<std::int64_t>(number); }
// Undoes as_stored: 18446744073709551615 is kept as -1 and comes back unchanged. The queries
// compare these columns for equality alone, so the sign does not matter there.
unsigned long long as_read(std::int64_t number) { return static_cast<unsigned long long>(number); }

// The columns of kColumns, in its order, from `statement`'s first.
FileResult result_of(const SQLite::Statement& statement) {
  FileResult result;
  result.source = bytes_of(statement.getColumn(0));
  // insert() binds the five identity columns together or not at all, so a NULL device stands for a
  // missing identity.
  if (!statement.getColumn(1).isNull()) {
    result.identity = FileIdentity{as_read(statement.getColumn(1).getInt64()),
                                   as_read(statement.getColumn(2).getInt64()), statement.getColumn(3).getInt64(),
                                   statement.getColumn(4).getInt64(), statement.getColumn(5).getInt64()};
  }
  result.output = bytes_of(statement.getColumn(6));
  result.source_size = statement.getColumn(7).getInt64();
  if (!statement.getColumn(8).isNull()) result.output_size = statement.getColumn(8).getInt64();
  // An outcome a later version added reads as a failed try: it is one for all this one knows.
  result.outcome = outcome_named(statement.getColumn(9).getString()).value_or(FileOutcome::EncodeFailed);
  result.run = statement.getColumn(10).getString();
  result.program = statement.getColumn(11).getString();
  result.ended_at = statement.getColumn(12).getInt64();
  return result;
}

void insert(SQLite::Database& db, const FileResult& result) {
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here,
  // within the busy timeout. If a later step throws, the destructor rolls back.
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement statement(db, fmt::format("INSERT INTO results({}) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)", kColumns));
  bind_bytes(statement, 1, result.source);
  // A parameter left unbound is NULL in SQLite: that is how a missing identity, and below a
  // missing output size, are stored.
  if (result.identity) {
    statement.bind(2, as_stored(result.identity->device));
    statement.bind(3, as_stored(result.identity->inode));
    statement.bind(4, static_cast<std::int64_t>(result.identity->size));
    statement.bind(5, static_cast<std::int64_t>(result.identity->modified_ns));
    statement.bind(6, static_cast<std::int64_t>(result.identity->changed_ns));
  }
  bind_bytes(statement, 7, result.output);
  statement.bind(8, static_cast<std::int64_t>(result.source_size));
  if (result.output_size) statement.bind(9, static_cast<std::int64_t>(*result.output_size));
  statement.bind(10, std::string(outcome_name(result.outcome)));
  statement.bind(11, result.run);
  statement.bind(12, result.program);
  statement.bind(13, static_cast<std::int64_t>(result.ended_at));
  statement.exec();
  transaction.commit();
}

// A read-only connection, or nothing when there is no file at `path`.
Expected<std::unique_ptr<SQLite::Database>> open_to_read(const std::string& path) {
  struct stat info {};
  // Looking first tells an absent file, which is a success holding a null pointer, from one that
  // cannot be opened, which is a failure.
  if (::stat(path.c_str(), &info) != 0) {
    // No file, or no folder for it (a file in the way): nothing was recorded there.
    if (errno == ENOENT || errno == ENOTDIR) return std::unique_ptr<SQLite::Database>();
    return failure(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY);
    db->setBusyTimeout(5000);
    return db;
  } catch (const SQLite::Exception& e) {
    return failure(fmt::format("{}: {}", path, e.what()));
  }
}

}  // namespace

std::string_view outcome_name(FileOutcome outcome) {
  for (const auto& [named, name] : kOutcomeNames) {
    if (named == outcome) return name;
  }
  // Reached by a value that kOutcomeNames does not list.
  return "encode failed";
}

// The match is exact. An unknown word gives nothing, and the callers differ in what they make of
// it: result_of() takes it for a failed encode, tries() skips the row.
std::optional<FileOutcome> outcome_named(std::string_view name) {
  for (const auto& [outcome, named] : kOutcomeNames) {
    if (named == name) return outcome;
  }
  return std::nullopt;
}

// read_result_totals() repeats this rule in SQL as NOT IN ('converted', 'larger'); the two must
// change together.
bool outcome_failed(FileOutcome outcome) {
  return outcome != FileOutcome::Converted && outcome != FileOutcome::LargerThanSource;
}

// Connecting at once brings a problem to light before the first record. It is not final, since
// later calls try again through connection().
ResultsLog::ResultsLog(const std::string& path, std::string program, Say say)
    : path_(path), program_(std::move(program)), say_(std::move(say)) {
  std::optional<std::string> failed;
  {
    std::lock_guard lock(mutex_);
    if (auto connected = connection(); !connected) failed = first_failure(connected.error());
  }
  if (failed && say_) say_(*failed);
}

ResultsLog::~ResultsLog() = default;

// The caller holds mutex_. A failure leaves db_ empty, so the next call makes a new attempt; once
// connected, the same connection is kept.
Expected<void> ResultsLog::connection() {
  if (db_) return {};
  Expected<std::unique_ptr<SQLite::Database>> connected = connect_state_database(path_);
  if (!connected) return failure(connected.error());
  db_ = std::move(*connected);
  return {};
}

// One flag covers failed connections and failed inserts alike and is not reset, so a failure of
// another kind later on stays silent.
std::optional<std::string> ResultsLog::first_failure(const std::string& reason) {
  if (failure_said_) return std::nullopt;
  failure_said_ = true;
  return fmt::format("⚠️ The records of finished files cannot be written ({}); runs go on without them.", reason);
}

void ResultsLog::record(FileResult result) noexcept {
  try {
    std::optional<std::string> failed;
    {
      std::lock_guard lock(mutex_);
      // Replaces whatever the caller had put there.
      result.program = program_;
      if (auto connected = connection(); !connected) {
        failed = first_failure(connected.error());
      } else {
        // Caught here and not by the outer handler, which would drop the reason without saying it.
        try {
          insert(*db_, result);
        } catch (const std::exception& e) {
          failed = first_failure(e.what());
        }
      }
    }
    // Off the lock: the window's saying may wait for its thread, which may be asking this log.
    if (failed && say_) say_(*failed);
  } catch (...) {
    // A record is never worth a file: whatever the saying itself raised is dropped.
  }
}

// The whole identity must match, so a file modified since its last try counts as untried. Rows
// without an identity are not found, as NULL equals nothing in SQL. "Latest" goes by id, the order
// of insertion, not by `ended_at`.
Expected<std::optional<FileResult>> ResultsLog::last_outcome(const std::string& source, const FileIdentity& now) {
  std::lock_guard lock(mutex_);
  if (auto connected = connection(); !connected) return failure(connected.error());
  try {
    SQLite::Statement query(*db_, fmt::format("SELECT {} FROM results WHERE source = ? AND device = ? AND inode = ? "
                                              "AND size = ? AND modified_ns = ? AND changed_ns = ? "
                                              "ORDER BY id DESC LIMIT 1",
                                              kColumns));
    bind_bytes(query, 1, source);
    query.bind(2, as_stored(now.device));
    query.bind(3, as_stored(now.inode));
    query.bind(4, static_cast<std::int64_t>(now.size));
    query.bind(5, static_cast<std::int64_t>(now.modified_ns));
    query.bind(6, static_cast<std::int64_t>(now.changed_ns));
    // An empty optional inside a success means no such try; a failure means the question could not
    // be answered.
    if (!query.executeStep()) return std::optional<FileResult>();
    return std::optional<FileResult>(result_of(query));
  } catch (const SQLite::Exception& e) {
    return failure(std::string(e.what()));
  }
}

// Counts failures over the whole history of this identity, not in a row: "encode failed",
// "larger", "check error" gives failed = 2 and last = CheckError.
Expected<FileTries> ResultsLog::tries(const std::string& source, const FileIdentity& now) {
  std::lock_guard lock(mutex_);
  if (auto connected = connection(); !connected) return failure(connected.error());
  try {
    SQLite::Statement query(*db_,
                            "SELECT outcome FROM results WHERE source = ? AND device = ? AND inode = ? "
                            "AND size = ? AND modified_ns = ? AND changed_ns = ? ORDER BY id");
    bind_bytes(query, 1, source);
    query.bind(2, as_stored(now.device));
    query.bind(3, as_stored(now.inode));
    query.bind(4, static_cast<std::int64_t>(now.size));
    query.bind(5, static_cast<std::int64_t>(now.modified_ns));
    query.bind(6, static_cast<std::int64_t>(now.changed_ns));
    FileTries tries;
    while (query.executeStep()) {
      const std::optional<FileOutcome> outcome = outcome_named(query.getColumn(0).getString());
      // An unknown word neither counts as a failure nor becomes `last`.
      if (!outcome) continue;
      if (outcome_failed(*outcome)) ++tries.failed;
      // Rows come oldest first, so the value left after the loop is the latest.
      tries.last = outcome;
    }
    return tries;
  } catch (const SQLite::Exception& e) {
    return failure(std::string(e.what()));
  }
}

// The path is compared byte for byte, so it must be spelled as it was recorded. An output removed
// for being larger does not count, and an empty path binds NULL and matches nothing.
Expected<bool> ResultsLog::is_recorded_output(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (auto connected = connection(); !connected) return failure(connected.error());
  try {
    SQLite::Statement query(*db_, "SELECT 1 FROM results WHERE output = ? AND outcome = 'converted' LIMIT 1");
    bind_bytes(query, 1, path);
    return query.executeStep();
  } catch (const SQLite::Exception& e) {
    return failure(std::string(e.what()));
  }
}

Expected<std::vector<FileResult>> read_results(const std::string& path, std::optional<long long> since) {
  Expected<std::unique_ptr<SQLite::Database>> db = open_to_read(path);
  if (!db) return failure(db.error());
  std::vector<FileResult> results;
  // Must come before the query, which dereferences both the Expected and the pointer in it.
  if (!*db) return results;
  try {
    SQLite::Statement query(**db,
                            fmt::format("SELECT {} FROM results WHERE ended_at >= ? ORDER BY ended_at, id", kColumns));
    // Without `since`, the lowest 64-bit value lets every row through. Records that ended in the
    // same second are ordered by id.
    query.bind(1, static_cast<std::int64_t>(since.value_or(INT64_MIN)));
    while (query.executeStep()) results.push_back(result_of(query));
    return results;
  } catch (const SQLite::Exception& e) {
    return failure(fmt::format("{}: {}", path, e.what()));
  }
}

// A comparison is 0 or 1 in SQLite, so summing it counts rows. A converted row without an output
// size counts its source size on both sides: sources of 100 and 50 with outputs of 60 and unknown
// give 150 before and 110 after. With no rows there are no groups, and the totals stay zero.
Expected<ResultTotals> read_result_totals(const std::string& path) {
  Expected<std::unique_ptr<SQLite::Database>> db = open_to_read(path);
  if (!db) return failure(db.error());
  ResultTotals totals;
  if (!*db) return totals;
  try {
    // SQLite's 'localtime' is the C library's, as the rest of the program's local times.
    SQLite::Statement query(**db, R"sql(
      SELECT strftime('%Y-%m', ended_at, 'unixepoch', 'localtime') AS month,
             sum(outcome = 'converted'), sum(outcome = 'larger'),
             sum(outcome NOT IN ('converted', 'larger')),
             sum(CASE WHEN outcome = 'converted' THEN source_size ELSE 0 END),
             sum(CASE WHEN outcome = 'converted' THEN coalesce(output_size, source_size) ELSE 0 END)
      FROM results GROUP BY month ORDER BY month)sql");
    while (query.executeStep()) {
      // Filled by position, so the SELECT list must follow the field order of MonthTotals.
      MonthTotals month{query.getColumn(0).getString(), query.getColumn(1).getInt64(), query.getColumn(2).getInt64(),
                        query.getColumn(3).getInt64(),  query.getColumn(4).getInt64(), query.getColumn(5).getInt64()};
      totals.overall.converted += month.converted;
      totals.overall.larger += month.larger;
      totals.overall.failed += month.failed;
      totals.overall.bytes_before += month.bytes_before;
      totals.overall.bytes_after += month.bytes_after;
      totals.months.push_back(std::move(month));
    }
    return totals;
  } catch (const SQLite::Exception& e) {
    return failure(fmt::format("{}: {}", path, e.what()));
  }
}

}  // namespace qev
