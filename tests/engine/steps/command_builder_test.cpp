/*
 * Checks the ffmpeg argument lists built for an encode, mostly by comparing whole command lines
 * with tables of expected text. A case alters default options, turns probed streams into a
 * selection where it needs one, and passes both to the full builder, which also reports to a
 * recording reporter, and to the reduced builder, which leaves external subtitles out. As the
 * order of words matters to ffmpeg, a changed order fails a case as surely as a changed value.
 * Further tests cover cover names, container limits and path escaping, and the last one runs the
 * real ffmpeg on subtitle files with awkward names.
 */
#include "engine/steps/command_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/process.h"
#include "engine/steps/covers.h"
#include "tests/support/media.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

using Args = std::vector<std::string>;

// Splits at each single blank and knows no quoting, so expected text must not hold an argument
// with a blank in it. Two blanks in a row would give an empty word, while one at the very end adds
// nothing.
Args words(const std::string& text) {
  Args out;
  size_t start = 0;
  while (start < text.size()) {
    // The last word has no blank after it: find() then gives npos, which min() cuts to the text's
    // size. For "a b" the ends are 1 and 3, start becomes 4, and the loop stops.
    const size_t end = std::min(text.find(' ', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The options are the only source of the container: the output path stays /v_out/a.mp4 even in the
// mkv, webm and avi cases, and the subtitle codec still follows output_format. To add a case,
// write the reduced text only if it differs from the full one.
TEST(CommandBuilderTest, FullAndReducedFormsForEachChoice) {
  const struct {
    const char* name;
    // Applied to freshly made options, so a case names just what differs from the defaults, and
    // the "defaults" row pins those defaults for all the others.
    std::function<void(EncodeOptions&)> change;
    SubtitlePlan subtitles;
    const char* full;     // the full form, words split at blanks
    const char* reduced;  // nullptr: the same as the full form
  } cases[] = {
      {"defaults",
       [](EncodeOptions&) {},
       {},
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 "
       "-ac 2 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /v_out/a.mp4",
       nullptr},
      {"audio removed, filters chosen",
       [](EncodeOptions& o) {
         // Removing the audio beats both filters: -an stands alone, with no -af, no audio codec
         // and no -map 0:a?. An audio filter left in would refer to a stream the output does not
         // have.
         o.remove_audio = true;
         o.normalize_audio = true;
         o.audio_volume = 1.5;
       },
       {},
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -c:v libx265 -preset fast -crf 22 -an -fps_mode passthrough -enc_time_base:v "
       "-1 -map_metadata 0 /v_out/a.mp4",
       nullptr},
      {"normalise and volume",
       [](EncodeOptions& o) {
         // Both filters share a single -af, loudnorm first. In the other order loudnorm would
         // level out the chosen volume again.
         o.normalize_audio = true;
         o.audio_volume = 1.5;
       },
       {},
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 "
       "-ac 2 -af loudnorm,volume=1.5 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /v_out/a.mp4",
       nullptr},
      {"volume alone",
       [](EncodeOptions& o) { o.audio_volume = 0.5; },
       {},
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 "
       "-ac 2 -af volume=0.5 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /v_out/a.mp4",
       nullptr},
      {"scale, frame rate, other codecs",
       [](EncodeOptions& o) {
         // A chosen rate replaces the whole timing group: -r 29.97 stands where -fps_mode
         // passthrough and -enc_time_base:v -1 would be.
         o.resolution = "1280x720";
         o.framerate = "29.97";
         o.encoder = "libx264";
         o.preset = "slow";
         o.crf = 27;
         o.audio_codec = "opus";
         o.audio_bitrate = "128k";
         o.sample_rate = "44100";
         o.audio_channels = "6";
       },
       {},
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -c:v libx264 -preset slow -crf 27 -c:a opus -b:a 128k -ar 44100 "
       "-ac 6 -vf scale=1280x720 -r 29.97 -map_metadata 0 /v_out/a.mp4",
       nullptr},
      {"remove subtitles",
       [](EncodeOptions& o) { o.subtitle_mode = SubtitleMode::Remove; },
       {},
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 "
       "-ac 2 -fps_mode passthrough -enc_time_base:v -1 -sn -map_metadata 0 /v_out/a.mp4",
       nullptr},
      {"embed two into mkv",
       [](EncodeOptions& o) {
         // Input 0 is the source, so the external files count from 1 while the output's subtitle
         // streams count from 0: /v/a.en.srt, the second file, is input 2 and becomes s:1. Each
         // -sub_charenc must stand before the -i it belongs to. The reduced form drops the inputs
         // together with their maps.
         o.subtitle_mode = SubtitleMode::Embed;
         o.output_format = "mkv";
       },
       {{{"/v/a.srt", "und", "a"}, {"/v/a.en.srt", "eng", "a.en"}}, 2, std::nullopt},
       "ffmpeg -y -i /v/a.mkv -sub_charenc UTF-8 -i /v/a.srt -sub_charenc UTF-8 -i /v/a.en.srt -map 0:v:0? -map 0:a? "
       "-map 1:s:0? -c:s:0 srt -metadata:s:s:0 language=und -metadata:s:s:0 title=a "
       "-map 2:s:0? -c:s:1 srt -metadata:s:s:1 language=eng -metadata:s:s:1 title=a.en "
       "-c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 -ac 2 -fps_mode passthrough -enc_time_base:v -1 "
       "-map_metadata 0 /v_out/a.mp4",
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 "
       "-ac 2 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /v_out/a.mp4"},
      {"embed into mp4",
       [](EncodeOptions& o) { o.subtitle_mode = SubtitleMode::Embed; },
       {{{"/v/a.srt", "und", "a"}}, 1, std::nullopt},
       "ffmpeg -y -i /v/a.mkv -sub_charenc UTF-8 -i /v/a.srt -map 0:v:0? -map 0:a? "
       "-map 1:s:0? -c:s:0 mov_text -metadata:s:s:0 language=und -metadata:s:s:0 title=a "
       "-c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 -ac 2 -fps_mode passthrough -enc_time_base:v -1 "
       "-map_metadata 0 /v_out/a.mp4",
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 "
       "-ac 2 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /v_out/a.mp4"},
      {"embed into webm",
       [](EncodeOptions& o) {
         // Text subtitles become webvtt here, as against srt in mkv and mov_text in mp4. The
         // default libx265 stays in the command although webm cannot hold it: the builder does not
         // judge that, container_can_hold() does.
         o.subtitle_mode = SubtitleMode::Embed;
         o.output_format = "webm";
       },
       {{{"/v/a.srt", "und", "a"}}, 1, std::nullopt},
       "ffmpeg -y -i /v/a.mkv -sub_charenc UTF-8 -i /v/a.srt -map 0:v:0? -map 0:a? "
       "-map 1:s:0? -c:s:0 webvtt -metadata:s:s:0 language=und -metadata:s:s:0 title=a "
       "-c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 -ac 2 -fps_mode passthrough -enc_time_base:v -1 "
       "-map_metadata 0 /v_out/a.mp4",
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 "
       "-ac 2 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /v_out/a.mp4"},
      {"embed into avi: nothing embedded",
       [](EncodeOptions& o) {
         // With no text subtitle format for avi, the .srt is not even opened as an input, so both
         // forms are the same. The avi command also lacks -enc_time_base, as the timing test below
         // shows on its own.
         o.subtitle_mode = SubtitleMode::Embed;
         o.output_format = "avi";
       },
       {{{"/v/a.srt", "und", "a"}}, 1, std::nullopt},
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 "
       "-ac 2 -fps_mode passthrough -map_metadata 0 /v_out/a.mp4",
       nullptr},
      {"burn with scale",
       [](EncodeOptions& o) {
         // Scaling comes first in the one -vf chain, so the text is drawn at the output's size.
         // The reduced form loses the subtitles filter but keeps the scale.
         o.subtitle_mode = SubtitleMode::Burn;
         o.resolution = "1280x720";
       },
       {{}, 0, std::string("/v/movie.srt")},
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 "
       "-ac 2 -vf scale=1280x720,subtitles=filename=/v/movie.srt -fps_mode passthrough -enc_time_base:v -1 "
       "-map_metadata 0 /v_out/a.mp4",
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 "
       "-ac 2 -vf scale=1280x720 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /v_out/a.mp4"},
  };
  for (const auto& c : cases) {
    EncodeOptions o;
    c.change(o);
    test::RecordingReporter reporter;
    EXPECT_EQ(build_full_command("ffmpeg", "/v/a.mkv", "/v_out/a.mp4", o, c.subtitles, reporter), words(c.full))
        << c.name;
    EXPECT_EQ(build_reduced_command("ffmpeg", "/v/a.mkv", "/v_out/a.mp4", o), words(c.reduced ? c.reduced : c.full))
        << c.name;
    // The command is the last thing the full builder logs, after any lines on subtitles. The
    // reduced builder gets no reporter, so its call just before cannot have added a line.
    EXPECT_EQ(reporter.debug_lines().back(), std::string("Running FFmpeg command: ") + c.full) << c.name;
  }
}

// The source's own streams beyond its first video, chosen from its probe: by
// index, before any external track, whose output indices follow them.
TEST(CommandBuilderTest, SourceStreamsAreMappedByIndexBeforeExternalTracks) {
  // A rate of 0 also gives 0 channels, which is how an audio stream without data looks here; a
  // positive rate gives two channels.
  const auto stream = [](long long index, const char* type, const char* codec, long long rate = 0) {
    StreamInfo s;
    s.index = index;
    s.type = type;
    s.codec = codec;
    s.sample_rate = rate;
    s.channels = rate > 0 ? 2 : 0;
    return s;
  };
  // Holds a text subtitle, a picture subtitle and a font, which the containers treat differently:
  // mkv can copy all three, while mp4 can take just the text one, converted.
  const std::vector<StreamInfo> mkv{stream(0, "video", "h264"), stream(1, "audio", "aac", 48000),
                                    stream(2, "subtitle", "subrip"), stream(3, "subtitle", "hdmv_pgs_subtitle"),
                                    stream(4, "attachment", "ttf")};
  // Audio stream 1 has neither rate nor channels. The expected command therefore names the good
  // one, -map 0:2, in place of the catch-all -map 0:a?, which would bring in the empty stream too.
  const std::vector<StreamInfo> ts{stream(0, "video", "h264"), stream(1, "audio", "aac"),
                                   stream(2, "audio", "ac3", 48000)};
  // A single external track, so its output index equals the number of subtitle streams kept from
  // the source.
  const SubtitlePlan external{{{"/v/a.fr.srt", "fra", "a.fr"}}, 1, std::nullopt};
  const std::string tail = "-c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 -ac 2 ";
  const struct {
    const char* name;
    std::vector<StreamInfo> streams;
    std::function<void(EncodeOptions&)> change;
    SubtitlePlan subtitles;
    std::string full;
    std::string reduced;
  } cases[] = {
      {"keeping off: as without a probe",
       mkv,
       [](EncodeOptions& o) { o.output_format = "mkv"; },
       {},
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? " + tail +
           "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mkv",
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? " + tail +
           "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mkv"},
      {"mkv keeps all, copied, then the external track as subtitle 2", mkv,
       [](EncodeOptions& o) {
         // Source streams 2 and 3 become s:0 and s:1, so the external track must be s:2 in its
         // map, codec and tags alike. The reduced form still carries the source's own subtitles
         // and font; the external file alone goes.
         o.output_format = "mkv";
         o.keep_subtitle_streams = true;
         o.subtitle_mode = SubtitleMode::Embed;
       },
       external,
       "ffmpeg -y -i /v/a.mkv -sub_charenc UTF-8 -i /v/a.fr.srt -map 0:v:0? -map 0:a? -map 0:2 -c:s:0 copy "
       "-map 0:3 -c:s:1 copy -map 0:4 -c:t copy -map 1:s:0? -c:s:2 srt -metadata:s:s:2 language=fra "
       "-metadata:s:s:2 title=a.fr " +
           tail + "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mkv",
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -map 0:2 -c:s:0 copy -map 0:3 -c:s:1 copy -map 0:4 -c:t copy " +
           tail + "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mkv"},
      {"mp4 keeps the text one as mov_text, then the external track as subtitle 1", mkv,
       [](EncodeOptions& o) {
         // No format is set, so the default, mp4, applies. The picture subtitle (stream 3) and the
         // font (stream 4) are left out, which moves the external track up to s:1.
         o.keep_subtitle_streams = true;
         o.subtitle_mode = SubtitleMode::Embed;
       },
       external,
       "ffmpeg -y -i /v/a.mkv -sub_charenc UTF-8 -i /v/a.fr.srt -map 0:v:0? -map 0:a? -map 0:2 -c:s:0 mov_text "
       "-map 1:s:0? -c:s:1 mov_text -metadata:s:s:1 language=fra -metadata:s:s:1 title=a.fr " +
           tail + "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mkv",
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -map 0:2 -c:s:0 mov_text " + tail +
           "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mkv"},
      {"mode remove wins",
       mkv,
       [](EncodeOptions& o) {
         // Remove is stronger than keeping: no subtitle or attachment is mapped, and -sn is
         // written as well. Both forms carry -sn, since it does not depend on external files.
         o.keep_subtitle_streams = true;
         o.subtitle_mode = SubtitleMode::Remove;
       },
       {},
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? " + tail +
           "-fps_mode passthrough -enc_time_base:v -1 -sn -map_metadata 0 /o/a.mkv",
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? " + tail +
           "-fps_mode passthrough -enc_time_base:v -1 -sn -map_metadata 0 /o/a.mkv"},
      {"audio without data left out",
       ts,
       [](EncodeOptions&) {},
       {},
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:2 " + tail +
           "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mkv",
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:2 " + tail +
           "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mkv"},
      {"audio without data and audio removed",
       ts,
       [](EncodeOptions& o) { o.remove_audio = true; },
       {},
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -c:v libx265 -preset fast -crf 22 -an -fps_mode passthrough -enc_time_base:v "
       "-1 -map_metadata 0 /o/a.mkv",
       "ffmpeg -y -i /v/a.mkv -map 0:v:0? -c:v libx265 -preset fast -crf 22 -an -fps_mode passthrough -enc_time_base:v "
       "-1 -map_metadata 0 /o/a.mkv"},
  };
  for (const auto& c : cases) {
    EncodeOptions o;
    c.change(o);
    // The selection depends on the options as well as the streams, so it is made after the case's
    // change and from the same options the builders get. Made earlier, it would miss
    // keep_subtitle_streams and the format.
    const StreamSelection selection = select_source_streams(c.streams, o);
    test::RecordingReporter reporter;
    EXPECT_EQ(join_command(build_full_command("ffmpeg", "/v/a.mkv", "/o/a.mkv", o, c.subtitles, reporter, selection)),
              c.full)
        << c.name;
    EXPECT_EQ(join_command(build_reduced_command("ffmpeg", "/v/a.mkv", "/o/a.mkv", o, selection)), c.reduced) << c.name;
    if (!c.subtitles.valid_embeds.empty()) {
      // Kept source subtitles take the first output indices. In the mkv case two are carried, so
      // the log must say output:s:2; in the mp4 case one is, so it must say output:s:1.
      const std::size_t carried = selection.subtitles.size();
      EXPECT_TRUE(reporter.debug_contains(fmt::format("📌 Mapping input 1:s:0 → output:s:{}", carried))) << c.name;
      // Counts the external tracks alone: 1 in both cases, whatever the source's own streams add.
      EXPECT_EQ(embedded_external_tracks(o, c.subtitles), 1U) << c.name;
    }
  }
}

// The frame timing and the tags end every command: a chosen rate or the
// source's own frame times, and every key of a phone's mp4 only where the
// container would otherwise drop it.
TEST(CommandBuilderTest, TimingAndTagsForEachRateContainerAndSource) {
  const struct {
    const char* name;
    // Without a value the source's own frame times are kept.
    std::optional<std::string> framerate;
    const char* format;
    // Stands for a source that carries QuickTime keys. The flag adds -movflags use_metadata_tags
    // for mp4 and mov, in either letter case, and changes nothing for mkv or webm.
    bool quicktime_keys;
    const char* last;  // the words before the output path, after the audio's
    // Has a default so that the rows without alpha can leave it out; the last row alone sets it.
    bool alpha = false;
  } cases[] = {
      {"Original into mp4", std::nullopt, "mp4", false, "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0"},
      {"a chosen rate into mp4", "30", "mp4", false, "-r 30 -map_metadata 0"},
      {"QuickTime keys into mp4", std::nullopt, "mp4", true,
       "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 -movflags use_metadata_tags"},
      {"QuickTime keys into mov at a chosen rate", "25", "mov", true,
       "-r 25 -map_metadata 0 -movflags use_metadata_tags"},
      {"QuickTime keys into MP4 written in capitals", std::nullopt, "MP4", true,
       "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 -movflags use_metadata_tags"},
      {"QuickTime keys into mkv, which keeps every tag", std::nullopt, "mkv", true,
       "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0"},
      {"QuickTime keys into webm", "24", "webm", true, "-r 24 -map_metadata 0"},
      {"no keys into mov", std::nullopt, "mov", false, "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0"},
      {"Original into avi, which counts frames in ticks of its rate", std::nullopt, "avi", false,
       "-fps_mode passthrough -map_metadata 0"},
      {"Original into flv", std::nullopt, "flv", false, "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0"},
      {"an alpha source into webm, its alpha_mode tag dropped", "10", "webm", false,
       "-r 10 -map_metadata 0 -metadata:s:v:0 alpha_mode=", true},
  };
  // Fixed for every row: rate, container and metadata may change just what follows the audio
  // options. Even the webm rows keep libx265 and aac, as the builder writes the encoders it was
  // given.
  const std::string head =
      "ffmpeg -y -i /v/a.mp4 -map 0:v:0? -map 0:a? -c:v libx265 -preset fast -crf 22 -c:a aac -b:a 96k -ar 48000 "
      "-ac 2 ";
  for (const auto& c : cases) {
    EncodeOptions o;
    o.framerate = c.framerate;
    o.output_format = c.format;
    SourceMetadata metadata;
    metadata.quicktime_keys = c.quicktime_keys;
    metadata.alpha = c.alpha;
    // One text serves both forms, because no row has external subtitles. The neutral name a.out
    // leaves output_format as the sole hint of the container.
    const std::string expected = head + c.last + " /o/a.out";
    test::RecordingReporter reporter;
    EXPECT_EQ(join_command(build_full_command("ffmpeg", "/v/a.mp4", "/o/a.out", o, {}, reporter, {}, metadata)),
              expected)
        << c.name;
    EXPECT_EQ(join_command(build_reduced_command("ffmpeg", "/v/a.mp4", "/o/a.out", o, {}, metadata)), expected)
        << c.name;
  }
}

// A cover picture: copied as a picture stream into mp4, whose film alone is
// scaled; attached into mkv after the source's own attachments; left out of
// mov. With one, the film is the first video that is no picture.
TEST(CommandBuilderTest, CoverPicturesAreCopiedOrAttachedAndNeverTakenForTheFilm) {
  // Audio and attachment get the codec h264 as well, so type and the picture flag are what tells
  // the streams apart. The rate and channels keep the audio from counting as a stream without
  // data.
  const auto stream = [](long long index, const char* type, bool picture = false) {
    StreamInfo s;
    s.index = index;
    s.type = type;
    s.codec = picture ? "mjpeg" : "h264";
    s.attached_pic = picture;
    s.sample_rate = 48000;
    s.channels = 2;
    return s;
  };
  // The cover ahead of the film, as a file may list them.
  const std::vector<StreamInfo> streams{stream(0, "video", true), stream(1, "video"), stream(2, "audio"),
                                        stream(3, "attachment")};
  const std::string audio = "-c:a aac -b:a 96k -ar 48000 -ac 2 ";
  const struct {
    const char* name;
    const char* format;
    // Keeps the source's font in the mkv case. The font is then attachment t:0, so the cover must
    // take its mimetype as t:1; a wrong index would put the cover's type on the font.
    bool keep_streams;
    // Pictures already written to disk, which a Matroska output takes through -attach. For mp4 the
    // list is empty, since there the picture is mapped straight from the source as 0:0.
    std::vector<CoverFile> extracted;
    // 0:V:0? with a capital V passes over attached pictures, so it finds the film at index 1
    // although the cover is listed first. In mp4 the copied cover is a second video stream, and a
    // copied stream cannot be filtered; hence -filter:v:0, which reaches the film alone, where the
    // other cases use -vf.
    std::string full;
    std::string reduced;
  } cases[] = {
      {"mp4",
       "mp4",
       false,
       {},
       "ffmpeg -y -i /v/a.mkv -map 0:V:0? -map 0:a? -map 0:0 -c:v libx265 -preset fast -crf 22 -c:v:1 copy "
       "-disposition:v:1 attached_pic " +
           audio + "-filter:v:0 scale=1280x720 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mp4",
       "ffmpeg -y -i /v/a.mkv -map 0:V:0? -map 0:a? -map 0:0 -c:v libx265 -preset fast -crf 22 -c:v:1 copy "
       "-disposition:v:1 attached_pic " +
           audio + "-filter:v:0 scale=1280x720 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mp4"},
      {"mkv with the font kept",
       "mkv",
       true,
       {{"/tmp/c/cover.jpg", "image/jpeg"}},
       "ffmpeg -y -i /v/a.mkv -map 0:V:0? -map 0:a? -map 0:3 -c:t copy -attach /tmp/c/cover.jpg -metadata:s:t:1 "
       "mimetype=image/jpeg -c:v libx265 -preset fast -crf 22 " +
           audio + "-vf scale=1280x720 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mp4",
       "ffmpeg -y -i /v/a.mkv -map 0:V:0? -map 0:a? -map 0:3 -c:t copy -attach /tmp/c/cover.jpg -metadata:s:t:1 "
       "mimetype=image/jpeg -c:v libx265 -preset fast -crf 22 " +
           audio + "-vf scale=1280x720 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mp4"},
      {"mov",
       "mov",
       false,
       {},
       "ffmpeg -y -i /v/a.mkv -map 0:V:0? -map 0:a? -c:v libx265 -preset fast -crf 22 " + audio +
           "-vf scale=1280x720 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mp4",
       "ffmpeg -y -i /v/a.mkv -map 0:V:0? -map 0:a? -c:v libx265 -preset fast -crf 22 " + audio +
           "-vf scale=1280x720 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeOptions o;
    o.output_format = c.format;
    o.keep_subtitle_streams = c.keep_streams;
    o.resolution = "1280x720";
    StreamSelection selection = select_source_streams(streams, o);
    // True for mov as well, where no cover is written: the flag tells that the source has a film
    // and a cover, and so the film must be chosen with 0:V:0? even when the picture is dropped.
    EXPECT_TRUE(selection.covers_in_source);
    // Set by hand in place of extracting the pictures, and after the selection is made, because
    // the assignment above replaces the whole object.
    selection.cover_files = c.extracted;
    test::RecordingReporter reporter;
    EXPECT_EQ(join_command(build_full_command("ffmpeg", "/v/a.mkv", "/o/a.mp4", o, {}, reporter, selection)), c.full);
    EXPECT_EQ(join_command(build_reduced_command("ffmpeg", "/v/a.mkv", "/o/a.mp4", o, selection)), c.reduced);
  }
  // Music with its sleeve has no film: its picture stays its video, as before.
  EncodeOptions o;
  // The picture is the sole video stream. Chosen with 0:V:0? it would be passed over and the
  // output would have no video, so the plain 0:v:0? is expected.
  const StreamSelection sleeve = select_source_streams({stream(0, "audio"), stream(1, "video", true)}, o);
  EXPECT_FALSE(sleeve.covers_in_source);
  EXPECT_TRUE(sleeve.picture_covers.empty());
  EXPECT_EQ(join_command(build_reduced_command("ffmpeg", "/v/a.mp4", "/o/a.mp4", o, sleeve)),
            "ffmpeg -y -i /v/a.mp4 -map 0:v:0? -map 0:a? -c:v libx265 -preset fast -crf 22 " + audio +
                "-fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mp4");
}

// What a cover is called and said to be in a Matroska output: the source's
// own name without any folder of it, or one made from its codec.
TEST(CommandBuilderTest, ACoverKeepsItsNameAndTypeButNoFolder) {
  const struct {
    const char* filename;
    const char* mimetype;
    const char* codec;
    // Counts from 0 and matters when a name has to be made up: 0 gives "cover", 1 gives "cover2",
    // so that two nameless covers do not get the same name.
    std::size_t number;
    const char* name;
    const char* type;
  } cases[] = {
      {"cover.jpg", "image/jpeg", "mjpeg", 0, "cover.jpg", "image/jpeg"},
      {"../../home/me/.bashrc", "image/png", "png", 0, ".bashrc", "image/png"},
      {"/", "", "png", 0, "cover.png", "image/png"},
      {"", "application/octet-stream", "mjpeg", 1, "cover2.jpg", "image/jpeg"},
      {"..", "", "webp", 0, "cover.webp", "image/webp"},
  };
  // The name is cut to its last part: "../../home/me/.bashrc" gives ".bashrc". Where nothing
  // usable is left, as with "/", ".." or an empty name, it is built from the codec: png gives
  // cover.png, mjpeg gives .jpg. A type that is missing or is no image type, such as
  // application/octet-stream, also comes from the codec.
  for (const auto& c : cases) {
    StreamInfo cover;
    cover.type = "video";
    cover.attached_pic = true;
    cover.filename = c.filename;
    cover.mimetype = c.mimetype;
    cover.codec = c.codec;
    EXPECT_EQ(cover_file_name(cover, c.number), c.name) << c.filename;
    EXPECT_EQ(cover_mimetype(cover), c.type) << c.filename;
  }
}

// A PQ or HLG picture has its colour named again, and libx265 writes its
// HDR10 metadata into the stream; an SDR source's command is unchanged.
TEST(CommandBuilderTest, WideRangeSourcesKeepTheirColourAndHdr10Metadata) {
  // In order: primaries, transfer, matrix, range and pixel format. The first four return as
  // -color_primaries, -color_trc, -colorspace and -color_range; the pixel format does not appear
  // in the command.
  const PictureColour pq{"bt2020", "smpte2084", "bt2020nc", "tv", "yuv420p10le"};
  // Pairs for green, blue, red and the white point, then the highest and lowest luminance, in the
  // order in which x265's master-display string takes them. All ten numbers go through unscaled.
  const MasteringDisplay display{13250, 34500, 7500, 3000, 34000, 16000, 15635, 16450, 10000000, 1};
  const std::string pq_colour = "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -color_range tv";
  const struct {
    const char* name;
    const char* encoder;
    // The transfer decides whether anything is written: the SDR row has mastering data too, yet
    // its command gains nothing. A range of "unknown", as in the HLG row, leaves -color_range out
    // rather than passing the word on.
    PictureColour colour;
    // Each of the two optional values adds its own part of -x265-params. With the light level
    // alone there is no master-display, and its 0 is written as it stands: max-cll=600,0.
    std::optional<MasteringDisplay> display;
    std::optional<ContentLightLevel> light;
    std::string video;  // what follows -crf 22
  } cases[] = {
      {"PQ with both into x265", "libx265", pq, display, ContentLightLevel{1000, 400},
       "-x265-params hdr10=1:repeat-headers=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)"
       "WP(15635,16450)L(10000000,1):max-cll=1000,400 " +
           pq_colour},
      {"PQ with the light level alone", "libx265", pq, std::nullopt, ContentLightLevel{600, 0},
       "-x265-params hdr10=1:repeat-headers=1:max-cll=600,0 " + pq_colour},
      {"PQ into x264, which cannot write it", "libx264", pq, display, ContentLightLevel{1000, 400}, pq_colour},
      {"HLG without HDR10 metadata",
       "libx265",
       {"bt2020", "arib-std-b67", "bt2020nc", "unknown", "yuv420p10le"},
       std::nullopt,
       std::nullopt,
       "-color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc"},
      {"SDR", "libx265", {"bt709", "bt709", "bt709", "tv", "yuv420p"}, display, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeOptions o;
    o.encoder = c.encoder;
    SourceMetadata metadata;
    metadata.colour = c.colour;
    metadata.mastering_display = c.display;
    metadata.light_level = c.light;
    // The blank belongs to the added words, so that an empty addition leaves a single blank before
    // -c:a. Without this the SDR text would hold two blanks and never match.
    const std::string video = c.video.empty() ? "" : c.video + " ";
    test::RecordingReporter reporter;
    EXPECT_EQ(
        join_command(build_full_command("ffmpeg", "/v/a.mkv", "/o/a.mkv", o, {}, reporter, {}, metadata)),
        fmt::format("ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -c:v {} -preset fast -crf 22 {}-c:a aac -b:a 96k "
                    "-ar 48000 -ac 2 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mkv",
                    c.encoder, video));
    EXPECT_EQ(
        join_command(build_reduced_command("ffmpeg", "/v/a.mkv", "/o/a.mkv", o, {}, metadata)),
        fmt::format("ffmpeg -y -i /v/a.mkv -map 0:v:0? -map 0:a? -c:v {} -preset fast -crf 22 {}-c:a aac -b:a 96k "
                    "-ar 48000 -ac 2 -fps_mode passthrough -enc_time_base:v -1 -map_metadata 0 /o/a.mkv",
                    c.encoder, video));
  }
}

// One options object is changed from step to step, so the steps depend on their order: the format
// set to flv stays for the remove and burn steps, whatever their output path says. Each step has
// its own reporter, which keeps earlier lines out of its checks.
TEST(CommandBuilderTest, FullFormReportsWhatItDoesWithSubtitles) {
  EncodeOptions o;
  o.subtitle_mode = SubtitleMode::Embed;
  o.output_format = "mkv";
  test::RecordingReporter embed;
  // The plan lists one file but gives 2 as its count, which shows where the summary line gets its
  // number: "Embedded 2" comes from the count, not from the length of the list.
  build_full_command("ffmpeg", "/v/a.mkv", "/o/a.mkv", o, {{{"/v/a.en.srt", "eng", "a.en"}}, 2, std::nullopt}, embed);
  EXPECT_EQ(embed.status(), (std::vector<std::string>{"📎 Embedding subtitle: a.en.srt"}));
  EXPECT_TRUE(embed.debug_contains("📌 Mapping input 1:s:0 → output:s:0"));
  EXPECT_TRUE(embed.debug_contains("📎 Embedded 2 external .srt file(s) as soft subtitles."));

  // From here on flv refuses the text subtitle: the user is warned once in the status log, and the
  // summary must not repeat the plan's count of 1.
  o.output_format = "flv";
  test::RecordingReporter flv;
  build_full_command("ffmpeg", "/v/a.mkv", "/o/a.flv", o, {{{"/v/a.en.srt", "eng", "a.en"}}, 1, std::nullopt}, flv);
  // An assertion that stops the test, since the next line reads element 0, which an empty list
  // does not have.
  ASSERT_EQ(flv.status().size(), 1U);
  EXPECT_TRUE(flv.status()[0].starts_with("⚠️ flv cannot hold text subtitles"));
  // Nothing was embedded, and the debug log does not say otherwise.
  EXPECT_TRUE(flv.debug_contains("ℹ️ No external subtitles embedded."));
  EXPECT_FALSE(flv.debug_contains("📎 Embedded"));

  o.subtitle_mode = SubtitleMode::Remove;
  test::RecordingReporter remove;
  build_full_command("ffmpeg", "/v/a.mkv", "/o/a.mkv", o, {}, remove);
  EXPECT_EQ(remove.status(), (std::vector<std::string>{"🛑 Removing all existing subtitles"}));
  EXPECT_TRUE(remove.debug_contains("🛑 Subtitles: All subtitles will be removed (-sn)"));
  EXPECT_TRUE(remove.debug_contains("ℹ️ No external subtitles embedded."));

  o.subtitle_mode = SubtitleMode::Burn;
  test::RecordingReporter burn;
  // The name holds a quote, a blank and brackets. The status line must show it as the user knows
  // it, without its folder, while the debug line shows the escaped path that ffmpeg is given.
  build_full_command("ffmpeg", "/v/a.mkv", "/o/a.mkv", o, {{}, 0, std::string("/v/it's a [test].srt")}, burn);
  EXPECT_EQ(burn.status(), (std::vector<std::string>{"🔥 Burning subtitle: it's a [test].srt"}));
  EXPECT_TRUE(burn.debug_contains("🔥 Burned subtitle added via -vf: " + escape_filter_path("/v/it's a [test].srt")));
}

// ffmpeg reads a leading "-" as an option and "pipe:" as a protocol. A "./" in front makes either
// a plain file name and still points to the same file.
TEST(CommandBuilderTest, EveryPathIsAnArgumentNoToolTakesForAnOption) {
  // Relative names that look like options or protocols are written as paths;
  // absolute ones as they are.
  EncodeOptions o;
  o.subtitle_mode = SubtitleMode::Embed;
  o.output_format = "mkv";
  test::RecordingReporter reporter;
  const SubtitlePlan embed{{{"-a.en.srt", "eng", "-a.en"}}, 1, std::nullopt};
  Args full = build_full_command("ffmpeg", "-a.mkv", "pipe:1.mkv", o, embed, reporter);
  // Counted over the whole command, as the place of an input shifts with the options before it.
  // Exactly one match also rules out the path being written twice.
  EXPECT_EQ(std::count(full.begin(), full.end(), "./-a.mkv"), 1) << join_command(full);
  EXPECT_EQ(std::count(full.begin(), full.end(), "./-a.en.srt"), 1) << join_command(full);
  EXPECT_EQ(full.back(), "./pipe:1.mkv");
  const Args reduced = build_reduced_command("ffmpeg", "-a.mkv", "/o/-a.mkv", o);
  // Index 3 is the input: the reduced form begins with the program, -y and -i.
  EXPECT_EQ(reduced[3], "./-a.mkv");
  // The file name begins with "-", but the argument begins with "/", so nothing is added.
  EXPECT_EQ(reduced.back(), "/o/-a.mkv");

  o.subtitle_mode = SubtitleMode::Burn;
  full = build_full_command("ffmpeg", "/v/a.mkv", "/o/a.mkv", o, {{}, 0, std::string("-a.srt")}, reporter);
  // The "./" has to be added before escaping, so that the filter reads it as part of the path.
  // Both sides use escape_filter_path(), so the escapes themselves are left to the table test
  // below.
  EXPECT_EQ(std::count(full.begin(), full.end(), "subtitles=filename=" + escape_filter_path("./-a.srt")), 1)
      << join_command(full);
}

// The answer comes from the codec family in the encoder's name, so hardware encoders count like
// software ones: hevc_vaapi is refused by flv just as libx265 is. Letter case in the format does
// not matter, and an unknown encoder is let through.
TEST(CommandBuilderTest, ContainersThatCannotHoldTheEncodersVideo) {
  const struct {
    const char* format;
    const char* encoder;
    bool holds;
  } cases[] = {
      {"webm", "libx265", false},         {"webm", "libx264", false}, {"webm", "h264_nvenc", false},
      {"webm", "libvpx-vp9", true},       {"flv", "libx265", false},  {"flv", "hevc_vaapi", false},
      {"flv", "libx264", true},           {"flv", "h264_qsv", true},  {"mp4", "hevc_nvenc", true},
      {"mkv", "libx265", true},           {"avi", "libx265", true},   {"WEBM", "libx264", false},
      {"webm", "some_new_encoder", true},  // unknown: ffmpeg has the last word
  };
  for (const auto& c : cases) {
    EXPECT_EQ(container_can_hold(c.format, c.encoder), c.holds) << c.format << " " << c.encoder;
  }
}

// ffmpeg unescapes the path twice, first as part of the filter graph and then as an option value,
// so escaping works from the inside out. A colon matters to the option alone: \: first, then its
// backslash is doubled, giving \\: in the command. A quote matters to both and ends up with three
// backslashes, a backslash becomes four, and a comma, semicolon or bracket matters to the graph
// alone and needs one. The literals below double every backslash once more for C++.
TEST(CommandBuilderTest, EscapedFilterPathsStayOneValue) {
  const struct {
    const char* path;
    const char* escaped;
  } cases[] = {
      {"/v/movie.srt", "/v/movie.srt"},
      {"/v/my movie.srt", "/v/my\\\\\\ movie.srt"},
      {"/v/it's.srt", "/v/it\\\\\\'s.srt"},
      {"/v/a:b.srt", "/v/a\\\\:b.srt"},
      {"/v/a,b;c.srt", "/v/a\\,b\\;c.srt"},
      {"/v/[x].srt", "/v/\\[x\\].srt"},
      {"/v/back\\slash.srt", "/v/back\\\\\\\\slash.srt"},
      {"/v/k=v.srt", "/v/k\\\\=v.srt"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_filter_path(c.path), c.escaped) << c.path;
}

// Real ffmpeg burns the subtitle file it was given, whatever its name holds;
// a name that would have been read as several filters or another file fails.
TEST(CommandBuilderTest, RealFfmpegBurnsSubtitlesFromAwkwardPaths) {
  test::TempDir dir;
  const std::string srt = test::read_file(test::media("english.srt"));
  // Each name holds a character that means something to the filter parser; the last would set an
  // option and then begin a drawtext filter if it were not escaped.
  const char* names[] = {"my movie.srt", "it's.srt",        "a:b.srt",         "one,two.srt",
                         "[x] y.srt",    "back\\slash.srt", "k=v;drawtext.srt"};
  for (const char* name : names) {
    // The folder's name has a blank, so even the names without one are tested with a blank in the
    // path.
    const auto subtitle = dir.write(std::string("sub dir/") + name, srt);
    EncodeOptions o;
    o.subtitle_mode = SubtitleMode::Burn;
    o.encoder = "libx264";
    o.preset = "ultrafast";
    // Puts a scale filter ahead of the subtitles filter, so that the path is also read correctly
    // as a later part of a chain.
    o.resolution = "160x120";
    const std::string output = (dir / "out.mp4").string();
    test::RecordingReporter reporter;
    auto args = build_full_command("ffmpeg", test::media("clip.mp4"), output, o, {{}, 0, subtitle.string()}, reporter);
    // Goes right after the program's name, ahead of -y and the inputs, where global options
    // belong. With errors alone printed, the output shown on failure is the reason and not the
    // usual banner.
    args.insert(args.begin() + 1, {"-v", "error"});
    ProcessOptions options;
    options.argv = args;
    // ffmpeg writes its messages to stderr; merged, they are in r.out for the failure text below.
    options.merge_stderr = true;
    const ProcessResult r = run_process(options);
    EXPECT_TRUE(r.exited_with(0)) << name << ": " << r.out;
    EXPECT_GT(std::filesystem::file_size(output), 0U) << name;
    // Every name uses the same output path. Removing the file makes the next size check depend on
    // its own encode and not on what this one left.
    std::filesystem::remove(output);
  }
}

}  // namespace
}  // namespace qev
