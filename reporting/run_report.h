#pragma once
// What a run tells the user after each file: the history entry of a finished
// file, the statistics of the run so far, and the counters behind them.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qev {

class Reporter;
class MediaProbe;
struct ProbeInfo;
struct RunStats;

// 1536 -> "1.50 KB", -2048 -> "-2.00 KB"; B, KB, MB, GB, TB, then PB.
std::string format_size(long long size_bytes);

// The five lines of the statistics view.
std::string statistics_text(const RunStats& stats);

enum class HistoryVariant { FolderScan, Queue };

// The history entry of one finished file, every line ending in a line end.
// `source` is the source's probe (nothing when it failed: its values print as
// None); `output` the output's whole probe record, empty when that probe
// failed (the output's values then print as unknown). A record whose values
// cannot be read ends the entry with the failure line.
std::string history_entry(const std::string& src_file, long long orig_size, long long new_size,
                          const std::optional<ProbeInfo>& source, const nlohmann::json& output,
                          const std::string& output_format, bool remove_audio, HistoryVariant variant);

// The lines a run appends to the history view when it ends or after each
// success of a folder-scan run: savings once every file is complete, the
// skipped count and size when files were skipped.
std::string end_of_run_lines(const RunStats& stats);

// The counters and the displays that follow them.
class RunReport {
 public:
  // `says_all_done` false: the run's last file is not the end of what the
  // user started (a watch goes on after it), so no "🎉 All done." then.
  RunReport(RunStats& stats, Reporter& reporter, bool says_all_done = true)
      : stats_(stats), reporter_(reporter), says_all_done_(says_all_done) {}

  // A file finished without an output (skipped, missing, not probed, existing output).
  void mark_file_complete();
  void update_stats_tab();

  // A file finished with an output, after the run counted it complete: its
  // size into final_size_total, the total progress, the history entry (from
  // the source's probe before the encode and the output's probe), the
  // statistics and an empty history line. Both runs call it.
  void _record_history_and_stats(const std::string& src_file, const std::string& output_file, long long orig_size,
                                 const std::optional<ProbeInfo>& source, const nlohmann::json& output,
                                 const std::string& output_format, bool remove_audio, HistoryVariant variant);

 private:
  RunStats& stats_;
  Reporter& reporter_;
  bool says_all_done_ = true;
};

}  // namespace qev
