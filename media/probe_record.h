#pragma once
// What ffprobe says a media file holds, read from its JSON answer: the
// record of the first video stream and the container, and every stream.
// Pure data and parsing, no process: history and the queue's display read it
// as much as the probes that make it.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace qev {

// One stream of a source: what deciding which streams its output must hold,
// and how to map them, needs.
struct StreamInfo {
  long long index = 0;        // the stream's index in the file
  std::string type;           // "video", "audio", "subtitle", "attachment", "data", ...
  std::string codec;          // "" when absent
  long long sample_rate = 0;  // audio; 0 when absent or unusable
  long long channels = 0;     // audio; 0 when absent or unusable
  bool attached_pic = false;  // a cover picture, not a video track
  std::string language;       // the "language" tag; "" when untagged
  std::string title;          // the "title" tag; "" when untagged
  // A Matroska attachment's (a cover's too) "mimetype" and "filename" tags.
  std::string mimetype;
  std::string filename;
};

// What of a file a person would miss were it lost in a conversion, beyond
// its streams.
struct Keepsakes {
  long long audio_channels = 0;  // over its audio streams
  bool cover_art = false;        // a picture stream, or an image attachment
  bool recording_date = false;   // the container's creation_time
  long long chapters = 0;
  // Of its first video stream. `wide_range`: a PQ or HLG transfer, whose
  // first frame's side data says the rest (add_frame_side_data).
  bool wide_range = false;
  bool hdr10 = false;         // mastering display or content light level
  bool dolby_vision = false;  // the stream's configuration record, or a frame's
  bool hdr10_plus = false;
  bool alpha = false;

  bool operator==(const Keepsakes&) const = default;
};

// Of a probe record with its format (and tags), streams and chapters. What
// only the stream claims is taken as it is: for a source, a claim keeps it.
Keepsakes keepsakes_of(const nlohmann::json& record);

// What the first video frame's side data adds: the types ffprobe names
// ("Mastering display metadata", ...).
void add_frame_side_data(Keepsakes& kept, const std::vector<std::string>& side_data_types);

// HDR10's static metadata in the units x265 takes: chromaticities in
// 1/50000, luminance in 1/10000 cd/m².
struct MasteringDisplay {
  long long green_x = 0, green_y = 0, blue_x = 0, blue_y = 0, red_x = 0, red_y = 0;
  long long white_x = 0, white_y = 0;
  long long max_luminance = 0, min_luminance = 0;

  bool operator==(const MasteringDisplay&) const = default;
};

struct ContentLightLevel {
  long long max_content = 0;  // cd/m²
  long long max_average = 0;

  bool operator==(const ContentLightLevel&) const = default;
};

// What a picture's first video frame carries beside its pixels.
struct FrameSideData {
  std::vector<std::string> types;  // as ffprobe names them ("Mastering display metadata", ...)
  std::optional<MasteringDisplay> mastering_display;
  std::optional<ContentLightLevel> light_level;
};

// Of ffprobe's answer to -show_entries frame_side_data; empty for anything else.
FrameSideData frame_side_data_from_json(const nlohmann::json& answer);

// Whether a transfer, as ffprobe names it, is PQ or HLG: a picture whose
// first frame's side data says the rest of its HDR.
bool is_wide_range_transfer(std::string_view transfer);

// The first video stream's colour, as ffprobe names it ("" when untagged).
struct PictureColour {
  std::string primaries;  // "bt2020"
  std::string transfer;   // "smpte2084" (PQ), "arib-std-b67" (HLG)
  std::string matrix;     // "bt2020nc"
  std::string range;      // "tv", "pc"
  std::string pix_fmt;    // "yuv420p10le"
};

// The first video stream and the container of a source file, and the list of
// all its streams.
struct ProbeInfo {
  std::string codec;    // "" when absent
  long long width = 0;  // 0 when absent
  long long height = 0;
  long long bitrate = 0;           // container bit rate, bits per second; 0 when absent
  std::string format = "Unknown";  // the whole list, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  // The video stream's own duration in seconds (Matroska keeps it in a tag);
  // not shown, but what an output without audio is compared with.
  std::optional<double> video_duration;
  // The container's duration in seconds, from the same probe. Without one,
  // `duration_problem` is the debug line the duration probe writes for it.
  std::optional<double> duration;
  std::string duration_problem;
  // Every stream of the file, in file order (the first video one included).
  std::vector<StreamInfo> streams;
  Keepsakes keepsakes;
  PictureColour colour;
  // A wide-range source's HDR10 metadata, read from its first video frame.
  std::optional<MasteringDisplay> mastering_display;
  std::optional<ContentLightLevel> light_level;
  // The first video stream's Dolby Vision configuration record, which ffmpeg
  // copies onto any Matroska output, whether it carries Dolby Vision or not.
  bool dolby_vision_record = false;
  // A global tag in the QuickTime key namespaces (com.apple.quicktime.*,
  // com.android.*), as phones write their make, model and location: an mp4
  // output keeps such keys only when told to.
  bool quicktime_keys = false;
  std::string title;  // the container's "title" tag; "" when untitled

  // {'codec': 'h264', 'width': 160, ...}: the record's keys and values.
  std::string describe() const;
};

// The display form kept by a queue item.
struct SourceSummary {
  std::string codec;      // "?" when the probe failed
  std::string res;        // "{w}x{h}", "?x?" when the probe failed
  std::string bitrate_k;  // kbit/s, "?" when unknown
  std::string format;     // first name of the list, "?" when unknown
};

SourceSummary summarize(const std::optional<ProbeInfo>& probe);

// The record of ffprobe's JSON answer (format and every stream, of which the
// first video one is described), or the reason there is none: also when no
// stream is a video.
Expected<ProbeInfo> probe_info_from_json(std::string_view text);

// Every stream of a full probe record (ffprobe_full_info's), in file order;
// none for a record without a list of streams.
std::vector<StreamInfo> streams_from_json(const nlohmann::json& full_info);

// A text field of an object of ffprobe's answer; "" when the field is
// missing, the value no text or the object none.
std::string probe_text(const nlohmann::json& object, const char* key);

// A number as ffprobe writes it (decimal text or a JSON integer), or nothing.
std::optional<long long> probe_integer(const nlohmann::json& value);

// "matroska" -> "mkv", "mov" -> "mp4", ...; other names unchanged.
std::string container_alias(std::string_view format_name);

// Seconds as ffprobe writes them ("2.500000"), or nothing.
std::optional<double> parse_seconds(std::string_view text);

// The duration as ffprobe prints it ("N/A" when it has none), or the debug
// line that says why there is none ("" for no text at all).
Expected<double> duration_from_text(std::string_view output);

}  // namespace qev
