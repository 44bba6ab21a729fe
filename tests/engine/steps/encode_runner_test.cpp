/*
 * Tests how ffmpeg's output lines become progress figures and error verdicts, and how an encode
 * behaves from the start of the child process to its outcome. The table tests call the line
 * parsers directly. The fixture tests write a shell script that plays ffmpeg, run it through
 * EncodeRunner, then check the outcome, the lines recorded by the reporter and what is left in the
 * output directory. Tests of pausing and stopping run the encode on a second thread and steer it
 * through the shared RunControl, finding the child by its pid file where they must watch it. One
 * test encodes a real clip.
 */
#include "engine/steps/encode_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "engine/probe/media_probe.h"
#include "engine/steps/command_builder.h"
#include "engine/steps/run_state.h"
#include "tests/support/media.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = EncodeResult::Outcome;

// Hours, minutes and seconds add up to one number: 01:02:03.25 is 3600 + 120 + 3.25 = 3723.25. The
// fraction counts as a decimal whatever its length, so .5 and .500 are both half a second. A time
// without a fraction, such as 00:00:04, is not accepted and gives no value.
TEST(ProgressTest, TimePositionsAreReadAsDecimalSeconds) {
  const struct {
    const char* line;
    std::optional<double> seconds;
  } cases[] = {
      {"frame= 100 fps=25 q=28.0 size= 512kB time=00:00:04.00 bitrate=1.0kbits/s", 4.0},
      {"time=00:00:01.500", 1.5},
      {"time=00:00:01.5", 1.5},
      {"time=01:02:03.25 speed=2x", 3723.25},
      {"size=N/A time=N/A bitrate=N/A", std::nullopt},
      {"Stream mapping:", std::nullopt},
      {"time=00:00:04", std::nullopt},
  };
  // Found by fuzzing: more digits than a double holds threw out of the
  // encode's line reader, and a long fraction read as NaN.
  const std::string huge_seconds = "time=0:00:" + std::string(400, '5') + ".00";
  // Read as a whole number, this fraction is 5 followed by 400 zeros. That is beyond the double
  // limit of about 1.8e308, and so is its divisor, and infinity over infinity is NaN. The zeros
  // add nothing, so the result must stay 1.5.
  const std::string long_fraction = "time=00:00:01.5" + std::string(400, '0');
  EXPECT_EQ(parse_progress_seconds(huge_seconds), std::nullopt);
  EXPECT_EQ(parse_progress_seconds(long_fraction), std::optional<double>(1.5));
  for (const auto& c : cases) {
    const auto got = parse_progress_seconds(c.line);
    // Compares presence first and ends the test on a mismatch, so both optionals are known to hold
    // a value when they are dereferenced below.
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.line;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds) << c.line;
    }
  }
}

TEST(ProgressTest, StatisticsLinesGiveTheEncodesProgress) {
  const auto none = std::optional<double>();
  const struct {
    const char* line;
    // The length handed to the parser. The expected known_duration differs from it where the
    // length is unusable: 0.0 goes in and no duration comes out.
    std::optional<double> duration;
    // False means the line yields no progress at all, as with time=N/A or a negative time; the
    // remaining columns of such a row are placeholders that are not compared.
    bool progress;
    // The percentage is encoded time over duration, so 4.0 of 8.0 seconds is 50. 10.5 of 10.0
    // would be 105 and is capped at 100, while the encoded seconds stay 10.5.
    double percent, encoded;
    std::optional<double> known_duration, fps, speed;
  } cases[] = {
      {"frame=  120 fps= 60 q=28.0 size=     512kB time=00:00:04.00 bitrate=1048.6kbits/s speed=2.01x", 8.0, true, 50.0,
       4.0, 8.0, 60.0, 2.01},
      {"frame=  120 fps=59.94 q=28.0 size=512kB time=00:00:04.00 bitrate=N/A speed=   2x", none, true, 0.0, 4.0, none,
       59.94, 2.0},
      // A source without a known length: no percentage, and no division by zero.
      {"frame=1 fps=0.0 q=0.0 size=0kB time=00:00:00.04 bitrate=N/A speed=N/A", 0.0, true, 0.0, 0.04, none, 0.0, none},
      // The output may run past the probed length: never more than all of it.
      {"frame=300 fps=N/A q=-1.0 Lsize=900kB time=00:00:10.50 bitrate=700kbits/s speed=9.5x", 10.0, true, 100.0, 10.5,
       10.0, none, 9.5},
      // Audio only: no frames.
      {"size=     256kB time=01:00:00.00 bitrate=  0.6kbits/s speed= 300x elapsed=0:00:12.00", 7200.0, true, 50.0,
       3600.0, 7200.0, none, 300.0},
      {"frame=    0 fps=0.0 q=0.0 size=       0kB time=N/A bitrate=N/A speed=N/A elapsed=0:00:00.50", 8.0, false, 0, 0,
       none, none, none},
      {"frame=    1 fps=0.0 q=0.0 size=0kB time=-00:00:00.04 bitrate=N/A speed=N/A", 8.0, false, 0, 0, none, none,
       none},
      {"Press [q] to stop, [?] for help", 8.0, false, 0, 0, none, none, none},
  };
  // An ASSERT returns only from the function it stands in, here the lambda. A missing field
  // therefore skips its own value check, and the loop still goes on to the other fields and rows.
  const auto expect_near = [](const std::optional<double>& got, const std::optional<double>& want, const char* field,
                              const char* line) {
    ASSERT_EQ(got.has_value(), want.has_value()) << field << " of " << line;
    if (want) {
      EXPECT_NEAR(*got, *want, 1e-9) << field << " of " << line;
    }
  };
  for (const auto& c : cases) {
    const std::optional<EncodeProgress> got = parse_encode_progress(c.line, c.duration);
    ASSERT_EQ(got.has_value(), c.progress) << c.line;
    if (!got) continue;
    EXPECT_NEAR(got->percent, c.percent, 1e-9) << c.line;
    EXPECT_NEAR(got->encoded_seconds, c.encoded, 1e-9) << c.line;
    expect_near(got->duration, c.known_duration, "duration", c.line);
    expect_near(got->fps, c.fps, "fps", c.line);
    expect_near(got->speed, c.speed, "speed", c.line);
  }
}

// A stand-in for ffmpeg: prints what the test gives it, then writes its last
// argument (the output) unless told not to, and exits with the given status.
class FakeEncoderTest : public ::testing::Test {
 protected:
  // Writes the script that plays ffmpeg and returns its path. The empty loop leaves the last
  // argument in $out, which is where the run wants its output written. The shell then stores its
  // own process id beside the script for child_pid(), before the body runs, so even a body that
  // exits at once leaves the number behind.
  fs::path encoder(const std::string& body) {
    return test::write_script(dir_, "ffmpeg",
                              "for a; do out=\"$a\"; done\n"
                              "echo $$ > \"$(dirname \"$0\")/pid\"\n" +
                                  body);
  }
  // Runs one encode to its end and blocks until then, so tests that act during a run call it on
  // another thread. The command is built from the path the runner passes in, which need not be
  // output_: the script must write to that path, and the runner answers for what appears at
  // output_.
  EncodeResult run(const fs::path& tool, RunKind kind, std::optional<double> duration) {
    EncodeRunner runner(kind, control_, reporter_);
    return runner.run_into(
        [&](const std::string& write_path) {
          return std::vector<std::string>{tool.string(), "-i", "in.mkv", write_path};
        },
        output_.string(), duration);
  }
  // Nothing but what the test put there: no output, no temporary file.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // Directory order is unspecified, which does not matter here because the tests expect at most
    // one name.
    for (const auto& e : fs::directory_iterator(out_dir_)) names.push_back(e.path().filename().string());
    return names;
  }
  pid_t child_pid() const {
    // The file appears a moment before the shell has written its number into it.
    for (int i = 0; i < 200; ++i) {
      // A file that is missing or still empty leaves pid at 0, so the loop tries again. After 200
      // tries of 10 ms, about two seconds, the caller gets 0 and its ASSERT_GT ends the test.
      pid_t pid = 0;
      std::ifstream(dir_ / "pid") >> pid;
      if (pid > 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }
  // State letter and processor ticks of a process, from /proc.
  static std::pair<char, long> state_and_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so fields can only be counted after the last one. Skipping two characters lands on the state
    // letter, field 3.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = '?';
    rest >> state;
    std::string field;
    // After the ten skipped fields come user time and system time, fields 14 and 15, whose sum is
    // returned.
    for (int i = 0; i < 10; ++i) rest >> field;  // fields 4 to 13
    long utime = 0;
    long stime = 0;
    rest >> utime >> stime;
    return {state, utime + stime};
  }

  test::TempDir dir_;
  // Members are initialised in declaration order, so dir_ must stay above this one and output_
  // below it. The separate directory keeps the script and its pid file out of leftovers().
  fs::path out_dir_ = [this] {
    fs::create_directories(dir_ / "out");
    return dir_ / "out";
  }();
  fs::path output_ = out_dir_ / "clip_converted.mp4";
  // Set by the test thread while the runner reads it on another. The future from std::async waits
  // in its destructor, so a run ends before the fixture and these members are destroyed.
  RunControl control_;
  test::RecordingReporter reporter_;
};

// The script ends its lines with \r, \r\n and \n, and each counts as one line end. With a duration
// of 8 seconds, 4 seconds give 50 percent and 9 seconds give 112.5, capped at 100. A line of
// blanks is recorded as empty, and the byte octal 351, not valid UTF-8 here, becomes the
// replacement character.
TEST_F(FakeEncoderTest, ProgressLinesBecomePercentagesAndDebugLines) {
  const auto tool = encoder(
      "printf 'frame= 100 fps=25 time=00:00:04.00 bitrate=1.0kbits/s\\r'\n"
      "printf 'frame= 200 fps=25 time=00:00:09.00\\r\\n'\n"
      "printf 'Error while decoding stream\\n  \\n'\n"
      "printf 'caf\\351\\n'\n"
      "echo done > \"$out\"");
  EXPECT_EQ(run(tool, RunKind::FolderScan, 8.0).outcome, Outcome::Success);
  EXPECT_EQ(reporter_.file_progress(), (std::vector<double>{50.0, 100.0}));
  EXPECT_EQ(reporter_.debug_lines(),
            (std::vector<std::string>{
                "frame= 100 fps=25 time=00:00:04.00 bitrate=1.0kbits/s", "frame= 200 fps=25 time=00:00:09.00",
                "⚠️ FFmpeg (sub-related): Error while decoding stream", "", "caf\xEF\xBF\xBD"}));
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"clip_converted.mp4"}));

  // The queue run copies lines as they are; without a duration there is no percentage.
  test::RecordingReporter queue_reporter;
  fs::remove(output_);
  EncodeRunner queue(RunKind::Queue, control_, queue_reporter);
  // A missing duration and one of zero must act alike: the encode succeeds and no percentage is
  // reported.
  for (std::optional<double> duration : {std::optional<double>{}, std::optional<double>{0.0}}) {
    // The output of the pass before has to go first, because a run does not replace a file it
    // finds at the output path.
    fs::remove(output_);
    EXPECT_EQ(queue
                  .run_into(
                      [&](const std::string& p) {
                        return std::vector<std::string>{tool.string(), p};
                      },
                      output_.string(), duration)
                  .outcome,
              Outcome::Success);
  }
  EXPECT_TRUE(queue_reporter.file_progress().empty());
  EXPECT_TRUE(queue_reporter.debug_contains("Error while decoding stream"));
  EXPECT_FALSE(queue_reporter.debug_contains("sub-related"));
}

// Success needs more than exit status 0: the output must also exist and not be empty. Each row
// must leave the directory empty, which also gives the next row a clean start.
TEST_F(FakeEncoderTest, FailuresLeaveNothingAtTheOutputPath) {
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"exit status 1 after writing", "echo partial > \"$out\"; exit 1"},
      {"status 0 without writing the output", "exit 0"},
      {"status 0 with an empty output", ": > \"$out\""},
      {"killed by a signal", "echo partial > \"$out\"; kill -9 $$"},
  };
  for (const auto& c : cases) {
    const EncodeResult r = run(encoder(c.body), RunKind::FolderScan, 2.0);
    EXPECT_EQ(r.outcome, Outcome::Failure) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  // A tool that cannot be started is reported as a failed result with a message, not as an
  // exception.
  const EncodeResult missing = run(dir_ / "no-such-ffmpeg", RunKind::Queue, 2.0);
  EXPECT_EQ(missing.outcome, Outcome::Failure);
  EXPECT_FALSE(missing.error.empty());
  EXPECT_TRUE(leftovers().empty());
}

// The script writes its own output to the path it was given and a second file under the final name
// in the same directory. The run must fail, keep the other file's content and remove its own.
TEST_F(FakeEncoderTest, AnOutputThatAppearedMeanwhileIsNeverReplaced) {
  // Another writer puts a file at the output path while this encode runs.
  const EncodeResult r = run(encoder("echo ours > \"$out\"; echo theirs > \"$(dirname \"$out\")/clip_converted.mp4\""),
                             RunKind::Queue, 2.0);
  EXPECT_EQ(r.outcome, Outcome::Failure);
  EXPECT_NE(r.error.find("appeared meanwhile"), std::string::npos) << r.error;
  std::ifstream in(output_);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "theirs");
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"clip_converted.mp4"}));
}

// A busy encoder that prints a progress line every few thousand loops.
constexpr const char* kBusyEncoder =
    "i=0\n"
    "while [ $i -lt 400000 ]; do i=$((i+1)); [ $((i % 4000)) -eq 0 ] && echo \"frame=$i time=00:00:01.00\"; done\n"
    "echo done > \"$out\"";

TEST_F(FakeEncoderTest, ForceStopKillsTheChildAndLeavesNoFile) {
  auto running = std::async(std::launch::async, [&] { return run(encoder(kBusyEncoder), RunKind::FolderScan, 2.0); });
  const pid_t pid = child_pid();
  ASSERT_GT(pid, 0);
  // Set only once the pid is known, so the stop meets a child that is already running.
  control_.force_stopping = true;
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(running.get().outcome, Outcome::ForceStopped);
  EXPECT_TRUE(reporter_.status_contains("💥 Force stop! Killing ffmpeg process."));
  // A child that was killed but not waited for stays a zombie and keeps its /proc entry, so the
  // missing entry shows that the runner collected it.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the child was not reaped";
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FakeEncoderTest, PauseStopsTheChildAndResumeContinuesIt) {
  control_.paused = true;  // noticed at the first line
  auto running = std::async(std::launch::async, [&] { return run(encoder(kBusyEncoder), RunKind::Queue, 2.0); });
  const pid_t pid = child_pid();
  ASSERT_GT(pid, 0);
  std::pair<char, long> first{'?', 0};
  // Polls for up to about five seconds until the state is T, the letter for a stopped process.
  for (int i = 0; i < 500 && first.first != 'T'; ++i) {
    std::this_thread::sleep_for(10ms);
    first = state_and_cpu(pid);
  }
  ASSERT_EQ(first.first, 'T') << "the child was not stopped";
  // Counted only after the child is seen stopped, so any line recorded later would mean the run
  // kept reading during the pause.
  const size_t lines_when_paused = reporter_.debug_lines().size();
  std::this_thread::sleep_for(500ms);
  const auto later = state_and_cpu(pid);
  EXPECT_EQ(later.first, 'T');
  // The script is a pure counting loop that would use up processor time throughout the half
  // second, so equal tick counts show that it really stood still.
  EXPECT_EQ(later.second, first.second) << "processor time advanced while paused";
  EXPECT_EQ(reporter_.debug_lines().size(), lines_when_paused);

  // A force stop kills the paused encoder without a resume; the run stays
  // paused for the Pause/Resume button.
  control_.force_stopping = true;
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(running.get().outcome, Outcome::ForceStopped);
  EXPECT_TRUE(reporter_.status_contains("💥 Force stop! Killing ffmpeg."));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the child was not reaped";
  EXPECT_TRUE(control_.paused);
  EXPECT_TRUE(leftovers().empty());
}

// The exec makes sleep take over the shell's process id, so the pid file names the very process
// that must stop. At most one line, the echo, can arrive after the flags are set, so the runner
// has to notice them without waiting for output.
TEST_F(FakeEncoderTest, PauseAndForceStopReachAnEncoderThatPrintsNothing) {
  // Reading a slow source, ffmpeg can be silent for minutes.
  const auto tool = encoder("echo started\nexec sleep 60");
  auto running = std::async(std::launch::async, [&] { return run(tool, RunKind::FolderScan, 2.0); });
  const pid_t pid = child_pid();
  ASSERT_GT(pid, 0);
  control_.paused = true;
  char state = '?';
  for (int i = 0; i < 500 && state != 'T'; ++i) {
    std::this_thread::sleep_for(10ms);
    state = state_and_cpu(pid).first;
  }
  EXPECT_EQ(state, 'T') << "the silent child was not stopped";
  control_.force_stopping = true;
  // The limit is shorter than the 60 seconds of sleep, so finishing in time means the child was
  // killed and did not simply end.
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(running.get().outcome, Outcome::ForceStopped);
  EXPECT_TRUE(reporter_.status_contains("💥 Force stop! Killing ffmpeg process."));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FakeEncoderTest, ResumedEncodeRunsToItsEnd) {
  control_.paused = true;
  auto running = std::async(std::launch::async, [&] { return run(encoder(kBusyEncoder), RunKind::Queue, 2.0); });
  std::this_thread::sleep_for(300ms);
  control_.paused = false;
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(running.get().outcome, Outcome::Success);
  // The loop prints at every 4000th of 400000 steps, which makes 100 lines. The exact count shows
  // that the pause neither lost nor repeated one.
  EXPECT_EQ(reporter_.debug_lines().size(), 100U);
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"clip_converted.mp4"}));
}

TEST(RealEncodeTest, RealFfmpegReachesOneHundredPercentAndSucceeds) {
  test::TempDir dir;
  test::RecordingReporter reporter;
  RunControl control;
  const std::string source = test::media("clip.mp4");
  const auto duration = MediaProbe("/usr/bin/ffprobe", reporter).get_video_duration(source);
  // Without a duration the run reports no percentage, and the checks on file_progress() below
  // would have nothing to look at.
  ASSERT_TRUE(duration);
  EncodeOptions options;
  options.encoder = "libx264";
  options.preset = "ultrafast";
  const std::string output = (dir / "clip.mkv").string();
  const EncodeResult r =
      EncodeRunner(RunKind::Queue, control, reporter)
          .run_into([&](const std::string& p) { return build_reduced_command("ffmpeg", source, p, options); }, output,
                    duration);
  EXPECT_EQ(r.outcome, Outcome::Success);
  ASSERT_FALSE(reporter.file_progress().empty());
  EXPECT_DOUBLE_EQ(reporter.file_progress().back(), 100.0);
  EXPECT_TRUE(fs::exists(output));
  // The single entry is the finished output, so no temporary file remains beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// Which of ffmpeg's lines fail an encode that exits 0, and which tell why an
// encode failed; a name, a tag or a listing never does either.
TEST(EncodeRunnerLinesTest, WriteFailuresAndErrorsAreToldFromListings) {
  const struct {
    const char* line;
    // In this table a write failure is also an error, but not the reverse: a missing decoder
    // explains a failed encode without saying anything about writing. The listing rows carry the
    // same phrases inside file names and a title, so a plain search for the words would misjudge
    // them.
    bool write_failure;
    bool error;
  } cases[] = {
      {"Error writing trailer of /d/a.partial-1-2.mkv: No space left on device", true, true},
      {"Error closing file /d/a.mp4: No space left on device", true, true},
      {"av_interleaved_write_frame(): Input/output error", true, true},
      {"[mp4 @ 0x5] Error submitting a packet to the muxer: Disk quota exceeded", true, true},
      {"Decoder (codec none) not found for input stream #0:0", false, true},
      {"Conversion failed!", false, true},
      {"frame=   50 fps=0.0 q=-1.0 Lsize=  20kB time=00:00:02.00 bitrate=  80kbits/s speed=30x", false, false},
      {"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'No space left on device.mp4':", false, false},
      {"Output #0, matroska, to '/d/Error writing.mkv':", false, false},
      {"title           : Error closing file", false, false},
      {"Stream #0:0(und): Video: h264 (avc1 / 0x31637661), yuv420p, 320x240, unsupported tag", false, false},
      {"[libx264 @ 0x5] kb/s:40.44", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reports_write_failure(c.line), c.write_failure) << c.line;
    EXPECT_EQ(reports_error(c.line), c.error) << c.line;
  }
}

}  // namespace
}  // namespace qev
