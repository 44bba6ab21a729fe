// "Add Folder…" over 1,000 tiny clips (one generated clip, hard-linked), through
// the real application under an X server with the folder chooser stubbed.
// Measured: the button's own UI-thread time (the window is frozen for that
// long), then, with the UI event loop running, the longest pause of a 10 ms UI
// timer while the view's background workers walk the folder and probe every
// file and the results are taken in, and the time from the click until
// wait_for_background_work() returns.
// Baseline in the same run: the same ffprobe command over the same files in a
// plain loop on a background thread, with the same timer running, so the
// pause it shows is what the machine alone costs the UI thread. For both, the
// UI thread's processor time and minor page faults show how much work the
// results gave it.
//
//   tests/support/with_xvfb.sh build/bench/add_folder_pauses [clips]

#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <thread>

#include "bench/bench_app.h"
#include "queue/queue_view.h"

using namespace qev;
using namespace qev::bench;

namespace {

// Runs the UI event loop until `work`, on a thread of its own, has ended.
void loop_until_done(TkBridge& tk, const std::function<void()>& work) {
  tk.eval("set ::bench_done 0");
  std::thread worker([&] {
    work();
    tk.run_on_ui([&] { tk.eval("set ::bench_done 1"); });
  });
  tk.eval("vwait ::bench_done");
  worker.join();
}

// Processor time (ms) and minor page faults of the calling thread so far.
struct ThreadUse {
  double cpu_ms;
  long faults;
};
ThreadUse thread_use() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return {ms(u.ru_utime) + ms(u.ru_stime), u.ru_minflt};
}
ThreadUse used_since(const ThreadUse& start) {
  const ThreadUse now = thread_use();
  return {now.cpu_ms - start.cpu_ms, now.faults - start.faults};
}

bool all_probed(const QueueManager& queue, size_t expected) {
  const std::vector<QueueItem> items = queue.items();
  return items.size() == expected &&
         std::all_of(items.begin(), items.end(), [](const QueueItem& i) { return i.src_info.has_value(); });
}

}  // namespace

int main(int argc, char** argv) {
  const int clips = argc > 1 ? std::stoi(argv[1]) : 1000;
  BenchApp bench;
  TkBridge& tk = *bench.tk;
  VideoEncoderApp& app = *bench.app;

  const fs::path one = bench.dir / "one.mp4";
  if (!run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=duration=0.2:size=64x48:rate=25", "-c:v",
                  "libx264", "-pix_fmt", "yuv420p", one.string()})) {
    return 1;
  }
  const fs::path folder = bench.dir / "clips";
  fs::create_directories(folder);
  for (int i = 0; i < clips; ++i) fs::create_hard_link(one, folder / fmt::format("clip{:04}.mp4", i));
  tk.call({"set", "::bench_folder", folder.string()});

  const auto click = Clock::now();
  bench.press("Add Folder…");
  const double handler_ms = ms_since(click);

  // The wait for the results is a watcher off the UI thread, so it costs the UI nothing.
  start_pause_timer(tk);
  const ThreadUse use_start = thread_use();
  loop_until_done(tk, [&] {
    while (!all_probed(app.job_queue(), static_cast<size_t>(clips))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const ThreadUse use = used_since(use_start);
  const std::string pause = longest_pause_ms(tk);
  const std::string long_pauses = pauses_over_50ms(tk);
  app.queue_view()->wait_for_background_work();
  const double total_ms = ms_since(click);
  const size_t added = app.job_queue().items().size();

  start_pause_timer(tk);
  const auto bare_start = Clock::now();
  const ThreadUse bare_use_start = thread_use();
  loop_until_done(tk, [&] {
    for (const auto& entry : fs::directory_iterator(folder)) {
      run_quiet({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "format=format_name,bit_rate:stream=codec_name,width,height,bit_rate,duration:stream_tags=DURATION",
                 "-of", "json", entry.path().string()});
    }
  });
  const double bare_ms = ms_since(bare_start);
  const ThreadUse bare_use = used_since(bare_use_start);
  const std::string bare_pause = longest_pause_ms(tk);
  const std::string bare_long_pauses = pauses_over_50ms(tk);

  std::printf("files added                                 %zu of %d\n", added, clips);
  std::printf("Add Folder… handler on the UI thread        %.1f ms\n", handler_ms);
  std::printf("longest 10 ms timer pause, walk and probes  %s ms (%s over 50 ms)\n", pause.c_str(),
              long_pauses.c_str());
  std::printf("UI thread, walk and probes: processor time %.0f ms, %ld minor page faults\n", use.cpu_ms, use.faults);
  std::printf("click to everything added and probed        %.0f ms\n", total_ms);
  std::printf("baseline: the same ffprobe, plain loop      %.0f ms\n", bare_ms);
  std::printf("longest timer pause during the baseline     %s ms (%s over 50 ms)\n", bare_pause.c_str(),
              bare_long_pauses.c_str());
  std::printf("UI thread during baseline: processor time  %.0f ms, %ld minor page faults\n", bare_use.cpu_ms,
              bare_use.faults);
  std::printf("program / baseline                          %.2f\n", total_ms / bare_ms);
  return 0;
}
