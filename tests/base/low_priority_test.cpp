// A child asked to run at low priority starts at nice 10 and the lowest
// best-effort I/O level, set before it runs; one not asked keeps its
// starter's. Read back from the kernel (/proc, ioprio_get), on real children.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/io_priority.h"
#include "base/process.h"
#include "tests/support/priorities.h"

namespace qev {
namespace {

namespace iop = io_priority;

struct Seen {
  int nice = -100;
  int io_priority = -1;
};

// Starts `sleep` from a thread of its own whose priorities are the
// starter's (the kernel keeps them per thread, and a child inherits its
// starter thread's), and reads the child's.
Seen child_priorities(bool low_priority, int starter_nice, int starter_io) {
  Seen seen;
  std::string failed;
  std::thread starter([&] {
    if (!test::set_own_nice(starter_nice) || !test::set_own_io_priority(starter_io)) {
      failed = "cannot set the starter's priorities";
      return;
    }
    ProcessOptions options;
    options.argv = {"sleep", "30"};
    options.low_priority = low_priority;
    Expected<ChildProcess> child = ChildProcess::start(options);
    if (!child) {
      failed = child.error();
      return;
    }
    seen.nice = test::nice_of(child->pid()).value_or(-100);
    seen.io_priority = test::io_priority_of(child->pid());
    child->kill();
    child->wait();
  });
  starter.join();
  EXPECT_EQ(failed, "");
  return seen;
}

TEST(LowPriorityTest, AChildAtLowPriorityIsNiceTenAndLowestBestEffortUnlessItsStarterIsLowerStill) {
  const int base = test::own_nice();
  const int lowest_best_effort = iop::value(iop::kClassBestEffort, iop::kLowestLevel);
  const int idle = iop::value(iop::kClassIdle, 0);
  const int best_effort_2 = iop::value(iop::kClassBestEffort, 2);
  const struct {
    const char* name;
    bool low;
    int starter_nice;
    int starter_io;
    int nice;
    int io;
  } cases[] = {
      {"off: the starter's own", false, std::max(base, 3), best_effort_2, std::max(base, 3), best_effort_2},
      {"off, an idle starter", false, std::max(base, 12), idle, std::max(base, 12), idle},
      {"on", true, base, iop::value(iop::kClassNone, 0), std::max(base, kLowPriorityNice), lowest_best_effort},
      {"on, a best-effort starter", true, base, best_effort_2, std::max(base, kLowPriorityNice), lowest_best_effort},
      {"on, a nicer starter", true, std::max(base, 15), best_effort_2, std::max(base, 15), lowest_best_effort},
      // Not raised into best-effort: the starter asked for less.
      {"on, an idle starter", true, base, idle, std::max(base, kLowPriorityNice), idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen seen = child_priorities(c.low, c.starter_nice, c.starter_io);
    EXPECT_EQ(seen.nice, c.nice);
    EXPECT_EQ(iop::class_of(seen.io_priority), iop::class_of(c.io));
    EXPECT_EQ(iop::level_of(seen.io_priority), iop::level_of(c.io));
  }
  // The starting thread keeps its own: only the child was lowered.
  EXPECT_EQ(test::own_nice(), base);
}

TEST(LowPriorityTest, TheKernelsIoPriorityValuesAreTheOnesWeUse) {
  // What ionice prints for the value a low-priority child is given.
  ProcessOptions options;
  options.argv = {"sh", "-c", "exec ionice -p $$"};
  options.low_priority = true;
  const ProcessResult ionice = run_process(options);
  ASSERT_TRUE(ionice.exited_with(0)) << ionice.err;
  EXPECT_EQ(ionice.out, "best-effort: prio 7\n");
  options.argv = {"sh", "-c", "exec nice"};
  const ProcessResult nice = run_process(options);
  ASSERT_TRUE(nice.exited_with(0)) << nice.err;
  EXPECT_EQ(nice.out, std::to_string(std::max(test::own_nice(), kLowPriorityNice)) + "\n");
}

}  // namespace
}  // namespace qev
