// Test helper: starts the program's composition root in a temporary
// application folder, starts a run, and, once the encode has written part of
// its output, ends the program the way closing the window does, or (with
// "hold") says "encoding" on standard output and waits to be killed.
//
//   exit_midrun_probe APP_DIR SOURCE_FOLDER [hold]
// Exits 0 through end_program; 3 when the encode never started.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/program_exit.h"
#include "app/video_encoder_app.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const bool hold = argc == 4 && std::string(argv[3]) == "hold";
  namespace fs = std::filesystem;
  qev::TkBridge root;
  qev::VideoEncoderApp app(root, argv[1]);
  app.encoder_settings().source_folder.set(argv[2]);
  app.start_encoding_thread();

  const fs::path out_dir = std::string(argv[2]) + "_converted";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    root.process_pending_events();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out_dir, ec)) {
      if (entry.path().filename().string().find(".partial-") != std::string::npos && fs::file_size(entry.path()) > 0) {
        if (!hold) qev::end_program(app, root);
        std::cout << "encoding" << std::endl;
        while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 3;
}
