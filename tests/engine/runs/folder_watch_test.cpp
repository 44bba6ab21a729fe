// The watcher over real folders and real inotify: what it hands on, when,
// and what it never takes. The settle time is a second here; every wait is
// for something the watcher does, with a deadline.

#include "engine/runs/folder_watch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/file_ops.h"
#include "base/unique_fd.h"
#include "engine/steps/partial_output.h"
#include "store/results_log.h"
#include "store/state_database.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// What a watch hands on and says, as it comes.
class Heard {
 public:
  void found(const FoundVideo& video) {
    std::lock_guard lock(mutex_);
    found_.push_back(join_path(video.folder(), video.name));
    changed_.notify_all();
  }
  void said(const std::string& line) {
    std::lock_guard lock(mutex_);
    said_.push_back(line);
    changed_.notify_all();
  }
  void idle(bool now) {
    std::lock_guard lock(mutex_);
    idle_ = now;
    if (now) ++idle_times_;
    changed_.notify_all();
  }

  // Whether `holds` came true before the deadline; it is asked under the lock.
  bool wait(const std::function<bool()>& holds, std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, holds);
  }
  bool wait_found(const std::string& path, std::chrono::milliseconds deadline = kDeadline, int times = 1) {
    return wait([&] { return times_found_locked(path) >= times; }, deadline);
  }
  bool wait_said(const std::string& part, std::chrono::milliseconds deadline = kDeadline) {
    return wait([&] { return said_count_locked(part) > 0; }, deadline);
  }
  // The first walk is over and nothing waits to settle.
  bool wait_idle() {
    return wait([&] { return idle_; });
  }

  int times_found(const std::string& path) {
    std::lock_guard lock(mutex_);
    return times_found_locked(path);
  }
  std::vector<std::string> found() {
    std::lock_guard lock(mutex_);
    return found_;
  }
  int said_count(const std::string& part) {
    std::lock_guard lock(mutex_);
    return said_count_locked(part);
  }

 private:
  int times_found_locked(const std::string& path) const { return static_cast<int>(std::ranges::count(found_, path)); }
  int said_count_locked(const std::string& part) const {
    return static_cast<int>(
        std::ranges::count_if(said_, [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> found_;
  std::vector<std::string> said_;
  bool idle_ = false;
  int idle_times_ = 0;
};

class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    rules_.folders = {root_.string()};
    rules_.settle = 1s;
  }

  void start() {
    watch_ = std::make_unique<FolderWatch>(
        rules_, [this](const FoundVideo& video) { heard_.found(video); },
        [this](const std::string& line) { heard_.said(line); }, [this](bool idle) { heard_.idle(idle); });
  }

  static std::string write(const fs::path& path, std::string_view content = "video bytes") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  test::TempDir dir_;
  fs::path root_ = dir_ / "watched";
  WatchRules rules_;
  Heard heard_;
  std::unique_ptr<FolderWatch> watch_;
};

// A download under way is never taken: not while it grows, nor while its
// writer keeps it open unchanged for longer than the settle time (the
// lease tells); once closed, it is taken within the settle time.
TEST_F(FolderWatchTest, TakesAFileOnlyOnceItsWriterIsDoneWithIt) {
  start();
  ASSERT_TRUE(heard_.wait_idle());
  const std::string path = (root_ / "slow download.mp4").string();
  {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.ok());
    // Growing for three seconds, longer than the settle time.
    for (int chunk = 0; chunk < 10; ++chunk) {
      ASSERT_EQ(::write(fd.get(), "0123456789", 10), 10);
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(heard_.times_found(path), 0) << "taken while it grew";
    }
    // Unchanged for three settle times, and still open for writing.
    EXPECT_FALSE(heard_.wait_found(path, 3s)) << "taken while open for writing";
  }
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(heard_.wait_found(path));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, rules_.settle + 2s);
  EXPECT_TRUE(heard_.wait_idle());
  EXPECT_EQ(heard_.times_found(path), 1);
}

// What the first walk finds is held to the same rule: a file a writer still
// has open when the watch starts waits for its close.
TEST_F(FolderWatchTest, TheFirstWalkWaitsForAWriterToo) {
  const std::string old_file = write(root_ / "old.mp4");
  const std::string open_file = write(root_ / "open.mp4");
  UniqueFd writer(::open(open_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(writer.ok());
  start();
  ASSERT_TRUE(heard_.wait_found(old_file));
  EXPECT_FALSE(heard_.wait_found(open_file, 3s));
  writer.close();
  EXPECT_TRUE(heard_.wait_found(open_file));
}

// Partial downloads, hidden files, the program's own temporary outputs and
// what lies in an output folder under the watched one are never taken, in a
// first walk or when they appear.
TEST_F(FolderWatchTest, NeverTakesPartialsHiddenFilesOrOutputs) {
  rules_.placement.append_folder = true;
  rules_.placement.folder_suffix = "_done";
  const std::vector<std::string> never = {
      "film.mp4.part",
      "film.mkv.crdownload",
      "film.mp4.tmp",
      ".hidden.mp4",
      partial_name_prefix("film.mp4", 255) + "0123abcd.mp4",
      "film.partial-89abcdef.mp4",  // an earlier version's temporary name
      "shelf_done/film.mp4",
      ".cache/film.mp4",
      "notes.txt",
  };
  for (const std::string& name : never) write(root_ / name);
  const std::string first = write(root_ / "first.mp4");
  start();
  ASSERT_TRUE(heard_.wait_found(first));
  ASSERT_TRUE(heard_.wait_idle());
  for (const std::string& name : never) write(root_ / "later" / name);
  const std::string last = write(root_ / "later/last.mp4");
  ASSERT_TRUE(heard_.wait_found(last));
  ASSERT_TRUE(heard_.wait_idle());
  EXPECT_EQ(heard_.found(), (std::vector<std::string>{first, last}));
}

// Outputs in a destination folder that lies under the watched one.
TEST_F(FolderWatchTest, NeverTakesWhatLiesInADestinationUnderTheWatchedFolder) {
  rules_.destination_base = (root_ / "converted out").string();
  write(root_ / "converted out/old output.mp4");
  start();
  ASSERT_TRUE(heard_.wait_idle());
  write(root_ / "converted out/new output.mp4");
  const std::string source = write(root_ / "source.mp4");
  ASSERT_TRUE(heard_.wait_found(source));
  ASSERT_TRUE(heard_.wait_idle());
  EXPECT_EQ(heard_.found(), std::vector<std::string>{source});
}

// Files arrive every way a person or a program brings them: renamed in from
// outside the tree, a whole folder moved in, a folder made and filled, and
// under names that are not UTF-8.
TEST_F(FolderWatchTest, TakesFilesMovedInFoldersMovedInAndFoldersFilledAfterwards) {
  start();
  ASSERT_TRUE(heard_.wait_idle());
  const fs::path outside = dir_ / "outside";
  write(outside / "moved in.mp4");
  fs::rename(outside / "moved in.mp4", root_ / "moved in.mp4");
  write(outside / "album/one.mkv");
  write(outside / "album/deeper/two \xff.mp4");
  fs::rename(outside / "album", root_ / "album");
  fs::create_directories(root_ / "new folder/sub");
  const std::string filled = write(root_ / "new folder/sub/three \xe9t\xe9.webm");
  const std::vector<std::string> expected = {(root_ / "moved in.mp4").string(), (root_ / "album/one.mkv").string(),
                                             (root_ / "album/deeper/two \xff.mp4").string(), filled};
  for (const std::string& path : expected) EXPECT_TRUE(heard_.wait_found(path)) << path;
  // Files written into the moved-in folder afterwards: it is watched too.
  const std::string after = write(root_ / "album/deeper/four.mov");
  EXPECT_TRUE(heard_.wait_found(after));
  EXPECT_TRUE(heard_.wait_idle());
  for (const std::string& path : expected) EXPECT_EQ(heard_.times_found(path), 1) << path;
}

// A watched folder removed is said, looked for again, and watched once it is back.
TEST_F(FolderWatchTest, AWatchedFolderRemovedIsWatchedAgainWhenItIsBack) {
  const std::string before = write(root_ / "before.mp4");
  start();
  ASSERT_TRUE(heard_.wait_found(before));
  fs::remove_all(root_);
  ASSERT_TRUE(heard_.wait_said("Watched folder gone: " + root_.string()));
  const std::string after = write(root_ / "after.mp4");
  ASSERT_TRUE(heard_.wait_said("Watched folder back: " + root_.string()));
  EXPECT_TRUE(heard_.wait_found(after));
  const std::string later = write(root_ / "sub/later.mp4");
  EXPECT_TRUE(heard_.wait_found(later));
}

// Mounted file systems in a mount namespace of the test's own, with a user
// namespace so that it needs no privilege: the machine's mounts are untouched.
bool in_own_mount_namespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  const auto put = [](const char* file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    return static_cast<bool>(out.flush());
  };
  return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", fmt::format("0 {} 1", uid)) &&
         put("/proc/self/gid_map", fmt::format("0 {} 1", gid)) &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A watched folder that is a mount point: its unmount is said, the folder
// that shows at its path afterwards is not taken for it, and once a file
// system is mounted there again it is watched again.
TEST_F(FolderWatchTest, AnUnmountedFolderIsWatchedAgainOnceMountedAgain) {
  const std::optional<std::string> failure = test::run_in_child(in_own_mount_namespace, [this]() -> std::string {
    const auto mount_tmpfs = [this] { return ::mount("none", root_.c_str(), "tmpfs", 0, nullptr) == 0; };
    if (!mount_tmpfs()) return "cannot mount a tmpfs";
    const std::string first = write(root_ / "first.mp4");
    start();
    if (!heard_.wait_found(first)) return "the first file was not taken";
    if (::umount(root_.c_str()) != 0) return std::string("cannot unmount: ") + std::strerror(errno);
    if (!heard_.wait_said("Watched folder unmounted: " + root_.string())) return "the unmount was not said";
    const std::string beneath = write(root_ / "beneath the mount point.mp4");
    if (!mount_tmpfs()) return "cannot mount again";
    if (!heard_.wait_said("Watched folder back: " + root_.string())) return "the return was not said";
    const std::string second = write(root_ / "sub/second.mp4");
    if (!heard_.wait_found(second)) return "a file of the file system mounted again was not taken";
    if (heard_.times_found(beneath) != 0) return "took a file of the bare mount point";
    watch_.reset();
    return "";
  });
  if (!failure) GTEST_SKIP() << "no user and mount namespace to be had";
  EXPECT_EQ(*failure, "");
}

// When inotify cannot watch the whole tree (its budget here stands for the
// kernel's max_user_watches, which only root can lower, for the whole
// machine), it is said once, with the number of folders, and the tree is
// walked again instead: a file in an unwatched folder is still taken.
TEST_F(FolderWatchTest, WithTooFewWatchesItSaysSoOnceAndRescans) {
  for (const char* folder : {"a", "b", "c", "c/d", "c/d/e"}) fs::create_directories(root_ / folder);
  rules_.watch_budget = 2;
  rules_.fallback_rescan = 500ms;
  start();
  ASSERT_TRUE(heard_.wait_said("inotify cannot watch all 6 folders"));
  ASSERT_TRUE(heard_.wait_idle());
  const std::string deep = write(root_ / "c/d/e/deep.mp4");
  ASSERT_TRUE(heard_.wait_found(deep));
  const std::string second = write(root_ / "c/d/second.mp4");
  ASSERT_TRUE(heard_.wait_found(second));
  EXPECT_EQ(heard_.said_count("inotify cannot watch"), 1);
  EXPECT_EQ(heard_.times_found(deep), 1);
}

// More changes at once than inotify's queue holds (its overflow drops the
// rest) lead to a walk: the file whose news was dropped is still taken.
TEST_F(FolderWatchTest, AfterAnOverflowOfInotifysQueueTheFoldersAreWalked) {
  const Expected<std::string> limit = read_regular_file("/proc/sys/fs/inotify/max_queued_events");
  ASSERT_TRUE(limit);
  const int queued = std::stoi(*limit);
  // The watch's thread is held in its filter while the queue fills.
  std::mutex mutex;
  std::condition_variable released;
  bool held = true;
  std::atomic<bool> holding{false};
  rules_.wanted = [&](const std::string&, const FileIdentity&, bool) {
    holding = true;
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return !held; });
    return true;
  };
  const std::string first = write(root_ / "first.mp4");
  fs::create_directories(root_ / "flood");
  start();
  ASSERT_TRUE(heard_.wait([&] { return holding.load(); }));
  // Two events a file (made, closed): past the queue's length.
  for (int i = 0; i < queued / 2 + 1000; ++i) {
    std::ofstream(root_ / "flood" / ("note" + std::to_string(i) + ".txt")) << "x";
  }
  const std::string last = write(root_ / "flood/after the flood.mp4");
  {
    std::lock_guard lock(mutex);
    held = false;
  }
  released.notify_all();
  ASSERT_TRUE(heard_.wait_found(first));
  EXPECT_TRUE(heard_.wait_found(last));
}

// The same when the watches run out later, as folders are made.
TEST_F(FolderWatchTest, WhenTheWatchesRunOutLaterItSaysSoAndRescans) {
  fs::create_directories(root_ / "a");
  rules_.watch_budget = 3;
  rules_.fallback_rescan = 500ms;
  start();
  ASSERT_TRUE(heard_.wait_idle());
  EXPECT_EQ(heard_.said_count("inotify cannot watch"), 0);
  fs::create_directories(root_ / "b/c");
  const std::string deep = write(root_ / "b/c/deep.mp4");
  ASSERT_TRUE(heard_.wait_said("inotify cannot watch all 4 folders"));
  EXPECT_TRUE(heard_.wait_found(deep));
}

// A rescan asks again about a file it handed on, saying so (seen_before), so
// that a failure can be retried; inotify's news of it unchanged does not.
TEST_F(FolderWatchTest, ARescanAsksAgainAboutFilesHandedOn) {
  std::mutex mutex;
  std::vector<bool> asked;
  rules_.wanted = [&](const std::string& /*path*/, const FileIdentity& /*identity*/, bool seen_before) {
    std::lock_guard lock(mutex);
    asked.push_back(seen_before);
    return true;
  };
  const std::string file = write(root_ / "retried.mp4");
  start();
  ASSERT_TRUE(heard_.wait_found(file));
  ASSERT_TRUE(heard_.wait_idle());
  watch_->rescan_now();
  ASSERT_TRUE(heard_.wait_found(file, kDeadline, 2));
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
}

// A file the filter refused at the first walk is not asked about again at a
// rescan while unchanged; once it changes, it is.
TEST_F(FolderWatchTest, ARefusedFileIsAskedAgainOnlyOnceItChanges) {
  std::atomic<int> asked{0};
  std::atomic<bool> take{false};
  rules_.wanted = [&](const std::string&, const FileIdentity&, bool) {
    ++asked;
    return take.load();
  };
  const std::string file = write(root_ / "done already.mp4");
  start();
  ASSERT_TRUE(heard_.wait([&] { return asked == 1; }));
  ASSERT_TRUE(heard_.wait_idle());
  watch_->rescan_now();
  const std::string marker = write(root_ / "marker.mp4");
  ASSERT_TRUE(heard_.wait([&] { return asked == 2; }));  // the marker's question
  take = true;
  write(root_ / "done already.mp4", "changed since");
  ASSERT_TRUE(heard_.wait_found(file));
  EXPECT_EQ(asked, 3);
}

// The records' answer: a file converted, or larger once converted, is not
// taken again as it is; a failed one while it failed at most max_retries
// times; a file handed on and not yet recorded is still on its way; and the
// program's recorded outputs never.
TEST(WorthTryingTest, FollowsTheRecordsOfFinishedFiles) {
  test::TempDir dir;
  const std::string database = (dir / "state.sqlite3").string();
  ASSERT_TRUE(prepare_state_database(database).path);
  ResultsLog log(database, "qev_batch", [](const std::string&) {});
  const std::string source = dir.write("v/film.mp4", "bytes").string();
  const FileIdentity now = identity_of(source).value();
  FileIdentity before = now;
  before.modified_ns -= 1'000'000'000;
  const std::string output = dir.write("v_converted/film.mp4", "bytes").string();
  const auto record = [&](const std::string& path, FileOutcome outcome, const FileIdentity& identity,
                          const std::string& made = "") {
    FileResult result;
    result.source = path;
    result.identity = identity;
    result.output = made;
    result.outcome = outcome;
    result.run = "folder scan";
    log.record(result);
  };
  struct Case {
    const char* name;
    std::vector<FileOutcome> tries;  // of the file as it is now
    bool seen_before;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"never tried", {}, false, true},
      {"handed on, on its way", {}, true, false},
      {"converted", {FileOutcome::Converted}, false, false},
      {"larger", {FileOutcome::LargerThanSource}, false, false},
      {"failed once, at a restart", {FileOutcome::EncodeFailed}, false, true},
      {"failed once, at a rescan", {FileOutcome::Unreadable}, true, true},
      {"failed twice", {FileOutcome::EncodeFailed, FileOutcome::NoOutput}, true, true},
      {"failed three times",
       {FileOutcome::EncodeFailed, FileOutcome::EncodeFailed, FileOutcome::CheckError},
       false,
       false},
      {"failed, then converted", {FileOutcome::EncodeFailed, FileOutcome::Converted}, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A source of its own per case, and a record of an earlier version of it that must not count.
    const std::string path = dir.write("v/case" + std::to_string(n++) + ".mp4", "bytes").string();
    const FileIdentity identity = identity_of(path).value();
    FileIdentity earlier = identity;
    earlier.size += 1;
    record(path, FileOutcome::Converted, earlier);
    for (const FileOutcome outcome : c.tries) record(path, outcome, identity);
    EXPECT_EQ(worth_trying(&log, path, identity, c.seen_before, 2), c.expected);
  }
  record(source, FileOutcome::EncodeFailed, before);
  EXPECT_TRUE(worth_trying(&log, source, now, false, 0)) << "a failure of the file as it was";
  record("/elsewhere/film.mkv", FileOutcome::Converted, before, output);
  EXPECT_FALSE(worth_trying(&log, output, identity_of(output).value(), false, 2)) << "a recorded output";
  EXPECT_TRUE(worth_trying(nullptr, source, now, false, 2));
  EXPECT_FALSE(worth_trying(nullptr, source, now, true, 2));
}

// A watch as a run's source: what it hands on is there to take, its total
// grows with it, and it ends only once stopped.
TEST(WatchedFilesTest, GivesWhatTheWatchFindsAndEndsOnlyWhenStopped) {
  test::TempDir dir;
  WatchRules rules;
  rules.folders = {(dir / "w").string()};
  rules.settle = 1s;
  fs::create_directories(dir / "w");
  dir.write("w/a.mp4", "bytes");
  std::atomic<int> idle_times{0};
  WatchedFiles files(
      rules, [](const std::string&) {}, [&](bool idle) { idle_times += idle ? 1 : 0; });
  files.add(FoundVideo((dir / "given").string(), "given.mkv"));
  std::set<std::string> taken;
  FileTurn turn;
  const auto give_up = std::chrono::steady_clock::now() + kDeadline;
  for (int i = 0; i < 2; ++i) {
    files.wait_for_file([&] { return std::chrono::steady_clock::now() > give_up; });
    ASSERT_EQ(files.take(turn), FileSource::Answer::File);
    taken.insert(turn.file);
  }
  EXPECT_EQ(taken, (std::set<std::string>{"given.mkv", "a.mp4"}));
  EXPECT_EQ(files.total(), 2);
  EXPECT_EQ(files.take(turn), FileSource::Answer::NoneYet);
  EXPECT_FALSE(files.ended());
  EXPECT_TRUE(files.may_still_give((dir / "w").string()));
  files.stop();
  EXPECT_EQ(files.take(turn), FileSource::Answer::NoMore);
  EXPECT_TRUE(files.ended());
  EXPECT_FALSE(files.may_still_give((dir / "w").string()));
}

TEST(PartialDownloadTest, KnowsTheUsualNames) {
  for (const char* name : {"a.part", "a.mp4.PART", "b.crdownload", "c.tmp", ".d.mp4", "e.mkv.!qB"}) {
    EXPECT_TRUE(is_partial_download(name)) << name;
  }
  for (const char* name : {"a.mp4", "party.mkv", "tmp.mp4", "a.part.mp4"}) {
    EXPECT_FALSE(is_partial_download(name)) << name;
  }
}

}  // namespace
}  // namespace qev
