// The source's own tracks through real encodes: a source whose output lacks
// its subtitles or fonts is never deleted; "Keep subtitle streams" carries
// them where the container holds them; an audio stream that carries no data
// no longer fails the file. Both runs, real ffmpeg and ffprobe; heavy.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "engine/probe/media_probe.h"
#include "queue/queue_run.h"
#include "tests/support/folder_scan_fixture.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::count;
using test::FolderScanRunTest;

// The streams of one type of a probe record, in order.
std::vector<json> streams_of(const json& info, const std::string& type) {
  // A missing "streams" key gives an empty list and a stream without "codec_type" is passed over,
  // so callers see a wrong count rather than an exception. The record itself must be a JSON
  // object, because value() throws on anything else.
  std::vector<json> found;
  for (const json& stream : info.value("streams", json::array())) {
    if (stream.value("codec_type", "") == type) found.push_back(stream);
  }
  return found;
}

// An absent tag, or a stream with no tags at all, reads as an empty string, so a comparison fails
// with a plain mismatch.
std::string tag(const json& stream, const std::string& name) {
  return stream.value("tags", json::object()).value(name, "");
}

// Adds to the folder-scan fixture a way to probe outputs and to send a file through the queue run.
// Both runs share settings_, stats_ and reporter_, so a test that uses both must clear or change
// these in between.
class SourceTracksTest : public FolderScanRunTest {
 protected:
  void SetUp() override {
    FolderScanRunTest::SetUp();
    // A software encoder, so the encodes need no graphics hardware.
    settings_.encoder.set("libx264");
  }

  // The probe gets a reporter of its own, which keeps its messages out of reporter_, whose lines
  // the tests count.
  json probe_full(const fs::path& file) {
    test::RecordingReporter quiet;
    return MediaProbe(ffprobe_, quiet).ffprobe_full_info(file.string());
  }
  // A failed probe gives an empty list, which then shows up as a wrong size or a missing codec in
  // the caller.
  std::vector<StreamInfo> probe_streams(const fs::path& file) {
    test::RecordingReporter quiet;
    const std::optional<ProbeInfo> info = MediaProbe(ffprobe_, quiet).ffprobe_info(file.string());
    return info ? info->streams : std::vector<StreamInfo>{};
  }
  // Gives the index of the first stream with this codec. ADD_FAILURE does not end the test, so -1
  // is returned to let the caller go on.
  static long long index_of(const std::vector<StreamInfo>& streams, const std::string& codec) {
    for (const StreamInfo& s : streams) {
      if (s.codec == codec) return s.index;
    }
    ADD_FAILURE() << "no " << codec << " stream";
    return -1;
  }

  // The same file through the queue run, with the same settings.
  void run_queue(const fs::path& source) {
    // The run needs rows to update, but no test looks at them, so updates are dropped.
    struct NoRows : QueueRows {
      void _tv_update_item(const QueueItem&) override {}
    } rows;
    QueueManager queue;
    RetryLimit retries;
    settings_.max_retries.set(0);
    queue.add_file(source.string(), "");
    QueueRun(RunContext{settings_, control_, stats_, reporter_, ffmpeg_, ffprobe_}, queue, rows, retries)
        .queue_worker();
    // queue_worker was called on this thread and has returned, so the status of the only item is
    // final.
    EXPECT_EQ(queue.items().at(0).status, QueueStatus::Done) << source;
  }
};

// Both deletions are switched on, so the missing tracks are all that holds the source and its
// folder back. The source carries one subtitle stream and one font, which gives the two counts in
// the message.
TEST_F(SourceTracksTest, ASourceWhoseOutputLacksItsSubtitlesAndFontIsKeptAndSoIsItsFolder) {
  settings_.delete_input_file.set(true);
  settings_.delete_original.set(true);
  settings_.output_format.set("mkv");
  const fs::path source = add("show/a.mkv", "subs_font.mkv");
  run();
  EXPECT_TRUE(reporter_.status_contains("✅ Done: a.mkv"));
  EXPECT_TRUE(fs::exists(dir_ / "videos/show_converted/a.mkv"));
  EXPECT_TRUE(fs::exists(source));
  EXPECT_EQ(count(reporter_.status(), "⚠️ Kept input file " + source.string() +
                                          ": the output lacks 1 subtitle stream(s), 1 attachment(s)."),
            1U);
  EXPECT_TRUE(fs::is_directory(videos_ / "show"));
  EXPECT_TRUE(reporter_.status_contains("⚠️ Kept folder " + (videos_ / "show").string()));
  // These marks begin the deletion messages, so neither a file nor a folder was reported as
  // deleted.
  EXPECT_FALSE(reporter_.status_contains("🗑️"));
  EXPECT_FALSE(reporter_.status_contains("🧹"));
}

TEST_F(SourceTracksTest, KeptSubtitlesAndFontsReachAnMkvCopiedBeforeAnExternalTrackAndTheSourceMayGo) {
  settings_.delete_input_file.set(true);
  settings_.delete_original.set(true);
  settings_.output_format.set("mkv");
  settings_.keep_subtitle_streams.set(true);
  settings_.subtitle_mode.set("embed");
  const fs::path source = add("show/a.mkv", "picture_subs.mkv");
  // copy_file does not create folders, so this has to follow the add that makes "show".
  fs::copy_file(test::media("english.srt"), videos_ / "show/french.srt");
  run();
  ASSERT_TRUE(reporter_.status_contains("✅ Done: a.mkv"));

  const json output = probe_full(dir_ / "videos/show_converted/a.mkv");
  const std::vector<json> subtitles = streams_of(output, "subtitle");
  // Two streams come from the source, one text and one picture, and the third from french.srt. The
  // test stops on any other number because the entries are indexed below.
  ASSERT_EQ(subtitles.size(), 3U) << output.dump();
  EXPECT_EQ(subtitles[0].value("codec_name", ""), "subrip");
  EXPECT_EQ(tag(subtitles[0], "language"), "eng");
  EXPECT_EQ(tag(subtitles[0], "title"), "English");
  EXPECT_EQ(subtitles[1].value("codec_name", ""), "hdmv_pgs_subtitle");
  EXPECT_EQ(tag(subtitles[1], "language"), "ger");
  // The external track comes last, after the source's own, and its title is the stem of its file
  // name.
  EXPECT_EQ(tag(subtitles[2], "language"), "fra");
  EXPECT_EQ(tag(subtitles[2], "title"), "french");
  const std::vector<json> attachments = streams_of(output, "attachment");
  ASSERT_EQ(attachments.size(), 1U);
  EXPECT_EQ(tag(attachments[0], "mimetype"), "application/x-truetype-font");
  EXPECT_EQ(tag(attachments[0], "filename"), "font.ttf");
  EXPECT_NE(reporter_.history().find("  Subtitles: 3 stream(s) [eng, ger, fra]\n"), std::string::npos)
      << reporter_.history();

  // Everything of the source is there: it and its folder go.
  EXPECT_FALSE(reporter_.status_contains("⚠️ Kept"));
  EXPECT_FALSE(fs::exists(source));
  // The external subtitle file beside the source did not hold the folder back.
  EXPECT_TRUE(
      reporter_.status_contains("🧹 Deleted original folder (manually cleaned): " + (videos_ / "show").string()));
}

// Of the source's three extra streams only the text subtitle fits into mp4. The picture subtitle
// and the font are left out, which makes the "1 subtitle stream(s), 1 attachment(s)" of the
// message that keeps the source.
TEST_F(SourceTracksTest, Mp4TakesTextSubtitlesAsMovTextAndLeavesPicturesOutSoTheSourceIsKept) {
  settings_.delete_input_file.set(true);
  settings_.keep_subtitle_streams.set(true);
  const fs::path source = add("a.mkv", "picture_subs.mkv");
  // Probed before the run, since deletion is on and the file might be gone afterwards. The
  // messages below name streams by their index in the source, not in the output.
  const std::vector<StreamInfo> streams = probe_streams(source);
  run();
  ASSERT_TRUE(reporter_.status_contains("✅ Done: a.mkv"));

  const json output = probe_full(dir_ / "videos_converted/a.mp4");
  const std::vector<json> subtitles = streams_of(output, "subtitle");
  ASSERT_EQ(subtitles.size(), 1U) << output.dump();
  EXPECT_EQ(subtitles[0].value("codec_name", ""), "mov_text");
  EXPECT_EQ(tag(subtitles[0], "language"), "eng");
  EXPECT_NE(reporter_.history().find("  Subtitles: 1 stream(s) [eng]\n"), std::string::npos);
  EXPECT_EQ(count(reporter_.debug_lines(),
                  fmt::format("ℹ️ Left out subtitle stream {} (hdmv_pgs_subtitle): mp4 cannot hold it.",
                              index_of(streams, "hdmv_pgs_subtitle"))),
            1U);
  // The probe lists the attached font as a stream with the codec "ttf", so its index is found the
  // same way.
  EXPECT_EQ(count(reporter_.debug_lines(),
                  fmt::format("ℹ️ Left out attachment {}: mp4 cannot hold it.", index_of(streams, "ttf"))),
            1U);
  EXPECT_TRUE(fs::exists(source));
  EXPECT_EQ(count(reporter_.status(), "⚠️ Kept input file " + source.string() +
                                          ": the output lacks 1 subtitle stream(s), 1 attachment(s)."),
            1U);
}

TEST_F(SourceTracksTest, TheQueueRunKeepsSubtitlesAndFontsToo) {
  settings_.output_format.set("mkv");
  settings_.keep_subtitle_streams.set(true);
  const fs::path source = add("a.mkv", "subs_font.mkv");
  // The file is queued on its own, yet its output lands in videos_converted as it does in a folder
  // scan.
  run_queue(source);
  const json output = probe_full(dir_ / "videos_converted/a.mkv");
  const std::vector<json> subtitles = streams_of(output, "subtitle");
  ASSERT_EQ(subtitles.size(), 1U) << output.dump();
  EXPECT_EQ(tag(subtitles[0], "language"), "eng");
  EXPECT_EQ(tag(subtitles[0], "title"), "English");
  EXPECT_EQ(streams_of(output, "attachment").size(), 1U);
  EXPECT_NE(reporter_.history().find("  Subtitles: 1 stream(s) [eng]\n"), std::string::npos);
}

// A transport stream whose program lists an audio stream without packets.
TEST_F(SourceTracksTest, AnAudioStreamWithoutDataIsLeftOutInBothRuns) {
  const fs::path source = add("rec/a.ts", "silent_audio.ts");
  // The fixture shows the fault: the stream is listed without parameters,
  // and mapping every audio stream fails the whole file.
  const std::vector<StreamInfo> streams = probe_streams(source);
  // The audio stream is read by position next, so the test stops here unless there are exactly two
  // streams.
  ASSERT_EQ(streams.size(), 2U);
  EXPECT_EQ(streams[1].type, "audio");
  EXPECT_EQ(streams[1].sample_rate, 0);
  EXPECT_EQ(streams[1].channels, 0);
  // The "?" in a map only forgives a stream that is not there. This audio stream is listed, so
  // "0:a?" still selects it and the command fails.
  ProcessOptions every_audio;
  every_audio.argv = {"ffmpeg",
                      "-y",
                      "-i",
                      source.string(),
                      "-map",
                      "0:v:0?",
                      "-map",
                      "0:a?",
                      "-c:v",
                      "libx264",
                      "-c:a",
                      "aac",
                      (dir_ / "every_audio.mp4").string()};
  const ProcessResult failed = run_process(every_audio);
  EXPECT_FALSE(failed.exited_with(0));
  EXPECT_NE(failed.err.find("Conversion failed!"), std::string::npos) << failed.err;

  // Discovery looks for other extensions: the file is named, as qev_batch does.
  const std::string line = "ℹ️ Left out audio stream 1: it carries no data.";
  // With deletion on, the source's disappearance shows that the empty audio stream is not counted
  // as something the output lacks.
  settings_.delete_input_file.set(true);
  FolderScanRun(RunContext{settings_, control_, stats_, reporter_, ffmpeg_, ffprobe_})
      .encode_files({FoundVideo((videos_ / "rec").string(), "a.ts")});
  EXPECT_TRUE(reporter_.status_contains("✅ Done: a.ts"));
  // The 1 in the message is the stream's index in the source, where the video comes first as 0.
  EXPECT_EQ(count(reporter_.debug_lines(), line), 1U);
  const fs::path output = dir_ / "videos/rec_converted/a.mp4";
  EXPECT_EQ(streams_of(probe_full(output), "video").size(), 1U);
  // Nothing the source carried is missing: it is deleted.
  EXPECT_FALSE(fs::exists(source));

  // The queue run writes the very same line, so without clearing the count below would be 2.
  reporter_.clear();
  settings_.delete_input_file.set(false);
  // A second copy under another name, because a.ts was deleted and its output a.mp4 is already
  // there.
  add("rec/b.ts", "silent_audio.ts");
  run_queue(videos_ / "rec/b.ts");
  EXPECT_EQ(count(reporter_.debug_lines(), line), 1U);
  EXPECT_EQ(streams_of(probe_full(dir_ / "videos/rec_converted/b.mp4"), "video").size(), 1U);
}

}  // namespace
}  // namespace qev
