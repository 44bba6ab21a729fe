#include "reporting/report_views.h"

#include <fmt/format.h>

#include "ui/tk_bridge.h"

namespace qev {
namespace {

// Procedures with constant bodies; the data reaches them only as arguments.
constexpr std::string_view kViewProcs = R"tcl(
namespace eval ::qev::views {
    variable scroll_pending

    # The views are read-only for the user but keep selection and copying:
    # the widget's own command is renamed, and the name answers every
    # subcommand except those that change the text. Toggling -state per line
    # instead would cost a full reconfiguration each time.
    proc make_read_only {w} {
        rename $w ::qev::views::writable$w
        interp alias {} $w {} ::qev::views::guard ::qev::views::writable$w
    }
    proc guard {real command args} {
        if {$command in {insert delete replace}} { return }
        return [uplevel 1 [list $real $command {*}$args]]
    }

    # Scrolling to the end costs a layout of the last lines, so it is done
    # once per redraw, not once per line. A view on a tab that is not in front
    # has no real size and is scrolled when it is shown (the <Map> binding).
    proc append {w text} {
        variable scroll_pending
        ::qev::views::writable$w insert end $text
        if {![info exists scroll_pending($w)] && [winfo viewable $w]} {
            set scroll_pending($w) 1
            after idle [list ::qev::views::scroll_to_end $w]
        }
    }
    proc scroll_to_end {w} {
        variable scroll_pending
        unset -nocomplain scroll_pending($w)
        $w see end
    }
    proc replace {w text} {
        ::qev::views::writable$w delete 1.0 end
        ::qev::views::writable$w insert end $text
    }
    proc text_page {notebook name title} {
        set page [ttk::frame $notebook.$name]
        # The view fills its tab; asking for little width and height lets the
        # window fit a laptop screen.
        text $page.text -wrap word -width 40 -height 16 -yscrollcommand [list $page.scroll set]
        ttk::scrollbar $page.scroll -orient vertical -command [list $page.text yview]
        bind $page.text <Map> {%W see end}
        pack $page.text -side left -fill both -expand 1
        pack $page.scroll -side right -fill y
        $notebook add $page -text $title
        make_read_only $page.text
        return $page.text
    }
}
)tcl";

}  // namespace

ReportViews::ReportViews(TkBridge& bridge, const std::string& column) : bridge_(bridge) {
  bridge_.eval(kViewProcs);
  const std::string c = column;
  paths_.current_file_label = c + ".current_file";
  paths_.progress = c + ".file_progress.bar";
  paths_.progress_percent_label = c + ".file_progress.percent";
  paths_.total_progress = c + ".total.bar";
  paths_.total_progress_percent_label = c + ".total.percent";
  paths_.tab_control = c + ".tabs";

  bridge_.call({"ttk::label", paths_.current_file_label, "-text", std::string(kNoFileEncodingYet)});
  bridge_.call({"grid", paths_.current_file_label, "-row", "1", "-column", "0", "-sticky", "w", "-padx", "10"});

  const std::string file_row = c + ".file_progress";
  bridge_.call({"ttk::frame", file_row});
  bridge_.call({"grid", "columnconfigure", file_row, "0", "-weight", "1"});
  bridge_.call({"ttk::progressbar", paths_.progress, "-orient", "horizontal", "-length", "300", "-mode", "determinate",
                "-maximum", "100"});
  bridge_.call({"grid", paths_.progress, "-row", "0", "-column", "0", "-sticky", "ew"});
  bridge_.call({"ttk::label", paths_.progress_percent_label, "-text", "0%"});
  bridge_.call({"grid", paths_.progress_percent_label, "-row", "0", "-column", "1", "-padx", "10 0"});
  bridge_.call({"grid", file_row, "-row", "2", "-column", "0", "-sticky", "ew", "-padx", "10"});

  const std::string total = c + ".total";
  bridge_.call({"ttk::frame", total});
  bridge_.call({"grid", "columnconfigure", total, "0", "-weight", "1"});
  bridge_.call({"ttk::label", total + ".title", "-text", "Total Progress"});
  bridge_.call({"grid", total + ".title", "-row", "0", "-column", "0", "-columnspan", "3", "-sticky", "w"});
  bridge_.call({"ttk::progressbar", paths_.total_progress, "-orient", "horizontal", "-length", "300", "-mode",
                "determinate", "-maximum", "100"});
  bridge_.call({"grid", paths_.total_progress, "-row", "1", "-column", "0", "-sticky", "ew"});
  bridge_.call({"ttk::label", paths_.total_progress_percent_label, "-text", "0%"});
  bridge_.call(
      {"grid", paths_.total_progress_percent_label, "-row", "1", "-column", "1", "-sticky", "w", "-padx", "10 0"});
  bridge_.call({"grid", total, "-row", "3", "-column", "0", "-sticky", "ew", "-padx", "10", "-pady", "5 0"});

  bridge_.call({"ttk::notebook", paths_.tab_control});
  paths_.status_tab = bridge_.call({"::qev::views::text_page", paths_.tab_control, "status", "Status Log"});
  paths_.debug_tab = bridge_.call({"::qev::views::text_page", paths_.tab_control, "debug", "Debug Log"});
  paths_.history_tab = bridge_.call({"::qev::views::text_page", paths_.tab_control, "history", "History"});
  paths_.stats_tab = bridge_.call({"::qev::views::text_page", paths_.tab_control, "stats", "Progress"});
  paths_.queue_frame = paths_.tab_control + ".queue";
  bridge_.call({"ttk::frame", paths_.queue_frame});
  bridge_.call({paths_.tab_control, "add", paths_.queue_frame, "-text", "Queue"});
  bridge_.call(
      {"grid", paths_.tab_control, "-row", "4", "-column", "0", "-sticky", "nsew", "-padx", "10", "-pady", "10"});

  for (const auto& [view, text] :
       {std::pair{paths_.history_tab, kHistoryPlaceholder}, std::pair{paths_.stats_tab, kStatsPlaceholder}}) {
    bridge_.call({"::qev::views::writable" + view, "insert", "end", std::string(text) + "\n", "default"});
  }
}

void ReportViews::append_line(const std::string& view, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  bridge_.run_on_ui([&] { bridge_.call({"::qev::views::append", view, line}); });
}

void ReportViews::log(std::string_view message) { append_line(paths_.status_tab, message); }

void ReportViews::debug(std::string_view message) { append_line(paths_.debug_tab, message); }

void ReportViews::set_current_file(std::string_view text) {
  std::string value(text);
  bridge_.run_on_ui([&] { bridge_.call({paths_.current_file_label, "configure", "-text", value}); });
}

void ReportViews::set_file_progress(double percent) {
  bridge_.run_on_ui([&] {
    bridge_.call({paths_.progress, "configure", "-value", fmt::format("{}", percent)});
    bridge_.call({paths_.progress_percent_label, "configure", "-text", fmt::format("{:.1f}%", percent)});
  });
}

void ReportViews::set_total_progress(int percent) {
  bridge_.run_on_ui([&] {
    bridge_.call({paths_.total_progress, "configure", "-value", std::to_string(percent)});
    bridge_.call({paths_.total_progress_percent_label, "configure", "-text", fmt::format("{}%", percent)});
  });
}

void ReportViews::append_history(std::string_view text) {
  std::string value(text);
  bridge_.run_on_ui([&] { bridge_.call({"::qev::views::append", paths_.history_tab, value}); });
}

void ReportViews::set_statistics(std::string_view text) {
  std::string value(text);
  bridge_.run_on_ui([&] { bridge_.call({"::qev::views::replace", paths_.stats_tab, value}); });
}

}  // namespace qev
