// The folder-scan run with two encodes at once, through a stand-in encoder
// that holds each encode until the test lets it end: what runs together, what
// the user sees of it, the controls, and what must never race.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/folder_scan_fixture.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::count;
using test::read_file;

class SimultaneousEncodesTest : public test::FolderScanRunTest {
 protected:
  void SetUp() override {
    FolderScanRunTest::SetUp();
    settings_.simultaneous_encodes.set(2);
    fs::create_directories(gates_);
    // Each encode says its pid and source, prints progress until its gate
    // (or the gate "all") is there, and then writes a valid output.
    fake_ffmpeg(
        "prev=; for a; do [ \"$prev\" = -i ] && src=\"$a\"; prev=\"$a\"; done\n"
        "name=$(basename \"$src\")\n"
        "echo \"$$ $name\" >> '" +
        started_.string() +
        "'\n"
        "i=0\n"
        "while [ ! -e '" +
        gates_.string() + "/all' ] && [ ! -e \"" + gates_.string() +
        "/$name\" ]; do i=$((i+1)); echo \"frame=$i time=00:00:00.$((i%10))0\"; sleep 0.02; done\n"
        "cp '" +
        test::media("clip.mp4") + "' \"$out\"");
  }

  void open_gate(const std::string& name) { std::ofstream(gates_ / name) << ""; }

  // The encodes started so far: source name by pid, in start order.
  std::vector<std::pair<int, std::string>> started() const {
    std::vector<std::pair<int, std::string>> all;
    std::ifstream in(started_);
    int pid = 0;
    std::string name;
    while (in >> pid >> name) all.emplace_back(pid, name);
    return all;
  }

  void wait_for_started(std::size_t n) {
    for (int i = 0; i < 6000 && started().size() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(started().size(), n) << "fewer encodes started than expected";
  }

  // Waits until `condition` holds, polling; false when it never did.
  template <typename Condition>
  static bool eventually(Condition condition) {
    for (int i = 0; i < 6000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  // Whether every process of an encoder's process group is held: at least one
  // stopped ('T') and none running or sleeping (a shell waiting for the child
  // it forked shows 'D'). Nothing is held once the group is gone.
  static bool group_held(int group) {
    bool stopped = false;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(line.substr(close + 2));
      char state = 0;
      int parent = 0;
      int process_group = 0;
      fields >> state >> parent >> process_group;
      if (process_group != group) continue;
      if (state == 'T') {
        stopped = true;
      } else if (state != 'D') {
        return false;
      }
    }
    return stopped;
  }

  static bool group_gone(int group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

  static std::size_t position(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }

  fs::path gates_ = dir_ / "gates";
  fs::path started_ = dir_ / "started";
};

TEST_F(SimultaneousEncodesTest, TwoFilesEncodeAtOnceEachWithItsOwnLinesAndTheTotalsOfOneAtATime) {
  const std::vector<std::string> names{"a.mp4", "b.mp4", "c.mp4", "d.mp4"};
  for (const std::string& name : names) add(name);
  auto running = run_in_background();
  wait_for_started(2);
  const auto first_two = started();
  // The first two files of the list, at once; nothing else yet.
  std::set<std::string> at_once{first_two[0].second, first_two[1].second};
  EXPECT_EQ(at_once, (std::set<std::string>{"a.mp4", "b.mp4"}));
  // The label names both (in the order their encodes began), the bar their mean.
  EXPECT_TRUE(eventually([&] {
    const std::string label = reporter_.current_file().back();
    return label == "Now encoding: a.mp4, b.mp4" || label == "Now encoding: b.mp4, a.mp4";
  })) << reporter_.current_file().back();
  // Each encoder line says whose it is.
  EXPECT_TRUE(eventually(
      [&] { return reporter_.debug_contains("[a.mp4] frame=") && reporter_.debug_contains("[b.mp4] frame="); }));

  open_gate("all");
  ASSERT_EQ(running.wait_for(120s), std::future_status::ready);

  const auto status = reporter_.status();
  EXPECT_EQ(status.back(), "🎉 All done.");
  EXPECT_EQ(reporter_.current_file().back(), "Encoding complete.");
  for (const std::string& name : names) {
    // Each file's lines in its own order, whatever came between them.
    const std::size_t waiting = position(status, "🕐 Waiting 0 seconds before encoding " + name + "...");
    const std::size_t encoding = position(status, "🎬 Now encoding: " + name);
    const std::size_t done = position(status, "✅ Done: " + name);
    EXPECT_LT(waiting, encoding) << name;
    EXPECT_LT(encoding, done) << name;
    EXPECT_LT(done, status.size()) << name;
    EXPECT_NE(reporter_.history().find(name + ":\n  Size: "), std::string::npos) << name;
  }
  for (const std::string& line : reporter_.debug_lines()) {
    EXPECT_FALSE(line.starts_with("frame=")) << "an encoder line without its file: " << line;
  }
  // The totals one at a time would give.
  long long sources = 0;
  long long outputs = 0;
  for (const std::string& name : names) {
    sources += static_cast<long long>(fs::file_size(videos_ / name));
    outputs += static_cast<long long>(fs::file_size(dir_ / "videos_converted" / name));
  }
  EXPECT_EQ(stats_.completed_videos, 4);
  EXPECT_EQ(stats_.total_videos, 4);
  EXPECT_EQ(stats_.original_size_total, sources);
  EXPECT_EQ(stats_.final_size_total, outputs);
  EXPECT_TRUE(reporter_.statistics().back().starts_with("🗂️ Total Files Encoded: 4/4\n"));
}

TEST_F(SimultaneousEncodesTest, PauseHoldsEveryEncoderAndForceStopEndsThemAll) {
  for (const std::string name : {"a.mp4", "b.mp4", "c.mp4"}) add(name);
  auto running = run_in_background();
  wait_for_started(2);
  const auto encodes = started();
  control_.paused = true;
  EXPECT_TRUE(eventually([&] { return group_held(encodes[0].first) && group_held(encodes[1].first); }))
      << "not every encoder was stopped by the pause";
  control_.paused = false;
  EXPECT_TRUE(eventually([&] { return !group_held(encodes[0].first) && !group_held(encodes[1].first); }))
      << "not every encoder went on after the pause";

  control_.paused = true;  // a force stop ends paused encodes too
  EXPECT_TRUE(eventually([&] { return group_held(encodes[0].first) && group_held(encodes[1].first); }));
  control_.force_stopping = true;
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return group_gone(encodes[0].first) && group_gone(encodes[1].first); }));
  EXPECT_EQ(started().size(), 2U) << "a file started after the force stop";
  const auto status = reporter_.status();
  EXPECT_EQ(count(status, "💥 Force stop! Killing ffmpeg process."), 2U);
  EXPECT_EQ(count(status, "🎉 All done."), 0U);
  EXPECT_EQ(reporter_.current_file().back(), "Encoding complete.");
  EXPECT_FALSE(fs::exists(dir_ / "videos_converted/a.mp4"));
  EXPECT_FALSE(fs::exists(dir_ / "videos_converted/b.mp4"));
}

TEST_F(SimultaneousEncodesTest, SoftStopLetsTheRunningEncodesFinishAndStartsNoNewOne) {
  for (const std::string name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4"}) add(name);
  auto running = run_in_background();
  wait_for_started(2);
  control_.stopping = true;
  open_gate("all");
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  const auto status = reporter_.status();
  EXPECT_EQ(started().size(), 2U);
  EXPECT_EQ(count(status, "✅ Done: a.mp4") + count(status, "✅ Done: b.mp4"), 2U);
  EXPECT_EQ(count(status, "🛑 Soft stop activated. Stopping after current file."), 1U);
  EXPECT_FALSE(fs::exists(dir_ / "videos_converted/c.mp4"));
  EXPECT_EQ(count(status, "🎉 All done."), 0U);
  EXPECT_EQ(reporter_.current_file().back(), "Encoding complete.");
}

// a.mkv and a.mp4 both map to a.mp4: the second waits for the first's output
// and is skipped as one at a time would skip it.
TEST_F(SimultaneousEncodesTest, TwoSourcesOfOneOutputNeverRace) {
  add("a.mkv", "clip.mkv");
  add("a.mp4");
  auto running = run_in_background();
  wait_for_started(1);
  const std::string first = started()[0].second;
  const std::string second = first == "a.mkv" ? "a.mp4" : "a.mkv";
  open_gate("all");
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(started().size(), 1U) << "both sources were encoded into one output";
  const fs::path output = dir_ / "videos_converted/a.mp4";
  EXPECT_EQ(count(reporter_.status(), "⚠️ Skipping " + second + " – output already exists: " + output.string()),
            1U);
  EXPECT_EQ(count(reporter_.status(), "✅ Done: " + first), 1U);
  EXPECT_EQ(stats_.completed_videos, 2);
}

// The folder's last file is done while a file of its subfolder still encodes:
// the folder goes only once that one is done too.
TEST_F(SimultaneousEncodesTest, ASourceFolderIsDeletedOnlyAfterEveryWorkerIsDoneWithIt) {
  settings_.delete_original.set(true);
  settings_.dest_folder.set((dir_ / "out").string());
  add("show/x.mp4");
  add("show/extras/y.mp4");
  open_gate("x.mp4");
  auto running = run_in_background();
  ASSERT_TRUE(eventually([&] { return reporter_.status_contains("✅ Done: x.mp4"); }));
  wait_for_started(2);
  EXPECT_TRUE(fs::is_directory(videos_ / "show")) << "the folder went while a file in it encoded";
  EXPECT_TRUE(fs::exists(videos_ / "show/extras/y.mp4"));
  open_gate("y.mp4");
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(fs::exists(videos_ / "show")) << ::testing::PrintToString(reporter_.status());
  EXPECT_EQ(stats_.completed_videos, 2);
}

}  // namespace
}  // namespace qev
