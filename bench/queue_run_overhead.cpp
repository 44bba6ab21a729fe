// The queue run's own cost: the 20 clips of batch_overhead queued and run by
// QueueRun::queue_worker (default settings: libx265 "fast"; no rows to
// refresh, a recording reporter), against the same reduced ffmpeg commands
// in a plain loop. The two alternate, twice; the faster of each pair counts,
// so a slow moment of a shared machine weighs on neither. The run's figure
// includes its probes (the source with its duration, the output), which the
// loop does not make.
//
//   build/bench/queue_run_overhead [work-folder]

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/steps/command_builder.h"
#include "queue/queue_run.h"
#include "tests/support/recording_reporter.h"

using namespace qev;
using namespace qev::bench;

namespace {

struct NoRows : QueueRows {
  void _tv_update_item(const QueueItem&) override {}
};

std::vector<std::string> sorted_clips(const fs::path& folder) {
  std::vector<std::string> clips;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".mp4") clips.push_back(entry.path().string());
  }
  std::sort(clips.begin(), clips.end());
  return clips;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? argv[1] : "/tmp/qev-batch-bench";
  const std::vector<std::string> clips = sorted_clips(make_batch_clips(work));
  const EncoderSettings settings;

  size_t done = 0;
  const auto run_queue = [&] {
    const fs::path out = work / "out-queue";
    fs::remove_all(out);
    QueueManager queue;
    for (const std::string& clip : clips) queue.add_file(clip, out.string());
    RunControl control;
    RunStats stats;
    test::RecordingReporter reporter;
    NoRows rows;
    RetryLimit retry_limit;
    const auto start = Clock::now();
    QueueRun(RunContext{settings, control, stats, reporter, "ffmpeg", "ffprobe"}, queue, rows, retry_limit)
        .queue_worker();
    const double ms = ms_since(start);
    const auto items = queue.items();
    done = std::count_if(items.begin(), items.end(), [](const QueueItem& i) { return i.status == QueueStatus::Done; });
    return ms;
  };

  const auto run_loop = [&] {
    const fs::path out = work / "out-loop";
    fs::remove_all(out);
    fs::create_directories(out);
    const EncodeOptions options = read_encode_options(settings);
    const auto start = Clock::now();
    for (const std::string& clip : clips) {
      run_quiet(build_reduced_command("ffmpeg", clip, (out / fs::path(clip).filename()).string(), options));
    }
    return ms_since(start);
  };

  double queue_ms = 1e12, loop_ms = 1e12;
  for (int round = 1; round <= 2; ++round) {
    const double q = run_queue();
    const double l = run_loop();
    std::printf("round %d: queue run %.2f s, loop %.2f s, ratio %.3f\n", round, q / 1000, l / 1000, q / l);
    queue_ms = std::min(queue_ms, q);
    loop_ms = std::min(loop_ms, l);
  }
  std::printf("items done by the queue run     %zu of %zu\n", done, clips.size());
  std::printf("queue run (queue_worker)        %.2f s\n", queue_ms / 1000);
  std::printf("reduced ffmpeg commands, loop   %.2f s\n", loop_ms / 1000);
  std::printf("queue run / loop                %.3f\n", queue_ms / loop_ms);
  return 0;
}
