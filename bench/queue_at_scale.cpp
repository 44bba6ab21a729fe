// The window with a library-sized queue, through the real application under
// an X server, against the same window with an empty queue:
//   (a) start-up to an idle window with a saved queue of N unfinished items,
//   (b) "Restore Last Queue" until the tree shows their rows,
//   (c) one item's status change (queue update, _tv_update_item, redraw)
//       against the same change on a bare ttk::treeview of N rows, each with
//       a child row as the tab has,
//   (d) the processor time of every thread but the UI thread (the saver's)
//       during 10 s of a simulated run changing an item's status four times
//       a second, against the same run over a queue of just the items it
//       changes,
//   (e) the window's resident peak (VmHWM) after start-up and restore, and
//       the heap it holds (mallinfo2) with the restore offered and once the
//       queue is restored, which the moment of reading a saved file does
//       not set.
// The saved queue is made by the program's own save path (a filled
// QueueManager, then save_queue_now), whatever the saved format is. Each
// phase is a fresh process of this program (so the peak is the window's
// alone) on a fresh copy of the saved configuration and state folders.
//
//   tests/support/with_xvfb.sh build/bench/queue_at_scale [items]

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "bench/bench_app.h"
#include "queue/queue_view.h"

using namespace qev;
using namespace qev::bench;

namespace {

constexpr int kStartReps = 3;
constexpr int kStatusReps = 201;
constexpr int kRunTicksPerSecond = 4;
constexpr int kRunSeconds = 10;
// The items the simulated run changes: its baseline queue holds just these.
constexpr int kRunItems = kRunTicksPerSecond * kRunSeconds + 1;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Processor time of each of this process's threads so far, in seconds, the
// UI (main) thread first.
struct ThreadTimes {
  double ui = 0;
  double others = 0;
};

ThreadTimes thread_times() {
  ThreadTimes times;
  const std::string main_tid = std::to_string(getpid());
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (!(in >> ns)) continue;
    (task.path().filename() == main_tid ? times.ui : times.others) += ns / 1e9;
  }
  return times;
}

// The heap's bytes in use, in MiB: what the window holds, where the peak
// (VmHWM) may be set by a moment that is over (reading a saved file) and the
// resident size keeps what was freed since.
double heap_in_use_mib() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double process_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A library as the queue would hold it once probed: folders of a few hundred
// episodes, each folder added with its own plan, each file with its own
// bitrate.
void fill_library(QueueManager& queue, PlanSnapshot plan, int items) {
  constexpr int kPerFolder = 250;
  constexpr const char* kSizes[] = {"1920x1080", "1280x720", "3840x2160", "720x480"};
  for (int first = 0; first < items; first += kPerFolder) {
    const int folder = first / kPerFolder;
    std::vector<std::string> paths;
    for (int i = first; i < std::min(items, first + kPerFolder); ++i) {
      paths.push_back(
          fmt::format("/media/library/show {:03}/season {:02}/episode {:06}.mkv", folder % 400, folder / 400, i));
    }
    plan.crf = 18 + folder % 3;
    const size_t at = queue.append_files(paths, folder % 4 == 0 ? "/media/encoded" : "", plan);
    std::vector<long long> ids;
    queue.read(at, paths.size(), [&](const QueueItem& item) { ids.push_back(item.id); });
    for (size_t i = 0; i < ids.size(); ++i) {
      const int n = first + static_cast<int>(i);
      SourceSummary summary{"h264", kSizes[n % 4], std::to_string(1500 + (n * 7919) % 9000), "matroska,webm"};
      queue.update(ids[i], [&](QueueItem& item) { item.src_info = summary; });
    }
  }
}

// The application with the saved queue present, up to an idle window, and
// with the queue restored when there is one to restore.
struct Opened {
  std::unique_ptr<BenchApp> bench;
  double startup_ms = 0;
  double offered_heap_mib = 0;  // in use at the idle window, the offer held
  double restore_ms = -1;
  size_t rows = 0;
};

Opened open_and_restore(int items) {
  Opened opened;
  const auto start = Clock::now();
  opened.bench = std::make_unique<BenchApp>();
  TkBridge& tk = *opened.bench->tk;
  tk.eval("update idletasks");
  opened.startup_ms = ms_since(start);
  opened.offered_heap_mib = heap_in_use_mib();
  if (items > 0) {
    const auto pressed = Clock::now();
    opened.bench->press("Restore Last Queue");
    tk.eval("update idletasks");
    opened.restore_ms = ms_since(pressed);
  }
  opened.rows = tk.call_list({opened.bench->app->queue_view()->tree(), "children", ""}).size();
  return opened;
}

// Data reaches these procs only as arguments.
constexpr const char* kBareTree = R"tcl(
  proc ::bench_bare_tree {n width height} {
    toplevel .bare
    wm geometry .bare ${width}x${height}
    ttk::treeview .bare.tv -columns {folder status attempts dest output} -show {tree headings}
    pack .bare.tv -fill both -expand 1
    for {set i 0} {$i < $n} {incr i} {
      .bare.tv insert {} end -id $i -text "episode $i.mkv" -values [list /media/library pending 0 {} {}] \
          -tags [expr {$i % 2 ? "oddrow" : "evenrow"}]
      .bare.tv insert $i end -id $i-details -text Details -values [list {} {} {} {} details]
    }
    update
  }
)tcl";

// Waits until the threads besides the UI thread have been quiet for half a
// second (the save of the restore is over), at most a minute.
void wait_for_quiet_workers(TkBridge& tk) {
  const auto limit = Clock::now() + std::chrono::minutes(1);
  double before = thread_times().others;
  while (Clock::now() < limit) {
    tk.eval("after 500 {set ::bench_quiet 1}; vwait ::bench_quiet");
    const double now = thread_times().others;
    if (now - before < 0.002) return;
    before = now;
  }
}

int phase_make(int items) {
  BenchApp bench;
  fill_library(bench.app->job_queue(), take_plan_snapshot(bench.app->encoder_settings()), items);
  bench.app->save_queue_now();
  return 0;
}

int phase_open(int items) {
  const Opened opened = open_and_restore(items);
  const long restored_kib = status_kib("VmHWM");
  // The restore is a change: the save it starts belongs to the window's peak.
  wait_for_quiet_workers(*opened.bench->tk);
  std::printf("%.3f %.3f %zu %ld %ld %.3f %.3f\n", opened.startup_ms, opened.restore_ms, opened.rows, restored_kib,
              status_kib("VmHWM"), opened.offered_heap_mib, heap_in_use_mib());
  return 0;
}

int phase_status(int items) {
  const Opened opened = open_and_restore(items);
  TkBridge& tk = *opened.bench->tk;
  VideoEncoderApp& app = *opened.bench->app;
  QueueView& view = *app.queue_view();
  const std::string& tree = view.tree();
  tk.eval(kBareTree);
  tk.call({"::bench_bare_tree", std::to_string(items), tk.call({"winfo", "width", tree}),
           tk.call({"winfo", "height", tree})});
  // Rows the window shows, as a run's first items are, then the queue's
  // last rows, as its last items are.
  const size_t count = app.job_queue().size();
  for (const size_t first : {size_t{0}, count - std::min<size_t>(count, 10)}) {
    std::vector<long long> ids;
    app.job_queue().read(first, 10, [&](const QueueItem& item) { ids.push_back(item.id); });
    std::vector<double> app_ms;
    std::vector<double> bare_ms;
    for (int r = 0; r < kStatusReps; ++r) {
      const bool running = r % 2 == 0;
      const size_t row = static_cast<size_t>(r / 2) % ids.size();
      auto start = Clock::now();
      app.job_queue().update(ids[row], [&](QueueItem& item) {
        item.status = running ? QueueStatus::Running : QueueStatus::Pending;
        item.attempts = running ? 1 : 0;
      });
      view._tv_update_item(*app.job_queue().find(ids[row]));
      tk.eval("update idletasks");
      app_ms.push_back(ms_since(start));

      start = Clock::now();
      tk.call({".bare.tv", "item", std::to_string(first + row), "-values",
               fmt::format("/media/library {} {} {{}} {{}}", running ? "running" : "pending", running ? 1 : 0)});
      tk.eval("update idletasks");
      bare_ms.push_back(ms_since(start));
    }
    std::printf("%.4f %.4f ", median(app_ms), median(bare_ms));
  }
  std::printf("\n");
  return 0;
}

int phase_save(int items) {
  Opened opened = open_and_restore(items);
  TkBridge& tk = *opened.bench->tk;
  VideoEncoderApp& app = *opened.bench->app;
  QueueManager& queue = app.job_queue();
  QueueView& view = *app.queue_view();
  if (items == 0) {
    std::vector<std::string> paths;
    paths.reserve(kRunItems);
    for (int i = 0; i < kRunItems; ++i) paths.push_back(fmt::format("/media/library/episode {:06}.mkv", i));
    view.add_rows(paths, "");
    tk.eval("update idletasks");
  }
  std::vector<long long> ids;
  queue.read(0, kRunItems, [&](const QueueItem& item) { ids.push_back(item.id); });
  wait_for_quiet_workers(tk);

  // Each tick finishes the running item and starts the next, as a run of short encodes would.
  size_t next = 0;
  const auto change = [&](long long id, QueueStatus status) {
    queue.update(id, [&](QueueItem& item) {
      item.status = status;
      if (status == QueueStatus::Running) ++item.attempts;
    });
    view._tv_update_item(*queue.find(id));
  };
  auto tick = tk.create_command("::bench_tick", [&](const std::vector<std::string>&) {
    if (next > 0) change(ids[next - 1], QueueStatus::Done);
    if (next < ids.size()) change(ids[next], QueueStatus::Running);
    ++next;
    return std::string();
  });
  const ThreadTimes before = thread_times();
  const double process_before = process_seconds();
  tk.eval(fmt::format(R"tcl(
    set ::bench_ticks 0
    proc ::bench_run {{}} {{
      ::bench_tick
      if {{[incr ::bench_ticks] < {}}} {{ after {} ::bench_run }} else {{ set ::bench_run_over 1 }}
    }}
    ::bench_run
    vwait ::bench_run_over
  )tcl",
                      kRunTicksPerSecond * kRunSeconds, 1000 / kRunTicksPerSecond));
  const ThreadTimes after = thread_times();
  std::printf("%.4f %.4f %.4f\n", after.others - before.others, after.ui - before.ui,
              process_seconds() - process_before);
  return 0;
}

// ---------------------------------------------------------------------------
// The parent: makes the saved queues once, then runs each phase in a child.

struct Folders {
  fs::path config;
  fs::path state;
};

std::string run_phase(const std::string& phase, int items, const Folders& saved, const fs::path& work) {
  const Folders fresh{work / "config", work / "state"};
  fs::remove_all(work);
  fs::create_directories(work);
  fs::copy(saved.config, fresh.config, fs::copy_options::recursive);
  fs::copy(saved.state, fresh.state, fs::copy_options::recursive);
  ProcessOptions options;
  options.argv = {fs::read_symlink("/proc/self/exe").string(),
                  "--phase",
                  phase,
                  std::to_string(items),
                  fresh.config.string(),
                  fresh.state.string()};
  const ProcessResult result = run_process(options);
  fs::remove_all(work);
  if (!result.exited_with(0)) {
    throw std::runtime_error(fmt::format("phase {} at {} items failed: {}{}", phase, items, result.err, result.error));
  }
  return result.out;
}

template <typename... Values>
void read_values(const std::string& text, Values&... values) {
  std::istringstream in(text);
  (in >> ... >> values);
}

struct OpenFigures {
  double startup_ms = 0;
  double restore_ms = 0;
  double peak_mib = 0;        // once restored
  double saved_peak_mib = 0;  // once the save the restore started is over
  double heap_mib = 0;        // in use at the idle window, before the restore
  double saved_heap_mib = 0;  // in use once restored and its save is over
  size_t rows = 0;
};

OpenFigures open_figures(int items, const Folders& saved, const fs::path& work) {
  std::vector<double> startup;
  std::vector<double> restore;
  std::vector<double> peak;
  std::vector<double> saved_peak;
  std::vector<double> heap;
  std::vector<double> saved_heap;
  OpenFigures figures;
  for (int r = 0; r < kStartReps; ++r) {
    double s = 0;
    double re = 0;
    long kib = 0;
    long saved_kib = 0;
    double in_use = 0;
    double saved_in_use = 0;
    read_values(run_phase("open", items, saved, work), s, re, figures.rows, kib, saved_kib, in_use, saved_in_use);
    heap.push_back(in_use);
    saved_heap.push_back(saved_in_use);
    startup.push_back(s);
    restore.push_back(re);
    peak.push_back(static_cast<double>(kib) / 1024.0);
    saved_peak.push_back(static_cast<double>(saved_kib) / 1024.0);
  }
  figures.startup_ms = median(startup);
  figures.restore_ms = median(restore);
  figures.peak_mib = median(peak);
  figures.saved_peak_mib = median(saved_peak);
  figures.heap_mib = median(heap);
  figures.saved_heap_mib = median(saved_heap);
  return figures;
}

int parent(int items) {
  std::string pattern = (fs::temp_directory_path() / "qev-queue-at-scale-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path root = pattern;
  // Removed however the run ends: the saved queues are tens of megabytes.
  const struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_root{root};
  const Folders library{root / "library/config", root / "library/state"};
  const Folders none{root / "none/config", root / "none/state"};
  for (const Folders& saved : {library, none}) {
    fs::create_directories(saved.config);
    fs::create_directories(saved.state);
  }
  const fs::path work = root / "work";
  // The saved queues, each made by the program itself in a child of its own.
  const auto make = [&](int count, const Folders& into) {
    ProcessOptions options;
    options.argv = {fs::read_symlink("/proc/self/exe").string(),
                    "--phase",
                    "make",
                    std::to_string(count),
                    into.config.string(),
                    into.state.string()};
    if (!run_process(options).exited_with(0)) throw std::runtime_error("making the saved queue failed");
  };
  make(items, library);
  make(0, none);

  const OpenFigures empty = open_figures(0, none, work);
  const OpenFigures full = open_figures(items, library, work);
  double app_change = 0;
  double bare_change = 0;
  double app_change_last = 0;
  double bare_change_last = 0;
  read_values(run_phase("status", items, library, work), app_change, bare_change, app_change_last, bare_change_last);
  double empty_saver = 0;
  double empty_ui = 0;
  double empty_process = 0;
  read_values(run_phase("save", 0, none, work), empty_saver, empty_ui, empty_process);
  double full_saver = 0;
  double full_ui = 0;
  double full_process = 0;
  read_values(run_phase("save", items, library, work), full_saver, full_ui, full_process);

  const auto line = [](const std::string& label, double value, const char* unit) {
    std::printf("  %-58s %10.2f%s\n", label.c_str(), value, unit);
  };
  std::printf("The window at %d items against an empty queue (medians of %d processes each):\n", items, kStartReps);
  line("(a) start-up to an idle window, empty queue", empty.startup_ms, " ms");
  line(fmt::format("(a) start-up to an idle window, {} saved", items), full.startup_ms, " ms");
  line("    difference", full.startup_ms - empty.startup_ms, " ms");
  line(fmt::format("(b) Restore Last Queue until the tree shows {} rows", full.rows), full.restore_ms, " ms");
  line("(e) resident peak after start-up, empty queue", empty.peak_mib, " MiB");
  line("(e) resident peak after start-up and restore", full.peak_mib, " MiB");
  line("    the same once the save the restore started is over", full.saved_peak_mib, " MiB");
  line("    heap in use after start-up, empty queue", empty.heap_mib, " MiB");
  line("    heap in use after start-up, the restore offered", full.heap_mib, " MiB");
  line("    heap in use once restored and its save is over", full.saved_heap_mib, " MiB");
  std::printf("One item's status change with its redraw, median of %d:\n", kStatusReps);
  line(fmt::format("(c) the Queue tab, {} rows, a row in view", items), app_change, " ms");
  line(fmt::format("    bare ttk::treeview, {} rows with a child each", items), bare_change, " ms");
  line("    ratio", app_change / bare_change, "x");
  line("(c) the Queue tab, one of the last rows", app_change_last, " ms");
  line("    bare ttk::treeview, the same row", bare_change_last, " ms");
  line("    ratio", app_change_last / bare_change_last, "x");
  std::printf("Processor time in %d s of a run changing %d statuses a second:\n", kRunSeconds, kRunTicksPerSecond);
  line(fmt::format("(d) threads but the UI thread, {} items", kRunItems), empty_saver, " s");
  line(fmt::format("(d) threads but the UI thread, {} items", items), full_saver, " s");
  line("    difference, as a share of one processor", 100.0 * (full_saver - empty_saver) / kRunSeconds, " %");
  line(fmt::format("    UI thread, {} items / {} items", kRunItems, items), empty_ui, " s");
  line("", full_ui, " s");
  line(fmt::format("    whole process, {} items / {} items", kRunItems, items), empty_process, " s");
  line("", full_process, " s");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 6 && std::string(argv[1]) == "--phase") {
      // The folders the parent made replace the private ones this process was given.
      setenv("XDG_CONFIG_HOME", argv[4], 1);
      setenv("XDG_STATE_HOME", argv[5], 1);
      const std::string phase = argv[2];
      const int items = std::stoi(argv[3]);
      if (phase == "make") return phase_make(items);
      if (phase == "open") return phase_open(items);
      if (phase == "status") return phase_status(items);
      if (phase == "save") return phase_save(items);
      return 2;
    }
    return parent(argc > 1 ? std::stoi(argv[1]) : 100000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "queue_at_scale: %s\n", e.what());
    return 1;
  }
}
