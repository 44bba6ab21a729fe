/*
 * Runs real shell children through run_process and compares their captured output, exit status and
 * outcome with what the scripts must produce. Launch failure and timeout are told apart from an
 * ordinary exit by the outcome. The last test needs no process: it feeds text to LineSplitter in
 * pieces, as reads from a pipe would deliver it, and collects the lines.
 */
#include "engine/process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace qev {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, ArgumentsReachTheChildUntouchedAndOutputsAreCapturedApart) {
  ProcessOptions options;
  // The "sh" after the script becomes $0, so "$@" starts at "a b". printf repeats its format for
  // each of the four arguments, which shows where one ends and the next begins.
  options.argv = {"/bin/sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "[exec x]", "$HOME", "'"};
  const ProcessResult r = run_process(options);
  EXPECT_TRUE(r.exited_with(3));
  EXPECT_EQ(r.out, "a b|[exec x]|$HOME|'|");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(ProcessTest, MergedOutputKeepsTheOrderOfWrites) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "echo one; echo two >&2; echo three"};
  options.merge_stderr = true;
  const ProcessResult r = run_process(options);
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProcessTest, TimeLimitKillsTheChildAndWhatItStarted) {
  test::TempDir dir;
  const auto marker = dir / "grandchild-alive";
  ProcessOptions options;
  // The grandchild would write the marker after the limit unless it is killed with its parent.
  options.argv = {"/bin/sh", "-c", "(sleep 1; touch \"$1\") & sleep 30", "sh", marker.string()};
  options.time_limit = 300ms;
  const ProcessResult r = run_process(options);
  EXPECT_EQ(r.outcome, ProcessResult::Outcome::TimedOut);
  // The run ends at about 0.3 seconds and the marker would appear at about 1 second. Without this
  // wait the check would pass even if the grandchild had survived.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessTest, AMissingProgramIsReportedAsNotStarted) {
  ProcessOptions options;
  options.argv = {"/nonexistent/tool", "-v"};
  const ProcessResult r = run_process(options);
  EXPECT_EQ(r.outcome, ProcessResult::Outcome::FailedToStart);
  EXPECT_FALSE(r.error.empty());
}

TEST(ProcessTest, WorkingDirectoryAndEnvironmentAreTheChildsOwn) {
  test::TempDir dir;
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "pwd; echo \"${QEV_A-unset}/${QEV_B-unset}\""};
  options.working_directory = dir.str();
  options.set_env = {{"QEV_A", "x y"}};
  options.unset_env = {"QEV_B"};
  // Set in the parent so that there is something for the child to lose. The script's "-unset"
  // default appears only for a variable that does not exist, not for an empty one.
  setenv("QEV_B", "present", 1);
  const ProcessResult r = run_process(options);
  unsetenv("QEV_B");
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\nx y/unset\n");
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// A line feed right after a carriage return belongs to the same line end, even when it opens the
// next chunk. So "x\r\r\ny" gives "x", an empty line for the second return with its line feed, and
// "y".
TEST(LineSplitterTest, CarriageReturnLineFeedOrBothEndALineAcrossReads) {
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\rb\nc\r\nd"}, {"a", "b", "c", "d"}},
      {{"frame=1\r", "\nframe=2\r"}, {"frame=1", "frame=2"}},  // CRLF split between two reads
      {{"x\r\r\ny"}, {"x", "", "y"}},
      {{"\n\n"}, {"", ""}},
      {{"no end"}, {"no end"}},
      {{"par", "tial\n"}, {"partial"}},
  };
  for (const auto& c : cases) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    const auto emit = [&](std::string_view line) { lines.emplace_back(line); };
    for (const auto& chunk : c.chunks) splitter.feed(chunk, emit);
    // Delivers a last line that has no end, such as "d" in the first case; after a finished line
    // it adds nothing.
    splitter.finish(emit);
    EXPECT_EQ(lines, c.lines) << c.chunks[0];
  }
}

}  // namespace
}  // namespace qev
