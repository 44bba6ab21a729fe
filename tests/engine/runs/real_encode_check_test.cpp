// Real encodes through the folder-scan run pass the output check, and a real
// full disk (a small tmpfs as destination) fails it. Real ffmpeg throughout;
// heavy, so run once in the normal build.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "tests/support/folder_scan_fixture.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::FolderScanRunTest;

TEST_F(FolderScanRunTest, RealEncodesPassTheOutputCheck) {
  const struct {
    const char* name;
    const char* format;
    const char* encoder;
    const char* framerate;
    bool remove_audio;
  } cases[] = {
      {"mp4", "mp4", "libx265", "Original", false},
      {"mkv", "mkv", "libx265", "Original", false},
      {"mov", "mov", "libx265", "Original", false},
      {"avi", "avi", "libx265", "Original", false},
      {"flv with H.264", "flv", "libx264", "Original", false},
      {"25 to 24 fps", "mp4", "libx265", "24", false},
      {"25 to 30 fps, mkv", "mkv", "libx265", "30", false},
      {"audio removed", "mp4", "libx265", "Original", true},
      {"audio removed, mkv", "mkv", "libx265", "Original", true},
  };
  add("a.mp4");
  add("b.mkv", "clip.mkv");
  for (const auto& c : cases) {
    reporter_.clear();
    fs::remove_all(dir_ / "videos_converted");
    settings_.output_format.set(c.format);
    settings_.encoder.set(c.encoder);
    settings_.framerate.set(c.framerate);
    settings_.remove_audio.set(c.remove_audio);
    run();
    EXPECT_FALSE(reporter_.status_contains("verification")) << c.name;
    for (const char* source : {"a", "b"}) {
      EXPECT_TRUE(reporter_.status_contains(std::string("✅ Done: ") + source)) << c.name << " " << source;
      EXPECT_TRUE(fs::exists(dir_ / "videos_converted" / (std::string(source) + "." + c.format))) << c.name;
    }
  }
}

TEST_F(FolderScanRunTest, ARealFullDiskFailsTheFileInsteadOfCountingItDone) {
  // A destination of 300 KB; the encode needs more.
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=300k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};

  ProcessOptions make;
  make.argv = {"ffmpeg", "-v",      "error",   "-f",        "lavfi", "-i", "testsrc=duration=8:size=640x480:rate=25",
               "-c:v",   "libx264", "-preset", "ultrafast", "-qp",   "0",  (videos_ / "big.mp4").string()};
  ASSERT_TRUE(run_process(make).exited_with(0));
  settings_.dest_folder.set(small.string());
  settings_.encoder.set("libx264");
  settings_.quality.set(16);
  run();
  // ffmpeg says the write failed, and may exit 0 all the same.
  EXPECT_TRUE(reporter_.status_contains("❌ Error during encoding: big.mp4"));
  const std::vector<std::string> status = reporter_.status();
  EXPECT_TRUE(std::ranges::any_of(status, [](const std::string& line) {
    return line.starts_with("ℹ️ ffmpeg said: ") && line.find("No space left on device") != std::string::npos;
  })) << status.back();
  EXPECT_FALSE(reporter_.status_contains("✅ Done"));
  EXPECT_EQ(stats_.completed_videos, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 0) << "a file was left";
}

// An output whose packets are all there but whose last second does not
// decode (damaged on its way to a disk that corrupts, say) is converted, and
// its source is kept: a source goes only for an output that plays to its end.
TEST_F(FolderScanRunTest, ASourceWhoseOutputsEndDoesNotDecodeIsKept) {
  // The copy of a real encode with the payload of each video frame after
  // its first second damaged, its container untouched.
  const fs::path damaged = dir_ / "damaged.mkv";
  std::string bytes = test::read_file(test::media("clip.mkv"));
  ProcessOptions list;
  list.argv = {"ffprobe",
               "-v",
               "error",
               "-select_streams",
               "v:0",
               "-show_entries",
               "packet=pts_time,size,pos",
               "-of",
               "csv=p=0",
               test::media("clip.mkv")};
  const ProcessResult packets = run_process(list);
  ASSERT_TRUE(packets.exited_with(0));
  std::istringstream lines(packets.out);
  int damaged_frames = 0;
  for (std::string line; std::getline(lines, line);) {
    double pts = 0;
    std::size_t size = 0;
    std::size_t pos = 0;
    char comma = 0;
    std::istringstream fields(line);
    if (!(fields >> pts >> comma >> size >> comma >> pos) || pts <= 1.0 || size < 16) continue;
    for (std::size_t i = pos + size / 4; i < pos + 3 * size / 4 && i < bytes.size(); i += 7) bytes[i] ^= 0x55;
    ++damaged_frames;
  }
  ASSERT_GT(damaged_frames, 5);
  std::ofstream(damaged, std::ios::binary) << bytes;
  // The encode leaves that copy; the decode of its end is the real ffmpeg's.
  fake_ffmpeg("case \" $* \" in *' -xerror '*) exec /usr/bin/ffmpeg \"$@\";; esac\ncp '" + damaged.string() +
              "' \"$out\"");
  const fs::path source = add("a.mkv", "clip.mkv");
  settings_.output_format.set("mkv");
  settings_.delete_input_file.set(true);
  settings_.delete_original.set(true);
  run();
  EXPECT_TRUE(reporter_.status_contains("✅ Done: a.mkv"));
  const std::vector<std::string> status = reporter_.status();
  const std::string kept = "⚠️ Kept " + source.string() + ": its end does not decode: ";
  EXPECT_TRUE(std::ranges::any_of(status, [&](const std::string& line) { return line.starts_with(kept); }))
      << status.back();
  EXPECT_FALSE(reporter_.status_contains("🗑️"));
  EXPECT_FALSE(reporter_.status_contains("🧹 Deleted original folder"));
  EXPECT_EQ(test::read_file(source), test::read_file(test::media("clip.mkv")));
}

}  // namespace
}  // namespace qev
