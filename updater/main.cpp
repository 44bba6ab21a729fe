// QEV_Encoder_Updater: reads no arguments. Shows its window, and half a second
// later stops the running programs, installs what the service has that is
// newer, and starts the program again. Exits 0 whenever its window closes.

#include <exception>
#include <iostream>
#include <memory>

#include "ui/tk_bridge.h"
#include "updater/update_flow.h"
#include "updater/updater_view.h"

int main() {
  std::unique_ptr<qev::TkBridge> root;
  try {
    root = std::make_unique<qev::TkBridge>();
  } catch (const qev::TkError& e) {
    std::cerr << "QEV_Encoder_Updater: cannot open its window: " << e.what() << '\n';
    return 1;
  }
  qev::UpdaterWindow window(*root);
  qev::UpdateFlow flow(qev::UpdaterEnvironment::of_this_process(), window);
  window.after(qev::kFlowStartDelay, [&flow] { flow.perform_update(); });
  root->main_loop();
  return 0;
}
