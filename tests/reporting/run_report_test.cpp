/*
 * Pins the text that a run reports, down to spacing and symbols: sizes, the statistics block, the
 * history entry of one file and the closing lines. RunStats carries the counters; statistics_text
 * and end_of_run_lines format it, and RunReport counts completed files into it and tells the
 * reporter when the last is done. history_entry instead works from its arguments, setting the
 * source's ProbeInfo against the JSON record of the output.
 */
#include "reporting/run_report.h"

#include <gtest/gtest.h>

#include "media/probe_record.h"
#include "reporting/run_stats.h"
#include "tests/support/recording_reporter.h"

namespace qev {
namespace {

using nlohmann::json;

TEST(FormatSizeTest, BinaryUnitsWithTwoDecimals) {
  // A unit changes at 1024 of the one below, so 1023 stays in bytes and 1536 / 1024 gives 1.50 KB.
  // Negative sizes scale by magnitude and keep their sign. The LL suffixes keep the shifts by 40
  // and 50 from overflowing an int.
  const struct {
    long long bytes;
    const char* text;
  } cases[] = {
      {0, "0.00 B"},        {1023, "1023.00 B"},    {1024, "1.00 KB"},      {1536, "1.50 KB"}, {-2048, "-2.00 KB"},
      {1048576, "1.00 MB"}, {5LL << 40, "5.00 TB"}, {3LL << 50, "3.00 PB"}, {-1, "-1.00 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(StatisticsTest, FiveLinesWithSignedSavings) {
  RunStats stats;
  // With nothing counted the percentage must come out as 0.00, although the original size it would
  // be divided by is zero.
  EXPECT_EQ(statistics_text(stats),
            "🗂️ Total Files Encoded: 0/0\n⏭️ Total Skipped Files: 0\n💾 Total Original Size: 0.00 B\n"
            "📦 Total Final Size: 0.00 B\n✅ Total Savings: 0.00 B (0.00%)\n");
  // Skipped files leave the total: 4 - 1 gives 2/3. Savings are 1024 - 1536 = -512 bytes, and -512
  // / 1024 is -50.00%.
  stats.total_videos = 4;
  stats.skipped_files = 1;
  stats.completed_videos = 2;
  stats.original_size_total = 1024;
  stats.final_size_total = 1536;  // the output grew
  EXPECT_EQ(statistics_text(stats),
            "🗂️ Total Files Encoded: 2/3\n⏭️ Total Skipped Files: 1\n💾 Total Original Size: 1.00 KB\n"
            "📦 Total Final Size: 1.50 KB\n✅ Total Savings: -512.00 B (-50.00%)\n");
}

TEST(HistoryEntryTest, LinesFromTheSourceProbeAndTheOutputRecord) {
  const ProbeInfo source{"h264", 1920, 1080, 8123456, "mov,mp4,m4a,3gp,3g2,mj2", {}, {}, {}, {}, {}, {}, {},
                         {},     {},   {},   {}};
  const json output = json::parse(R"({
    "streams": [
      {"codec_type": "video", "codec_name": "hevc", "width": 1280, "height": 720},
      {"codec_type": "audio", "codec_name": "aac", "channels": 2},
      {"codec_type": "subtitle", "tags": {"language": "eng"}},
      {"codec_type": "subtitle"}
    ],
    "format": {"bit_rate": "2000999"}
  })");
  // Rates are cut to whole kbps, not rounded: 8123456 gives 8123 and 2000999 gives 2000. The sizes
  // passed below, 2 << 20 and 1 << 20, are 2 and 1 MB.
  const std::string head =
      "clip.mp4:\n  Size: 2.00 MB → 1.00 MB\n  Format: mp4 → mkv\n  Codec: h264 → hevc\n"
      "  Resolution: 1920x1080 → 1280x720\n  Bitrate: 8123 kbps → 2000 kbps\n";
  // The audio stream has no bit_rate, hence Unknown; the second subtitle stream has no language
  // tag, hence und.
  EXPECT_EQ(history_entry("/v/clip.mp4", 2 << 20, 1 << 20, source, output, "mkv", false, HistoryVariant::Queue),
            head + "  Audio: aac @ Unknown kbps 2ch\n  Subtitles: 2 stream(s) [eng, und]\n");

  // The folder-scan variant derives the audio rate from the container and video rates.
  json with_video_rate = output;
  // 2000999 - 1900000 leaves 100999 bits per second for the audio, printed as 100 kbps.
  with_video_rate["streams"][0]["bit_rate"] = "1900000";
  EXPECT_NE(history_entry("/v/clip.mp4", 1, 1, source, with_video_rate, "mkv", false, HistoryVariant::FolderScan)
                .find("  Audio: aac @ 100 kbps 2ch\n"),
            std::string::npos);
  // The flag set to true wins over the record, which still lists an aac stream.
  EXPECT_NE(history_entry("/v/clip.mp4", 1, 1, source, with_video_rate, "mkv", true, HistoryVariant::FolderScan)
                .find("  Audio: Removed\n"),
            std::string::npos);

  // A failed source probe prints None; an output without audio shows it removed.
  const json silent = json::parse(R"({"streams": [{"codec_type": "video", "codec_name": "hevc"}], "format": {}})");
  const std::string entry = history_entry("/v/a.mkv", 1, 1, std::nullopt, silent, "mp4", false, HistoryVariant::Queue);
  EXPECT_NE(entry.find("  Codec: None → hevc\n  Resolution: NonexNone → ?x?\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("  Bitrate: None kbps → Unknown kbps\n  Audio: Removed\n  Subtitles: None\n"), std::string::npos)
      << entry;
}

TEST(HistoryEntryTest, AFailedOutputProbeShowsTheOutputAsUnknown) {
  // The probe of the output gives an empty record when it fails; the entry is
  // whole, with what the output's record would have said unknown.
  const ProbeInfo source{"h264", 1920, 1080, 8123456, "matroska,webm", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  for (const auto variant : {HistoryVariant::Queue, HistoryVariant::FolderScan}) {
    EXPECT_EQ(history_entry("/v/a.mkv", 1, 1, source, json::object(), "mp4", false, variant),
              "a.mkv:\n  Size: 1.00 B → 1.00 B\n  Format: mkv → mp4\n  Codec: h264 → Unknown\n"
              "  Resolution: 1920x1080 → ?x?\n  Bitrate: 8123 kbps → Unknown kbps\n  Audio: Removed\n"
              "  Subtitles: None\n");
  }

  // A record whose values cannot be read still ends with the failure line.
  const json unreadable = json::parse(R"({"streams": [{"codec_type": "subtitle", "tags": {"language": 7}}]})");
  // The number where a language string belongs raises the JSON library's type error while the
  // subtitles are read. Lines finished before it stay, and the error's text takes the place of the
  // Subtitles line.
  const std::string entry = history_entry("/v/a.mkv", 1, 1, source, unreadable, "mp4", false, HistoryVariant::Queue);
  EXPECT_EQ(entry,
            "a.mkv:\n  Size: 1.00 B → 1.00 B\n  Format: mkv → mp4\n  Codec: h264 → Unknown\n"
            "  Resolution: 1920x1080 → ?x?\n  Bitrate: 8123 kbps → Unknown kbps\n  Audio: Removed\n"
            "⚠️ Failed to probe output file: [json.exception.type_error.302] type must be string, but is number\n");
}

TEST(RunReportTest, MarkingTheLastFileCompleteEndsTheRunDisplay) {
  RunStats stats;
  stats.total_videos = 2;
  test::RecordingReporter reporter;
  RunReport report(stats, reporter);
  report.mark_file_complete();
  EXPECT_TRUE(reporter.status().empty());
  report.mark_file_complete();
  EXPECT_EQ(reporter.status(), (std::vector<std::string>{"🎉 All done."}));
  EXPECT_EQ(stats.completed_videos, 2);

  EXPECT_EQ(end_of_run_lines(stats), "\n💾 Total Savings: 0.00 B\n");
  stats.skipped_files = 1;
  stats.skipped_size_total = 2048;
  // With a skipped file counted and one completed, the two skipped lines stand where the savings
  // line was; 2048 bytes print as 2.00 KB.
  stats.completed_videos = 1;
  EXPECT_EQ(end_of_run_lines(stats), "\n⏭ Skipped Files: 1\n🚫 Skipped Total Size: 2.00 KB\n");
}

}  // namespace
}  // namespace qev
