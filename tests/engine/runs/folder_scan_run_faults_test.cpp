// How the folder-scan run meets what a real library and machine present:
// broken encoder outputs, stops in every state, folders under skip words,
// blank destinations, long names, leftovers of a killed program, containers
// that cannot hold the encoder, and the dates of what it writes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "engine/steps/partial_output.h"
#include "tests/engine/killed_encode.h"
#include "tests/support/folder_scan_fixture.h"
#include "tests/support/scoped_env.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::count;
using test::FolderScanRunTest;
using test::read_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FolderScanRunTest, AnOutputThatFailsItsCheckIsAFailedEncodeAndLeavesNothing) {
  const std::string clip = test::media("clip.mp4");
  const struct {
    const char* name;
    std::string encoder;  // writes "$out" and exits 0
    const char* reason;
  } cases[] = {
      // What ffmpeg leaves on a full disk: the data without the index.
      {"no index", "head -c 4000 '" + clip + "' > \"$out\"", "the output does not probe as a video"},
      {"half the length", "cp '" + test::media("short.mp4") + "' \"$out\"", "the output lasts 1.00 s, the source 2."},
      // ffmpeg's closing statistics say it wrote all 2 s: the output was cut afterwards.
      {"half of what ffmpeg wrote",
       "printf 'frame=   50 fps=0.0 q=-1.0 Lsize=  20kB time=00:00:02.00 bitrate=  80kbits/s speed=30x\\n'; cp '" +
           test::media("short.mp4") + "' \"$out\"",
       "the output lasts 1.00 s, the source 2."},
      {"no video", "cp '" + test::media("audio.m4a") + "' \"$out\"", "the output does not probe as a video"},
  };
  add("a.mp4");
  settings_.delete_input_file.set(true);
  for (const auto& c : cases) {
    reporter_.clear();
    fake_ffmpeg(c.encoder);
    run();
    const auto status = reporter_.status();
    const auto check = std::find_if(status.begin(), status.end(), [](const std::string& l) {
      return l.starts_with("⚠️ Output failed verification: ");
    });
    ASSERT_NE(check, status.end()) << c.name;
    EXPECT_TRUE(check->starts_with(std::string("⚠️ Output failed verification: ") + c.reason)) << *check;
    ASSERT_NE(check + 1, status.end());
    EXPECT_EQ(*(check + 1), "❌ Error during encoding: a.mp4") << c.name;
    EXPECT_EQ(stats_.completed_videos, 0) << c.name;
    EXPECT_FALSE(reporter_.status_contains("✅ Done")) << c.name;
    EXPECT_FALSE(reporter_.status_contains("🗑️")) << c.name;
    // Neither an output a later run would skip as done, nor a temporary file.
    EXPECT_EQ(names_in(dir_ / "videos_converted"), std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(fs::exists(videos_ / "a.mp4")) << c.name;
  }
}

// A failure that would say nothing of its cause is followed by ffmpeg's own
// last word on it.
TEST_F(FolderScanRunTest, AFailedEncodeSaysWhatFfmpegSaid) {
  add("vvc h266.mp4", "undecodable.mp4");
  run();
  const auto status = reporter_.status();
  const auto failed = std::ranges::find(status, "❌ Error during encoding: vvc h266.mp4");
  ASSERT_NE(failed, status.end());
  ASSERT_NE(failed + 1, status.end());
  EXPECT_EQ(*(failed + 1), "ℹ️ ffmpeg said: Decoder (codec none) not found for input stream #0:0");
  EXPECT_EQ(stats_.failed_files, 1);
}

TEST_F(FolderScanRunTest, ForceStopEndsTheRunInEveryState) {
  const fs::path pids = dir_ / "pids";
  fs::create_directories(pids);
  // Started processes leave their pid, so the test can see them gone.
  const std::string note_pid = "echo $$ > '" + pids.string() + "/'$(basename \"$0\")-$$\n";
  const struct {
    const char* name;
    std::function<void()> arrange;
    bool pause_once_started;  // pause when the fake tool has started
    const char* last_line;
  } cases[] = {
      {"in the delay before a file", [&] { settings_.delay.set(60); }, false, "❌ Force stop triggered."},
      {"while paused before a file", [&] { control_.paused = true; }, false, "❌ Force stop triggered."},
      {"while ffprobe hangs",
       [&] { ffprobe_ = test::write_script(dir_, "hung-ffprobe", note_pid + "exec sleep 60").string(); }, false,
       "❌ Force stop triggered."},
      {"while the encoder is paused",
       [&] { fake_ffmpeg(note_pid + "while :; do echo 'frame=1 time=00:00:00.50'; sleep 0.05; done"); }, true,
       "💥 Force stop! Killing ffmpeg process."},
  };
  add("a.mp4");
  for (const auto& c : cases) {
    reporter_.clear();
    control_.paused = false;
    control_.force_stopping = false;
    settings_.delay.set(0);
    ffmpeg_ = "/usr/bin/ffmpeg";
    ffprobe_ = "/usr/bin/ffprobe";
    fs::remove_all(pids);
    fs::create_directories(pids);
    c.arrange();
    auto running = run_in_background();
    if (c.pause_once_started) {
      for (int i = 0; i < 1000 && names_in(pids).empty(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_FALSE(names_in(pids).empty()) << c.name;
      control_.paused = true;
    }
    // Time to reach the state (and, for the encoder, to be stopped in it).
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(running.wait_for(0s), std::future_status::timeout) << c.name << ": ended before the force stop";
    control_.force_stopping = true;
    // Left alone, each of these states lasts a minute or forever.
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready) << c.name << ": the force stop was not noticed";
    EXPECT_EQ(reporter_.status().back(), c.last_line) << c.name;
    for (const std::string& name : names_in(pids)) {
      const std::string pid = name.substr(name.rfind('-') + 1);
      std::string state;
      std::ifstream(std::string("/proc/") + pid + "/stat") >> state >> state >> state;
      EXPECT_TRUE(state.empty() || state == "Z") << c.name << ": " << name << " still runs";
    }
    EXPECT_EQ(names_in(dir_ / "videos_converted"), std::vector<std::string>{}) << c.name;
  }
  EXPECT_TRUE(control_.paused) << "a force stop leaves the pause to its button";
}

// The next source's probe, made while the current file encodes, hangs: the run
// waits for it at that file's turn, and a force stop ends the wait and the probe.
TEST_F(FolderScanRunTest, ForceStopEndsTheWaitForAHangingProbeMadeAhead) {
  add("a.mp4");
  add("b.mp4");
  const fs::path marker = dir_ / "first-source-probed";
  const fs::path pid = dir_ / "hung-probe-pid";
  // The first source's probe and every output's are real; a second source's hangs.
  ffprobe_ = test::write_script(dir_, "second-source-hangs",
                                "for a; do last=\"$a\"; done\ncase \"$last\" in */videos/*)\n"
                                "  if [ -e '" +
                                    marker.string() + "' ]; then echo $$ >> '" + pid.string() +
                                    "'; exec sleep 60; fi\n"
                                    "  touch '" +
                                    marker.string() + "';;\nesac\nexec /usr/bin/ffprobe \"$@\"")
                 .string();
  auto running = run_in_background();
  for (int i = 0; i < 3000 && !reporter_.status_contains("✅ Done: "); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(reporter_.status_contains("✅ Done: "));
  ASSERT_TRUE(fs::exists(pid)) << "the second source was not probed while the first encoded";
  ASSERT_EQ(running.wait_for(500ms), std::future_status::timeout) << "the run did not wait for the probe";

  control_.force_stopping = true;
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready) << "the force stop was not noticed";
  EXPECT_EQ(reporter_.status().back(), "❌ Force stop triggered.");
  std::ifstream pids(pid);
  for (std::string number; pids >> number;) {
    std::string state;
    std::ifstream("/proc/" + number + "/stat") >> state >> state >> state;
    EXPECT_TRUE(state.empty() || state == "Z") << "a hung probe still runs: " << number;
  }
  EXPECT_EQ(names_in(dir_ / "videos_converted").size(), 1U);
}

// A source ffprobe cannot read is told about in its own turn, once, whether
// the probe made ahead of it failed or not.
TEST_F(FolderScanRunTest, ASourceThatCannotBeProbedIsToldInItsTurn) {
  const struct {
    const char* name;
    const char* answer;
  } cases[] = {
      {"ffprobe fails", "echo 'moov atom not found' >&2; exit 1"},
      {"ffprobe answers garbage", "echo '{\"streams\": [ garbage'"},
      {"ffprobe answers nothing", "exit 0"},
  };
  const std::vector<std::string> names{"a.mp4", "b.mp4", "c.mp4"};
  for (const std::string& name : names) add(name);
  for (const auto& c : cases) {
    reporter_.clear();
    ffprobe_ = test::write_script(dir_, "broken-ffprobe", c.answer).string();
    run();
    const auto status = reporter_.status();
    EXPECT_EQ(status.back(), "🎉 All done.") << c.name;
    std::vector<std::string> told;
    for (const std::string& line : status) {
      if (line.starts_with("🕐 Waiting ")) told.push_back("wait");
      if (line.starts_with("⚠️ Could not retrieve ffprobe info for ")) told.push_back("told");
    }
    EXPECT_EQ(told, (std::vector<std::string>{"wait", "told", "wait", "told", "wait", "told"})) << c.name;
    for (const std::string& name : names) {
      EXPECT_EQ(count(status, "⚠️ Could not retrieve ffprobe info for " + name), 1U) << c.name;
    }
    const auto debug = reporter_.debug_lines();
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                            [](const std::string& l) { return l.starts_with("ffprobe_info error: "); }),
              3)
        << c.name;
    EXPECT_EQ(names_in(dir_ / "videos_converted"), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(FolderScanRunTest, ASourceUnderASkipWordSaysSoOnce) {
  const struct {
    const char* source;
    const char* word;
  } cases[] = {
      {"converted/videos", "converted"},
      {"Users/me/AppData/clips", "appdata"},
  };
  for (const auto& c : cases) {
    const fs::path source = dir_ / c.source;
    fs::create_directories(source / "inner");
    fs::copy_file(test::media("clip.mp4"), source / "a.mp4");
    fs::copy_file(test::media("clip.mp4"), source / "inner/b.mp4");
    settings_.source_folder.set(source.string());
    reporter_.clear();
    run();
    EXPECT_EQ(reporter_.status(),
              (std::vector<std::string>{std::string("⚠️ Source folder matches the skip rule \"") + c.word +
                                            "\": no file under it will be encoded.",
                                        "🎉 All done."}))
        << c.source;
  }
}

TEST_F(FolderScanRunTest, ADestinationOfBlanksIsNoDestination) {
  add("a.mp4");
  const fs::path working = dir_ / "working";
  fs::create_directories(working);
  const fs::path before = fs::current_path();
  fs::current_path(working);
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{before};
  settings_.dest_folder.set("   ");
  run();
  EXPECT_TRUE(fs::exists(dir_ / "videos_converted/a.mp4"));
  EXPECT_EQ(names_in(working), std::vector<std::string>{});
  EXPECT_EQ(reporter_.status().back(), "🎉 All done.");

  // Blanks around a destination are not part of it.
  settings_.dest_folder.set("  " + (dir_ / "out").string() + " \t");
  run();
  EXPECT_TRUE(fs::exists(dir_ / "out/a.mp4"));
}

TEST_F(FolderScanRunTest, LongNamesAreEncodedOrFailAloneWithAClearLine) {
  // With the suffix "x", a 250-byte stem gives an output name of 255 bytes,
  // which fits while the temporary name would not; a 251-byte stem (a source
  // name of 255 bytes) gives an output name no file system takes.
  const std::string fits(250, 'f');
  add(fits + ".mp4");
  const std::string too_long(251, 't');
  add(too_long + ".mp4");
  settings_.append_filename.set(true);
  settings_.filename_suffix.set("x");
  run();
  EXPECT_TRUE(fs::exists(dir_ / "videos_converted" / (fits + "x.mp4")));
  EXPECT_TRUE(reporter_.status_contains("✅ Done: " + fits + ".mp4"));
  EXPECT_TRUE(reporter_.status_contains("❌ Cannot encode " + too_long +
                                        ".mp4: the output's name is longer than the file system allows: "));
  EXPECT_EQ(reporter_.status().back(), "🎉 All done.");
}

TEST_F(FolderScanRunTest, WhatAKilledEncodeLeftIsRemovedBeforeTheNextOneAndAUsersLookalikesStay) {
  add("a.mp4");
  const fs::path out = dir_ / "videos_converted";
  fs::create_directories(out);
  const std::string killed = test::left_by_a_killed_encode(QEV_PARTIAL_OUTPUT_HOLDER, (out / "a.mp4").string());
  ASSERT_FALSE(killed.empty());
  const std::string prefix = partial_name_prefix("a.mp4", 255);
  // The user's own files, named exactly as a temporary file of the output is and was.
  const fs::path lookalikes[] = {out / (prefix + "0badc0de.mp4"), out / "a.partial-0badc0de.mp4"};
  for (const fs::path& lookalike : lookalikes) std::ofstream(lookalike) << "the user's own " << lookalike.string();
  std::ofstream(out / "a.partial-unrelated.mp4") << "a user's file";
  run();
  EXPECT_TRUE(reporter_.status_contains("✅ Done: a.mp4"));
  EXPECT_TRUE(reporter_.debug_contains("🧹 Removed the unfinished output of an earlier encode: " + killed));
  for (const fs::path& lookalike : lookalikes) {
    EXPECT_TRUE(reporter_.debug_contains("🧹 Left alone " + lookalike.string() +
                                         ": it is named like an unfinished output, but this program did not make it"));
    EXPECT_EQ(read_file(lookalike), "the user's own " + lookalike.string());
  }
  std::vector<std::string> kept{"a.mp4", "a.partial-0badc0de.mp4", "a.partial-unrelated.mp4",
                                lookalikes[0].filename().string()};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(out), kept);
  // Neither the killed encode's record nor this run's is left.
  EXPECT_EQ(names_in(PartialRecords::of_this_user()->folder()), std::vector<std::string>{});
}

TEST_F(FolderScanRunTest, WithoutAWritableRecordFolderFilesAreStillEncoded) {
  add("a.mp4");
  std::ofstream(dir_ / "home-is-a-file") << "";
  const test::ScopedEnv state("XDG_STATE_HOME", (dir_ / "home-is-a-file/state").string());
  run();
  EXPECT_TRUE(reporter_.status_contains("✅ Done: a.mp4"));
  EXPECT_EQ(names_in(dir_ / "videos_converted"), std::vector<std::string>{"a.mp4"});
  const std::vector<std::string> debug = reporter_.debug_lines();
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& line) {
    return line.starts_with("🧹 No record of ") &&
           line.ends_with("): should the program be killed, it stays where it is");
  }));
}

TEST_F(FolderScanRunTest, AFormatThatCannotHoldTheEncoderIsNamedOnceAtTheStart) {
  add("a.mp4");
  add("b.mp4");
  settings_.output_format.set("webm");
  run();
  EXPECT_EQ(count(reporter_.status(), "⚠️ webm cannot hold libx265 video: every file will fail."), 1U);
  EXPECT_EQ(reporter_.status().front(), "⚠️ webm cannot hold libx265 video: every file will fail.");
  EXPECT_EQ(count(reporter_.status(), "❌ Error during encoding: a.mp4"), 1U);

  reporter_.clear();
  settings_.output_format.set("mkv");
  run();
  EXPECT_FALSE(reporter_.status_contains("cannot hold"));
}

TEST_F(FolderScanRunTest, AnOutputKeepsItsSourcesModificationTime) {
  const fs::path source = add("a.mp4");
  const timespec old_times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), old_times, 0), 0);
  run();
  struct stat info {};
  ASSERT_EQ(stat((dir_ / "videos_converted/a.mp4").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1234567890);
}

}  // namespace
}  // namespace qev
