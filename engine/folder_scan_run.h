#pragma once
// The folder-scan run: every video under the source folder, one at a time,
// with skip rules, output placement, external subtitles, the encode, history
// and statistics, and optional deletion of what was converted.

#include <map>
#include <set>
#include <string>

#include "engine/encoder_settings.h"
#include "engine/media_probe.h"
#include "engine/run_state.h"
#include "reporting/run_report.h"

namespace qev {

class Reporter;

// What a run works with; all of it outlives the run.
struct RunContext {
  const EncoderSettings& settings;
  const RunControl& control;
  RunStats& stats;
  Reporter& reporter;
  std::string ffmpeg_path;
  std::string ffprobe_path;
};

class FolderScanRun {
 public:
  explicit FolderScanRun(const RunContext& context);

  // The run itself, on the calling (worker) thread.
  void encode_worker();

 private:
  enum class FileOutcome { Converted, Completed, Failed, ForceStopped };
  // Waits, probes and applies the skip rules; converts what is left.
  FileOutcome process_file(const std::string& folder, const std::string& file);
  // Places the output, prepares subtitles, encodes, records and deletes.
  FileOutcome convert(const std::string& folder, const std::string& file, const std::string& src_file,
                      long long orig_size, const ProbeInfo& info);
  void delete_after_success(const std::string& folder, const std::string& src_file, const std::string& output_file,
                            const std::optional<std::string>& verification_failure);
  void delete_folder_tree(const std::string& folder);

  RunContext ctx_;
  MediaProbe probe_;
  RunReport report_;

  // Read once at the start of the run.
  std::string dest_base_;
  std::string encoder_, preset_, resolution_, framerate_;
  int crf_ = 22;
  int delay_ = 0;

  std::map<std::string, int> folder_file_count_;  // files of a folder not yet converted
  std::set<std::string> verified_sources_;        // converted, and the output checked
  std::set<std::string> outputs_written_;
};

}  // namespace qev
