#pragma once
// The folder-scan run: every video under the source folder, one at a time,
// with skip rules, output placement, external subtitles, the encode, history
// and statistics, and optional deletion of what was converted.

#include <string>
#include <vector>

#include "engine/probe/discovery.h"
#include "engine/probe/media_probe.h"
#include "engine/steps/deletion.h"
#include "engine/steps/encode_runner.h"
#include "engine/steps/probe_ahead.h"
#include "engine/steps/run_context.h"
#include "reporting/run_report.h"

namespace qev {

class FolderScanRun {
 public:
  explicit FolderScanRun(const RunContext& context);

  // The run itself, on the calling (worker) thread. `announced_skip_word`:
  // the caller has already said that the source lies under a skip word.
  void encode_worker(bool announced_skip_word = false);

  // The same run over exactly these files, in this order (the source folder
  // setting is not looked at).
  void encode_files(const std::vector<FoundVideo>& files);

 private:
  void read_run_settings();
  void run_over(const std::vector<FoundVideo>& found);
  enum class FileOutcome { Converted, Completed, Failed, ForceStopped };
  FileOutcome process_file(const std::string& folder, const std::string& file);
  // A file whose output was larger than its source and removed.
  void skip_larger_output(const std::string& src_file, const std::string& file, long long source_size);
  // Starts the probe of the file after the current one, if there is one.
  void probe_next();
  // Subtitles and the full command, once the file is to be encoded.
  std::optional<EncodeRunner::CommandFor> prepare_command(const std::string& src_file, const std::string& folder,
                                                          const std::string& file, const ProbeInfo& info);

  RunContext ctx_;
  MediaProbe probe_;
  RunReport report_;
  ProbeAhead probe_ahead_;
  // The position of the file at work in the run's list, and the list.
  long long turn_ = 0;
  const std::vector<FoundVideo>* files_ = nullptr;
  SourceDeletion deletion_;
  // The current file's command: its choices and the external subtitle
  // tracks it embeds, which its output holds beside the source's streams.
  EncodeOptions options_;
  std::size_t external_tracks_ = 0;

  // Read once at the start of the run.
  std::string dest_base_;
  std::string encoder_, preset_;
  std::optional<std::string> resolution_, framerate_;
  int crf_ = 22;
  int delay_ = 0;
};

}  // namespace qev
