#pragma once
// Media made by the real ffmpeg at test time, once per build tree, and shared
// by the tests (nothing is committed).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qev::test {

// Path of a generated file, made on first use:
//   "clip.mp4"      2 s, 160x120, H.264 with AAC audio
//   "clip.mkv"      the same in Matroska
//   "wide.mp4"      as clip.mp4, 320x240
//   "audio.m4a"     audio only
//   "raw.h264"      a stream whose container reports no bit rate
//   "short.mp4"     1 s of video only
//   "with_subs.mkv" clip.mkv with a subtitle stream
//   "subs_font.mkv" with_subs.mkv, its subtitle tagged eng "English", and a
//                   font attachment
//   "picture_subs.mkv" subs_font.mkv and a picture subtitle (PGS) tagged ger
//   "picture.sup"   that picture subtitle alone
//   "cover.jpg"     a 64x64 JPEG picture
//   "cover.mkv"     clip.mkv with cover.jpg attached as its cover ("cover.jpg",
//                   image/jpeg), which ffprobe shows as a picture stream
//   "silent_audio.ts" 2 s, 64x64, a transport stream whose audio stream is
//                   listed but has no packets
//   "english.srt"   a valid SubRip file
//   "garbage.srt"   bytes that are no subtitle format
//   "grows.mp4"     1 s, 64x64, H.264 at CRF 51 with 8 kbit/s audio: larger once converted
//   "dated.mkv"     1 s, 64x48, VP8 with Vorbis audio, recorded (creation_time)
//                   2024-05-01T10:00:00Z and titled "Birthday"
//   "phone.mp4"     1 s, 64x48, H.264 with AAC audio, as a phone writes it: the
//                   QuickTime keys com.apple.quicktime.make, .model and
//                   .location.ISO6709, the title "Harbour" and creation_time
//   "burst.webm"    2 s, 64x48, VP8, 20 frames in pairs 20 ms apart every
//                   200 ms: irregular frame times that ffprobe reports as a
//                   constant 10 fps
//   "burst.mp4"     the same frame times in mp4, H.264
//   "undecodable.mp4" clip.mp4 whose video codec tag no decoder knows: it
//                   probes, and ffmpeg fails it ("Decoder (codec none) not found")
//   "dovi.mp4"      1 s, 128x72, 10-bit HEVC (hvc1) tagged PQ/BT.2020, with AAC
//                   audio, whose sample entry holds a Dolby Vision record
//                   (dvcC): profile 8, level 4, RPU, base layer compatible
//                   with HDR10 (1), no enhancement layer
std::string media(const std::string& name);

// A video-only H.264 clip of the test pattern, made afresh at `file` (for a
// test that needs its own length, size or rate); false when ffmpeg failed.
bool make_video_clip(const std::filesystem::path& file, int seconds, std::string_view size = "160x120", int rate = 25);

// The times of the first video stream's packets in seconds, in presentation
// order, counted from the first one: what a conversion must keep of every
// frame. Empty when ffprobe fails.
std::vector<double> video_frame_times(const std::filesystem::path& file);

}  // namespace qev::test
