#pragma once
// The ffmpeg argument vector for one file, in the full form of the folder-scan
// run (external subtitles, burning, messages) and the reduced form of the
// queue run.

#include <optional>
#include <string>
#include <vector>

#include "engine/steps/source_streams.h"
#include "media/probe_record.h"
#include "settings/encoder_settings.h"

namespace qev {

class Reporter;

struct EmbedTrack {
  std::string path;
  std::string language;  // three-letter code or "und"
  std::string title;     // file name without extension
};

struct SubtitlePlan {
  std::vector<EmbedTrack> valid_embeds;  // mode "embed": the tracks that hold a subtitle stream
  std::size_t embed_path_count = 0;      // all collected subtitle files, valid or not
  std::optional<std::string> burn_path;  // mode "burn"
};

// What the source holds beside its streams that the command must carry.
struct SourceMetadata {
  // Tags in the QuickTime key namespaces (com.apple.quicktime.*,
  // com.android.*): a phone's make, model and location.
  bool quicktime_keys = false;
  // Of the first video stream. A PQ or HLG picture has its colour written
  // again explicitly, and its HDR10 metadata when the encoder is libx265
  // (no other encoder of this ffmpeg writes it).
  PictureColour colour;
  std::optional<MasteringDisplay> mastering_display;
  std::optional<ContentLightLevel> light_level;
  // An alpha channel, which no encode keeps: its alpha_mode tag must not
  // follow the stream.
  bool alpha = false;
};

SourceMetadata source_metadata_of(const ProbeInfo& source);

// Whether the command writes every tag as a QuickTime key
// (-movflags use_metadata_tags): for an mp4 or mov output of a source with
// such keys. Its title must then be added where players read it
// (add_readable_title).
bool writes_quicktime_keys(const std::string& output_format, bool quicktime_keys);

// The subtitle codec a container can carry, or nothing for containers that hold
// no text subtitles (avi, flv).
std::optional<std::string> embedded_subtitle_codec(const std::string& output_format);

// The video codec an encoder writes ("hevc" for libx265 and hevc_nvenc, ...),
// or nothing for an encoder this program does not know.
std::optional<std::string> video_codec_of_encoder(const std::string& encoder);

// False when the container cannot hold what the encoder writes (webm holds
// only VP8, VP9 and AV1; flv no HEVC), so every encode would fail.
bool container_can_hold(const std::string& output_format, const std::string& encoder);

// A file path as one value of an ffmpeg filter graph: escaped for the filter's
// option parser and again for the graph parser, so any name is read as exactly
// that name.
std::string escape_filter_path(const std::string& path);

// How many external tracks the full command embeds: the output's subtitle
// streams that did not come from the source.
std::size_t embedded_external_tracks(const EncodeOptions& options, const SubtitlePlan& subtitles);

// Every command keeps the source's global and per-stream tags, its recording
// date among them; with "Framerate" Original every frame keeps its time.
// `source_streams`: which of the source's own streams are mapped beyond its
// first video (its notes are the caller's to write); empty, the source's
// audio goes as "0:a?" and nothing else of it.
std::vector<std::string> build_full_command(const std::string& ffmpeg_path, const std::string& src_file,
                                            const std::string& output_file, const EncodeOptions& options,
                                            const SubtitlePlan& subtitles, Reporter& reporter,
                                            const StreamSelection& source_streams = {},
                                            const SourceMetadata& source_metadata = {});

std::vector<std::string> build_reduced_command(const std::string& ffmpeg_path, const std::string& src_file,
                                               const std::string& output_file, const EncodeOptions& options,
                                               const StreamSelection& source_streams = {},
                                               const SourceMetadata& source_metadata = {});

}  // namespace qev
