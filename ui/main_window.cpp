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
    foreach {name text command} {
        start  "Start Encoding" ::qev::start_encoding_thread
        pause  "Pause/Resume"   ::qev::toggle_pause
        soft   "Soft Stop"      ::qev::soft_stop
        force  "Force Stop"     ::qev::force_stop
    } {
        ttk::button .main.right.buttons.$name -text $text -command $command
        pack .main.right.buttons.$name -side left -padx 5
    }

    ttk::labelframe .main.left.paths -text "Paths"
    grid .main.left.paths -row 0 -column 0 -sticky ew -pady {0 10}
    grid columnconfigure .main.left.paths 1 -weight 1
    set row 0
    foreach {name label setting command} {
        source "Source Folder"      source_folder ::qev::browse_source
        dest   "Destination Folder" dest_folder   ::qev::browse_dest
    } {
        ttk::label .main.left.paths.${name}_label -text $label
        ttk::entry .main.left.paths.${name}_entry -textvariable ::qev::setting($setting)
        ttk::button .main.left.paths.${name}_browse -text "Browse" -command $command
        grid .main.left.paths.${name}_label -row $row -column 0 -sticky w
        grid .main.left.paths.${name}_entry -row $row -column 1 -sticky ew -padx 5
        grid .main.left.paths.${name}_browse -row $row -column 2
        incr row
    }
  )tcl");
  return layout;
}

}  // namespace qev
