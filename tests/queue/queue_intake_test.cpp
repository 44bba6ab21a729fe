// What adding files and folders puts into the queue, without a window: real
// folders walked, the real ffprobe, and the owner thread's work run when the
// test takes it in, as the window's event loop would.

#include "queue/queue_intake.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "queue/queue_model.h"
#include "settings/encoder_settings.h"
#include "tests/support/media.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Drives a real QueueIntake while the test plays the owner thread. Work the intake hands over
// through post waits in posted_ until run_posted takes it in, either directly or through
// wait_until_done, so a test can look at the queue before and after that moment. The callbacks
// record what joined in added_ and which files were probed in probed_, and the reporter keeps the
// messages. A test sets up settings and files, calls start, asks for files or folders, and then
// lets the posted work run.
class QueueIntakeTest : public ::testing::Test {
 protected:
  // Ends the intake while the queue, the mutex and the lists its callbacks use are still there.
  void TearDown() override { intake_.reset(); }

  void start(const std::string& ffprobe = "/usr/bin/ffprobe") {
    intake_ = std::make_unique<QueueIntake>(QueueIntake::Needs{
        queue_, settings_, reporter_, ffprobe, [this](std::function<void()> work) { return post(std::move(work)); },
        [this](size_t first, size_t count) { added_.emplace_back(first, count); },
        [this](const QueueItem& item) { probed_.push_back(item.src_path); }});
  }

  // The owner thread's side: work waits until the test takes it in.
  bool post(std::function<void()> work) {
    // The intake's own threads call this while the test thread may be emptying the list, hence the
    // lock.
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(work));
    return true;
  }
  // Sees only that some work is waiting, not what kind; it means a walk just where a folder is all
  // that was asked for.
  bool walk_posted() {
    std::lock_guard lock(posted_mutex_);
    return !posted_.empty();
  }
  // Takes the whole list under the lock but runs it after letting go: work that posts more would
  // otherwise lock a mutex its own thread already holds. What is posted meanwhile waits for the
  // next call.
  bool run_posted() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(posted_mutex_);
      work.swap(posted_);
    }
    for (const auto& w : work) w();
    return true;
  }
  void wait_until_done() {
    intake_->wait_until_done([this] { return run_posted(); });
  }

  // Puts a real video under whatever name and extension the test needs. copy_file throws if the
  // target exists, so each name can be used once per test.
  fs::path clip(const std::string& relative) {
    fs::path file = dir_ / relative;
    fs::create_directories(file.parent_path());
    fs::copy_file(test::media("clip.mp4"), file);
    return file;
  }
  Strings queued_paths() const {
    Strings paths;
    for (const QueueItem& item : queue_.items()) paths.push_back(item.src_path);
    return paths;
  }

  test::TempDir dir_;
  QueueManager queue_;
  EncoderSettings settings_;
  test::RecordingReporter reporter_;
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::pair<size_t, size_t>> added_;
  Strings probed_;
  // Declared last, so it is also destroyed first, before the members that its callbacks reach
  // through this.
  std::unique_ptr<QueueIntake> intake_;
};

TEST_F(QueueIntakeTest, AFolderJoinsInWalkOrderWhenItsWalkIsTakenInAndEachFileIsThenProbedInTurn) {
  // The blanks around the folder must be gone in the queued items, which are checked against
  // "/out".
  settings_.dest_folder.set("  /out  ");
  // The capital S matters: trailer_sample.mp4 is still passed over, so the words match without
  // regard to case.
  settings_.skip_file_words.set("Sample");
  settings_.encoder.set("libx264");
  // Files before subfolders, top down: no sorted order would give this one.
  const fs::path z = clip("show/z.mp4");
  const fs::path a = clip("show/inner/a.mkv");
  // Joins because its extension is a video's; only the probe finds out that the content is not.
  const fs::path m = dir_.write("show/inner/deeper/m.mp4", "not a video inside");
  dir_.write("show/notes.txt", "no news");
  const fs::path mts = clip("show/c.mts");
  const fs::path sample = clip("show/inner/trailer_sample.mp4");
  start();

  intake_->add_folder((dir_ / "show").string());
  // Asked for later, the settings change nothing of this walk.
  settings_.dest_folder.set("/elsewhere");
  EXPECT_TRUE(queue_.items().empty()) << "nothing joins before the owner thread takes the walk in";
  wait_until_done();

  EXPECT_EQ(queued_paths(), (Strings{z.string(), a.string(), m.string()}));
  EXPECT_EQ(added_, (std::vector<std::pair<size_t, size_t>>{{0, 3}}));
  for (const QueueItem& item : queue_.items()) {
    EXPECT_EQ(item.dest_folder, "/out") << item.src_path;
    ASSERT_TRUE(item.plan_info) << item.src_path;
    EXPECT_EQ(item.plan_info->encoder, "libx264") << item.src_path;
  }
  // notes.txt appears in none of the counts: the passed-over lines cover video types not taken and
  // skip words, not files of other kinds.
  EXPECT_EQ(reporter_.status(), (Strings{"➕ Added 3 file(s) from folder.",
                                         "ℹ️ Passed over 1 file(s) of video types this run does not take: .mts 1.",
                                         "ℹ️ Passed over 1 file(s) named by the skip words."}));
  EXPECT_TRUE(reporter_.debug_contains("Passed over: " + mts.string()));
  EXPECT_TRUE(reporter_.debug_contains("Passed over: " + sample.string()));

  // Probed in queue order; the file that is no video gets the unknown details.
  EXPECT_EQ(probed_, queued_paths());
  const auto items = queue_.items();
  ASSERT_EQ(items.size(), 3U);
  // Items 0 and 1 are copies of the sample clip, so both show its codec and size; item 2 is the
  // text file.
  for (const size_t i : {0U, 1U}) {
    ASSERT_TRUE(items[i].src_info) << items[i].src_path;
    EXPECT_EQ(items[i].src_info->codec, "h264");
    EXPECT_EQ(items[i].src_info->res, "160x120");
  }
  ASSERT_TRUE(items[2].src_info);
  EXPECT_EQ(items[2].src_info->codec, "?");
  EXPECT_EQ(items[2].src_info->res, "?x?");
}

TEST_F(QueueIntakeTest, ChosenFilesJoinAtOnceAndOnlyTheirVideosNamingTheOthersWhenAsked) {
  const struct {
    const char* name;
    bool say_left_out;
    bool more_types;
  } cases[] = {{"chosen by hand", true, false}, {"dropped", false, false}, {"more video types", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all rows, so each starts by clearing what the last one left; the
    // expected first index of 0 depends on an empty queue.
    queue_.clear();
    reporter_.clear();
    added_.clear();
    probed_.clear();
    settings_.more_video_types.set(c.more_types);
    settings_.dest_folder.set(" /films ");
    // None of these three files is ever created, so the choice here rests on the names alone. The
    // probe of a missing file must still be reported, as the check of probed_ at the end shows.
    const std::string video = (dir_ / "in/a.mp4").string();
    const std::string notes = (dir_ / "in/notes.txt").string();
    const std::string camcorder = (dir_ / "in/b.mts").string();
    start();

    intake_->add_files({notes, video, camcorder}, c.say_left_out);
    const Strings videos = c.more_types ? Strings{video, camcorder} : Strings{video};
    EXPECT_EQ(queued_paths(), videos) << "in at once, in the order chosen";
    EXPECT_EQ(added_, (std::vector<std::pair<size_t, size_t>>{{0, videos.size()}}));
    for (const QueueItem& item : queue_.items()) EXPECT_EQ(item.dest_folder, "/films");
    Strings said;
    // Warnings follow the order of the files given, notes before camcorder; the .mts file is named
    // only while the extra types are off.
    if (c.say_left_out) {
      said.push_back("⚠️ Not a video type this run takes: " + notes);
      if (!c.more_types) said.push_back("⚠️ Not a video type this run takes: " + camcorder);
    }
    EXPECT_EQ(reporter_.status(), said);
    wait_until_done();
    EXPECT_EQ(probed_, videos);
    // Ends this row's intake before the next row clears the lists and starts another.
    intake_.reset();
  }
}

TEST_F(QueueIntakeTest, AFolderAskedForBeforeTheQueueWasClearedAddsNothingAndOneAskedForAfterJoins) {
  const fs::path before = clip("before/a.mp4");
  const fs::path after = clip("after/b.mp4");
  start();

  intake_->add_folder((dir_ / "before").string());
  // Its walk has ended and waits for the owner thread when the queue is cleared.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!walk_posted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // Without this the queue could be cleared while the walk was still going on, which is a
  // different case from the one meant here.
  ASSERT_TRUE(walk_posted());
  queue_.clear();
  // The finished walk stays in posted_ and is still run by wait_until_done. It then has to add
  // nothing and say nothing, which is why just one status line is expected below.
  intake_->forget_waiting();
  intake_->add_folder((dir_ / "after").string());
  wait_until_done();

  EXPECT_EQ(queued_paths(), (Strings{after.string()}));
  EXPECT_EQ(reporter_.status(), (Strings{"➕ Added 1 file(s) from folder."}));
  EXPECT_EQ(probed_, (Strings{after.string()}));
}

TEST_F(QueueIntakeTest, AFolderUnderASkipWordIsSaidAtOnceAndAddsNothing) {
  clip("work_converted/a.mp4");
  settings_.skip_folder_words.set("converted");
  start();

  intake_->add_folder((dir_ / "work_converted").string());
  // Checked before any posted work is run, so the warning must come from add_folder itself.
  EXPECT_EQ(reporter_.status(),
            (Strings{"⚠️ Folder matches the skip rule \"converted\": no file under it will be added."}));
  wait_until_done();
  EXPECT_TRUE(queue_.items().empty());
  EXPECT_EQ(reporter_.status().back(), "➕ Added 0 file(s) from folder.");
}

TEST_F(QueueIntakeTest, EndingWhileAProbeHangsKillsItDropsWhatWaitsAndLeavesTheQueueAsItWas) {
  // An ffprobe that never answers, and says who it is when it starts.
  const fs::path starts = dir_ / "starts";
  // The shell writes its process id and then becomes sleep through exec, so the id in the file is
  // that of the process that hangs. Its 120 s outlast every wait in this test.
  const fs::path ffprobe =
      test::write_script(dir_, "tools/ffprobe", "echo $$ >> '" + starts.string() + "'\nexec sleep 120");
  start(ffprobe.string());
  intake_->add_files({clip("v/a.mp4").string(), clip("v/b.mp4").string()}, true);
  intake_->add_folder((dir_ / "v").string());

  pid_t probe_pid = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (probe_pid == 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string started = test::read_file(starts);
    // Waits for the line end, so that a half-written number is not taken for the id; stoi then
    // stops at that line end.
    if (started.ends_with('\n')) probe_pid = std::stoi(started);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(probe_pid, 0) << "the first probe never started";

  // Well before the probe's own answer limit (60 s) would kill it.
  auto ended = std::async(std::launch::async, [&] { intake_.reset(); });
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the hanging probe held the end";
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for would still be found, so ESRCH also shows that it was reaped.
  const int signalled = kill(probe_pid, 0);
  // Kept at once, since the checks that follow may make calls that change errno.
  const int error = errno;
  EXPECT_EQ(signalled, -1) << "the probe is still there";
  EXPECT_EQ(error, ESRCH);
  EXPECT_EQ(test::read_file(starts), std::to_string(probe_pid) + "\n") << "the second file was never probed";

  // Whatever the workers posted before they ended finds the intake gone.
  run_posted();
  EXPECT_EQ(queued_paths(), (Strings{(dir_ / "v/a.mp4").string(), (dir_ / "v/b.mp4").string()}));
  for (const QueueItem& item : queue_.items()) EXPECT_FALSE(item.src_info) << item.src_path;
  EXPECT_TRUE(probed_.empty());
  // The one entry is from add_files, which joined its two files at once; the walk of the same
  // folder would have made a second.
  EXPECT_EQ(added_.size(), 1U) << "the walked folder's files never joined";
  EXPECT_EQ(reporter_.status(), Strings{});
}

}  // namespace
}  // namespace qev
