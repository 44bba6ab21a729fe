// Debug-log throughput: lines a run's worker pushes through the Tk bridge into
// the debug view (scrolled to the end each time), against the same lines
// appended directly on the UI thread in the same process. While the worker
// sends, a 10 ms timer on the UI thread records the longest gap between its
// ticks: how long the window would leave input or a redraw waiting.
//
//   tests/support/with_xvfb.sh build/bench/debug_log_throughput [lines]

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "reporting/report_views.h"
#include "tk/tk_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string line_of(int i) {
  return fmt::format(
      "frame={:6} fps= 48 q=28.0 size=   {:6}kB time=00:{:02}:{:02}.{:02} bitrate= 812.3kbits/s speed=1.93x", i, i * 3,
      (i / 6000) % 60, (i / 100) % 60, i % 100);
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::stoi(argv[1]) : 100000;
  qev::TkBridge bridge;
  bridge.eval(
      "wm geometry . 900x600; ttk::frame .col; grid .col -sticky nsew; grid rowconfigure . 0 -weight 1; "
      "grid columnconfigure . 0 -weight 1; grid rowconfigure .col 4 -weight 1; grid columnconfigure .col 0 -weight 1");
  qev::ReportViews views(bridge, ".col");
  bridge.call({views.paths().tab_control, "select", "1"});  // the debug log in front, so it is drawn
  bridge.process_pending_events();

  // Baseline: the UI thread appends directly.
  const auto base_start = Clock::now();
  for (int i = 0; i < lines; ++i) views.debug(line_of(i));
  bridge.eval("update idletasks");
  const double base_seconds = std::chrono::duration<double>(Clock::now() - base_start).count();

  // Through the bridge from a worker, with the UI loop running.
  bridge.eval(R"tcl(
    set ::qev_bench_last [clock milliseconds]
    set ::qev_bench_gap 0
    proc ::qev_bench_tick {} {
      set now [clock milliseconds]
      set gap [expr {$now - $::qev_bench_last}]
      if {$gap > $::qev_bench_gap} { set ::qev_bench_gap $gap }
      set ::qev_bench_last $now
      after 10 ::qev_bench_tick
    }
    after 10 ::qev_bench_tick
  )tcl");
  const auto start = Clock::now();
  std::thread worker([&] {
    for (int i = 0; i < lines; ++i) views.debug(line_of(i));
    views.wait_until_shown();
    bridge.run_on_ui([&] { bridge.eval("update idletasks; set ::qev_bench_done 1"); });
  });
  bridge.eval("vwait ::qev_bench_done");  // the UI event loop, until the worker is through
  worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string gap = bridge.eval("set ::qev_bench_gap");

  std::printf("lines                         %d\n", lines);
  std::printf("direct on UI thread           %.0f lines/s\n", lines / base_seconds);
  std::printf("worker through the bridge     %.0f lines/s\n", lines / seconds);
  std::printf("bridge / direct               %.2f\n", base_seconds / seconds);
  std::printf("longest UI timer gap (10 ms)  %s ms\n", gap.c_str());
  std::printf("peak memory (RSS)             %.1f MiB\n", static_cast<double>(qev::bench::peak_rss_kib()) / 1024.0);
  return 0;
}
