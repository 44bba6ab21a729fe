/*
 * Exercises handing over a probe that was started before it is needed, filed under a turn number
 * and a path. The tests put a generated shell script in front of ffprobe: it adds a line to a
 * calls file, then holds until a gate file exists. A test can thus start a probe, wait for its
 * line, act while the probe is still held, open the gate and look at what `take` returns. The
 * number of lines tells how many probe processes were begun, which shows reuse and needless
 * restarts alike.
 */
#include "engine/steps/probe_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "tests/support/media.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `dir_` has to stay the first member, since the other paths are built from it by their
// initialisers. GoogleTest makes a new fixture for each test, so the call count begins at zero.
class ProbeAheadTest : public ::testing::Test {
 protected:
  // `other_` is a real media file too, so a refusal for that path comes from the mismatch and not
  // from an unreadable file.
  void SetUp() override {
    fs::copy_file(test::media("clip.mp4"), clip_);
    fs::copy_file(test::media("clip.mkv"), other_);
  }
  // An ffprobe that notes each call and, while `gate_` is missing, waits before probing.
  std::string recording_ffprobe(const std::string& then = "exec /usr/bin/ffprobe \"$@\"") {
    // The line is written before the wait on the gate, so a counted call means a process that has
    // begun but not yet probed. `exec` lets the final command take over the script's process,
    // leaving no shell in between when it is killed.
    return test::write_script(dir_, "ffprobe",
                              "echo call >> '" + calls_.string() + "'\nwhile [ ! -e '" + gate_.string() +
                                  "' ]; do sleep 0.01; done\n" + then)
        .string();
  }
  // Before the first call there is no file; the stream then fails to open and the count is 0.
  int calls() const {
    std::ifstream in(calls_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Polls for about ten seconds at most. `n` is the total since the calls file was last absent,
  // not the number of new calls, so a test's second probe is awaited with 2.
  void wait_for_calls(int n) const {
    for (int i = 0; i < 1000 && calls() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(calls(), n);
  }
  void open_gate() const { std::ofstream(gate_) << ""; }

  test::TempDir dir_;
  fs::path clip_ = dir_ / "clip.mp4";
  fs::path other_ = dir_ / "other.mkv";
  fs::path calls_ = dir_ / "calls";
  fs::path gate_ = dir_ / "gate";
  const std::atomic<bool> no_stop_{false};
};

// Several workers at once ask ahead for the same next file: the probe under
// way serves them all rather than being killed and made again.
TEST_F(ProbeAheadTest, AskingAgainForTheSameTurnKeepsTheProbeUnderWay) {
  ProbeAhead ahead(recording_ffprobe());
  ahead.start(7, clip_.string());
  wait_for_calls(1);
  // The gate is still shut here, so the second request surely meets a running probe. Had it
  // started another, the count below would be 2.
  ahead.start(7, clip_.string());
  open_gate();
  const auto taken = ahead.take(7, clip_.string(), no_stop_);
  ASSERT_TRUE(taken);
  EXPECT_EQ(calls(), 1);
}

TEST_F(ProbeAheadTest, TheRecordIsForItsTurnAndPathOnly) {
  open_gate();
  ProbeAhead ahead(recording_ffprobe());
  test::RecordingReporter reporter;
  // This probe calls the real ffprobe directly and leaves no line in the calls file, so the count
  // of 1 below belongs to `ahead` alone.
  const auto direct = MediaProbe("/usr/bin/ffprobe", reporter).ffprobe_info(clip_.string());
  ASSERT_TRUE(direct);

  ahead.start(7, clip_.string());
  const auto taken = ahead.take(7, clip_.string(), no_stop_);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->info.describe(), direct->describe());
  EXPECT_EQ(taken->info.duration, direct->duration);
  EXPECT_FALSE(ahead.take(7, clip_.string(), no_stop_));  // taken once
  EXPECT_EQ(calls(), 1);

  // Each case gets one half of the key wrong: turn 8 with the right file, then turn 7 with the
  // wrong file.
  const struct {
    const char* name;
    long long turn;
    fs::path path;
  } others[] = {{"another turn", 8, clip_}, {"another file", 7, other_}};
  for (const auto& c : others) {
    ahead.start(7, clip_.string());
    EXPECT_FALSE(ahead.take(c.turn, c.path.string(), no_stop_)) << c.name;
    // The mismatched `take` has already discarded the record, so even the right turn and path find
    // nothing now.
    EXPECT_FALSE(ahead.take(7, clip_.string(), no_stop_)) << c.name << ": dropped";
  }
}

TEST_F(ProbeAheadTest, AFileChangedSinceItsProbeBeganIsProbedAgain) {
  const struct {
    const char* name;
    void (*change)(const fs::path&);
  } cases[] = {
      {"appended to", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"touched",
       [](const fs::path& p) {
         // `UTIME_OMIT` leaves the access time alone; only the modification time moves, with size
         // and content as before.
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"replaced by a file of the same size and time",
       [](const fs::path& p) {
         const fs::path other = p.string() + ".new";
         // The copy is made while the original still exists, so it has an inode of its own. With
         // size and modification time equal, the file's identity is what gives the swap away.
         fs::copy_file(p, other);
         struct stat was {};
         ASSERT_EQ(stat(p.c_str(), &was), 0);
         const timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         fs::rename(other, p);
       }},
  };
  for (const auto& c : cases) {
    // A gate left from the previous case would let the probe finish before the change, and an old
    // calls file would satisfy the wait at once. The clip is restored because the last case
    // altered or removed it.
    fs::remove(gate_);
    fs::remove(calls_);
    fs::remove(clip_);
    fs::copy_file(test::media("clip.mp4"), clip_);
    ProbeAhead ahead(recording_ffprobe());
    ahead.start(1, clip_.string());
    wait_for_calls(1);  // its size and time are noted before ffprobe starts
    c.change(clip_);
    open_gate();
    EXPECT_FALSE(ahead.take(1, clip_.string(), no_stop_)) << c.name;
  }
}

TEST_F(ProbeAheadTest, AFailedOrStoppedProbeLeavesNothing) {
  open_gate();
  ProbeAhead failing(recording_ffprobe("echo 'broken' >&2; exit 1"));
  failing.start(1, clip_.string());
  EXPECT_FALSE(failing.take(1, clip_.string(), no_stop_));

  // A hanging probe is stopped when dropped, and when its owner goes.
  ProbeAhead hanging(recording_ffprobe("exec sleep 600"));
  hanging.start(1, clip_.string());
  // The failing probe above wrote the first line, so this one is the second.
  wait_for_calls(2);
  hanging.drop();
  EXPECT_FALSE(hanging.take(1, clip_.string(), no_stop_));
  {
    // The inner scope makes the destructor run while the probe sleeps; one that waited for the
    // process would hold the test for ten minutes.
    ProbeAhead going(recording_ffprobe("exec sleep 600"));
    going.start(2, clip_.string());
    wait_for_calls(3);
  }
  // Three probes were started and three lines exist, so the `take` after `drop` did not begin
  // another.
  EXPECT_EQ(calls(), 3);
}

// A run waiting for a probe made ahead is stopped by a force stop like any
// other wait, and the probe's process goes with it.
TEST_F(ProbeAheadTest, AForceStopEndsTheWaitForAHangingProbe) {
  open_gate();
  const fs::path pid = dir_ / "pid";
  // `$$` is the shell's process id and `exec` keeps it, so the file names the sleeping process
  // itself.
  ProbeAhead hanging(recording_ffprobe("echo $$ > '" + pid.string() + "'\nexec sleep 600"));
  hanging.start(1, clip_.string());
  std::atomic<bool> stop{false};
  // Declared after `hanging` and `stop`, this future is destroyed first, and its destructor joins
  // the thread that uses both by reference.
  auto waiting = std::async(std::launch::async, [&] { return hanging.take(1, clip_.string(), stop); });
  for (int i = 0; i < 1000 && !fs::exists(pid); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pid));
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the wait ended before the stop";
  stop = true;
  // Left alone, the wait lasts ten minutes.
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  std::string number;
  std::ifstream(pid) >> number;
  std::string state;
  // The line starts like "123 (sleep) S", so the third read leaves the state letter. If the
  // process is gone the file cannot be opened and `state` stays empty; "Z" is a process that has
  // ended but was not yet reaped.
  std::ifstream("/proc/" + number + "/stat") >> state >> state >> state;
  EXPECT_TRUE(state.empty() || state == "Z") << "the probe's process still runs";
}

}  // namespace
}  // namespace qev
