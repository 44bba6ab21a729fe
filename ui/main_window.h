#pragma once
// The frame of the main window: a left column for the settings and a right
// column for the run buttons, progress displays and log notebook.

#include <string>
#include <vector>

namespace qev {

class TkBridge;

struct MainWindowLayout {
  std::string left_column = ".main.scroller.canvas.left";  // the settings; scrolls when the screen is too low
  std::string left_canvas = ".main.scroller.canvas";
  std::string right_column = ".main.right";  // where the progress displays and logs go
  std::string menu = ".menubar";
  std::string main_menu = ".menubar.menu";  // the one "Menu" cascade
  std::string themes_menu = ".menubar.menu.themes";
  std::string run_buttons = ".main.right.buttons";  // the gap under them gives way on a short screen
  std::string start_button = ".main.right.buttons.start";
  std::string pause_button = ".main.right.buttons.pause";
  std::string soft_stop_button = ".main.right.buttons.soft";
  std::string force_stop_button = ".main.right.buttons.force";
  std::string source_entry = ".main.scroller.canvas.left.paths.source_entry";
  std::string dest_entry = ".main.scroller.canvas.left.paths.dest_entry";
  std::string source_browse = ".main.scroller.canvas.left.paths.source_browse";
  std::string dest_browse = ".main.scroller.canvas.left.paths.dest_browse";
  // "Watch source folder" and, beside it, "Rescan every (min):".
  std::string watch_check = ".main.scroller.canvas.left.paths.watch.check";
  std::string rescan_spinbox = ".main.scroller.canvas.left.paths.watch.rescan";
};

// The Tcl commands the window's buttons call; whoever handles a button
// registers its command under this name before it is pressed.
inline constexpr const char* kStartEncodingCommand = "::qev::start_encoding_thread";
inline constexpr const char* kPauseCommand = "::qev::toggle_pause";
inline constexpr const char* kSoftStopCommand = "::qev::soft_stop";
inline constexpr const char* kForceStopCommand = "::qev::force_stop";
inline constexpr const char* kBrowseSourceCommand = "::qev::browse_source";
inline constexpr const char* kBrowseDestCommand = "::qev::browse_dest";
// Takes the list of items dropped onto the Source Folder field.
inline constexpr const char* kDropOnSourceCommand = "::qev::drop_on_source";
inline constexpr const char* kApplyThemeCommand = "::qev::apply_theme";  // takes the theme's name
inline constexpr const char* kEditCustomThemeCommand = "::qev::edit_custom_theme";
inline constexpr const char* kHelpCommand = "::qev::open_help";
inline constexpr const char* kAboutCommand = "::qev::open_about";
inline constexpr const char* kDonateCommand = "::qev::open_donate";
inline constexpr const char* kUpdateCommand = "::qev::update_app";
inline constexpr const char* kExitCommand = "::qev::exit";

// What the menu shows that is decided at start-up.
struct MenuTexts {
  std::vector<std::string> theme_names;  // in menu order
  std::string current_version;
  std::string latest_version;
  bool offline = false;
};

// The menu bar: one "Menu" cascade, without tear-off entries. UI thread only.
void build_menu_bar(TkBridge& bridge, const MainWindowLayout& layout, const MenuTexts& texts);

// Builds the frames with their grid weights, the "Paths" frame and the run
// buttons; the entries are bound to the settings' Tcl variables. UI thread only.
MainWindowLayout build_main_window_frame(TkBridge& bridge);

}  // namespace qev
