#include "ui/main_window.h"

#include <string>

#include "ui/tk_bridge.h"

namespace qev {

MainWindowLayout build_main_window_frame(TkBridge& bridge) {
  MainWindowLayout layout;
  // Constant layout script: no data is formatted into it.
  bridge.eval(R"tcl(
    grid rowconfigure . 0 -weight 1
    grid columnconfigure . 0 -weight 1
    ttk::frame .main -padding 10
    grid .main -row 0 -column 0 -sticky nsew
    grid columnconfigure .main {0 1} -weight 1
    grid rowconfigure .main 0 -weight 1

    ttk::frame .main.left
    grid .main.left -row 0 -column 0 -sticky nsew -padx {0 10}
    grid columnconfigure .main.left 0 -weight 1
    grid rowconfigure .main.left {1 2} -weight 1

    ttk::frame .main.right
    grid .main.right -row 0 -column 1 -sticky nsew
    grid columnconfigure .main.right 0 -weight 1
    # Extra height goes to the log notebook (row 4): that is where the reading happens.
    grid rowconfigure .main.right 4 -weight 1

    ttk::frame .main.right.buttons
    grid .main.right.buttons -row 0 -column 0 -padx 10 -pady {5 50}

    ttk::labelframe .main.left.paths -text "Paths"
    grid .main.left.paths -row 0 -column 0 -sticky ew -pady {0 10}
    grid columnconfigure .main.left.paths 1 -weight 1
  )tcl");
  const struct {
    const std::string& path;
    const char* text;
    const char* command;
  } run_buttons[] = {{layout.start_button, "Start Encoding", kStartEncodingCommand},
                     {layout.pause_button, "Pause/Resume", kPauseCommand},
                     {layout.soft_stop_button, "Soft Stop", kSoftStopCommand},
                     {layout.force_stop_button, "Force Stop", kForceStopCommand}};
  for (const auto& b : run_buttons) {
    bridge.call({"ttk::button", b.path, "-text", b.text, "-command", b.command});
    bridge.call({"pack", b.path, "-side", "left", "-padx", "5"});
  }
  const struct {
    const char* name;
    const char* label;
    const char* setting;
    const char* command;
  } path_rows[] = {{"source", "Source Folder", "source_folder", kBrowseSourceCommand},
                   {"dest", "Destination Folder", "dest_folder", kBrowseDestCommand}};
  int row = 0;
  for (const auto& p : path_rows) {
    const std::string base = std::string(".main.left.paths.") + p.name;
    bridge.call({"ttk::label", base + "_label", "-text", p.label});
    bridge.call({"ttk::entry", base + "_entry", "-textvariable", TkBridge::setting_variable(p.setting)});
    bridge.call({"ttk::button", base + "_browse", "-text", "Browse", "-command", p.command});
    bridge.call({"grid", base + "_label", "-row", std::to_string(row), "-column", "0", "-sticky", "w"});
    bridge.call({"grid", base + "_entry", "-row", std::to_string(row), "-column", "1", "-sticky", "ew", "-padx", "5"});
    bridge.call({"grid", base + "_browse", "-row", std::to_string(row), "-column", "2"});
    ++row;
  }
  return layout;
}

}  // namespace qev
