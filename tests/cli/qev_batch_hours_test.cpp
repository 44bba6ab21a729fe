// qev_batch's share of the desktop: its encodes at low priority, and its
// encoding hours, with the real executable, ffmpeg and ffprobe.

#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "base/process.h"
#include "settings/encode_hours.h"
#include "tests/cli/batch_runner.h"
#include "tests/support/media.h"

namespace qev::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What `nice` and `ionice` say of a shell started as this test starts one.
std::string own_priorities() {
  // In the shell, $$ is the shell's own process number, so ionice reports on the shell itself and
  // not on the short-lived ionice process.
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "nice; ionice -p $$"};
  // The text is compared verbatim later: the nice value on the first line, then what ionice
  // prints.
  return run_process(options).out;
}

// qev_batch in bin/ beside stand-ins for its tools, which it takes before
// those on the PATH: the real tools, behind a line that writes down the
// priorities they were started with (ffmpeg's encodes into ffmpeg.txt, each
// ffprobe into ffprobe.txt).
void batch_beside_recording_tools(const TempDir& dir) {
  fs::create_directories(dir / "bin");
  // The error_code overload does not throw. A hard link cannot cross file systems, for example
  // when the temporary folder is on another mount than the build, and then the copy takes its
  // place.
  std::error_code linked;
  fs::create_hard_link(QEV_BATCH, dir / "bin/qev_batch", linked);
  if (linked) fs::copy_file(QEV_BATCH, dir / "bin/qev_batch");
  // Writes a shell script called `name` that appends a record when the joined arguments match the
  // pattern `when`, then hands over with exec, so the real tool takes the place of the shell and
  // keeps its process number and priorities.
  const auto tool = [&](const std::string& name, const std::string& when) {
    const std::string record = (dir / (name + ".txt")).string();
    dir.write("bin/" + name, "#!/bin/sh\ncase \"$*\" in " + when + ") { nice; ionice -p $$; } >> '" + record +
                                 "';; esac\nexec /usr/bin/" + name + " \"$@\"\n");
    fs::permissions(dir / ("bin/" + name), fs::perms::owner_all);
  };
  // Only calls with an input file match, so an ffmpeg call without ' -i ' leaves no record.
  tool("ffmpeg", "*' -i '*");
  tool("ffprobe", "*");
}

TEST(QevBatchHoursTest, OnlyTheEncodesRunAtLowPriorityAndNotWhenItIsOff) {
  const std::string own = own_priorities();
  // An empty text would make std::stoi throw below, and the loop over the probes, which advances
  // by own.size(), would not move on.
  ASSERT_NE(own, "");
  // std::stoi stops at the line end, so it reads only the nice value. The larger value is expected
  // because a test already started nicer than kLowPriorityNice stays at its own value.
  const std::string low = std::to_string(std::max(kLowPriorityNice, std::stoi(own))) + "\nbest-effort: prio 7\n";
  const struct {
    const char* name;
    std::vector<std::string> set;
    std::string encode;
  } cases[] = {
      {"on by default", {}, low},
      {"off", {"--set", "low_priority=false"}, own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    batch_beside_recording_tools(dir);
    fs::create_directories(dir / "v");
    fs::copy_file(media("clip.mp4"), dir / "v/a.mp4");
    std::string args;
    // Each word goes into single quotes for the shell, so no word may hold a single quote itself.
    for (const std::string& word : with(kQuickEncode, c.set)) args += " '" + word + "'";
    const BatchRun run =
        run_batch_shell("'" + (dir / "bin/qev_batch").string() + "' '" + (dir / "v").string() + "'" + args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(dir / "v_converted/a.mp4"));
    // The script appends, so equality with one record also shows that exactly one encode was
    // started.
    EXPECT_EQ(read_file(dir / "ffmpeg.txt"), c.encode);
    // The probes before and after it, which the run waits on, keep ours.
    const std::string probes = read_file(dir / "ffprobe.txt");
    ASSERT_FALSE(probes.empty());
    // The file is a row of records of equal length, so it is cut into pieces of own.size(). A
    // probe at another priority, or a leftover of another length, makes a piece differ.
    for (std::size_t at = 0; at < probes.size(); at += own.size()) EXPECT_EQ(probes.substr(at, own.size()), own);
  }
}

TEST(QevBatchHoursTest, HoursThatAreNoTwoTimesOfDayAreAUsageErrorSayingWhatTheyShouldBe) {
  TempDir dir;
  fs::copy_file(media("clip.mp4"), dir / "a.mp4");
  // Used by the last case only, to show that a value from a settings file is refused just like one
  // given with --set.
  dir.write("settings.json", R"({"encode_hours": "10pm-7am"})");
  const struct {
    std::vector<std::string> args;
    const char* culprit;
  } cases[] = {
      {{"--set", "encode_hours=25:00-07:00"}, "\"25:00-07:00\""},
      {{"--set", "encode_hours=22:00"}, "\"22:00\""},
      {{"--settings", (dir / "settings.json").string()}, "\"10pm-7am\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.culprit);
    const BatchRun run = run_batch(with({(dir / "a.mp4").string()}, c.args));
    EXPECT_EQ(run.status, 2);
    // Three things are looked for in the message: the setting's name, the refused value in quotes
    // and the form that is expected.
    EXPECT_NE(run.err.find("setting encode_hours: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.culprit), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("HH:MM-HH:MM"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "a_converted.mp4"));
  }
}

// Hours that begin two hours from now: the run waits, says so once (as an
// event with --events), starts no file, and ends on ^C.
TEST(QevBatchHoursTest, OutsideTheHoursTheRunSaysWhenItWillStartAndStartsNoFile) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Minutes since midnight, wrapped at the end of the day: at 23:30 this is 1410 + 120 = 1530, and
  // 1530 % 1440 = 90, which is 01:30.
  const int from = (local.tm_hour * 60 + local.tm_min + 120) % (24 * 60);
  const std::string until = clock_time_text(from);
  // The end is passed unwrapped, so with a start of 23:30 the call gets 1410 + 60 = 1470. The test
  // relies on clock_time_text to turn minutes past midnight into a time of day.
  const std::string hours = until + "-" + clock_time_text(from + 60);
  for (const bool events : {true, false}) {
    SCOPED_TRACE(events ? "events" : "plain");
    TempDir dir;
    fs::create_directories(dir / "v");
    fs::copy_file(media("clip.mp4"), dir / "v/a.mp4");
    ProcessOptions options;
    options.argv = with({QEV_BATCH, (dir / "v").string(), "--set", "encode_hours=" + hours}, kQuickEncode);
    if (events) options.argv.emplace_back("--events");
    Expected<ChildProcess> batch = ChildProcess::start(options);
    ASSERT_TRUE(batch) << batch.error();
    std::vector<std::string> lines;
    bool interrupted = false;
    // Serves twice: to choose the moment for the signal and to count the lines afterwards. The
    // parse is told not to throw, so a line that is no JSON is simply no match, and the event must
    // equal the expected object with no further keys.
    const auto waiting = [&](const std::string& line) {
      if (!events) return line == "🕐 Outside the encoding hours: waiting until " + until + ".";
      const json event = json::parse(line, nullptr, false);
      return !event.is_discarded() && event == json{{"event", "outside_hours"}, {"until", until}};
    };
    // Returning true keeps the reading going after the signal, so lines printed while the run ends
    // are checked too. The flag keeps a repeated message from sending a second signal.
    batch->read_lines([&](std::string_view line) {
      lines.emplace_back(line);
      if (!interrupted && waiting(lines.back())) {
        interrupted = true;
        ::kill(batch->pid(), SIGINT);
      }
      return true;
    });
    const ProcessResult ended = batch->wait();
    EXPECT_TRUE(interrupted) << "it never said it waits";
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_TRUE(ended.exited_with(130)) << ended.err;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), waiting), 1);
    // The start event covers the run with --events, and the file's name covers the plain lines.
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("\"event\":\"start\""), std::string::npos) << line;
      EXPECT_EQ(line.find("a.mp4"), std::string::npos) << line;
    }
    EXPECT_FALSE(fs::exists(dir / "v_converted"));
  }
}

// The counterpart of the test above: with hours that have not begun, the plan must still come at
// once, with status 0 and no outside_hours event.
TEST(QevBatchHoursTest, ADryRunOutsideTheHoursDoesNotWaitForThem) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Left unwrapped here, so late in the evening both ends go to clock_time_text as more than 1440
  // minutes.
  const int from = local.tm_hour * 60 + local.tm_min + 120;
  TempDir dir;
  fs::copy_file(media("clip.mp4"), dir / "a.mp4");
  const BatchRun run = run_batch({(dir / "a.mp4").string(), "--dry-run", "--events", "--set",
                                  "encode_hours=" + clock_time_text(from) + "-" + clock_time_text(from + 60)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.events_named("would_encode").size(), 1U);
  EXPECT_TRUE(run.events_named("outside_hours").empty());
}

}  // namespace
}  // namespace qev::test
