// qev_batch keeps a home video's recording date and every frame's time.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/cli/batch_runner.h"
#include "tests/support/media.h"

namespace qev::test {
namespace {

namespace fs = std::filesystem;

// Two clips share one run: dated.mkv carries the recording date, and burst.webm is compared frame
// by frame.
TEST(QevBatchMetadataTest, TheRecordingDateAndEveryFrameTimeSurvive) {
  TempDir dir;
  const fs::path lib = dir / "lib";
  fs::create_directories(lib);
  fs::copy_file(media("dated.mkv"), lib / "dated.mkv");
  fs::copy_file(media("burst.webm"), lib / "burst.webm");

  const BatchRun run = run_batch(with({lib.string()}, kQuickEncode));
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  // With csv=p=0 ffprobe prints the bare tag value, so the check on the start of the text leaves
  // room for fractions and a time zone.
  ProcessOptions probe;
  probe.argv = {"ffprobe",
                "-v",
                "error",
                "-show_entries",
                "format_tags=creation_time",
                "-of",
                "csv=p=0",
                (dir / "lib_converted/dated.mp4").string()};
  const ProcessResult dated = run_process(probe);
  EXPECT_TRUE(dated.exited_with(0)) << dated.err;
  EXPECT_TRUE(dated.out.starts_with("2024-05-01T10:00:00")) << dated.out;

  const std::vector<double> source = video_frame_times(media("burst.webm"));
  const std::vector<double> output = video_frame_times(dir / "lib_converted/burst.mp4");
  // Must hold before the loop, which indexes both lists by the source's length.
  ASSERT_EQ(output.size(), source.size());
  // Times may differ by 1.5 ms: a frame at 0.0333 s written as 0.033 s passes, one written as
  // 0.036 s fails.
  for (std::size_t i = 0; i < source.size(); ++i) EXPECT_NEAR(output[i], source[i], 0.0015) << "frame " << i;
}

}  // namespace
}  // namespace qev::test
