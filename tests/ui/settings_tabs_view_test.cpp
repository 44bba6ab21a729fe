// The main window's settings tabs, its menu bar, the encoder check at start-up
// and the cleanup button, driven through the toolkit's own bindings as a user
// drives them.

#include "ui/settings_tabs_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/video_encoder_app.h"
#include "reporting/report_views.h"
#include "settings/encode_hours.h"
#include "tests/support/app_window.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_display.h"
#include "ui/themes_view.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// What the tests do in the window, in the toolkit's own terms.
constexpr std::string_view kUserActions = R"tcl(
namespace eval ::test {
    # The page of notebook `nb` whose tab reads `text`.
    proc page {nb text} {
        foreach t [$nb tabs] {
            if {[$nb tab $t -text] eq $text} { return $t }
        }
        error "no tab \"$text\" in $nb"
    }
    # The one widget gridded at that cell of `frame`.
    proc cell {frame row column} {
        set found [grid slaves $frame -row $row -column $column]
        if {[llength $found] != 1} { error "[llength $found] widgets at row $row, column $column of $frame" }
        return $found
    }
    # The control at column 1 beside the label reading `text` in `frame`.
    proc beside {frame text} {
        foreach w [winfo children $frame] {
            if {[winfo class $w] eq "TLabel" && [$w cget -text] eq $text} {
                return [cell $frame [dict get [grid info $w] -row] 1]
            }
        }
        error "no label \"$text\" in $frame"
    }
    # Every widget of a class below `w`, in creation order.
    proc all_of_class {w class} {
        set found {}
        foreach child [winfo children $w] {
            if {[winfo class $child] eq $class} { lappend found $child }
            lappend found {*}[all_of_class $child $class]
        }
        return $found
    }
    # A pick in a combobox's drop-down list as the toolkit's bindings make
    # it: the list is posted, the pointer moves onto the entry and the button
    # is released there. The selection event that queues is handled by the
    # `update` at the end, as the event loop would handle it.
    proc pick {cb value} {
        set index [lsearch -exact [$cb cget -values] $value]
        if {$index < 0} { error "$cb does not offer \"$value\"" }
        ttk::combobox::Post $cb
        set lb [ttk::combobox::PopdownWindow $cb].f.l
        $lb see $index
        update idletasks
        lassign [$lb bbox $index] x y width height
        set x [expr {$x + 2}]
        set y [expr {$y + $height / 2}]
        event generate $lb <Motion> -x $x -y $y
        if {[$lb curselection] != $index} { error "the pointer is not over \"$value\" in $cb" }
        event generate $lb <ButtonRelease-1> -x $x -y $y
        update
    }
    # `text` typed into entry `e` at the end of its text, one character at
    # a time through the insert a key press makes (the class binding's
    # `$e insert insert %A`, which the entry's validation sees).
    proc type {e text} {
        $e icursor end
        foreach c [split $text {}] { $e insert insert $c }
    }
    # Drags the scale's slider from where it is to where `to` lies on the
    # scale, or past either end ("past_start", "past_end").
    proc drag {scale to} {
        update idletasks
        lassign [$scale coords] x y
        if {![string match *slider [$scale identify $x $y]]} { error "the slider of $scale is not at [$scale get]" }
        event generate $scale <Button-1> -x $x -y $y
        switch -- $to {
            past_start { set x -50 }
            past_end { set x [expr {[winfo width $scale] + 50}] }
            default { set x [lindex [$scale coords $to] 0] }
        }
        event generate $scale <B1-Motion> -x $x -y $y
        event generate $scale <ButtonRelease-1> -x $x -y $y
        update
    }
}
)tcl";

// Stand-ins for the dialogs, which would wait for a person: they record how
// they were asked and answer what the test says.
constexpr std::string_view kDialogStandIns = R"tcl(
proc ::tk_chooseDirectory {args} { lappend ::asked [list chooseDirectory {*}$args]; return $::answer }
proc ::tk_messageBox {args} { lappend ::asked [list messageBox {*}$args]; return $::answer }
set ::asked {}
set ::answer {}
)tcl";

// Compared byte for byte, emoji and typographic apostrophe included, so a reworded message in the
// program has to be matched here. The start-up test adds the closing newline itself.
constexpr std::string_view kNvidiaWarning =
    "⚠️ NVIDIA GPU encoders not detected. Either the NVIDIA driver/libnvidia-encode isn’t installed "
    "or this ffmpeg was built without NVENC.";

// The order counts, because the lists are compared entry by entry and the first entry is the
// fallback: a speed that the new encoder's list lacks becomes that list's first. These constants
// stand above kPickCases because its initialiser copies them, and objects in one source file are
// initialised from top to bottom.
const Strings kX26xSpeeds{"ultrafast", "superfast", "veryfast", "faster",  "fast",
                          "medium",    "slow",      "slower",   "veryslow"};
// Shares "fast" with the list above, so the start value survives a move to an NVENC encoder,
// whereas "veryslow" does not and becomes "slow".
const Strings kHevcNvencSpeeds{"slow", "medium", "fast", "p1", "p4", "p7", "lossless"};
// Has no value in common with the other three lists, so a change to or from a VAAPI encoder
// replaces the speed: with "speed" on the way in, and with "ultrafast" on the way back to libx265.
const Strings kVaapiSpeeds{"speed", "balanced", "quality"};
// Runs from slow to quick, the reverse of kX26xSpeeds, and lacks "ultrafast" and "superfast". A
// move from "ultrafast" therefore lands on "veryslow", the first entry.
const Strings kQsvSpeeds{"veryslow", "slower", "slow", "medium", "fast", "faster", "veryfast"};

// A window of the real program, in an application folder of its own.
class WindowTest : public test::AppWindowTest {
 protected:
  // Starts the program with the real ffmpeg, which it asks for its encoders.
  void start_app() {
    // Files that the program is to find as it starts must be written before this call, as the menu
    // test does with its version file. The two scripts have to be evaluated before a test uses a
    // ::test:: command or presses something that opens a dialog, since a real dialog would block
    // the run.
    window_.start();
    bridge_->eval(kUserActions);
    bridge_->eval(kDialogStandIns);
    // The window goes on screen, as when the event loop first runs: a drop-down
    // list and a dragged slider need it there.
    bridge_->eval("update");
  }

  // Each string arrives as one word of the command, so labels and paths with spaces, such as
  // "Append Options", need no quoting.
  std::string call(const Strings& words) { return bridge_->call(words); }
  // For commands whose result is a Tcl list: an element with spaces in it stays one string of the
  // vector.
  Strings call_list(const Strings& words) { return bridge_->call_list(words); }
  // A Tk text widget keeps a newline of its own after the last character. Stopping at "end-1c"
  // leaves it out, so an empty log reads as "" and the length of a log can serve as the offset
  // where later lines begin.
  std::string text_of(const std::string& view) { return call({view, "get", "1.0", "end-1c"}); }
  // Reads the whole log afresh. Tests note its size before an action and compare only what follows
  // that offset, which works as long as the log is only appended to in between.
  std::string status() { return text_of(app_->views()->paths().status_tab); }
  std::string debug() { return text_of(app_->views()->paths().debug_tab); }

  // Goes through app_, so it can be used only after start_app().
  const SettingsTabsView::Paths& tabs() { return app_->tabs()->paths(); }
  // A tab's page, in either notebook of the left column.
  std::string page(const std::string& tab) {
    // Searching both notebooks by text alone is unambiguous because their seven tab names are all
    // different. A tab that repeated a name from the other notebook would make this return the
    // codec notebook's page.
    for (const std::string& notebook : {tabs().codec_tabs, tabs().options_tabs}) {
      for (const std::string& t : call_list({notebook, "tabs"})) {
        if (call({notebook, "tab", t, "-text"}) == tab) return t;
      }
    }
    // A non-fatal failure, because ASSERT macros cannot be used in a function that returns a
    // value. The test goes on with an empty path, so errors that follow this message are likely to
    // be its consequence.
    ADD_FAILURE() << "no tab " << tab;
    return "";
  }
  // The Video tab's right half, where its labelled boxes sit.
  std::string video_right_half() { return call({"::test::cell", page("Video"), "0", "1"}); }
  // The script raises an error unless exactly one widget sits in the cell, so an empty cell or two
  // stacked widgets cannot pass for the one a test means.
  std::string cell(const std::string& frame, int row, int column) {
    return call({"::test::cell", frame, std::to_string(row), std::to_string(column)});
  }
  std::string selected_tab(const std::string& notebook) { return call({notebook, "tab", "current", "-text"}); }
  // Follows the notebook's own tab order, which lets a test compare both the names and their
  // sequence.
  std::vector<std::string> tab_texts(const std::string& notebook) {
    Strings texts;
    for (const std::string& t : call_list({notebook, "tabs"})) texts.push_back(call({notebook, "tab", t, "-text"}));
    return texts;
  }

  // The combobox of the "Video" or "Audio" tab a user knows by its label;
  // its tab is brought to the front, as a user does before picking.
  std::string box(const std::string& label) {
    // This box has no label beside it to search for, so it is taken from the view's paths instead.
    if (label == "Preset Profile") {
      call({tabs().codec_tabs, "select", page("Video")});
      return tabs().video_preset_cb;
    }
    // The list holds character pointers, but the loop variable is a std::string, so the comparison
    // with "Video" below compares text and not addresses.
    for (const std::string tab : {"Video", "Audio"}) {
      // "winfo children" lists direct children only. The Video tab's labels are one level further
      // down, in the frame of its right half, while the Audio tab has them directly on its page.
      const std::string frame = tab == "Video" ? video_right_half() : page(tab);
      for (const std::string& w : call_list({"winfo", "children", frame})) {
        // The label is confirmed first because ::test::beside raises an error when a frame lacks
        // it, which would end the search in the Video tab before the Audio tab had its turn.
        if (call({"winfo", "class", w}) == "TLabel" && call({w, "cget", "-text"}) == label) {
          call({tabs().codec_tabs, "select", page(tab)});
          return call({"::test::beside", frame, label});
        }
      }
    }
    ADD_FAILURE() << "no box labelled " << label;
    return "";
  }
  // When this returns the pick has taken full effect: the script ends with "update", which handles
  // the queued selection event, so settings and boxes can be checked at once.
  void pick(const std::string& label, const std::string& value) { call({"::test::pick", box(label), value}); }
  // Gives the text in the box, which need not be an entry of its list: after the "Nvidia GPU 480p"
  // profile the Resolution box reads 640x480, which it does not offer.
  std::string shown(const std::string& combobox) { return call({combobox, "get"}); }
  Strings offered(const std::string& combobox) { return call_list({combobox, "cget", "-values"}); }
  // Takes a value on the scale, or "past_start" or "past_end". Unlike pick() it does not bring the
  // tab forward, so a caller that has been on another tab must select Video first.
  void drag_crf(const std::string& to) { call({"::test::drag", tabs().quality_slider, to}); }
  std::string crf_label() { return call({tabs().quality_label, "cget", "-text"}); }
};

// ---------------------------------------------------------------------------
// The tabs as they open

using SettingsTabsTest = WindowTest;

// A value can be displayed without being on offer, since a box shows whatever its variable holds.
// That is why each start value is checked twice, once as the text in the box and once as a member
// of the list.
TEST_F(SettingsTabsTest, AFreshWindowShowsItsStartValuesEachOneItsControlOffers) {
  start_app();
  const auto& views = app_->views()->paths();
  EXPECT_EQ(selected_tab(tabs().codec_tabs), "Video");
  EXPECT_EQ(selected_tab(tabs().options_tabs), "Delay");
  EXPECT_EQ(selected_tab(views.tab_control), "Status Log");

  const struct {
    const char* box;
    const char* shown;
  } boxes[] = {
      {"Preset Profile", "Custom"}, {"Hardware Target", "CPU"}, {"Format", "mp4"},
      {"Encoder", "libx265"},       {"Speed", "fast"},          {"Resolution", "Original"},
      {"Framerate", "Original"},    {"Bitrate", "96k"},         {"Codec", "aac"},
      {"Sample Rate", "48000"},     {"Channels", "2"},          {"Volume (1.0 = 100%  1.5 = 150%  2.0 = 200%)", "1.0"},
  };
  std::vector<std::pair<std::string, std::string>> shown_boxes;
  for (const auto& b : boxes) shown_boxes.emplace_back(box(b.box), b.shown);
  // The Delay tab belongs to the options notebook, which box() does not search, so its two boxes
  // are found through their labels directly.
  shown_boxes.emplace_back(call({"::test::beside", page("Delay"), "Delay before each file (sec)"}), "0");
  shown_boxes.emplace_back(call({"::test::beside", page("Delay"), "Stop an encode without progress after (min)"}),
                           "10");
  // Failures are labelled with the widget path, as the loop no longer knows which label a box was
  // found by.
  for (const auto& [combobox, value] : shown_boxes) {
    EXPECT_EQ(shown(combobox), value) << combobox;
    const Strings list = offered(combobox);
    EXPECT_TRUE(std::find(list.begin(), list.end(), value) != list.end()) << combobox << " does not offer " << value;
  }

  EXPECT_EQ(crf_label(), "22");
  // Compared as a number because the scale may print the same position as "22" or "22.0".
  EXPECT_EQ(std::stod(call({tabs().quality_slider, "get"})), 22.0);

  // Of all the switches, one is on; of the subtitle modes, "None".
  const auto selected_texts = [&](const char* widget_class) {
    // Walks the whole left column, hidden tabs included, so a switch that is on by mistake in a
    // tab nobody opened is found too.
    Strings texts;
    for (const std::string& w : call_list({"::test::all_of_class", app_->layout().left_column, widget_class})) {
      if (call({w, "instate", "selected"}) == "1") texts.push_back(call({w, "cget", "-text"}));
    }
    return texts;
  };
  // The texts come in the order the widgets were created, so the switch of the Delay tab precedes
  // the one of the Append Options tab. Reordering the tabs' construction would change this list.
  EXPECT_EQ(selected_texts("TCheckbutton"),
            (Strings{"Encode at low priority", "Append text to converted folder name"}));
  // The radio buttons share one variable, so the selected one shows that the start mode matches
  // the value of a button that exists.
  EXPECT_EQ(selected_texts("TRadiobutton"), Strings{"None"});
  EXPECT_EQ(call({cell(page("Append Options"), 0, 1), "get"}), "_converted");

  EXPECT_EQ(call({views.progress_percent_label, "cget", "-text"}), "0%");
  EXPECT_EQ(call({views.total_progress_percent_label, "cget", "-text"}), "0%");
  EXPECT_EQ(call({views.current_file_label, "cget", "-text"}), "No file encoding yet.");
}

// Finds widgets by grid position and compares class, text and bound variable, so a control that
// merely shows the right start value but writes to another setting fails. The counts at the end
// catch widgets that the tables do not mention.
TEST_F(SettingsTabsTest, TheNotebooksHoldTheirTabsAndRowsInOrderEachControlBoundToItsSetting) {
  start_app();
  EXPECT_EQ(tab_texts(tabs().codec_tabs), (Strings{"Video", "Audio", "Subtitles"}));
  EXPECT_EQ(tab_texts(tabs().options_tabs), (Strings{"Delay", "Append Options", "Skip Rules", "Cleanup"}));

  // The profile box stands alone in the Video tab's left half.
  Strings profiles{"Custom"};
  // Gives 4 families times 7 sizes, 28 names after "Custom", with the sizes running inside each
  // family: "CPU 8K" is followed by "Nvidia GPU 480p". The profiles say "Intel QSV" where the
  // Hardware Target box says "Intel GPU".
  for (const char* family : {"CPU", "Nvidia GPU", "AMD GPU", "Intel QSV"}) {
    for (const char* size : {"480p", "720p", "1080p", "1440p", "4K", "5K", "8K"}) {
      profiles.push_back(std::string(family) + " " + size);
    }
  }
  const std::string& profile = tabs().video_preset_cb;
  EXPECT_EQ(offered(profile), profiles);
  EXPECT_EQ(call({profile, "cget", "-state"}), "readonly");
  EXPECT_EQ(call({profile, "cget", "-width"}), "20");
  // Checks the variable's name and not its value, because the shared variable is what carries a
  // change from control to setting and back.
  EXPECT_EQ(call({profile, "cget", "-textvariable"}), TkBridge::setting_variable("video_preset"));
  EXPECT_EQ(call({"winfo", "parent", profile}), cell(page("Video"), 0, 0));

  // Every labelled combobox: its row, its label, its list; read-only.
  const std::string right = video_right_half();
  const struct {
    // Holds a widget path worked out at run time, not a tab name, because the Video boxes sit in
    // an inner frame.
    std::string frame;
    int row;
    const char* label;
    const char* setting;
    // Compared in order. For Speed this is the x264/x265 list, because the program starts with
    // libx265 as its encoder.
    Strings values;
    const char* width;  // empty: not prescribed
  } combos[] = {
      {right, 0, "Hardware Target", "hardware_target", {"CPU", "Nvidia GPU", "AMD GPU", "Intel GPU"}, ""},
      {right, 1, "Format", "output_format", {"mp4", "mkv", "webm", "mov", "avi", "flv"}, ""},
      {right,
       2,
       "Encoder",
       "encoder",
       {"libx264", "libx265", "h264_nvenc", "hevc_nvenc", "h264_vaapi", "hevc_vaapi", "h264_qsv", "hevc_qsv"},
       ""},
      {right, 3, "Speed", "preset", kX26xSpeeds, ""},
      {right,
       4,
       "Resolution",
       "resolution",
       {"Original", "7680x4320", "5120x2880", "3840x2160", "2560x1600", "2560x1440", "1920x1080", "1280x720",
        "854x480"},
       ""},
      {right, 5, "Framerate", "framerate", {"Original", "60", "59.94", "50", "30", "29.97", "25", "24"}, ""},
      {page("Audio"),
       0,
       "Bitrate",
       "audio_bitrate",
       {"64k", "96k", "128k", "160k", "192k", "224k", "256k", "320k"},
       ""},
      {page("Audio"), 1, "Codec", "audio_codec", {"aac", "mp3", "opus", "copy"}, ""},
      {page("Audio"), 2, "Sample Rate", "sample_rate", {"44100", "48000", "96000"}, ""},
      {page("Audio"), 3, "Channels", "audio_channels", {"1", "2", "6"}, ""},
      {page("Audio"),
       4,
       "Volume (1.0 = 100%  1.5 = 150%  2.0 = 200%)",
       "audio_volume",
       {"0.1", "0.25", "0.5", "0.75", "1.0", "1.25", "1.5", "1.75", "2.0"},
       "5"},
      {page("Delay"),
       0,
       "Delay before each file (sec)",
       "delay",
       {"0", "5", "10", "15", "20", "25", "30", "35", "40", "45", "50", "55", "60"},
       "5"},
      {page("Delay"),
       1,
       "Stop an encode without progress after (min)",
       "stall_minutes",
       {"0", "5", "10", "15", "30", "60"},
       "5"},
  };
  // In each row the label is in column 0 and its box in column 1, the same arrangement
  // ::test::beside relies on.
  for (const auto& c : combos) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(call({cell(c.frame, c.row, 0), "cget", "-text"}), c.label);
    const std::string cb = cell(c.frame, c.row, 1);
    EXPECT_EQ(call({"winfo", "class", cb}), "TCombobox");
    // Read-only means a value can be picked but not typed, so what a user puts into the setting
    // comes from the list.
    EXPECT_EQ(call({cb, "cget", "-state"}), "readonly");
    EXPECT_EQ(offered(cb), c.values);
    EXPECT_EQ(call({cb, "cget", "-textvariable"}), TkBridge::setting_variable(c.setting));
    if (*c.width != '\0') {
      EXPECT_EQ(call({cb, "cget", "-width"}), c.width);
    }
  }
  // Ties the paths the view hands out to the widgets just found by position. Other tests use these
  // paths directly, so a wrong one would make them test another box.
  EXPECT_EQ(cell(right, 2, 1), tabs().encoder_cb);
  EXPECT_EQ(cell(right, 3, 1), tabs().preset_cb);

  // The CRF row: a scale from 16 to 32 and its value label, in one frame.
  EXPECT_EQ(call({cell(right, 6, 0), "cget", "-text"}), "CRF Quality");
  // The cell holds a frame, not the scale itself, because the scale and its number share the
  // single column that the other rows use for a box.
  const std::string crf = cell(right, 6, 1);
  EXPECT_EQ(cell(crf, 0, 0), tabs().quality_slider);
  EXPECT_EQ(cell(crf, 0, 1), tabs().quality_label);
  const std::string& scale = tabs().quality_slider;
  EXPECT_EQ(std::stod(call({scale, "cget", "-from"})), 16.0);
  EXPECT_EQ(std::stod(call({scale, "cget", "-to"})), 32.0);
  EXPECT_EQ(call({scale, "cget", "-orient"}), "horizontal");
  EXPECT_EQ(call({scale, "cget", "-variable"}), TkBridge::setting_variable("quality"));

  // The other rows of the tabs: widget, text and binding, cell by cell.
  const struct {
    const char* tab;
    int row;
    int column;
    // Decides which of the remaining columns are looked at: an entry is checked for its variable
    // only, a label for its text only, and a radio button for text, variable and value.
    const char* widget_class;
    const char* text;
    const char* setting;  // empty: bound to none
    const char* value;    // a radio button's value
  } rows[] = {
      {"Audio", 5, 0, "TCheckbutton", "Normalize Volume", "normalize_audio", ""},
      {"Audio", 6, 0, "TCheckbutton", "Remove Audio", "remove_audio", ""},
      {"Subtitles", 0, 0, "TCheckbutton", "Sanitize subtitle filenames", "sanitize_subtitles", ""},
      {"Subtitles", 1, 0, "TLabel", "Additional Subtitle Handling (choose one):", "", ""},
      {"Subtitles", 2, 0, "TRadiobutton", "None", "subtitle_mode", "none"},
      {"Subtitles", 3, 0, "TRadiobutton", "Remove all embedded subtitles from video", "subtitle_mode", "remove"},
      {"Subtitles", 4, 0, "TRadiobutton", "Embed .srt(s) from source folder (Will replace existing .srt's)",
       "subtitle_mode", "embed"},
      {"Subtitles", 5, 0, "TRadiobutton",
       "Burn external .srt file from source folder (Will use first .srt found in folder)", "subtitle_mode", "burn"},
      {"Subtitles", 6, 0, "TCheckbutton", "Keep subtitle streams", "keep_subtitle_streams", ""},
      {"Delay", 2, 0, "TCheckbutton", "Encode at low priority", "low_priority", ""},
      {"Delay", 3, 0, "TCheckbutton", "Encode only between", "encode_hours_on", ""},
      {"Append Options", 0, 0, "TCheckbutton", "Append text to converted folder name", "append_folder", ""},
      {"Append Options", 0, 1, "TEntry", "", "folder_suffix", ""},
      {"Append Options", 1, 0, "TCheckbutton", "Append text to output file name", "append_filename", ""},
      {"Append Options", 1, 1, "TEntry", "", "filename_suffix", ""},
      {"Append Options", 3, 0, "TLabel",
       "⚠️ Warning: Disabling suffix options may cause DATA LOSS\nif you have also selected Delete After "
       "Conversion "
       "Options.",
       "", ""},
      {"Skip Rules", 0, 0, "TLabel", "Skip if folder name contains", "", ""},
      {"Skip Rules", 0, 1, "TEntry", "", "skip_folder_words", ""},
      {"Skip Rules", 1, 0, "TLabel", "Skip if file name contains", "", ""},
      {"Skip Rules", 1, 1, "TEntry", "", "skip_file_words", ""},
      {"Skip Rules", 2, 0, "TLabel", "Skip if all selected conditions are met:", "", ""},
      {"Skip Rules", 3, 0, "TCheckbutton", "Skip if codec is HEVC", "skip_if_hevc", ""},
      {"Skip Rules", 4, 0, "TCheckbutton", "Skip if bitrate is low (<1.5 Mbps)", "skip_if_low_bitrate", ""},
      {"Skip Rules", 5, 0, "TCheckbutton", "Skip if resolution won't change", "skip_if_same_resolution", ""},
      {"Skip Rules", 6, 0, "TCheckbutton", "Keep only smaller outputs", "keep_only_smaller", ""},
      {"Skip Rules", 7, 0, "TCheckbutton", "More video types", "more_video_types", ""},
      {"Cleanup", 0, 0, "TLabel",
       "⚠️ Warning: Enabling Delete After Conversion options may cause DATA LOSS\nif you have also unselected "
       "Append "
       "Folders.",
       "", ""},
      {"Cleanup", 1, 0, "TCheckbutton", "Delete original folder after successful conversion", "delete_original", ""},
      {"Cleanup", 2, 0, "TCheckbutton", "Delete input file after successful conversion", "delete_input_file", ""},
      {"Cleanup", 3, 0, "TLabel", "", "", ""},
      {"Cleanup", 4, 0, "TCheckbutton", "Remove suffixes from filenames (e.g. '_converted')", "cleanup_rename_files",
       ""},
      {"Cleanup", 5, 0, "TLabel", "Filename suffixes to remove (comma-separated):", "", ""},
      {"Cleanup", 6, 0, "TEntry", "", "cleanup_file_suffix_input", ""},
      {"Cleanup", 7, 0, "TCheckbutton", "Remove suffixes from folder names (e.g. '_converted')",
       "cleanup_rename_folders", ""},
      {"Cleanup", 8, 0, "TLabel", "Folder name suffixes to remove (comma-separated):", "", ""},
      {"Cleanup", 9, 0, "TEntry", "", "cleanup_folder_suffix_input", ""},
      {"Cleanup", 10, 0, "TButton", "🧹 Run Cleanup Now", "", ""},
  };
  // The trace names tab, row and column, since many of the checks below would otherwise fail with
  // nothing but two strings.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.tab) + " row " + std::to_string(r.row) + " column " + std::to_string(r.column));
    const std::string w = cell(page(r.tab), r.row, r.column);
    const std::string widget_class = r.widget_class;
    // Fatal, because the options queried next depend on the class: a themed entry, for example,
    // has no "-text" to ask for.
    ASSERT_EQ(call({"winfo", "class", w}), widget_class);
    // The blank text of the entry rows in the table is a filler and not an expectation. For the
    // label in Cleanup row 3, by contrast, the blank is compared and has to hold.
    if (widget_class == "TEntry") {
      EXPECT_EQ(call({w, "cget", "-textvariable"}), TkBridge::setting_variable(r.setting));
      continue;
    }
    EXPECT_EQ(call({w, "cget", "-text"}), r.text);
    if (widget_class == "TCheckbutton" || widget_class == "TRadiobutton") {
      EXPECT_EQ(call({w, "cget", "-variable"}), TkBridge::setting_variable(r.setting));
    }
    if (widget_class == "TRadiobutton") {
      // The four buttons write to the same variable and differ only in this value, which is what
      // ends up in the subtitle_mode setting.
      EXPECT_EQ(call({w, "cget", "-value"}), r.value);
    }
  }
  for (const int row : {6, 9}) EXPECT_EQ(call({cell(page("Cleanup"), row, 0), "cget", "-width"}), "40");
  EXPECT_EQ(cell(page("Cleanup"), 10, 0), tabs().run_cleanup_button);

  // Nothing else is gridded in these tabs (the Video and Audio boxes above,
  // each with its label, count as two).
  const struct {
    const char* tab;
    // Counts widgets, not rows. Audio has 5 boxes with labels and 2 switches, so 12. Delay has 2
    // boxes with labels, 2 switches and the frame with the hours, so 7. Adding a control to a tab
    // means raising its number here.
    size_t widgets;
  } totals[] = {{"Audio", 5 * 2 + 2},  {"Subtitles", 7},   {"Delay", 7},
                {"Append Options", 5}, {"Skip Rules", 10}, {"Cleanup", 11}};
  for (const auto& t : totals) EXPECT_EQ(call_list({"grid", "slaves", page(t.tab)}).size(), t.widgets) << t.tab;
  // Seven rows of two: the six boxes with their labels, and the CRF row, whose scale and number
  // count as one frame.
  EXPECT_EQ(call_list({"grid", "slaves", right}).size(), 7U * 2);
}

// The label and quality.get() cut the fraction off and do not round: at 31.6 both give 31. The
// setting's text keeps the position with its fraction.
TEST_F(SettingsTabsTest, TheCrfLabelShowsTheWholeNumberOfWhereTheSliderIsDragged) {
  start_app();
  const struct {
    const char* to;
    const char* label;
    // True where the slider is let go inside the scale. It then rests on a whole pixel near the
    // requested value, so the exact position depends on the width of the scale.
    bool between_whole_numbers;
  } drags[] = {{"past_end", "32", false},
               {"past_start", "16", false},
               {"27.5", "27", true},
               {"31.6", "31", true},
               {"16.4", "16", true}};
  // The drags share one window, and each begins where the last one ended: the first starts at 22,
  // the second at 32. The script asks the scale for the slider's current position and does not
  // assume one.
  for (const auto& d : drags) {
    SCOPED_TRACE(d.to);
    drag_crf(d.to);
    EXPECT_EQ(crf_label(), d.label);
    EXPECT_EQ(app_->encoder_settings().quality.get(), std::stoi(d.label));
    // The slider stores its position as it is: at an end a whole number,
    // elsewhere a fraction.
    const double position = std::stod(app_->encoder_settings().quality.text());
    // Only the interval is checked: for 27.5 anything strictly between 27 and 28 passes. An exact
    // comparison would fail with another font or window width.
    if (d.between_whole_numbers) {
      EXPECT_GT(position, std::stod(d.label));
      EXPECT_LT(position, std::stod(d.label) + 1);
    } else {
      // The pointer goes 50 pixels beyond the scale, where the position stops at the limit, so
      // here an exact comparison holds.
      EXPECT_EQ(position, std::stod(d.label));
    }
  }
}

// ---------------------------------------------------------------------------
// The coupling of the Video tab's boxes, through picks in their lists

struct PickStep {
  // Must be a label that box() can find in the Video or Audio tab, or the profile box, which has
  // none.
  const char* box;  // the box's label; "CRF Quality" drags the scale to the value
  const char* value;
};

// One walk through the boxes of a fresh window, with what all seven Video boxes and the Speed list
// must show at its end. The states in between are not checked.
struct PickCase {
  const char* name;
  // Applied from first to last. The order is part of the case, because a later pick may overwrite
  // or rename what an earlier one set.
  std::vector<PickStep> steps;
  // Preset Profile, Hardware Target, Format, Encoder, Speed, Resolution, Framerate.
  std::array<const char*, 7> shown;
  // Belongs to the encoder left at the end, whichever picks led there.
  Strings speeds_offered;
};

// Runs parallel to kVideoSettings and to PickCase::shown: index i means the same box in all three.
// A box added or moved in one has to be added or moved in the others.
constexpr std::array<const char*, 7> kVideoBoxes{"Preset Profile", "Hardware Target", "Format",   "Encoder",
                                                 "Speed",          "Resolution",      "Framerate"};
// The names are easy to mix up: "video_preset" is the profile box, while "preset" is the encoder's
// speed.
constexpr std::array<const char*, 7> kVideoSettings{"video_preset", "hardware_target", "output_format", "encoder",
                                                    "preset",       "resolution",      "framerate"};

// The cases pin these rules. A profile sets target, format, encoder, resolution and framerate. A
// picked target brings its 1080p profile. A format, encoder, resolution or framerate picked by
// hand turns the name to "Custom" and leaves the other values, while CRF and audio do not touch
// it. The speed stays if the new list has it, otherwise it becomes the first entry. So "quality"
// survives the AMD profile picked again, but not a detour over libx264: there it becomes
// "ultrafast", and back on VAAPI "speed".
const PickCase kPickCases[] = {
    {"AmdGpu4k",
     {{"Preset Profile", "AMD GPU 4K"}},
     {"AMD GPU 4K", "AMD GPU", "mp4", "hevc_vaapi", "speed", "3840x2160", "30"},
     kVaapiSpeeds},
    {"AmdGpu4kThenTargetCpu",
     {{"Preset Profile", "AMD GPU 4K"}, {"Hardware Target", "CPU"}},
     {"CPU 1080p", "CPU", "mp4", "libx265", "ultrafast", "1920x1080", "30"},
     kX26xSpeeds},
    {"NvidiaFromVeryslow",
     {{"Speed", "veryslow"}, {"Hardware Target", "Nvidia GPU"}},
     {"Nvidia GPU 1080p", "Nvidia GPU", "mp4", "hevc_nvenc", "slow", "1920x1080", "30"},
     kHevcNvencSpeeds},
    {"IntelFromUltrafast",
     {{"Speed", "ultrafast"}, {"Hardware Target", "Intel GPU"}},
     {"Intel QSV 1080p", "Intel GPU", "mp4", "hevc_qsv", "veryslow", "1920x1080", "30"},
     kQsvSpeeds},
    {"Cpu720pStays",
     {{"Preset Profile", "CPU 720p"}},
     {"CPU 720p", "CPU", "mp4", "libx265", "fast", "1280x720", "30"},
     kX26xSpeeds},
    {"Cpu720pThenTargetCpuAgain",
     {{"Preset Profile", "CPU 720p"}, {"Hardware Target", "CPU"}},
     {"CPU 1080p", "CPU", "mp4", "libx265", "fast", "1920x1080", "30"},
     kX26xSpeeds},
    {"A480pProfileShowsAResolutionTheListLacks",
     {{"Preset Profile", "Nvidia GPU 480p"}},
     {"Nvidia GPU 480p", "Nvidia GPU", "mp4", "hevc_nvenc", "fast", "640x480", "30"},
     kHevcNvencSpeeds},
    {"HandResolutionTurnsCustom",
     {{"Preset Profile", "AMD GPU 4K"}, {"Resolution", "1280x720"}},
     {"Custom", "AMD GPU", "mp4", "hevc_vaapi", "speed", "1280x720", "30"},
     kVaapiSpeeds},
    {"HandFormatAndFramerateTurnCustom",
     {{"Preset Profile", "Intel QSV 1440p"},
      {"Format", "mkv"},
      {"Preset Profile", "Intel QSV 1440p"},
      {"Framerate", "25"}},
     {"Custom", "Intel GPU", "mp4", "hevc_qsv", "fast", "2560x1440", "25"},
     kQsvSpeeds},
    {"CrfAndAudioLeaveTheName",
     {{"Preset Profile", "AMD GPU 4K"},
      {"CRF Quality", "27.5"},
      {"Codec", "opus"},
      {"Bitrate", "192k"},
      {"Volume (1.0 = 100%  1.5 = 150%  2.0 = 200%)", "1.5"}},
     {"AMD GPU 4K", "AMD GPU", "mp4", "hevc_vaapi", "speed", "3840x2160", "30"},
     kVaapiSpeeds},
    {"HandEncoderHevcVaapiFromFast",
     {{"Encoder", "hevc_vaapi"}},
     {"Custom", "CPU", "mp4", "hevc_vaapi", "speed", "Original", "Original"},
     kVaapiSpeeds},
    {"HandEncoderAfterAProfileKeepsItsOtherValues",
     {{"Preset Profile", "CPU 720p"}, {"Encoder", "hevc_nvenc"}},
     {"Custom", "CPU", "mp4", "hevc_nvenc", "fast", "1280x720", "30"},
     kHevcNvencSpeeds},
    {"CustomAfterAProfileKeepsItsValues",
     {{"Preset Profile", "Intel QSV 8K"}, {"Preset Profile", "Custom"}},
     {"Custom", "Intel GPU", "mp4", "hevc_qsv", "fast", "7680x4320", "30"},
     kQsvSpeeds},
    {"TheProfileAgainRestoresItsValuesAndKeepsAnOfferedSpeed",
     {{"Preset Profile", "AMD GPU 4K"},
      {"Speed", "quality"},
      {"Resolution", "1280x720"},
      {"Encoder", "libx264"},
      {"Preset Profile", "AMD GPU 4K"}},
     {"AMD GPU 4K", "AMD GPU", "mp4", "hevc_vaapi", "speed", "3840x2160", "30"},
     kVaapiSpeeds},
    {"AnOfferedSpeedSurvivesTheProfileAgain",
     {{"Preset Profile", "AMD GPU 4K"},
      {"Speed", "quality"},
      {"Resolution", "1280x720"},
      {"Preset Profile", "AMD GPU 4K"}},
     {"AMD GPU 4K", "AMD GPU", "mp4", "hevc_vaapi", "quality", "3840x2160", "30"},
     kVaapiSpeeds},
    {"TheShownEncoderPickedAgainTurnsCustom",
     {{"Preset Profile", "Nvidia GPU 1080p"}, {"Encoder", "hevc_nvenc"}},
     {"Custom", "Nvidia GPU", "mp4", "hevc_nvenc", "fast", "1920x1080", "30"},
     kHevcNvencSpeeds},
};

// A failing case names itself rather than dumping its bytes.
void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds a new fixture for each parameter, so each case starts from the program's start
// values and not from what the previous case left.
class SettingsTabsPickTest : public WindowTest, public ::testing::WithParamInterface<PickCase> {};

// A profile change is only visible in full at the end of a walk, so all seven boxes are read then,
// including those the steps never touched.
TEST_P(SettingsTabsPickTest, TheBoxesShowWhatThePicksLeave) {
  start_app();
  const PickCase& c = GetParam();
  for (const PickStep& step : c.steps) {
    SCOPED_TRACE(std::string(step.box) + " := " + step.value);
    // This row has a label but no list to pick from, so it cannot go through pick(). The tab is
    // brought forward because dragging needs the slider on screen, and a step before may have
    // opened the Audio tab.
    if (std::string_view(step.box) == "CRF Quality") {
      call({tabs().codec_tabs, "select", page("Video")});
      drag_crf(step.value);
    } else {
      pick(step.box, step.value);
    }
  }
  for (size_t i = 0; i < kVideoBoxes.size(); ++i) {
    EXPECT_EQ(shown(box(kVideoBoxes[i])), c.shown[i]) << kVideoBoxes[i];
    // Box and setting are compared separately, since a coupling might update what is displayed
    // without storing it, or the other way round.
    EXPECT_EQ(app_->encoder_settings().find(kVideoSettings[i])->text(), c.shown[i]) << kVideoSettings[i];
  }
  EXPECT_EQ(offered(tabs().preset_cb), c.speeds_offered);
}

// The case's name becomes part of the test's name, so it must be unique and consist of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(SettingsTabs, SettingsTabsPickTest, ::testing::ValuesIn(kPickCases),
                         [](const ::testing::TestParamInfo<PickCase>& param) { return std::string(param.param.name); });

// Starts from a named profile on purpose: if one of these controls counted as a change to the
// video settings, the name would turn to "Custom", which the last checks would show.
TEST_F(SettingsTabsTest, AudioPicksAndTheSliderWriteTheirSettingsAndNothingElse) {
  start_app();
  pick("Preset Profile", "CPU 4K");
  const struct {
    const char* box;
    const char* value;
    const char* setting;
  } picks[] = {
      {"Bitrate", "320k", "audio_bitrate"},
      {"Codec", "copy", "audio_codec"},
      {"Sample Rate", "96000", "sample_rate"},
      {"Channels", "6", "audio_channels"},
      {"Volume (1.0 = 100%  1.5 = 150%  2.0 = 200%)", "0.25", "audio_volume"},
  };
  for (const auto& p : picks) {
    pick(p.box, p.value);
    EXPECT_EQ(app_->encoder_settings().find(p.setting)->text(), p.value) << p.box;
  }
  // Read as a number as well, to show that the picked text is also parsed and not just stored.
  EXPECT_DOUBLE_EQ(app_->encoder_settings().audio_volume.get(), 0.25);
  call({tabs().options_tabs, "select", page("Delay")});
  call({"::test::pick", call({"::test::beside", page("Delay"), "Delay before each file (sec)"}), "45"});
  EXPECT_EQ(app_->encoder_settings().delay.get(), 45);
  call({"::test::pick", call({"::test::beside", page("Delay"), "Stop an encode without progress after (min)"}), "0"});
  EXPECT_EQ(app_->encoder_settings().stall_minutes.get(), 0);
  // Checked a second time, after the pick in the neighbouring box, to show that the two boxes of
  // this tab do not share a setting.
  EXPECT_EQ(app_->encoder_settings().delay.get(), 45);
  // The Volume pick left the Audio tab in front, and the slider can only be dragged while it is on
  // screen.
  call({tabs().codec_tabs, "select", page("Video")});
  drag_crf("past_end");
  EXPECT_EQ(app_->encoder_settings().quality.get(), 32);
  EXPECT_EQ(shown(tabs().video_preset_cb), "CPU 4K");
  EXPECT_EQ(app_->encoder_settings().resolution.get(), "3840x2160");
}

TEST_F(SettingsTabsTest, KeepSubtitleStreamsIsTheSubtitlesTabsLastRowAndDrivesItsSetting) {
  start_app();
  call({tabs().codec_tabs, "select", page("Subtitles")});
  const std::string keep = cell(page("Subtitles"), 6, 0);
  ASSERT_EQ(call({keep, "cget", "-text"}), "Keep subtitle streams");
  EXPECT_EQ(call({keep, "instate", "selected"}), "0");
  EXPECT_FALSE(app_->encoder_settings().keep_subtitle_streams.get());
  // Asks the options read for an encode as well as the setting, so the switch is followed up to
  // the point where an encode takes it over.
  EXPECT_FALSE(read_encode_options(app_->encoder_settings()).keep_subtitle_streams);
  call({keep, "invoke"});
  EXPECT_TRUE(app_->encoder_settings().keep_subtitle_streams.get());
  EXPECT_TRUE(read_encode_options(app_->encoder_settings()).keep_subtitle_streams);
  // A mode picked beside it leaves it alone, and a setting written elsewhere shows.
  call({cell(page("Subtitles"), 3, 0), "invoke"});
  // Row 3 is the "Remove all embedded subtitles" mode, the one most likely to be confused with the
  // switch for keeping streams. The two are independent settings, and neither clears the other.
  EXPECT_EQ(app_->encoder_settings().subtitle_mode.get(), "remove");
  EXPECT_TRUE(app_->encoder_settings().keep_subtitle_streams.get());
  app_->encoder_settings().keep_subtitle_streams.set(false);
  EXPECT_EQ(call({keep, "instate", "selected"}), "0");
  // Pressing again after the outside change shows that the switch toggles from the setting's
  // current value: it was cleared in between, so this press turns it on.
  call({keep, "invoke"});
  EXPECT_EQ(call({keep, "instate", "selected"}), "1");
}

// Follows the hours from typed text to setting to parsed minutes, and then back from a setting to
// its control.
TEST_F(SettingsTabsTest, TheDelayTabsLowPriorityAndEncodingHoursRowsDriveTheirSettings) {
  start_app();
  call({tabs().options_tabs, "select", page("Delay")});
  EncoderSettings& settings = app_->encoder_settings();
  // "Encode only between" {from} "and" {to}, in one frame beside the switch.
  const std::string hours = cell(page("Delay"), 3, 1);
  // The frame packs its children where the tabs use a grid, so the cell helpers do not work inside
  // it. The packing order is also the order on screen: from, "and", to.
  EXPECT_EQ(call_list({"pack", "slaves", hours}),
            (Strings{tabs().encode_hours_from, hours + ".and", tabs().encode_hours_to}));
  EXPECT_EQ(call({hours + ".and", "cget", "-text"}), "and");
  EXPECT_EQ(call({tabs().encode_hours_from, "get"}), "22:00");
  EXPECT_EQ(call({tabs().encode_hours_to, "get"}), "07:00");
  EXPECT_EQ(call({tabs().low_priority_check, "instate", "selected"}), "1");
  EXPECT_EQ(call({tabs().encode_hours_check, "instate", "selected"}), "0");

  call({tabs().low_priority_check, "invoke"});
  EXPECT_FALSE(settings.low_priority.get());
  call({tabs().encode_hours_check, "invoke"});
  EXPECT_TRUE(settings.encode_hours_on.get());
  // Both entries are emptied first because ::test::type adds at the end: without this the first
  // would read "22:0023:30".
  for (const std::string& entry : {tabs().encode_hours_from, tabs().encode_hours_to}) {
    call({entry, "delete", "0", "end"});
  }
  call({"::test::type", tabs().encode_hours_from, "23:30"});
  call({"::test::type", tabs().encode_hours_to, "6:15"});
  EXPECT_EQ(settings.encode_hours_from.get(), "23:30");
  EXPECT_EQ(settings.encode_hours_to.get(), "6:15");
  const Expected<std::optional<EncodeHours>> read = read_encode_hours(settings);
  // Two conditions in one: the text could be read without an error, and the optional holds hours
  // because the switch is on. Only then may the value be dereferenced twice below.
  ASSERT_TRUE(read && *read);
  // Minutes since midnight: 23:30 is 1410 and 6:15 is 375. A start later than the end is accepted,
  // and an hour may have a single digit.
  EXPECT_EQ(**read, (EncodeHours{23 * 60 + 30, 6 * 60 + 15}));
  // A setting written elsewhere shows in its control.
  settings.encode_hours_to.set("08:00");
  settings.low_priority.set(true);
  EXPECT_EQ(call({tabs().encode_hours_to, "get"}), "08:00");
  EXPECT_EQ(call({tabs().low_priority_check, "instate", "selected"}), "1");
}

// Refusal works per typed character. All four entries start with "_converted": "x" is accepted,
// "/" is dropped, and "y" is accepted again, which leaves "_convertedxy".
TEST_F(SettingsTabsTest, ASuffixEntryRefusesASlashKeepingItsLastValidValueAndSaysSo) {
  start_app();
  const struct {
    const char* tab;
    int row;
    int column;
    const char* setting;
  } entries[] = {
      {"Append Options", 0, 1, "folder_suffix"},
      {"Append Options", 1, 1, "filename_suffix"},
      {"Cleanup", 6, 0, "cleanup_file_suffix_input"},
      {"Cleanup", 9, 0, "cleanup_folder_suffix_input"},
  };
  // The offset has to be a size taken earlier from the same log: substr throws if it lies beyond
  // the end.
  const auto said_since = [&](std::size_t from) { return status().substr(from); };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.setting);
    call({tabs().options_tabs, "select", page(e.tab)});
    const std::string entry = cell(page(e.tab), e.row, e.column);
    // Taken anew for each entry, so each refusal must produce exactly one line, without the lines
    // of the entries before it.
    const std::size_t before = status().size();
    call({"::test::type", entry, "x/y"});
    EXPECT_EQ(app_->encoder_settings().find(e.setting)->text(), "_convertedxy");
    EXPECT_EQ(call({entry, "get"}), "_convertedxy");
    // The message quotes the value at the moment of refusal, "_convertedx", because "y" had not
    // been typed yet.
    EXPECT_EQ(said_since(before), "⚠️ A suffix cannot contain \"/\": kept \"_convertedx\".\n");
  }
  // Other entries take a slash as typed.
  call({tabs().options_tabs, "select", page("Skip Rules")});
  const std::size_t before = status().size();
  call({"::test::type", cell(page("Skip Rules"), 0, 1), "/x"});
  // The setting starts as "converted" and takes the slash with the rest, which shows that the
  // check belongs to the suffix entries and not to text entries in general.
  EXPECT_EQ(app_->encoder_settings().skip_folder_words.get(), "converted/x");
  EXPECT_EQ(said_since(before), "");
}

// Goes through off, on, off by pressing and then on through the setting, so both directions of the
// binding are covered, and the row above is seen to stay off.
TEST_F(SettingsTabsTest, MoreVideoTypesIsASkipRuleSwitchOffByDefaultThatDrivesItsSetting) {
  start_app();
  call({tabs().options_tabs, "select", page("Skip Rules")});
  const std::string check = cell(page("Skip Rules"), 7, 0);
  ASSERT_EQ(call({check, "cget", "-text"}), "More video types");
  EXPECT_EQ(call({check, "instate", "selected"}), "0");
  EXPECT_FALSE(app_->encoder_settings().more_video_types.get());
  call({check, "invoke"});
  EXPECT_TRUE(app_->encoder_settings().more_video_types.get());
  EXPECT_EQ(app_->encoder_settings().keep_only_smaller.text(), "0");
  call({check, "invoke"});
  EXPECT_FALSE(app_->encoder_settings().more_video_types.get());
  app_->encoder_settings().more_video_types.set(true);
  EXPECT_EQ(call({check, "instate", "selected"}), "1");
}

// Same pattern as the switch below it in the tab, with the three skip conditions above watched for
// a change.
TEST_F(SettingsTabsTest, KeepOnlySmallerOutputsIsASkipRuleSwitchThatDrivesItsSetting) {
  start_app();
  call({tabs().options_tabs, "select", page("Skip Rules")});
  const std::string check = cell(page("Skip Rules"), 6, 0);
  ASSERT_EQ(call({check, "cget", "-text"}), "Keep only smaller outputs");
  EXPECT_EQ(call({check, "instate", "selected"}), "0");
  EXPECT_FALSE(app_->encoder_settings().keep_only_smaller.get());
  call({check, "invoke"});
  EXPECT_TRUE(app_->encoder_settings().keep_only_smaller.get());
  EXPECT_EQ(call({check, "instate", "selected"}), "1");
  // No other switch of the tab follows it.
  for (const char* other : {"skip_if_hevc", "skip_if_low_bitrate", "skip_if_same_resolution"}) {
    // Settings are looked up by name here, and a switch that is off has the text "0".
    EXPECT_EQ(app_->encoder_settings().find(other)->text(), "0") << other;
  }
  call({check, "invoke"});
  EXPECT_FALSE(app_->encoder_settings().keep_only_smaller.get());
  // And the other way: a value set elsewhere (a settings file, a test) shows.
  app_->encoder_settings().keep_only_smaller.set(true);
  EXPECT_EQ(call({check, "instate", "selected"}), "1");
}

// ---------------------------------------------------------------------------
// The menu bar

using MenuBarTest = WindowTest;

// A plain copy of what Tk reports for one entry, so that a whole menu can be compared at once.
struct MenuEntry {
  std::string type;
  std::string label;  // empty for a separator
  std::string state;  // empty for a separator
};

std::vector<MenuEntry> entries_of(TkBridge& bridge, const std::string& menu) {
  std::vector<MenuEntry> entries;
  const std::string last = bridge.call({menu, "index", "end"});
  // An empty menu has no last index and answers with a word, which std::stoi would throw on.
  if (last == "none") return entries;
  // Inclusive, because "end" is the index of the last entry and not the number of entries.
  for (int i = 0; i <= std::stoi(last); ++i) {
    MenuEntry e{bridge.call({menu, "type", std::to_string(i)}), "", ""};
    // Separators have no label or state, and asking Tk for them is an error.
    if (e.type != "separator") {
      e.label = bridge.call({menu, "entrycget", std::to_string(i), "-label"});
      e.state = bridge.call({menu, "entrycget", std::to_string(i), "-state"});
    }
    entries.push_back(e);
  }
  return entries;
}

// Turns a menu into one line per entry, for example "command [Help] normal". Comparing two such
// texts makes a failure show which line differs, which a vector of structs would not.
std::string describe(const std::vector<MenuEntry>& entries) {
  std::string out;
  for (const MenuEntry& e : entries) out += e.type + " [" + e.label + "] " + e.state + "\n";
  return out;
}

// The index of the entry with that label.
std::string index_of(TkBridge& bridge, const std::string& menu, const std::string& label) {
  // Looks for the exact label and returns the first match, so it suits labels that occur once in a
  // menu. The separators' empty labels are why an empty string must not be searched for.
  const std::vector<MenuEntry> entries = entries_of(bridge, menu);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].label == label) return std::to_string(i);
  }
  ADD_FAILURE() << "no entry " << label << " in " << menu;
  // Tk takes "none" as no entry at all, so an invoke with it does nothing and the failure recorded
  // above remains the message to look at.
  return "none";
}

TEST_F(MenuBarTest, OneMenuHoldsItsEntriesInOrderWithBothVersionsDisabled) {
  // Written before the start, because the label is built from it. The blanks and the newline
  // around the number are deliberate: the menu must show "v2.3.1" without them.
  dir_.write("app/current_version.txt", "  v2.3.1\n");
  start_app();
  const MainWindowLayout& layout = app_->layout();
  EXPECT_EQ(call({".", "cget", "-menu"}), layout.menu);
  const auto bar = entries_of(*bridge_, layout.menu);
  // Fatal, as the lines below read bar[0].
  ASSERT_EQ(bar.size(), 1U);
  EXPECT_EQ(bar[0].type, "cascade");
  EXPECT_EQ(bar[0].label, "Menu");
  EXPECT_EQ(call({layout.menu, "entrycget", "0", "-menu"}), layout.main_menu);
  EXPECT_EQ(call({layout.main_menu, "entrycget", "0", "-menu"}), layout.themes_menu);
  // With tear-off on, Tk puts an entry of its own at index 0, which would shift the indices that
  // the checks above and below count on.
  for (const std::string& menu : {layout.menu, layout.main_menu, layout.themes_menu}) {
    EXPECT_EQ(call({menu, "cget", "-tearoff"}), "0") << menu;
  }

  const std::vector<MenuEntry> expected{
      {"cascade", "Themes", "normal"},
      {"separator", "", ""},
      {"command", "Help", "normal"},
      {"separator", "", ""},
      {"command", "About", "normal"},
      {"separator", "", ""},
      {"command", "Donate ❤️", "normal"},
      {"separator", "", ""},
      {"command", "Update App (offline)", "normal"},
      {"separator", "", ""},
      {"command", "Current Version v2.3.1", "disabled"},
      {"command", "Available Version Unavailable (offline)", "disabled"},
      {"separator", "", ""},
      {"command", "Exit", "normal"},
  };
  EXPECT_EQ(describe(entries_of(*bridge_, layout.main_menu)), describe(expected));
  const std::vector<MenuEntry> themes{
      {"command", "Dark Theme", "normal"},           {"command", "Light Theme", "normal"},
      {"command", "Custom Theme", "normal"},         {"separator", "", ""},
      {"command", "Edit Custom Theme...", "normal"},
  };
  EXPECT_EQ(describe(entries_of(*bridge_, layout.themes_menu)), describe(themes));

  // A disabled entry does nothing when chosen.
  const std::string before = status() + debug();
  // Both the record of dialogs and the two logs are compared, so an entry that is only drawn as
  // disabled but still acts would be noticed.
  call({layout.main_menu, "invoke", index_of(*bridge_, layout.main_menu, "Current Version v2.3.1")});
  EXPECT_EQ(call({"set", "::asked"}), "");
  EXPECT_EQ(status() + debug(), before);
}

// The entry stays enabled in offline mode but leads to an information box only: nothing is logged
// and the window stays open.
TEST_F(MenuBarTest, UpdateInOfflineModeOnlyShowsTheOfflineInformation) {
  start_app();
  const std::string& menu = app_->layout().main_menu;
  const std::string before = status();
  call({menu, "invoke", index_of(*bridge_, menu, "Update App (offline)")});
  EXPECT_EQ(call_list({"set", "::asked"}),
            Strings{"messageBox -type ok -icon info -title Offline -message {Server is currently unavailable "
                    "(502/503/504). Update is disabled in offline mode.}"});
  EXPECT_EQ(status(), before);
  EXPECT_EQ(call({"winfo", "exists", "."}), "1");
}

TEST_F(MenuBarTest, ThemeEntriesApplyTheirThemeAndTheLastOpensTheEditor) {
  start_app();
  const std::string& menu = app_->layout().themes_menu;
  // Each theme differs from the one before it, so an entry that did nothing would leave the
  // previous name behind and fail.
  for (const std::string name : {"Light Theme", "Custom Theme", "Dark Theme"}) {
    call({menu, "invoke", index_of(*bridge_, menu, name)});
    EXPECT_EQ(app_->themes()->store().current_theme(), name);
  }
  // Checked before the last entry is chosen, so that the window found afterwards must have been
  // opened by that entry.
  EXPECT_EQ(call({"winfo", "exists", ThemesView::kEditorWindow}), "0");
  call({menu, "invoke", index_of(*bridge_, menu, "Edit Custom Theme...")});
  EXPECT_EQ(call({"winfo", "exists", ThemesView::kEditorWindow}), "1");
}

TEST_F(MenuBarTest, ExitEndsTheEventLoop) {
  start_app();
  const std::string& menu = app_->layout().main_menu;
  // Queued and not invoked directly, so that it runs inside the event loop started below, the way
  // a user's click would.
  call({"after", "idle", menu, "invoke", index_of(*bridge_, menu, "Exit")});
  // Only there so that a broken entry fails the test instead of hanging it.
  bridge_->eval("after 60000 {set ::still_running 1; destroy .}");
  // Returns only when the loop ends, either through Exit or after the 60 seconds. The variable
  // tells the two apart.
  bridge_->main_loop();
  EXPECT_EQ(bridge_->eval("info exists ::still_running"), "0");
  // The main window is gone, and Tk with it: its commands only fail now.
  EXPECT_EQ(bridge_->eval("catch {winfo exists .}"), "1");
}

// ---------------------------------------------------------------------------
// The encoder check of the start-up, with the application folder's ffmpeg

TEST(StartUpCheckTest, TheStatusLogOpensWithWhatTheApplicationFoldersFfmpegLacks) {
  const struct {
    const char* name;
    // The script adds its arguments to a file named "calls" beside itself, which is how the test
    // learns what it was asked. It looks at $2 because $1 is "-hide_banner".
    const char* ffmpeg;  // the script's body; nullptr: no ffmpeg at all
    std::string status;  // {app} stands for the application folder
    bool completes;      // the debug log ends with the closing note
  } cases[] = {
      {"a listing without NVIDIA",
       "echo \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
       "case \"$2\" in\n"
       "  -encoders) printf 'Encoders:\\n V....D libx265  H.265\\n V....D h264_vaapi  H.264 (VAAPI)\\n"
       " V....D hevc_qsv  HEVC (Intel Quick Sync Video)\\n';;\n"
       "  -hwaccels) printf 'Hardware acceleration methods:\\nvaapi\\nqsv\\n';;\n"
       "esac",
       std::string(kNvidiaWarning) + "\n", true},
      {"no ffmpeg", nullptr, "⚠️ Could not verify encoder support: No such file or directory\n", false},
      {"an ffmpeg that fails", "echo \"$@\" >> \"$(dirname \"$0\")/calls\"\nexit 1",
       "⚠️ Could not verify encoder support: '{app}/ffmpeg -hide_banner -encoders' exited with status 1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the window, so at the end of each round the window is destroyed first and
    // its folder after it.
    test::TempDir dir;
    // The folder name contains a space, so a command line split at blanks would fail to find the
    // script.
    test::AppWindow window(dir / "app folder");
    const fs::path& app_dir = window.folder();
    // Has to be in place before the program starts, since the check runs as part of the start.
    // Without a script the same check must report the missing file.
    if (c.ffmpeg != nullptr) test::write_script(dir, "app folder/ffmpeg", c.ffmpeg);
    ASSERT_TRUE(window.open());
    TkBridge* const bridge = window.bridge.get();
    VideoEncoderApp* const app = &window.start(built_in_release_key(), test::AppWindow::Ffmpeg::as_placed);
    std::string expected = c.status;
    // Replaces only the first placeholder, which is enough because no text has more than one. The
    // 5 is the length of "{app}".
    if (const auto at = expected.find("{app}"); at != std::string::npos) expected.replace(at, 5, app_dir.string());
    const auto& views = app->views()->paths();
    EXPECT_EQ(bridge->call({views.status_tab, "get", "1.0", "end-1c"}), expected);
    const std::string debug_log = bridge->call({views.debug_tab, "get", "1.0", "end-1c"});
    if (c.completes) {
      // The listing has to appear in the debug log as the script printed it, while the status log,
      // compared above, holds the warning alone.
      EXPECT_NE(debug_log.find("📋 FFmpeg -hwaccels:\nHardware acceleration methods:\nvaapi\nqsv\n"), std::string::npos)
          << debug_log;
      EXPECT_TRUE(debug_log.ends_with("✅ Encoder detection complete.\n")) << debug_log;
    } else {
      EXPECT_EQ(debug_log.find("Encoder detection complete"), std::string::npos) << debug_log;
    }
    if (c.ffmpeg != nullptr) {
      // The second question comes only after the first succeeded: an ffmpeg that fails on the
      // encoders is not asked for its acceleration methods.
      const std::string asked =
          c.completes ? "-hide_banner -encoders\n-hide_banner -hwaccels\n" : "-hide_banner -encoders\n";
      EXPECT_EQ(test::read_file(app_dir / "calls"), asked);
    }
    window.close();
  }
}

// ---------------------------------------------------------------------------
// "🧹 Run Cleanup Now"

class CleanupButtonTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // A fatal failure in the base class ends only its own SetUp, so without this line the program
    // would be started in a window that may not exist.
    if (HasFatalFailure()) return;
    start_app();
    // The square brackets and the blank mean something to Tcl, so a path pasted unquoted into a
    // script would break. The folder itself ends in a suffix that is to be removed, to show that
    // the chosen folder is left alone.
    root_ = dir_ / "my [videos]_converted";
    // Suffixes occur at two depths, in files and in folders, next to one file that has none. The
    // contents differ so that a file can be recognised after its renaming.
    dir_.write("my [videos]_converted/show_converted/ep1_converted.mkv", "1");
    dir_.write("my [videos]_converted/show_converted/sub_converted/ep2_x265.mp4", "2");
    dir_.write("my [videos]_converted/keep.mkv", "3");
    call({tabs().options_tabs, "select", page("Cleanup")});
    // Both switches on, and a second file suffix typed into the entry.
    for (const int row : {4, 7}) call({cell(page("Cleanup"), row, 0), "invoke"});
    const std::string file_suffixes = cell(page("Cleanup"), 6, 0);
    // Added to the "_converted" that is already there, giving "_converted, _x265". The blank after
    // the comma must not become part of the second suffix.
    call({file_suffixes, "insert", "end", ", _x265"});
    call({"update"});
  }
  Strings tree() {
    Strings names;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      names.push_back(fs::relative(e.path(), root_).string());
    // A directory is read in no guaranteed order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Presses the button, answering the folder chooser, and lets the window
  // run until the cleanup has shown its last line.
  void press_cleanup(const std::string& answer) {
    press_only(answer);
    wait_for_cleanup();
  }
  void press_only(const std::string& answer) {
    call({"set", "::answer", answer});
    call({tabs().run_cleanup_button, "invoke"});
  }
  void wait_for_cleanup() {
    // Waiting has to run the event loop, not just sleep, because the cleanup's lines reach the
    // window through it. The assertion ends this helper only, not the test that called it.
    ASSERT_TRUE(test::events_until(*bridge_, [&] { return !app_->cleanup_active(); })) << "the cleanup did not end";
  }

  fs::path root_;
};

// The cleanup walks the tree off the window's thread: the press returns at
// once, before any of its lines is shown, and the window goes on handling
// events. A second press meanwhile is told to wait and asks for no folder.
TEST_F(CleanupButtonTest, TheCleanupRunsOffTheWindowsThreadAndASecondPressWaitsForIt) {
  // Enough entries that the walk would hold a window up noticeably.
  for (int i = 0; i < 2000; ++i) dir_.write("my [videos]_converted/many/f" + std::to_string(i) + "_converted.mp4", "x");
  const std::string before = status();
  // Leaves out the wait on purpose, so the next checks see the window while the cleanup is still
  // under way.
  press_only(root_.string());
  // Its lines reach the window through the event loop, which has not run.
  EXPECT_EQ(status(), before);
  EXPECT_TRUE(app_->cleanup_active());

  press_only(root_.string());
  const std::string busy = "⚠️ A cleanup is already running: wait for it to finish.\n";
  EXPECT_NE(status().find(busy, before.size()), std::string::npos) << status().substr(before.size());
  // One chooser for two presses: the second press was turned away before it got that far.
  EXPECT_EQ(call_list({"set", "::asked"}), Strings{"chooseDirectory -title {Select folder to clean}"});
  wait_for_cleanup();

  // Every line of the cleanup, in order, the refusal among them where it came.
  std::string lines = status().substr(before.size());
  const auto at = lines.find(busy);
  ASSERT_NE(at, std::string::npos);
  // The refusal is cut out because it belongs to the second press. What remains must be the first
  // cleanup's output without a gap.
  lines.erase(at, busy.size());
  EXPECT_TRUE(lines.starts_with("🧽 Cleaning filenames using suffixes: ['_converted', '_x265']\n")) << lines;
  EXPECT_TRUE(lines.ends_with("✅ Renamed folder: " + root_.string() + "/show_converted -> " + root_.string() +
                              "/show\n✅ Manual cleanup complete.\n"))
      << lines;
  // One heading, 2002 files (the 2000 made here and two from the fixture), one heading for
  // folders, two folders and the closing line: 2007 lines. "keep.mkv" and the folder "many" have
  // no suffix and add none.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1 + 2002 + 1 + 2 + 1);
  EXPECT_TRUE(fs::exists(root_ / "many/f1999.mp4"));

  // Once it has ended, the button starts the next one.
  const std::string after = status();
  // The tree is already clean, so the second run prints its headings and closing line without a
  // renaming between them.
  press_cleanup(root_.string());
  EXPECT_EQ(status().substr(after.size()),
            "🧽 Cleaning filenames using suffixes: ['_converted', '_x265']\n"
            "🧽 Cleaning folder names using suffixes: ['_converted']\n✅ Manual cleanup complete.\n");
}

TEST_F(CleanupButtonTest, TheChosenTreeIsRenamedInsideOutAndEachStepLogged) {
  // The fixture only pressed the switches. If they had started as on, the presses would have
  // turned them off and the rest of the test would make no sense.
  ASSERT_TRUE(app_->encoder_settings().cleanup_rename_files.get());
  ASSERT_TRUE(app_->encoder_settings().cleanup_rename_folders.get());
  const std::string before = status();
  press_cleanup(root_.string());
  EXPECT_EQ(call_list({"set", "::asked"}), Strings{"chooseDirectory -title {Select folder to clean}"});
  const std::string r = root_.string();
  // The order shows how the paths stay valid: files come first, while their folders still have the
  // old names, and then folders from the deepest up. "sub_converted" is renamed inside
  // "show_converted", and only then is "show_converted" itself.
  EXPECT_EQ(status().substr(before.size()),
            "🧽 Cleaning filenames using suffixes: ['_converted', '_x265']\n"
            "✅ Renamed file: " +
                r + "/show_converted/ep1_converted.mkv -> " + r +
                "/show_converted/ep1.mkv\n"
                "✅ Renamed file: " +
                r + "/show_converted/sub_converted/ep2_x265.mp4 -> " + r +
                "/show_converted/sub_converted/ep2.mp4\n"
                "🧽 Cleaning folder names using suffixes: ['_converted']\n"
                "✅ Renamed folder: " +
                r + "/show_converted/sub_converted -> " + r +
                "/show_converted/sub\n"
                "✅ Renamed folder: " +
                r + "/show_converted -> " + r +
                "/show\n"
                "✅ Manual cleanup complete.\n");
  // The chosen folder keeps its own name.
  EXPECT_EQ(tree(), (Strings{"keep.mkv", "show", "show/ep1.mkv", "show/sub", "show/sub/ep2.mp4"}));
  // The content went along with the name, so the file was renamed and not created anew.
  EXPECT_EQ(test::read_file(root_ / "show/sub/ep2.mp4"), "2");
}

TEST_F(CleanupButtonTest, ACancelledChooserRenamesNothing) {
  const Strings untouched = tree();
  const std::string before = status();
  // The wait inside returns at once if no cleanup was started, so the helper serves for a
  // cancelled dialog too.
  press_cleanup("");
  EXPECT_EQ(status().substr(before.size()), "⚠️ Cleanup cancelled: no folder selected.\n");
  EXPECT_EQ(tree(), untouched);
  // The chooser was really shown once, so nothing was renamed because of the empty answer and not
  // because the button did nothing.
  EXPECT_EQ(call_list({"set", "::asked"}).size(), 1U);
}

}  // namespace
}  // namespace qev
