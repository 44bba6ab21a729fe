/*
 * Tests two decisions about a source file: which of its own streams an encode maps, and what a
 * finished output lacks compared with it. The first takes stream lists and options and gives
 * indexes, subtitle codecs and notes for the user. The second compares the source with the
 * output's probe record and gives a readable list of losses, or no value when nothing is missing.
 * No process is run: helpers build the streams and JSON records by hand, and tables of cases state
 * the exact text expected, so a change of wording or order in a message fails here.
 */
#include "engine/steps/source_streams.h"

#include <gtest/gtest.h>

#include <functional>

namespace qev {
namespace {

using nlohmann::json;
using Streams = std::vector<StreamInfo>;
using Lines = std::vector<std::string>;

// Fields not set here keep the defaults of `StreamInfo`; the helpers below add what their kind
// needs.
StreamInfo stream(long long index, const char* type, const char* codec) {
  StreamInfo s;
  s.index = index;
  s.type = type;
  s.codec = codec;
  return s;
}
// A cover is a video stream by type and differs by its `attached_pic` mark, so code that counts by
// type alone would take it for a track.
StreamInfo video(long long index, bool cover = false) {
  StreamInfo s = stream(index, "video", cover ? "mjpeg" : "h264");
  s.attached_pic = cover;
  return s;
}
// The defaults describe a usable stream. A zero rate or zero channels is how a case makes one
// without data: `audio(2, 0, 2)` and `audio(3, 44100, 0)` are both left out.
StreamInfo audio(long long index, long long rate = 48000, long long channels = 2) {
  StreamInfo s = stream(index, "audio", "aac");
  s.sample_rate = rate;
  s.channels = channels;
  return s;
}
// The codec is a parameter because it decides the outcome: a container may take text subtitles,
// converted or not, yet refuse picture ones.
StreamInfo subtitle(long long index, const char* codec) { return stream(index, "subtitle", codec); }
StreamInfo attachment(long long index) { return stream(index, "attachment", "ttf"); }

TEST(SourceStreamsTest, WhatTheCommandMapsOfTheSourcesOwnStreams) {
  // An mkv with every kind of subtitle and a font.
  const Streams tracks{video(0),
                       audio(1),
                       subtitle(2, "subrip"),
                       subtitle(3, "hdmv_pgs_subtitle"),
                       subtitle(4, "mov_text"),
                       subtitle(5, "ass"),
                       attachment(6)};
  // Gives back a function that sets both options, so a table row can name just the container.
  // `format` is captured as a pointer, which is fine for string literals since they live as long
  // as the program.
  const auto keep_in = [](const char* format) {
    return [format](EncodeOptions& o) {
      o.keep_subtitle_streams = true;
      o.output_format = format;
    };
  };
  // `expected` lists audio, subtitles, attachments and notes in that order. For audio, no value
  // and an empty list differ: no value means no choice among the streams had to be made, an empty
  // list means that none of them is usable. With `audio(1, 0, 0)` as the sole audio stream the
  // list is empty and a note is given; with audio removed by option there is neither list nor
  // note.
  const struct {
    const char* name;
    Streams streams;
    std::function<void(EncodeOptions&)> change;
    StreamSelection expected;
  } cases[] = {
      {"every audio stream has data, keeping off: nothing of it", tracks, [](EncodeOptions&) {}, {}},
      {"audio without data: the others by index",
       {video(0), audio(1), audio(2, 0, 2), audio(3, 44100, 0)},
       [](EncodeOptions&) {},
       {std::vector<long long>{1},
        {},
        {},
        {"ℹ️ Left out audio stream 2: it carries no data.",
         "ℹ️ Left out audio stream 3: it carries no data."}}},
      {"the only audio stream without data: none",
       {video(0), audio(1, 0, 0)},
       [](EncodeOptions&) {},
       {std::vector<long long>{}, {}, {}, {"ℹ️ Left out audio stream 1: it carries no data."}}},
      {"audio removed: nothing to say about it",
       {video(0), audio(1, 0, 0)},
       [](EncodeOptions& o) { o.remove_audio = true; },
       {}},
      {"mkv: copied, a text Matroska has no code for as SubRip, and the font",
       tracks,
       keep_in("mkv"),
       {std::nullopt, {{2, "copy"}, {3, "copy"}, {4, "srt"}, {5, "copy"}}, {6}, {}}},
      {"mp4: text as mov_text, no picture, no font",
       tracks,
       keep_in("mp4"),
       {std::nullopt,
        {{2, "mov_text"}, {4, "mov_text"}, {5, "mov_text"}},
        {},
        {"ℹ️ Left out subtitle stream 3 (hdmv_pgs_subtitle): mp4 cannot hold it.",
         "ℹ️ Left out attachment 6: mp4 cannot hold it."}}},
      {"mov as mp4", {video(0), subtitle(1, "subrip")}, keep_in("mov"), {std::nullopt, {{1, "mov_text"}}, {}, {}}},
      {"webm: text as WebVTT",
       {video(0), subtitle(1, "subrip"), subtitle(2, "dvd_subtitle")},
       keep_in("webm"),
       {std::nullopt, {{1, "webvtt"}}, {}, {"ℹ️ Left out subtitle stream 2 (dvd_subtitle): webm cannot hold it."}}},
      {"avi: none",
       {video(0), subtitle(1, "subrip")},
       keep_in("avi"),
       {std::nullopt, {}, {}, {"ℹ️ Left out subtitle stream 1 (subrip): avi cannot hold it."}}},
      {"flv: none",
       {video(0), subtitle(1, "subrip")},
       keep_in("flv"),
       {std::nullopt, {}, {}, {"ℹ️ Left out subtitle stream 1 (subrip): flv cannot hold it."}}},
      {"mode remove wins over keeping",
       tracks,
       [&](EncodeOptions& o) {
         // Keeping is switched on first and stays on, so the empty result can come only from the
         // mode set after it.
         keep_in("mkv")(o);
         o.subtitle_mode = SubtitleMode::Remove;
       },
       {}},
      {"both at once",
       {video(0), audio(1, 0, 0), audio(2), subtitle(3, "subrip")},
       keep_in("mkv"),
       {std::vector<long long>{2}, {{3, "copy"}}, {}, {"ℹ️ Left out audio stream 1: it carries no data."}}},
  };
  for (const auto& c : cases) {
    // Options are made afresh for each case, so no change carries over to the next.
    EncodeOptions o;
    c.change(o);
    const StreamSelection selection = select_source_streams(c.streams, o);
    // The fields are compared one by one so that a failure shows which part of the selection is
    // off.
    EXPECT_EQ(selection.audio, c.expected.audio) << c.name;
    EXPECT_EQ(selection.subtitles, c.expected.subtitles) << c.name;
    EXPECT_EQ(selection.attachments, c.expected.attachments) << c.name;
    EXPECT_EQ(selection.notes, c.expected.notes) << c.name;
  }
}

// An output's probe record with streams of these types; "cover" is a video
// stream marked as an attached picture.
json output_with(const Lines& types) {
  json streams = json::array();
  for (const std::string& type : types) {
    // "cover" is this helper's own word, so it is written as a video stream; other names pass
    // through unchanged. Plain streams get no `disposition` at all, which means a stream without
    // one has to count as an ordinary track.
    json stream{{"codec_type", type == "cover" ? "video" : type}};
    if (type == "cover") stream["disposition"] = {{"attached_pic", 1}};
    streams.push_back(stream);
  }
  return json{{"streams", streams}, {"format", {{"duration", "2.0"}}}};
}

TEST(SourceStreamsTest, WhatAnOutputLacksOfItsSource) {
  const Streams mkv{video(0), audio(1), subtitle(2, "subrip"), attachment(3)};
  // `external_subtitles` is how many of the output's subtitle streams came from separate files.
  // They are taken off before comparing: one subtitle in the output less one external leaves 0
  // against the source's 1, so one is lacking, while two less one leaves 1 and nothing is. Covers
  // count on neither side: two video tracks and a cover against one video give "1 video
  // stream(s)". Streams dropped through an option, or audio without data, are not losses.
  const struct {
    const char* name;
    Streams source;
    Lines output;
    std::function<void(EncodeOptions&)> change;
    std::size_t external_subtitles;
    std::optional<std::string> lacking;
  } cases[] = {
      {"all there", mkv, {"video", "audio", "subtitle", "attachment"}, [](EncodeOptions&) {}, 0, std::nullopt},
      {"subtitle and font dropped",
       mkv,
       {"video", "audio"},
       [](EncodeOptions&) {},
       0,
       "1 subtitle stream(s), 1 attachment(s)"},
      {"an embedded external track is not the source's",
       mkv,
       {"video", "audio", "subtitle", "attachment"},
       [](EncodeOptions&) {},
       1,
       "1 subtitle stream(s)"},
      {"the source's and an external one",
       mkv,
       {"video", "audio", "subtitle", "subtitle", "attachment"},
       [](EncodeOptions&) {},
       1,
       std::nullopt},
      {"subtitles removed on purpose, the font is not",
       mkv,
       {"video", "audio"},
       [](EncodeOptions& o) { o.subtitle_mode = SubtitleMode::Remove; },
       0,
       "1 attachment(s)"},
      {"audio removed on purpose",
       mkv,
       {"video", "subtitle", "attachment"},
       [](EncodeOptions& o) { o.remove_audio = true; },
       0,
       std::nullopt},
      {"an audio stream dropped",
       {video(0), audio(1), audio(2)},
       {"video", "audio"},
       [](EncodeOptions&) {},
       0,
       "1 audio stream(s)"},
      {"an audio stream without data is nothing to keep",
       {video(0), audio(1, 0, 0)},
       {"video"},
       [](EncodeOptions&) {},
       0,
       std::nullopt},
      {"a second video stream dropped, the cover picture may go",
       {video(0), video(1), video(2, /*cover=*/true), audio(3)},
       {"video", "audio"},
       [](EncodeOptions&) {},
       0,
       "1 video stream(s)"},
      {"a cover picture in the output is no video track",
       {video(0), video(1)},
       {"video", "cover"},
       [](EncodeOptions&) {},
       0,
       "1 video stream(s)"},
      {"every kind, in order",
       {video(0), video(1), audio(2), audio(3), subtitle(4, "subrip"), subtitle(5, "ass"), attachment(6)},
       {"video", "audio"},
       [](EncodeOptions&) {},
       0,
       "1 video stream(s), 1 audio stream(s), 2 subtitle stream(s), 1 attachment(s)"},
  };
  for (const auto& c : cases) {
    EncodeOptions o;
    c.change(o);
    // The source goes in as parsed streams but the output as raw JSON, so the two sides are built
    // by different helpers.
    EXPECT_EQ(tracks_the_output_lacks(c.source, output_with(c.output), o, c.external_subtitles), c.lacking) << c.name;
  }
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// A probe record as ffprobe gives it, from a list of streams and the rest.
nlohmann::json record_of(nlohmann::json streams, nlohmann::json format_tags = nlohmann::json::object(),
                         int chapters = 0) {
  nlohmann::json record{{"streams", std::move(streams)}, {"format", {{"format_name", "matroska,webm"}}}};
  // Both the default empty object and the null that a bare `{}` argument gives count as empty
  // here, so a record without a date has no `tags` key.
  if (!format_tags.empty()) record["format"]["tags"] = std::move(format_tags);
  // The array is present even with no chapters, so having none shows as an empty list and not as a
  // missing key. A chapter here is just an id, which is enough to tell some from none.
  record["chapters"] = nlohmann::json::array();
  for (int i = 0; i < chapters; ++i) record["chapters"].push_back({{"id", i}});
  return record;
}
// Unlike `output_with`, this writes the disposition for plain video too, as 0, so the value has to
// be read and not merely the key's presence.
nlohmann::json video_stream(int index, bool cover = false) {
  return {{"index", index},
          {"codec_type", "video"},
          {"codec_name", cover ? "mjpeg" : "h264"},
          {"disposition", {{"attached_pic", cover ? 1 : 0}}}};
}
// ffprobe prints the sample rate as a string and the channel count as a number, and the record
// keeps that difference. The rate is never zero, so the stream counts as carrying data.
nlohmann::json audio_stream(int index, int channels) {
  return {{"index", index},
          {"codec_type", "audio"},
          {"codec_name", "aac"},
          {"sample_rate", "48000"},
          {"channels", channels}};
}

// Beyond its tracks, a source keeps what a person would miss: its audio
// channels, its cover, its recording date, its chapters.
TEST(SourceStreamsTest, WhatAPersonWouldMissKeepsTheSource) {
  const nlohmann::json date{{"creation_time", "2024-05-01T10:00:00.000000Z"}};
  // Matroska can store a cover as an attached file, which ffprobe may report as an attachment with
  // an image type. Such a stream has to satisfy a source whose cover was a marked video stream.
  const nlohmann::json image_attachment{
      {"index", 2}, {"codec_type", "attachment"}, {"codec_name", "mjpeg"}, {"tags", {{"mimetype", "image/jpeg"}}}};
  // Only a shortage counts as a loss: 6 channels becoming 2 lacks 4 of 6, while 1 becoming 2 lacks
  // nothing. The last case fixes the order of the parts, which is channels, cover, date, chapters,
  // joined by a comma and a space.
  const struct {
    const char* name;
    nlohmann::json source;
    nlohmann::json output;
    bool remove_audio;
    std::optional<std::string> lacking;
  } cases[] = {
      {"all kept", record_of({video_stream(0), audio_stream(1, 6)}, date, 3),
       record_of({video_stream(0), audio_stream(1, 6)}, date, 3), false, std::nullopt},
      {"5.1 made stereo", record_of({video_stream(0), audio_stream(1, 6)}),
       record_of({video_stream(0), audio_stream(1, 2)}), false, "4 of 6 audio channels (Channels is 2)"},
      {"mono made stereo", record_of({video_stream(0), audio_stream(1, 1)}),
       record_of({video_stream(0), audio_stream(1, 2)}), false, std::nullopt},
      {"audio removed on purpose", record_of({video_stream(0), audio_stream(1, 6)}), record_of({video_stream(0)}), true,
       std::nullopt},
      {"the cover lost", record_of({video_stream(0), audio_stream(1, 2), video_stream(2, true)}),
       record_of({video_stream(0), audio_stream(1, 2)}), false, "the cover art"},
      {"the cover as an attachment", record_of({video_stream(0), audio_stream(1, 2), video_stream(2, true)}),
       record_of({video_stream(0), audio_stream(1, 2), image_attachment}), false, std::nullopt},
      {"the date lost", record_of({video_stream(0)}, date), record_of({video_stream(0)}), false, "the recording date"},
      {"the chapters lost", record_of({video_stream(0)}, {}, 2), record_of({video_stream(0)}), false, "the chapters"},
      {"everything lost at once", record_of({video_stream(0), audio_stream(1, 6), video_stream(2, true)}, date, 2),
       record_of({video_stream(0), audio_stream(1, 2)}), false,
       "4 of 6 audio channels (Channels is 2), the cover art, the recording date, the chapters"},
  };
  for (const auto& c : cases) {
    // The source is turned into text and parsed again, so it passes through the parser for
    // ffprobe's output before it is compared. The output is handed over as JSON.
    const Expected<ProbeInfo> source = probe_info_from_json(c.source.dump());
    // `source` is dereferenced below, so a record that fails to parse has to end the test here.
    ASSERT_TRUE(source) << c.name << ": " << source.error();
    EncodeOptions options;
    options.remove_audio = c.remove_audio;
    // The 0 says that no subtitle stream of the output came from a separate file.
    EXPECT_EQ(what_the_output_lacks(*source, c.output, options, 0), c.lacking) << c.name;
  }
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// A wide-range picture keeps its source unless its output holds the same
// HDR10 data; what nothing here can write (Dolby Vision, HDR10+, alpha)
// always does, whatever the output claims.
TEST(SourceStreamsTest, WideRangePicturesAndAlphaKeepTheSource) {
  // Builds a 10-bit video stream with the PQ transfer curve, named smpte2084 by ffmpeg. `extra` is
  // merged last, so its keys are added or replace those set before.
  const auto pq_video = [](const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json video = video_stream(0);
    video["color_transfer"] = "smpte2084";
    video["pix_fmt"] = "yuv420p10le";
    video.update(extra);
    return video;
  };
  // These are names of frame side data, which is not part of the stream record. That is why each
  // case carries separate frame lists for source and output.
  const std::vector<std::string> hdr10{"Mastering display metadata", "Content light level metadata"};
  // Dolby Vision is announced on the stream itself, so it sits inside the record. `json::array`
  // makes the value a list holding one object.
  const nlohmann::json dovi{
      {"side_data_list", nlohmann::json::array({{{"side_data_type", "DOVI configuration record"}}})}};
  // The pixel format is left unset here, so the tag alone has to reveal the alpha channel.
  nlohmann::json tagged_alpha = video_stream(0);
  tagged_alpha["tags"] = {{"alpha_mode", "1"}};
  // In the Dolby Vision and tagged alpha cases source and output are identical and a loss is still
  // expected, because a copied record or tag does not prove that the picture data came along.
  // HDR10 differs: with the same two names on both sides nothing is lacking. PQ video without
  // those names has no static metadata to lose.
  const struct {
    const char* name;
    nlohmann::json source;
    std::vector<std::string> source_frame;
    nlohmann::json output;
    std::vector<std::string> output_frame;
    std::optional<std::string> lacking;
  } cases[] = {
      {"HDR10 kept", record_of({pq_video()}), hdr10, record_of({pq_video()}), hdr10, std::nullopt},
      {"HDR10 lost", record_of({pq_video()}), hdr10, record_of({pq_video()}), {}, "HDR10 metadata"},
      {"PQ without static metadata", record_of({pq_video()}), {}, record_of({pq_video()}), {}, std::nullopt},
      {"Dolby Vision, the record copied onto the output", record_of({pq_video(dovi)}), hdr10,
       record_of({pq_video(dovi)}), hdr10, "Dolby Vision metadata"},
      {"HDR10+",
       record_of({pq_video()}),
       {"HDR Dynamic Metadata SMPTE2094-40 (HDR10+)"},
       record_of({pq_video()}),
       {},
       "HDR10+ metadata"},
      {"alpha, the tag copied onto the output",
       record_of({tagged_alpha}),
       {},
       record_of({tagged_alpha}),
       {},
       "an alpha channel"},
      {"a picture format with alpha",
       record_of({[] {
         // The lambda is called on the spot because a table entry must be an expression. Here the
         // alpha plane shows in the pixel format, with no tag.
         nlohmann::json v = video_stream(0);
         v["pix_fmt"] = "yuva444p10le";
         return v;
       }()}),
       {},
       record_of({video_stream(0)}),
       {},
       "an alpha channel"},
      {"SDR with a display matrix",
       record_of({[] {
         // A display matrix is side data too, but it says nothing of wide range, so having some
         // side data must not be enough to report a loss.
         nlohmann::json v = video_stream(0);
         v["color_transfer"] = "bt709";
         v["side_data_list"] = nlohmann::json::array({{{"side_data_type", "Display Matrix"}}});
         return v;
       }()}),
       {},
       record_of({video_stream(0)}),
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    Expected<ProbeInfo> source = probe_info_from_json(c.source.dump());
    ASSERT_TRUE(source) << c.name << ": " << source.error();
    // This adds to the parsed source, which is why `source` is not const. It has to happen before
    // the comparison; otherwise the HDR10 and HDR10+ cases would find nothing to miss.
    add_frame_side_data(source->keepsakes, c.source_frame);
    EXPECT_EQ(what_the_output_lacks(*source, c.output, EncodeOptions{}, 0, c.output_frame), c.lacking) << c.name;
  }
}

}  // namespace
}  // namespace qev
