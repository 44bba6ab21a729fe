#include "engine/steps/command_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/process.h"
#include "base/text.h"
#include "reporting/reporter.h"

namespace qev {
namespace {

// A colour name as ffprobe prints it from ffmpeg's own tables; anything else
// ("unknown", or what no table holds) is left for the encoder to choose.
bool is_colour_name(const std::string& name) {
  return !name.empty() && name != "unknown" && name != "unspecified" && name != "reserved" &&
         std::ranges::all_of(
             name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; });
}

// x265's HDR10 parameters: green, blue, red and the white point, then the
// luminance range, as the SEI orders them.
std::string x265_hdr10_params(const SourceMetadata& source) {
  std::vector<std::string> params{"hdr10=1", "repeat-headers=1"};
  if (const auto& m = source.mastering_display) {
    params.push_back(fmt::format("master-display=G({},{})B({},{})R({},{})WP({},{})L({},{})", m->green_x, m->green_y,
                                 m->blue_x, m->blue_y, m->red_x, m->red_y, m->white_x, m->white_y, m->max_luminance,
                                 m->min_luminance));
  }
  if (const auto& l = source.light_level)
    params.push_back(fmt::format("max-cll={},{}", l->max_content, l->max_average));
  return fmt::format("{}", fmt::join(params, ":"));
}

void append_video_codec(std::vector<std::string>& args, const EncodeOptions& o, const SourceMetadata& source) {
  args.insert(args.end(), {"-c:v", o.encoder, "-preset", o.preset, "-crf", std::to_string(o.crf)});
  if (!is_wide_range_transfer(source.colour.transfer)) return;
  // A re-encode drops the HDR10 metadata that sits in the stream; players
  // then show a PQ picture at the wrong brightness. repeat-headers puts it on
  // every keyframe, where a player that starts mid-file finds it.
  if (to_lower_ascii(o.encoder) == "libx265" && (source.mastering_display || source.light_level)) {
    args.insert(args.end(), {"-x265-params", x265_hdr10_params(source)});
  }
  const std::pair<const char*, const std::string*> colour[] = {{"-color_primaries", &source.colour.primaries},
                                                               {"-color_trc", &source.colour.transfer},
                                                               {"-colorspace", &source.colour.matrix},
                                                               {"-color_range", &source.colour.range}};
  for (const auto& [option, name] : colour) {
    if (is_colour_name(*name)) args.insert(args.end(), {option, *name});
  }
}

// Removing audio wins over the other audio options: after "-an" no codec, bitrate or filter is
// written.
void append_audio(std::vector<std::string>& args, const EncodeOptions& o) {
  if (o.remove_audio) {
    args.emplace_back("-an");
    return;
  }
  args.insert(args.end(),
              {"-c:a", o.audio_codec, "-b:a", o.audio_bitrate, "-ar", o.sample_rate, "-ac", o.audio_channels});
  std::vector<std::string> filters;
  if (o.normalize_audio) filters.emplace_back("loudnorm");
  // A volume of exactly 1.0 adds no filter. With normalising on and a volume of 1.5 the chain is
  // "loudnorm,volume=1.5": the gain follows the normalising, which would otherwise level it out
  // again.
  if (o.audio_volume != 1.0) filters.push_back("volume=" + shortest_decimal(o.audio_volume));
  if (!filters.empty()) {
    args.emplace_back("-af");
    args.push_back(fmt::format("{}", fmt::join(filters, ",")));
  }
}

// The source's own streams after its first video: its audio, then what
// "Keep subtitle streams" carries. Returns how many subtitle streams that is,
// the output index of the first external track.
std::size_t append_source_maps(std::vector<std::string>& args, const EncodeOptions& o, const StreamSelection& source) {
  if (!o.remove_audio) {
    // An unset list takes all audio, and the "?" keeps ffmpeg from failing on a source that has
    // none. A list that is set but empty maps no audio.
    if (!source.audio) {
      args.insert(args.end(), {"-map", "0:a?"});
    } else {
      for (const long long index : *source.audio) args.insert(args.end(), {"-map", fmt::format("0:{}", index)});
    }
  }
  // Two numberings meet here: `carried.index` counts all streams of the source, `s` the subtitle
  // streams of the output. If source stream 4 is the first one carried, it gives "-map 0:4 -c:s:0"
  // and its codec.
  for (std::size_t s = 0; s < source.subtitles.size(); ++s) {
    const CarriedSubtitle& carried = source.subtitles[s];
    args.insert(args.end(), {"-map", fmt::format("0:{}", carried.index), fmt::format("-c:s:{}", s), carried.codec});
  }
  for (const long long index : source.attachments) args.insert(args.end(), {"-map", fmt::format("0:{}", index)});
  if (!source.attachments.empty()) args.insert(args.end(), {"-c:t", "copy"});
  return source.subtitles.size();
}

// With a cover picture among the video streams, the film is the first video
// that is none; "0:v:0" could be the picture.
std::string film_map(const StreamSelection& source) { return source.covers_in_source ? "0:V:0?" : "0:v:0?"; }

// The source's covers after every other mapped stream: as picture streams,
// copied (-c:v would encode them as one-frame films), or as attachments.
void append_cover_maps(std::vector<std::string>& args, const StreamSelection& source) {
  for (const long long index : source.picture_covers) args.insert(args.end(), {"-map", fmt::format("0:{}", index)});
  for (std::size_t i = 0; i < source.cover_files.size(); ++i) {
    const CoverFile& cover = source.cover_files[i];
    args.insert(args.end(),
                {"-attach", path_argument(cover.path), fmt::format("-metadata:s:t:{}", source.attachments.size() + i),
                 "mimetype=" + cover.mimetype});
  }
}

void append_cover_codecs(std::vector<std::string>& args, const StreamSelection& source) {
  for (std::size_t i = 0; i < source.picture_covers.size(); ++i) {
    const std::size_t v = i + 1;  // the film is video 0
    args.insert(args.end(), {fmt::format("-c:v:{}", v), "copy", fmt::format("-disposition:v:{}", v), "attached_pic"});
  }
}

// A filter cannot touch a copied stream: with picture covers, the film's
// filters are its own.
const char* video_filter_option(const StreamSelection& source) {
  return source.picture_covers.empty() ? "-vf" : "-filter:v:0";
}

// The frame timing and the tags, the last options before the output.
void append_timing_and_metadata(std::vector<std::string>& args, const EncodeOptions& o, const SourceMetadata& source) {
  if (o.framerate) {
    args.insert(args.end(), {"-r", *o.framerate});
  } else {
    // Without it ffmpeg makes an mp4 constant-rate (duplicating frames) and
    // drops frames into mkv. Every source passes its timing through, not only
    // those whose rates look irregular: ffprobe reports the same average and
    // base rate for a Matroska or WebM file whatever its frame times.
    args.insert(args.end(), {"-fps_mode", "passthrough"});
    // The encoder counts in the source's time base, not in ticks of that
    // rate, which would move two frames closer than a tick onto one time.
    // AVI keeps no times but a frame count: it would fill every tick of a
    // finer time base with an empty frame.
    if (to_lower_ascii(o.output_format) != "avi") args.insert(args.end(), {"-enc_time_base:v", "-1"});
  }
  if (o.subtitle_mode == SubtitleMode::Remove) args.emplace_back("-sn");
  // ffmpeg drops creation_time unless the global tags are mapped. The
  // per-stream tags follow their streams without a map of their own; one
  // such as -map_metadata:s:a 0:s:a would give every audio stream the first
  // one's language, and the tags set for embedded tracks win over either.
  args.insert(args.end(), {"-map_metadata", "0"});
  // The decoder gives no alpha, so no output has any to claim.
  if (source.alpha) args.insert(args.end(), {"-metadata:s:v:0", "alpha_mode="});
  if (writes_quicktime_keys(o.output_format, source.quicktime_keys)) {
    // The mp4 muxer writes only the tags it knows unless told to write every
    // key, and then writes the title only as a key.
    args.insert(args.end(), {"-movflags", "use_metadata_tags"});
  }
}

std::string escape_with_backslash(const std::string& text, std::string_view special) {
  std::string out;
  // Twice the length is the worst case, where each character gets a backslash.
  out.reserve(text.size() * 2);
  for (const char c : text) {
    if (special.find(c) != std::string_view::npos || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

SourceMetadata source_metadata_of(const ProbeInfo& source) {
  return SourceMetadata{source.quicktime_keys, source.colour, source.mastering_display, source.light_level,
                        source.keepsakes.alpha};
}

bool writes_quicktime_keys(const std::string& output_format, bool quicktime_keys) {
  const std::string format = to_lower_ascii(output_format);
  return quicktime_keys && (format == "mp4" || format == "mov");
}

std::optional<std::string> embedded_subtitle_codec(const std::string& output_format) {
  const std::string format = to_lower_ascii(output_format);
  if (format == "mp4" || format == "mov") return "mov_text";
  if (format == "webm") return "webvtt";
  if (format == "avi" || format == "flv") return std::nullopt;
  // Any other container, mkv among them, is given SubRip text.
  return "srt";
}

std::optional<std::string> video_codec_of_encoder(const std::string& encoder) {
  const std::string name = to_lower_ascii(encoder);
  // The prefixes cover the hardware encoders of a codec, so "hevc_nvenc" and "hevc_qsv" both give
  // "hevc".
  if (name == "libx265" || name.starts_with("hevc_")) return "hevc";
  if (name == "libx264" || name == "libx264rgb" || name.starts_with("h264_")) return "h264";
  if (name == "libvpx") return "vp8";
  if (name == "libvpx-vp9" || name.starts_with("vp9_")) return "vp9";
  if (name == "libaom-av1" || name == "libsvtav1" || name == "librav1e" || name.starts_with("av1_")) return "av1";
  return std::nullopt;
}

bool container_can_hold(const std::string& output_format, const std::string& encoder) {
  const std::optional<std::string> codec = video_codec_of_encoder(encoder);
  if (!codec) return true;  // an encoder we do not know: ffmpeg will tell
  const std::string format = to_lower_ascii(output_format);
  if (format == "webm") return *codec == "vp8" || *codec == "vp9" || *codec == "av1";
  // The FLV muxer of ffmpeg 5 knows H.264 among these, and none of the others.
  if (format == "flv") return *codec == "h264";
  // Containers other than webm and flv are not judged here; a wrong pairing shows when ffmpeg
  // runs.
  return true;
}

// The option parser's layer goes on first because the graph parser, which reads the text first,
// takes off the outer one. "a:b" becomes "a\:b" and then "a\\:b"; a single space ends up as three
// backslashes and the space.
std::string escape_filter_path(const std::string& path) {
  // First the filter's own option parser (which splits options at ':' and
  // keys from values at '='), then the graph parser (which splits filters at
  // ',' and ';', and reads '[' ']' as link labels). Each level removes one
  // layer of backslashes; white space is escaped so none is trimmed.
  return escape_with_backslash(escape_with_backslash(path, "\\':="), "\\'[],;");
}

std::size_t embedded_external_tracks(const EncodeOptions& o, const SubtitlePlan& subtitles) {
  // Zero in the other modes and for a container without a text subtitle codec, even when the plan
  // lists valid tracks.
  const bool embed = o.subtitle_mode == SubtitleMode::Embed && embedded_subtitle_codec(o.output_format);
  return embed ? subtitles.valid_embeds.size() : 0;
}

std::vector<std::string> build_full_command(const std::string& ffmpeg_path, const std::string& src_file,
                                            const std::string& output_file, const EncodeOptions& o,
                                            const SubtitlePlan& subtitles, Reporter& reporter,
                                            const StreamSelection& source_streams,
                                            const SourceMetadata& source_metadata) {
  const bool embed = o.subtitle_mode == SubtitleMode::Embed;
  const std::optional<std::string> codec = embedded_subtitle_codec(o.output_format);
  if (embed && !subtitles.valid_embeds.empty() && !codec) {
    reporter.log(
        fmt::format("⚠️ {} cannot hold text subtitles: no external subtitle is embedded", o.output_format));
  }
  const bool embed_tracks = embedded_external_tracks(o, subtitles) > 0;

  std::vector<std::string> args{ffmpeg_path, "-y", "-i", path_argument(src_file)};
  if (embed_tracks) {
    for (const EmbedTrack& track : subtitles.valid_embeds) {
      args.insert(args.end(), {"-sub_charenc", "UTF-8", "-i", path_argument(track.path)});
    }
  }
  args.insert(args.end(), {"-map", film_map(source_streams)});
  // The source's own subtitle streams come first: the external tracks'
  // output indices start after them.
  const std::size_t carried = append_source_maps(args, o, source_streams);
  if (embed_tracks) {
    for (std::size_t t = 0; t < subtitles.valid_embeds.size(); ++t) {
      const EmbedTrack& track = subtitles.valid_embeds[t];
      const std::size_t k = t + 1;
      const std::size_t s = carried + t;
      args.insert(args.end(), {"-map", fmt::format("{}:s:0?", k)});
      reporter.log(fmt::format("📎 Embedding subtitle: {}", std::filesystem::path(track.path).filename().string()));
      args.insert(args.end(),
                  {fmt::format("-c:s:{}", s), *codec, fmt::format("-metadata:s:s:{}", s), "language=" + track.language,
                   fmt::format("-metadata:s:s:{}", s), "title=" + track.title});
      reporter.debug(fmt::format("📌 Mapping input {}:s:0 → output:s:{}", k, s));
    }
  }
  append_cover_maps(args, source_streams);
  append_video_codec(args, o, source_metadata);
  append_cover_codecs(args, source_streams);
  append_audio(args, o);

  std::vector<std::string> video_filters;
  if (o.resolution) video_filters.push_back("scale=" + *o.resolution);
  if (o.subtitle_mode == SubtitleMode::Burn && subtitles.burn_path) {
    // The subtitles filter opens its file as ffmpeg opens any input.
    const std::string escaped = escape_filter_path(path_argument(*subtitles.burn_path));
    video_filters.push_back("subtitles=filename=" + escaped);
    reporter.log(
        fmt::format("🔥 Burning subtitle: {}", std::filesystem::path(*subtitles.burn_path).filename().string()));
    reporter.debug(fmt::format("🔥 Burned subtitle added via -vf: {}", escaped));
  }
  if (!video_filters.empty()) {
    args.emplace_back(video_filter_option(source_streams));
    args.push_back(fmt::format("{}", fmt::join(video_filters, ",")));
  }
  append_timing_and_metadata(args, o, source_metadata);
  if (o.subtitle_mode == SubtitleMode::Remove) {
    reporter.log("🛑 Removing all existing subtitles");
    reporter.debug("🛑 Subtitles: All subtitles will be removed (-sn)");
  }
  args.push_back(path_argument(output_file));

  // A container that holds no text subtitles got none embedded.
  if (embed_tracks && subtitles.embed_path_count > 0) {
    reporter.debug(fmt::format("📎 Embedded {} external .srt file(s) as soft subtitles.", subtitles.embed_path_count));
  } else {
    reporter.debug("ℹ️ No external subtitles embedded.");
  }
  reporter.debug("Running FFmpeg command: " + join_command(args));
  return args;
}

std::vector<std::string> build_reduced_command(const std::string& ffmpeg_path, const std::string& src_file,
                                               const std::string& output_file, const EncodeOptions& o,
                                               const StreamSelection& source_streams,
                                               const SourceMetadata& source_metadata) {
  std::vector<std::string> args{ffmpeg_path, "-y", "-i", path_argument(src_file), "-map", film_map(source_streams)};
  append_source_maps(args, o, source_streams);
  append_cover_maps(args, source_streams);
  append_video_codec(args, o, source_metadata);
  append_cover_codecs(args, source_streams);
  append_audio(args, o);
  if (o.resolution) args.insert(args.end(), {video_filter_option(source_streams), "scale=" + *o.resolution});
  append_timing_and_metadata(args, o, source_metadata);
  args.push_back(path_argument(output_file));
  return args;
}

}  // namespace qev
