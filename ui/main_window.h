#pragma once
// The frame of the main window: a left column for the settings and a right
// column for the run buttons, progress displays and log notebook.

#include <string>

namespace qev {

class TkBridge;

struct MainWindowLayout {
  std::string main_frame = ".main";
  std::string left_column = ".main.left";
  std::string right_column = ".main.right";
  std::string button_row = ".main.right.buttons";
};

// Builds the empty frames and their grid weights. UI thread only.
MainWindowLayout build_main_window_frame(TkBridge& bridge);

}  // namespace qev
