// The sleep lock of a program that ends mid-run: closed through the window's
// end, or killed with no chance to clean up, the lock is released, and the
// running encoder never held it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/process.h"
#include "tests/support/desktop_bus.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the descriptors of a running process are, as the kernel names them.
std::string descriptors_of(pid_t pid) {
  std::string names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    names += fs::read_symlink(entry.path(), ec).string() + " ";
  }
  return names;
}

TEST(ProgramExitTest, AProgramEndedMidRunReleasesTheSleepLock) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "closed");
    test::TempDir dir;
    test::PrivateBus session_bus(dir / "session");
    test::PrivateBus system_bus(dir / "system");
    const fs::path log = dir / "services.log";
    test::StandInServices desktop(QEV_DESKTOP_STANDIN, session_bus.address(), log, {"notifications"});
    test::StandInServices logind(QEV_DESKTOP_STANDIN, system_bus.address(), log, {"login1"});
    fs::create_directories(dir / "app");
    fs::create_symlink("/usr/bin/ffprobe", dir / "app/ffprobe");
    test::watched_ffmpeg(dir, "app/ffmpeg", log, true);
    // Read at its own pace, an encode of this clip lasts 20 s: longer than the test waits.
    fs::create_directories(dir / "videos");
    ASSERT_TRUE(test::make_video_clip(dir / "videos/a.mp4", 20, "64x64", 10));

    ProcessOptions options;
    options.argv = {QEV_EXIT_MIDRUN_PROBE, (dir / "app").string(), (dir / "videos").string()};
    if (killed) options.argv.emplace_back("hold");
    options.set_env = {{"DBUS_SESSION_BUS_ADDRESS", session_bus.address()},
                       {"DBUS_SYSTEM_BUS_ADDRESS", system_bus.address()}};
    if (!killed) {
      options.time_limit = 60s;
      const ProcessResult r = run_process(options);
      EXPECT_TRUE(r.exited_with(0)) << r.out << r.err;
    } else {
      Expected<ChildProcess> program = ChildProcess::start(options);
      ASSERT_TRUE(program) << program.error();
      bool encoding = false;
      program->read_lines([&](std::string_view line) {
        encoding = line == "encoding";
        return !encoding;
      });
      ASSERT_TRUE(encoding) << "the encode never started";
      const std::optional<std::string> taken = test::wait_for_line(log, "inhibit ", 0s);
      ASSERT_TRUE(taken) << "no lock was taken";
      const std::string pipe = taken->substr(taken->rfind("pipe=") + 5);
      const std::optional<std::string> encoder = test::wait_for_line(log, "encoder ", 0s);
      ASSERT_TRUE(encoder);
      const pid_t ffmpeg = std::stoi(encoder->substr(encoder->find("pid=") + 4));
      // The encoder at work, not only as it started.
      const std::string held_by_ffmpeg = descriptors_of(ffmpeg);
      EXPECT_NE(held_by_ffmpeg.find("/videos_converted/"), std::string::npos) << held_by_ffmpeg;
      EXPECT_EQ(held_by_ffmpeg.find("pipe:[" + pipe + "]"), std::string::npos) << held_by_ffmpeg;
      EXPECT_FALSE(test::wait_for_line(log, "released ", 0s)) << "released before the program ended";
      ::kill(program->pid(), SIGKILL);  // no chance to clean up
      program->wait();
    }
    EXPECT_TRUE(test::wait_for_line(log, "inhibit "));
    EXPECT_TRUE(test::wait_for_line(log, "released ")) << "the lock outlived the program";
    // No run ended: no notice.
    EXPECT_FALSE(test::wait_for_line(log, "notify ", 0s));
  }
}

}  // namespace
}  // namespace qev
