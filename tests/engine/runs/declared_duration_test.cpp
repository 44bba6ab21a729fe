// A source whose header claims more than it holds (a fragmented MP4 cut after
// its first fragment, as streaming downloads and some recorders leave them)
// is converted once, through both runs, with the real ffmpeg, and is never
// deleted; a killed encoder and an output cut after the encoder wrote it still
// fail. Heavy, so run once in the normal build.

#include <cstdint>
#include <fstream>

#include "base/process.h"
#include "queue/queue_run.h"
#include "tests/cli/batch_runner.h"
#include "tests/support/folder_scan_fixture.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::count;
using test::FolderScanRunTest;

std::string probe_value(const std::vector<std::string>& args, const fs::path& file) {
  ProcessOptions probe;
  probe.argv = {"ffprobe", "-v", "error"};
  probe.argv.insert(probe.argv.end(), args.begin(), args.end());
  probe.argv.insert(probe.argv.end(), {"-of", "csv=p=0", file.string()});
  const ProcessResult result = run_process(probe);
  EXPECT_TRUE(result.exited_with(0)) << result.err;
  return std::string(result.out.substr(0, result.out.find_first_of("\r\n")));
}

// 3 s of 64x64 video in fragments of one second, with an index (sidx) ahead
// of them that declares all three, cut after the first fragment: the header
// says 3 s, the data holds 25 frames.
void make_source_holding_less(const fs::path& target) {
  const fs::path whole = target.parent_path() / "whole-fragmented.mp4";
  ProcessOptions make;
  make.argv = {"ffmpeg",      "-v",
               "error",       "-y",
               "-f",          "lavfi",
               "-i",          "testsrc=duration=3:size=64x64:rate=25",
               "-c:v",        "libx264",
               "-preset",     "ultrafast",
               "-g",          "25",
               "-pix_fmt",    "yuv420p",
               "-movflags",   "frag_keyframe+empty_moov+default_base_moof+global_sidx",
               whole.string()};
  ASSERT_TRUE(run_process(make).exited_with(0));
  const std::string bytes = test::read_file(whole);
  fs::remove(whole);
  // Top-level boxes: a 32-bit big-endian size, then the type; the file ends
  // after the first media data box.
  std::size_t end = 0;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    ASSERT_GE(size, 8U) << "an unexpected box layout";
    const std::string type = bytes.substr(at + 4, 4);
    at += size;
    if (type == "mdat") {
      end = at;
      break;
    }
  }
  ASSERT_GT(end, 0U) << "no media data box";
  ASSERT_LT(end, bytes.size());
  std::ofstream(target, std::ios::binary) << bytes.substr(0, end);
  // What the header claims, and what is there to decode.
  ASSERT_EQ(probe_value({"-show_entries", "format=duration"}, target), "3.000000");
  ASSERT_EQ(
      probe_value({"-count_packets", "-select_streams", "v:0", "-show_entries", "stream=nb_read_packets"}, target),
      "25");
}

TEST_F(FolderScanRunTest, ASourceHoldingLessThanItsHeaderClaimsIsConvertedAndNeverDeleted) {
  ASSERT_NO_FATAL_FAILURE(make_source_holding_less(videos_ / "a.mp4"));
  settings_.delete_input_file.set(true);
  settings_.delete_original.set(true);
  run();
  const auto status = reporter_.status();
  const std::string src = (videos_ / "a.mp4").string();
  const std::string output = (dir_ / "videos_converted/a.mp4").string();
  EXPECT_EQ(count(status, "ℹ️ a.mp4: the source holds 1.00 s, not the 3.00 s its header claims."), 1U);
  EXPECT_EQ(count(status, "✅ Done: a.mp4"), 1U);
  EXPECT_FALSE(reporter_.status_contains("verification"));
  EXPECT_EQ(count(status, "⚠️ Kept " + src + ": the output lasts 1.00 s, the source 3.00 s (" + output +
                              "), so nothing of it is deleted"),
            1U);
  EXPECT_FALSE(reporter_.status_contains("🗑️"));
  EXPECT_FALSE(reporter_.status_contains("🧹 Deleted original folder"));
  EXPECT_TRUE(fs::exists(src));
  EXPECT_EQ(probe_value({"-show_entries", "format=duration"}, output), "1.000000");
  EXPECT_EQ(status.back(), "🎉 All done.");
}

// The relief needs the encoder's own word that it ended normally and wrote
// no more than the output holds.
TEST_F(FolderScanRunTest, ASourceHoldingLessStillFailsWithAKilledEncoderOrACutOutput) {
  ASSERT_NO_FATAL_FAILURE(make_source_holding_less(videos_ / "a.mp4"));
  const struct {
    const char* name;
    std::string encoder;  // around the real ffmpeg; sees the output path as $out
    const char* reason;   // of the failed check; nullptr: ffmpeg's end fails it
  } cases[] = {
      {"killed once it wrote everything", "/usr/bin/ffmpeg \"$@\"; kill -KILL $$", nullptr},
      {"the output cut after ffmpeg wrote it",
       "/usr/bin/ffmpeg \"$@\" || exit\n"
       "/usr/bin/ffmpeg -v error -y -i \"$out\" -t 0.4 -c copy -f mp4 \"$out.cut\" && mv \"$out.cut\" \"$out\"",
       "⚠️ Output failed verification: the output lasts 0."},
  };
  settings_.delete_input_file.set(true);
  for (const auto& c : cases) {
    reporter_.clear();
    fake_ffmpeg(c.encoder);
    run();
    EXPECT_TRUE(reporter_.debug_contains("time=00:00:00.")) << c.name << ": the real ffmpeg did not run";
    EXPECT_TRUE(reporter_.status_contains("❌ Error during encoding: a.mp4")) << c.name;
    if (c.reason) {
      EXPECT_TRUE(reporter_.status_contains(c.reason)) << c.name;
    }
    EXPECT_FALSE(reporter_.status_contains("ℹ️")) << c.name;
    EXPECT_FALSE(reporter_.status_contains("✅ Done")) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "videos_converted/a.mp4")) << c.name;
    EXPECT_TRUE(fs::exists(videos_ / "a.mp4")) << c.name;
  }
}

// A source cut short while it is encoded also ends the encoder early, as if
// it held less than its header claims; it is not such a file, and its
// encode fails.
TEST_F(FolderScanRunTest, ASourceThatShrankDuringItsEncodeFails) {
  ASSERT_TRUE(test::make_video_clip(videos_ / "a.mkv", 8, "64x64"));
  // The run probed the whole file; ffmpeg then reads its first third.
  fake_ffmpeg(
      "for a; do [ \"$prev\" = -i ] && src=\"$a\"; prev=\"$a\"; done\n"
      "truncate -s $(( $(stat -c %s \"$src\") / 3 )) \"$src\"\n"
      "exec /usr/bin/ffmpeg \"$@\"");
  run();
  EXPECT_TRUE(reporter_.debug_contains("time=00:00:0")) << "the real ffmpeg did not run";
  EXPECT_TRUE(reporter_.status_contains("⚠️ Output failed verification: the output lasts "))
      << reporter_.status().back();
  EXPECT_TRUE(reporter_.status_contains("❌ Error during encoding: a.mkv"));
  EXPECT_FALSE(reporter_.status_contains("its header claims"));
  EXPECT_FALSE(reporter_.status_contains("✅ Done"));
  EXPECT_FALSE(fs::exists(dir_ / "videos_converted/a.mkv"));
}

class NoRows : public QueueRows {
 public:
  void _tv_update_item(const QueueItem& /*item*/) override {}
};

// The queue run tries a failed item again; a source that holds less than its
// header claims is done at its first try.
TEST_F(FolderScanRunTest, TheQueueRunConvertsASourceHoldingLessOnce) {
  ASSERT_NO_FATAL_FAILURE(make_source_holding_less(videos_ / "a.mp4"));
  QueueManager queue;
  queue.add_file((videos_ / "a.mp4").string(), "");
  NoRows rows;
  RetryLimit retry_limit;
  QueueRun(RunContext{settings_, control_, stats_, reporter_, ffmpeg_, ffprobe_}, queue, rows, retry_limit)
      .queue_worker();
  const auto status = reporter_.status();
  EXPECT_EQ(count(status, "🎬 Now encoding: a.mp4"), 1U);
  EXPECT_EQ(count(status, "ℹ️ a.mp4: the source holds 1.00 s, not the 3.00 s its header claims."), 1U);
  EXPECT_FALSE(reporter_.status_contains("verification"));
  const QueueItem item = queue.items().at(0);
  EXPECT_EQ(item.status, QueueStatus::Done);
  EXPECT_EQ(item.attempts, 1);
  EXPECT_TRUE(fs::exists(dir_ / "videos_converted/a.mp4"));
  EXPECT_TRUE(fs::exists(videos_ / "a.mp4"));
}

// qev_batch says the same, counts the file converted, and keeps the source.
TEST_F(FolderScanRunTest, QevBatchConvertsASourceHoldingLessAndKeepsIt) {
  ASSERT_NO_FATAL_FAILURE(make_source_holding_less(videos_ / "a.mp4"));
  const test::BatchRun run = test::run_batch(test::with(
      {videos_.string(), "--events", "-v", "--set", "delete_input_file=true", "--set", "delete_original=true"},
      test::kQuickEncode));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.events_named("done").size(), 1U) << run.out;
  EXPECT_TRUE(run.events_named("failed").empty()) << run.out;
  EXPECT_NE(run.err.find("ℹ️ a.mp4: the source holds 1.00 s, not the 3.00 s its header claims."), std::string::npos)
      << run.err;
  EXPECT_TRUE(fs::exists(videos_ / "a.mp4"));
  EXPECT_TRUE(fs::exists(dir_ / "videos_converted/a.mp4"));
}

}  // namespace
}  // namespace qev
