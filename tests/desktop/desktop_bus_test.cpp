// The notice and the sleep inhibitor against stand-in services on private
// buses, and against buses that are not there or never answer.

#include "tests/support/desktop_bus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>

#include "base/process.h"
#include "base/unique_fd.h"
#include "desktop/desktop_notice.h"
#include "desktop/sleep_inhibitor.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket that takes connections into its backlog and never says a word.
UniqueFd silent_socket(const fs::path& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd.get(), 8) != 0) {
    ADD_FAILURE() << "cannot listen on " << path;
  }
  return fd;
}

// The descriptors a child of ours starts with, as the kernel names them.
std::string descriptors_of_a_child() {
  ProcessOptions options;
  options.argv = {"sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done"};
  return run_process(options).out;
}

TEST(DesktopBusTest, WithoutAnAnsweringBusNothingIsSentAndNothingWaitsLong) {
  test::TempDir dir;
  const UniqueFd silent = silent_socket(dir / "silent");
  const struct {
    const char* name;
    std::string address;
  } cases[] = {{"nothing listens", "unix:path=" + (dir / "none").string()},
               {"a bus that never answers", "unix:path=" + (dir / "silent").string()}};
  for (const auto& c : cases) {
    const test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", c.address);
    const test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", c.address);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(send_desktop_notice("A", "T", "B")) << c.name;
    SleepInhibitor inhibitor("who", "why");
    EXPECT_FALSE(inhibitor.acquire()) << c.name;
    inhibitor.release();
    // sd-bus's own limits are 25 s a call and 90 s for the greeting; ours
    // are about one second per bus. The bound only tells a hang apart.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << c.name;
  }
}

TEST(DesktopBusTest, TheNoticeAndBothLocksReachTheServicesAsAsked) {
  test::TempDir dir;
  test::PrivateBus session_bus(dir / "session");
  test::PrivateBus system_bus(dir / "system");
  const fs::path log = dir / "calls.log";
  const test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", session_bus.address());
  const test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address());
  {
    test::StandInServices desktop(QEV_DESKTOP_STANDIN, session_bus.address(), log, {"notifications", "screensaver"});
    test::StandInServices logind(QEV_DESKTOP_STANDIN, system_bus.address(), log, {"login1"});

    ASSERT_TRUE(send_desktop_notice("App", "Title", "Queue finished: 1 converted, 0 failed, 1.00 KB saved"));
    EXPECT_EQ(test::wait_for_line(log, "notify "),
              "notify app=App summary=Title body=Queue finished: 1 converted, 0 failed, 1.00 KB saved");

    SleepInhibitor inhibitor("Who", "Why");
    ASSERT_EQ(inhibitor.acquire(), SleepInhibitor::Held::Logind);
    const std::optional<std::string> taken = test::wait_for_line(log, "inhibit ");
    ASSERT_TRUE(taken);
    const std::string pipe = taken->substr(taken->rfind("pipe=") + 5);
    EXPECT_EQ(*taken, "inhibit what=sleep:idle who=Who why=Why mode=block pipe=" + pipe);
    // Held, and by us alone: no child of ours holds the lock.
    EXPECT_EQ(descriptors_of_a_child().find("pipe:[" + pipe + "]"), std::string::npos);
    EXPECT_FALSE(test::wait_for_line(log, "released ", 0s));
    inhibitor.release();
    EXPECT_EQ(test::wait_for_line(log, "released "), "released pipe=" + pipe);
  }
  // Without logind, the session's screensaver, given back by the connection that took it.
  std::filesystem::remove(log);
  test::StandInServices desktop(QEV_DESKTOP_STANDIN, session_bus.address(), log, {"screensaver"});
  SleepInhibitor inhibitor("Who", "Why");
  ASSERT_EQ(inhibitor.acquire(), SleepInhibitor::Held::ScreenSaver);
  EXPECT_EQ(test::wait_for_line(log, "screensaver-inhibit "), "screensaver-inhibit app=Who reason=Why cookie=42");
  inhibitor.release();
  EXPECT_EQ(test::wait_for_line(log, "screensaver-uninhibit "), "screensaver-uninhibit cookie=42 same-connection=yes");
}

}  // namespace
}  // namespace qev
