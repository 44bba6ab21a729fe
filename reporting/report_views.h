#pragma once
// The right column's displays: current-file label, the two progress bars, and
// the log notebook with its text views. Implements Reporter for the runs;
// every method may be called from any thread and is carried out on the UI
// thread, in call order, while the caller waits.

#include <string>
#include <string_view>

#include "reporting/reporter.h"

namespace qev {

class TkBridge;

class ReportViews final : public Reporter {
 public:
  // Widget paths, for the window's layout and for tests.
  struct Paths {
    std::string current_file_label;
    std::string progress, progress_percent_label;
    std::string total_progress, total_progress_percent_label;
    std::string tab_control;
    std::string status_tab, debug_tab, history_tab, stats_tab;  // the text views
    std::string queue_frame;                                    // the "Queue" tab's page
  };

  // Builds the displays as rows 1 to 4 of the grid of `column` (an existing
  // frame). UI thread only.
  ReportViews(TkBridge& bridge, const std::string& column);

  const Paths& paths() const { return paths_; }

  void log(std::string_view message) override;
  void debug(std::string_view message) override;
  void set_current_file(std::string_view text) override;
  void set_file_progress(double percent) override;
  void set_total_progress(int percent) override;
  void append_history(std::string_view text) override;
  void set_statistics(std::string_view text) override;

 private:
  void append_line(const std::string& view, std::string_view message);

  TkBridge& bridge_;
  Paths paths_;
};

inline constexpr std::string_view kNoFileEncodingYet = "No file encoding yet.";
inline constexpr std::string_view kHistoryPlaceholder = "📋 History will show once the first conversion has started.";
inline constexpr std::string_view kStatsPlaceholder =
    "📋 Progress will appear here once the first video has been converted.";

}  // namespace qev
