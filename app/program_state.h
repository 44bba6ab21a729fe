#pragma once
// What the program's parts share for its whole life: the settings the user
// chose, the run's flags and counters, the job queue, and where the program
// and its tools are. The composition root owns them and hands each view and
// run the parts it uses; whatever reaches the running program from outside
// (its end, the tests and the programs they start) goes through this, not
// through the root's wiring.

#include "app/app_paths.h"
#include "engine/steps/run_state.h"
#include "queue/queue_model.h"
#include "reporting/run_stats.h"
#include "settings/encoder_settings.h"

namespace qev {

class ProgramState {
 public:
  virtual ~ProgramState() = default;
  ProgramState(const ProgramState&) = delete;
  ProgramState& operator=(const ProgramState&) = delete;

  // Written on the UI thread only; a run reads them.
  virtual EncoderSettings& encoder_settings() = 0;
  // Pause and the two stops, for the run at work.
  virtual RunControl& run_flags() = 0;
  virtual RunStats& run_counters() = 0;
  virtual QueueManager& job_queue() = 0;
  // The program's folder and the ffmpeg and ffprobe beside it.
  virtual const AppPaths& paths() const = 0;

 protected:
  ProgramState() = default;
};

}  // namespace qev
