// qev_batch --watch as a user runs it: real inotify on real folders, real
// encodes of tiny clips, files brought the ways people bring them, and the
// events read as they come. The settle time is a second here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/file_ops.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "tests/cli/batch_runner.h"
#include "tests/cli/qev_batch_watching.h"
#include "tests/support/media.h"

namespace qev::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> kWatchSettings = with({"--set", "watch_settle_seconds=1"}, kQuickEncode);

// The source as the events name it: bytes that are not UTF-8 mended.
std::string shown(const fs::path& path) { return to_valid_utf8(path.string()); }

class QevBatchWatchTest : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"XDG_STATE_HOME", (dir_ / "state").string()}};
  }

  std::unique_ptr<WatchingBatch> watch(const std::vector<std::string>& more = {}) {
    return std::make_unique<WatchingBatch>(with(with({watched_.string()}, kWatchSettings), more), env());
  }

  TempDir dir_;
  fs::path watched_ = dir_ / "watched folder";
};

// What is there is converted first; then each file that arrives, whichever
// way it comes: written slowly (not taken before its writer closes it),
// renamed in from outside the tree, and a whole folder copied in. The
// total grows with the files, a "watching" follows each time the watch is
// idle, and SIGINT ends the watch as it ends a run.
TEST_F(QevBatchWatchTest, ConvertsWhatIsThereThenEachFileThatArrives) {
  fs::create_directories(watched_);
  const fs::path there = watched_ / "there already.mp4";
  fs::copy_file(media("clip.mp4"), there);
  auto batch = watch();
  ASSERT_TRUE(batch->await(WatchingBatch::named("done", shown(there))));
  std::optional<std::size_t> idle = batch->await_watching();
  ASSERT_TRUE(idle);
  EXPECT_EQ(batch->events()[*idle]["files"], 1);

  // Written slowly: growing for three seconds, three times the settle time.
  const fs::path slow = watched_ / "slow caf\xe9 download.mp4";
  const Expected<std::string> clip = read_regular_file(media("clip.mp4"));
  ASSERT_TRUE(clip);
  {
    const UniqueFd writer(::open(slow.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(writer.ok());
    const std::size_t piece = clip->size() / 10 + 1;
    for (std::size_t at = 0; at < clip->size(); at += piece) {
      ASSERT_TRUE(write_all(writer.get(), std::string_view(*clip).substr(at, piece)));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(batch->about(shown(slow), "start").empty()) << "taken while its writer still wrote";
    }
  }
  ASSERT_TRUE(batch->await(WatchingBatch::named("done", shown(slow)), *idle + 1));

  // Renamed in from outside the tree.
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "album/disc 2");
  fs::copy_file(media("clip.mp4"), outside / "moved.mp4");
  fs::rename(outside / "moved.mp4", watched_ / "moved.mp4");
  ASSERT_TRUE(batch->await(WatchingBatch::named("done", shown(watched_ / "moved.mp4"))));

  // A whole folder copied in.
  fs::copy_file(media("clip.mkv"), outside / "album/one.mkv");
  fs::copy_file(media("clip.mp4"), outside / "album/disc 2/two.mp4");
  fs::copy(outside / "album", watched_ / "album", fs::copy_options::recursive);
  for (const fs::path& file : {watched_ / "album/one.mkv", watched_ / "album/disc 2/two.mp4"}) {
    ASSERT_TRUE(batch->await(WatchingBatch::named("done", shown(file)))) << file;
  }
  const std::size_t last_done = batch->events().size() - 1;
  idle = batch->await_watching(last_done);
  ASSERT_TRUE(idle);
  EXPECT_EQ(batch->events()[*idle]["files"], 5);

  EXPECT_EQ(batch->stop(SIGINT), 130);
  const std::vector<json> events = batch->events();
  EXPECT_EQ(events.front()["event"], "run_start");
  EXPECT_EQ(events.front()["files"], 0) << "a watch knows no total at its start";
  EXPECT_EQ(events.back()["event"], "run_end");
  EXPECT_EQ(events.back()["converted"], 5);
  EXPECT_EQ(events.back()["failed"], 0);
  EXPECT_EQ(events.back()["stopped"], "soft");
  std::map<std::string, int> starts;
  for (const json& event : events) {
    if (event["event"] == "start") ++starts[event["source"]];
  }
  EXPECT_EQ(starts.size(), 5u);
  for (const auto& [source, times] : starts) EXPECT_EQ(times, 1) << "each file once: " << source;
  EXPECT_TRUE(fs::exists(dir_ / "watched folder_converted/slow caf\xe9 download.mp4"));
  EXPECT_TRUE(fs::exists(watched_ / "album_converted/one.mp4"));
}

// A restart catches up and repeats nothing: a converted file is not taken
// again, and a failed one is tried again at each restart until it failed
// 1 + max_retries times; what arrived while nothing watched is converted
// first.
TEST_F(QevBatchWatchTest, ARestartRetriesFailuresUpToMaxRetriesAndRepeatsNothingElse) {
  fs::create_directories(watched_);
  const fs::path good = watched_ / "good.mp4";
  const fs::path bad = watched_ / "bad.mp4";
  fs::copy_file(media("clip.mp4"), good);
  fs::copy_file(media("undecodable.mp4"), bad);
  const fs::path late = watched_ / "arrived meanwhile.mp4";
  const struct {
    const char* run;
    std::vector<std::pair<fs::path, const char*>> ends;  // of the files it takes, in no order
  } runs[] = {
      {"first", {{good, "done"}, {bad, "failed"}}},
      {"second: the one retry", {{bad, "failed"}, {late, "done"}}},
      {"third: nothing left to try", {}},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.run);
    auto batch = watch({"--set", "max_retries=1"});
    ASSERT_TRUE(batch->await_watching());
    for (const auto& [file, end] : r.ends) EXPECT_EQ(batch->about(shown(file), end).size(), 1u) << file;
    long long starts = 0;
    for (const json& event : batch->events()) starts += event["event"] == "start" ? 1 : 0;
    EXPECT_EQ(starts, static_cast<long long>(r.ends.size()));
    EXPECT_EQ(batch->stop(SIGTERM), 143);
    if (!fs::exists(late)) fs::copy_file(media("clip.mp4"), late);
  }
}

// The deletion settings hold for a watch's files as for any run's: a
// converted source goes once its output is checked.
TEST_F(QevBatchWatchTest, DeletesConvertedSourcesWhenSetTo) {
  fs::create_directories(watched_);
  auto batch = watch({"--set", "delete_input_file=true"});
  ASSERT_TRUE(batch->await_watching());
  const fs::path arrived = watched_ / "arrived.mp4";
  fs::copy_file(media("clip.mp4"), dir_ / "arrived.mp4");
  fs::rename(dir_ / "arrived.mp4", arrived);
  ASSERT_TRUE(batch->await(WatchingBatch::named("done", shown(arrived))));
  // The deletion follows the file's "done" event, on the run's worker; the
  // next "watching" may be told meanwhile.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(arrived) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(arrived)) << "the converted source was not deleted";
  EXPECT_TRUE(fs::exists(dir_ / "watched folder_converted/arrived.mp4"));
  EXPECT_EQ(batch->stop(SIGINT), 130);
}

TEST_F(QevBatchWatchTest, AWatchNeedsAFolder) {
  const fs::path file = dir_ / "clip.mp4";
  fs::copy_file(media("clip.mp4"), file);
  const BatchRun run = run_batch({"--watch", file.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--watch needs a folder to watch"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace qev::test
