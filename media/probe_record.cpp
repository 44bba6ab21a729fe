/*
 * Turns ffprobe's JSON answers into the plain values the run decides by, with the small parsers
 * for seconds, integers and ratios beneath them. probe_info_from_json parses one answer and passes
 * the same document to stream_info, stream_duration and keepsakes_of. What only the frames tell
 * comes from another answer: frame_side_data_from_json lists the types it finds, and
 * add_frame_side_data folds such names into a Keepsakes that keepsakes_of has filled before.
 * Fields that are missing read as 0, empty or nothing; only a few wrong values fail a probe. No
 * function here keeps state between calls.
 */
#include "media/probe_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json_numbers.h"
#include "base/text.h"

namespace qev {

using nlohmann::json;

// The whole text must be one number: "12.5" gives 12.5, while "12.5s", " 12.5" and "N/A" give
// nothing, since from_chars skips no blanks and the end is compared with the end of the text.
// "nan" and "inf" do pass, so a caller that needs a finite value has to check for it.
std::optional<double> parse_seconds(std::string_view text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return seconds;
}

namespace {

// A value the probe needs that is there but is no number fails the probe;
// one that is not there reads 0.
Expected<long long> integer_or_zero(const json& object, const char* key) {
  // contains() is false for anything but an object, so that reads 0 too. A key that is there with
  // null is not missing: it fails with "invalid value for width: null".
  if (!object.contains(key)) return 0;
  const json& value = object.at(key);
  if (const auto number = probe_integer(value)) return *number;
  return failure(fmt::format("invalid value for {}: {}", key, value.dump()));
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Matroska keeps a stream's length only in a tag such as "00:00:02.000000000".
std::optional<double> parse_clock(std::string_view text) {
  double total = 0;
  // Takes hours, then minutes, each up to its colon; the seconds are what is left. "01:02:03.5"
  // runs 1, then 1 * 60 + 2 = 62, then 62 * 60 + 3.5 = 3723.5. Both colons must be there, and a
  // third one stays in the seconds, where parse_seconds refuses it.
  for (int field = 0; field < 2; ++field) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto part = parse_seconds(text.substr(0, colon));
    if (!part) return std::nullopt;
    total = total * 60 + *part;
    text.remove_prefix(colon + 1);
  }
  const auto seconds = parse_seconds(text);
  return seconds ? std::optional<double>(total * 60 + *seconds) : std::nullopt;
}

bool has_quicktime_keys(const json& format) {
  const json tags = format.value("tags", json::object());
  if (!tags.is_object()) return false;
  // ffprobe shows a Matroska copy of such a key in capitals.
  return std::any_of(tags.items().begin(), tags.items().end(), [](const auto& tag) {
    const std::string key = to_lower_ascii(tag.key());
    return key.starts_with("com.apple.quicktime.") || key.starts_with("com.android.");
  });
}

// The stream's own duration wins; one that is no number, such as "N/A", falls through to the tag
// instead of ending the search. `stream` must be an object, since value() throws on other types.
std::optional<double> stream_duration(const json& stream) {
  if (stream.contains("duration") && stream.at("duration").is_string()) {
    if (auto seconds = parse_seconds(stream.at("duration").get<std::string>())) return seconds;
  }
  const json tags = stream.value("tags", json::object());
  if (tags.is_object() && tags.contains("DURATION") && tags.at("DURATION").is_string()) {
    return parse_clock(tags.at("DURATION").get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

// Judges only the first line, and strips it because parse_seconds takes no blanks. An empty line
// fails with an empty reason, unlike text that is no number, which is quoted in the message as it
// came.
Expected<double> duration_from_text(std::string_view output) {
  const std::string text = first_line(output);
  if (text.empty()) return failure("");
  const std::string_view number = strip_blanks(text);
  const std::optional<double> seconds = parse_seconds(number);
  if (!seconds) {
    return failure(fmt::format("Error getting video duration: could not convert string to float: '{}'", text));
  }
  // "nan" and "inf" read as numbers but are no duration.
  if (!std::isfinite(*seconds)) {
    return failure(fmt::format("Error getting video duration: not a finite duration: '{}'", text));
  }
  return *seconds;
}

// The two HDR transfer curves by ffprobe's names: smpte2084 is PQ, arib-std-b67 is HLG.
bool is_wide_range_transfer(std::string_view transfer) { return transfer == "smpte2084" || transfer == "arib-std-b67"; }

// Never throws over the shape of the JSON: what is no object, a missing key and a value that is no
// string all give an empty text. Callers rely on this to pass in tags or list entries unchecked,
// and cannot tell a missing text from an empty one.
std::string probe_text(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_string()) return {};
  return object.at(key).get<std::string>();
}

// ffprobe writes some numbers bare ("width": 1920) and others as strings ("bit_rate": "128000"),
// so both are taken. A string must be a decimal integer to its last character: "48000 Hz", "1.5"
// and a value too large for long long give nothing.
std::optional<long long> probe_integer(const json& value) {
  if (value.is_number()) return json_number_as<long long>(value);
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  long long out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return out;
}

namespace {

// What the run needs of any stream. Numbers it cannot read are left at 0: an
// audio stream without a usable rate is exactly what the run looks for.
StreamInfo stream_info(const json& stream) {
  // `stream` must be an object, as value() below throws on anything else; the callers skip other
  // entries first.
  StreamInfo info;
  const auto integer = [&](const char* key) {
    return stream.contains(key) ? probe_integer(stream.at(key)).value_or(0) : 0;
  };
  info.index = integer("index");
  info.type = probe_text(stream, "codec_type");
  info.codec = probe_text(stream, "codec_name");
  info.sample_rate = integer("sample_rate");
  info.channels = integer("channels");
  // The default covers a missing key only; a disposition or tags of another type still comes back,
  // hence the is_object() check here and probe_text for the tags.
  const json disposition = stream.value("disposition", json::object());
  info.attached_pic = disposition.is_object() && disposition.contains("attached_pic") &&
                      probe_integer(disposition.at("attached_pic")).value_or(0) != 0;
  const json tags = stream.value("tags", json::object());
  info.language = probe_text(tags, "language");
  info.title = probe_text(tags, "title");
  info.mimetype = probe_text(tags, "mimetype");
  info.filename = probe_text(tags, "filename");
  return info;
}

}  // namespace

// Audio channels and cover art are gathered over all streams, so a 5.1 and a stereo track count 8
// channels. Transfer, alpha and Dolby Vision come from the first real video alone. The hdr10 and
// hdr10_plus flags are not set here: they need add_frame_side_data.
Keepsakes keepsakes_of(const json& record) {
  Keepsakes kept;
  if (!record.is_object()) return kept;
  bool first_video = true;
  const json streams = record.value("streams", json::array());
  // Stands in when "streams" is no list. Being a named array of the same type, it lets the loop's
  // expression yield a reference either way, so the streams are not copied again.
  const json::array_t none;
  for (const json& each : streams.is_array() ? streams.get_ref<const json::array_t&>() : none) {
    if (!each.is_object()) continue;
    const StreamInfo stream = stream_info(each);
    const json tags = each.value("tags", json::object());
    // A negative count must not lower the sum of the other tracks.
    if (stream.type == "audio") kept.audio_channels += std::max(0LL, stream.channels);
    if (stream.type == "video" && stream.attached_pic) kept.cover_art = true;
    // A Matroska cover read back as an attachment rather than as a picture stream.
    if (stream.type == "attachment" && probe_text(tags, "mimetype").starts_with("image/")) kept.cover_art = true;
    // A cover picture may come first; the picture is the first real video.
    if (stream.type != "video" || stream.attached_pic || !first_video) continue;
    // Set before its fields are read, so a later video stream cannot overwrite them even when the
    // first one names no transfer or pixel format.
    first_video = false;
    kept.wide_range = is_wide_range_transfer(probe_text(each, "color_transfer"));
    // The pixel format alone is not enough: VP8 and VP9 in WebM can carry alpha beside a plain
    // yuv420p picture, which only the alpha_mode tag shows.
    const std::string pixels = probe_text(each, "pix_fmt");
    // yuva420p, rgba, argb, gbrap, ya8: the formats that carry alpha.
    kept.alpha = pixels.starts_with("yuva") || pixels.starts_with("rgba") || pixels.starts_with("argb") ||
                 pixels.starts_with("bgra") || pixels.starts_with("abgr") || pixels.starts_with("gbrap") ||
                 pixels.starts_with("ya") || probe_text(tags, "alpha_mode") == "1";
    const json sides = each.value("side_data_list", json::array());
    if (sides.is_array()) {
      kept.dolby_vision = std::ranges::any_of(
          sides, [](const json& side) { return probe_text(side, "side_data_type").starts_with("DOVI configuration"); });
    }
  }
  const json format = record.value("format", json::object());
  // Any text that is not empty counts; it is not checked to be a date.
  kept.recording_date =
      !probe_text(format.is_object() ? format.value("tags", json::object()) : json::object(), "creation_time").empty();
  const json chapters = record.value("chapters", json::array());
  if (chapters.is_array()) kept.chapters = static_cast<long long>(chapters.size());
  return kept;
}

// Only ever sets flags, so repeated types and their order do not matter, and what the stream's
// record already showed is kept. It has to run after keepsakes_of, which starts from a fresh
// Keepsakes.
void add_frame_side_data(Keepsakes& kept, const std::vector<std::string>& side_data_types) {
  for (const std::string& type : side_data_types) {
    if (type == "Mastering display metadata" || type == "Content light level metadata") kept.hdr10 = true;
    if (type.starts_with("Dolby Vision") || type.starts_with("DOVI")) kept.dolby_vision = true;
    if (type.find("HDR10+") != std::string::npos || type.find("SMPTE2094-40") != std::string::npos) {
      kept.hdr10_plus = true;
    }
  }
}

namespace {

// "34000/50000" in units of 1/`unit`: 34000; nothing for what is no such ratio.
std::optional<long long> ratio_in_units(const json& value, long long unit) {
  // A bare number is taken to be in the wanted units already and is not scaled.
  if (value.is_number()) return probe_integer(value);
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::optional<long long> num = probe_integer(json(text.substr(0, slash)));
  const std::optional<long long> den = probe_integer(json(text.substr(slash + 1)));
  // A zero denominator would divide by zero below; negative parts are refused as well.
  if (!num || !den || *den <= 0 || *num < 0) return std::nullopt;
  // Scaled as doubles, so the product cannot overflow an integer, then rounded to the nearest:
  // "17/25" with unit 50000 gives 34000, and "1/3" gives 16667.
  return static_cast<long long>(
      std::llround(static_cast<double>(*num) * static_cast<double>(unit) / static_cast<double>(*den)));
}

// All ten values or nothing: one missing or unreadable field drops the whole description.
// Chromaticities are counted in 1/50000 and luminances in 1/10000 cd/m², the units of HEVC's
// mastering display message, so a peak of "1000/1" becomes 10000000.
std::optional<MasteringDisplay> mastering_display_of(const json& side) {
  constexpr long long kChromaticity = 50000;
  constexpr long long kLuminance = 10000;
  MasteringDisplay m;
  // Each key is paired with the address of its field in `m`, so the loop fills the struct
  // directly; an early return discards it half filled.
  const std::pair<const char*, long long*> chromaticities[] = {
      {"green_x", &m.green_x}, {"green_y", &m.green_y}, {"blue_x", &m.blue_x},         {"blue_y", &m.blue_y},
      {"red_x", &m.red_x},     {"red_y", &m.red_y},     {"white_point_x", &m.white_x}, {"white_point_y", &m.white_y}};
  for (const auto& [key, field] : chromaticities) {
    const std::optional<long long> value =
        side.contains(key) ? ratio_in_units(side.at(key), kChromaticity) : std::nullopt;
    if (!value) return std::nullopt;
    *field = *value;
  }
  const std::optional<long long> max =
      side.contains("max_luminance") ? ratio_in_units(side.at("max_luminance"), kLuminance) : std::nullopt;
  const std::optional<long long> min =
      side.contains("min_luminance") ? ratio_in_units(side.at("min_luminance"), kLuminance) : std::nullopt;
  if (!max || !min) return std::nullopt;
  m.max_luminance = *max;
  m.min_luminance = *min;
  return m;
}

}  // namespace

// `types` gets one entry for each piece of side data, in frame order and with repeats. The
// mastering display and the light level are each taken from the first entry that can be read.
FrameSideData frame_side_data_from_json(const json& answer) {
  FrameSideData data;
  if (!answer.is_object() || !answer.contains("frames") || !answer.at("frames").is_array()) return data;
  for (const json& frame : answer.at("frames")) {
    if (!frame.is_object() || !frame.contains("side_data_list") || !frame.at("side_data_list").is_array()) continue;
    for (const json& side : frame.at("side_data_list")) {
      const std::string type = probe_text(side, "side_data_type");
      if (type.empty()) continue;  // also what is no object
      data.types.push_back(type);
      // An incomplete entry leaves this empty, so a later frame can still supply it.
      if (type == "Mastering display metadata" && !data.mastering_display) {
        data.mastering_display = mastering_display_of(side);
      }
      if (type == "Content light level metadata" && !data.light_level) {
        // A missing key becomes null, which probe_integer turns into nothing. Both values are
        // needed, and 0 counts as a value.
        const std::optional<long long> content = probe_integer(side.value("max_content", json()));
        const std::optional<long long> average = probe_integer(side.value("max_average", json()));
        if (content && average) data.light_level = ContentLightLevel{*content, *average};
      }
    }
  }
  return data;
}

// Entries that are no objects are skipped, so a position in the result may differ from ffprobe's;
// StreamInfo's index is the one to go by. Unlike the full probe, this asks for no video stream.
std::vector<StreamInfo> streams_from_json(const json& full_info) {
  std::vector<StreamInfo> streams;
  if (!full_info.is_object() || !full_info.contains("streams") || !full_info.at("streams").is_array()) return streams;
  for (const json& each : full_info.at("streams")) {
    if (each.is_object()) streams.push_back(stream_info(each));
  }
  return streams;
}

// Fails without a video or picture stream, or when width, height or bit rate is there but
// unreadable. A bad duration does not fail it: the reason goes into duration_problem and the rest
// stays usable.
Expected<ProbeInfo> probe_info_from_json(std::string_view text) {
  // What the JSON library rejects (no JSON, no list of streams) it says by an exception.
  try {
    const json data = json::parse(text);
    const json& streams = data.at("streams");
    if (!streams.is_array()) return failure("no video stream");
    // Both pointers point into `data`, which must stay unchanged while they are in use.
    const json* first_video = nullptr;
    const json* first_picture = nullptr;  // a cover, taken only when there is no real video
    std::vector<StreamInfo> listed;
    for (const json& each : streams) {
      if (!each.is_object()) continue;
      listed.push_back(stream_info(each));
      if (listed.back().type != "video") continue;
      // Picks which of the two pointers this stream may fill, and each is filled once. With a
      // cover first and two videos after it, first_picture is the cover and first_video the second
      // stream.
      const json*& first = listed.back().attached_pic ? first_picture : first_video;
      if (first == nullptr) first = &each;
    }
    // An audio file with a cover thus reports the cover's codec and size, while keepsakes_of still
    // takes no transfer or alpha from it.
    if (first_video == nullptr) first_video = first_picture;
    if (first_video == nullptr) return failure("no video stream");
    const json& stream = *first_video;
    const json format = data.contains("format") ? data.at("format") : json::object();
    ProbeInfo info;
    info.codec = stream.value("codec_name", "");
    const Expected<long long> width = integer_or_zero(stream, "width");
    if (!width) return failure(width.error());
    const Expected<long long> height = integer_or_zero(stream, "height");
    if (!height) return failure(height.error());
    const Expected<long long> bitrate = integer_or_zero(format, "bit_rate");
    if (!bitrate) return failure(bitrate.error());
    info.width = *width;
    info.height = *height;
    info.bitrate = *bitrate;
    info.format = format.value("format_name", "Unknown");
    info.video_duration = stream_duration(stream);
    info.colour = PictureColour{probe_text(stream, "color_primaries"), probe_text(stream, "color_transfer"),
                                probe_text(stream, "color_space"), probe_text(stream, "color_range"),
                                probe_text(stream, "pix_fmt")};
    // JSON leaves out what the plain form prints as "N/A".
    const json duration = format.value("duration", json("N/A"));
    // A duration that is no string is written out as text, so both forms pass the same checks. A
    // missing one arrives as "N/A" and ends as the "could not convert" message.
    const Expected<double> seconds =
        duration_from_text(duration.is_string() ? duration.get<std::string>() : duration.dump());
    if (seconds) {
      info.duration = *seconds;
    } else {
      info.duration_problem = seconds.error();
    }
    info.streams = std::move(listed);
    info.keepsakes = keepsakes_of(data);
    // Before any frame is read, only the stream's record says Dolby Vision.
    info.dolby_vision_record = info.keepsakes.dolby_vision;
    info.quicktime_keys = has_quicktime_keys(format);
    info.title = probe_text(format.is_object() ? format.value("tags", json::object()) : json::object(), "title");
    return info;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

std::string ProbeInfo::describe() const {
  // Doubled braces print as single ones: {'codec': 'h264', 'width': 1920, 'height': 1080,
  // 'bitrate': 5000000, 'format': 'avi'}.
  return fmt::format("{{'codec': {}, 'width': {}, 'height': {}, 'bitrate': {}, 'format': {}}}", quoted(codec), width,
                     height, bitrate, quoted(format));
}

SourceSummary summarize(const std::optional<ProbeInfo>& probe) {
  if (!probe) return SourceSummary{"?", "?x?", "?", "?"};
  SourceSummary s;
  s.codec = probe->codec;
  s.res = fmt::format("{}x{}", probe->width, probe->height);
  // Whole thousands, rounded down: 2999999 shows as "2999". A bit rate of 0, which is also what a
  // missing one reads as, shows as "?".
  s.bitrate_k = probe->bitrate > 0 ? std::to_string(probe->bitrate / 1000) : "?";
  // ffprobe may name several formats for one demuxer: "mov,mp4,m4a" is cut to "mov". Without a
  // comma find() gives npos and the whole name stays.
  s.format = probe->format.empty() ? "?" : probe->format.substr(0, probe->format.find(','));
  return s;
}

// Expects a single name, such as the one summarize leaves after its cut: "matroska" gives "mkv",
// but "matroska,webm" matches no entry and comes back unchanged, as any unlisted name does.
std::string container_alias(std::string_view name) {
  // The array's size is written out, so a tenth entry needs a larger number here to compile.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kAliases{{
      {"mov", "mp4"},
      {"matroska", "mkv"},
      {"mpegts", "ts"},
      {"mpegvideo", "mpg"},
      {"webm", "webm"},
      {"avi", "avi"},
      {"flv", "flv"},
      {"3gp", "3gp"},
      {"wmv", "wmv"},
  }};
  for (const auto& [from, to] : kAliases) {
    if (from == name) return std::string(to);
  }
  return std::string(name);
}

}  // namespace qev
