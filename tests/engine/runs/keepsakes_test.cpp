// A source goes only when its output keeps what a person would miss: a film's
// 5.1 sound made stereo by the default "Channels" keeps its source, one
// encoded with all six channels lets it go; chapters come along either way;
// HDR10 metadata and an alpha channel that the encode drops keep it.
// Real ffmpeg; heavy, run once in the normal build.

#include <fstream>

#include "base/process.h"
#include "base/text.h"
#include "tests/support/folder_scan_fixture.h"
#include "tests/support/media.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::count;
using test::FolderScanRunTest;

// 2 s of video with 5.1 sound and two chapters.
void make_surround_clip_with_chapters(const fs::path& target) {
  const fs::path chapters = target.parent_path() / "chapters.txt";
  std::ofstream(chapters) << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n";
  ProcessOptions make;
  make.argv = {"ffmpeg",
               "-v",
               "error",
               "-y",
               "-f",
               "lavfi",
               "-i",
               "testsrc=duration=2:size=160x120:rate=25",
               "-f",
               "lavfi",
               "-i",
               "sine=frequency=440:duration=2",
               "-i",
               chapters.string(),
               "-map",
               "0",
               "-map",
               "1",
               "-map_chapters",
               "2",
               "-c:v",
               "libx264",
               "-preset",
               "ultrafast",
               "-c:a",
               "aac",
               "-ac",
               "6",
               target.string()};
  ASSERT_TRUE(run_process(make).exited_with(0));
  fs::remove(chapters);
}

TEST_F(FolderScanRunTest, ASourceGoesOnlyWithAllItsAudioChannels) {
  const struct {
    const char* channels;
    bool deleted;
  } cases[] = {{"2", false}, {"6", true}};
  settings_.delete_input_file.set(true);
  settings_.output_format.set("mkv");
  settings_.encoder.set("libx264");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    reporter_.clear();
    fs::remove_all(videos_);
    fs::remove_all(dir_ / "videos_converted");
    fs::create_directories(videos_);
    const fs::path source = videos_ / "film.mkv";
    ASSERT_NO_FATAL_FAILURE(make_surround_clip_with_chapters(source));
    const std::optional<ProbeInfo> probed = MediaProbe(ffprobe_, reporter_).ffprobe_info(source.string());
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->keepsakes.audio_channels, 6);
    EXPECT_EQ(probed->keepsakes.chapters, 2);

    settings_.audio_channels.set(c.channels);
    run();
    EXPECT_TRUE(reporter_.status_contains("✅ Done: film.mkv"));
    const auto status = reporter_.status();
    EXPECT_EQ(count(status, "⚠️ Kept input file " + source.string() +
                                ": the output lacks 4 of 6 audio channels (Channels is 2)."),
              c.deleted ? 0U : 1U);
    EXPECT_EQ(count(status, "🗑️ Deleted input file: " + source.string()), c.deleted ? 1U : 0U);
    EXPECT_EQ(fs::exists(source), !c.deleted);
    ProcessOptions chapters;
    chapters.argv = {
        "ffprobe", "-v", "error", "-show_chapters", "-of", "json", (dir_ / "videos_converted/film.mkv").string()};
    const nlohmann::json output = nlohmann::json::parse(run_process(chapters).out, nullptr, false);
    EXPECT_EQ(output.value("chapters", nlohmann::json::array()).size(), 2U);
  }
}

// A 10-bit PQ clip whose stream carries its mastering display and light
// level, in Matroska with its audio ahead of its first video packet; and a
// VP9 clip with alpha, and a Dolby Vision clip. x265 writes the HDR10
// metadata again and its source may go; x264 cannot, and no encode keeps
// alpha or Dolby Vision: those sources stay, and no output claims them.
TEST_F(FolderScanRunTest, HdrMetadataGoesThroughX265AndWhatAnEncodeLosesKeepsItsSource) {
  // What x265 writes into the stream: the primaries and white point in
  // units of 1/50000, the luminance in 1/10000 cd/m².
  const std::string kHdr10Params =
      "log-level=error:hdr10=1:repeat-headers=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
      "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400";
  const MasteringDisplay kDisplay{13250, 34500, 7500, 3000, 34000, 16000, 15635, 16450, 10000000, 1};
  const fs::path hdr_video = dir_ / "hdr-video.mkv";
  ProcessOptions make;
  make.argv = {"ffmpeg",
               "-v",
               "error",
               "-y",
               "-f",
               "lavfi",
               "-i",
               "testsrc=duration=2:size=128x72:rate=25",
               "-pix_fmt",
               "yuv420p10le",
               "-c:v",
               "libx265",
               "-x265-params",
               kHdr10Params,
               "-color_primaries",
               "bt2020",
               "-color_trc",
               "smpte2084",
               "-colorspace",
               "bt2020nc",
               hdr_video.string()};
  ASSERT_TRUE(run_process(make).exited_with(0));
  const fs::path sources = dir_ / "sources";
  fs::create_directories(sources);
  make.argv = {"ffmpeg",
               "-v",
               "error",
               "-y",
               "-f",
               "lavfi",
               "-i",
               "sine=frequency=440:duration=2.5",
               "-itsoffset",
               "0.5",
               "-i",
               hdr_video.string(),
               "-map",
               "0:a",
               "-map",
               "1:v",
               "-c:v",
               "copy",
               "-c:a",
               "aac",
               (sources / "hdr.mkv").string()};
  ASSERT_TRUE(run_process(make).exited_with(0));
  make.argv = {"ffmpeg",
               "-v",
               "error",
               "-y",
               "-f",
               "lavfi",
               "-i",
               "testsrc=duration=2:size=64x64:rate=10",
               "-vf",
               "format=yuva420p",
               "-c:v",
               "libvpx-vp9",
               (sources / "alpha.webm").string()};
  ASSERT_TRUE(run_process(make).exited_with(0));

  MediaProbe probe(ffprobe_, reporter_);
  const std::optional<ProbeInfo> hdr = probe.ffprobe_info((sources / "hdr.mkv").string());
  ASSERT_TRUE(hdr);
  EXPECT_TRUE(hdr->keepsakes.wide_range);
  EXPECT_TRUE(hdr->keepsakes.hdr10) << "the first video frame was not read";
  EXPECT_EQ(hdr->mastering_display, kDisplay);
  EXPECT_EQ(hdr->light_level, (ContentLightLevel{1000, 400}));
  fs::copy_file(test::media("dovi.mp4"), sources / "dovi.mp4");
  const std::optional<ProbeInfo> alpha = probe.ffprobe_info((sources / "alpha.webm").string());
  ASSERT_TRUE(alpha);
  EXPECT_TRUE(alpha->keepsakes.alpha);

  settings_.delete_input_file.set(true);
  settings_.output_format.set("mkv");
  for (const char* encoder : {"libx265", "libx264"}) {
    SCOPED_TRACE(encoder);
    const bool x265 = std::string(encoder) == "libx265";
    reporter_.clear();
    fs::remove_all(videos_);
    fs::remove_all(dir_ / "videos_converted");
    fs::copy(sources, videos_);
    settings_.encoder.set(encoder);
    run();
    const auto status = reporter_.status();
    EXPECT_EQ(count(status, "✅ Done: hdr.mkv"), 1U);
    EXPECT_EQ(count(status,
                    "⚠️ Kept input file " + (videos_ / "hdr.mkv").string() + ": the output lacks HDR10 metadata."),
              x265 ? 0U : 1U);
    EXPECT_EQ(fs::exists(videos_ / "hdr.mkv"), !x265);
    EXPECT_EQ(count(status, "⚠️ Kept input file " + (videos_ / "alpha.webm").string() +
                                ": the output lacks an alpha channel."),
              1U);
    EXPECT_TRUE(fs::exists(videos_ / "alpha.webm"));
    EXPECT_EQ(count(status, "⚠️ Kept input file " + (videos_ / "dovi.mp4").string() +
                                ": the output lacks Dolby Vision metadata."),
              1U);
    EXPECT_TRUE(fs::exists(videos_ / "dovi.mp4"));
    // Neither output claims what it does not carry.
    for (const char* name : {"alpha.mkv", "dovi.mkv"}) {
      ProcessOptions claims;
      claims.argv = {"ffprobe",
                     "-v",
                     "error",
                     "-show_entries",
                     "stream_tags:stream_side_data=side_data_type",
                     "-of",
                     "json",
                     (dir_ / "videos_converted" / name).string()};
      const ProcessResult said = run_process(claims);
      ASSERT_TRUE(said.exited_with(0)) << name;
      EXPECT_EQ(to_lower_ascii(said.out).find("alpha_mode"), std::string::npos) << name;
      EXPECT_EQ(said.out.find("DOVI"), std::string::npos) << name;
    }

    // What a player reads: the colour, the depth, and the metadata in the stream.
    const std::string output = (dir_ / "videos_converted/hdr.mkv").string();
    const std::optional<ProbeInfo> converted = probe.ffprobe_info(output);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->colour.transfer, "smpte2084");
    EXPECT_EQ(converted->colour.primaries, "bt2020");
    EXPECT_EQ(converted->colour.matrix, "bt2020nc");
    EXPECT_EQ(converted->colour.pix_fmt, "yuv420p10le");
    EXPECT_EQ(converted->mastering_display, x265 ? std::optional(kDisplay) : std::nullopt);
    EXPECT_EQ(converted->light_level, x265 ? std::optional(ContentLightLevel{1000, 400}) : std::nullopt);
  }
}

}  // namespace
}  // namespace qev
