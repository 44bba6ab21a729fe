#include "ui/main_window.h"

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
  )tcl");
  return layout;
}

}  // namespace qev
