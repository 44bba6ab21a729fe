#include "app/program_exit.h"

#include <cstdio>
#include <cstdlib>

#include "app/video_encoder_app.h"
#include "base/process.h"
#include "engine/steps/partial_output.h"
#include "tk/tk_bridge.h"

namespace qev {

void end_program(VideoEncoderApp& app, TkBridge& root) {
  // The queue as the user left it, before the stop changes the running items.
  app.save_queue_now();
  // Before the stop, which ends the run: its worker may reach its notice
  // before the program is gone.
  app.note_program_end();
  app.run_flags().force_stopping = true;
  root.shut_down();
  // The worker that holds the lock is not waited for.
  app.sleep_inhibitor.release_at_exit();
  // No ffmpeg outlives the program, and nothing half-written is left behind.
  kill_running_children();
  remove_unfinished_outputs();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace qev
