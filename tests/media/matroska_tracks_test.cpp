/*
 * Exercises void_dolby_vision_records on Matroska files that ffmpeg makes from test media, and on
 * files the call must leave alone. Each test keeps the raw bytes from before the call and compares
 * them, or their size, with what is there afterwards. Where a record was removed, ffprobe and a
 * full ffmpeg decode then judge the result from outside. The helpers start both tools as
 * processes, so they must be installed.
 */
#include "media/matroska_tracks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/process.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool claims_dolby_vision(const fs::path& file) {
  ProcessOptions probe;
  probe.argv = {"ffprobe", "-v",   "error",      "-show_entries", "stream_side_data=side_data_type",
                "-of",     "json", file.string()};
  return run_process(probe).out.find("DOVI configuration record") != std::string::npos;
}

// Whether the Tracks element's CRC-32 (its first child) matches what follows
// it; true for a file without one. The element is found by its id where a
// SeekHead entry does not name it (0x53AB 0x84 ahead of the id).
bool tracks_crc_holds(const std::string& bytes) {
  const std::string id = "\x16\x54\xAE\x6B";
  for (std::size_t at = bytes.find(id); at != std::string::npos; at = bytes.find(id, at + 1)) {
    if (at >= 2 && bytes.compare(at - 2, 2, "\x53\xAB") == 0) continue;
    const auto first = static_cast<unsigned char>(bytes[at + 4]);
    std::size_t length = 1;
    while ((first & (0x80U >> (length - 1))) == 0) ++length;
    // The leading zero bits of the first byte give the length of the size field, and the marker
    // bit after them is masked off here. For 0x42 0x10 the length is 2, 0x42 & 0x3F leaves 2, and
    // the next byte makes it 0x210, or 528.
    std::size_t size = first & (0xFFU >> length);
    for (std::size_t i = 1; i < length; ++i) size = (size << 8U) | static_cast<unsigned char>(bytes[at + 4 + i]);
    const std::string data = bytes.substr(at + 4 + length, size);
    if (data.empty() || static_cast<unsigned char>(data[0]) != 0xBF) return true;
    std::uint32_t stored = 0;
    // The checksum is stored lowest byte first, after the one-byte id and the one-byte size, so it
    // is read backwards: 78 56 34 12 becomes 0x12345678.
    for (int i = 3; i >= 0; --i) stored = (stored << 8U) | static_cast<unsigned char>(data[2 + i]);
    const auto* rest = reinterpret_cast<const Bytef*>(data.data() + 6);
    return stored == ::crc32(::crc32(0L, Z_NULL, 0), rest, static_cast<uInt>(data.size() - 6));
  }
  return false;
}

// ffmpeg copies a source's Dolby Vision record into every Matroska output;
// voided, the record is gone and nothing else of the file moved.
TEST(MatroskaTracksTest, DolbyVisionRecordsBecomeVoidSpaceOfTheSameSize) {
  test::TempDir dir;
  const struct {
    const char* name;
    std::vector<std::string> muxer_options;
  } cases[] = {{"with the tracks' CRC-32", {}}, {"without one", {"-write_crc32", "0"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "dovi.mkv";
    ProcessOptions remux;
    remux.argv = {"ffmpeg", "-v", "error", "-y", "-i", test::media("dovi.mp4"), "-c", "copy"};
    remux.argv.insert(remux.argv.end(), c.muxer_options.begin(), c.muxer_options.end());
    remux.argv.push_back(file.string());
    ASSERT_TRUE(run_process(remux).exited_with(0));
    // Without a record in the remuxed file the checks below would prove nothing, so the test stops
    // here.
    ASSERT_TRUE(claims_dolby_vision(file));
    const std::string before = bytes_of(file);

    const Expected<int> voided = void_dolby_vision_records(file.string());
    ASSERT_TRUE(voided) << voided.error();
    EXPECT_EQ(*voided, 1);
    EXPECT_FALSE(claims_dolby_vision(file));
    const std::string after = bytes_of(file);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_TRUE(tracks_crc_holds(after));
    // Readers skip a Void element whatever it holds, so the raw bytes are searched too: the old
    // content must be overwritten, not just relabelled.
    EXPECT_EQ(after.find("dvcC"), std::string::npos);
    ProcessOptions decode;
    decode.argv = {"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"};
    const ProcessResult decoded = run_process(decode);
    EXPECT_TRUE(decoded.exited_with(0));
    EXPECT_EQ(decoded.err, "");

    // A second call finds nothing to void: it succeeds with 0 and changes no byte.
    const Expected<int> again = void_dolby_vision_records(file.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
    EXPECT_EQ(bytes_of(file), after);
  }
}

// Finding no record is a success with a count of 0, while an MP4 or a missing file is an error.
// The MP4 must also come through the refusal with its bytes unchanged.
TEST(MatroskaTracksTest, FilesWithoutARecordStayAsTheyAreAndOthersAreRefused) {
  test::TempDir dir;
  const fs::path plain = dir.path() / "clip.mkv";
  fs::copy_file(test::media("clip.mkv"), plain);
  const std::string before = bytes_of(plain);
  const Expected<int> none = void_dolby_vision_records(plain.string());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(bytes_of(plain), before);

  const fs::path mp4 = dir.path() / "clip.mp4";
  fs::copy_file(test::media("clip.mp4"), mp4);
  const std::string mp4_before = bytes_of(mp4);
  EXPECT_FALSE(void_dolby_vision_records(mp4.string()));
  EXPECT_EQ(bytes_of(mp4), mp4_before);
  EXPECT_FALSE(void_dolby_vision_records((dir.path() / "missing.mkv").string()));
}

}  // namespace
}  // namespace qev
