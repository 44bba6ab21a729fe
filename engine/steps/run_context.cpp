/*
 * Maps each kind of run to its constant table of messages and switches.
 */
#include "engine/steps/run_context.h"

namespace qev {

const RunTexts& texts_of(RunKind kind) {
  // Designated initialisers must keep the declaration order of RunTexts, and a field left out
  // would silently become false or empty.
  static constexpr RunTexts kFolderScan{
      .debug_probe_record = true,
      .skipped_by_rules = "⚠️ Skipping {0} – matches all selected skip conditions",
      .skipped_debug = "⏭ Skipped: {0} ({1})",
      .skipped_history = "{0}: ⏭ Skipped due to skip rules ({1})\n",
      .output_exists = "⚠️ Skipping {0} – output already exists: {1}",
      .killing_encoder = "💥 Force stop! Killing ffmpeg process.",
      .marks_subtitle_trouble = true,
      .run_says_step_failures = false,
  };
  static constexpr RunTexts kQueue{
      .debug_probe_record = false,
      .skipped_by_rules = "⏭ Skipping {0} – matches all selected skip conditions",
      .skipped_debug = "",
      .skipped_history = "{0}: ⏭ Skipped ({1})\n",
      .output_exists = "⚠️ Skipping {0} – output exists: {1}",
      .killing_encoder = "💥 Force stop! Killing ffmpeg.",
      .marks_subtitle_trouble = false,
      .run_says_step_failures = true,
  };
  // Both tables are static, so the returned reference stays valid for the whole program. Whatever
  // is not FolderScan gets the queue's table.
  return kind == RunKind::FolderScan ? kFolderScan : kQueue;
}

}  // namespace qev
