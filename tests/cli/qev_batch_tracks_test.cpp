// qev_batch with deletion on over real-world track layouts: a source whose
// output lacks its subtitles is kept until "keep_subtitle_streams" carries
// them; a transport stream with an empty audio stream converts and goes.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cli/batch_runner.h"
#include "tests/support/media.h"

namespace qev::test {
namespace {

namespace fs = std::filesystem;

TEST(QevBatchTracksTest, DeletionKeepsASourceWhoseOutputLacksItsTracks) {
  TempDir dir;
  const fs::path lib = dir / "lib";
  fs::create_directories(lib / "show");
  fs::create_directories(lib / "rec");
  fs::copy_file(media("subs_font.mkv"), lib / "show/a.mkv");
  fs::copy_file(media("silent_audio.ts"), lib / "rec/b.ts");
  const std::vector<std::string> delete_both{"--set", "delete_input_file=true", "--set", "delete_original=true",
                                             "--set", "output_format=mkv"};

  // A transport stream is taken when named.
  const BatchRun run =
      run_batch(with(with({(lib / "show").string(), (lib / "rec/b.ts").string(), "-v"}, delete_both), kQuickEncode));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string said = run.out + run.err;
  EXPECT_NE(said.find("⚠️ Kept input file " + (lib / "show/a.mkv").string() +
                      ": the output lacks 1 subtitle stream(s), 1 attachment(s)."),
            std::string::npos)
      << said;
  EXPECT_TRUE(fs::exists(lib / "show/a.mkv"));
  EXPECT_TRUE(fs::exists(lib / "show_converted/a.mkv"));
  // The transport stream converted; its output holds all it had, so it went.
  EXPECT_TRUE(fs::exists(lib / "rec_converted/b.mkv"));
  EXPECT_FALSE(fs::exists(lib / "rec"));

  // With its subtitles and font carried, the kept source goes too.
  const BatchRun keeping = run_batch(
      with(with({(lib / "show").string(), "-v", "--set", "keep_subtitle_streams=true", "--set", "folder_suffix=_kept"},
                delete_both),
           kQuickEncode));
  EXPECT_EQ(keeping.status, 0) << keeping.out << keeping.err;
  EXPECT_TRUE(fs::exists(lib / "show_kept/a.mkv"));
  EXPECT_FALSE(fs::exists(lib / "show/a.mkv")) << keeping.out << keeping.err;
}

}  // namespace
}  // namespace qev::test
