#pragma once
// The folder-scan run: every video under the source folder, one at a time or
// as many at once as the setting asks, with skip rules, output placement,
// external subtitles, the encode, history and statistics, and optional
// deletion of what was converted.

#include <string>
#include <vector>

#include "engine/probe/discovery.h"
#include "engine/runs/file_source.h"
#include "engine/runs/run_skeleton.h"
#include "engine/steps/deletion.h"
#include "engine/steps/run_context.h"

namespace qev {

class FolderScanRun final : private RunFlavour {
 public:
  explicit FolderScanRun(const RunContext& context);

  // The run itself, on the calling (worker) thread. `announced_skip_word`:
  // the caller has already said that the source lies under a skip word.
  // How it ended; nothing when it never began (no source folder).
  std::optional<RunEnd> encode_worker(bool announced_skip_word = false);

  // The same run over exactly these files, in this order (the source folder
  // setting is not looked at).
  RunEnd encode_files(const std::vector<FoundVideo>& files);
  // The same over the files a source gives, as they come.
  RunEnd encode_from(FileSource& source);
  // Another run follows and says the closing "🎉" line for both.
  void leave_the_closing_to_the_next_run() { closes_ = false; }

 private:
  void read_run_settings();
  RunEnd run_over(FileSource& source);
  // A file whose output was larger than its source and removed.
  void skip_larger_output(const RunContext& ctx, long long source_size) const;
  // What a file converted means: history, statistics, the deletions it allows.
  void record_converted(const RunContext& ctx, const FileTurn& turn, const FileEnd& end);

  // RunFlavour
  RunKind kind() const override { return RunKind::FolderScan; }
  std::string_view force_stop_before_file() const override { return "❌ Force stop triggered."; }
  std::string_view soft_stop_line() const override { return "🛑 Soft stop activated. Stopping after current file."; }
  void taken(FileTurn& turn) override;
  bool looks_for_files_first() const override { return true; }
  void read_settings(FileTurn& turn) override;
  void source_accepted(long long size) override { ctx_.stats.original_size_total += size; }
  void check_raised(const RunContext& ctx, const FileTurn& turn, const std::exception& error) override;
  // Subtitles and the full command, once the file is to be encoded.
  std::optional<PreparedCommand> prepare(const RunContext& ctx, const MediaProbe& probe, const FileTurn& turn,
                                         const ProbeInfo& info) override;
  bool finish(const RunContext& ctx, const MediaProbe& probe, const FileTurn& turn, const FileEnd& end) override;
  // The deletions a converted file allows.
  void finished(const RunContext& ctx, const FileTurn& turn, const FileEnd& end) override;
  bool raised(const RunContext& ctx, const FileTurn& turn, const std::exception& error) override;
  void end(const RunContext& ctx, RunEnd how) override;
  void after_finish(const RunSkeleton& skeleton) override;
  void converted(const RunContext& ctx, FileEnd& end) override;

  RunContext ctx_;
  bool closes_ = true;            // says "🎉 All done." when it completes
  FileSource* source_ = nullptr;  // while the run is at work
  long long taken_count_ = 0;
  RunSkeleton* skeleton_ = nullptr;  // while the run is at work
  SourceDeletion deletion_;

  // Read once at the start of the run.
  std::string dest_base_;
  std::string encoder_, preset_;
  std::optional<std::string> resolution_, framerate_;
  int crf_ = 22;
  int delay_ = 0;
};

}  // namespace qev
