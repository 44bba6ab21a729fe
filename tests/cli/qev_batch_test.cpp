// The headless front end end to end: the real executable, the real ffmpeg and
// ffprobe, real files.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "base/process.h"
#include "base/text.h"
#include "cli/claims.h"
#include "engine/steps/partial_output.h"
#include "tests/cli/batch_runner.h"
#include "tests/support/media.h"

namespace qev::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates the parent folders and replaces an existing file, so a test can lay out a tree in any
// order.
void copy_media(const std::string& name, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(media(name), to, fs::copy_options::overwrite_existing);
}

// Gives sorted paths relative to `root`, hidden files included, so that two lists can be compared
// directly. Folders are not listed, so an empty one leaves no trace here.
std::vector<std::string> all_files_under(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Counts without overlap: "aa" is found twice in "aaaa". `part` must not be empty, since the
// search moves on by its length.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

// clip.mp4 rewritten by the real ffmpeg into another container.
void remux_clip(const fs::path& to, const std::vector<std::string>& args) {
  fs::create_directories(to.parent_path());
  ProcessOptions options;
  options.argv = {"ffmpeg", "-v", "error", "-y", "-i", media("clip.mp4")};
  // The extra arguments go between input and output, where ffmpeg applies them to the output file.
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.argv.push_back(to.string());
  const ProcessResult made = run_process(options);
  ASSERT_TRUE(made.exited_with(0)) << made.err;
}

// A camcorder, an old-phone and a Windows file beside an ordinary one: left
// out and said without being asked for, and converted with more video types.
TEST(QevBatchTest, MoreVideoTypesArePassedOverAndSaidUnlessTheSettingTakesThem) {
  TempDir dir;
  const fs::path card = dir / "card";
  copy_media("clip.mp4", card / "one.mp4");
  copy_media("clip.mp4", card / "sample_trailer.mp4");
  // Neither a video nor counted in either message below.
  dir.write("card/one.srt", "1");
  // The extension is in capitals on purpose: the message is expected to count it as .mts.
  remux_clip(card / "00001.MTS", {"-c", "copy", "-f", "mpegts"});
  remux_clip(card / "old/film.wmv", {"-c:v", "wmv2", "-c:a", "wmav2", "-f", "asf"});
  remux_clip(card / "phone.3gp", {"-c", "copy", "-f", "3gp"});
  // A failed ASSERT in remux_clip returns from that helper only, so the test has to ask and stop
  // here itself.
  if (HasFatalFailure()) return;
  const std::string types =
      "ℹ️ Passed over 3 file(s) of video types this run does not take: .3gp 1, .mts 1, .wmv 1.";
  const std::string skipped = "ℹ️ Passed over 1 file(s) named by the skip words.";

  // None, -v and -vv: both messages must appear exactly once at each level, while the path of each
  // file passed over is expected on standard error at the third level only, where verbosity.size()
  // is 2.
  for (const std::vector<std::string>& verbosity : {std::vector<std::string>{}, {"-v"}, {"-v", "-v"}}) {
    const BatchRun run = run_batch(with(with({card.string(), "--dry-run"}, verbosity), kQuickEncode));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(occurrences(run.out, types + "\n"), 1U) << verbosity.size() << run.out;
    EXPECT_EQ(occurrences(run.out, skipped + "\n"), 1U) << verbosity.size() << run.out;
    // The debug lines name each one.
    EXPECT_EQ(run.err.find("Passed over: " + (card / "00001.MTS").string()) != std::string::npos, verbosity.size() == 2)
        << run.err;
  }

  const BatchRun events = run_batch(with({card.string(), "--events"}, kQuickEncode));
  ASSERT_EQ(events.status, 0) << events.err;
  // Only one.mp4 is left: three files are of other types and sample_trailer.mp4 is held back by
  // its name.
  EXPECT_EQ(events.events_named("run_start").at(0)["files"], 1);
  // With --events the message is expected on standard error, so that standard output can hold JSON
  // lines alone.
  EXPECT_NE(events.err.find(types), std::string::npos) << events.err;

  const BatchRun more = run_batch(with(
      {card.string(), "--events", "--set", "more_video_types=true", "--dest", (dir / "out").string()}, kQuickEncode));
  ASSERT_EQ(more.status, 0) << more.err;
  // one.mp4 and the three remuxed files. The setting does not lift the skip words, so the trailer
  // still stays out.
  EXPECT_EQ(more.events_named("run_start").at(0)["files"], 4);
  EXPECT_EQ(more.err.find("of video types this run does not take"), std::string::npos) << more.err;
  EXPECT_NE(more.err.find(skipped), std::string::npos) << more.err;
  std::set<std::string> outputs;
  for (const json& done : more.events_named("done")) {
    const std::string output = done["output"];
    // The clip lasts about two seconds, so a duration near that shows a whole output and not just
    // an existing file.
    EXPECT_NEAR(probed_duration(output), 2.0, 0.3) << output;
    outputs.insert(fs::path(output).filename().string());
  }
  EXPECT_EQ(outputs, (std::set<std::string>{"00001.mp4", "film.mp4", "one.mp4", "phone.mp4"}));
}

TEST(QevBatchTest, FolderRunConvertsEveryVideoAndSaysSoInEvents) {
  TempDir dir;
  copy_media("clip.mp4", dir / "videos/one.mp4");
  copy_media("clip.mkv", dir / "videos/deeper/two.mkv");
  dir.write("videos/notes.txt", "not a video");
  copy_media("clip.mp4", dir / "videos/sample_trailer.mp4");  // a skip word of the file names

  const BatchRun run = run_batch(with({(dir / "videos").string(), "--events"}, kQuickEncode));
  ASSERT_EQ(run.status, 0) << run.err;

  const std::vector<json> events = run.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "run_start");
  // The text file is no video and the trailer is skipped by name, so two of the four files count.
  EXPECT_EQ(events.front()["files"], 2);
  EXPECT_EQ(events.back()["event"], "run_end");

  // Every file: its start, then whatever progress, then its end, in that
  // order; the seconds of its way so far grow to those of its end.
  std::set<std::string> started;
  std::set<std::string> done;
  // The source of the latest start event. The run takes one file at a time, so each event up to
  // the next start must name this one.
  std::string current;
  double elapsed = 0.0;
  long long before = 0;
  long long after = 0;
  for (const json& event : events) {
    const std::string name = event["event"];
    if (name == "start") {
      current = event["source"];
      started.insert(current);
      // The seconds are counted per file, so the comparison starts again from zero.
      elapsed = 0.0;
    } else if (name == "progress") {
      EXPECT_EQ(event["source"], current);
      EXPECT_GE(event["percent"].get<double>(), 0.0);
      EXPECT_LE(event["percent"].get<double>(), 100.0);
      // Two progress events may report the same second count, so equality is allowed here. The end
      // event below must be strictly later.
      EXPECT_GE(event["elapsed"].get<double>(), elapsed) << event;
      elapsed = event["elapsed"].get<double>();
    } else if (name == "done") {
      EXPECT_EQ(event["source"], current);
      EXPECT_GT(event["elapsed"].get<double>(), elapsed) << event;
      const std::string output = event["output"];
      // The sizes in the event are checked against the files on disk, since they also feed the
      // sums compared with run_end.
      EXPECT_EQ(fs::file_size(output), event["output_size"].get<unsigned long long>());
      EXPECT_EQ(fs::file_size(event["source"].get<std::string>()), event["source_size"].get<unsigned long long>());
      EXPECT_NEAR(probed_duration(output), 2.0, 0.3) << output;
      before += event["source_size"].get<long long>();
      after += event["output_size"].get<long long>();
      done.insert(output);
    }
  }
  EXPECT_EQ(started.size(), 2U);
  // The suffix goes to the folder a file lies in, not to the named root: videos/deeper/two.mkv
  // ends up in videos/deeper_converted.
  EXPECT_EQ(done, (std::set<std::string>{(dir / "videos_converted/one.mp4").string(),
                                         (dir / "videos/deeper_converted/two.mp4").string()}));
  const json& end = events.back();
  EXPECT_EQ(end["converted"], 2);
  EXPECT_EQ(end["failed"], 0);
  // The total must equal the sum of the single files' differences, gathered in the loop above.
  EXPECT_EQ(end["bytes_saved"], before - after);
  EXPECT_FALSE(fs::exists(dir / "videos_converted/sample_trailer.mp4"));
}

// A failed file's reason ends in what ffmpeg said of it, in its event and its line.
TEST(QevBatchTest, AFailuresReasonHoldsWhatFfmpegSaid) {
  TempDir dir;
  // The name holds spaces, so the plain line below also shows that it is printed whole.
  copy_media("undecodable.mp4", dir / "v/vvc h266.mp4");
  const std::string said = "ffmpeg said: Decoder (codec none) not found for input stream #0:0";
  const BatchRun events =
      run_batch(with({(dir / "v").string(), "--events", "--dest", (dir / "out").string()}, kQuickEncode));
  EXPECT_NE(events.status, 0);
  const std::vector<json> failed = events.events_named("failed");
  ASSERT_EQ(failed.size(), 1U) << events.out;
  // value() with a default yields an empty text when the key is missing, so the check fails with
  // the event printed instead of throwing.
  EXPECT_TRUE(failed[0].value("reason", "").ends_with(said)) << failed[0].dump();
  EXPECT_GT(failed[0].value("elapsed", 0.0), 0.0) << "the seconds its way took: " << failed[0].dump();
  // The same destination again: the failure left nothing there that would make this second run
  // skip the file.
  const BatchRun lines = run_batch(with({(dir / "v").string(), "--dest", (dir / "out").string()}, kQuickEncode));
  EXPECT_NE(lines.out.find("vvc h266.mp4: Error during encoding: vvc h266.mp4; " + said), std::string::npos)
      << lines.out;
}

TEST(QevBatchTest, ListedFilesAreExactlyTheOnesTaken) {
  TempDir dir;
  // A name with a line break can only be listed NUL-separated.
  copy_media("clip.mp4", dir / "in/line\nbreak.mp4");
  copy_media("clip.mp4", dir / "in/listed.mp4");
  copy_media("clip.mp4", dir / "in/not listed.mp4");
  // The terminators are added as single characters. A string literal "\0" would add nothing,
  // because it counts as empty when appended.
  const std::string list = (dir / "in/line\nbreak.mp4").string() + '\0' + (dir / "in/listed.mp4").string() + '\0' +
                           (dir / "in/gone.mp4").string() + '\0';
  dir.write("list", list);

  // The list comes through standard input, named by "-", and -0 makes NUL the separator, so the
  // line break stays part of the name.
  const BatchRun run = run_batch_shell(
      "exec \"$QEV_BATCH\" --files-from - -0 --events --set encoder=libx264 "
      "--set preset=ultrafast < '" +
      (dir / "list").string() + "'");
  // The missing entry fails its file, and only its file.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.events_named("done").size(), 2U);
  const std::vector<json> failed = run.events_named("failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0]["source"], (dir / "in/gone.mp4").string());
  // The reason must tell a file that is not there from one that could not be decoded.
  EXPECT_NE(failed[0]["reason"].get<std::string>().find("Missing file"), std::string::npos) << failed[0];
  EXPECT_TRUE(fs::exists(dir / "in_converted/line\nbreak.mp4"));
  EXPECT_TRUE(fs::exists(dir / "in_converted/listed.mp4"));
  EXPECT_FALSE(fs::exists(dir / "in_converted/not listed.mp4"));
}

TEST(QevBatchTest, TheNamedFolderIsConvertedWhateverItsNameAndItsHiddenFoldersAreNot) {
  TempDir dir;
  copy_media("clip.mp4", dir / "work/clip.mp4");
  copy_media("clip.mp4", dir / "work/.hidden/unseen.mp4");
  fs::create_directories(dir / "work/inner");
  copy_media("clip.mp4", dir / ".dotted/dot.mp4");
  // The outputs follow the folder's real name, not the text given: ".." from work/inner means
  // work, so its output goes to work_converted.
  const struct {
    const char* source;
    fs::path working_folder;
    fs::path output;
  } cases[] = {
      {".", dir / "work", dir / "work_converted/clip.mp4"},
      {"./", dir / "work", dir / "work_converted/clip.mp4"},
      {"..", dir / "work/inner", dir / "work_converted/clip.mp4"},
      {"work/.", dir.path(), dir / "work_converted/clip.mp4"},
      {".dotted", dir.path(), dir / ".dotted_converted/dot.mp4"},
  };
  for (const auto& c : cases) {
    // Dry runs write no output, so each case finds the same tree as the one before.
    const BatchRun run = run_batch({c.source, "--dry-run", "--events"}, c.working_folder.string());
    EXPECT_EQ(run.status, 0) << c.source << ": " << run.err;
    const std::vector<json> planned = run.events_named("would_encode");
    // Exactly one planned file also shows that .hidden/unseen.mp4 was left out.
    ASSERT_EQ(planned.size(), 1U) << c.source << ": " << run.out;
    EXPECT_EQ(planned[0]["output"], c.output.string()) << c.source;
  }

  // After the plans, one real run from inside the folder, to show that the planned path is the one
  // written.
  const BatchRun run = run_batch(with({".", "--events"}, kQuickEncode), (dir / "work").string());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.events_named("done").size(), 1U) << run.out;
  EXPECT_NEAR(probed_duration((dir / "work_converted/clip.mp4").string()), 2.0, 0.3);
  // Nothing else may remain beside the output, such as a temporary file or a copy of the hidden
  // clip.
  EXPECT_EQ(all_files_under(dir / "work_converted"), std::vector<std::string>{"clip.mp4"});
}

TEST(QevBatchTest, ANameThatLooksLikeAnOptionReachesTheToolsAsAFile) {
  // ffprobe and ffmpeg read "-x.mp4" as an option unless it is written as a path.
  TempDir dir;
  copy_media("clip.mp4", dir / "in/-x.mp4");
  dir.write("in/-x.srt", "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n");
  // The entry is relative and starts with a dash. It is resolved against the working folder given
  // to the run, which is in/.
  dir.write("list", "-x.mp4\n");
  const BatchRun run = run_batch(
      with({"--files-from", (dir / "list").string(), "--events", "--set", "subtitle_mode=embed"}, kQuickEncode),
      (dir / "in").string());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_EQ(run.events_named("done").size(), 1U) << run.out;
  const std::string output = (dir / "in_converted/-x.mp4").string();
  EXPECT_NEAR(probed_duration(output), 2.0, 0.3);
  ProcessOptions probe;
  // Prints the type of each stream on a line of its own, so finding "subtitle" is enough to show
  // that such a stream exists.
  probe.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", output};
  const ProcessResult streams = run_process(probe);
  EXPECT_NE(streams.out.find("subtitle"), std::string::npos) << "the subtitle beside it was embedded: " << streams.out;
}

TEST(QevBatchTest, DryRunSaysWhatEachFileWouldBecomeAndTouchesNothing) {
  TempDir dir;
  copy_media("clip.mp4", dir / "lib/plain.mp4");
  copy_media("clip.mp4", dir / "lib/done_before.mp4");
  // Its content does not matter. Only its being there makes the last check of this test skip the
  // file.
  dir.write("lib_converted/done_before.mp4", "an earlier output");
  // An HEVC source, which the skip rule below passes over.
  ProcessOptions make;
  // Encoded afresh with libx265, because the skip rule looks at the codec of the source.
  make.argv = {"ffmpeg",  "-v",      "error",     "-i",           media("clip.mp4"), "-c:v",
               "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", (dir / "lib/hevc.mp4").string()};
  ASSERT_TRUE(run_process(make).exited_with(0));
  // Taken after all sources are in place and before the run, so any file added or removed by the
  // dry run shows up.
  const std::vector<std::string> before = all_files_under(dir.path());

  const BatchRun run = run_batch(with(
      {(dir / "lib").string(), "--dry-run", "--events", "--set", "skip_if_hevc=true", "--dest", (dir / "out").string()},
      kQuickEncode));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(all_files_under(dir.path()), before);
  EXPECT_FALSE(fs::exists(dir / "out"));

  std::map<std::string, json> by_source;
  for (const json& event : run.events()) {
    // Start events are left out so that they do not count as a verdict. What remains for a source
    // is the event saying what would become of it.
    if (event.contains("source") && event["event"] != "start") by_source[event["source"]] = event;
  }
  EXPECT_EQ(by_source[(dir / "lib/plain.mp4").string()]["event"], "would_encode");
  EXPECT_EQ(by_source[(dir / "lib/plain.mp4").string()]["output"], (dir / "out/plain.mp4").string());
  EXPECT_EQ(by_source[(dir / "lib/hevc.mp4").string()]["reason"], "skip rules");
  // plain.mp4 and done_before.mp4. The earlier output lies in lib_converted, not in the --dest
  // folder, so it does not hold back the second.
  EXPECT_EQ(run.events().back()["would_encode"], 2);

  // With the output already there the file is skipped, also in a dry run.
  const BatchRun beside =
      run_batch(with({(dir / "lib/done_before.mp4").string(), "--dry-run", "--events"}, kQuickEncode));
  // Without --dest the output would be lib_converted/done_before.mp4, which exists already.
  ASSERT_EQ(beside.events_named("skipped").size(), 1U) << beside.out;
  EXPECT_EQ(beside.events_named("skipped")[0]["reason"], "output exists");
}

TEST(QevBatchTest, UsageErrorsNameTheCulpritAndChangeNothing) {
  TempDir dir;
  copy_media("clip.mp4", dir / "v/clip.mp4");
  dir.write("not_an_object.json", "[1, 2]");
  dir.write("bad_value.json", R"({"quality": "very good"})");
  // A suffix that would put the outputs beside the test's folder.
  const std::string escape = "/../../" + dir.path().filename().string() + "-escaped";
  dir.write("escape.json", R"({"folder_suffix": ")" + escape + "\"}");
  dir.write("nul.json", R"({"filename_suffix": "_a\u0000b"})");
  // Valid JSON grammar, but beyond the largest double, which is about 1.8e308.
  dir.write("huge.json", R"({"max_retries": 1e400})");
  const std::string v = (dir / "v").string();
  // `named` is the text that the error must contain, so that a person can see which argument or
  // value was wrong.
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  // The sources are valid in nearly every case, so the mistake under test is the only reason to
  // refuse. The last two groups turn to bad options, a missing folder and no source at all.
  const std::vector<Case> cases = {
      {{v, "--set", "no_such_setting=1"}, "no_such_setting"},
      {{v, "--set", "encoder=not_an_encoder"}, "not_an_encoder"},
      {{v, "--set", "quality"}, "quality"},
      {{v, "--settings", (dir / "missing.json").string()}, "missing.json"},
      {{v, "--settings", (dir / "not_an_object.json").string()}, "not_an_object.json"},
      {{v, "--settings", (dir / "bad_value.json").string()}, "very good"},
      // Values the window's controls would not offer.
      {{v, "--set", "quality=999"}, "999"},
      {{v, "--set", "delay=-100"}, "-100"},
      {{v, "--set", "max_retries=-1"}, "max_retries"},
      {{v, "--set", "sample_rate=0"}, "sample_rate"},
      {{v, "--set", "audio_volume=nan"}, "nan"},
      {{v, "--set", "audio_volume=-1"}, "audio_volume"},
      {{v, "--set", "folder_suffix=" + escape}, escape},
      {{v, "--settings", (dir / "escape.json").string()}, escape},
      {{v, "--settings", (dir / "nul.json").string()}, "_a\\x00b"},
      {{v, "--settings", (dir / "huge.json").string()}, "1e400"},
      {{v, "--shard", "4/4"}, "4/4"},
      {{v, "--jobs", "0"}, "--jobs"},
      {{v, "-j", "65"}, "-j"},
      {{v, "--claim-timeout", "soon"}, "soon"},
      {{(dir / "nowhere").string()}, "nowhere"},
      {{v, "--no-such-option"}, "--no-such-option"},
      {{}, "no sources"},
  };
  for (const Case& c : cases) {
    const BatchRun run = run_batch(c.args);
    // Status 2 stands for a usage error, apart from 1 for a run in which files failed.
    EXPECT_EQ(run.status, 2) << c.named;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir / "v_converted"));
  // The clip and the five JSON files written above. missing.json is only named and must not
  // appear.
  EXPECT_EQ(all_files_under(dir.path()).size(), 6U);
  // The place that the escaping suffix points to, outside the folder that the list above covers.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / (dir.path().filename().string() + "-escaped")));
}

TEST(QevBatchTest, AFailedFileMakesStatusOneAndTheRunGoesOn) {
  TempDir dir;
  // Named to sort before the good file, so that the good one's success shows a failure does not
  // end the run.
  dir.write("v/a_broken.mp4", "these bytes are no video");
  copy_media("clip.mp4", dir / "v/b_good.mp4");
  const BatchRun run = run_batch(with({(dir / "v").string(), "--events"}, kQuickEncode));
  EXPECT_EQ(run.status, 1);
  const std::vector<json> failed = run.events_named("failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_FALSE(failed[0]["reason"].get<std::string>().empty());
  EXPECT_EQ(run.events_named("done").size(), 1U);
  EXPECT_EQ(run.events().back()["failed"], 1);
}

TEST(QevBatchTest, SettingsFromFileAndPairsAreTheOnesPrinted) {
  TempDir dir;
  // The profile sets several values at once, and the quality given beside it must win over the
  // profile's own.
  dir.write("settings.json", R"({"video_preset": "CPU 720p", "quality": 30})");
  const BatchRun run =
      run_batch({"--settings", (dir / "settings.json").string(), "--set", "framerate=25", "--print-settings"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json printed = json::parse(run.out);
  EXPECT_EQ(printed["resolution"], "1280x720");  // from the profile
  EXPECT_EQ(printed["encoder"], "libx265");
  // A profile setting changed afterwards turns the profile into "Custom", as in the window.
  EXPECT_EQ(printed["video_preset"], "Custom");
  EXPECT_EQ(printed["quality"], 30);  // given, over the profile's
  // Given as a number in the pair, the frame rate is printed as text.
  EXPECT_EQ(printed["framerate"], "25");
}

// Starts a run over `sources` and sends `signals` once the first file is
// being encoded; returns the run and the encoders it had.
struct StoppedRun {
  BatchRun run;
  // The children of the run at the moment of the first signal, so that a test can check afterwards
  // that they are gone.
  std::vector<pid_t> encoders;
};
// The moment is recognised by a progress event, so `args` must include --events. Without it no
// signal is sent and the run simply goes to its end.
StoppedRun stop_mid_file(const std::vector<std::string>& args, const std::vector<int>& signals) {
  ProcessOptions options;
  options.argv = with({QEV_BATCH}, args);
  Expected<ChildProcess> child = ChildProcess::start(options);
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded here and
  // the early return below keeps the child from being used.
  EXPECT_TRUE(child) << child.error();
  StoppedRun stopped;
  if (!child) return stopped;
  bool sent = false;
  child->read_lines([&](std::string_view line) {
    stopped.run.out += std::string(line) + "\n";
    if (!sent && line.find("\"event\":\"progress\"") != std::string_view::npos) {
      // Looked up before the signals go out, because afterwards the encoders may have ended and
      // could no longer be found.
      stopped.encoders = children_of(child->pid());
      for (const int signal : signals) {
        kill(child->pid(), signal);
        // The watcher must see the first before the second arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      sent = true;
    }
    // Reading goes on until the output ends, so the events sent during the shutdown are collected
    // as well.
    return true;
  });
  const ProcessResult ended = child->wait();
  // A process ended by a signal has no exit code, so -1 stands for that, as the test with SIGKILL
  // expects.
  stopped.run.status = ended.outcome == ProcessResult::Outcome::Exited ? ended.exit_code : -1;
  stopped.run.err = ended.err;
  return stopped;
}

TEST(QevBatchTest, StopsAsAskedBySignals) {
  TempDir dir;
  // Long enough, at 30 seconds, for the signals to arrive while the file is still being encoded.
  // The preset below slows the encode for the same reason.
  const fs::path first = make_long_clip(dir / "v/a_first.mp4");
  fs::copy_file(first, dir / "v/b_second.mp4");
  const std::vector<std::string> args = {(dir / "v").string(), "--events", "--set",
                                         "encoder=libx264",    "--set",    "preset=medium"};
  struct Case {
    const char* what;
    std::vector<int> signals;
    int status;
    const char* stopped;
    bool first_finished;
  };
  // The statuses are 128 plus the signal's number: 130 for SIGINT (2) and 143 for SIGTERM (15).
  // `stopped` is the word expected in the run_end event.
  const Case cases[] = {
      {"one Ctrl-C finishes the file", {SIGINT}, 130, "soft", true},
      {"a second Ctrl-C stops at once", {SIGINT, SIGINT}, 130, "interrupt", false},
      {"SIGTERM stops at once", {SIGTERM}, 143, "terminate", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An output of the case before would make the first file be skipped, and no encode would be
    // there to interrupt.
    fs::remove_all(dir / "v_converted");
    const StoppedRun stopped = stop_mid_file(args, c.signals);
    EXPECT_EQ(stopped.run.status, c.status) << stopped.run.err;
    const std::vector<json> events = stopped.run.events();
    ASSERT_FALSE(events.empty());
    // However it is stopped, the run must still close its events properly.
    EXPECT_EQ(events.back()["event"], "run_end");
    EXPECT_EQ(events.back()["stopped"], c.stopped);
    // The second file is never begun.
    EXPECT_EQ(stopped.run.events_named("start").size(), 1U);
    // The output appears under its final name only when the encode was allowed to finish.
    EXPECT_EQ(fs::exists(dir / "v_converted/a_first.mp4"), c.first_finished);
    if (c.first_finished) {
      EXPECT_NEAR(probed_duration((dir / "v_converted/a_first.mp4").string()), 30.0, 0.5);
    }
    // No partial output, and no encoder left running.
    EXPECT_TRUE(files_named_like(dir / "v_converted", ".partial-").empty());
    // Without this check an empty list would let the loop below pass without looking at anything.
    EXPECT_FALSE(stopped.encoders.empty());
    for (const pid_t encoder : stopped.encoders) EXPECT_FALSE(process_runs(encoder)) << encoder;
  }
}

// A worker killed outright (SIGKILL) leaves its temporary file; the next run
// of the same output removes it, and says so with -vv, but leaves the user's
// own file of such a name with every byte it had.
TEST(QevBatchTest, AKilledRunsTemporaryFileIsRemovedByTheNextRunAndAUsersLookalikeIsNot) {
  TempDir dir;
  make_long_clip(dir / "v/a.mp4");
  const fs::path out = dir / "v_converted";
  // SIGKILL cannot be caught, so the program gets no chance to clean up after itself.
  const StoppedRun killed = stop_mid_file(
      {(dir / "v").string(), "--events", "--set", "encoder=libx264", "--set", "preset=medium"}, {SIGKILL});
  EXPECT_EQ(killed.run.status, -1);
  const std::vector<fs::path> left = files_named_like(out, ".partial-");
  // Exactly one temporary file, whose path is needed for the message below.
  ASSERT_EQ(left.size(), 1U);
  // Built with the program's own prefix, so that the name alone does not tell this file from a
  // real leftover.
  const std::string lookalike = partial_name_prefix("a.mp4", 255) + "0badc0de.mp4";
  dir.write("v_converted/" + lookalike, "the user's own");

  // A different preset from the first run, but the same output path, which is what ties the
  // leftover to this run. Both messages below are asked for with -vv.
  const BatchRun next = run_batch(with({(dir / "v").string(), "-vv"}, kQuickEncode));
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find("🧹 Removed the unfinished output of an earlier encode: " + left[0].string()),
            std::string::npos)
      << next.err;
  EXPECT_NE(next.err.find("🧹 Left alone " + (out / lookalike).string() +
                          ": it is named like an unfinished output, but this program did not make it"),
            std::string::npos)
      << next.err;
  EXPECT_EQ(read_file(out / lookalike), "the user's own");
  EXPECT_NEAR(probed_duration((out / "a.mp4").string()), 30.0, 0.5);
  std::vector<std::string> kept{"a.mp4", lookalike};
  // all_files_under returns a sorted list, so the expected names are sorted the same way rather
  // than relying on how the prefix begins.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(all_files_under(out), kept);
}

// Two encodes at once: an ffmpeg on the PATH holds each encode until another
// has begun beside it (or gives up), so two ran together when all end well.
TEST(QevBatchTest, JobsEncodeFilesAtOnceAndEveryEventNamesItsFile) {
  TempDir dir;
  for (const std::string name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4"}) copy_media("clip.mp4", dir / ("v/" + name));
  const std::string began = (dir / "began").string();
  // Each encode adds a line to `began` and waits until there are two, with up to 3000 sleeps of
  // 0.01 s, about 30 seconds, before it gives up with status 3. The count does not go down again,
  // so the third and fourth encode pass straight through.
  dir.write("bin/ffmpeg", "#!/bin/sh\ncase \"$*\" in *' -i '*) echo x >> '" + began + "'; i=0; while [ $(wc -l < '" +
                              began + "') -lt 2 ] && [ $i -lt 3000 ]; do i=$((i+1)); sleep 0.01; done; [ $(wc -l < '" +
                              began + "') -ge 2 ] || exit 3;; esac\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(dir / "bin/ffmpeg", fs::perms::owner_all);
  const BatchRun run =
      run_batch_shell("PATH='" + (dir / "bin").string() + "':$PATH \"$QEV_BATCH\" '" + (dir / "v").string() +
                      "' --events -j 2 --set encoder=libx264 --set preset=ultrafast");
  ASSERT_EQ(run.status, 0) << run.err;
  // Each file: its start, then its progress, then its end; between them, other files' events.
  std::map<std::string, std::string> last_of;
  std::size_t running = 0;
  std::size_t most_running = 0;
  for (const json& event : run.events()) {
    const std::string name = event["event"];
    // These two belong to the run as a whole and carry no single source, so they are left out of
    // the bookkeeping per file.
    if (name == "run_start" || name == "run_end") continue;
    ASSERT_TRUE(event.contains("source")) << event;
    const std::string source = event["source"];
    // A reference into the map: a source seen for the first time starts as an empty text, which
    // the start event expects, and the assignment at the end of the loop stores the new state.
    std::string& last = last_of[source];
    if (name == "start") {
      EXPECT_EQ(last, "") << source;
      // The counter is raised first and then compared, so the highest number includes the file
      // just started.
      most_running = std::max(most_running, ++running);
    } else if (name == "progress") {
      EXPECT_TRUE(last == "start" || last == "progress") << source;
    } else {
      EXPECT_EQ(name, "done") << event;
      EXPECT_TRUE(last == "start" || last == "progress") << source;
      --running;
    }
    last = name;
  }
  EXPECT_EQ(last_of.size(), 4U);
  for (const auto& [source, last] : last_of) EXPECT_EQ(last, "done") << source;
  // Exactly two: fewer would mean that -j 2 had no effect, more that the limit was not kept.
  EXPECT_EQ(most_running, 2U);
  const json end = run.events_named("run_end").at(0);
  EXPECT_EQ(end["converted"], 4);
  EXPECT_EQ(end["failed"], 0);
}

// An encode that makes no progress is stopped after "stall_minutes" (here
// 5 s), said, counted as failed, and the files after it are still encoded,
// one at a time or two at once; a descendant of the stalled ffmpeg holding
// its pipe open holds nothing.
TEST(QevBatchTest, AStalledEncodeIsStoppedAndCountedAndTheFilesAfterItAreEncoded) {
  // With `pipe_holder` a further process keeps the stalled encoder's pipe open, so the run must
  // not wait for that pipe to close.
  const struct {
    const char* name;
    const char* jobs;
    bool pipe_holder;
  } cases[] = {
      {"one at a time", "1", false},
      {"two at once", "2", false},
      {"a descendant keeps the pipe open", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string name : {"a.mp4", "b_stalls.mp4", "c.mp4", "d.mp4"})
      copy_media("clip.mp4", dir / ("v/" + name));
    // An empty path asks for no such descendant.
    const fs::path holder = c.pipe_holder ? dir / "holder" : fs::path();
    const fs::path batch = batch_with_stalling_ffmpeg(dir, "b_stalls.mp4", holder);
    // kShortStalls stands in front of the command. The setting and the messages still speak of 5
    // minutes.
    const BatchRun run =
        run_batch_shell(kShortStalls + " '" + batch.string() + "' '" + (dir / "v").string() + "' --events -v -j " +
                        c.jobs + " --set stall_minutes=5 --set encoder=libx264 --set preset=ultrafast");
    // The run has already returned here while the descendant could still hold the pipe. It is
    // killed by the test because it would otherwise outlive it, and before the checks, so that a
    // failing ASSERT does not leave it behind.
    if (c.pipe_holder) {
      const std::vector<pid_t> held = pids_in(holder);
      ASSERT_EQ(held.size(), 1U);
      kill(held.front(), SIGKILL);
    }
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("\n⚠️ b_stalls.mp4: ffmpeg made no progress for 5 min: stopped.\n"), std::string::npos)
        << run.err;
    const std::vector<json> failed = run.events_named("failed");
    ASSERT_EQ(failed.size(), 1U) << run.out;
    EXPECT_EQ(failed[0]["source"], (dir / "v/b_stalls.mp4").string());
    // The reason joins the cause and the general message with "; ", and the cause keeps its own
    // full stop.
    EXPECT_EQ(failed[0]["reason"],
              "b_stalls.mp4: ffmpeg made no progress for 5 min: stopped.; Error during encoding: b_stalls.mp4");
    std::set<std::string> done;
    for (const json& event : run.events_named("done")) done.insert(fs::path(event["output"]).filename().string());
    EXPECT_EQ(done, (std::set<std::string>{"a.mp4", "c.mp4", "d.mp4"}));
    const json end = run.events_named("run_end").at(0);
    EXPECT_EQ(end["converted"], 3);
    EXPECT_EQ(end["failed"], 1);
    // Stopping a stalled encode must clear away its temporary file, just as a stop by signal does.
    EXPECT_TRUE(files_named_like(dir / "v_converted", ".partial-").empty());
    EXPECT_FALSE(fs::exists(dir / "v_converted/b_stalls.mp4"));
    const std::vector<pid_t> stalled = pids_in(dir / "stalled-pids");
    // One process number also shows that the stalled file was not tried a second time.
    ASSERT_EQ(stalled.size(), 1U);
    EXPECT_FALSE(process_runs(stalled.front())) << "the stalled encoder still runs";
  }
}

TEST(QevBatchTest, ATerminalGetsLinesThatUpdateInPlaceAndAPipePlainLines) {
  TempDir dir;
  copy_media("clip.mp4", dir / "v/clip.mp4");
  // `script` gives the program a pseudo-terminal, as a person's shell does.
  const BatchRun tty = run_batch_shell("script -qec '\"$QEV_BATCH\" " + (dir / "v").string() +
                                       " --set encoder=libx264 --set preset=ultrafast' /dev/null");
  ASSERT_EQ(tty.status, 0) << tty.err << tty.out;
  // Back to the first column, then erase to the end of the line: the mark of a line redrawn in
  // place.
  EXPECT_NE(tty.out.find("\r\033[K"), std::string::npos);
  EXPECT_NE(tty.out.find("Total 0/1"), std::string::npos);
  EXPECT_NE(tty.out.find("Converted 1, skipped 0"), std::string::npos);

  // Otherwise the second run would find the output in place and skip the file.
  fs::remove_all(dir / "v_converted");
  const BatchRun piped = run_batch(with({(dir / "v").string()}, kQuickEncode));
  ASSERT_EQ(piped.status, 0) << piped.err;
  // Not a single escape character may reach a pipe, whatever the sequence.
  EXPECT_EQ(piped.out.find('\033'), std::string::npos);
  EXPECT_NE(piped.out.find("✅ " + (dir / "v/clip.mp4").string()), std::string::npos) << piped.out;
  EXPECT_NE(piped.out.find("Converted 1, skipped 0, left to other workers 0, failed 0"), std::string::npos);
}

// The bytes a hex field of an event stands for.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  // Takes two digits at a time: "ff41" gives the bytes FF and 41. A single digit left at the end
  // is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// A name field of an event as the exact bytes: from its hex field when the
// name is not UTF-8, else the text itself.
std::string exact_name(const json& event, const std::string& key) {
  return event.contains(key + "_hex") ? from_hex(event[key + "_hex"]) : event[key].get<std::string>();
}

bool has_raw_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // At the last byte 0 stands in for the missing next one, so a lone C2 at the end does not
    // match.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next < 0xA0)) return true;
  }
  return false;
}

TEST(QevBatchTest, NamesThatAreNotUtf8OrHoldControlsNeitherEndTheRunNorReachATerminalRaw) {
  TempDir dir;
  // U+FFFD in UTF-8, the replacement character, expected once for each byte that cannot be
  // decoded.
  const std::string r = "\xEF\xBF\xBD";
  // The cases mix invalid UTF-8, terminal sequences and a plain name. The d_csi literals are split
  // because a hex escape takes in every hex digit that follows, so the 2 after \x9B would become
  // part of it.
  const struct {
    std::string name;
    std::string shown;  // in an event's text field
    bool converts;
  } files[] = {
      {"a_broken_\xFF.mp4", "a_broken_" + r + ".mp4", false},
      {"b_caf\xE9 \xFF\xFE.mp4", "b_caf" + r + " " + r + r + ".mp4", true},
      {"c_\x1B]0;pwned\x07\x1B[31mred.mp4", "c_\x1B]0;pwned\x07\x1B[31mred.mp4", true},
      {"d_csi\xC2\x9B"
       "2J.mp4",
       "d_csi\xC2\x9B"
       "2J.mp4",
       true},
      {"e_plain.mp4", "e_plain.mp4", true},
  };
  for (const auto& f : files) {
    if (f.converts) {
      copy_media("clip.mp4", dir / "v" / f.name);
    } else {
      dir.write("v/" + f.name, "these bytes are no video");
    }
  }
  const std::string v = (dir / "v").string();

  const BatchRun run = run_batch(with({v, "--events", "-v"}, kQuickEncode));
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<json> events = run.events();  // each line is JSON
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "run_end");
  // Four names hold a real clip, and the broken bytes behind the first name make the one failure.
  EXPECT_EQ(events.back()["converted"], 4);
  EXPECT_EQ(events.back()["failed"], 1);
  std::map<std::string, json> started;
  std::map<std::string, json> finished;
  for (const json& event : events) {
    if (!event.contains("source")) continue;
    // Keyed by the exact bytes, since two different broken names could look the same once their
    // bytes are replaced.
    const std::string source = exact_name(event, "source");
    if (event["event"] == "start") started[source] = event;
    if (event["event"] == "done" || event["event"] == "failed") finished[source] = event;
  }
  for (const auto& f : files) {
    SCOPED_TRACE(f.shown);
    const std::string source = (dir / "v" / f.name).string();
    ASSERT_EQ(started.count(source), 1U);
    EXPECT_EQ(started[source]["source"], (dir / "v").string() + "/" + f.shown);
    // The hex field is expected only where the text could not carry the name. Control characters
    // alone do not call for it, since JSON can escape them.
    EXPECT_EQ(started[source].contains("source_hex"), f.shown != f.name);
    const json& end = finished[source];
    EXPECT_EQ(end["event"], f.converts ? "done" : "failed");
    if (!f.converts) continue;
    const std::string output = exact_name(end, "output");
    // The output keeps the name byte for byte. The replacement characters belong to the display
    // only.
    EXPECT_EQ(output, (dir / "v_converted" / f.name).string());
    EXPECT_NEAR(probed_duration(output), 2.0, 0.3);
  }
  EXPECT_FALSE(has_raw_control(run.err)) << "the status lines on standard error";

  // Lines for a person, into a pipe and on a terminal (through `script`).
  const BatchRun piped = run_batch(with({v, "-v", "--set", "folder_suffix=_piped"}, kQuickEncode));
  EXPECT_EQ(piped.status, 1) << piped.err;
  EXPECT_FALSE(has_raw_control(piped.out)) << piped.out;
  // Text that is valid already comes back unchanged, so equality shows that the output is valid
  // UTF-8.
  EXPECT_EQ(to_valid_utf8(piped.out), piped.out);
  EXPECT_NE(piped.out.find("b_caf" + r + " " + r + r + ".mp4"), std::string::npos) << piped.out;
  // Unlike the events, lines for a person spell the control bytes out as visible text, and the C1
  // control below appears as its code point.
  EXPECT_NE(piped.out.find("c_\\x1b]0;pwned\\x07\\x1b[31mred.mp4"), std::string::npos) << piped.out;
  EXPECT_NE(piped.out.find("d_csi\\u009b2J.mp4"), std::string::npos) << piped.out;
  EXPECT_NE(piped.out.find("Converted 4"), std::string::npos) << piped.out;

  const BatchRun tty = run_batch_shell("script -qec '\"$QEV_BATCH\" " + v +
                                       " --set folder_suffix=_tty --set encoder=libx264 --set preset=ultrafast' "
                                       "/dev/null");
  EXPECT_EQ(tty.status, 1) << tty.err << tty.out;
  EXPECT_NE(tty.out.find("Converted 4"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("c_\\x1b]0;pwned\\x07\\x1b[31mred.mp4"), std::string::npos) << tty.out;
  // Only the program's own sequences, which redraw its progress lines.
  std::string own_removed = tty.out;
  // Erases each occurrence of the two sequences, searching again from the start after each cut.
  // Whatever control character is left must have come from a file name.
  for (const std::string_view own : {"\r\033[K", "\033[1A"}) {
    for (std::size_t at; (at = own_removed.find(own)) != std::string::npos;) own_removed.erase(at, own.size());
  }
  std::erase(own_removed, '\r');  // the terminal's line ends
  EXPECT_FALSE(has_raw_control(own_removed)) << tty.out;
}

// A claim of a process that has ended on this machine.
ClaimOwner dead_owner() {
  const pid_t child = fork();
  // _exit leaves at once, without the exit handlers and buffered output that the child inherited
  // from the test program.
  if (child == 0) _exit(0);
  // Collects the child, so that its number does not linger as a zombie that would still look like
  // a process.
  waitpid(child, nullptr, 0);
  // Host and boot are those of this machine, so the claim can be judged by whether its process
  // still runs.
  ClaimOwner owner = ClaimOwner::of_this_process();
  owner.pid = child;
  return owner;
}

TEST(QevBatchTest, ClaimsOfLiveWorkersAreHonouredAndThoseOfDeadOnesTakenOver) {
  TempDir dir;
  copy_media("clip.mp4", dir / "v/clip.mp4");
  const fs::path output = dir / "v_converted/clip.mp4";
  // The claim belongs to the output path, so workers that would write the same file meet at the
  // same claim.
  const std::string claim = claim_path_for(output.string());
  const long long now = std::time(nullptr);
  // With another host, the process number says nothing here, which leaves the claim's age to
  // decide.
  ClaimOwner elsewhere = ClaimOwner::of_this_process();
  elsewhere.host = "another-machine";
  elsewhere.boot_id = "another-boot";

  struct Case {
    const char* what;
    ClaimOwner holder;
    std::vector<std::string> extra;
    bool taken_over;
  };
  ClaimOwner old_elsewhere = elsewhere;
  // 2 × 86400 = 172800 seconds ago.
  old_elsewhere.started_unix = now - 2LL * 86400;
  // The cases show that the default timeout lies between a fresh claim and one of two days, and
  // that 3d, being longer than those two days, keeps the old claim in force.
  const std::vector<Case> cases = {
      {"this test process, alive", ClaimOwner::of_this_process(), {}, false},
      {"a process that has ended here", dead_owner(), {}, true},
      {"another machine, recently", elsewhere, {}, false},
      {"another machine, two days ago", old_elsewhere, {}, true},
      {"another machine, two days ago, with a longer timeout", old_elsewhere, {"--claim-timeout", "3d"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears away the output and claim of the case before, then the folder is made again because
    // the claim has to be planted in it.
    fs::remove_all(dir / "v_converted");
    fs::create_directories(output.parent_path());
    dir.write(fs::relative(claim, dir.path()).string(), c.holder.to_json());

    const BatchRun run = run_batch(with(with({(dir / "v").string(), "--claim", "--events"}, c.extra), kQuickEncode));
    // A file left to a claim is not known to be done: the run says so.
    EXPECT_EQ(run.status, c.taken_over ? 0 : 3) << run.err;
    const std::vector<json> end = run.events_named("run_end");
    ASSERT_EQ(end.size(), 1U) << run.out;
    EXPECT_EQ(end[0]["claimed_elsewhere"], c.taken_over ? 0 : 1);
    if (c.taken_over) {
      const std::vector<json> over = run.events_named("claim_taken_over");
      ASSERT_EQ(over.size(), 1U) << run.out;
      // The event names the holder that was displaced, not the worker that took over.
      EXPECT_EQ(over[0]["from"]["pid"], c.holder.pid);
      EXPECT_EQ(run.events_named("done").size(), 1U);
      EXPECT_FALSE(fs::exists(claim));  // released with the output in place
    } else {
      const std::vector<json> passed = run.events_named("claimed_elsewhere");
      ASSERT_EQ(passed.size(), 1U) << run.out;
      EXPECT_EQ(passed[0]["by"]["host"], c.holder.host);
      EXPECT_EQ(passed[0]["by"]["pid"], c.holder.pid);
      // The file must not be encoded behind the holder's back, even though nothing else stands in
      // the way.
      EXPECT_FALSE(fs::exists(output));
      EXPECT_EQ(read_file(claim), c.holder.to_json());  // the holder's claim stays
    }
  }
}

// A journal takes the events of each file, never its progress, several a second.
TEST(QevBatchTest, NoProgressLeavesOutTheProgressEventsAlone) {
  TempDir dir;
  // Long enough for progress events to arise in the first case, without which the second would
  // prove nothing.
  make_long_clip(dir / "v/long.mp4");
  for (const bool progress : {true, false}) {
    SCOPED_TRACE(progress ? "with progress" : "--no-progress");
    // Each case gets its own destination, so that the second run does not skip the file as already
    // converted.
    const std::string dest = (dir / (progress ? "with" : "without")).string();
    std::vector<std::string> args = with({(dir / "v").string(), "--events", "--dest", dest}, kQuickEncode);
    if (!progress) args.emplace_back("--no-progress");
    const BatchRun run = run_batch(args);
    ASSERT_EQ(run.status, 0) << run.err;
    // Works in both directions: progress must be there without the option and gone with it.
    EXPECT_EQ(run.events_named("progress").empty(), !progress) << run.out;
    EXPECT_EQ(run.events_named("start").size(), 1U);
    EXPECT_EQ(run.events_named("done").size(), 1U);
    EXPECT_EQ(run.events_named("run_end").size(), 1U);
  }
}

// --settings-if-present: the service's settings file, which its user may
// never have written. Missing, the defaults; there, it counts as --settings
// does, mistakes and all.
TEST(QevBatchTest, ASettingsFileThatMayBeMissingIsReadWhenThere) {
  TempDir dir;
  dir.write("good.json", R"({"quality": 20})");
  dir.write("bad.json", R"({"quality": "best"})");
  // A folder and a dangling link are both there in some sense, so neither may be treated as an
  // absent file.
  fs::create_directories(dir / "a folder.json");
  fs::create_symlink(dir / "gone.json", dir / "dangling.json");
  const std::string defaults = run_batch({"--print-settings"}).out;
  // Guards the second case: if 20 were the default, finding it would not show that the file had
  // been read.
  ASSERT_EQ(defaults.find("\"quality\": 20"), std::string::npos) << "20 is no default: " << defaults;
  const struct {
    const char* file;
    int status;
    const char* says;  // in the printed settings, or the usage error
  } cases[] = {
      {"missing.json", 0, nullptr},
      {"good.json", 0, "\"quality\": 20"},
      {"bad.json", 2, "quality"},
      {"a folder.json", 2, "a folder.json"},
      // A link to nothing is a mistake of the user's, not an absent file.
      {"dangling.json", 2, "dangling.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const BatchRun run = run_batch({"--settings-if-present", (dir / c.file).string(), "--print-settings"});
    EXPECT_EQ(run.status, c.status) << run.err;
    // No text to look for means that the output must match the defaults exactly.
    if (c.says == nullptr) {
      EXPECT_EQ(run.out, defaults);
    } else {
      // Printed settings are on standard output and usage errors on standard error, so the status
      // decides where to look.
      EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.says), std::string::npos) << run.out << run.err;
    }
  }
}

}  // namespace
}  // namespace qev::test
