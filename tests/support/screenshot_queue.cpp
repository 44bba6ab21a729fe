// The Queue tab with files in it, for the README's screenshots: starts the
// program's composition root in APP_DIR, adds the VIDEOs as "Add Files…"
// does, shows the tab once their probes have ended and says "ready" on
// standard output; then it keeps the window going until it is killed.
//
//   screenshot_queue APP_DIR VIDEO...

#include <iostream>
#include <string>
#include <vector>

#include "app/video_encoder_app.h"
#include "queue/queue_view.h"
#include "reporting/report_views.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  qev::TkBridge root;
  qev::VideoEncoderApp app(root, argv[1]);
  app.queue_view()->add_files(std::vector<std::string>(argv + 2, argv + argc));
  app.queue_view()->wait_for_background_work();
  root.call({app.views()->paths().tab_control, "select", app.views()->paths().queue_frame});
  root.call({"update"});  // drawn before the picture is taken
  std::cout << "ready" << std::endl;
  root.main_loop();
}
