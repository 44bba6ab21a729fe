// qev_batch with deletion on keeps a source that was replaced under its name
// while its ffmpeg ran: the real executable and the real ffmpeg, through a
// wrapper that replaces the source before the encoder's process ends.

#include <gtest/gtest.h>

#include "tests/cli/batch_runner.h"
#include "tests/support/media.h"

namespace qev::test {
namespace {

namespace fs = std::filesystem;

TEST(QevBatchTest, ASourceReplacedWhileItIsConvertedIsKept) {
  const std::string clip = read_file(media("clip.mp4"));
  const struct {
    const char* name;
    std::string content;
    bool keep_modification_time;
  } cases[] = {
      {"a longer file", clip + "more", false},
      {"the same length and modification time", std::string(clip.size(), 'n'), true},
  };
  // qev_batch takes the ffmpeg beside it: a copy of it beside a wrapper of the
  // real one, which replaces the source once the encode is through and
  // before the encoder's process ends.
  TempDir dir;
  const fs::path batch = dir / "program/qev_batch";
  fs::create_directories(batch.parent_path());
  fs::copy_file(QEV_BATCH, batch);
  fs::create_symlink("/usr/bin/ffprobe", dir / "program/ffprobe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "v");
    fs::remove_all(dir / "v_converted");
    const fs::path source = dir / "v/a.mp4";
    fs::create_directories(source.parent_path());
    fs::copy_file(media("clip.mp4"), source);
    const fs::path replacement = dir.write("replacement", c.content);
    const fs::path temporary = dir / "v/.a.mp4.tmp";
    const std::string keep_time =
        c.keep_modification_time ? "touch -r '" + source.string() + "' '" + temporary.string() + "'\n" : "";
    write_script(dir, "program/ffmpeg",
                 "/usr/bin/ffmpeg \"$@\"; status=$?\ncp '" + replacement.string() + "' '" + temporary.string() + "'\n" +
                     keep_time + "mv '" + temporary.string() + "' '" + source.string() + "'\nexit $status");
    ProcessOptions options;
    options.argv = with({batch.string(), (dir / "v").string(), "--events", "-v", "--set", "delete_input_file=true",
                         "--set", "delete_original=true"},
                        kQuickEncode);
    options.time_limit = std::chrono::minutes(5);
    const BatchRun run = finished_run(run_process(options));

    EXPECT_NE(run.err.find("⚠️ Kept input file " + source.string() + ": it changed while it was being converted."),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("🗑️"), std::string::npos) << run.err;
    EXPECT_EQ(run.events_named("done").size(), 1U);
    EXPECT_TRUE(read_file(source) == c.content) << "the new file was not kept as it is";
    EXPECT_TRUE(fs::exists(dir / "v_converted/a.mp4"));
    EXPECT_FALSE(fs::exists(temporary));
  }
}

}  // namespace
}  // namespace qev::test
