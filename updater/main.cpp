// QEV_Encoder_Updater: reads no arguments. Shows its window, and half a second
// later stops the running programs, installs what the service has that is
// newer, and starts the program again. Exits 0 whenever its window closes;
// 1, with the reason on standard error, when it cannot find its own path,
// work in its own folder, or open its window.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "tk/tk_bridge.h"
#include "updater/update_flow.h"
#include "updater/updater_view.h"

int main() {
  // Where it runs decides what it updates: settled before anything shows.
  std::optional<qev::UpdaterEnvironment> environment;
  try {
    environment = qev::UpdaterEnvironment::of_this_process();
  } catch (const qev::UpdaterStartError& e) {
    std::cerr << "QEV_Encoder_Updater: " << e.what() << '\n';
    return 1;
  }
  // Started by hand from any folder, it works in its own, as when the program
  // starts it; the programs it starts inherit that folder.
  if (chdir(environment->working_dir.c_str()) != 0) {
    std::cerr << "QEV_Encoder_Updater: cannot work in its own folder " << environment->working_dir << ": "
              << std::strerror(errno) << '\n';
    return 1;
  }
  std::unique_ptr<qev::TkBridge> root;
  try {
    root = std::make_unique<qev::TkBridge>();
  } catch (const qev::TkError& e) {
    std::cerr << "QEV_Encoder_Updater: cannot open its window: " << e.what() << '\n';
    return 1;
  }
  qev::UpdaterWindow window(*root);
  qev::UpdateFlow flow(std::move(*environment), window);
  window.after(qev::kFlowStartDelay, [&flow] { flow.perform_update(); });
  root->main_loop();
  return 0;
}
