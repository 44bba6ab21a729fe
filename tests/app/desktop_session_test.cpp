// The desktop session around a run of the real window, with real encodes:
// the sleep lock taken before the first encode and given back at the end,
// and the notice that tells how the run ended, against stand-in services on
// private buses; and a run without any bus, which goes on as before.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/video_encoder_app.h"
#include "reporting/report_views.h"
#include "reporting/run_report.h"
#include "settings/encode_hours.h"
#include "tests/support/app_window.h"
#include "tests/support/desktop_bus.h"
#include "tests/support/media.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_display.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kNotice = "notify app=QEV Batch Video Encoder summary=QEV Batch Video Encoder body=";

long long size_of(const fs::path& file) { return static_cast<long long>(fs::file_size(file)); }

class DesktopSessionTest : public test::AppWindowTest {
 protected:
  // The window opens once the buses are there.
  void SetUp() override {}

  // `session` and `system`: the stand-in services on each bus; nothing at
  // all: no bus answers.
  void start(const std::vector<std::string>& session, const std::vector<std::string>& system, bool slow = false) {
    if (session.empty() && system.empty()) {
      session_env_.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
      system_env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
    } else {
      session_bus_.emplace(dir_ / "session");
      system_bus_.emplace(dir_ / "system");
      session_env_.emplace("DBUS_SESSION_BUS_ADDRESS", session_bus_->address());
      system_env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", system_bus_->address());
      if (!session.empty()) session_services_.emplace(QEV_DESKTOP_STANDIN, session_bus_->address(), log_, session);
      if (!system.empty()) system_services_.emplace(QEV_DESKTOP_STANDIN, system_bus_->address(), log_, system);
    }
    if (!window_.open()) GTEST_FAIL();
    test::watched_ffmpeg(dir_, "app/ffmpeg", log_, slow);
    window_.start();
    bridge_->eval("proc ::tk_messageBox {args} { return ok }");
    app_->encoder_settings().preset.set("ultrafast");
  }

  // Fills the Paths frame and presses Start Encoding; `then` runs once the
  // first encode has started, before the run is waited for.
  void run(const fs::path& source, const fs::path& dest, const std::function<void()>& then = {}) {
    const auto& layout = app_->layout();
    for (const auto& [entry, path] : {std::pair{layout.source_entry, source}, std::pair{layout.dest_entry, dest}}) {
      bridge_->call({entry, "delete", "0", "end"});
      bridge_->call({entry, "insert", "end", path.string()});
    }
    const std::size_t before = test::lines_of(log_).size();
    bridge_->call({layout.start_button, "invoke"});
    if (then) {
      ASSERT_TRUE(test::events_until(
          *bridge_, [&] { return test::lines_of(log_).size() > before; }, 60s));
      then();
    }
    ASSERT_TRUE(test::events_until(
        *bridge_, [&] { return !app_->run_active(); }, 180s))
        << "the run did not end";
  }

  // The log's lines from the `from`th on.
  std::vector<std::string> lines_from(std::size_t from) const {
    std::vector<std::string> lines = test::lines_of(log_);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())));
    return lines;
  }
  static std::string first_with(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines) {
      if (line.starts_with(prefix)) return line;
    }
    return "";
  }
  // The lock logind handed out in these lines was never given to an encoder,
  // and was released after the last encode started.
  void expect_logind_lock_held_over_the_encodes(std::size_t from) {
    // The stand-in logs the release when it sees the lock's pipe close: after this run's end, maybe.
    ASSERT_TRUE(test::wait_for_line(log_, "released ", 30s, from)) << "the lock was never released";
    const std::vector<std::string> lines = lines_from(from);
    const std::string taken = first_with(lines, "inhibit ");
    ASSERT_FALSE(taken.empty());
    const std::string pipe = taken.substr(taken.rfind("pipe=") + 5);
    EXPECT_EQ(taken,
              "inhibit what=sleep:idle who=QEV Batch Video Encoder why=Converting videos mode=block pipe=" + pipe);
    std::vector<std::string> order = test::events_in(lines, {"inhibit", "encoder", "released"});
    ASSERT_GE(order.size(), 3U);
    EXPECT_EQ(order.front(), "inhibit");
    EXPECT_EQ(order[1], "encoder");
    EXPECT_EQ(order.back(), "released");
    EXPECT_EQ(std::count(order.begin(), order.end(), "released"), 1);
    for (const std::string& line : lines) {
      if (line.starts_with("encoder ")) {
        EXPECT_EQ(line.find("pipe:[" + pipe + "]"), std::string::npos) << line;
      }
    }
  }

  fs::path log_ = dir_ / "services.log";
  std::optional<test::PrivateBus> session_bus_, system_bus_;
  std::optional<test::ScopedEnv> session_env_, system_env_;
  std::optional<test::StandInServices> session_services_, system_services_;
};

TEST_F(DesktopSessionTest, BothRunsHoldTheLockWhileTheyEncodeAndEndWithTheirNotice) {
  start({"notifications"}, {"login1"});
  app_->encoder_settings().max_retries.set_text("0");
  for (const char* folder : {"first", "second"}) {
    fs::create_directories(dir_ / folder);
    fs::copy_file(test::media("clip.mp4"), dir_ / folder / "one.mp4");
    std::ofstream(dir_ / folder / "empty.mp4") << "";  // no video: fails
  }

  // An empty queue is filled from the source and run as a queue.
  run(dir_ / "first", dir_ / "out1");
  ASSERT_TRUE(fs::exists(dir_ / "out1/one.mp4"));
  expect_logind_lock_held_over_the_encodes(0);
  const std::string saved = format_size(size_of(dir_ / "first/one.mp4") - size_of(dir_ / "out1/one.mp4"));
  EXPECT_EQ(test::wait_for_line(log_, "notify "),
            kNotice + "Queue finished: 1 converted, 1 failed, " + saved + " saved");

  // Nothing pending: the same button scans the folder.
  const std::size_t before = test::lines_of(log_).size();
  run(dir_ / "second", dir_ / "out2");
  ASSERT_TRUE(fs::exists(dir_ / "out2/one.mp4"));
  expect_logind_lock_held_over_the_encodes(before);
  const std::string saved2 = format_size(size_of(dir_ / "second/one.mp4") - size_of(dir_ / "out2/one.mp4"));
  EXPECT_EQ(test::wait_for_line(log_, "notify ", 30s, before),
            kNotice + "Folder finished: 1 converted, 1 failed, " + saved2 + " saved");
}

TEST_F(DesktopSessionTest, AForceStopGivesTheLockBackAndSaysStopped) {
  start({"notifications"}, {"login1"}, true);
  bridge_->eval("proc ::tk_messageBox {args} { return yes }");  // "Are you sure…?"
  fs::create_directories(dir_ / "videos");
  fs::copy_file(test::media("clip.mp4"), dir_ / "videos/a.mp4");
  run(dir_ / "videos", dir_ / "out", [&] {
    ASSERT_TRUE(test::events_until(
        *bridge_, [&] { return !first_with(lines_from(0), "encoder ").empty(); }, 60s));
    bridge_->call({app_->layout().force_stop_button, "invoke"});
  });
  EXPECT_FALSE(fs::exists(dir_ / "out/a.mp4"));
  expect_logind_lock_held_over_the_encodes(0);
  // The source the run took up counts among its sources, as in the statistics.
  EXPECT_EQ(test::wait_for_line(log_, "notify "),
            kNotice + "Stopped: 0 converted, 0 failed, " + format_size(size_of(dir_ / "videos/a.mp4")) + " saved");
}

// Hours that begin two hours from now: the run gives the lock back while it
// waits, and takes it again when the hours are switched off and it goes on.
TEST_F(DesktopSessionTest, WaitingForItsHoursTheRunGivesTheLockBackAndTakesItAgainToEncode) {
  start({"notifications"}, {"login1"});
  fs::create_directories(dir_ / "videos");
  fs::copy_file(test::media("clip.mp4"), dir_ / "videos/a.mp4");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int from = local.tm_hour * 60 + local.tm_min + 120;
  EncoderSettings& settings = app_->encoder_settings();
  settings.encode_hours_on.set(true);
  settings.encode_hours_from.set(clock_time_text(from));
  settings.encode_hours_to.set(clock_time_text(from + 60));
  const std::string waiting = "🕐 Outside the encoding hours: waiting until " + clock_time_text(from) + ".";
  const auto status = [&] { return bridge_->call({app_->views()->paths().status_tab, "get", "1.0", "end-1c"}); };
  run(dir_ / "videos", dir_ / "out", [&] {
    ASSERT_TRUE(test::events_until(
        *bridge_, [&] { return !first_with(lines_from(0), "released ").empty(); }, 60s))
        << "the lock was kept while the run waits";
    EXPECT_TRUE(first_with(lines_from(0), "encoder ").empty()) << "a file was encoded outside the hours";
    ASSERT_TRUE(test::events_until(
        *bridge_, [&] { return status().find(waiting) != std::string::npos; }, 30s));
    settings.encode_hours_on.set(false);
  });
  ASSERT_TRUE(fs::exists(dir_ / "out/a.mp4"));
  // The stand-in logs a release when it sees the lock's pipe close: after the run's end, maybe.
  const auto released = [&] {
    const std::vector<std::string> order = test::events_in(lines_from(0), {"released"});
    return order.size();
  };
  ASSERT_TRUE(test::events_until(
      *bridge_, [&] { return released() >= 2; }, 30s));
  EXPECT_EQ(test::events_in(lines_from(0), {"inhibit", "encoder", "released"}),
            (std::vector<std::string>{"inhibit", "released", "inhibit", "encoder", "released"}));
  const std::string said = status();
  EXPECT_EQ(said.find(waiting), said.rfind(waiting)) << "said more than once";
}

TEST_F(DesktopSessionTest, WithoutLogindTheScreenSaverIsInhibitedByOneConnection) {
  start({"notifications", "screensaver"}, {});
  fs::create_directories(dir_ / "videos");
  fs::copy_file(test::media("clip.mp4"), dir_ / "videos/a.mp4");
  run(dir_ / "videos", dir_ / "out");
  ASSERT_TRUE(fs::exists(dir_ / "out/a.mp4"));
  ASSERT_TRUE(test::wait_for_line(log_, "notify "));
  const std::vector<std::string> lines = test::lines_of(log_);
  EXPECT_EQ(test::events_in(lines, {"screensaver-inhibit", "encoder", "screensaver-uninhibit", "notify"}),
            (std::vector<std::string>{"screensaver-inhibit", "encoder", "screensaver-uninhibit", "notify"}));
  EXPECT_EQ(first_with(lines, "screensaver-inhibit "),
            "screensaver-inhibit app=QEV Batch Video Encoder reason=Converting videos cookie=42");
  EXPECT_EQ(first_with(lines, "screensaver-uninhibit "), "screensaver-uninhibit cookie=42 same-connection=yes");
}

TEST_F(DesktopSessionTest, WithoutAnyBusARunGoesOnAsBefore) {
  start({}, {});
  fs::create_directories(dir_ / "videos");
  fs::copy_file(test::media("clip.mp4"), dir_ / "videos/a.mp4");
  run(dir_ / "videos", dir_ / "out");
  EXPECT_TRUE(fs::exists(dir_ / "out/a.mp4"));
  // The notice's line comes after the run's last one.
  std::string debug;
  EXPECT_TRUE(test::events_until(*bridge_, [&] {
    debug = bridge_->call({app_->views()->paths().debug_tab, "get", "1.0", "end-1c"});
    return debug.find("🔕 No desktop notice: no session bus: ") != std::string::npos;
  }));
  EXPECT_NE(debug.find("💤 No sleep inhibitor: no system bus: "), std::string::npos);
  const std::string status = bridge_->call({app_->views()->paths().status_tab, "get", "1.0", "end-1c"});
  EXPECT_NE(status.find("🎉 Queue finished."), std::string::npos) << status;
}

}  // namespace
}  // namespace qev
