// qev_batch's records of finished files, end to end: the real executable,
// the real ffmpeg, the state database in a state folder of the test's own.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/cli/batch_runner.h"
#include "tests/support/media.h"

namespace qev::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Moves the time by whole days of 86400 seconds, then formats it in the local time zone. The text
// takes 10 characters and its terminator, so 16 are enough.
std::string local_date(long long unix_seconds, int days_later = 0) {
  const auto when = static_cast<std::time_t>(unix_seconds + days_later * 86400LL);
  std::tm parts{};
  localtime_r(&when, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// A line end at the very end adds no empty line: "a\nb\n" gives two lines and an empty text none,
// so the size can be compared with the number of records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs made through batch() within one test share the state folder, which is how a later --history
// sees what an earlier run recorded. Another test gets a fresh folder.
class QevBatchResultsTest : public ::testing::Test {
 protected:
  // qev_batch with `args`, its state folder the test's own.
  BatchRun batch(const std::vector<std::string>& args) const {
    ProcessOptions options;
    options.argv = with({QEV_BATCH}, args);
    // Points the program at the test's folder, so the records of the person running the tests are
    // neither read nor changed.
    options.set_env = {{"XDG_STATE_HOME", state_.string()}};
    // Ends a run that hangs, so that it cannot block the whole suite.
    options.time_limit = std::chrono::minutes(5);
    return finished_run(run_process(options));
  }

  // copy_file without options throws when the target exists, so a test can add each path only
  // once.
  static void add(const std::string& clip, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(media(clip), to);
  }

  // The declaration order matters: members are initialised from top to bottom, and each of the two
  // paths is built from the one before it.
  TempDir dir_;
  fs::path state_ = dir_ / "state";
  fs::path database_ = state_ / "qev_encoder/qev_encoder.sqlite3";
};

TEST_F(QevBatchResultsTest, ConvertedAndFailedFilesAreListedAndTotalled) {
  // Nothing yet: said on a line of its own, and reading makes no folder.
  for (const char* asked : {"--history", "--stats"}) {
    const BatchRun empty = batch({asked});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "No finished files are recorded.\n");
    const BatchRun events = batch({asked, "--events"});
    EXPECT_EQ(events.status, 0) << events.err;
    EXPECT_EQ(events.out, "") << "standard output stays JSON lines";
    EXPECT_EQ(events.err, "No finished files are recorded.\n");
  }
  // Four reading calls have gone by at this point, and none may have created the folder.
  EXPECT_FALSE(fs::exists(state_));

  const fs::path good = dir_ / "v/good.mp4";
  const fs::path bad = dir_ / "v/bad.mp4";
  add("clip.mp4", good);
  add("undecodable.mp4", bad);
  // The two clock readings bracket the run, so each record's end time must lie between them.
  const long long before = std::time(nullptr);
  const BatchRun run =
      batch(with({(dir_ / "v").string(), "--events", "--dest", (dir_ / "out").string()}, kQuickEncode));
  const long long after = std::time(nullptr);
  // One file converts and one fails, which makes the status 1 for the run as a whole.
  ASSERT_EQ(run.status, 1) << run.err;
  ASSERT_EQ(run.events_named("done").size(), 1U) << run.out;
  ASSERT_EQ(run.events_named("failed").size(), 1U) << run.out;
  const fs::path output = dir_ / "out/good.mp4";
  const long long source_size = static_cast<long long>(fs::file_size(good));
  const long long output_size = static_cast<long long>(fs::file_size(output));

  const BatchRun events = batch({"--history", "--events"});
  ASSERT_EQ(events.status, 0) << events.err;
  // Keyed by source because the test assumes nothing about the order of the records.
  std::map<std::string, json> by_source;
  for (const json& event : events.events()) {
    EXPECT_EQ(event["event"], "result") << event;
    by_source[event.value("source", "")] = event;
  }
  ASSERT_EQ(by_source.size(), 2U) << events.out;
  // Stays valid when the next lookup touches the map, since std::map does not move its elements.
  const json& converted = by_source[good.string()];
  EXPECT_EQ(converted["outcome"], "converted");
  EXPECT_EQ(converted["failed"], false);
  EXPECT_EQ(converted["output"], output.string());
  EXPECT_EQ(converted["source_size"], source_size);
  EXPECT_EQ(converted["output_size"], output_size);
  EXPECT_EQ(converted["run"], "folder scan");
  EXPECT_EQ(converted["program"], "qev_batch");
  const json& failed = by_source[bad.string()];
  EXPECT_EQ(failed["outcome"], "encode failed");
  EXPECT_EQ(failed["failed"], true);
  EXPECT_EQ(failed["source_size"], static_cast<long long>(fs::file_size(bad)));
  // Without an output the size is null, not 0, so a reader can tell the two apart.
  EXPECT_TRUE(failed["output_size"].is_null());
  for (const json* event : {&converted, &failed}) {
    const long long ended = (*event)["ended_unix"];
    EXPECT_GE(ended, before);
    EXPECT_LE(ended, after);
    // The expected date is computed from the record's own end time, so a run that crosses midnight
    // still matches.
    EXPECT_TRUE((*event)["ended"].get<std::string>().starts_with(local_date(ended) + "T")) << *event;
  }

  const BatchRun history = batch({"--history"});
  ASSERT_EQ(history.status, 0) << history.err;
  const std::vector<std::string> lines = lines_of(history.out);
  ASSERT_EQ(lines.size(), 2U) << history.out;
  // Finds a line by its source with two spaces before it. An output follows an arrow and one
  // space, so it is not taken for a source. With no match the empty text makes the checks below
  // fail.
  const auto line_of = [&](const fs::path& source) {
    for (const std::string& line : lines) {
      if (line.find("  " + source.string()) != std::string::npos) return line;
    }
    return std::string();
  };
  EXPECT_NE(line_of(good).find("  converted  " + good.string() + " → " + output.string() + " ("), std::string::npos)
      << history.out;
  EXPECT_NE(line_of(bad).find("  encode failed  " + bad.string()), std::string::npos) << history.out;
  // Either date is accepted, in case midnight passed during the run.
  EXPECT_TRUE(lines[0].starts_with(local_date(before) + " ") || lines[0].starts_with(local_date(after) + " "))
      << lines[0];

  // From today on: both; from tomorrow on: none, said with its date.
  EXPECT_EQ(lines_of(batch({"--history", "--since", local_date(before)}).out).size(), 2U);
  const std::string tomorrow = local_date(after, 1);
  const BatchRun later = batch({"--history", "--since", tomorrow});
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.out, "No finished files are recorded since " + tomorrow + ".\n");

  const BatchRun stats = batch({"--stats", "--events"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  const std::vector<json> total = stats.events_named("total");
  ASSERT_EQ(total.size(), 1U) << stats.out;
  EXPECT_EQ(total[0]["converted"], 1);
  EXPECT_EQ(total[0]["failed"], 1);
  // Only the converted file counts towards the saving. The failed file's size is in neither total.
  EXPECT_EQ(total[0]["bytes_saved"], source_size - output_size);
  const std::vector<json> months = stats.events_named("month");
  ASSERT_EQ(months.size(), 1U) << stats.out;
  // The first seven characters are year and month, as 2024-05 from 2024-05-01.
  EXPECT_EQ(months[0]["month"], local_date(before).substr(0, 7));
  EXPECT_EQ(months[0]["bytes_saved"], source_size - output_size);
  const BatchRun stats_lines = batch({"--stats"});
  EXPECT_NE(stats_lines.out.find("\nOverall: 1 converted, saved "), std::string::npos) << stats_lines.out;

  // A dry run adds nothing.
  ASSERT_EQ(
      batch(with({(dir_ / "v").string(), "--dry-run", "--dest", (dir_ / "planned").string()}, kQuickEncode)).status, 0);
  EXPECT_EQ(lines_of(batch({"--history"}).out).size(), 2U);
}

// The database refuses every record (another program's trigger): that is
// said once on standard error, and each file is converted as without it.
TEST_F(QevBatchResultsTest, RecordsThatCannotBeWrittenAreSaidOnceAndTheRunGoesOn) {
  // This first run succeeds, so that the database and its results table exist before the trigger
  // is added, and one record is in place.
  add("clip.mp4", dir_ / "v/one.mp4");
  ASSERT_EQ(batch(with({(dir_ / "v").string(), "--dest", (dir_ / "first").string()}, kQuickEncode)).status, 0);
  {
    // The inner block closes this connection before the next run opens the database. RAISE(ABORT)
    // makes each insert fail with the given text, which is expected back in the program's message.
    SQLite::Database db(database_.string(), SQLite::OPEN_READWRITE);
    db.exec("CREATE TRIGGER no_more BEFORE INSERT ON results BEGIN SELECT RAISE(ABORT, 'records refused'); END");
  }
  add("clip.mkv", dir_ / "v/two.mkv");
  // The new --dest makes one.mp4 due again beside two.mkv, so two records are refused while the
  // message may appear only once.
  const BatchRun run =
      batch(with({(dir_ / "v").string(), "--events", "--dest", (dir_ / "out").string()}, kQuickEncode));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.events_named("done").size(), 2U) << run.out;
  const std::string said =
      "⚠️ The records of finished files cannot be written (records refused); runs go on without them.\n";
  std::size_t times = 0;
  for (std::size_t at = run.err.find(said); at != std::string::npos; at = run.err.find(said, at + 1)) ++times;
  EXPECT_EQ(times, 1U) << run.err;
  EXPECT_EQ(lines_of(batch({"--history"}).out).size(), 1U) << "only the first run's file";
}

// A state folder that cannot be made: said on standard error, one line, and
// the files are converted all the same.
TEST_F(QevBatchResultsTest, AStateFolderThatCannotBeMadeIsSaidAndTheRunGoesOn) {
  // A plain file now stands at the path of the state folder, so no folder can be made there or
  // beneath it.
  dir_.write("state", "a file where the state folder goes");
  add("clip.mp4", dir_ / "v/one.mp4");
  const BatchRun run =
      batch(with({(dir_ / "v").string(), "--events", "--dest", (dir_ / "out").string()}, kQuickEncode));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.events_named("done").size(), 1U) << run.out;
  const std::vector<std::string> said = lines_of(run.err);
  // Exactly one line is required before said[0] is read.
  ASSERT_EQ(said.size(), 1U) << run.err;
  EXPECT_TRUE(said[0].starts_with("⚠️ The queue and the records of finished files cannot be kept this session: "))
      << said[0];
  // Reading the history copes with the same obstacle and answers as if nothing had been recorded.
  EXPECT_EQ(batch({"--history"}).out, "No finished files are recorded.\n");
}

// The folder named here is not created, yet the complaint is about combining the options, and
// standard output stays empty.
TEST_F(QevBatchResultsTest, HistoryWithASourceIsAUsageError) {
  const BatchRun run = batch({"--history", (dir_ / "v").string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "qev_batch: --history takes no SOURCE\nRun qev_batch --help for the options.\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace qev::test
