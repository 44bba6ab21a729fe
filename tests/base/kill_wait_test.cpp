// A killed child is waited for a bounded time: a descendant that keeps its
// pipe open is not waited for, and a child that SIGKILL does not end (stuck
// in the kernel) is left to a thread of its own, which reaps it once it
// ends. Here the kill wait is 2 s (tests/support/short_test_lengths.cpp).

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>

#include "base/process.h"
#include "base/test_lengths.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stuck_processes.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = ProcessResult::Outcome;

TEST(TestLengthsTest, OnlyAWholeNumberOfSecondsFromTheLeastOnReplacesAWait) {
  const struct {
    const char* value;  // null: unset
    long long least;
    std::optional<std::chrono::seconds> seconds;
  } cases[] = {
      {"5", 1, 5s},
      {"0", 0, 0s},
      {"0", 1, std::nullopt},
      {"-3", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"2.5", 1, std::nullopt},
      {"5 ", 1, std::nullopt},
      {"ten", 1, std::nullopt},
      {nullptr, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const test::ScopedEnv env("QEV_TEST_LENGTH_UNDER_TEST", c.value);
    EXPECT_EQ(test_seconds_from_environment("QEV_TEST_LENGTH_UNDER_TEST", c.least), c.seconds)
        << (c.value != nullptr ? c.value : "unset");
  }
  // This program's own, which every case below relies on.
  EXPECT_EQ(kill_wait_limit(), 2s);
}

TEST(KillWaitTest, ADescendantHoldingThePipeDoesNotHoldTheCallerAfterTheKill) {
  const struct {
    const char* name;
    bool by_cancel;
  } cases[] = {{"killed at its time limit", false}, {"killed by a cancel", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path holder = dir / "holder";
    std::atomic<bool> cancel{false};
    ProcessOptions options;
    // The descendant leads a session of its own, which the kill of the
    // child's group does not reach.
    options.argv = {"/bin/sh", "-c",
                    "echo started; setsid sh -c 'echo $$ > \"$1\"; exec sleep 3600' sh \"$1\" & exec sleep 3600", "sh",
                    holder.string()};
    if (c.by_cancel) {
      options.cancel = &cancel;
    } else {
      options.time_limit = 1s;
    }
    auto running = std::async(std::launch::async, [&] { return run_process(options); });
    const pid_t descendant = test::pid_written_to(holder);
    cancel = true;
    const bool returned = running.wait_for(60s) == std::future_status::ready;
    // Releases a caller that still reads the pipe.
    if (descendant > 0) ::kill(descendant, SIGKILL);
    ASSERT_GT(descendant, 0);
    ASSERT_TRUE(returned) << "the caller still read the pipe the descendant holds";
    const ProcessResult r = running.get();
    EXPECT_EQ(r.outcome, c.by_cancel ? Outcome::Cancelled : Outcome::TimedOut);
    EXPECT_FALSE(r.left_behind) << "the child itself ended at once";
    if (c.by_cancel) {
      EXPECT_EQ(r.out, "started\n") << "what the child wrote before its kill is kept";
    }
  }
}

TEST(KillWaitTest, AChildThatSigkillDoesNotEndIsLeftBehindAndReapedOnceItEnds) {
  const struct {
    const char* name;
    bool through_run_process;  // else a ChildProcess killed and waited for
  } cases[] = {{"ChildProcess", false}, {"run_process", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    std::optional<test::Freezer> freezer = test::Freezer::make(why);
    if (!freezer) GTEST_SKIP() << why;
    test::TempDir dir;
    const fs::path pid_file = dir / "pid";
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", "echo $$ > \"$1\"; exec sleep 3600", "sh", pid_file.string()};
    std::atomic<bool> cancel{false};
    options.cancel = &cancel;
    std::optional<ChildProcess> child;
    std::future<ProcessResult> waiting;
    pid_t pid = 0;
    if (c.through_run_process) {
      waiting = std::async(std::launch::async, [&] { return run_process(options); });
      pid = test::pid_written_to(pid_file);
      ASSERT_GT(pid, 0);
      ASSERT_TRUE(freezer->freeze(pid));
      cancel = true;
    } else {
      Expected<ChildProcess> started = ChildProcess::start(options);
      ASSERT_TRUE(started) << started.error();
      child.emplace(std::move(*started));
      pid = child->pid();
      ASSERT_EQ(test::pid_written_to(pid_file), pid);
      ASSERT_TRUE(freezer->freeze(pid));
      child->kill();
      waiting = std::async(std::launch::async, [&] { return child->wait(); });
    }
    const bool returned = waiting.wait_for(60s) == std::future_status::ready;
    EXPECT_EQ(test::process_state(pid), std::optional<char>('D')) << "it was not stuck in the kernel";
    // Thawed, it ends by the kill it was sent.
    freezer->thaw();
    ASSERT_TRUE(returned) << "the wait did not end while the child was stuck";
    const ProcessResult r = waiting.get();
    EXPECT_TRUE(r.left_behind);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.outcome, c.through_run_process ? Outcome::Cancelled : Outcome::Signaled);
    EXPECT_TRUE(test::eventually([&] { return !test::process_state(pid); })) << "nobody reaped it once it ended";
  }
}

}  // namespace
}  // namespace qev
