// The updater's whole pass against a local HTTPS service: real downloads, real
// archives and packages, real files; only its window is a recorder here.

#include "updater/update_flow.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "tests/support/https_test_server.h"
#include "tests/support/in_child.h"
#include "tests/support/release_signing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"
#include "tests/updater/run_as_nobody.h"
#include "updater/install_files.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsTestServer;
using Strings = std::vector<std::string>;

// Every call is kept in call order, so a test can compare whole sequences and not only the last
// text. Nothing here runs by itself: a callback handed over with a delay waits in timers until a
// test calls it, which lets a test check the two-second wait without spending it.
class RecordingUi : public UpdaterUi {
 public:
  void show_status(const std::string& text) override { statuses.push_back(text); }
  void show_progress(const std::string& text) override { progress.push_back(text); }
  void error_box(const std::string& title, const std::string& text) override { boxes.push_back(title + ": " + text); }
  // The callback is only stored. A test that runs one builds its own UpdateFlow beside the
  // recorder, so the flow is still in scope at the call; run_portable and run_debian destroy
  // theirs before they return.
  void after(std::chrono::milliseconds delay, std::function<void()> then) override {
    timers.emplace_back(delay, std::move(then));
  }
  void close() override { closed = true; }

  Strings statuses;
  Strings progress;
  Strings boxes;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  bool closed = false;
};

// lstat looks at the name itself, so a symbolic link is not followed to its target. The mask drops
// the file type and keeps the permission bits with setuid, setgid and sticky: a regular file's
// 0100755 becomes 0755. A file that cannot be examined gives 0, which no expected program mode
// equals.
unsigned mode_of(const fs::path& file) {
  struct stat info {};
  if (lstat(file.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A program stand-in that says where it was started from, so a test sees
// which one ran and that it ran.
std::string launcher_script(const fs::path& marker, const std::string& who) {
  // The text goes to a ".tmp" name first and is then renamed. The test polls for the marker from
  // another process, and without the rename it could read the file after the shell created it but
  // before echo filled it. The result is one line, such as "old" followed by the working folder.
  return "#!/bin/sh\necho \"" + who + " $(pwd)\" > \"" + marker.string() + ".tmp\"; mv \"" + marker.string() +
         ".tmp\" \"" + marker.string() + "\"\n";
}

// Waits at most 200 × 50 ms = 10 s, and returns as soon as the file is there. The started program
// runs on its own after the flow has returned, so a single look would race with it. The last look
// decides the result, also when the loop ran out.
bool eventually_exists(const fs::path& file) {
  for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(50ms);
  return fs::exists(file);
}

// Each test gets its own temporary folder, HTTPS server and key pair, since GoogleTest builds a
// new fixture object per test. Tests put files under root_, publish answers on server_, run one
// pass, and then compare the recorder and the files. Members are destroyed in reverse order, so
// the server goes before the folder.
class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(work());
    // It stays empty, so the scan for running main programs finds no process to stop.
    fs::create_directories(root_ / "no-proc");
  }

  fs::path home() const { return root_ / "home"; }
  fs::path work() const { return home() / "apps/portable"; }
  fs::path launched() const { return root_ / "launched"; }

  // Everything the flow would take from the real system is pointed into the fixture: home folder,
  // service, process table, key and terminal. Tests that need another folder or key start from
  // this and change only that part.
  UpdaterEnvironment environment(const fs::path& updater, const fs::path& working_dir) {
    UpdaterEnvironment env;
    env.updater_path = updater.string();
    env.home = home().string();
    env.working_dir = working_dir.string();
    // The server's own CA bundle goes with its address, so the HTTPS connection is verified
    // against the test's certificate and not the system's list.
    env.service = {server_.base_url(), server_.ca_bundle()};
    // Other tests may run a program of that name: this pass stops none of them.
    env.proc_root = (root_ / "no-proc").string();
    env.limits = {5s, 5s};
    // Only the public half goes to the flow. serve_signed signs with the private half of the same
    // pair, while a test that wants a refusal signs with another pair or clears this field.
    env.release_key = key_.public_pem;
    // Whatever terminal the tests run on is none of the updater's.
    env.terminal = "";
    return env;
  }
  // One complete pass in the portable layout. The flow ends with this call, so the recorder that
  // comes back is for reading, not for running its timers.
  RecordingUi run_portable() {
    RecordingUi ui;
    UpdateFlow flow(environment(work() / "QEV_Encoder_Updater", work()), ui);
    flow.perform_update();
    return ui;
  }
  // A file and its signature, made with the key the flow trusts.
  void serve_signed(const std::string& path, const std::string& content) {
    // Both answers are set together, so content and signature match by default. A later
    // server_.answer for one of the two paths replaces only that one, which is how tests get a
    // slow body with a valid signature, or a valid body with a bad signature.
    server_.answer(path, HttpsTestServer::reply(200, content));
    server_.answer(path + ".sig", HttpsTestServer::reply(200, test::sign_release(key_.private_pem, content)));
  }
  // The signature covers the bytes as served, a line feed at the end included: "2.0\n" and "2.0"
  // need different signatures.
  void serve_version(const std::string& text) { serve_signed("/latest/linux/current_version.txt", text); }
  static std::string zip_path(const std::string& version) {
    return "/latest/linux/portable/QEVEncoderPortable_" + version + ".zip";
  }
  // Returns the bytes and not the path, because each call writes to the same made.zip. Two
  // archives can therefore be held side by side as strings.
  std::string zip_of(const std::vector<test::ZipMember>& members) {
    const fs::path zip = root_ / "made.zip";
    test::write_zip(zip.string(), members);
    return test::read_file(zip);
  }
  void serve_zip(const std::string& version, const std::vector<test::ZipMember>& members) {
    serve_signed(zip_path(version), zip_of(members));
  }

  test::ReleaseKeyPair key_ = test::make_release_key_pair();
  test::TempDir root_;
  HttpsTestServer server_;
};

// The second pair guards the comparison: as plain text "1.10" sorts before "1.9", and the program
// would be offered an older release as an update. No archive is served, and the single expected
// status shows that no download was tried.
TEST_F(UpdateFlowTest, NothingNewerStartsTheProgramTwoSecondsLater) {
  // Versions compare by their numbers: 1.10 is newer than 1.9.
  for (const auto& [local, remote] : {std::pair{"2.0", "2.0\n"}, std::pair{"1.10", "1.9"}}) {
    SCOPED_TRACE(local);
    // The marker of the round before would satisfy eventually_exists at once, even if this round
    // started nothing.
    fs::remove(launched());
    root_.write("home/apps/portable/current_version.txt", local);
    test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
    serve_version(remote);
    RecordingUi ui;
    UpdateFlow flow(environment(work() / "QEV_Encoder_Updater", work()), ui);
    flow.perform_update();
    EXPECT_EQ(ui.statuses, Strings{"You already have the latest version."});
    ASSERT_EQ(ui.timers.size(), 1u);
    EXPECT_EQ(ui.timers[0].first, 2000ms);
    EXPECT_FALSE(ui.closed) << "the window lives while it waits";
    // Stands in for the window's timer firing. Only now may the launch status appear, the window
    // close and the program start.
    ui.timers[0].second();
    EXPECT_EQ(ui.statuses.back(), "Launching app...");
    EXPECT_TRUE(ui.closed);
    ASSERT_TRUE(eventually_exists(launched()));
    // The path after "old" is the started program's working folder, so this checks both which
    // program ran and where it was started.
    EXPECT_EQ(test::read_file(launched()), "old " + work().string() + "\n");
    EXPECT_TRUE(ui.boxes.empty());
  }
}

// The window has nothing left to offer once the launch was tried, so it closes without a box, and
// the reason shows only as a status.
TEST_F(UpdateFlowTest, AProgramThatCannotStartIsSaidAndTheWindowClosesAllTheSame) {
  root_.write("home/apps/portable/current_version.txt", "2.0");
  // The file is written without an execute bit. Starting it then fails with EACCES even for root,
  // who also needs at least one execute bit, so the test gives the same text whoever runs it.
  root_.write("home/apps/portable/QEV_Encoder_Portable", "not executable");
  serve_version("2.0");
  RecordingUi ui;
  UpdateFlow flow(environment(work() / "QEV_Encoder_Updater", work()), ui);
  flow.perform_update();
  ASSERT_EQ(ui.timers.size(), 1u);
  ui.timers[0].second();
  EXPECT_EQ(ui.statuses, (Strings{"You already have the latest version.", "Launching app...",
                                  "Failed to launch app: Permission denied"}));
  EXPECT_TRUE(ui.closed);
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(UpdateFlowTest, WithoutARemoteVersionItSaysSoAndStartsNothing) {
  // Each case ends in the same box and a closed window; only the status differs. The long answer
  // has 4097 bytes, one more than the limit it names, so it checks the limit's exact edge. No
  // signature is served here, yet the expected texts speak of the version, so the text has to be
  // judged before its signature is.
  const struct {
    const char* name;
    HttpsTestServer::Response answer;
    Strings statuses;
  } cases[] = {
      {"service unavailable", HttpsTestServer::reply(503, ""), {"Failed to get remote version: Server error 503"}},
      {"empty version text", HttpsTestServer::reply(200, " \n"), {}},  // the first status is still showing
      {"no version is that long",
       HttpsTestServer::reply(200, std::string(4097, '9')),
       {"Failed to get remote version: The answer is longer than 4096 bytes"}},
      {"a page instead of a version",
       HttpsTestServer::reply(200, "<!DOCTYPE html>\n<html><body>Not here</body></html>\n"),
       {"The service's version text is not a version."}},
      {"blanks and line feeds inside",
       HttpsTestServer::reply(200, "2.0 beta\n2.1"),
       {"The service's version text is not a version."}},
  };
  test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  for (const auto& c : cases) {
    // Replaces the answer of the round before, so one server does for every case.
    server_.answer("/latest/linux/current_version.txt", c.answer);
    RecordingUi ui = run_portable();
    EXPECT_EQ(ui.statuses, c.statuses) << c.name;
    EXPECT_EQ(ui.boxes, Strings{"Error: Unable to fetch remote version."}) << c.name;
    EXPECT_TRUE(ui.closed) << c.name;
    EXPECT_TRUE(ui.timers.empty()) << c.name;
  }
  // A program started by mistake would need a moment to write its marker, so looking at once could
  // pass wrongly. One wait after the loop covers all the cases, because they share the marker.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(launched()));
}

// The updater finds itself by reading a symbolic link, /proc/self/exe in real use. Passing another
// link lets the test play cases that the running test program cannot be in itself.
TEST(UpdaterEnvironmentTest, ItsOwnAbsolutePathOrNoStartAtAll) {
  // It works in its own folder, whichever folder it was started in.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const UpdaterEnvironment env = UpdaterEnvironment::of_this_process();
  EXPECT_EQ(env.updater_path, self.string());
  EXPECT_EQ(env.working_dir, self.parent_path().string());

  test::TempDir dir;
  fs::create_directory(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere/QEV_Encoder_Updater", dir / "self");
  // Only the folder exists, not the updater's file in it. The link's text and a readable folder
  // are enough, which matters because an update may replace the file while it runs.
  EXPECT_EQ(UpdaterEnvironment::of_this_process((dir / "self").c_str()).working_dir, (dir / "elsewhere").string());
  // A relative target has no meaning without knowing which folder it starts from, so it is refused
  // and not completed with the current folder.
  fs::create_symlink("some/where/QEV_Encoder_Updater", dir / "relative");
  fs::create_symlink(dir / "gone/QEV_Encoder_Updater", dir / "in-a-removed-folder");
  const struct {
    std::string link;
    std::string error;
  } cases[] = {
      {(dir / "missing").string(),
       "cannot find the updater's own path: " + (dir / "missing").string() + ": No such file or directory"},
      {(dir / "relative").string(),
       "cannot find the updater's own path: " + (dir / "relative").string() + ": not an absolute path"},
      // Never paths rooted at "/" instead.
      {(dir / "in-a-removed-folder").string(),
       "cannot read its own folder " + (dir / "gone").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    // The text is compared in full, so the exception is caught by its type here. An exception of
    // another type leaves the test body and fails the test, and a normal return is reported by
    // ADD_FAILURE.
    try {
      UpdaterEnvironment::of_this_process(c.link.c_str());
      ADD_FAILURE() << c.link << " gave a path";
    } catch (const UpdaterStartError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Root may read a folder whatever its mode is, so the refusal can only be seen from a child that
// has become nobody. The child hands an exception back as "threw: " and its text, which is why the
// expected string begins that way.
TEST(UpdaterEnvironmentTest, AFolderItMayNotReadIsRefused) {
  if (!test::find_nobody()) GTEST_SKIP() << "needs root to run as the user nobody";
  test::TempDir dir;
  // Mode 0705: nobody has to get through the temporary folder and read the link in it, or the test
  // would fail on the wrong folder.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(dir / "locked");
  // Others may pass through it but not read it.
  fs::permissions(dir / "locked", fs::perms::owner_all | fs::perms::others_exec);
  fs::create_symlink(dir / "locked/QEV_Encoder_Updater", dir / "self");
  const auto seen = test::run_as_nobody([&] {
    const std::string link = (dir / "self").string();
    return UpdaterEnvironment::of_this_process(link.c_str()).working_dir;
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "threw: cannot read its own folder " + (dir / "locked").string() + ": Permission denied");
}

// The archive differs from the old folder in each way that matters: files to replace, a new one, a
// new file in an existing subfolder, and one outside "portable/". The files found only in the old
// folder must outlive the update, so the new content is merged in and the folder is not swapped as
// a whole.
TEST_F(UpdateFlowTest, APortableUpdateReplacesTheProgramFilesAndStartsTheNewProgram) {
  root_.write("home/apps/portable/current_version.txt", "1.9\n");
  root_.write("home/apps/portable/ffmpeg", "old ffmpeg");
  root_.write("home/apps/portable/keep.txt", "mine");
  root_.write("home/apps/portable/lib/old.txt", "old library");
  test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  serve_version("1.10");
  serve_zip("1.10", {{"portable/QEV_Encoder_Portable", launcher_script(launched(), "new"), 0644},
                     {"portable/current_version.txt", "1.10"},
                     {"portable/ffmpeg", "new ffmpeg", 0600},
                     {"portable/ffprobe", "new ffprobe", 0644},
                     {"portable/lib/extra.txt", "new library", 0777},
                     {"beside.txt", "not part of the program"}});

  RecordingUi ui = run_portable();
  EXPECT_EQ(ui.statuses,
            (Strings{"Update found: v1.10", "Downloading new version...", "Extracting update...", "Launching app..."}));
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_TRUE(ui.closed);
  ASSERT_TRUE(eventually_exists(launched()));
  // The word "new" comes from the archive's script, which is packed with mode 0644. It could only
  // run because the update made it executable before the launch.
  EXPECT_EQ(test::read_file(launched()), "new " + work().string() + "\n");

  EXPECT_EQ(test::read_file(work() / "ffmpeg"), "new ffmpeg");
  // The archive gives these three 0644, 0600 and 0644; the update sets 0755 on each.
  for (const char* program : {"QEV_Encoder_Portable", "ffmpeg", "ffprobe"}) {
    EXPECT_EQ(mode_of(work() / program), 0755u) << program;
  }
  // The archive's modes are not applied; other files keep what unpacking gave them.
  const mode_t mask = umask(022);
  // umask can only be read by setting it, so the line before sets a value to learn the current
  // one, and this puts it back at once. With a mask of 022 the expected mode is 0666 & ~022 =
  // 0644, although the archive asks for 0777.
  umask(mask);
  EXPECT_EQ(mode_of(work() / "lib/extra.txt"), 0666u & ~mask);
  EXPECT_EQ(test::read_file(work() / "keep.txt"), "mine");
  EXPECT_EQ(test::read_file(work() / "lib/old.txt"), "old library");
  // Its path lacks the "portable/" prefix, so it is no part of what gets installed.
  EXPECT_FALSE(fs::exists(work() / "beside.txt"));
  EXPECT_FALSE(fs::exists(work() / "QEVEncoderPortable_Update.zip"));
  EXPECT_EQ(test::read_file(work() / "current_version.txt"), "1.10");
}

// A failed download must change nothing, so that the next start finds version 1.0 and offers the
// update again. The window stays open so the user can read the reason; that is different from a
// missing remote version, after which it closes.
TEST_F(UpdateFlowTest, AFailedDownloadKeepsTheWindowOpenAndLeavesEverythingAsItWas) {
  root_.write("home/apps/portable/current_version.txt", "1.0");
  root_.write("home/apps/portable/ffmpeg", "old ffmpeg");
  serve_version("2.0");
  const std::string url = "/latest/linux/portable/QEVEncoderPortable_2.0.zip";
  const struct {
    const char* name;
    HttpsTestServer::Response answer;
    std::string status_prefix;
  } cases[] = {
      {"not there", HttpsTestServer::reply(404, "no"), "Download failed: HTTP error 404"},
      {"cut short", HttpsTestServer::cut_short("PK partial", 4096), "Download failed: "},
      {"cut short without a length", HttpsTestServer::cut_short_without_length("PK partial"), "Download failed: "},
  };
  for (const auto& c : cases) {
    server_.answer(url, c.answer);
    RecordingUi ui = run_portable();
    // The three are the offer, the download and its failure. This is an ASSERT because the next
    // lines index into the list. For the cut transfers only the beginning of the failure text is
    // compared, since the rest depends on how the break was noticed.
    ASSERT_EQ(ui.statuses.size(), 3u) << c.name;
    EXPECT_EQ(ui.statuses[1], "Downloading new version...");
    EXPECT_EQ(ui.statuses[2].rfind(c.status_prefix, 0), 0u) << ui.statuses[2];
    EXPECT_EQ(ui.boxes, Strings{"Download Error: Failed to download the update."}) << c.name;
    EXPECT_FALSE(ui.closed) << c.name;
    EXPECT_FALSE(fs::exists(work() / "QEVEncoderPortable_Update.zip")) << c.name;
    EXPECT_EQ(test::read_file(work() / "ffmpeg"), "old ffmpeg") << c.name;
    EXPECT_EQ(test::read_file(work() / "current_version.txt"), "1.0") << c.name;
    // A transfer may fail before any progress text is due, and then the list is empty. If one was
    // shown, an empty text has to follow it to clear the line.
    EXPECT_TRUE(ui.progress.empty() || ui.progress.back().empty()) << "progress left showing";
  }
}

TEST(DownloadProgressTextTest, BytesAndPercentOrOnlyBytesWithoutALength) {
  const struct {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    const char* text;
  } cases[] = {
      {0, 80'000'000, "0.0 MB of 80.0 MB (0%)"},
      {12'345'678, 80'000'000, "12.3 MB of 80.0 MB (15%)"},
      {80'000'000, 80'000'000, "80.0 MB of 80.0 MB (100%)"},
      {2'000'000'000'000, 4'000'000'000'000, "2000000.0 MB of 4000000.0 MB (50%)"},  // no overflow
      {0, 0, "0.0 MB of 0.0 MB (100%)"},
      {5'250'000, std::nullopt, "5.2 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_progress_text(c.received, c.total), c.text) << c.received;
}

// A body of a little over 300,000 bytes is sent in pieces of 100,000, so in four pieces. Each wait
// is longer than kProgressInterval, so texts become due during the transfer, while the many
// smaller pieces within one wait must not each produce one.
TEST_F(UpdateFlowTest, TheDownloadsProgressIsShownThrottledAndRemovedAfterIt) {
  root_.write("home/apps/portable/current_version.txt", "1.0");
  test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  serve_version("2.0");
  // Does not pack smaller: each byte from a simple generator.
  std::string noise(300000, '\0');
  // Unsigned arithmetic wraps, so the bytes are the same in each run. The top byte is taken
  // because the low bits of such a generator repeat after a short cycle, which would let the
  // archive shrink.
  std::uint32_t state = 1;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  const fs::path zip = root_ / "served.zip";
  test::write_zip(zip.string(), {{"portable/noise.bin", noise}, {"portable/current_version.txt", "2.0"}});
  HttpsTestServer::Response slow = HttpsTestServer::reply(200, test::read_file(zip));
  slow.chunk_size = 100000;
  slow.delay_between_chunks = kProgressInterval + 50ms;
  // Order matters: this sets the signature and a plain answer, and the next line replaces only the
  // body's answer with the slow one. The bytes are the same, so the signature still fits.
  serve_signed(zip_path("2.0"), test::read_file(zip));
  server_.answer(zip_path("2.0"), slow);
  const std::string size = fmt::format("{:.1f} MB", static_cast<double>(fs::file_size(zip)) / 1e6);

  RecordingUi ui = run_portable();
  EXPECT_TRUE(ui.closed);
  // The lines below use the last text and the one before it, so the list must be long enough
  // before they run.
  ASSERT_GE(ui.progress.size(), 3u) << "a text before the end, the last one, and none";
  EXPECT_EQ(ui.progress.back(), "");
  // The last text before the clearing one must show the full size, even if it came sooner after
  // its predecessor than the interval allows.
  EXPECT_EQ(ui.progress[ui.progress.size() - 2], size + " of " + size + " (100%)");
  EXPECT_NE(ui.progress.front().find(" of " + size + " ("), std::string::npos) << ui.progress.front();
  // curl hands the body over in many more pieces than the four waits allow
  // texts for.
  EXPECT_LE(ui.progress.size(), 6u) << testing::PrintToString(ui.progress);
}

// Each member tries another way out of the program folder: parent folders, an absolute path, a
// link to a place outside, and a name that is already a link there. With "portable/" taken off,
// "../../escaped.txt" counted from home/apps/portable would land in the home folder. The archive
// is signed properly, so the unpacking itself is what is tested.
TEST_F(UpdateFlowTest, AHostileArchiveWritesNothingOutsideTheProgramFolderAndNoLinks) {
  root_.write("home/apps/portable/current_version.txt", "1.0");
  root_.write("outside/system-ffmpeg", "the system's ffmpeg");
  fs::create_symlink(root_ / "outside/system-ffmpeg", work() / "ffmpeg");  // a folder linked to the system's tools
  test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  serve_version("2.0");
  serve_zip("2.0", {{"portable/../../escaped.txt", "x"},
                    {"/absolute.txt", "x"},
                    {"portable/ffprobe", (root_ / "outside/planted").string(), 0777, true},
                    {"portable/ffmpeg", "new ffmpeg", 0755},
                    {"portable/current_version.txt", "2.0"}});
  RecordingUi ui = run_portable();
  // The odd members do not end the update: the rest of the archive is still installed and the pass
  // reaches its launch.
  EXPECT_TRUE(ui.closed) << (ui.statuses.empty() ? "" : ui.statuses.back());
  EXPECT_FALSE(fs::exists(home() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
  EXPECT_FALSE(fs::exists("/absolute.txt"));
  EXPECT_FALSE(fs::exists(root_ / "outside/planted"));
  EXPECT_FALSE(fs::is_symlink(work() / "ffprobe"));
  // The link in the program folder was replaced as a link: the system's file is untouched.
  EXPECT_FALSE(fs::is_symlink(work() / "ffmpeg"));
  EXPECT_EQ(test::read_file(work() / "ffmpeg"), "new ffmpeg");
  // Opening the existing name for writing would have followed the link and changed this file.
  EXPECT_EQ(test::read_file(root_ / "outside/system-ffmpeg"), "the system's ffmpeg");
}

// The bytes are no archive but their signature is valid, so the pass gets beyond verification and
// fails while unpacking.
TEST_F(UpdateFlowTest, ADamagedArchiveEndsInTheUpdateErrorBoxAndLeavesNothingBehind) {
  root_.write("home/apps/portable/current_version.txt", "1.0");
  serve_version("2.0");
  serve_signed(zip_path("2.0"), "not a zip");
  // GoogleTest allows one capture of standard error at a time, and it lasts until
  // GetCapturedStderr is called. No ASSERT may stand between the two, since it would leave the
  // capture running for the next test.
  testing::internal::CaptureStderr();
  RecordingUi ui = run_portable();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ui.statuses.back(), "Extracting update...");
  ASSERT_EQ(ui.boxes.size(), 1u);
  // Only the beginning is fixed; the reason after it comes from the step that failed.
  EXPECT_EQ(ui.boxes[0].rfind("Update Error: The update could not be completed: ", 0), 0u) << ui.boxes[0];
  EXPECT_FALSE(ui.closed) << "the window stays open";
  EXPECT_EQ(said.rfind("Update failed: ", 0), 0u) << said;
  EXPECT_EQ(test::read_file(work() / "current_version.txt"), "1.0");
  Strings left;
  for (const auto& entry : fs::directory_iterator(work())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, Strings{"current_version.txt"}) << "neither the download nor a staging folder stays";
}

// The pass runs twice on a small file system of its own. The first attempt runs out of space while
// unpacking, and the second starts from exactly what the first left, so a leftover or a
// half-replaced file would show in one of them.
TEST_F(UpdateFlowTest, AFullDiskLeavesTheOldInstallationWorkingAndTheNextRunUpdatesIt) {
  const fs::path small = home() / "apps/small";
  fs::create_directories(small);
  // 30 MiB is less than the archive's large.bin, which unpacks to 40 << 20 = 41,943,040 bytes. The
  // remount to 100 MiB further down gives the same archive enough room.
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=30m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  }
  // Unmounts on each way out, a failed ASSERT included, and before the fixture removes root_,
  // since locals go before members. MNT_DETACH takes the mount away even while a started program
  // still has its working folder there.
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  // The files are written after mounting; earlier ones would be hidden beneath the mount.
  test::write_script(root_, "home/apps/small/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  const std::string old_program = test::read_file(small / "QEV_Encoder_Portable");
  const unsigned old_mode = mode_of(small / "QEV_Encoder_Portable");
  root_.write("home/apps/small/current_version.txt", "1.0\n");
  root_.write("home/apps/small/ffmpeg", "old ffmpeg");
  const auto entries = [&] {
    Strings names;
    for (const auto& entry : fs::directory_iterator(small)) names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before two lists are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  const Strings before = entries();
  serve_version("2.0");
  // Packs to a few kilobytes; unpacked, more than the disk holds.
  serve_zip("2.0", {{"portable/QEV_Encoder_Portable", launcher_script(launched(), "new"), 0644},
                    {"portable/ffmpeg", "new ffmpeg"},
                    {"portable/current_version.txt", "2.0"},
                    {"portable/large.bin", std::string(std::size_t{40} << 20, '\0')}});
  // run_portable is tied to work(), so this builds the same pass for the mounted folder.
  const auto run = [&] {
    RecordingUi ui;
    UpdateFlow flow(environment(small / "QEV_Encoder_Updater", small), ui);
    flow.perform_update();
    return ui;
  };

  testing::internal::CaptureStderr();
  const RecordingUi full = run();
  const std::string said = testing::internal::GetCapturedStderr();
  // Checks that the pass failed for the intended reason, and that this reason reaches both
  // standard error and the box.
  EXPECT_NE(said.find(std::strerror(ENOSPC)), std::string::npos) << said;
  EXPECT_EQ(full.statuses.back(), "Extracting update...");
  ASSERT_EQ(full.boxes.size(), 1u);
  EXPECT_EQ(full.boxes[0].rfind("Update Error: The update could not be completed: ", 0), 0u) << full.boxes[0];
  EXPECT_NE(full.boxes[0].find(std::strerror(ENOSPC)), std::string::npos) << full.boxes[0];
  EXPECT_FALSE(full.closed);
  EXPECT_EQ(test::read_file(small / "QEV_Encoder_Portable"), old_program);
  EXPECT_EQ(mode_of(small / "QEV_Encoder_Portable"), old_mode);
  EXPECT_EQ(test::read_file(small / "ffmpeg"), "old ffmpeg");
  EXPECT_EQ(test::read_file(small / "current_version.txt"), "1.0\n");
  EXPECT_EQ(entries(), before) << "nothing added: the download and the staging folder gone";

  // A remount changes the size limit and keeps the files, so nothing is reset between the two
  // runs.
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=100m"), 0) << std::strerror(errno);
  const RecordingUi roomy = run();
  EXPECT_TRUE(roomy.closed) << roomy.statuses.back();
  EXPECT_EQ(test::read_file(small / "current_version.txt"), "2.0");
  EXPECT_EQ(fs::file_size(small / "large.bin"), std::size_t{40} << 20);
  EXPECT_EQ(mode_of(small / "QEV_Encoder_Portable"), 0755u);
  ASSERT_TRUE(eventually_exists(launched()));
  EXPECT_EQ(test::read_file(launched()), "new " + small.string() + "\n");
}

// A crash is played for real, by killing a child in the middle of an install. The pass that
// follows finds nothing newer, so the old files and the clean folder can only come from the
// recovery at its start and not from a new install.
TEST_F(UpdateFlowTest, TheNextStartPutsBackWhatACrashedUpdaterReplacedAndRemovesWhatItLeft) {
  root_.write("home/apps/portable/current_version.txt", "1.0");
  root_.write("home/apps/portable/ffmpeg", "old ffmpeg");
  test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  const std::vector<std::string> before = [&] {
    Strings names;
    for (const auto& entry : fs::directory_iterator(work())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }();
  // An install killed (SIGXFSZ, at a growing limit of what it may write)
  // until a crash comes after ffmpeg was replaced.
  for (rlim_t limit = 0; test::read_file(work() / "ffmpeg") == "old ffmpeg"; ++limit) {
    // Ends the loop if the install never gets that far, for instance because it changes the order
    // of its steps.
    ASSERT_LT(limit, 4096u) << "the install never got as far as replacing ffmpeg";
    // Undoes the round before, so that each crash starts from the old installation and not from
    // the remains of several.
    restore_interrupted_installs(work().string());
    const std::optional<std::string> seen = test::run_in_child(
        [] { return true; },
        [&] {
          StagedInstall staged(work().string());
          // The new file is written before the limits are set, so the limit counts only against
          // what install itself writes. TempDir's write takes a path below root_, hence the
          // conversion.
          root_.write(fs::relative(fs::path(staged.unpack_folder()) / "ffmpeg", root_.path()).string(), "new ffmpeg");
          // SIGXFSZ would otherwise leave a core dump in many of the rounds.
          const rlimit no_core{0, 0};
          const rlimit writes{limit, limit};
          if (setrlimit(RLIMIT_CORE, &no_core) != 0 || setrlimit(RLIMIT_FSIZE, &writes) != 0) return std::string("no");
          staged.install(staged.unpack_folder(), (work() / "current_version.txt").string(), "2.0");
          return std::string("installed");
        });
    // A killed child returns nothing. A value means that install finished, or that the limits
    // could not be set, and then there was no crash to recover from.
    ASSERT_FALSE(seen.has_value()) << *seen;
  }
  root_.write("home/apps/portable/QEVEncoderPortable_Update.zip", "a whole download");
  root_.write("home/apps/portable/QEVEncoderPortable_Update.zip.partXYZabc", "half a download");
  // The same version as the local one, so the pass has no other work than clearing up.
  serve_version("1.0");
  RecordingUi ui = run_portable();
  EXPECT_EQ(ui.statuses, Strings{"You already have the latest version."});
  EXPECT_EQ(test::read_file(work() / "ffmpeg"), "old ffmpeg");
  EXPECT_EQ(test::read_file(work() / "current_version.txt"), "1.0");
  Strings after;
  for (const auto& entry : fs::directory_iterator(work())) after.push_back(entry.path().filename().string());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before) << "no staging folder, no download, whole or not";
}

// Debian mode: the package goes through stand-ins for pkexec, sudo and dpkg
// (a test may not install anything), and the real dpkg-deb unpacks it.
class DebianUpdateTest : public UpdateFlowTest {
 protected:
  void SetUp() override {
    // The base class makes the home folder and the empty process table that environment() points
    // to.
    UpdateFlowTest::SetUp();
    fs::create_directories(root_ / "work");
    const std::string log = (root_ / "commands").string();
    const std::string status = "exit $(/bin/cat \"" + (root_ / "dpkg-status").string() + "\")";
    for (const char* folder : {"bin", "bin-without-pkexec"}) {
      test::write_script(root_, std::string(folder) + "/sudo", "echo \"sudo $*\" >> \"" + log + "\"; " + status);
      // After logging it hands over to the real program with the system's PATH, since dpkg-deb
      // starts helpers such as tar by name.
      test::write_script(root_, std::string(folder) + "/dpkg-deb",
                         "echo \"dpkg-deb $*\" >> \"" + log + "\"; PATH=/usr/bin:/bin exec /usr/bin/dpkg-deb \"$@\"");
    }
    // It also tells how private the package's folder is.
    test::write_script(root_, "bin/pkexec",
                       "echo \"pkexec $*\" >> \"" + log +
                           "\"; /usr/bin/stat -c %a \"$(/usr/bin/dirname \"$3\")\" > \"" +
                           (root_ / "package-folder-mode").string() + "\"; " + status);
    root_.write("dpkg-status", "0");
    old_path_ = std::getenv("PATH");
    setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
    serve_package("1.0");
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  void serve_package(const std::string& version) {
    const fs::path stage = root_ / "stage";
    root_.write("stage/DEBIAN/control", "Package: qev-encoder\nVersion: " + version +
                                            "\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
                                            "Description: test package\n");
    test::write_script(root_, "stage/opt/qev_encoder/QEV_Encoder_Portable", launcher_script(launched(), "packaged"));
    root_.write("stage/opt/qev_encoder/ffmpeg", "packaged ffmpeg");
    root_.write("stage/opt/qev_encoder/current_version.txt", version);
    ProcessOptions build;
    // The real tool by its full path: building the package leaves no line in the commands log,
    // which tests compare exactly.
    build.argv = {"/usr/bin/dpkg-deb", "--root-owner-group", "--build", stage.string(), (root_ / "p.deb").string()};
    ASSERT_TRUE(run_process(build).exited_with(0));
    // The body is the Debian package itself, although the service's path ends in ".zip".
    serve_signed("/latest/linux/installer/QEVEncoder_DEB_" + version + ".zip", test::read_file(root_ / "p.deb"));
    serve_version(version);
  }
  RecordingUi run_debian() {
    RecordingUi ui;
    UpdateFlow flow(environment("/opt/qev_encoder/QEV_Encoder_Updater", root_ / "work"), ui);
    // The mode follows from the updater's path under /opt/qev_encoder. If that choice changed, the
    // rest of the pass would test the portable way unnoticed.
    EXPECT_EQ(flow.paths().mode, UpdaterMode::Debian);
    flow.perform_update();
    return ui;
  }
  // The package's path, as the install command was given it.
  fs::path installed_package() const {
    std::istringstream commands(test::read_file(root_ / "commands"));
    for (std::string line; std::getline(commands, line);) {
      // The package is the last word of the install command, so this counts on a temporary path
      // without blanks. The first such line wins; a test with several installs must remove the log
      // between them. With no install in the log the path is empty.
      if (line.starts_with("pkexec ") || line.starts_with("sudo ")) return line.substr(line.rfind(' ') + 1);
    }
    return {};
  }

  std::string old_path_;
};

// Follows one package from download to launch through the commands it causes: its version is read
// first, then it is installed with privileges, and last it is unpacked once more without them for
// the user's own copy.
TEST_F(DebianUpdateTest, InstallsThePackageAndAPerUserCopyThenStartsIt) {
  // No version file yet: "0", so the service's version counts as newer.
  RecordingUi ui = run_debian();
  EXPECT_EQ(ui.statuses, (Strings{"Update found: v1.0", "Downloading new version...", "Installing update...",
                                  "Preparing updated app...", "Launching app..."}));
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_TRUE(ui.closed);
  // Without a terminal, polkit asks; the package lies in a private folder of
  // its own, named by absolute paths, since pkexec resets the working folder.
  const fs::path package = installed_package();
  const fs::path folder = package.parent_path();
  EXPECT_EQ(package.filename(), "QEVEncoder_DEB_Update.deb");
  EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
  EXPECT_EQ(folder.filename().string().rfind("qev-update-", 0), 0u) << folder;
  EXPECT_EQ(test::read_file(root_ / "package-folder-mode"), "700\n");
  // The per-user copy is unpacked into a staging folder inside it, then put in place.
  const fs::path copy = home() / "QEV_Encoder";
  const std::string commands = test::read_file(root_ / "commands");
  const std::string unpacking = "dpkg-deb -x " + package.string() + " " + (copy / ".qev-staging-").string();
  // Compares everything before the unpacking exactly, so a further command, or an install before
  // the version was read, fails here.
  EXPECT_EQ(commands.substr(0, commands.find(unpacking)),
            "dpkg-deb -f " + package.string() + " Version\n" + "pkexec /usr/bin/dpkg -i " + package.string() + "\n");
  EXPECT_NE(commands.find(unpacking), std::string::npos) << commands;
  EXPECT_EQ(commands.substr(commands.size() - 5), "/new\n") << commands;
  EXPECT_EQ(test::read_file(copy / "ffmpeg"), "packaged ffmpeg");
  // The file was packed without an execute bit, so the copy's 0755 was set by the updater.
  EXPECT_EQ(mode_of(copy / "ffmpeg"), 0755u);
  EXPECT_EQ(mode_of(copy / "QEV_Encoder_Portable"), 0755u);
  EXPECT_EQ(test::read_file(home() / ".qev_encoder_version"), "1.0");
  EXPECT_FALSE(fs::exists(folder));
  for (const auto& entry : fs::directory_iterator(copy)) {
    EXPECT_NE(entry.path().filename().string().rfind(".qev-staging-", 0), 0u) << entry.path();
  }
  // Nothing is written in the working folder, /opt/qev_encoder where installed.
  EXPECT_TRUE(fs::is_empty(root_ / "work"));
  ASSERT_TRUE(eventually_exists(launched()));
  EXPECT_EQ(test::read_file(launched()), "packaged " + (root_ / "work").string() + "\n");
}

// The two cases differ in who could ask for a password. With pkexec a refusal is final and the
// package is removed. Without it the user can still install from a terminal, so the package has to
// outlive the pass, or the command in the box would name a missing file.
TEST_F(DebianUpdateTest, ARefusedInstallShowsItsBoxAndKeepsOnlyAPackageItNamesForInstallingByHand) {
  root_.write("dpkg-status", "1");
  const std::string failed = "Install Error: Failed to install the update.";
  const struct {
    const char* name;
    const char* path;
    std::string logged;  // as the stand-in saw it
    std::string run;     // as the status line names it
    std::string box;     // followed by the package's path when it says what to run
    bool by_hand;
  } cases[] = {
      {"polkit refuses", "bin", "pkexec /usr/bin/dpkg -i ", (root_ / "bin/pkexec").string() + " /usr/bin/dpkg -i ",
       failed, false},
      // sudo must not wait for a password nobody can type: it fails, and the
      // box says what to run by hand.
      {"no polkit, sudo wants a password", "bin-without-pkexec", "sudo -n dpkg -i ", "sudo -n dpkg -i ",
       failed + "\nTo install it, run this in a terminal:\nsudo dpkg -i ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // installed_package takes the first install in the log, which would be the one of the round
    // before.
    fs::remove(root_ / "commands");
    setenv("PATH", (root_ / c.path).string().c_str(), 1);
    RecordingUi ui = run_debian();
    setenv("PATH", old_path_.c_str(), 1);
    const fs::path package = installed_package();
    EXPECT_EQ(test::read_file(root_ / "commands"),
              "dpkg-deb -f " + package.string() + " Version\n" + c.logged + package.string() + "\n");
    EXPECT_EQ(ui.statuses.back(), "Installation failed: " + c.run + package.string() + " exited with status 1");
    EXPECT_EQ(ui.boxes, Strings{c.box + (c.by_hand ? package.string() : "")});
    EXPECT_FALSE(ui.closed);
    // Kept only where the box names it for installing by hand.
    EXPECT_EQ(fs::is_regular_file(package), c.by_hand);
    EXPECT_EQ(fs::exists(package.parent_path()), c.by_hand);
    // The kept package lies in the system's temporary folder, outside root_, so the fixture would
    // not remove it. In the first case there is nothing left to remove.
    fs::remove_all(package.parent_path());
  }
  EXPECT_FALSE(fs::exists(home() / "QEV_Encoder"));
  EXPECT_FALSE(fs::exists(home() / ".qev_encoder_version"));
}

// What a release that does not verify leaves behind: the old installation
// as it was, nothing downloaded kept, nothing started, the window open.
void expect_nothing_installed(const RecordingUi& ui, const fs::path& work, const fs::path& launched,
                              const std::string& name) {
  // An open window and no waiting timer together mean that no launch took place and none is due.
  EXPECT_FALSE(ui.closed) << name;
  EXPECT_TRUE(ui.timers.empty()) << name;
  EXPECT_EQ(test::read_file(work / "ffmpeg"), "old ffmpeg") << name;
  EXPECT_EQ(test::read_file(work / "current_version.txt"), "1.0") << name;
  EXPECT_FALSE(fs::exists(work / "QEVEncoderPortable_Update.zip")) << name;
  EXPECT_FALSE(fs::exists(launched)) << name;
}

// The version text and the archive stay the same in each case; only their two signatures vary, and
// one of them is wrong. The user always sees the same sentence, while standard error also names
// the address and the reason.
TEST_F(UpdateFlowTest, AReleaseWhoseSignatureDoesNotVerifyInstallsNothing) {
  const std::string refusal = "The update's signature does not verify: nothing was installed.";
  const test::ReleaseKeyPair other = test::make_release_key_pair();
  const std::string release =
      zip_of({{"portable/ffmpeg", "new ffmpeg", 0755}, {"portable/current_version.txt", "2.0"}});
  // Holds the same version number as the other archive and differs only in ffmpeg's content, so no
  // version check can tell them apart and the signature has to.
  const std::string another_release =
      zip_of({{"portable/ffmpeg", "other ffmpeg", 0755}, {"portable/current_version.txt", "2.0"}});
  // The expected lines name addresses differently: a missing version signature is reported with
  // the ".sig" address, a missing archive signature with the archive's own.
  const std::string version_url = server_.base_url() + "/latest/linux/current_version.txt";
  const std::string zip_url = server_.base_url() + zip_path("2.0");
  const auto reply = [](const std::string& body) { return HttpsTestServer::reply(200, body); };
  const struct {
    const char* name;
    HttpsTestServer::Response version_signature;
    HttpsTestServer::Response zip_signature;
    std::string said;  // begins the line on standard error
  } cases[] = {
      {"unsigned version", HttpsTestServer::reply(404, "no"), reply(test::sign_release(key_.private_pem, release)),
       refusal + " " + version_url + ".sig: HTTP error 404"},
      {"version signed by another key", reply(test::sign_release(other.private_pem, "2.0")),
       reply(test::sign_release(key_.private_pem, release)),
       refusal + " " + version_url + ": the signature does not match the data and the release key"},
      {"the signature of another version", reply(test::sign_release(key_.private_pem, "1.0")),
       reply(test::sign_release(key_.private_pem, release)),
       refusal + " " + version_url + ": the signature does not match the data and the release key"},
      {"unsigned archive", reply(test::sign_release(key_.private_pem, "2.0")), HttpsTestServer::reply(404, "no"),
       refusal + " " + zip_url + ": HTTP error 404"},
      {"archive signed by another key", reply(test::sign_release(key_.private_pem, "2.0")),
       reply(test::sign_release(other.private_pem, release)),
       refusal + " " + zip_url + ": the signature does not match the data and the release key"},
      {"one release's archive with another's signature", reply(test::sign_release(key_.private_pem, "2.0")),
       reply(test::sign_release(key_.private_pem, another_release)),
       refusal + " " + zip_url + ": the signature does not match the data and the release key"},
      {"a page where the signature belongs", reply(test::sign_release(key_.private_pem, "2.0")),
       reply("<html>gone</html>"), refusal + " " + zip_url + ": the signature is not one line of base64 of 64 bytes"},
  };
  root_.write("home/apps/portable/current_version.txt", "1.0");
  root_.write("home/apps/portable/ffmpeg", "old ffmpeg");
  test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  server_.answer("/latest/linux/current_version.txt", HttpsTestServer::reply(200, "2.0"));
  server_.answer(zip_path("2.0"), HttpsTestServer::reply(200, release));
  for (const auto& c : cases) {
    server_.answer("/latest/linux/current_version.txt.sig", c.version_signature);
    server_.answer(zip_path("2.0") + ".sig", c.zip_signature);
    testing::internal::CaptureStderr();
    RecordingUi ui = run_portable();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ui.statuses.empty()) << c.name;
    EXPECT_EQ(ui.statuses.back(), refusal) << c.name;
    EXPECT_TRUE(ui.boxes.empty()) << c.name;
    // The whole output is compared, so a second message would fail the test as well.
    EXPECT_EQ(said, c.said + "\n") << c.name;
    expect_nothing_installed(ui, work(), launched(), c.name);
  }
}

TEST_F(UpdateFlowTest, ASignedOlderReleaseIsNeverInstalled) {
  root_.write("home/apps/portable/current_version.txt", "1.0");
  root_.write("home/apps/portable/ffmpeg", "old ffmpeg");
  test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  // The older release, signed as it was when it was current, served under
  // the newer version's name with a signed newer version text.
  serve_version("2.0");
  serve_zip("2.0", {{"portable/ffmpeg", "older ffmpeg", 0755}, {"portable/current_version.txt", "0.9"}});
  testing::internal::CaptureStderr();
  RecordingUi ui = run_portable();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ui.statuses.back(),
            "The update holds version 0.9, not the version 2.0 it was offered as: nothing was installed.");
  EXPECT_NE(said.find("current_version.txt"), std::string::npos) << said;
  expect_nothing_installed(ui, work(), launched(), "older archive as the newer");

  // The older version offered as the latest, signed: nothing newer, nothing downloaded.
  serve_version("0.9");
  serve_zip("0.9", {{"portable/ffmpeg", "older ffmpeg", 0755}, {"portable/current_version.txt", "0.9"}});
  // The archive for 0.9 is served and would download well, so only the count shows that it was not
  // asked for. One more request also means that the version's signature is fetched only once an
  // update is due.
  const std::size_t asked_before = server_.requests().size();
  ui = run_portable();
  EXPECT_EQ(ui.statuses, Strings{"You already have the latest version."});
  EXPECT_EQ(server_.requests().size(), asked_before + 1) << "only the version text";
  EXPECT_EQ(test::read_file(work() / "ffmpeg"), "old ffmpeg");
  EXPECT_EQ(test::read_file(work() / "current_version.txt"), "1.0");
}

// Everything served is signed properly, so the empty key is the only thing that can stop this
// update. The refusal is the only status: the pass does not even announce the version it found.
TEST_F(UpdateFlowTest, ABuildWithoutAKeyRefusesEveryUpdate) {
  root_.write("home/apps/portable/current_version.txt", "1.0");
  root_.write("home/apps/portable/ffmpeg", "old ffmpeg");
  test::write_script(root_, "home/apps/portable/QEV_Encoder_Portable", launcher_script(launched(), "old"));
  serve_version("2.0");
  serve_zip("2.0", {{"portable/ffmpeg", "new ffmpeg", 0755}, {"portable/current_version.txt", "2.0"}});
  RecordingUi ui;
  UpdaterEnvironment env = environment(work() / "QEV_Encoder_Updater", work());
  env.release_key.clear();
  UpdateFlow flow(env, ui);
  testing::internal::CaptureStderr();
  flow.perform_update();
  const std::string said = testing::internal::GetCapturedStderr();
  const std::string refusal = "This build has no release key: no update can be verified, so none is installed.";
  EXPECT_EQ(ui.statuses, Strings{refusal});
  EXPECT_EQ(said.rfind(refusal, 0), 0u) << said;
  expect_nothing_installed(ui, work(), launched(), "no key");
}

// Two refused passes share one log. The first gets as far as reading the package's version, the
// second is stopped at the signature, before dpkg-deb is started at all.
TEST_F(DebianUpdateTest, AnUnsignedOrOlderPackageIsNeverHandedToDpkg) {
  const std::string url = "/latest/linux/installer/QEVEncoder_DEB_2.0.zip";
  // The 1.0 package, properly signed, offered as 2.0.
  serve_version("2.0");
  serve_signed(url, test::read_file(root_ / "p.deb"));
  testing::internal::CaptureStderr();
  RecordingUi ui = run_debian();
  // The text is not needed, but it has to be taken before the next capture can begin.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ui.statuses.back(),
            "The update holds version 1.0, not the version 2.0 it was offered as: nothing was installed.");

  // And with no signature at all.
  server_.answer(url + ".sig", HttpsTestServer::reply(404, "no"));
  testing::internal::CaptureStderr();
  RecordingUi unsigned_ui = run_debian();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(unsigned_ui.statuses.back(), "The update's signature does not verify: nothing was installed.");

  for (const RecordingUi* run : {&ui, &unsigned_ui}) {
    EXPECT_FALSE(run->closed);
    EXPECT_TRUE(run->boxes.empty());
  }
  // dpkg-deb only read the control field; nothing was installed or unpacked,
  // and the refused package is gone.
  const std::string commands = test::read_file(root_ / "commands");
  const std::string read_field = "dpkg-deb -f ";
  ASSERT_EQ(commands.rfind(read_field, 0), 0u) << commands;
  // The only line feed is the last character, so both passes together ran one command.
  ASSERT_EQ(commands.find('\n'), commands.size() - 1) << commands;
  // Cuts the path out of that line: the 12 characters of "dpkg-deb -f " go in front, and the 9 of
  // " Version" with its line feed go at the end.
  const fs::path package = commands.substr(read_field.size(), commands.size() - read_field.size() - 9);
  EXPECT_EQ(commands.substr(commands.size() - 9), " Version\n");
  EXPECT_EQ(package.filename(), "QEVEncoder_DEB_Update.deb");
  EXPECT_FALSE(fs::exists(package));
  EXPECT_FALSE(fs::exists(package.parent_path())) << "nor its private folder";
  EXPECT_FALSE(fs::exists(home() / "QEV_Encoder"));
  EXPECT_FALSE(fs::exists(home() / ".qev_encoder_version"));
}

}  // namespace
}  // namespace qev
