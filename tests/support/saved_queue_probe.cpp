// Test helper: starts the program's composition root in an application
// folder, adds the given files through the Queue tab (as "Add Files…" adds
// what its chooser returns: rows, then their probes), starts the queue and
// runs the window's events until it is killed. The queue is saved as the
// program saves it, into $XDG_CONFIG_HOME.
//
//   saved_queue_probe APP_DIR FILE...

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/video_encoder_app.h"
#include "queue/queue_view.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  qev::TkBridge root;
  qev::VideoEncoderApp app(root, argv[1]);
  app.encoder_settings().preset.set("ultrafast");
  app.queue_view()->add_and_probe(std::vector<std::string>(argv + 2, argv + argc), "");
  app.queue_view()->wait_for_background_work();
  app.start_queue_thread();
  while (true) {
    root.process_pending_events();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
