// The folder-scan run over a source that may still grow: files that come
// while the run waits, the source ending while a file runs, the stops
// ending a wait, and the deletion of a folder whose files are still to take
// or may still come.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include "engine/runs/file_source.h"
#include "tests/support/folder_scan_fixture.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::count;

// An open FileList that tells when a run begins to wait on it.
class WatchedList final : public FileSource {
 public:
  Answer take(FileTurn& turn) override { return list.take(turn); }
  std::optional<std::pair<long long, std::string>> peek() override { return list.peek(); }
  bool ended() override { return list.ended(); }
  void wait_for_file(const std::function<bool()>& stop_waiting) override {
    {
      std::lock_guard lock(mutex_);
      ++waits_;
    }
    began_waiting_.notify_all();
    list.wait_for_file(stop_waiting);
  }
  std::optional<long long> total() override { return list.total(); }
  bool may_still_give(const std::string& folder) override { return list.may_still_give(folder); }

  // Whether the run began its `n`th wait within a minute.
  bool waited(int n) {
    std::unique_lock lock(mutex_);
    return began_waiting_.wait_for(lock, 60s, [&] { return waits_ >= n; });
  }

  FileList list;

 private:
  std::mutex mutex_;
  std::condition_variable began_waiting_;
  int waits_ = 0;
};

class RunSkeletonSourceTest : public test::FolderScanRunTest {
 protected:
  FoundVideo found(const std::string& relative) {
    const fs::path path = videos_ / relative;
    return {path.parent_path().string(), path.filename().string()};
  }

  std::future<RunEnd> run_from(FileSource& source) {
    return std::async(std::launch::async, [this, &source] {
      return FolderScanRun(RunContext{settings_, control_, stats_, reporter_, ffmpeg_, ffprobe_}).encode_from(source);
    });
  }

  // Each encode says it started, then holds until the test lets it go on into the real ffmpeg.
  void hold_encodes() {
    fake_ffmpeg("touch '" + started_.string() + "'\nwhile [ ! -e '" + go_.string() +
                "' ]; do sleep 0.02; done\nexec /usr/bin/ffmpeg \"$@\"");
  }
  bool encode_started() {
    for (int i = 0; i < 6000 && !fs::exists(started_); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(started_);
  }
  void let_encodes_go_on() { std::ofstream(go_) << ""; }

  bool status_shows(const std::string& line) {
    for (int i = 0; i < 6000 && !reporter_.status_contains(line); ++i) std::this_thread::sleep_for(10ms);
    return reporter_.status_contains(line);
  }

  WatchedList source_;
  fs::path started_ = dir_ / "started";
  fs::path go_ = dir_ / "go";
};

TEST_F(RunSkeletonSourceTest, AFileThatComesWhileTheRunWaitsIsTakenAndTheRunEndsWithTheSource) {
  auto running = run_from(source_);
  ASSERT_TRUE(source_.waited(1)) << "the run did not wait for a file";
  add("a.mp4");
  source_.list.add(found("a.mp4"));
  ASSERT_TRUE(source_.waited(2)) << "the run did not come back for the next file";
  EXPECT_TRUE(reporter_.status_contains("✅ Done: a.mp4"));
  EXPECT_TRUE(fs::exists(dir_ / "videos_converted/a.mp4"));
  EXPECT_FALSE(reporter_.status_contains("🎉 All done."));

  source_.list.close();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(running.get(), RunEnd::Completed);
  EXPECT_EQ(count(reporter_.status(), "🎉 All done."), 1U);
  EXPECT_EQ(stats_.total_videos.load(), 1);
  EXPECT_EQ(stats_.completed_videos.load(), 1);
  EXPECT_EQ(stats_.converted_files.load(), 1);
}

TEST_F(RunSkeletonSourceTest, AWorkerWaitingForAFileLetsTheOtherFinishAndTakeTheNext) {
  settings_.simultaneous_encodes.set(2);
  hold_encodes();
  add("a.mp4");
  source_.list.add(found("a.mp4"));
  auto running = run_from(source_);
  ASSERT_TRUE(encode_started());
  // The first worker is held in its encode: the wait is the second worker's.
  ASSERT_TRUE(source_.waited(1));
  let_encodes_go_on();
  // The file's end is recorded under the run's lock, which the waiting worker must not hold.
  EXPECT_TRUE(status_shows("✅ Done: a.mp4"));
  add("b.mp4");
  source_.list.add(found("b.mp4"));
  EXPECT_TRUE(status_shows("✅ Done: b.mp4"));
  source_.list.close();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(running.get(), RunEnd::Completed);
  EXPECT_EQ(stats_.converted_files.load(), 2);
  EXPECT_EQ(count(reporter_.status(), "🎉 All done."), 1U);
}

TEST_F(RunSkeletonSourceTest, ASourceThatEndsWhileAFileRunsEndsTheRunAfterIt) {
  hold_encodes();
  for (const int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    settings_.simultaneous_encodes.set(workers);
    reporter_.clear();
    fs::remove(started_);
    fs::remove(go_);
    fs::remove_all(dir_ / "videos_converted");
    const std::string name = workers == 1 ? "a.mp4" : "b.mp4";
    add(name);
    WatchedList source;
    source.list.add(found(name));
    auto running = run_from(source);
    ASSERT_TRUE(encode_started());
    source.list.close();
    let_encodes_go_on();
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(running.get(), RunEnd::Completed);
    EXPECT_TRUE(reporter_.status_contains("✅ Done: " + name));
    EXPECT_EQ(count(reporter_.status(), "🎉 All done."), 1U);
    EXPECT_EQ(stats_.converted_files.load(), 1);
    EXPECT_EQ(stats_.total_videos.load(), 1);
  }
}

TEST_F(RunSkeletonSourceTest, SoftAndForceStopEndAWaitForAFile) {
  struct Case {
    std::atomic<bool> RunControl::*flag;
    RunEnd how;
    std::string line;
  };
  const Case cases[] = {
      {&RunControl::stopping, RunEnd::SoftStopped, "🛑 Soft stop activated. Stopping after current file."},
      {&RunControl::force_stopping, RunEnd::ForceStopped, "❌ Force stop triggered."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    control_.stopping = false;
    control_.force_stopping = false;
    reporter_.clear();
    WatchedList source;
    auto running = run_from(source);
    ASSERT_TRUE(source.waited(1));
    control_.*c.flag = true;
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.get(), c.how);
    EXPECT_EQ(count(reporter_.status(), c.line), 1U);
    EXPECT_FALSE(reporter_.status_contains("🎉 All done."));
  }
}

TEST_F(RunSkeletonSourceTest, AFolderWhoseFilesMayStillComeIsRemovedOnlyOnceNoneOfThemIsLeft) {
  settings_.delete_original.set(true);
  struct Case {
    bool second_fails;
    bool folder_goes;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.second_fails);
    fake_ffmpeg(c.second_fails ? "case \"$*\" in *show/b.mp4*) exit 1;; esac\nexec /usr/bin/ffmpeg \"$@\""
                               : "exec /usr/bin/ffmpeg \"$@\"");
    fs::remove_all(videos_ / "show");
    fs::remove_all(videos_ / "show_converted");
    reporter_.clear();
    WatchedList source;
    add("show/a.mp4");
    source.list.add(found("show/a.mp4"));
    auto running = run_from(source);
    // The folder's only file is converted, and a file of it may still come.
    ASSERT_TRUE(source.waited(1));
    EXPECT_TRUE(reporter_.status_contains("✅ Done: a.mp4"));
    EXPECT_TRUE(fs::is_directory(videos_ / "show"));
    EXPECT_FALSE(reporter_.status_contains("🧹"));

    add("show/b.mp4");
    source.list.add(found("show/b.mp4"));
    ASSERT_TRUE(source.waited(2));
    EXPECT_TRUE(fs::is_directory(videos_ / "show"));
    source.list.close();
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(running.get(), RunEnd::Completed);
    EXPECT_EQ(fs::exists(videos_ / "show"), !c.folder_goes);
    EXPECT_EQ(
        reporter_.status_contains("🧹 Deleted original folder (manually cleaned): " + (videos_ / "show").string()),
        c.folder_goes);
    // A folder with a file that failed is never looked at, as with a list known from the start.
    EXPECT_FALSE(reporter_.status_contains("⚠️ Kept folder"));
  }
}

TEST_F(RunSkeletonSourceTest, AFolderOfAClosedListIsLookedAtOnlyOnceNoneOfItsFilesIsLeftToTake) {
  settings_.delete_original.set(true);
  add("show/a.mp4");
  add("show/b.mp4");
  FileList list({found("show/a.mp4"), found("show/b.mp4")});
  auto running = run_from(list);
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(running.get(), RunEnd::Completed);
  // After the first file the second is still to take: the folder is not yet tried, so nothing is said of it.
  EXPECT_FALSE(reporter_.status_contains("⚠️ Kept folder"));
  EXPECT_EQ(
      count(reporter_.status(), "🧹 Deleted original folder (manually cleaned): " + (videos_ / "show").string()), 1U);
  EXPECT_FALSE(fs::exists(videos_ / "show"));
}

}  // namespace
}  // namespace qev
