// The Queue tab at scale, through the real application under an X server:
// UI-thread time of filling it with 10,000 items (no probes; in one step as
// "Add Folder…" does, and one by one as a prefill does), "Move Up" of
// 1,000 scattered selected items, "Retry Failed" with half the items failed,
// and a full refresh of the tree. Each figure includes the redraw that follows
// (update idletasks) and is the median of five. The baseline, in the same
// run, is a bare Tcl loop filling a plain ttk::treeview with as many rows,
// once without and once with a child row under each (as the tab's details).
//
//   tests/support/with_xvfb.sh build/bench/queue_view_scale [items]

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_app.h"
#include "queue/queue_view.h"

using namespace qev;
using namespace qev::bench;

namespace {

constexpr int kReps = 5;

// Data reaches these procs only as arguments.
constexpr const char* kPlainTree = R"tcl(
  toplevel .plain
  ttk::treeview .plain.tv -columns {folder status attempts dest output} -show {tree headings}
  pack .plain.tv -fill both -expand 1
  proc ::bench_plain_fill {n with_child} {
    .plain.tv delete [.plain.tv children {}]
    update idletasks
    set start [clock microseconds]
    for {set i 0} {$i < $n} {incr i} {
      .plain.tv insert {} end -id $i -text "episode $i.mp4" -values [list /videos/show pending 0 {} {}]
      if {$with_child} { .plain.tv insert $i end -id $i-details -text Details -values [list {} {} {} {} details] }
    }
    update idletasks
    return [expr {([clock microseconds] - $start) / 1000.0}]
  }
)tcl";

double plain_fill_ms(TkBridge& tk, int items, bool with_child) {
  std::vector<double> times;
  for (int i = 0; i < kReps; ++i) {
    times.push_back(std::stod(tk.call({"::bench_plain_fill", std::to_string(items), with_child ? "1" : "0"})));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::stoi(argv[1]) : 10000;
  BenchApp bench;
  TkBridge& tk = *bench.tk;
  QueueManager& queue = bench.app->job_queue();
  QueueView& view = *bench.app->queue_view();
  const std::string& tree = view.tree();
  const auto with_redraw = [&](const std::function<void()>& action) {
    return [&tk, action] {
      action();
      tk.eval("update idletasks");
    };
  };

  const auto empty = [&] {
    queue.clear();
    view._tv_refresh_all();
    tk.eval("update idletasks");
  };
  std::vector<std::string> paths;
  for (int i = 0; i < items; ++i) paths.push_back(fmt::format("/videos/show {:02}/episode {:05}.mp4", i % 40, i));
  // What "Add Files…" and "Add Folder…" do once the paths are known, less the probes.
  const auto fill = [&] { view.add_rows(paths, ""); };
  const auto fill_one_by_one = [&] {
    for (const std::string& path : paths) view._tv_insert_item(queue.add_file(path, ""));
  };
  const double add_one_by_one_ms = median_ms(kReps, empty, with_redraw(fill_one_by_one));
  const double add_ms = median_ms(kReps, empty, with_redraw(fill));

  // One item in ten, so the selection is 1,000 blocks of one, each moving past a neighbour.
  size_t selected = 0;
  const auto select_scattered = [&] {
    const std::vector<std::string> rows = tk.call_list({tree, "children", ""});
    std::vector<std::string> chosen;
    for (size_t i = 5; i < rows.size(); i += 10) chosen.push_back(rows[i]);
    tk.call({tree, "selection", "set", fmt::format("{}", fmt::join(chosen, " "))});
    selected = tk.call_list({tree, "selection"}).size();
    tk.eval("update idletasks");
  };
  const double move_up_ms = median_ms(kReps, select_scattered, with_redraw([&] { bench.press("Move Up"); }));

  const auto fail_half = [&] {
    for (const QueueItem& item : queue.items()) {
      if (item.id % 2 == 0) {
        queue.update(item.id, [](QueueItem& i) {
          i.status = QueueStatus::Failed;
          i.attempts = 3;
        });
      }
    }
    view._tv_refresh_all();
    tk.eval("update idletasks");
  };
  const double retry_ms = median_ms(kReps, fail_half, with_redraw([&] { bench.press("Retry Failed"); }));

  const auto nothing = [] {};
  const double refresh_ms = median_ms(kReps, nothing, with_redraw([&] { view._tv_refresh_all(); }));

  tk.eval(kPlainTree);
  const double plain_ms = plain_fill_ms(tk, items, false);
  const double plain_child_ms = plain_fill_ms(tk, items, true);

  const auto line = [](const std::string& label, double value, const char* unit) {
    std::printf("  %-46s %9.1f%s\n", label.c_str(), value, unit);
  };
  std::printf("UI-thread time at %d items, median of %d, redraw included:\n", items, kReps);
  line(fmt::format("add {} items (add_rows, as Add Folder…)", items), add_ms, " ms");
  line(fmt::format("add {} items one by one (_tv_insert_item)", items), add_one_by_one_ms, " ms");
  line(fmt::format("Move Up, {} scattered items selected", selected), move_up_ms, " ms");
  line("Retry Failed, half the items failed", retry_ms, " ms");
  line("_tv_refresh_all()", refresh_ms, " ms");
  std::printf("baseline: bare Tcl loop into a plain ttk::treeview\n");
  line(fmt::format("{} rows", items), plain_ms, " ms");
  line(fmt::format("{} rows, each with a child row", items), plain_child_ms, " ms");
  std::printf("against the baseline with child rows\n");
  line("add", add_ms / plain_child_ms, "x");
  line("Move Up", move_up_ms / plain_child_ms, "x");
  line("Retry Failed", retry_ms / plain_child_ms, "x");
  line("_tv_refresh_all()", refresh_ms / plain_child_ms, "x");
  return 0;
}
