/*
 * Tests the record of finished files kept in an SQLite database. ResultsLog::record writes a
 * FileResult and last_outcome finds the latest one for a file's name and identity, while
 * read_results and read_result_totals read by path, without a log. The database must be prepared
 * before a log is opened, which the fixture does for each of its tests in a folder of its own. A
 * failed write does not stop the caller of record; it is told to the callback the log was given.
 */
#include "store/results_log.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/state_database.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

// A local time at noon on the 15th, in the same month in every time zone.
constexpr long long kJan15 = 1736942400;  // 2025-01-15 12:00 UTC
constexpr long long kFeb15 = 1739620800;  // 2025-02-15 12:00 UTC
constexpr long long kMar15 = 1742040000;  // 2025-03-15 12:00 UTC
// In seconds, like the times above; starting from a 15th, the one or two days added or taken below
// stay within the month.
constexpr long long kDay = 86400;

// The default sizes save 600 bytes. `program` is left unset here: a record reads back with the
// name its ResultsLog was given.
FileResult result_of(const std::string& source, std::optional<FileIdentity> identity, FileOutcome outcome,
                     long long ended_at, long long source_size = 1000, std::optional<long long> output_size = 400) {
  FileResult r;
  r.source = source;
  r.identity = identity;
  r.output = source + ".out.mp4";
  r.source_size = source_size;
  r.output_size = output_size;
  r.outcome = outcome;
  r.run = "folder scan";
  r.ended_at = ended_at;
  return r;
}

class ResultsLogTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on an unprepared
  // database.
  void SetUp() override { ASSERT_TRUE(prepare_state_database(path_).path); }

  ResultsLog open() {
    // The callback holds `this`, so the log must not outlive the fixture. It locks because one
    // test calls record from several threads, and the callback may run on any of them.
    return ResultsLog(path_, "qev_batch", [this](const std::string& line) {
      std::lock_guard lock(said_mutex_);
      said_.push_back(line);
    });
  }

  test::TempDir dir_;
  std::string path_ = (dir_ / "qev_encoder/qev_encoder.sqlite3").string();
  std::mutex said_mutex_;
  std::vector<std::string> said_;
};

// A source name that is no UTF-8, and device and inode numbers beyond
// SQLite's signed integers: all read back bit for bit.
const FileIdentity kAsTried{0xFFFF'FFFF'FFFF'FF01ULL, 0x8000'0000'0000'0002ULL, 123456, 1700000000123456789LL,
                            1700000001987654321LL};
// The NUL is added as a char because a std::string built from a single literal would end there.
const std::string kOddName = std::string("/videos/caf\xe9 \x01") + '\0' + "tail.mkv";

TEST_F(ResultsLogTest, AFileAsItIsNowMatchesOnlyItsOwnLatestTry) {
  ResultsLog log = open();
  log.record(result_of(kOddName, kAsTried, FileOutcome::EncodeFailed, kJan15));
  // Same name and identity as the record before, 60 seconds later: this is the one to be found.
  log.record(result_of(kOddName, kAsTried, FileOutcome::LargerThanSource, kJan15 + 60, 1000, 1500));
  // A later try of the file after it changed, and another file of the same identity.
  FileIdentity changed = kAsTried;
  changed.changed_ns += 1;
  log.record(result_of(kOddName, changed, FileOutcome::Converted, kJan15 + 120));
  log.record(result_of("/videos/other.mkv", kAsTried, FileOutcome::Converted, kJan15 + 180));
  // One whose source could not be read: no identity, never a match.
  log.record(result_of("/videos/gone.mkv", std::nullopt, FileOutcome::Unreadable, kJan15 + 240, 0, std::nullopt));

  // Two layers: the Expected fails when the lookup itself fails, and the optional inside is empty
  // when nothing matches. Hence the double dereference below.
  const auto latest = log.last_outcome(kOddName, kAsTried);
  ASSERT_TRUE(latest) << latest.error();
  ASSERT_TRUE(latest->has_value());
  const FileResult& found = **latest;
  EXPECT_EQ(found.outcome, FileOutcome::LargerThanSource);
  EXPECT_EQ(found.source, kOddName);
  EXPECT_EQ(found.identity, kAsTried);
  EXPECT_EQ(found.output, kOddName + ".out.mp4");
  EXPECT_EQ(found.source_size, 1000);
  EXPECT_EQ(found.output_size, 1500);
  EXPECT_EQ(found.run, "folder scan");
  EXPECT_EQ(found.program, "qev_batch");
  EXPECT_EQ(found.ended_at, kJan15 + 60);
  ASSERT_TRUE(log.last_outcome(kOddName, changed)->has_value());
  EXPECT_EQ(log.last_outcome(kOddName, changed).value()->outcome, FileOutcome::Converted);

  // Any part of the identity that differs is another file.
  const struct {
    const char* part;
    // Captureless lambdas convert to plain function pointers. The last case moves changed_ns by 2,
    // as kAsTried plus 1 was recorded above and would be found.
    void (*change)(FileIdentity&);
  } parts[] = {
      {"device", [](FileIdentity& i) { i.device ^= 1; }},
      {"inode", [](FileIdentity& i) { i.inode ^= 1; }},
      {"size", [](FileIdentity& i) { i.size += 1; }},
      {"modified", [](FileIdentity& i) { i.modified_ns += 1; }},
      {"changed", [](FileIdentity& i) { i.changed_ns += 2; }},
  };
  for (const auto& p : parts) {
    FileIdentity other = kAsTried;
    p.change(other);
    const auto none = log.last_outcome(kOddName, other);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value()) << p.part;
  }
  // A record without identity must not match an identity of default values either.
  EXPECT_FALSE(log.last_outcome("/videos/gone.mkv", FileIdentity{})->has_value());
  EXPECT_FALSE(log.last_outcome(kOddName.substr(0, kOddName.find('\0')), kAsTried)->has_value())
      << "a name is compared whole, past a NUL";
  EXPECT_TRUE(said_.empty());
}

TEST_F(ResultsLogTest, HistoryFromADayOnIsInTheOrderTheFilesEnded) {
  {
    ResultsLog log = open();
    // Written out of order: a clock set back, a slow worker.
    log.record(result_of("/v/c.mp4", kAsTried, FileOutcome::Converted, kFeb15 + kDay));
    log.record(result_of("/v/a.mp4", kAsTried, FileOutcome::Converted, kFeb15 - kDay));
    log.record(result_of("/v/b.mp4", kAsTried, FileOutcome::NoOutput, kFeb15));
    log.record(result_of("/v/d.mp4", kAsTried, FileOutcome::CheckError, kFeb15));
  }
  const auto names = [&](std::optional<long long> since) {
    std::vector<std::string> found;
    const auto results = read_results(path_, since);
    EXPECT_TRUE(results) << results.error();
    if (results) {
      for (const FileResult& r : *results) found.push_back(r.source);
    }
    return found;
  };
  // b and d ended in the same second, so they come in the order they were recorded.
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"/v/a.mp4", "/v/b.mp4", "/v/d.mp4", "/v/c.mp4"}));
  // The starting time is included: kFeb15 keeps b and d, one second later drops both.
  EXPECT_EQ(names(kFeb15), (std::vector<std::string>{"/v/b.mp4", "/v/d.mp4", "/v/c.mp4"}));
  EXPECT_EQ(names(kFeb15 + 1), (std::vector<std::string>{"/v/c.mp4"}));
  EXPECT_TRUE(names(kFeb15 + 2 * kDay).empty());
}

TEST_F(ResultsLogTest, TotalsCountBytesSavedOnlyOfConvertedFilesByMonth) {
  {
    ResultsLog log = open();
    log.record(result_of("/v/1", kAsTried, FileOutcome::Converted, kJan15, 1000, 400));
    log.record(result_of("/v/2", kAsTried, FileOutcome::Converted, kJan15 + kDay, 5000, 1000));
    log.record(result_of("/v/3", kAsTried, FileOutcome::LargerThanSource, kJan15, 1000, 3000));
    log.record(result_of("/v/4", kAsTried, FileOutcome::EncodeFailed, kMar15, 7000, std::nullopt));
    log.record(result_of("/v/5", std::nullopt, FileOutcome::Unreadable, kMar15, 0, std::nullopt));
    // A kept output larger than its source is converted all the same, and saves less than nothing.
    log.record(result_of("/v/6", kAsTried, FileOutcome::Converted, kMar15, 1000, 1200));
  }
  const auto totals = read_result_totals(path_);
  ASSERT_TRUE(totals) << totals.error();
  ASSERT_EQ(totals->months.size(), 2U) << "no month without records";
  const MonthTotals& january = totals->months[0];
  EXPECT_EQ(january.month, "2025-01");
  EXPECT_EQ(january.converted, 2);
  EXPECT_EQ(january.larger, 1);
  EXPECT_EQ(january.failed, 0);
  // The larger output of /v/3 is counted as a file but left out of the bytes: only 1000 - 400 and
  // 5000 - 1000 add up.
  EXPECT_EQ(january.bytes_before - january.bytes_after, 600 + 4000);
  const MonthTotals& march = totals->months[1];
  EXPECT_EQ(march.month, "2025-03");
  EXPECT_EQ(march.converted, 1);
  // EncodeFailed and Unreadable both count as failed.
  EXPECT_EQ(march.failed, 2);
  EXPECT_EQ(march.bytes_before - march.bytes_after, -200);
  EXPECT_EQ(totals->overall.converted, 3);
  EXPECT_EQ(totals->overall.larger, 1);
  EXPECT_EQ(totals->overall.failed, 2);
  // Converted files only: 1000 + 5000 + 1000 before, 400 + 1000 + 1200 after. The source size of
  // the failed /v/4, also 7000, has no part in it.
  EXPECT_EQ(totals->overall.bytes_before, 7000);
  EXPECT_EQ(totals->overall.bytes_after, 2600);
}

TEST(ResultsReadingTest, NoDatabaseIsNothingRecordedAndNothingIsMade) {
  test::TempDir dir;
  // The folders on this path do not exist, and reading must not create them.
  const std::string path = (dir / "state/qev_encoder/qev_encoder.sqlite3").string();
  const auto results = read_results(path, std::nullopt);
  ASSERT_TRUE(results) << results.error();
  EXPECT_TRUE(results->empty());
  const auto totals = read_result_totals(path);
  ASSERT_TRUE(totals) << totals.error();
  EXPECT_TRUE(totals->months.empty());
  EXPECT_FALSE(fs::exists(dir / "state"));
}

// Workers of a farm on one machine are processes of their own, each with its
// connection: every record of each gets in while the others write.
TEST_F(ResultsLogTest, ProcessesWritingAtOnceLoseNoRecord) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 60;
  const auto answers = test::run_in_children(kProcesses, [&](int p) {
    std::string said;
    // Opened inside the child, since an SQLite connection must not be carried across a fork. What
    // the log says stays in the child's memory, so it is returned as the child's answer.
    ResultsLog log(path_, "qev_batch", [&](const std::string& line) { said += line; });
    for (int i = 0; i < kEach; ++i) {
      log.record(result_of("/farm/" + std::to_string(p) + "/" + std::to_string(i), kAsTried, FileOutcome::Converted,
                           kJan15 + i));
    }
    return said;
  });
  for (const auto& answer : answers) EXPECT_EQ(answer, "");
  const auto results = read_results(path_, std::nullopt);
  ASSERT_TRUE(results) << results.error();
  // 4 * 60 = 240 records, each under a name of its own.
  EXPECT_EQ(results->size(), static_cast<std::size_t>(kProcesses * kEach));
}

// Records that cannot be written, from several threads: said once, and
// record() returns each time. The table dropped by another process's
// connection, and a folder where the database should be.
TEST_F(ResultsLogTest, ARecordThatCannotBeWrittenIsSaidOnceAndLost) {
  ResultsLog log = open();
  log.record(result_of("/v/before", kAsTried, FileOutcome::Converted, kJan15));
  {
    SQLite::Database other(path_, SQLite::OPEN_READWRITE);
    other.exec("DROP TABLE results");
  }
  std::vector<std::thread> workers;
  workers.reserve(4);
  for (int w = 0; w < 4; ++w) {
    // `w` is taken by value, as the loop changes it while the threads run; w * 10 + i gives 40
    // distinct names.
    workers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        log.record(result_of("/v/" + std::to_string(w * 10 + i), kAsTried, FileOutcome::Converted, kJan15));
      }
    });
  }
  for (std::thread& t : workers) t.join();
  // The threads are joined, so `said_` can be read without the lock. Forty failed records must
  // give one line, and the size check is fatal because the next lines index it.
  ASSERT_EQ(said_.size(), 1U);
  EXPECT_TRUE(said_[0].starts_with("⚠️ The records of finished files cannot be written (")) << said_[0];
  EXPECT_NE(said_[0].find("no such table: results"), std::string::npos) << said_[0];

  test::TempDir elsewhere;
  // A folder under the database's name cannot be opened as a database file.
  fs::create_directories(elsewhere / "qev_encoder.sqlite3");
  std::vector<std::string> said;
  ResultsLog nowhere((elsewhere / "qev_encoder.sqlite3").string(), "window",
                     [&](const std::string& line) { said.push_back(line); });
  for (int i = 0; i < 3; ++i) nowhere.record(result_of("/v/x", kAsTried, FileOutcome::Converted, kJan15));
  ASSERT_EQ(said.size(), 1U);
  EXPECT_TRUE(said[0].starts_with("⚠️ The records of finished files cannot be written (")) << said[0];
  // The lookup itself fails here, unlike one that finds nothing, which succeeds with an empty
  // optional.
  EXPECT_FALSE(nowhere.last_outcome("/v/x", kAsTried));
}

}  // namespace
}  // namespace qev
