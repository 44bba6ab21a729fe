#include "tests/support/media.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "tests/support/temp_dir.h"

namespace qev::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const Args kClip = {"-f",       "lavfi",   "-i",      "testsrc=duration=2:size=160x120:rate=25",
                    "-f",       "lavfi",   "-i",      "sine=frequency=440:duration=2",
                    "-c:v",     "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", "-c:a",    "aac",
                    "-shortest"};

constexpr const char* kRecorded = "creation_time=2024-05-01T10:00:00Z";

// The transport stream packet id of silent_audio.ts's audio.
constexpr int kSilentAudioPid = 0x101;

// Two display sets of a Blu-ray picture subtitle (PGS), each a composition
// that shows nothing and its end: enough for ffmpeg to read the stream.
std::string picture_subtitle_bytes() {
  std::string bytes;
  const auto segment = [&](unsigned pts, unsigned char type, const std::string& data) {
    bytes += "PG";
    for (const unsigned value : {pts, 0U}) {
      for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    }
    bytes.push_back(static_cast<char>(type));
    bytes.push_back(static_cast<char>(data.size() >> 8));
    bytes.push_back(static_cast<char>(data.size() & 0xff));
    bytes += data;
  };
  for (unsigned n = 0; n < 2; ++n) {
    // 64x64, 25 fps, composition n, epoch start, no palette update, no objects.
    const std::string composition{0, 64, 0, 64, 0x10, 0, static_cast<char>(n), static_cast<char>(0x80), 0, 0, 0};
    segment(n * 90000, 0x16, composition);
    segment(n * 90000, 0x80, "");
  }
  return bytes;
}

// Keeps only the 188-byte transport stream packets of other packet ids.
void drop_ts_packets(const fs::path& file, int pid) {
  const std::string bytes = read_file(file);
  std::string kept;
  for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    const int packet_pid =
        ((static_cast<unsigned char>(bytes[at + 1]) & 0x1f) << 8) | static_cast<unsigned char>(bytes[at + 2]);
    if (packet_pid != pid) kept.append(bytes, at, 188);
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << kept;
}

// A box of an mp4 file: where it starts, its whole size and its type.
struct Box {
  std::size_t at = 0;
  std::size_t size = 0;
  std::string type;
};

std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void write_u32(std::string& bytes, std::size_t at, std::size_t value) {
  if (value > 0xffffffffU) throw std::runtime_error("an mp4 box grew past 4 GB");
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
}

// The boxes that fill bytes [begin, end). A 64-bit or open-ended size, which
// a file this small never has, counts as unreadable.
std::vector<Box> boxes_in(const std::string& bytes, std::size_t begin, std::size_t end) {
  std::vector<Box> boxes;
  for (std::size_t at = begin; at < end;) {
    const std::size_t size = end - at < 8 ? 0 : read_u32(bytes, at);
    if (size < 8 || size > end - at) throw std::runtime_error("unreadable mp4 box at byte " + std::to_string(at));
    boxes.push_back({at, size, bytes.substr(at + 4, 4)});
    at += size;
  }
  return boxes;
}

// Where the child boxes of `box` start: past its header and, for the sample
// description and a visual sample entry, their fields before the children.
std::size_t children_start(const Box& box) {
  if (box.type == "stsd") return box.at + 8 + 8;                         // version, flags, entry count
  if (box.type == "hvc1" || box.type == "hev1") return box.at + 8 + 78;  // visual sample entry fields
  return box.at + 8;
}

// moov, trak, mdia, minf, stbl, stsd and the HEVC sample entry, outermost
// first: every box that holds the one added to the entry.
std::vector<Box> hevc_sample_entry_path(const std::string& bytes) {
  const std::vector<Box> top = boxes_in(bytes, 0, bytes.size());
  const auto top_box = [&](std::string_view type) { return std::ranges::find(top, type, &Box::type); };
  const auto moov = top_box("moov");
  const auto mdat = top_box("mdat");
  // Past the media data, a larger moov moves no sample: no chunk offset changes.
  if (moov == top.end() || mdat == top.end() || moov->at < mdat->at) {
    throw std::runtime_error("the mp4's moov box does not follow its mdat box");
  }
  for (const Box& trak : boxes_in(bytes, children_start(*moov), moov->at + moov->size)) {
    if (trak.type != "trak") continue;
    std::vector<Box> path{*moov, trak};
    for (const std::string_view type : {"mdia", "minf", "stbl", "stsd"}) {
      const std::vector<Box> children = boxes_in(bytes, children_start(path.back()), path.back().at + path.back().size);
      const auto child = std::ranges::find(children, type, &Box::type);
      if (child == children.end()) break;
      path.push_back(*child);
    }
    if (path.back().type != "stsd") continue;
    const std::vector<Box> entries = boxes_in(bytes, children_start(path.back()), path.back().at + path.back().size);
    if (!entries.empty() && (entries.front().type == "hvc1" || entries.front().type == "hev1")) {
      path.push_back(entries.front());
      return path;
    }
  }
  throw std::runtime_error("the mp4 has no HEVC sample entry");
}

// A dvcC box: Dolby Vision 1.0, profile 8 with a base layer that HDR10
// players show (compatibility 1), level 4, an RPU and no enhancement layer.
std::string dolby_vision_configuration_box() {
  constexpr unsigned kProfile = 8;
  constexpr unsigned kLevel = 4;
  constexpr unsigned kRpu = 1;
  constexpr unsigned kEnhancementLayer = 0;
  constexpr unsigned kBaseLayer = 1;
  constexpr unsigned kCompatibility = 1;
  constexpr unsigned kLayers = kProfile << 9 | kLevel << 3 | kRpu << 2 | kEnhancementLayer << 1 | kBaseLayer;
  std::string box{0, 0, 0, 32, 'd', 'v', 'c', 'C', 1, 0};
  box += {static_cast<char>(kLayers >> 8), static_cast<char>(kLayers & 0xff), static_cast<char>(kCompatibility << 4)};
  box.resize(32, '\0');  // the reserved bits
  return box;
}

// ffmpeg writes no Dolby Vision record into an mp4: it is added to the HEVC
// sample entry, and every box around it grows by its size.
void add_dolby_vision_record(const fs::path& file) {
  std::string bytes = read_file(file);
  const std::vector<Box> path = hevc_sample_entry_path(bytes);
  const std::string record = dolby_vision_configuration_box();
  bytes.insert(path.back().at + path.back().size, record);
  for (const Box& box : path) write_u32(bytes, box.at, box.size + record.size());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The clips whose frame times or colour are what they show; nothing for
// another name.
std::optional<Args> timed_or_coloured_recipe(const std::string& name) {
  if (name == "burst.webm" || name == "burst.mp4") {
    // Counted in milliseconds all the way: ticks of the nominal rate would put
    // each pair on one time.
    return Args{"-f",
                "lavfi",
                "-i",
                "testsrc=duration=2:size=64x48:rate=10",
                "-vf",
                "settb=1/1000,setpts='(floor(N/2)*0.2+mod(N,2)*0.02)/TB'",
                "-fps_mode",
                "passthrough",
                "-enc_time_base",
                "1/1000",
                "-c:v",
                name.ends_with(".webm") ? "libvpx" : "libx264",
                "-pix_fmt",
                "yuv420p"};
  }
  if (name == "dovi.mp4") {
    // No +faststart: moov stays after mdat, where the added record moves no sample.
    return Args{"-f",
                "lavfi",
                "-i",
                "testsrc=duration=1:size=128x72:rate=25",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=440:duration=1",
                "-c:v",
                "libx265",
                "-preset",
                "ultrafast",
                "-x265-params",
                "log-level=error",
                "-pix_fmt",
                "yuv420p10le",
                "-color_primaries",
                "bt2020",
                "-color_trc",
                "smpte2084",
                "-colorspace",
                "bt2020nc",
                "-tag:v",
                "hvc1",
                "-c:a",
                "aac",
                "-shortest"};
  }
  return std::nullopt;
}

// The clips whose tags are what they show; nothing for another name.
std::optional<Args> tagged_recipe(const std::string& name) {
  if (name == "dated.mkv") {
    return Args{"-f",
                "lavfi",
                "-i",
                "testsrc=duration=1:size=64x48:rate=10",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=440:duration=1",
                "-c:v",
                "libvpx",
                "-c:a",
                "libvorbis",
                "-shortest",
                "-metadata",
                kRecorded,
                "-metadata",
                "title=Birthday"};
  }
  if (name == "phone.mp4") {
    return Args{"-f",
                "lavfi",
                "-i",
                "testsrc=duration=1:size=64x48:rate=10",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=440:duration=1",
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-pix_fmt",
                "yuv420p",
                "-c:a",
                "aac",
                "-shortest",
                "-movflags",
                "use_metadata_tags",
                "-metadata",
                "com.apple.quicktime.make=Apple",
                "-metadata",
                "com.apple.quicktime.model=iPhone 12",
                "-metadata",
                "com.apple.quicktime.location.ISO6709=+48.8584+002.2945/",
                "-metadata",
                "title=Harbour",
                "-metadata",
                kRecorded};
  }
  return std::nullopt;
}

// The ffmpeg arguments (before the output) that make a file.
Args recipe(const std::string& name) {
  if (name == "clip.mp4" || name == "clip.mkv") return kClip;
  if (name == "wide.mp4") {
    return {"-f",       "lavfi",   "-i",      "testsrc=duration=2:size=320x240:rate=25",
            "-f",       "lavfi",   "-i",      "sine=frequency=440:duration=2",
            "-c:v",     "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", "-c:a",    "aac",
            "-shortest"};
  }
  if (name == "short.mp4") {
    return {"-f",        "lavfi",    "-i",     "testsrc=duration=1:size=160x120:rate=25", "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p"};
  }
  if (name == "with_subs.mkv") {
    return {"-i", media("clip.mkv"), "-i", media("english.srt"), "-map", "0", "-map", "1", "-c", "copy", "-c:s", "srt"};
  }
  if (name == "subs_font.mkv") {
    // Any small file will do as the font: only its type is looked at.
    Args args{"-i", media("with_subs.mkv"), "-attach", media("english.srt"), "-map", "0", "-c", "copy"};
    for (const auto& [option, value] :
         {std::pair{"-metadata:s:s:0", "language=eng"}, std::pair{"-metadata:s:s:0", "title=English"},
          std::pair{"-metadata:s:t", "mimetype=application/x-truetype-font"},
          std::pair{"-metadata:s:t", "filename=font.ttf"}}) {
      args.insert(args.end(), {option, value});
    }
    return args;
  }
  if (name == "cover.jpg") return {"-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", "-update", "1"};
  if (name == "cover.mkv") {
    return {"-i",
            media("clip.mkv"),
            "-attach",
            media("cover.jpg"),
            "-map",
            "0",
            "-c",
            "copy",
            "-metadata:s:t",
            "mimetype=image/jpeg",
            "-metadata:s:t",
            "filename=cover.jpg"};
  }
  if (name == "picture_subs.mkv") {
    return {"-i",   media("subs_font.mkv"), "-i",          media("picture.sup"), "-map", "0", "-map", "1", "-c",
            "copy", "-metadata:s:s:1",      "language=ger"};
  }
  if (name == "silent_audio.ts") {
    // The audio's packets are dropped afterwards; its program still lists it.
    return {"-f",        "lavfi",
            "-i",        "testsrc=duration=2:size=64x64:rate=25",
            "-f",        "lavfi",
            "-i",        "sine=frequency=440:duration=2",
            "-c:v",      "libx264",
            "-preset",   "ultrafast",
            "-pix_fmt",  "yuv420p",
            "-c:a",      "aac",
            "-streamid", "1:" + std::to_string(kSilentAudioPid),
            "-shortest"};
  }
  if (name == "audio.m4a") return {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac"};
  if (name == "raw.h264") {
    return {"-f",        "lavfi", "-i",  "testsrc=duration=2:size=160x120:rate=25", "-c:v", "libx264", "-preset",
            "ultrafast", "-f",    "h264"};
  }
  if (name == "grows.mp4") {
    // As poor as a file gets: any encode at the run's settings makes it larger.
    return {"-f",       "lavfi",   "-i",       "testsrc=duration=1:size=64x64:rate=25",
            "-f",       "lavfi",   "-i",       "sine=frequency=440:duration=1",
            "-c:v",     "libx264", "-preset",  "ultrafast",
            "-crf",     "51",      "-pix_fmt", "yuv420p",
            "-c:a",     "aac",     "-b:a",     "8k",
            "-ac",      "1",       "-ar",      "8000",
            "-shortest"};
  }
  if (std::optional<Args> tagged = tagged_recipe(name)) return *tagged;
  if (std::optional<Args> other = timed_or_coloured_recipe(name)) return *other;
  throw std::runtime_error("no recipe for test media " + name);
}

void generate(const std::string& name, const fs::path& target) {
  // Made under a temporary name (with the extension, which ffmpeg needs), then
  // renamed: a test never sees half a file, even with tests running in parallel.
  const fs::path partial = target.parent_path() / (".part" + std::to_string(getpid()) + "-" + name);
  if (name == "picture.sup") {
    std::ofstream(partial, std::ios::binary) << picture_subtitle_bytes();
  } else if (name == "undecodable.mp4") {
    // The codec tag of its video renamed: a format this ffmpeg has no decoder for.
    std::ifstream in(media("clip.mp4"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = bytes.find("avc1"); at != std::string::npos; at = bytes.find("avc1", at)) {
      bytes.replace(at, 4, "zzz1");
    }
    std::ofstream(partial, std::ios::binary) << bytes;
  } else if (name.ends_with(".srt")) {
    std::ofstream out(partial, std::ios::binary);
    if (name == "english.srt") {
      out << "1\n00:00:00,000 --> 00:00:01,500\nHello there\n\n2\n00:00:01,500 --> 00:00:02,000\nBye\n";
    } else {
      static constexpr char kGarbage[] = "\x01\x02garbage \xff\xfe not a subtitle {{{ ]]]\n\x00\x00\x13";
      out.write(kGarbage, sizeof kGarbage - 1);  // with its NUL bytes
    }
  } else {
    ProcessOptions options;
    options.argv = {"ffmpeg", "-v", "error", "-y"};
    for (const auto& a : recipe(name)) options.argv.push_back(a);
    options.argv.push_back(partial.string());
    const ProcessResult r = run_process(options);
    if (!r.exited_with(0)) throw std::runtime_error("could not generate " + name + ": " + r.out + r.err);
    if (name == "silent_audio.ts") drop_ts_packets(partial, kSilentAudioPid);
    if (name == "dovi.mp4") add_dolby_vision_record(partial);
  }
  fs::rename(partial, target);
}

}  // namespace

std::string media(const std::string& name) {
  static std::recursive_mutex mutex;  // with_subs.mkv is made from other media
  std::lock_guard lock(mutex);
  const fs::path dir = fs::path(QEV_TEST_MEDIA_DIR);
  fs::create_directories(dir);
  const fs::path target = dir / name;
  if (!fs::exists(target)) generate(name, target);
  return target.string();
}

bool make_video_clip(const fs::path& file, int seconds, std::string_view size, int rate) {
  ProcessOptions make;
  make.argv = {
      "ffmpeg",
      "-v",
      "error",
      "-f",
      "lavfi",
      "-i",
      "testsrc=duration=" + std::to_string(seconds) + ":size=" + std::string(size) + ":rate=" + std::to_string(rate),
      "-c:v",
      "libx264",
      "-preset",
      "ultrafast",
      file.string()};
  return run_process(make).exited_with(0);
}

std::vector<double> video_frame_times(const fs::path& file) {
  ProcessOptions probe;
  probe.argv = {"ffprobe",         "-v",  "error",   "-select_streams", "v:0", "-show_entries",
                "packet=pts_time", "-of", "csv=p=0", file.string()};
  const ProcessResult r = run_process(probe);
  std::vector<double> times;
  if (!r.exited_with(0)) return times;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) times.push_back(std::stod(line));
  }
  std::sort(times.begin(), times.end());
  const double first = times.empty() ? 0 : times.front();
  for (double& t : times) t -= first;
  return times;
}

}  // namespace qev::test
