// What a home video is sorted and played by survives real encodes: its
// recording date and title, a phone's QuickTime keys, every frame's time of
// a source with irregular frame times, and its cover picture. Both runs, real ffmpeg and
// ffprobe; heavy.

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "engine/probe/media_probe.h"
#include "queue/queue_run.h"
#include "tests/support/folder_scan_fixture.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_view_literals;

enum class Through { FolderScan, Queue };

const char* name_of(Through through) { return through == Through::FolderScan ? "folder scan" : "queue"; }

class KeptMetadataTest : public test::FolderScanRunTest {
 protected:
  void SetUp() override {
    FolderScanRunTest::SetUp();
    settings_.encoder.set("libx264");
  }

  // `clip` converted into `format` by one run, from a source folder of its
  // own; the output's path.
  fs::path convert(Through through, const std::string& clip, const std::string& format) {
    const std::string case_name =
        fmt::format("{}_{}_{}", through == Through::FolderScan ? "scan" : "queue", format,
                    fs::path(clip).stem().string() + fs::path(clip).extension().string().substr(1));
    videos_ = dir_ / case_name;
    settings_.source_folder.set(videos_.string());
    settings_.output_format.set(format);
    const fs::path source = add("a" + fs::path(clip).extension().string(), clip);
    if (through == Through::FolderScan) {
      // Every case's file has the same name: this one's line is the one more.
      const std::string done = "✅ Done: " + source.filename().string();
      const std::size_t before = test::count(reporter_.status(), done);
      run();
      EXPECT_EQ(test::count(reporter_.status(), done), before + 1) << case_name;
    } else {
      run_queue(source);
    }
    return dir_ / (case_name + "_converted") / ("a." + format);
  }

  void run_queue(const fs::path& source) {
    struct NoRows : QueueRows {
      void _tv_update_item(const QueueItem&) override {}
    } rows;
    QueueManager queue;
    RetryLimit retries;
    settings_.max_retries.set(0);
    queue.add_file(source.string(), "");
    QueueRun(RunContext{settings_, control_, stats_, reporter_, ffmpeg_, ffprobe_}, queue, rows, retries)
        .queue_worker();
    EXPECT_EQ(queue.items().at(0).status, QueueStatus::Done)
        << source << ": " << queue.items().at(0).last_error.value_or("");
  }

  json format_tags(const fs::path& file) {
    test::RecordingReporter quiet;
    const json info = MediaProbe(ffprobe_, quiet).ffprobe_full_info(file.string());
    return info.value("format", json::object()).value("tags", json::object());
  }
};

std::string tag(const json& tags, const std::string& name) { return tags.value(name, std::string()); }

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(KeptMetadataTest, TheRecordingDateAndTitleSurviveBothRunsIntoMp4AndMkv) {
  for (const Through run : {Through::FolderScan, Through::Queue}) {
    for (const std::string format : {"mp4", "mkv"}) {
      const json tags = format_tags(convert(run, "dated.mkv", format));
      EXPECT_TRUE(tag(tags, "creation_time").starts_with("2024-05-01T10:00:00"))
          << name_of(run) << " " << format << ": " << tags.dump();
      EXPECT_EQ(tag(tags, "title"), "Birthday") << name_of(run) << " " << format << ": " << tags.dump();
    }
  }
}

TEST_F(KeptMetadataTest, APhonesKeysSurviveIntoMp4AndMovAndItsTitleStillReadsAsTitle) {
  for (const Through run : {Through::FolderScan, Through::Queue}) {
    for (const std::string format : {"mp4", "mov"}) {
      const fs::path output = convert(run, "phone.mp4", format);
      const json tags = format_tags(output);
      const std::string where = fmt::format("{} {}: {}", name_of(run), format, tags.dump());
      // Where players other than ffmpeg's read a title: an iTunes list's
      // "©nam", its text in a "data" box of UTF-8 type (1) and locale 0.
      const std::string bytes = read_whole(output);
      EXPECT_NE(bytes.find("mdirappl"), std::string::npos) << where;
      EXPECT_NE(bytes.find("\xA9nam\0\0\0\x17"
                           "data\0\0\0\x01\0\0\0\0Harbour"sv),
                std::string::npos)
          << where;
      EXPECT_EQ(tag(tags, "com.apple.quicktime.make"), "Apple") << where;
      EXPECT_EQ(tag(tags, "com.apple.quicktime.model"), "iPhone 12") << where;
      EXPECT_EQ(tag(tags, "com.apple.quicktime.location.ISO6709"), "+48.8584+002.2945/") << where;
      EXPECT_EQ(tag(tags, "title"), "Harbour") << where;
      EXPECT_TRUE(tag(tags, "creation_time").starts_with("2024-05-01T10:00:00")) << where;
    }
  }
}

// A constant-rate clip and two with irregular frame times, one of them a WebM
// that ffprobe reports as constant-rate: every frame at its time, none
// duplicated or dropped, and the output passes the check against the
// source's duration.
TEST_F(KeptMetadataTest, EveryFrameKeepsItsTimeWithFramerateOriginal) {
  const struct {
    Through run;
    const char* clip;
    const char* format;
  } cases[] = {
      {Through::FolderScan, "clip.mp4", "mp4"},   {Through::FolderScan, "clip.mp4", "mkv"},
      {Through::FolderScan, "burst.webm", "mp4"}, {Through::FolderScan, "burst.webm", "mkv"},
      {Through::FolderScan, "burst.mp4", "mp4"},  {Through::FolderScan, "burst.mp4", "mkv"},
      {Through::Queue, "burst.webm", "mp4"},
  };
  for (const auto& c : cases) {
    const std::string where = fmt::format("{} {} → {}", name_of(c.run), c.clip, c.format);
    const std::vector<double> source = test::video_frame_times(test::media(c.clip));
    const std::vector<double> output = test::video_frame_times(convert(c.run, c.clip, c.format));
    ASSERT_EQ(output.size(), source.size()) << where;
    for (std::size_t i = 0; i < source.size(); ++i) {
      // Matroska counts in milliseconds.
      EXPECT_NEAR(output[i], source[i], 0.0015) << where << ", frame " << i;
    }
  }
  EXPECT_FALSE(reporter_.status_contains("⚠️ Output failed verification"));
}

// A Matroska source's cover picture: a real cover in mp4 (copied, not
// encoded), an attachment in mkv, the same bytes either way; mov drops it,
// and with it the source would lose its cover, so the source stays.
TEST_F(KeptMetadataTest, ACoverGoesIntoMp4AndMkvAndKeepsItsSourceWhereItCannot) {
  settings_.delete_input_file.set(true);
  const struct {
    Through run;
    const char* format;
    bool carried;
  } cases[] = {{Through::FolderScan, "mp4", true},
               {Through::FolderScan, "mkv", true},
               {Through::FolderScan, "mov", false},
               {Through::Queue, "mp4", true},
               {Through::Queue, "mkv", true}};
  const std::string cover = read_whole(test::media("cover.jpg"));
  ASSERT_FALSE(cover.empty());
  for (const auto& c : cases) {
    const std::string where = fmt::format("{} → {}", name_of(c.run), c.format);
    const fs::path output = convert(c.run, "cover.mkv", c.format);
    test::RecordingReporter quiet;
    const std::optional<ProbeInfo> converted = MediaProbe(ffprobe_, quiet).ffprobe_info(output.string());
    ASSERT_TRUE(converted) << where;
    // The film is the film, not the picture.
    EXPECT_EQ(converted->width, 160) << where;
    EXPECT_EQ(converted->keepsakes.cover_art, c.carried) << where;
    if (c.carried) {
      const auto picture = std::ranges::find(converted->streams, true, &StreamInfo::attached_pic);
      ASSERT_NE(picture, converted->streams.end()) << where;
      const fs::path copied = dir_ / "copied.jpg";
      ProcessOptions extract;
      extract.argv = {"ffmpeg",       "-v",
                      "error",        "-y",
                      "-i",           output.string(),
                      "-map",         fmt::format("0:{}", picture->index),
                      "-c",           "copy",
                      "-frames:v",    "1",
                      "-f",           "image2",
                      "-update",      "1",
                      copied.string()};
      ASSERT_TRUE(run_process(extract).exited_with(0)) << where;
      EXPECT_EQ(read_whole(copied), cover) << where;
    }
    // Only the folder scan deletes; there the source goes only with its cover.
    if (c.run == Through::FolderScan) {
      const fs::path source = videos_ / "a.mkv";
      EXPECT_EQ(fs::exists(source), !c.carried) << where;
      EXPECT_EQ(test::count(reporter_.status(),
                            "⚠️ Kept input file " + source.string() + ": the output lacks the cover art."),
                c.carried ? 0U : 1U)
          << where;
    }
  }
}

}  // namespace
}  // namespace qev
