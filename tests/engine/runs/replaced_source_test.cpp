// A source replaced under its name while it is converted (written to a
// temporary name in its folder and renamed over it, as editors and sync tools
// do, or written again in place with its dates put back) is not the file that
// was converted: with deletion on it survives, and so
// does its folder, whether its record came from its own probe or from the
// probe made ahead while the file before it encoded. Real ffmpeg; heavy.

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "engine/steps/run_events.h"
#include "tests/support/folder_scan_fixture.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::count;
using test::FolderScanRunTest;

// Replaces the `nth` (0 or 1) source the run encodes at its first progress
// line, while its ffmpeg runs.
class ReplaceDuringEncode : public RunEvents {
 public:
  ReplaceDuringEncode(int nth, std::function<void(const fs::path&)> replace)
      : nth_(nth), replace_(std::move(replace)) {}
  void encode_progress(const std::string& source, const EncodeProgress& /*progress*/) override {
    if (source == current_) return;
    current_ = source;
    if (++encodes_ == nth_ + 1) {
      replace_(source);
      replaced_ = source;
    }
  }
  std::string replaced() const { return replaced_; }

 private:
  int nth_;
  std::function<void(const fs::path&)> replace_;
  std::string current_;
  int encodes_ = 0;
  std::string replaced_;
};

// What a user's tool does: the new content under a temporary name in the
// same folder, renamed over the source in one step.
void replace_atomically(const fs::path& source, const std::string& content, bool keep_modification_time) {
  const fs::path temporary = source.parent_path() / ("." + source.filename().string() + ".tmp");
  std::ofstream(temporary, std::ios::binary) << content;
  if (keep_modification_time) {
    struct stat was {};
    ASSERT_EQ(stat(source.c_str(), &was), 0);
    const timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, temporary.c_str(), times, 0), 0);
  }
  fs::rename(temporary, source);
}

// What a copy that keeps dates does over an existing file (cp
// --preserve=timestamps): the same file written again in place, its
// modification time put back. Only the change time tells.
void rewrite_in_place(const fs::path& source, const std::string& content) {
  struct stat was {};
  ASSERT_EQ(stat(source.c_str(), &was), 0);
  std::ofstream(source, std::ios::binary | std::ios::trunc) << content;
  const timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
}

TEST_F(FolderScanRunTest, ASourceReplacedWhileItIsConvertedIsKeptWithItsFolder) {
  const std::string clip = test::read_file(test::media("clip.mp4"));
  const struct {
    const char* name;
    int nth;              // 0: probed at its turn; 1: probed ahead
    std::string content;  // of the new file
    bool keep_modification_time;
    bool in_place = false;  // written again into the same file, not renamed over it
  } cases[] = {
      {"a longer file, probed at its turn", 0, clip + "more", false},
      {"a longer file, probed ahead", 1, clip + "more", false},
      {"the same length, probed ahead", 1, std::string(clip.size(), 'n'), false},
      {"the same length and modification time, probed at its turn", 0, std::string(clip.size(), 'n'), true},
      // Its own bytes, so that the encode under way reads what it read before.
      {"rewritten in place, size and modification time as they were", 0, clip, true, true},
      {"rewritten in place, probed ahead", 1, clip, true, true},
  };
  settings_.delete_input_file.set(true);
  settings_.delete_original.set(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reporter_.clear();
    fs::remove_all(videos_);
    fs::remove_all(dir_ / "videos_converted");
    add("a.mp4");
    add("b.mp4");
    ReplaceDuringEncode replacer(c.nth, [&](const fs::path& source) {
      if (c.in_place) {
        rewrite_in_place(source, c.content);
      } else {
        replace_atomically(source, c.content, c.keep_modification_time);
      }
    });
    RunContext context{settings_, control_, stats_, reporter_, ffmpeg_, ffprobe_};
    context.events = &replacer;
    FolderScanRun(context).encode_worker();

    const fs::path replaced = replacer.replaced();
    ASSERT_FALSE(replaced.empty()) << "no progress line came";
    const fs::path other = videos_ / (replaced.filename() == "a.mp4" ? "b.mp4" : "a.mp4");
    const auto status = reporter_.status();
    EXPECT_EQ(
        count(status, "⚠️ Kept input file " + replaced.string() + ": it changed while it was being converted."),
        1U);
    EXPECT_TRUE(test::read_file(replaced) == c.content) << "the new file was not kept as it is";
    // The unchanged file goes as before; the folder stays with the new file.
    EXPECT_EQ(count(status, "🗑️ Deleted input file: " + other.string()), 1U);
    EXPECT_FALSE(fs::exists(other));
    EXPECT_FALSE(reporter_.status_contains("🧹 Deleted original folder"));
    EXPECT_EQ(count(status, "✅ Done: " + replaced.filename().string()), 1U);
    EXPECT_TRUE(fs::exists(dir_ / "videos_converted" / replaced.filename()));
    EXPECT_EQ(status.back(), "🎉 All done.");
  }
}

}  // namespace
}  // namespace qev
