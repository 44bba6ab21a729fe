// The built program, run as a user runs it: copied into a folder of its own and
// started from somewhere else.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/process.h"
#include "engine/runs/folder_scan_run.h"
#include "store/state_database.h"
#include "tests/support/media.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a copy of the program in a temporary folder. The program looks for its tools beside itself,
// so each test decides what it finds by placing ffprobe and ffmpeg, or leaving them out, next to
// the copy.
class PortableProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_ / "QEV_Encoder_Portable";
    fs::copy_file(QEV_PORTABLE_PROGRAM, program_);
  }

  // Runs the copy and returns when it has ended or the time limit is reached. A test that has to
  // act on the window meanwhile must therefore call this on another thread. Variables in env are
  // set and those in unset removed for the child alone.
  ProcessResult start(std::vector<std::pair<std::string, std::string>> env = {}, std::vector<std::string> unset = {}) {
    ProcessOptions options;
    options.argv = {program_.string()};
    options.working_directory = "/";  // never the program's own folder
    options.time_limit = 60s;
    options.set_env = std::move(env);
    options.unset_env = std::move(unset);
    return run_process(options);
  }

  // Runs the helper that acts on windows by their title and hands back its exit code, where the
  // tests take 0 as success.
  static int window_tool(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.argv = {QEV_X_WINDOW_TOOL};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.time_limit = 60s;
    return run_process(options).exit_code;
  }

  test::TempDir dir_;
  fs::path program_;
};

TEST_F(PortableProgramTest, WithoutAnExecutableFfprobeTheStartFailsWithItsFullPath) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"missing", [](const fs::path&) {}},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"not executable", [](const fs::path& p) { std::ofstream(p) << "#!/bin/sh\n"; }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
  };
  for (const auto& c : cases) {
    const fs::path ffprobe = dir_ / "ffprobe";
    // Clears what the case before left, be it a file, a folder with its contents or a link. A link
    // is removed itself and not followed, and a name that does not exist is no error.
    fs::remove_all(ffprobe);
    c.make(ffprobe);
    const ProcessResult r = start();
    EXPECT_EQ(r.outcome, ProcessResult::Outcome::Exited) << c.name;
    EXPECT_NE(r.exit_code, 0) << c.name;
    // All four cases must give the same message with the full path, so a folder or a dangling link
    // is not mistaken for a usable program.
    EXPECT_EQ(r.err, "ffprobe not found or not executable: " + ffprobe.string() + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST_F(PortableProgramTest, StartsWithoutFfmpegShowsTheWindowAndEndsWhenItIsClosed) {
  fs::create_symlink("/usr/bin/ffprobe", dir_ / "ffprobe");
  // Guards the premise of the test: with an ffmpeg in place it would no longer show that the
  // program starts without one.
  ASSERT_FALSE(fs::exists(dir_ / "ffmpeg"));
  // The start blocks until the program ends, so it runs on its own thread while this one waits for
  // the window and closes it. If an assertion leaves the test early, the future's destructor still
  // waits for that thread, which the time limit in start() bounds.
  auto running = std::async(std::launch::async, [&] { return start(); });
  ASSERT_EQ(window_tool({"wait-shown", "QEV Batch Video Encoder", "30"}), 0) << "the window did not show";
  ASSERT_EQ(window_tool({"close", "QEV Batch Video Encoder"}), 0);
  // Waiting with a limit reports a program that goes on after its window is closed; calling get()
  // straight away would just block.
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "closing the window did not end the program";
  const ProcessResult r = running.get();
  EXPECT_TRUE(r.exited_with(0)) << r.err;
}

// What the user must learn of the saved queue goes to the window's status
// log (the window tests read it there); the program starts, says nothing on
// standard error, and keeps what it could not read.
TEST_F(PortableProgramTest, AnUnreadableSavedQueueIsSetAsideAndTheProgramStarts) {
  fs::create_symlink("/usr/bin/ffprobe", dir_ / "ffprobe");
  fs::create_symlink("/usr/bin/ffmpeg", dir_ / "ffmpeg");
  // The program run below inherits this variable, so the test and the program agree on where the
  // saved queue lies. It must be set in the test environment.
  const fs::path saved = fs::path(std::getenv("XDG_CONFIG_HOME")) / "qev_encoder/queue.json";
  fs::create_directories(saved.parent_path());
  // The text breaks off inside a key, as a write cut short would leave it, so it cannot be parsed
  // although its start looks right.
  const std::string garbage = "{\"format\": \"qev_encoder queue\", \"version\": 1, \"items\": [{\"src_pa";
  // The stream is a temporary, closed and flushed at the end of this statement, so the whole text
  // is on disk before the program starts.
  std::ofstream(saved) << garbage;
  auto running = std::async(std::launch::async, [&] { return start(); });
  ASSERT_EQ(window_tool({"wait-shown", "QEV Batch Video Encoder", "30"}), 0) << "the window did not show";
  ASSERT_EQ(window_tool({"close", "QEV Batch Video Encoder"}), 0);
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  const ProcessResult r = running.get();
  EXPECT_TRUE(r.exited_with(0)) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(saved.parent_path())) {
    // Only the prefix is compared, since the rest of the name is chosen by the program.
    if (entry.path().filename().string().starts_with("queue.json.unreadable-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1U);
  // The content must be the same byte for byte, so the file was set aside and not written anew.
  EXPECT_EQ(test::read_file(aside[0]), garbage);
  // The old name must be free again, or the next start would meet the same unreadable file.
  EXPECT_FALSE(fs::exists(saved));
}

TEST_F(PortableProgramTest, WithoutADisplayItSaysSoInOneLineAndFails) {
  fs::create_symlink("/usr/bin/ffprobe", dir_ / "ffprobe");
  // Removing DISPLAY for the child leaves Tk without an X server to connect to. The ffprobe link
  // is there so that the start gets past that earlier check.
  const ProcessResult r = start({}, {"DISPLAY"});
  EXPECT_EQ(r.outcome, ProcessResult::Outcome::Exited);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("display"), std::string::npos) << r.err;
  // Exactly one line feed means one line of message, with no stack trace or second report after
  // it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(PortableProgramTest, AnyErrorWhileBuildingTheWindowIsSaidInOneLineAndFails) {
  fs::create_symlink("/usr/bin/ffprobe", dir_ / "ffprobe");
  fs::create_symlink("/usr/bin/ffmpeg", dir_ / "ffmpeg");
  // The user's X resources give every canvas a colour Tk does not know, so
  // the window's first canvas cannot be made. Tk reads them from ~/.Xdefaults
  // where the X server holds none (the tests' private server holds none).
  fs::create_directories(dir_ / "home");
  std::ofstream(dir_ / "home/.Xdefaults") << "*Canvas.background: no-such-colour\n";
  // HOME points to the folder with the prepared resource file, so the user's real one is neither
  // read nor touched.
  const ProcessResult r = start({{"HOME", (dir_ / "home").string()}});
  EXPECT_TRUE(r.exited_with(1)) << "outcome " << static_cast<int>(r.outcome) << ", signal " << r.signal << ": "
                                << r.err;
  // The whole text is compared: program name, what failed, and the reason as Tk gives it.
  EXPECT_EQ(r.err, "QEV_Encoder_Portable: cannot build the main window: unknown color name \"no-such-colour\"\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(PortableProgramTest, WhenItCannotFindItsOwnFolderItSaysSoAndFails) {
#ifdef QEV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes cannot start without /proc";
#endif
  fs::create_symlink("/usr/bin/ffprobe", dir_ / "ffprobe");
  // Without /proc the program cannot read where its executable lies. It must
  // not take the working folder instead (which holds an ffprobe here).
  ProcessOptions options;
  // The mount namespace is private, so the empty file system laid over /proc is seen by this shell
  // and what it runs, not by the rest of the system. The first argument after the shell's command
  // text becomes $0, which hands over the program's path without any quoting.
  options.argv = {"unshare",
                  "--mount",
                  "--propagation",
                  "private",
                  "/bin/sh",
                  "-c",
                  "mount -t tmpfs none /proc && exec \"$0\"",
                  program_.string()};
  options.working_directory = dir_.str();
  options.time_limit = 60s;
  const ProcessResult r = run_process(options);
  // The program itself is expected to exit with 1 as well, so the code alone cannot tell the two
  // apart. The name of the tool in the error text shows that the namespace was refused and the
  // program never ran.
  if (r.exit_code == 1 && r.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "no private mount namespace here: " << r.err;
  }
  EXPECT_TRUE(r.exited_with(1)) << r.err;
  EXPECT_EQ(r.err, "cannot find the program's own folder: /proc/self/exe: No such file or directory\n");
}

// The encoder is a script that takes its last argument as the output, stores its process number
// beside itself and then loops without end. It ignores the broken pipe signal, so losing its
// reader does not stop it; it has to be killed.
TEST(ProgramExitTest, EndingTheProgramMidRunKillsFfmpegAndLeavesNoPartialOutput) {
  test::TempDir dir;
  fs::create_directories(dir / "app");
  fs::create_symlink("/usr/bin/ffprobe", dir / "app/ffprobe");
  // An encoder that writes part of its output, then keeps going, even with
  // nobody reading what it prints.
  test::write_script(
      dir, "app/ffmpeg",
      std::string(test::kListingsFromRealFfmpeg) +
          "trap '' PIPE\nfor a; do out=\"$a\"; done\necho $$ > \"$(dirname \"$0\")/pid\"\necho partial > \"$out\"\n"
          "while :; do echo 'frame=1 time=00:00:00.50'; sleep 0.05; done");
  fs::create_directories(dir / "videos");
  ASSERT_TRUE(test::make_video_clip(dir / "videos/a.mp4", 1));

  ProcessOptions probe;
  probe.argv = {QEV_EXIT_MIDRUN_PROBE, (dir / "app").string(), (dir / "videos").string()};
  probe.time_limit = 60s;
  const ProcessResult r = run_process(probe);
  EXPECT_TRUE(r.exited_with(0)) << r.out << r.err;

  pid_t pid = 0;
  // The script wrote its own process number with $$, and this number is the only handle the test
  // has on a process it did not start itself.
  std::ifstream(dir / "app/pid") >> pid;
  ASSERT_GT(pid, 0);
  // Killed: gone, or a zombie waiting for whoever adopted it.
  std::string state = "gone";
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) break;
    state = line.substr(line.rfind(')') + 2, 1);
    if (state == "Z") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(state == "gone" || state == "Z") << "ffmpeg still running, state " << state;
  // An empty output folder covers both a finished name and a partial one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "videos_converted"), fs::directory_iterator()), 0)
      << "an output or a partial file was left";
  // The queue is saved as the program ended, with its item running.
  SQLite::Database saved(*state_database_path(), SQLite::OPEN_READONLY);
  // The cast makes the path come back as text whatever type the column stores it in.
  SQLite::Statement rows(saved, "SELECT CAST(src_path AS TEXT), status FROM queue_items");
  ASSERT_TRUE(rows.executeStep()) << "nothing saved";
  EXPECT_EQ(rows.getColumn(0).getString(), (dir / "videos/a.mp4").string());
  EXPECT_EQ(rows.getColumn(1).getString(), "running");
  // Stepping again must find no further row, which proves that the queue held this one item.
  EXPECT_FALSE(rows.executeStep()) << "one item only";
}

TEST(ProgramExitTest, AProgramKilledMidRunTakesFfmpegWithItAndTheNextRunCleansUp) {
  test::TempDir dir;
  fs::create_directories(dir / "app");
  fs::create_symlink("/usr/bin/ffprobe", dir / "app/ffprobe");
  // An encoder that writes part of its output and would go on for a minute.
  test::write_script(
      dir, "app/ffmpeg",
      std::string(test::kListingsFromRealFfmpeg) +
          "for a; do out=\"$a\"; done\necho $$ > \"$(dirname \"$0\")/pid\"\necho partial > \"$out\"\n"
          "i=0; while [ $i -lt 1200 ]; do i=$((i+1)); echo 'frame=1 time=00:00:00.50'; sleep 0.05; done");
  fs::create_directories(dir / "videos");
  fs::copy_file(test::media("clip.mp4"), dir / "videos/a.mp4");

  ProcessOptions options;
  // The fourth argument sets this run of the probe apart from the one in the test above: it has to
  // stay alive in the middle of the encode until the test kills it.
  options.argv = {QEV_EXIT_MIDRUN_PROBE, (dir / "app").string(), (dir / "videos").string(), "hold"};
  Expected<ChildProcess> program = ChildProcess::start(options);
  ASSERT_TRUE(program) << program.error();
  bool encoding = false;
  // Returning false ends the reading, so the test goes on as soon as the probe prints "encoding".
  // If the output ends without that line, the flag stays false and the assertion below reports it.
  program->read_lines([&](std::string_view line) {
    encoding = line == "encoding";
    return !encoding;
  });
  ASSERT_TRUE(encoding) << "the encode never started";
  pid_t ffmpeg = 0;
  std::ifstream(dir / "app/pid") >> ffmpeg;
  ASSERT_GT(ffmpeg, 0);
  ::kill(program->pid(), SIGKILL);  // no chance to clean up
  // Reaps the killed program, so from here on it is certain to be dead and only the encoder's fate
  // is open.
  program->wait();

  // Any value other than "gone" and "Z" lets the loop begin. It then looks every 50 ms, up to 200
  // times, which gives the encoder about 10 seconds to die.
  std::string state = "running";
  for (int i = 0; i < 200 && state != "gone" && state != "Z"; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream stat("/proc/" + std::to_string(ffmpeg) + "/stat");
    std::string line;
    // The state letter follows the command name, which stands in brackets and may itself hold
    // blanks or brackets, hence the search for the last one. From "123 (ffmpeg) S 1" it takes "S".
    // A file that cannot be read means the process is gone.
    state = std::getline(stat, line) ? line.substr(line.rfind(')') + 2, 1) : "gone";
  }
  EXPECT_TRUE(state == "gone" || state == "Z") << "ffmpeg outlived the program, state " << state;

  // What the killed encode left is removed by the next run of that file.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "videos_converted")) left.push_back(e.path().filename().string());
  // The kill gave no chance to tidy up, so one partial file must be there. Without this check the
  // cleanup below could pass with nothing to clean.
  ASSERT_EQ(left.size(), 1U);
  EXPECT_NE(left[0].find(".partial-"), std::string::npos);
  EncoderSettings settings;
  // The same source folder and no destination, so the run works in the same output folder as the
  // killed one.
  settings.source_folder.set((dir / "videos").string());
  settings.preset.set("ultrafast");
  RunControl control;
  RunStats stats;
  test::RecordingReporter reporter;
  // Runs in this process with the real ffmpeg and returns when the folder is done, so the listing
  // after it sees the final state.
  FolderScanRun(RunContext{settings, control, stats, reporter, "/usr/bin/ffmpeg", "/usr/bin/ffprobe"}).encode_worker();
  left.clear();
  for (const auto& e : fs::directory_iterator(dir / "videos_converted")) left.push_back(e.path().filename().string());
  // The one name proves two things: the old partial file was removed, and the file was encoded
  // afresh and not taken as done because of what was left.
  EXPECT_EQ(left, std::vector<std::string>{"a.mp4"});
}

}  // namespace
}  // namespace qev
