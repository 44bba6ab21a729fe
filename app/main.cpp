// QEV_Encoder_Portable: reads no arguments; opens the main window and runs
// until it is closed.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "app/video_encoder_app.h"
#include "engine/partial_output.h"
#include "engine/process.h"
#include "ui/tk_bridge.h"

int main() {
  std::unique_ptr<qev::TkBridge> root;
  try {
    root = std::make_unique<qev::TkBridge>();
  } catch (const qev::TkError& e) {
    std::cerr << "QEV_Encoder_Portable: cannot open the main window: " << e.what() << '\n';
    return 1;
  }

  std::unique_ptr<qev::VideoEncoderApp> app;
  try {
    app = std::make_unique<qev::VideoEncoderApp>(*root);
  } catch (const qev::StartupError& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }

  root->main_loop();

  // The window is gone. A run's worker may be waiting on the UI or in the
  // middle of a file; release it and end the process now rather than wait.
  // A running ffmpeg is killed and its unfinished output removed, so nothing
  // half-written is left behind and no encoder outlives the program.
  root->shut_down();
  qev::kill_running_children();
  qev::remove_unfinished_outputs();
  std::fflush(nullptr);
  std::_Exit(0);
}
