// QEV_Encoder_Portable: reads no arguments; opens the main window and runs
// until it is closed.

#include <exception>
#include <iostream>
#include <memory>

#include "app/program_exit.h"
#include "app/video_encoder_app.h"
#include "tk/tk_bridge.h"

int main() {
  std::unique_ptr<qev::TkBridge> root;
  try {
    root = std::make_unique<qev::TkBridge>();
  } catch (const qev::TkError& e) {
    std::cerr << "QEV_Encoder_Portable: cannot open the main window: " << e.what() << '\n';
    return 1;
  }

  const qev::Expected<std::string> app_dir = qev::get_app_dir();
  if (!app_dir) {
    std::cerr << app_dir.error() << '\n';
    return 1;
  }
  std::unique_ptr<qev::VideoEncoderApp> app;
  try {
    app = std::make_unique<qev::VideoEncoderApp>(*root, *app_dir);
  } catch (const qev::StartupError& e) {
    std::cerr << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    // Anything else that stops the window from being built is said too:
    // unanswered, it would end the program without a word.
    std::cerr << "QEV_Encoder_Portable: cannot build the main window: " << e.what() << '\n';
    return 1;
  } catch (...) {
    std::cerr << "QEV_Encoder_Portable: cannot build the main window: an unknown error\n";
    return 1;
  }

  root->main_loop();
  qev::end_program(*app, *root);
}
