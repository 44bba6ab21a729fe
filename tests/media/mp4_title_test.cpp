/*
 * Checks add_readable_title against MP4 files that ffmpeg writes with different layouts. Each case
 * goes from remux to a first call, then either to a byte comparison, when no title is expected, or
 * to checks by ffprobe and ffmpeg and a second call. The call has three outcomes here: true when
 * the title went in, false when the file was left alone, and an error when the file is missing or
 * holds no MP4 data.
 */
#include "media/mp4_title.h"

#include <gtest/gtest.h>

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

// phone.mp4 (and the chapters of `chapters`, if any) rewritten by ffmpeg
// with these options, at `file`.
void remux(const fs::path& file, const std::string& chapters, const std::vector<std::string>& options) {
  ProcessOptions make;
  make.argv = {"ffmpeg", "-v", "error", "-y", "-i", test::media("phone.mp4")};
  // The chapter file becomes input 1, so -map 0 keeps the streams of the phone's file and
  // -map_chapters 1 takes the chapters from the other.
  if (!chapters.empty())
    make.argv.insert(make.argv.end(), {"-f", "ffmetadata", "-i", chapters, "-map", "0", "-map_chapters", "1"});
  make.argv.insert(make.argv.end(), {"-c", "copy", "-map_metadata", "0"});
  make.argv.insert(make.argv.end(), options.begin(), options.end());
  make.argv.push_back(file.string());
  // A fatal assertion only leaves this helper, so the caller wraps it in ASSERT_NO_FATAL_FAILURE
  // to stop its own test as well.
  ASSERT_TRUE(run_process(make).exited_with(0));
}

std::string format_tags(const fs::path& file) {
  ProcessOptions probe;
  probe.argv = {"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "json", file.string()};
  return run_process(probe).out;
}

// The title goes where players read it, and the phone's keys and the
// chapters stay; a file not laid out for it is left byte for byte.
TEST(Mp4TitleTest, TheTitleIsAddedBehindTheMediaOrTheFileIsLeftAsItIs) {
  test::TempDir dir;
  const fs::path chapters =
      dir.write("chapters.txt", ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=Start\n");
  const struct {
    const char* name;
    std::string chapters;
    std::vector<std::string> options;
    bool added;
  } cases[] = {
      {"keys, moov last", "", {"-movflags", "use_metadata_tags"}, true},
      {"keys and chapters", chapters.string(), {"-movflags", "use_metadata_tags"}, true},
      {"keys, moov first", "", {"-movflags", "use_metadata_tags+faststart"}, false},
      {"an iTunes list already", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "out.mp4";
    ASSERT_NO_FATAL_FAILURE(remux(file, c.chapters, c.options));
    const std::string before = bytes_of(file);
    const Expected<bool> added = add_readable_title(file.string(), "Harbour");
    // This asks only whether the call worked; whether a title was added is the value inside,
    // compared on the next line.
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, c.added);
    if (!c.added) {
      EXPECT_EQ(bytes_of(file), before);
      continue;
    }
    const std::string after = bytes_of(file);
    EXPECT_NE(after.find("\xA9nam"), std::string::npos);
    // The title belongs behind the media, so the start of the file must not shift; the stored
    // offsets into the media would otherwise point to the wrong place.
    EXPECT_EQ(after.substr(0, 1000), before.substr(0, 1000)) << "the media moved";
    const std::string tags = format_tags(file);
    EXPECT_NE(tags.find("\"com.apple.quicktime.model\": \"iPhone 12\""), std::string::npos) << tags;
    EXPECT_NE(tags.find("\"title\": \"Harbour\""), std::string::npos) << tags;
    ProcessOptions decode;
    decode.argv = {"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"};
    const ProcessResult decoded = run_process(decode);
    EXPECT_TRUE(decoded.exited_with(0));
    EXPECT_EQ(decoded.err, "");
    ProcessOptions chapters_of;
    chapters_of.argv = {"ffprobe", "-v", "error", "-show_chapters", "-of", "csv", file.string()};
    EXPECT_EQ(run_process(chapters_of).out.find("Start") != std::string::npos, !c.chapters.empty());

    // With the title in place, a repeated call must answer false and keep every byte, rather than
    // add a second title.
    const Expected<bool> again = add_readable_title(file.string(), "Harbour");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(bytes_of(file), after);
  }
  EXPECT_FALSE(add_readable_title(dir.write("not.mp4", "no boxes here").string(), "x"));
  EXPECT_FALSE(add_readable_title((dir / "missing.mp4").string(), "x"));
}

}  // namespace
}  // namespace qev
