#pragma once
// Which of a source's own streams its output carries beyond the first video,
// and whether an output holds every stream of its source that the settings
// did not leave out on purpose (a source is deleted only then).

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/probe/media_probe.h"
#include "engine/steps/output_check.h"
#include "settings/encoder_settings.h"

namespace qev {

struct CarriedSubtitle {
  long long index = 0;  // the stream's index in the source
  std::string codec;    // "copy", or the codec it is converted to

  bool operator==(const CarriedSubtitle&) const = default;
};

// A cover picture taken out of the source, to be attached to the output.
struct CoverFile {
  std::string path;
  std::string mimetype;

  bool operator==(const CoverFile&) const = default;
};

struct StreamSelection {
  // Nothing: every audio stream ("0:a?"). Otherwise exactly these, by index:
  // an audio stream that carries no data makes ffmpeg fail the whole file.
  std::optional<std::vector<long long>> audio;
  // "Keep subtitle streams": what the output container holds, in file order.
  std::vector<CarriedSubtitle> subtitles;
  std::vector<long long> attachments;
  // Debug lines: what was left out, and why.
  std::vector<std::string> notes;
  // The source's cover pictures. With any, the film is mapped as its first
  // video that is no picture ("0:V:0?"); mp4 takes them as picture streams
  // (copied), Matroska as attachments, which the run extracts into
  // `cover_files` first; other containers drop them, and the source stays.
  bool covers_in_source = false;
  std::vector<long long> picture_covers = {};
  std::vector<long long> covers_to_attach = {};
  std::vector<CoverFile> cover_files = {};
};

// The source's streams the command maps, for these settings. With every audio
// stream usable and "Keep subtitle streams" off, nothing: the command is
// the one without this selection.
StreamSelection select_source_streams(const std::vector<StreamInfo>& streams, const EncodeOptions& options);

// How many streams of each kind the command maps from the source (the first
// video stream, the selected audio and subtitle streams, the attachments, the
// cover pictures) and
// from `external_subtitles` other files: what its output must hold to stand.
MappedStreams mapped_streams(const std::vector<StreamInfo>& source, const StreamSelection& selection,
                             const EncodeOptions& options, std::size_t external_subtitles);

// What the output lacks of its source, e.g. "1 subtitle stream(s), 1
// attachment(s)", or nothing when it holds all the settings kept: every
// video stream that is not a cover picture, every audio stream that carries
// data (unless audio is removed), every subtitle stream (unless subtitles
// are removed) and every attachment. `external_subtitles` counts the
// subtitle streams the command added from other files.
std::optional<std::string> tracks_the_output_lacks(const std::vector<StreamInfo>& source,
                                                   const nlohmann::json& output_info, const EncodeOptions& options,
                                                   std::size_t external_subtitles);

// What the output lacks that a person would miss if its source were deleted:
// the tracks above, and the source's audio channels (unless audio is
// removed), its cover art, its recording date, its chapters, its HDR10
// metadata, its Dolby Vision and HDR10+ metadata and its alpha channel,
// e.g. "4 of 6 audio channels (Channels is 2), the recording date"; nothing
// when it holds all of them. `output_frame_side_data`: of the output's first
// video frame, read for a wide-range output (where HDR10 metadata lives).
std::optional<std::string> what_the_output_lacks(const ProbeInfo& source, const nlohmann::json& output_info,
                                                 const EncodeOptions& options, std::size_t external_subtitles,
                                                 const std::vector<std::string>& output_frame_side_data = {});

}  // namespace qev
