/*
 * Builds the fixed parts of the main window: the scrolling left column, the right column, the run
 * buttons, the "Paths" box and the menu bar. Constant Tcl scripts create the frames and the
 * resizing procedures; everything else is sent one command at a time as a list of words.
 * build_main_window_frame must come first for the columns, since the buttons and path rows are
 * children of its frames, and it returns the widget paths that other builders place things under.
 * Typed values reach the settings through bound Tcl variables, while a press or a menu pick calls
 * a command by name.
 */
#include "ui/main_window.h"

#include <string>
#include <string_view>

#include "settings/presets.h"
#include "tk/tk_bridge.h"

namespace qev {

// Keeps the scrolling left column as wide as it asks, and as tall as the
// window allows: where the screen leaves room for all of it, it fills the
// height and no scroll bar shows.
constexpr std::string_view kLayoutProcs = R"tcl(
namespace eval ::qev::layout {
    # Room the window's frame, the menu bar and a desktop panel take from the screen.
    variable screen_margin 140

    proc fit_left_column {} {
        variable screen_margin
        set c .main.scroller.canvas
        set need_w [winfo reqwidth .main.scroller.canvas.left]
        set need_h [winfo reqheight .main.scroller.canvas.left]
        set fit_h [expr {min($need_h, [winfo screenheight .] - $screen_margin)}]
        if {[$c cget -width] != $need_w} { $c configure -width $need_w }
        if {[$c cget -height] != $fit_h} { $c configure -height $fit_h }
        set h [expr {max($need_h, [winfo height $c])}]
        $c itemconfigure column -width [winfo width $c] -height $h
        $c configure -scrollregion [list 0 0 $need_w $h]
        if {$h > [winfo height $c] && [winfo height $c] > 1} {
            grid .main.scroller.bar -row 0 -column 1 -sticky ns
        } else {
            grid remove .main.scroller.bar
            $c yview moveto 0
        }
    }
    proc wheel {w direction} {
        if {![string match .main.scroller* $w]} { return }
        # A combobox takes the wheel for itself.
        if {[winfo class $w] eq "TCombobox"} { return }
        .main.scroller.canvas yview scroll $direction units
    }
}
)tcl";

namespace {

// The frames of the window, constant: no data is formatted into it.
constexpr std::string_view kFrameScript = R"tcl(
    grid rowconfigure . 0 -weight 1
    grid columnconfigure . 0 -weight 1
    ttk::frame .main -padding 10
    grid .main -row 0 -column 0 -sticky nsew
    # The settings keep their natural width; the right column (logs and
    # queue) takes whatever width the screen leaves.
    grid columnconfigure .main 1 -weight 1
    grid rowconfigure .main 0 -weight 1

    # The left column sits in a canvas, so that on a screen too low for all
    # of it, it scrolls instead of pushing the window off the screen. It is
    # the canvas's own child: only then does the canvas clip it, and the part
    # scrolled out of view stays hidden instead of covering the padding.
    ttk::frame .main.scroller
    grid .main.scroller -row 0 -column 0 -sticky nsew -padx {0 10}
    grid rowconfigure .main.scroller 0 -weight 1
    grid columnconfigure .main.scroller 0 -weight 1
    canvas .main.scroller.canvas -highlightthickness 0 -borderwidth 0 \
        -yscrollcommand {.main.scroller.bar set}
    ttk::scrollbar .main.scroller.bar -orient vertical -command {.main.scroller.canvas yview}
    grid .main.scroller.canvas -row 0 -column 0 -sticky nsew
    ttk::frame .main.scroller.canvas.left
    .main.scroller.canvas create window 0 0 -anchor nw -window .main.scroller.canvas.left -tags column
    grid columnconfigure .main.scroller.canvas.left 0 -weight 1
    grid rowconfigure .main.scroller.canvas.left {1 2} -weight 1
    bind .main.scroller.canvas.left <Configure> ::qev::layout::fit_left_column
    bind .main.scroller.canvas <Configure> ::qev::layout::fit_left_column
    # The wheel scrolls the column wherever the pointer is over it.
    bind all <MouseWheel> {::qev::layout::wheel %W [expr {%D > 0 ? -1 : 1}]}
    bind all <Button-4> {::qev::layout::wheel %W -1}
    bind all <Button-5> {::qev::layout::wheel %W 1}

    ttk::frame .main.right
    grid .main.right -row 0 -column 1 -sticky nsew
    grid columnconfigure .main.right 0 -weight 1
    # Extra height goes to the log notebook (row 4): that is where the reading happens.
    grid rowconfigure .main.right 4 -weight 1

    ttk::frame .main.right.buttons
    grid .main.right.buttons -row 0 -column 0 -padx 10 -pady {5 50}

    ttk::labelframe .main.scroller.canvas.left.paths -text "Paths"
    grid .main.scroller.canvas.left.paths -row 0 -column 0 -sticky ew -pady {0 10}
    grid columnconfigure .main.scroller.canvas.left.paths 1 -weight 1
)tcl";

// The button paths already contain their parent, .main.right.buttons, so kFrameScript must have
// run before this. The buttons are packed inside that frame while the frame itself is gridded in
// the right column; Tk allows this because each container has one geometry manager.
void build_run_buttons(TkBridge& bridge, const MainWindowLayout& layout) {
  const struct {
    // Refers to a string inside `layout` instead of copying it, so the table must not be kept
    // beyond this call.
    const std::string& path;
    const char* text;
    const char* command;
  } run_buttons[] = {{layout.start_button, "Start Encoding", kStartEncodingCommand},
                     {layout.pause_button, "Pause/Resume", kPauseCommand},
                     {layout.soft_stop_button, "Soft Stop", kSoftStopCommand},
                     {layout.force_stop_button, "Force Stop", kForceStopCommand}};
  // Table order is screen order: each button is packed against the left edge of the space still
  // free, so Start Encoding ends up leftmost and Force Stop rightmost.
  for (const auto& b : run_buttons) {
    bridge.call({"ttk::button", b.path, "-text", b.text, "-command", b.command});
    bridge.call({"pack", b.path, "-side", "left", "-padx", "5"});
  }
}

void build_path_rows(TkBridge& bridge) {
  const struct {
    // The stem of three widget names. "source" gives source_label, source_entry and source_browse,
    // and the last two must match the source_entry and source_browse paths spelled out in
    // MainWindowLayout; the same holds for "dest".
    const char* name;
    const char* label;
    const char* setting;
    const char* command;
  } path_rows[] = {{"source", "Source Folder", "source_folder", kBrowseSourceCommand},
                   {"dest", "Destination Folder", "dest_folder", kBrowseDestCommand}};
  // Source takes grid row 0 and Destination row 1. build_watch_row uses row 2 as a fixed number,
  // so a third path here would need that number raised.
  int row = 0;
  for (const auto& p : path_rows) {
    const std::string base = std::string(".main.scroller.canvas.left.paths.") + p.name;
    bridge.call({"ttk::label", base + "_label", "-text", p.label});
    // The entry shares a Tcl variable with the setting, so no code here has to copy the typed
    // folder back.
    bridge.call({"ttk::entry", base + "_entry", "-textvariable", TkBridge::setting_variable(p.setting)});
    bridge.call({"ttk::button", base + "_browse", "-text", "Browse", "-command", p.command});
    bridge.call({"grid", base + "_label", "-row", std::to_string(row), "-column", "0", "-sticky", "w"});
    // Column 1 is the one kFrameScript gives weight to in the Paths box, so with "ew" the entry
    // takes the spare width while the label and the Browse button keep theirs.
    bridge.call({"grid", base + "_entry", "-row", std::to_string(row), "-column", "1", "-sticky", "ew", "-padx", "5"});
    bridge.call({"grid", base + "_browse", "-row", std::to_string(row), "-column", "2"});
    ++row;
  }
}

// The row under the two paths: whether Start Encoding goes on watching the
// Source folder, and how often the watch walks it besides inotify.
void build_watch_row(TkBridge& bridge, const MainWindowLayout& layout) {
  // MainWindowLayout places the check box and the spinbox under this same path, so the frame has
  // to be created before them and keep this name.
  const std::string row = ".main.scroller.canvas.left.paths.watch";
  bridge.call({"ttk::frame", row});
  bridge.call({"ttk::checkbutton", layout.watch_check, "-text", "Watch source folder", "-variable",
               TkBridge::setting_variable("watch_source")});
  bridge.call({"ttk::label", row + ".rescan_label", "-text", "Rescan every (min):"});
  // The upper end comes from kLongestRescanMinutes, so the range offered here follows that
  // constant.
  bridge.call({"ttk::spinbox", layout.rescan_spinbox, "-from", "0", "-to", std::to_string(kLongestRescanMinutes),
               "-increment", "1", "-width", "5", "-textvariable", TkBridge::setting_variable("rescan_every_minutes")});
  bridge.call({"pack", layout.watch_check, "-side", "left"});
  // Packing to the right fills from the edge inwards: the spinbox goes first and sits outermost,
  // then its label lands to its left. The widgets were created in reading order, which is the
  // order keyboard traversal follows.
  bridge.call({"pack", layout.rescan_spinbox, "-side", "right"});
  bridge.call({"pack", row + ".rescan_label", "-side", "right", "-padx", "5"});
  bridge.call({"grid", row, "-row", "2", "-column", "0", "-columnspan", "3", "-sticky", "ew", "-pady", "5 0"});
}

}  // namespace

// Works in dependency order. The layout procedures come first because the bindings in the frame
// script name them; the frame script comes next because Tk cannot create a child before its
// parent. `layout` keeps its default paths throughout, so those defaults and the paths written in
// kFrameScript have to change together.
MainWindowLayout build_main_window_frame(TkBridge& bridge) {
  MainWindowLayout layout;
  bridge.eval(kLayoutProcs);
  bridge.eval(kFrameScript);
  build_run_buttons(bridge, layout);
  build_path_rows(bridge);
  build_watch_row(bridge, layout);
  return layout;
}

// Each menu is a child of the menu that opens it, .menubar, then .menubar.menu, then
// .menubar.menu.themes, as Tk requires for cascades. They are therefore created from the outside
// in.
void build_menu_bar(TkBridge& bridge, const MainWindowLayout& layout, const MenuTexts& texts) {
  const std::string& menu = layout.main_menu;
  bridge.call({"menu", layout.menu, "-tearoff", "0"});
  bridge.call({"menu", menu, "-tearoff", "0"});
  bridge.call({layout.menu, "add", "cascade", "-label", "Menu", "-menu", menu});

  bridge.call({"menu", layout.themes_menu, "-tearoff", "0"});
  // Entries follow the order of theme_names. The list command quotes where needed: a theme called
  // Dark Blue gives ::qev::apply_theme {Dark Blue}, which Tcl later splits back into the command
  // and one argument. Joining the strings by hand would pass two arguments.
  for (const std::string& name : texts.theme_names) {
    // The name travels as a word of the command, never inside script text.
    const std::string command = bridge.call({"list", kApplyThemeCommand, name});
    bridge.call({layout.themes_menu, "add", "command", "-label", name, "-command", command});
  }
  bridge.call({layout.themes_menu, "add", "separator"});
  bridge.call(
      {layout.themes_menu, "add", "command", "-label", "Edit Custom Theme...", "-command", kEditCustomThemeCommand});

  // Both helpers append at the end of the main menu, so the order of the calls below is the order
  // on screen.
  const auto entry = [&](const std::string& label, const char* command) {
    bridge.call({menu, "add", "command", "-label", label, "-command", command});
  };
  const auto separator = [&] { bridge.call({menu, "add", "separator"}); };
  bridge.call({menu, "add", "cascade", "-label", "Themes", "-menu", layout.themes_menu});
  separator();
  entry("Help", kHelpCommand);
  separator();
  entry("About", kAboutCommand);
  separator();
  entry("Donate ❤️", kDonateCommand);
  separator();
  // Being offline changes the label only; the entry stays enabled and calls the same command.
  entry(texts.offline ? "Update App (offline)" : "Update App", kUpdateCommand);
  separator();
  // The two versions are shown as disabled entries, which can be read but not picked, and so need
  // no command.
  for (const std::string& label :
       {"Current Version " + texts.current_version, "Available Version " + texts.latest_version}) {
    bridge.call({menu, "add", "command", "-label", label, "-state", "disabled"});
  }
  separator();
  entry("Exit", kExitCommand);
  // Attaches the bar to the main window once all its entries are in place.
  bridge.call({".", "configure", "-menu", layout.menu});
}

}  // namespace qev
