// Outputs larger than their sources, through both runs and qev_batch, with
// the real ffmpeg: a 1 s 64x64 source at CRF 51 with 8 kbit/s audio grows
// several times over at the default settings. Heavy, so run once in the
// normal build.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "cli/claims.h"
#include "queue/queue_run.h"
#include "reporting/run_report.h"
#include "tests/cli/batch_runner.h"
#include "tests/support/folder_scan_fixture.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::FolderScanRunTest;

constexpr const char* kReason = "output larger than source";

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string larger_line(const std::string& file, long long source_size, long long output_size) {
  return "⚠️ Output of " + file + " is larger than its source: " + format_size(source_size) + " → " +
         format_size(output_size);
}

std::string larger_line_start(const std::string& file, long long source_size) {
  return "⚠️ Output of " + file + " is larger than its source: " + format_size(source_size) + " → ";
}

constexpr const char* kRemovedLine = "⏭ grows.mp4: output larger than source, removed";

long long size_of(const fs::path& path) { return static_cast<long long>(fs::file_size(path)); }

class LargerOutputFolderScanTest : public FolderScanRunTest {
 protected:
  // The two files of folder "a", in this order: one that shrinks, then one that grows.
  void run_both() {
    const std::string folder = (videos_ / "a").string();
    FolderScanRun(RunContext{settings_, control_, stats_, reporter_, ffmpeg_, ffprobe_})
        .encode_files({FoundVideo(folder, "clip.mp4"), FoundVideo(folder, "grows.mp4")});
  }
  void SetUp() override {
    FolderScanRunTest::SetUp();
    add("a/clip.mp4");
    add("a/grows.mp4", "grows.mp4");
  }
  fs::path converted_ = videos_ / "a_converted";
};

TEST_F(LargerOutputFolderScanTest, ALargerOutputIsSaidAndKeptWhileTheSettingIsOff) {
  run_both();
  ASSERT_TRUE(reporter_.status_contains("✅ Done: grows.mp4"));
  const long long grown = size_of(converted_ / "grows.mp4");
  const long long source = size_of(videos_ / "a/grows.mp4");
  ASSERT_GT(grown, source) << "the fixture no longer grows";
  EXPECT_EQ(test::count(reporter_.status(), larger_line("grows.mp4", source, grown)), 1U);
  EXPECT_FALSE(reporter_.status_contains("removed"));
  // Said only of the file that grew, and only as that line.
  ASSERT_LT(size_of(converted_ / "clip.mp4"), size_of(videos_ / "a/clip.mp4")) << "the clip no longer shrinks";
  EXPECT_FALSE(reporter_.status_contains("Output of clip.mp4"));
  EXPECT_EQ(stats_.skipped_files, 0);
  EXPECT_EQ(stats_.final_size_total, grown + size_of(converted_ / "clip.mp4"));
  EXPECT_EQ(reporter_.history().find("⏭"), std::string::npos);
}

TEST_F(LargerOutputFolderScanTest, WithTheSettingOnALargerOutputIsRemovedAndItsSourceCountsAsASkipAndStays) {
  settings_.keep_only_smaller.set(true);
  settings_.delete_input_file.set(true);
  settings_.delete_original.set(true);
  const long long source = size_of(videos_ / "a/grows.mp4");
  const long long clip_source = size_of(videos_ / "a/clip.mp4");
  run_both();

  const std::vector<std::string> status = reporter_.status();
  EXPECT_EQ(
      std::count_if(status.begin(), status.end(),
                    [&](const std::string& line) { return line.starts_with(larger_line_start("grows.mp4", source)); }),
      1)
      << testing::PrintToString(status);
  // Said to be removed, not left to guess from the larger-output line.
  EXPECT_EQ(test::count(status, kRemovedLine), 1U) << testing::PrintToString(status);
  EXPECT_FALSE(reporter_.status_contains("✅ Done: grows.mp4"));
  EXPECT_TRUE(reporter_.status_contains("✅ Done: clip.mp4"));
  EXPECT_FALSE(reporter_.status_contains("❌"));
  // Only the smaller output stands; nothing unfinished is left beside it.
  EXPECT_EQ(names_in(converted_), std::set<std::string>{"clip.mp4"});
  // The grown file's source stays whole with its folder; the clip's source went.
  ASSERT_TRUE(fs::exists(videos_ / "a/grows.mp4"));
  EXPECT_EQ(size_of(videos_ / "a/grows.mp4"), source);
  EXPECT_FALSE(fs::exists(videos_ / "a/clip.mp4"));
  EXPECT_FALSE(reporter_.status_contains("Deleted input file: " + (videos_ / "a/grows.mp4").string()));
  EXPECT_FALSE(reporter_.status_contains("Deleted original folder"));

  // A skip in the counters: not among the sources and outputs.
  const long long clip_output = size_of(converted_ / "clip.mp4");
  EXPECT_EQ(stats_.skipped_files, 1);
  EXPECT_EQ(stats_.skipped_size_total, source);
  EXPECT_EQ(stats_.original_size_total, clip_source);
  EXPECT_EQ(stats_.final_size_total, clip_output);
  // Complete as a skip is, so the run reaches its end with the last file.
  EXPECT_EQ(stats_.completed_videos, 2);
  EXPECT_EQ(reporter_.total_progress().back(), 100);
  EXPECT_EQ(test::count(status, "🎉 All done."), 2U);
  ASSERT_FALSE(reporter_.statistics().empty());
  const std::string statistics = reporter_.statistics().back();
  EXPECT_EQ(statistics, "🗂️ Total Files Encoded: 2/1\n⏭️ Total Skipped Files: 1\n💾 Total Original Size: " +
                            format_size(clip_source) + "\n📦 Total Final Size: " + format_size(clip_output) +
                            "\n✅ Total Savings: " + format_size(clip_source - clip_output) + " (" +
                            fmt::format("{:.2f}", 100.0 * static_cast<double>(clip_source - clip_output) /
                                                      static_cast<double>(clip_source)) +
                            "%)\n")
      << statistics;
  const std::string history = reporter_.history();
  EXPECT_NE(history.find("grows.mp4: ⏭ Skipped: output larger than source (" + format_size(source) + ")\n"),
            std::string::npos)
      << history;
  EXPECT_EQ(history.find("grows.mp4:\n  Size:"), std::string::npos) << history;
}

// The queue run: the item is skipped after its one try, never tried again.
class LargerOutputQueueTest : public ::testing::Test, public QueueRows {
 protected:
  void _tv_update_item(const QueueItem&) override {}
  void add(const std::string& name, const std::string& clip) {
    fs::create_directories(dir_ / "videos");
    fs::copy_file(test::media(clip), dir_ / "videos" / name);
    queue_.add_file((dir_ / "videos" / name).string(), "");
  }
  void run() {
    QueueRun(RunContext{settings_, control_, stats_, reporter_, "/usr/bin/ffmpeg", "/usr/bin/ffprobe"}, queue_, *this,
             retry_limit_)
        .queue_worker();
  }

  test::TempDir dir_;
  EncoderSettings settings_;
  RunControl control_;
  RunStats stats_;
  test::RecordingReporter reporter_;
  QueueManager queue_;
  RetryLimit retry_limit_;
};

TEST_F(LargerOutputQueueTest, ALargerOutputEndsItsItemSkippedAfterOneTry) {
  settings_.preset.set("ultrafast");
  settings_.keep_only_smaller.set(true);
  add("grows.mp4", "grows.mp4");
  add("clip.mp4", "clip.mp4");
  const long long source = size_of(dir_ / "videos/grows.mp4");
  run();

  const QueueItem grown = queue_.items().at(0);
  EXPECT_EQ(grown.status, QueueStatus::Skipped);
  EXPECT_EQ(grown.attempts, 1);
  EXPECT_FALSE(grown.output_path.has_value());
  EXPECT_EQ(queue_.items().at(1).status, QueueStatus::Done);
  const std::vector<std::string> status = reporter_.status();
  EXPECT_EQ(test::count(status, "🎬 Now encoding: grows.mp4"), 1U);
  EXPECT_EQ(
      std::count_if(status.begin(), status.end(),
                    [&](const std::string& line) { return line.starts_with(larger_line_start("grows.mp4", source)); }),
      1);
  EXPECT_EQ(test::count(status, kRemovedLine), 1U) << testing::PrintToString(status);
  EXPECT_FALSE(reporter_.status_contains("❌"));
  EXPECT_EQ(names_in(dir_ / "videos_converted"), std::set<std::string>{"clip.mp4"});
  EXPECT_EQ(size_of(dir_ / "videos/grows.mp4"), source);

  EXPECT_EQ(stats_.skipped_files, 1);
  EXPECT_EQ(stats_.skipped_size_total, source);
  EXPECT_EQ(stats_.original_size_total, size_of(dir_ / "videos/clip.mp4"));
  EXPECT_EQ(stats_.completed_videos, 1);
  const std::string history = reporter_.history();
  EXPECT_NE(history.find("grows.mp4: ⏭ Skipped: output larger than source (" + format_size(source) + ")\n"),
            std::string::npos)
      << history;
  EXPECT_NE(history.find("\n⏭ Skipped Files: 1\n🚫 Skipped Total Size: " + format_size(source) + "\n"),
            std::string::npos)
      << history;
}

// qev_batch: the file is a skip with its reason, and leaves neither output
// nor claim, so the next worker converts it when it may keep larger outputs.
TEST(LargerOutputBatchTest, ARemovedOutputIsASkipWithItsReasonAndLeavesNoClaim) {
  test::TempDir dir;
  const fs::path source = dir / "videos/grows.mp4";
  fs::create_directories(source.parent_path());
  fs::copy_file(test::media("grows.mp4"), source);
  const long long source_size = size_of(source);
  const fs::path output = dir / "videos_converted/grows.mp4";
  const std::vector<std::string> common{(dir / "videos").string(), "--claim", "--set", "preset=ultrafast"};

  const test::BatchRun events =
      test::run_batch(test::with(common, {"--events", "--set", "keep_only_smaller=true", "--set",
                                          "delete_input_file=true", "--set", "delete_original=true"}));
  ASSERT_EQ(events.status, 0) << events.err;
  const std::vector<nlohmann::json> skipped = events.events_named("skipped");
  ASSERT_EQ(skipped.size(), 1U) << events.out;
  EXPECT_EQ(skipped[0]["source"], source.string());
  EXPECT_EQ(skipped[0]["reason"], kReason);
  EXPECT_FALSE(skipped[0].contains("output")) << skipped[0];
  EXPECT_TRUE(events.events_named("done").empty());
  const nlohmann::json end = events.events_named("run_end").at(0);
  EXPECT_EQ(end["skipped"], 1);
  EXPECT_EQ(end["converted"], 0);
  EXPECT_EQ(end["bytes_before"], 0);
  EXPECT_EQ(size_of(source), source_size);
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(fs::exists(claim_path_for(output.string())));
  EXPECT_TRUE(fs::is_empty(output.parent_path()));

  // A person's lines say the same.
  const test::BatchRun plain = test::run_batch(test::with(common, {"-v", "--set", "keep_only_smaller=true"}));
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find(larger_line_start("grows.mp4", source_size)), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("⏭ " + source.string() + ": output larger than source, removed\n"), std::string::npos)
      << plain.out;
  // Once: the window's own line is not said beside it.
  EXPECT_EQ(plain.out.find(": output larger than source, removed"),
            plain.out.rfind(": output larger than source, removed"))
      << plain.out;
  EXPECT_FALSE(fs::exists(output));

  // Nothing tells the next worker the file is done: it converts it.
  const test::BatchRun keeping = test::run_batch(test::with(common, {"--events"}));
  ASSERT_EQ(keeping.status, 0) << keeping.err;
  const std::vector<nlohmann::json> done = keeping.events_named("done");
  ASSERT_EQ(done.size(), 1U) << keeping.out;
  EXPECT_GT(done[0]["output_size"].get<long long>(), source_size);
  EXPECT_TRUE(fs::exists(output));
  EXPECT_FALSE(fs::exists(claim_path_for(output.string())));
}

}  // namespace
}  // namespace qev
