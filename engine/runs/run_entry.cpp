/*
 * Chooses between the queue's run and a folder scan, announces the choice, and returns that run's
 * own result.
 */
#include "engine/runs/run_entry.h"

#include "engine/runs/folder_scan_run.h"

namespace qev {

std::optional<RunEnd> run_encoding(const RunContext& context, const RunRequest& request,
                                   const std::function<void(RunKind)>& chosen) {
  // A null queue gives a folder scan even with queue_only set.
  const bool queued = request.queue != nullptr && (request.queue_only || request.queue->any_pending());
  const RunKind kind = queued ? RunKind::Queue : RunKind::FolderScan;
  if (chosen) chosen(kind);
  if (queued) return request.queue->run(context);
  FolderScanRun scan(context);
  if (request.another_run_follows) scan.leave_the_closing_to_the_next_run();
  if (request.source != nullptr) return scan.encode_from(*request.source);
  // A list that is empty but not null still ends here, without falling back to the Source folder.
  if (request.files != nullptr) return scan.encode_files(*request.files);
  return scan.encode_worker(request.announced_skip_word);
}

}  // namespace qev
