// The window in the middle of a run, for the README's screenshots: starts
// the program's composition root in APP_DIR, converts SOURCE_FOLDER into
// DEST_FOLDER as "Start Encoding" does, and once the lines under both bars
// show an estimate says "estimating" on standard output; then it keeps the
// window going until it is killed (or the run ends).
//
//   screenshot_run APP_DIR SOURCE_FOLDER DEST_FOLDER
// Exits 3 when no estimate showed within a minute.

#include <chrono>
#include <iostream>
#include <thread>

#include "app/video_encoder_app.h"
#include "reporting/report_views.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  qev::TkBridge root;
  qev::VideoEncoderApp app(root, argv[1]);
  app.encoder_settings().source_folder.set(argv[2]);
  app.encoder_settings().dest_folder.set(argv[3]);
  app.encoder_settings().preset.set("ultrafast");
  app.start_encoding_thread();

  const qev::ReportViews::Paths& views = app.views()->paths();
  const auto shown = [&](const std::string& label) { return !root.call({label, "cget", "-text"}).empty(); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool said = false;
  while (app.run_active() || !said) {
    root.process_pending_events();
    if (!said && shown(views.file_estimate_label) && shown(views.run_estimate_label)) {
      root.call({"update"});  // drawn before the picture is taken
      std::cout << "estimating" << std::endl;
      said = true;
    }
    if (!said && std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
