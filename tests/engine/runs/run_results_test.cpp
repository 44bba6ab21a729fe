// Each file's end, as a run records it in the state database.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "base/file_ops.h"
#include "store/results_log.h"
#include "store/state_database.h"
#include "tests/support/folder_scan_fixture.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::FolderScanRunTest;

// Runs a folder scan over a small tree of sources and checks which of them end up in the state
// database, and with what outcome. SetUp prepares the database before anything writes to it, then
// lays out the tree. Each test makes one scan with a ResultsLog attached and reads the rows back
// as a map by file name. Lines the log reports are collected in said_.
class RunResultsTest : public FolderScanRunTest {
 protected:
  void SetUp() override {
    FolderScanRunTest::SetUp();
    ASSERT_TRUE(prepare_state_database(database_).path);
    // Plain text under a video name: the scan picks it up by its extension, and it ends as
    // Unreadable.
    dir_.write("videos/broken.mp4", "not a video");
    add("converts.mp4");
    add("grows.mp4", "grows.mp4");
    add("undecodable.mp4", "undecodable.mp4");
    add("sample_trailer.mp4");
    add("exists.mp4");
    dir_.write("videos_converted/exists.mp4", "an output already there");
    // Needed for the LargerThanSource outcome: the encode of grows.mp4 succeeds, but its output is
    // then dropped for its size.
    settings_.keep_only_smaller.set(true);
  }

  // The run over the tree, recording into the database.
  void run_recorded(bool dry_run) {
    // The context holds only a pointer to the log, so the log must outlive encode_worker.
    ResultsLog log(database_, "window", [this](const std::string& line) { said_.push_back(line); });
    RunContext context{settings_, control_, stats_, reporter_, ffmpeg_, ffprobe_};
    context.results = &log;
    context.dry_run = dry_run;
    FolderScanRun(context).encode_worker();
  }

  std::map<std::string, FileResult> recorded() {
    std::map<std::string, FileResult> by_name;
    const auto results = read_results(database_, std::nullopt);
    EXPECT_TRUE(results) << results.error();
    if (results) {
      // Keyed by bare file name, so a later row replaces an earlier one of the same name; names in
      // the tree must differ.
      for (const FileResult& r : *results) by_name[fs::path(r.source).filename().string()] = r;
    }
    return by_name;
  }

  std::string database_ = (dir_ / "state/qev_encoder.sqlite3").string();
  std::vector<std::string> said_;
};

// The tries of a file are recorded, each as it ended; what the skip rules
// and an existing output pass over is not a try.
TEST_F(RunResultsTest, EachTriedFileIsRecordedAsItEndedWithItsIdentity) {
  std::map<std::string, FileIdentity> identities;
  for (const char* name : {"broken.mp4", "converts.mp4", "grows.mp4", "undecodable.mp4"}) {
    identities[name] = identity_of((videos_ / name).string()).value();
  }
  // Whole-second readings around the run. An encode may end within the second it began in, so the
  // bounds below include equality.
  const long long before = std::time(nullptr);
  run_recorded(false);
  const long long after = std::time(nullptr);

  const std::map<std::string, FileResult> records = recorded();
  std::map<std::string, FileOutcome> outcomes;
  for (const auto& [name, r] : records) outcomes[name] = r.outcome;
  // Comparing whole maps also fails on an extra row, such as one for sample_trailer.mp4 or
  // exists.mp4.
  EXPECT_EQ(outcomes, (std::map<std::string, FileOutcome>{{"broken.mp4", FileOutcome::Unreadable},
                                                          {"converts.mp4", FileOutcome::Converted},
                                                          {"grows.mp4", FileOutcome::LargerThanSource},
                                                          {"undecodable.mp4", FileOutcome::EncodeFailed}}));
  for (const auto& [name, r] : records) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.source, (videos_ / name).string());
    EXPECT_EQ(r.identity, identities[name]);
    EXPECT_EQ(r.source_size, identities[name].size);
    EXPECT_EQ(r.run, "folder scan");
    EXPECT_EQ(r.program, "window");
    EXPECT_GE(r.ended_at, before);
    EXPECT_LE(r.ended_at, after);
  }
  const FileResult& converted = records.at("converts.mp4");
  EXPECT_EQ(converted.output, (dir_ / "videos_converted/converts.mp4").string());
  EXPECT_EQ(converted.output_size, static_cast<long long>(fs::file_size(converted.output)));
  const FileResult& larger = records.at("grows.mp4");
  EXPECT_FALSE(fs::exists(larger.output)) << "removed";
  // The size is optional and is dereferenced next, so the test has to stop here if it is empty.
  ASSERT_TRUE(larger.output_size);
  EXPECT_GT(*larger.output_size, larger.source_size);
  EXPECT_TRUE(said_.empty());

  // What the watched folders will ask: the converted file as it is now was
  // tried; once it changes, it was not.
  ResultsLog log(database_, "window", nullptr);
  // Two layers: the outer one says whether the lookup worked, the inner one whether a record was
  // found.
  const auto again = log.last_outcome(converted.source, identities["converts.mp4"]);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->outcome, FileOutcome::Converted);
  // The new text has another size, so the identity no longer matches the recorded one.
  dir_.write("videos/converts.mp4", "replaced by the user");
  EXPECT_FALSE(log.last_outcome(converted.source, identity_of(converted.source).value()).value());
}

TEST_F(RunResultsTest, ADryRunRecordsNothing) {
  // The same tree gives four records in a real run.
  run_recorded(true);
  EXPECT_TRUE(recorded().empty());
  EXPECT_FALSE(fs::exists(dir_ / "videos_converted/converts.mp4"));
}

}  // namespace
}  // namespace qev
