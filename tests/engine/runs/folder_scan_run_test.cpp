/*
 * Runs whole folder scans over small real media files and judges them by what they leave behind:
 * the recorded status, history and debug lines, the statistics, and the files on disk. A test
 * first lays out files and settings, then either runs to the end in the foreground or starts the
 * run in the background and steers it through the pause and stop flags. Real ffmpeg and ffprobe do
 * the work unless a test puts a shell script in their place to fail, slow down or record calls.
 * The fixture's reporter keeps its lines from one run to the next, so a test with several runs
 * either counts across them or hands a later run a reporter of its own.
 */
#include "engine/runs/folder_scan_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "engine/runs/run_notice.h"
#include "reporting/run_report.h"
#include "tests/support/folder_scan_fixture.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::count;
using test::FolderScanRunTest;
using test::read_file;

// Five media files are laid out but only three count: the folder old_converted and the file
// sample_trailer.mp4 fall to the skip words before the total is made. Of the three, the audio-only
// one fails its probe. That gives the progress values below: top.mp4 moves the bar to 1/3 = 33,
// the audio file is the second completion but does not move it, and the nested clip ends at 3/3 =
// 100.
TEST_F(FolderScanRunTest, ATreeIsConvertedWithHistoryAndStatistics) {
  add("top.mp4");
  add("nested/deeper/it's a \"clip\".mkv", "clip.mkv");
  add("nested/audio only.mp4", "audio.m4a");
  add("old_converted/done.mp4");
  add("sample_trailer.mp4");
  const auto crlf = videos_ / "nested/deeper/crlf.srt";
  std::ofstream(crlf, std::ios::binary) << "1\r\n00:00:00,000 --> 00:00:01,000\r\nHi\r\n";
  const auto w1252 = videos_ / "nested/deeper/w1252.srt";
  // The bytes are Windows-1252: E9 is an accented e, 93 and 94 are curly quotes. E9 followed by a
  // blank is not valid UTF-8, so the file cannot pass as UTF-8 already and has to be converted.
  std::ofstream(w1252, std::ios::binary) << "1\n00:00:00,000 --> 00:00:01,000\nCaf\xE9 \x93ok\x94\n";

  run();

  EXPECT_TRUE(fs::exists(dir_ / "videos_converted/top.mp4"));
  // The output folder is a sibling of the folder that holds the source, not one tree under a
  // common root: a file directly in videos goes to videos_converted, one in nested/deeper to
  // nested/deeper_converted.
  EXPECT_TRUE(fs::exists(videos_ / "nested/deeper_converted/it's a \"clip\".mp4"));
  EXPECT_FALSE(fs::exists(videos_ / "old_converted_converted"));
  EXPECT_FALSE(fs::exists(dir_ / "videos_converted/sample_trailer.mp4"));

  const auto status = reporter_.status();
  EXPECT_EQ(count(status, "⚠️ Could not retrieve ffprobe info for audio only.mp4"), 1U);
  EXPECT_EQ(count(status, "✅ Done: top.mp4"), 1U);
  EXPECT_EQ(count(status, "✅ Done: it's a \"clip\".mkv"), 1U);
  EXPECT_EQ(status.back(), "🎉 All done.");
  EXPECT_EQ(reporter_.current_file().back(), "Encoding complete.");
  // The bar moves on encodes only, but completions without an output count too.
  EXPECT_EQ(reporter_.total_progress(), (std::vector<int>{33, 100}));
  EXPECT_TRUE(reporter_.debug_contains("Skipping folder: " + videos_.string() + "/old_converted"));

  const std::string history = reporter_.history();
  // Sizes and bitrates are left open because they depend on the installed ffmpeg and its encoder;
  // the names, formats, codecs, resolution and the order of the lines are fixed. The pattern spans
  // the whole entry, so a line added in its middle fails the test too.
  const std::regex entry(
      "top\\.mp4:\\n  Size: [0-9.]+ KB → [0-9.]+ KB\\n  Format: mp4 → mp4\\n  Codec: h264 → hevc\\n"
      "  Resolution: 160x120 → 160x120\\n  Bitrate: [0-9]+ kbps → [0-9]+ kbps\\n  Audio: aac @ [0-9]+ kbps 2ch\\n"
      "  Subtitles: None\\n");
  EXPECT_TRUE(std::regex_search(history, entry)) << history;
  EXPECT_NE(history.find("it's a \"clip\".mkv:\n"), std::string::npos);
  EXPECT_NE(history.find("  Format: mkv → mp4\n"), std::string::npos);

  // Only the two real outputs are summed. The audio-only file made none, so it adds nothing here
  // although it is one of the three completed videos checked below.
  const long long sizes =
      static_cast<long long>(fs::file_size(dir_ / "videos_converted/top.mp4") +
                             fs::file_size(videos_ / "nested/deeper_converted/it's a \"clip\".mp4"));
  EXPECT_EQ(stats_.final_size_total, sizes);
  EXPECT_EQ(stats_.completed_videos, 3);
  EXPECT_EQ(stats_.total_videos, 3);
  EXPECT_TRUE(reporter_.statistics().back().starts_with("🗂️ Total Files Encoded: 3/3\n"));

  // Subtitle files beside a source are rewritten as UTF-8 in every mode.
  EXPECT_EQ(read_file(crlf), "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
  // One byte each becomes two for the accented letter (C3 A9) and three for each curly quote (E2
  // 80 9C and E2 80 9D). The line ends were plain already and stay so.
  EXPECT_EQ(read_file(w1252), "1\n00:00:00,000 --> 00:00:01,000\nCaf\xC3\xA9 \xE2\x80\x9Cok\xE2\x80\x9D\n");
}

// Each source is probed once, the next one while the current one encodes, and
// each output once; every line of a file still comes in its turn.
TEST_F(FolderScanRunTest, TheNextSourceIsProbedWhileTheCurrentOneEncodes) {
  const std::vector<std::string> names{"a.mp4", "b.mp4", "c.mkv"};
  for (const std::string& name : names) add(name, name == "c.mkv" ? "clip.mkv" : "clip.mp4");
  // Both scripts append to this one log, so the order of its lines is the order of events across
  // processes. During encode k the log holds k encode-start lines, and the encoder waits until
  // more than k source probes are logged: the first waits for two, the second for three. Outputs
  // do not count, as they lie in videos_converted and not under /videos/. The wait gives up after
  // 1000 sleeps of 0.01 s, about 10 s, so a run that does not probe ahead fails the checks instead
  // of hanging.
  const fs::path log = dir_ / "tools.log";
  // The loop leaves the last argument in $last, which is the path being probed. The exec then
  // hands over to the real ffprobe, so its output and exit status reach the run unchanged.
  ffprobe_ = test::write_script(dir_, "recording-ffprobe",
                                "for a; do last=\"$a\"; done\necho \"probe $last\" >> '" + log.string() +
                                    "'\nexec /usr/bin/ffprobe \"$@\"")
                 .string();
  // The encoder ends only once the next source's probe has begun (the last
  // one at once), so the log shows whether that probe overlapped it.
  ffmpeg_ =
      test::write_script(dir_, "recording-ffmpeg",
                         std::string(test::kListingsFromRealFfmpeg) + "log='" + log.string() +
                             "'\necho encode-start >> \"$log\"\n/usr/bin/ffmpeg \"$@\"; status=$?\n"
                             "encodes=$(grep -c encode-start \"$log\")\n"
                             "for i in $(seq 1 1000); do\n"
                             "  [ \"$encodes\" -ge 3 ] && break\n"
                             "  [ \"$(grep -c '^probe .*/videos/[a-c]\\.m' \"$log\")\" -gt \"$encodes\" ] && break\n"
                             "  sleep 0.01\n"
                             "done\necho encode-end >> \"$log\"\nexit $status")
          .string();

  run();

  ASSERT_EQ(stats_.completed_videos, 3);
  // The folder's listing order is the run's order.
  const auto status = reporter_.status();
  // A directory listing comes in no promised order, so the order is read from the run's own lines
  // instead of being assumed to be a, b, c.
  std::vector<std::string> order;
  for (const std::string& line : status) {
    if (line.starts_with("🎬 Now encoding: ")) order.push_back(line.substr(std::string("🎬 Now encoding: ").size()));
  }
  // The checks below index order by position, so a wrong count has to end the test here.
  ASSERT_EQ(order.size(), 3U);

  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Gives the index of the nth equal line, counted from 0, or -1 when there is none. The -1 makes
  // a missing line fail the comparisons below: a next probe that never came is not greater than
  // the current one's index, and a missing encode-end is not above the probe.
  const auto position = [](const std::vector<std::string>& in_lines, const std::string& line, int nth = 0) {
    int seen = 0;
    for (std::size_t i = 0; i < in_lines.size(); ++i) {
      if (in_lines[i] == line && seen++ == nth) return static_cast<long>(i);
    }
    return -1L;
  };
  // Two probes per converted file: its source once and its output once.
  for (const std::string& name : names) EXPECT_EQ(count(lines, "probe " + (videos_ / name).string()), 1U) << name;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("probe "); }), 6);
  // Only the first two files have a successor, so the loop stops before the last one. The file's
  // number also picks its encode-end line, because the encodes run one after another.
  for (int file = 0; file < 2; ++file) {
    const std::string& next = order[static_cast<std::size_t>(file) + 1];
    // Begun after the current source's own probe and before its encode ended.
    const long next_probe = position(lines, "probe " + (videos_ / next).string());
    EXPECT_GT(next_probe, position(lines, "probe " + (videos_ / order[static_cast<std::size_t>(file)]).string()))
        << next;
    EXPECT_LT(next_probe, position(lines, "encode-end", file)) << next;
  }

  // Every file's lines, from its wait to its end, before the next file's.
  long previous_end = -1;
  // The end of one file is the lower bound for the next one's wait. Starting from -1 lets the
  // first file's wait sit at index 0 and still fails if that line is missing, since -1 is not less
  // than -1.
  for (const std::string& name : order) {
    const long waiting = position(status, "🕐 Waiting 0 seconds before encoding " + name + "...");
    const long encoding = position(status, "🎬 Now encoding: " + name);
    const long done = position(status, "✅ Done: " + name);
    EXPECT_LT(previous_end, waiting) << name;
    EXPECT_LT(waiting, encoding) << name;
    EXPECT_LT(encoding, done) << name;
    previous_end = done;
  }
}

// Runs once per container, each on its own source folder, with two subtitle files beside the
// movie: one without a language in its name and one with French in it. The expected pair for mkv
// is fra/movie.French and und/movie; for mp4 it is fra/- and und/-.
TEST_F(FolderScanRunTest, EmbeddedSubtitlesCarryLanguagesAndTitles) {
  const std::string srt = read_file(test::media("english.srt"));
  settings_.subtitle_mode.set("embed");
  for (const std::string format : {"mkv", "mp4", "webm", "mov"}) {
    const fs::path folder = videos_ / format;
    add(format + "/movie.mkv", "clip.mkv");
    std::ofstream(folder / "movie.srt") << srt;
    std::ofstream(folder / "movie.French.srt") << srt;
    if (format == "webm") settings_.encoder.set("libvpx-vp9");
    // Settings carry over from one pass to the next, and mov comes after webm, so the encoder has
    // to be set back here. WebM holds neither HEVC video nor AAC audio, which is why that pass
    // alone uses VP9 and Opus.
    if (format != "webm") settings_.encoder.set("libx265");
    settings_.audio_codec.set(format == "webm" ? "libopus" : "aac");
    settings_.output_format.set(format);
    settings_.source_folder.set(folder.string());
    run();
    const fs::path output = videos_ / (format + "_converted") / ("movie." + format);
    ASSERT_TRUE(fs::exists(output)) << format;
    // The test's own probe reports to a separate recorder, so nothing it says mixes with the lines
    // of the run under test.
    test::RecordingReporter quiet;
    const nlohmann::json info = MediaProbe(ffprobe_, quiet).ffprobe_full_info(output.string());
    std::vector<std::string> tracks;
    for (const auto& stream : info.at("streams")) {
      if (stream.value("codec_type", "") != "subtitle") continue;
      const auto tags = stream.value("tags", nlohmann::json::object());
      // MP4 and MOV keep no track titles, Matroska and WebM do.
      const bool titled = format == "mkv" || format == "webm";
      // "und" is the default, which some containers do not write.
      tracks.push_back(tags.value("language", "und") + "/" + (titled ? tags.value("title", "?") : "-"));
    }
    // Sorted so that the check does not depend on the order in which the subtitle files were found
    // and embedded.
    std::sort(tracks.begin(), tracks.end());
    const bool titled = format == "mkv" || format == "webm";
    EXPECT_EQ(tracks, (std::vector<std::string>{titled ? "fra/movie.French" : "fra/-", titled ? "und/movie" : "und/-"}))
        << format;
  }
  // The four runs share one reporter that is not cleared between them, so this is one line per
  // container.
  EXPECT_EQ(count(reporter_.status(), "📎 Embedding subtitle: movie.srt"), 4U);
}

// The subtitle's name holds a comma, brackets and a quote, which all have a meaning in ffmpeg's
// filter syntax; left unescaped, they would break the filter that burns the text in. The name also
// does not match the movie's, so it is taken as the only subtitle file beside it.
TEST_F(FolderScanRunTest, BurningTakesAPathWithBlanksAndQuotes) {
  const std::string srt = read_file(test::media("english.srt"));
  add("it's my \"movie\".mkv", "clip.mkv");
  std::ofstream(videos_ / "the subs, [it's] here.srt") << srt;
  settings_.subtitle_mode.set("burn");
  run();
  EXPECT_TRUE(fs::exists(dir_ / "videos_converted/it's my \"movie\".mp4"));
  EXPECT_EQ(count(reporter_.status(), "🔥 Burning subtitle: the subs, [it's] here.srt"), 1U);
  EXPECT_EQ(reporter_.status().back(), "🎉 All done.");
}

TEST_F(FolderScanRunTest, RemoveModeDropsTheSourcesSubtitleStreams) {
  add("subs.mkv", "with_subs.mkv");
  settings_.subtitle_mode.set("remove");
  // Matroska can carry the source's subtitle streams, so their absence from the output comes from
  // the mode and not from a limit of the container.
  settings_.output_format.set("mkv");
  run();
  test::RecordingReporter quiet;
  const auto info = MediaProbe(ffprobe_, quiet).ffprobe_full_info((dir_ / "videos_converted/subs.mkv").string());
  // Without this, a failed probe would give no streams to look at, and the check for subtitles
  // would say nothing about the output.
  ASSERT_TRUE(info.contains("streams"));
  for (const auto& stream : info.at("streams")) EXPECT_NE(stream.value("codec_type", ""), "subtitle");
  EXPECT_EQ(count(reporter_.status(), "🛑 Removing all existing subtitles"), 1U);
  EXPECT_NE(reporter_.history().find("  Subtitles: None\n"), std::string::npos);
}

TEST_F(FolderScanRunTest, DeletionRemovesOnlyWhatWasConvertedAndChecked) {
  settings_.delete_input_file.set(true);
  settings_.delete_original.set(true);
  add("show/a.mp4");
  add("show/b.mp4");
  add("show/c.mp4");
  // Fails only the command line that names show/b.mp4 and passes the others to the real ffmpeg.
  // The output path lies in show_converted, so it does not match the pattern.
  fake_ffmpeg("case \"$*\" in *show/b.mp4*) exit 1;; esac\nexec /usr/bin/ffmpeg \"$@\"");
  run();
  // The second file failed: its folder's count never reaches 0 and it stays.
  EXPECT_FALSE(fs::exists(videos_ / "show/a.mp4"));
  EXPECT_TRUE(fs::exists(videos_ / "show/b.mp4"));
  EXPECT_FALSE(fs::exists(videos_ / "show/c.mp4"));
  EXPECT_TRUE(fs::is_directory(videos_ / "show"));
  EXPECT_TRUE(reporter_.status_contains("🗑️ Deleted input file: " + (videos_ / "show/a.mp4").string()));
  EXPECT_FALSE(reporter_.status_contains("🧹"));
  EXPECT_TRUE(reporter_.status_contains("❌ Error during encoding: b.mp4"));
}

TEST_F(FolderScanRunTest, DeletionKeepsFoldersHoldingOutputsOrWaitingVideos) {
  settings_.delete_original.set(true);
  // Outputs written into the source folders themselves.
  settings_.append_folder.set(false);
  // The outputs share the folder of their sources here, so a different extension is needed: a.mkv
  // can stand beside a.mp4, while an output named a.mp4 would meet its own source.
  settings_.output_format.set("mkv");
  add("inplace/a.mp4");
  add("parent/p.mp4");
  add("parent/child/c.mp4");
  settings_.source_folder.set((videos_ / "inplace").string());
  run();
  EXPECT_TRUE(fs::exists(videos_ / "inplace/a.mkv"));
  EXPECT_TRUE(fs::exists(videos_ / "inplace/a.mp4"));
  EXPECT_TRUE(reporter_.status_contains("⚠️ Kept folder " + (videos_ / "inplace").string() + ": it holds " +
                                        (videos_ / "inplace/a.mkv").string() + ", written by this run"));

  // A folder whose subfolder still has videos waiting is kept; the subfolder,
  // once all of it is converted, goes.
  settings_.append_folder.set(true);
  settings_.source_folder.set((videos_ / "parent").string());
  run();
  // The parent is judged when its own last file is done, while child/c.mp4 is still waiting, and
  // it is not tried again once the child is gone. Keeping it matters twice: child_converted lies
  // inside it, so deleting the parent would take that output along.
  EXPECT_TRUE(fs::exists(videos_ / "parent/p.mp4"));
  EXPECT_TRUE(reporter_.status_contains("⚠️ Kept folder " + (videos_ / "parent").string() + ": " +
                                        (videos_ / "parent/child/c.mp4").string() + " has not been converted"));
  EXPECT_FALSE(fs::exists(videos_ / "parent/child"));
  EXPECT_TRUE(reporter_.status_contains("🧹 Deleted original folder (manually cleaned): " +
                                        (videos_ / "parent/child").string()));
  EXPECT_TRUE(fs::exists(videos_ / "parent/child_converted/c.mkv"));
  EXPECT_TRUE(fs::exists(videos_ / "parent_converted/p.mkv"));
}

TEST_F(FolderScanRunTest, ASourceOfUnknownLengthIsConvertedButKept) {
  settings_.delete_input_file.set(true);
  settings_.delete_original.set(true);
  add("show/a.mp4");
  // An ffprobe that cannot tell the source's length: the output stands, but
  // nothing proves it holds all of the source.
  ffprobe_ = test::write_script(
                 dir_, "ffprobe",
                 "case \"$*\" in *format=format_name*)\n"
                 "  /usr/bin/ffprobe \"$@\" | sed 's/\"duration\": \"[^\"]*\"/\"duration\": \"N\\/A\"/'; exit;;\n"
                 "esac\nexec /usr/bin/ffprobe \"$@\"")
                 .string();
  // The script changes only the answers to calls that ask for format=format_name, turning each
  // duration into N/A, and passes other calls through untouched.
  run();
  EXPECT_TRUE(reporter_.status_contains("✅ Done: a.mp4"));
  EXPECT_TRUE(fs::exists(dir_ / "videos/show_converted/a.mp4"));
  EXPECT_TRUE(fs::exists(videos_ / "show/a.mp4"));
  EXPECT_TRUE(reporter_.status_contains("⚠️ Kept " + (videos_ / "show/a.mp4").string() +
                                        ": the durations could not be compared"));
  // Both deletion settings are on, yet one file whose length was not compared keeps itself and
  // also its folder: a done file is not enough for either.
  EXPECT_FALSE(reporter_.status_contains("🗑️"));
  EXPECT_FALSE(reporter_.status_contains("🧹"));
}

TEST_F(FolderScanRunTest, AFullyConvertedFolderIsDeleted) {
  settings_.delete_input_file.set(true);
  settings_.delete_original.set(true);
  add("show/a.mp4");
  add("show/b.mkv", "clip.mkv");
  // A file that is no video does not hold the folder back; it goes with the rest. The outputs
  // survive because show_converted is a sibling of the deleted folder and not inside it.
  std::ofstream(videos_ / "show/notes.txt") << "x";
  run();
  EXPECT_FALSE(fs::exists(videos_ / "show"));
  EXPECT_TRUE(
      reporter_.status_contains("🧹 Deleted original folder (manually cleaned): " + (videos_ / "show").string()));
  EXPECT_TRUE(fs::exists(videos_ / "show_converted/a.mp4"));
  EXPECT_TRUE(fs::exists(videos_ / "show_converted/b.mp4"));
}

// A slow encoder: progress lines for a while, then a real output.
constexpr const char* kSlowEncoder =
    "i=0\nwhile [ $i -lt 20 ]; do i=$((i+1)); echo \"frame=$i time=00:00:0$((i/10)).$((i%10))0\"; sleep 0.1; done\n";

TEST_F(FolderScanRunTest, SoftStopFinishesTheCurrentFileAndEnds) {
  add("a.mp4");
  add("b.mp4");
  fake_ffmpeg(std::string(kSlowEncoder) + "cp '" + test::media("clip.mp4") + "' \"$out\"");
  auto running = run_in_background();
  const std::string first = wait_for_first_encode();
  const std::string second = first == "a.mp4" ? "b.mp4" : "a.mp4";
  // Has to be set while the first file still encodes; once the second file has started, a soft
  // stop would let that one finish too.
  control_.stopping = true;
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  const auto status = reporter_.status();
  EXPECT_EQ(status.back(), "🛑 Soft stop activated. Stopping after current file.");
  EXPECT_EQ(count(status, "✅ Done: " + first), 1U);
  // Not even the waiting line of the second file may appear: the stop is noticed before the next
  // file is announced.
  EXPECT_FALSE(reporter_.status_contains(second));
  EXPECT_EQ(reporter_.current_file().back(), "Encoding complete.");
  EXPECT_EQ(reporter_.file_progress().back(), 0.0);
}

TEST_F(FolderScanRunTest, ForceStopKillsTheEncodeAndEndsAtOnce) {
  add("a.mp4");
  add("b.mp4");
  fake_ffmpeg(std::string(kSlowEncoder) + "cp '" + test::media("clip.mp4") + "' \"$out\"");
  auto running = run_in_background();
  const std::string first = wait_for_first_encode();
  // Waits for the encoder's own output, so the stop meets a process that is really running and not
  // one about to be started.
  wait_for_encoder_output();
  control_.force_stopping = true;
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  const auto status = reporter_.status();
  EXPECT_EQ(status.back(), "💥 Force stop! Killing ffmpeg process.");
  // The window reads as the end of the run, not as the killed encode.
  EXPECT_EQ(reporter_.current_file().back(), "Encoding complete.");
  EXPECT_EQ(reporter_.file_progress().back(), 0.0);
  // Neither an output nor a temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "videos_converted"), fs::directory_iterator()), 0);
}

TEST_F(FolderScanRunTest, APausedRunWaitsBeforeItsFirstFile) {
  add("a.mp4");
  control_.paused = true;
  auto running = run_in_background();
  // Time for a run that ignores the pause to give itself away. The silent status alone would not
  // be enough, so the check on the future below also shows that the run is still waiting and has
  // not simply ended.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(reporter_.status().empty());
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  control_.paused = false;
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(reporter_.status().back(), "🎉 All done.");
}

TEST_F(FolderScanRunTest, NothingToDoCases) {
  run();  // no videos at all
  EXPECT_EQ(reporter_.status(), (std::vector<std::string>{"🎉 All done."}));
  EXPECT_EQ(reporter_.current_file().back(), "Encoding complete.");

  for (const std::string& source : {std::string(), (dir_ / "missing").string()}) {
    // A fresh reporter for each case, because the whole status is compared and the fixture's still
    // holds the line of the first run. An invalid folder ends the run with that one line, without
    // the closing message.
    test::RecordingReporter reporter;
    settings_.source_folder.set(source);
    FolderScanRun(RunContext{settings_, control_, stats_, reporter, ffmpeg_, ffprobe_}).encode_worker();
    EXPECT_EQ(reporter.status(), (std::vector<std::string>{"❌ Source folder is invalid."}));
  }
}

TEST_F(FolderScanRunTest, AllFilesSkippedByTheRules) {
  add("a.mp4");
  add("b.mkv", "clip.mkv");
  settings_.skip_if_low_bitrate.set(true);  // the clips are far below 1.5 Mbit/s
  run();
  const auto status = reporter_.status();
  EXPECT_EQ(count(status, "⚠️ Skipping a.mp4 – matches all selected skip conditions"), 1U);
  EXPECT_EQ(count(status, "🎉 All done."), 2U);  // the last skip's completion, then the run's end
  EXPECT_EQ(stats_.skipped_files, 2);
  EXPECT_NE(reporter_.history().find("a.mp4: ⏭ Skipped due to skip rules ("), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "videos_converted/a.mp4"));
}

TEST_F(FolderScanRunTest, FilesThatCannotBeDoneFailAndTheRunGoesOn) {
  add("a.mp4");
  add("b.mp4");
  // A regular file stands where a parent folder is needed, so creating blocker/out fails for every
  // source. Each file fails on its own line and the run still reaches its normal end.
  std::ofstream(dir_ / "blocker") << "a file where the destination folder should be";
  settings_.dest_folder.set((dir_ / "blocker/out").string());
  run();
  EXPECT_EQ(count(reporter_.status(), "🎉 All done."), 1U);
  EXPECT_TRUE(reporter_.status_contains("❌ Could not create the output folder for a.mp4: "));
  EXPECT_TRUE(reporter_.status_contains("❌ Could not create the output folder for b.mp4: "));

  test::RecordingReporter reporter;
  settings_.dest_folder.set("");
  // Here the encoder program does not exist, so starting it fails instead of the encode. The
  // separate reporter keeps the lines of the run above from satisfying these checks.
  FolderScanRun(RunContext{settings_, control_, stats_, reporter, (dir_ / "no-ffmpeg").string(), ffprobe_})
      .encode_worker();
  EXPECT_TRUE(reporter.status_contains("❌ Could not encode a.mp4: "));
  EXPECT_TRUE(reporter.status_contains("❌ Error during encoding: b.mp4"));
  EXPECT_EQ(reporter.status().back(), "🎉 All done.");
}

// The end's notice: an output found already there is no conversion; a file
// that cannot be read failed; a force stop says so, with what was done.
TEST_F(FolderScanRunTest, TheNoticeCountsConvertedOutputsAndFailedFiles) {
  const fs::path a = add("a.mp4");
  add("b.mp4");
  std::ofstream(videos_ / "c.mp4") << "";  // no video: fails
  fs::create_directories(dir_ / "videos_converted");
  // This output makes b.mp4 a skip, neither converted nor failed. Its source still counts in the
  // savings, while these 7 bytes are not subtracted because the run did not write them. The empty
  // c.mp4 adds 0 bytes.
  std::ofstream(dir_ / "videos_converted/b.mp4") << "earlier";
  const RunContext ctx{settings_, control_, stats_, reporter_, ffmpeg_, ffprobe_};
  const std::optional<RunEnd> how = FolderScanRun(ctx).encode_worker();
  ASSERT_EQ(how, RunEnd::Completed);
  // As the statistics' savings: every source the run took up, less the outputs it made.
  const long long saved = static_cast<long long>(fs::file_size(a) + fs::file_size(videos_ / "b.mp4")) -
                          static_cast<long long>(fs::file_size(dir_ / "videos_converted/a.mp4"));
  EXPECT_NE(reporter_.statistics().back().find("✅ Total Savings: " + format_size(saved) + " ("), std::string::npos);
  EXPECT_EQ(run_notice_body({RunKind::FolderScan, *how}, stats_),
            "Folder finished: 1 converted, 1 failed, " + format_size(saved) + " saved");

  fs::remove_all(dir_ / "videos_converted");
  // Set before the run starts, so nothing is done at all. The zeros in the notice show that the
  // counts of the run before are reset and not carried over. The old outputs were removed first,
  // so a run that missed the flag would convert again and show it.
  control_.force_stopping = true;
  EXPECT_EQ(FolderScanRun(ctx).encode_worker(), RunEnd::ForceStopped);
  EXPECT_EQ(run_notice_body({RunKind::FolderScan, RunEnd::ForceStopped}, stats_),
            "Stopped: 0 converted, 0 failed, 0.00 B saved");
  settings_.source_folder.set((dir_ / "nowhere").string());
  // The force stop is still set, yet no end is reported: the check of the source folder comes
  // first, and a run that never began has no RunEnd and so no notice.
  EXPECT_EQ(FolderScanRun(ctx).encode_worker(), std::nullopt);
}

TEST_F(FolderScanRunTest, AnExistingOutputIsNeverReplaced) {
  add("a.mp4");
  fs::create_directories(dir_ / "videos_converted");
  // The text is no video, which shows that the mere presence of a file under the output's name is
  // enough to skip the source.
  std::ofstream(dir_ / "videos_converted/a.mp4") << "earlier";
  run();
  EXPECT_TRUE(reporter_.status_contains("⚠️ Skipping a.mp4 – output already exists: " +
                                        (dir_ / "videos_converted/a.mp4").string()));
  EXPECT_EQ(read_file(dir_ / "videos_converted/a.mp4"), "earlier");
}

// What a card or a download folder holds beside the videos the run takes.
TEST_F(FolderScanRunTest, FilesPassedOverAreSaidOnceAfterTheWalk) {
  // The extensions are counted without regard to case, so .MTS and .mts make 2, and with .wmv the
  // total is 3. The trailer has a type the run takes and is counted under the skip words instead.
  // The subtitle and the picture are no videos and enter neither count.
  for (const char* name :
       {"card/00001.MTS", "card/00002.mts", "card/old.wmv", "sample_trailer.mp4", "a.srt", "cover.jpg"}) {
    dir_.write("videos/" + std::string(name), "x");
  }
  run();
  EXPECT_EQ(
      count(reporter_.status(), "ℹ️ Passed over 3 file(s) of video types this run does not take: .mts 2, .wmv 1."),
      1U);
  EXPECT_EQ(count(reporter_.status(), "ℹ️ Passed over 1 file(s) named by the skip words."), 1U);
  EXPECT_TRUE(reporter_.debug_contains("Passed over: " + (videos_ / "card/00001.MTS").string()));
  EXPECT_TRUE(reporter_.debug_contains("Passed over: " + (videos_ / "sample_trailer.mp4").string()));
  EXPECT_FALSE(reporter_.debug_contains("cover.jpg"));
}

// A disc or camera tree is read as a whole by players and camera software:
// its files are converted, and nothing of it is deleted, while a plain folder
// beside it goes as the settings say.
TEST_F(FolderScanRunTest, DiscAndCameraFoldersAreNeverDeleted) {
  settings_.encoder.set("libx264");
  settings_.delete_input_file.set(true);
  settings_.delete_original.set(true);
  // Three layouts: a file below a subfolder of the disc, one directly in it, and a camera tree
  // that lies deeper in a plain folder.
  const std::vector<std::string> kept{"BDMV/STREAM/a.mp4", "VIDEO_TS/b.mp4", "camera/PRIVATE/AVCHD/c.mp4"};
  for (const std::string& name : kept) add(name, "short.mp4");
  add("camera/d.mp4", "short.mp4");
  add("holiday/e.mp4", "short.mp4");
  run();

  for (const std::string& name : kept) {
    EXPECT_TRUE(reporter_.status_contains("✅ Done: " + fs::path(name).filename().string())) << name;
    EXPECT_TRUE(fs::exists(videos_ / name)) << name;
  }
  EXPECT_FALSE(fs::exists(videos_ / "holiday"));
  EXPECT_TRUE(
      reporter_.status_contains("🧹 Deleted original folder (manually cleaned): " + (videos_ / "holiday").string()));
  const struct {
    std::string file;
    // The folder the message should name, which need not be the file's parent: for
    // BDMV/STREAM/a.mp4 it is BDMV, and for the camera file it is AVCHD and not PRIVATE above it.
    std::string disc;
  } cases[] = {{"BDMV/STREAM/a.mp4", "BDMV"},
               {"VIDEO_TS/b.mp4", "VIDEO_TS"},
               {"camera/PRIVATE/AVCHD/c.mp4", "camera/PRIVATE/AVCHD"}};
  for (const auto& c : cases) {
    const std::string file = (videos_ / c.file).string();
    const std::string disc = (videos_ / c.disc).string();
    EXPECT_EQ(count(reporter_.status(),
                    "⚠️ Kept input file " + file + ": it is part of a disc or camera folder (" + disc + ")."),
              1U)
        << file;
    // The kept folder is the one that held the source, here BDMV/STREAM, with the disc folder in
    // brackets. For VIDEO_TS both are the same path.
    EXPECT_EQ(count(reporter_.status(), "⚠️ Kept folder " + fs::path(file).parent_path().string() +
                                            ": it is part of a disc or camera folder (" + disc + ")."),
              1U)
        << file;
  }
  // The camera folder's own file goes; the folder, which holds the camera tree, stays.
  EXPECT_FALSE(fs::exists(videos_ / "camera/d.mp4"));
  // The wording differs from the lines above: camera is not part of such a tree but holds one
  // further down, so the search has to look into subfolders before a folder is deleted.
  EXPECT_EQ(count(reporter_.status(), "⚠️ Kept folder " + (videos_ / "camera").string() +
                                          ": it holds a disc or camera folder (" +
                                          (videos_ / "camera/PRIVATE/AVCHD").string() + ")."),
            1U)
      << testing::PrintToString(reporter_.status());
}

}  // namespace
}  // namespace qev
