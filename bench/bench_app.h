#pragma once
// The benchmarks under an X server: the longest pause of a 10 ms UI timer, and
// the whole application built the way the window tests build it.

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/video_encoder_app.h"
#include "bench/bench_support.h"
#include "reporting/report_views.h"
#include "tk/tk_bridge.h"

namespace qev::bench {

// A timer that reschedules itself every 10 ms on the UI thread and keeps the
// longest gap between two ticks (how long input or a redraw would wait) and
// how many gaps passed 50 ms. Calling it again starts a new measure with the
// same timer.
inline void start_pause_timer(TkBridge& tk) {
  tk.eval(R"tcl(
    set ::qev_bench_last [clock milliseconds]
    set ::qev_bench_gap 0
    set ::qev_bench_long 0
    if {[info procs ::qev_bench_tick] eq {}} {
      proc ::qev_bench_tick {} {
        set now [clock milliseconds]
        set gap [expr {$now - $::qev_bench_last}]
        if {$gap > $::qev_bench_gap} { set ::qev_bench_gap $gap }
        if {$gap > 50} { incr ::qev_bench_long }
        set ::qev_bench_last $now
        after 10 ::qev_bench_tick
      }
      after 10 ::qev_bench_tick
    }
  )tcl");
}
inline std::string longest_pause_ms(TkBridge& tk) { return tk.eval("set ::qev_bench_gap"); }
inline std::string pauses_over_50ms(TkBridge& tk) { return tk.eval("set ::qev_bench_long"); }

// Lets the window wait for events as the program's main loop does, blocked
// until one comes, until the run it has started has ended. Polling here
// instead (a thousand looks a second) costs more processor time than the
// window itself and slows the encoder it shares the machine with.
inline void wait_for_run_end(TkBridge& tk, const VideoEncoderApp& app) {
  std::thread watcher([&] {
    while (app.run_active()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tk.post([&tk] { tk.eval("set ::qev_bench_run_over 1"); });
  });
  tk.eval("vwait ::qev_bench_run_over");
  watcher.join();
}

// The application in a fresh temporary folder that holds its program folder
// (ffprobe linked in, as the tests do), with the dialogs replaced: the folder
// chooser answers ::bench_folder.
class BenchApp {
 public:
  BenchApp() {
    std::string pattern = (fs::temp_directory_path() / "qev-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    fs::create_directories(dir / "app");
    fs::create_symlink("/usr/bin/ffprobe", dir / "app/ffprobe");
    tk = std::make_unique<TkBridge>();
    app = std::make_unique<VideoEncoderApp>(*tk, (dir / "app").string());
    tk->eval(R"tcl(
      proc ::tk_chooseDirectory {args} { return $::bench_folder }
      proc ::tk_getOpenFile {args} { return {} }
      set ::bench_folder {}
    )tcl");
    // The Queue tab in front and the window mapped, so its redraws are real.
    tk->call({app->views()->paths().tab_control, "select", app->views()->paths().queue_frame});
    tk->eval("update");
  }
  ~BenchApp() {
    app.reset();
    tk.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;

  // Invokes the Queue tab's button with this label, as a click does.
  void press(const std::string& label) {
    const std::string page = app->views()->paths().queue_frame;
    for (const std::string& child : tk->call_list({"winfo", "children", page})) {
      if (tk->call({"winfo", "class", child}) == "TButton" && tk->call({child, "cget", "-text"}) == label) {
        tk->call({child, "invoke"});
        return;
      }
    }
    throw std::runtime_error("no button " + label);
  }

  fs::path dir;
  std::unique_ptr<TkBridge> tk;
  std::unique_ptr<VideoEncoderApp> app;
};

}  // namespace qev::bench
