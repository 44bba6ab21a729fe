#pragma once
// The right column's displays: current-file label, the two progress bars, and
// the log notebook with its text views. Implements Reporter for the runs;
// every method may be called from any thread. An encoder can print thousands
// of lines a second, so a worker does not wait for each one: its updates go
// into a bounded buffer that the UI thread empties in batches, in call order,
// once per redraw or every few milliseconds. A worker waits only when the
// buffer is full and in wait_until_shown; a call on the UI thread is shown
// before it returns, after everything handed over before it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "reporting/reporter.h"
#include "tk/tk_bridge.h"

namespace qev {

class ReportViews final : public Reporter {
 public:
  // Widget paths, for the window's layout and for tests.
  struct Paths {
    std::string current_file_label;
    std::string progress, progress_percent_label;
    std::string total_progress, total_progress_percent_label;
    // The lines under the bars, inside their rows: speed and time left.
    std::string file_estimate_label, run_estimate_label;
    std::string tab_control;
    std::string status_tab, debug_tab, history_tab, stats_tab;  // the text views
    std::string queue_frame;                                    // the "Queue" tab's page
  };

  // Builds the displays as rows 1 to 4 of the grid of `column` (an existing
  // frame). UI thread only.
  ReportViews(TkBridge& bridge, const std::string& column);
  ~ReportViews() override;
  ReportViews(const ReportViews&) = delete;
  ReportViews& operator=(const ReportViews&) = delete;

  const Paths& paths() const { return paths_; }

  void log(std::string_view message) override;
  void debug(std::string_view message) override;
  void set_current_file(std::string_view text) override;
  void set_file_progress(double percent) override;
  void set_total_progress(int percent) override;
  void append_history(std::string_view text) override;
  void set_statistics(std::string_view text) override;
  void reset_file_progress() override;
  void set_estimates(std::string_view file_line, std::string_view run_line) override;
  // On the UI thread: shows what is waiting at once. Elsewhere: waits until
  // the UI thread has shown it (or has shut down).
  void wait_until_shown() override;

 private:
  struct Update {
    enum class Kind { Append, CurrentFile, FileProgress, TotalProgress, Statistics, Estimates };
    Kind kind;
    const std::string* view = nullptr;  // Append: which text view
    std::string text;                   // FileProgress: the label when not the percent
    double number = 0;
    std::string run_text{};  // Estimates: the run's line (`text` is the file's)
  };

  void hand_over(Update update);
  // UI thread: shows one batch, then looks again after the redraw while
  // updates are left, a few milliseconds later otherwise.
  void show_batch();
  void show_everything_waiting();
  // Up to this much of what waits, in order (at least one update when any waits).
  std::vector<Update> take_waiting(std::size_t max_updates, std::size_t max_bytes, bool& more);
  // Carries a taken batch out and counts it as shown.
  void show(std::vector<Update>& batch);
  void apply(std::vector<Update>& batch);

  TkBridge& bridge_;
  Paths paths_;
  std::string show_command_;  // the Tcl command the batch timer calls

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Update> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::uint64_t handed_over_ = 0;  // updates ever handed over
  std::uint64_t shown_ = 0;        // of those, shown
  bool batch_due_ = false;         // a batch is posted or its timer runs
  // Posted work may run after this object is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  TkBridge::CommandHandle show_handle_;
};

inline constexpr std::string_view kNoFileEncodingYet = "No file encoding yet.";
inline constexpr std::string_view kHistoryPlaceholder = "📋 History will show once the first conversion has started.";
inline constexpr std::string_view kStatsPlaceholder =
    "📋 Progress will appear here once the first video has been converted.";

}  // namespace qev
