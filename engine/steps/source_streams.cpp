#include "engine/steps/source_streams.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text.h"

namespace qev {
namespace {

bool one_of(const std::string& value, const auto& list) {
  return std::find(list.begin(), list.end(), std::string_view(value)) != list.end();
}

// An audio stream ffprobe could read no parameters of has no packets: ffmpeg
// cannot set up its filters and fails the whole file.
bool carries_data(const StreamInfo& stream) { return stream.sample_rate > 0 && stream.channels > 0; }

// Text subtitle formats ffmpeg reads and can write again as another text format.
bool is_text_subtitle(const std::string& codec) {
  static constexpr std::array<std::string_view, 17> kText{
      "subrip",     "srt",  "ass",      "ssa",  "mov_text", "webvtt",  "text",    "microdvd", "subviewer",
      "subviewer1", "sami", "realtext", "mpl2", "pjs",      "vplayer", "jacosub", "stl"};
  return one_of(codec, kText);
}

// What Matroska stores as it is; a text format it has no code for (mov_text
// from an mp4) would fail the whole file if copied.
bool matroska_holds(const std::string& codec) {
  static constexpr std::array<std::string_view, 6> kHeld{"subrip",       "ass",         "webvtt", "hdmv_pgs_subtitle",
                                                         "dvd_subtitle", "dvb_subtitle"};
  return one_of(codec, kHeld);
}

// How a container takes a subtitle stream: "copy", the codec to convert it
// to, or nothing when it cannot hold it (pictures outside Matroska, anything
// in avi or flv).
std::optional<std::string> subtitle_codec_in(const std::string& format, const std::string& codec) {
  if (format == "mkv") {
    if (matroska_holds(codec)) return "copy";
    if (is_text_subtitle(codec)) return std::string(codec == "ssa" ? "ass" : "srt");
    return std::nullopt;
  }
  if (!is_text_subtitle(codec)) return std::nullopt;
  if (format == "mp4" || format == "mov") return "mov_text";
  if (format == "webm") return "webvtt";
  return std::nullopt;
}

struct StreamCounts {
  long long video = 0;  // cover pictures aside
  long long audio = 0;
  long long subtitle = 0;
  long long attachment = 0;
};

StreamCounts count_streams(const std::vector<StreamInfo>& streams, bool only_audio_with_data) {
  StreamCounts counts;
  for (const StreamInfo& s : streams) {
    if (s.type == "video" && !s.attached_pic) ++counts.video;
    if (s.type == "audio" && (!only_audio_with_data || carries_data(s))) ++counts.audio;
    if (s.type == "subtitle") ++counts.subtitle;
    if (s.type == "attachment") ++counts.attachment;
  }
  return counts;
}

}  // namespace

StreamSelection select_source_streams(const std::vector<StreamInfo>& streams, const EncodeOptions& options) {
  StreamSelection selection;
  if (!options.remove_audio) {
    std::vector<long long> with_data;
    bool left_out = false;
    for (const StreamInfo& s : streams) {
      if (s.type != "audio") continue;
      if (carries_data(s)) {
        with_data.push_back(s.index);
      } else {
        left_out = true;
        selection.notes.push_back(fmt::format("ℹ️ Left out audio stream {}: it carries no data.", s.index));
      }
    }
    if (left_out) selection.audio = std::move(with_data);
  }

  const std::string format = to_lower_ascii(options.output_format);
  // A file whose only picture is its cover (music with its sleeve) is
  // converted as before: the picture is its video.
  const bool has_film =
      std::ranges::any_of(streams, [](const StreamInfo& s) { return s.type == "video" && !s.attached_pic; });
  for (const StreamInfo& s : has_film ? streams : std::vector<StreamInfo>{}) {
    if (s.type != "video" || !s.attached_pic) continue;
    selection.covers_in_source = true;
    if (format == "mp4") {
      selection.picture_covers.push_back(s.index);
    } else if (format == "mkv") {
      selection.covers_to_attach.push_back(s.index);
    } else {
      selection.notes.push_back(
          fmt::format("ℹ️ Left out cover picture {}: {} cannot hold it.", s.index, options.output_format));
    }
  }

  if (!options.keep_subtitle_streams || options.subtitle_mode == SubtitleMode::Remove) return selection;
  for (const StreamInfo& s : streams) {
    if (s.type == "subtitle") {
      if (const std::optional<std::string> codec = subtitle_codec_in(format, s.codec)) {
        selection.subtitles.push_back(CarriedSubtitle{s.index, *codec});
      } else {
        selection.notes.push_back(fmt::format("ℹ️ Left out subtitle stream {} ({}): {} cannot hold it.", s.index,
                                              s.codec.empty() ? "unknown codec" : s.codec, options.output_format));
      }
    } else if (s.type == "attachment") {
      if (format == "mkv") {
        selection.attachments.push_back(s.index);
      } else {
        selection.notes.push_back(
            fmt::format("ℹ️ Left out attachment {}: {} cannot hold it.", s.index, options.output_format));
      }
    }
  }
  return selection;
}

MappedStreams mapped_streams(const std::vector<StreamInfo>& source, const StreamSelection& selection,
                             const EncodeOptions& options, std::size_t external_subtitles) {
  MappedStreams mapped{0, 0, 0, 0, 0};
  mapped.video = std::ranges::any_of(source, [](const StreamInfo& s) { return s.type == "video"; }) ? 1 : 0;
  if (!options.remove_audio) {
    mapped.audio = selection.audio ? static_cast<long long>(selection.audio->size())
                                   : std::ranges::count(source, std::string("audio"), &StreamInfo::type);
  }
  mapped.subtitle = static_cast<long long>(selection.subtitles.size()) + static_cast<long long>(external_subtitles);
  mapped.attachment = static_cast<long long>(selection.attachments.size());
  mapped.cover =
      static_cast<long long>(selection.picture_covers.size()) + static_cast<long long>(selection.cover_files.size());
  return mapped;
}

std::optional<std::string> tracks_the_output_lacks(const std::vector<StreamInfo>& source,
                                                   const nlohmann::json& output_info, const EncodeOptions& options,
                                                   std::size_t external_subtitles) {
  const StreamCounts in = count_streams(source, /*only_audio_with_data=*/true);
  StreamCounts out = count_streams(streams_from_json(output_info), /*only_audio_with_data=*/false);
  out.subtitle = std::max(0LL, out.subtitle - static_cast<long long>(external_subtitles));

  std::vector<std::string> lacking;
  const auto compare = [&](long long had, long long has, std::string_view what) {
    if (had > has) lacking.push_back(fmt::format("{} {}", had - has, what));
  };
  compare(in.video, out.video, "video stream(s)");
  if (!options.remove_audio) compare(in.audio, out.audio, "audio stream(s)");
  if (options.subtitle_mode != SubtitleMode::Remove) compare(in.subtitle, out.subtitle, "subtitle stream(s)");
  compare(in.attachment, out.attachment, "attachment(s)");
  if (lacking.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lacking, ", "));
}

std::optional<std::string> what_the_output_lacks(const ProbeInfo& source, const nlohmann::json& output_info,
                                                 const EncodeOptions& options, std::size_t external_subtitles,
                                                 const std::vector<std::string>& output_frame_side_data) {
  std::vector<std::string> lacking;
  if (auto tracks = tracks_the_output_lacks(source.streams, output_info, options, external_subtitles)) {
    lacking.push_back(*tracks);
  }
  const Keepsakes had = source.keepsakes;
  Keepsakes has = keepsakes_of(output_info);
  add_frame_side_data(has, output_frame_side_data);
  // The default of two channels turns 5.1 into stereo: the encode keeps the
  // choice, the source keeps the channels.
  if (!options.remove_audio && has.audio_channels < had.audio_channels) {
    lacking.push_back(fmt::format("{} of {} audio channels (Channels is {})", had.audio_channels - has.audio_channels,
                                  had.audio_channels, options.audio_channels));
  }
  if (had.cover_art && !has.cover_art) lacking.emplace_back("the cover art");
  if (had.recording_date && !has.recording_date) lacking.emplace_back("the recording date");
  if (has.chapters < had.chapters) lacking.emplace_back("the chapters");
  if (had.hdr10 && !has.hdr10) lacking.emplace_back("HDR10 metadata");
  // Nothing this program runs can write these: an output that claims them
  // (ffmpeg copies the Dolby Vision record, and the alpha_mode tag, onto
  // outputs that carry neither) is not taken at its word.
  if (had.dolby_vision) lacking.emplace_back("Dolby Vision metadata");
  if (had.hdr10_plus) lacking.emplace_back("HDR10+ metadata");
  if (had.alpha) lacking.emplace_back("an alpha channel");
  if (lacking.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lacking, ", "));
}

}  // namespace qev
