/*
 * Builds the two settings notebooks of the left column: Video, Audio and Subtitles above, then
 * Delay, Append Options, Skip Rules and Cleanup. Nearly every control is bound to the Tcl variable
 * of its setting, so values flow between widget and setting without code here copying them. The
 * constructor first loads the Tcl helper procedures and registers four commands, then builds the
 * tabs, recording in paths_ the widgets that are addressed later. Events come back through those
 * commands, which either call one of the owner's actions or are handled here: the quality number
 * and the check on suffix edits.
 */
#include "ui/settings_tabs_view.h"

#include <fmt/format.h>

#include <string_view>

#include "settings/encoder_settings.h"
#include "settings/presets.h"
#include "tk/tk_bridge.h"

namespace qev {
namespace {

// These names are registered by create_commands and used by the widgets built below.
constexpr const char* kEncoderChangeCommand = "::qev::on_encoder_change";
constexpr const char* kQualityLabelCommand = "::qev::update_quality_label";
constexpr const char* kRunCleanupCommand = "::qev::run_manual_cleanup";
// The name is also written out inside the suffix_entry procedure of kTabProcs, which is constant
// text and cannot use this constant. Renaming the command means changing both.
constexpr const char* kSuffixEditCommand = "::qev::suffix_edit";

// Procedures with constant bodies; labels, lists and variable names reach
// them only as arguments.
constexpr std::string_view kTabProcs = R"tcl(
namespace eval ::qev::tabs {
    # A read-only combobox offering exactly the words after `width`
    # (a width of {} keeps the default).
    proc combo {path var width args} {
        ttk::combobox $path -state readonly -textvariable $var -values $args
        if {$width ne {}} { $path configure -width $width }
        return $path
    }
    # A label at column 0 and a control at column 1 of a settings grid.
    proc row {frame row label control sticky} {
        ttk::label $frame.label$row -text $label
        grid $frame.label$row -row $row -column 0 -sticky w -padx 10 -pady 2
        grid $control -row $row -column 1 -sticky $sticky -padx 10 -pady 2
    }
    proc offer {path args} { $path configure -values $args }
    # An entry for a name suffix: an edit is made only if the suffix it
    # leaves can stand inside a name.
    proc suffix_entry {path var args} {
        ttk::entry $path -textvariable $var -validate key \
            -validatecommand [list ::qev::suffix_edit %P %s] {*}$args
        return $path
    }
}
)tcl";

// Names the Tcl variable that stands for a setting. Passing it as -variable or -textvariable is
// the whole link between a control and its setting, so a misspelled setting name would tie the
// control to the wrong place.
std::string var(std::string_view setting) { return TkBridge::setting_variable(setting); }

// One drop-down box. The rows are written as positional initialisers, so the field order matters,
// and the two defaulted fields stay last so that most rows can omit them. add_combo reads only
// setting, values and width; label, name and sticky serve add_combo_rows, which is why direct
// callers leave the label empty.
struct ComboRow {
  const char* label;
  const char* name;  // the widget's name in its frame
  const char* setting;
  // The exact choices on offer: the box is read-only, so the user cannot type another value.
  std::vector<std::string> values;
  // The Video tab's boxes stretch with their column; asking for fewer
  // characters than Tk's default lets the window fit a laptop screen.
  const char* width = "12";
  const char* sticky = "ew";
};

// The helpers every tab's builder shares.
std::string add_combo(TkBridge& bridge, const std::string& path, const ComboRow& row) {
  // Every choice is a separate word after the width, and the Tcl procedure gathers the rest into
  // its list. Choices "a b" and "c" therefore arrive as two entries, not three. The width must
  // always be sent, even when empty, or the first choice would be taken for it. The procedure
  // returns the path it was given.
  std::vector<std::string> words{"::qev::tabs::combo", path, var(row.setting), row.width};
  words.insert(words.end(), row.values.begin(), row.values.end());
  return bridge.call(words);
}

// One labelled combobox per row of `frame`, from row 0 on.
void add_combo_rows(TkBridge& bridge, const std::string& frame, const std::vector<ComboRow>& rows) {
  // The position in `rows` is the grid row and also numbers the label widget: the third row
  // becomes label2 in grid row 2. Callers that add controls below must start after the last number
  // used here, and no row may be named label followed by such a number.
  int r = 0;
  for (const ComboRow& row : rows) {
    const std::string path = add_combo(bridge, frame + "." + row.name, row);
    bridge.call({"::qev::tabs::row", frame, std::to_string(r++), row.label, path, row.sticky});
  }
}

// Creates the box without placing it and returns its path. This lets callers nest it inside a grid
// call: the argument is evaluated first, so the widget exists by the time grid names it.
std::string add_check(TkBridge& bridge, const std::string& path, const char* text, const char* setting) {
  bridge.call({"ttk::checkbutton", path, "-text", text, "-variable", var(setting)});
  return path;
}

// A page of `notebook` under the name `name`.
std::string add_tab(TkBridge& bridge, const std::string& notebook, const char* name, const char* text) {
  // Returns the path of the page, under which the caller builds its controls. Tabs appear in the
  // order in which they are added.
  std::string page = notebook + "." + name;
  bridge.call({"ttk::frame", page});
  bridge.call({notebook, "add", page, "-text", text});
  return page;
}

}  // namespace

// `left_column` must already exist as a frame. The bridge and the settings are used after
// construction too, by the command handlers, so both must outlive the view.
SettingsTabsView::SettingsTabsView(TkBridge& bridge, const std::string& left_column, EncoderSettings& settings,
                                   Actions actions)
    : bridge_(bridge), settings_(settings), actions_(std::move(actions)) {
  // The tab builders call the ::qev::tabs procedures and name the commands, so both are set up
  // before the first tab.
  bridge_.eval(kTabProcs);
  create_commands();

  paths_.codec_tabs = left_column + ".codec";
  bridge_.call({"ttk::notebook", paths_.codec_tabs});
  // Row 0 of the left column holds the Paths box; this notebook takes row 1 and the options frame
  // row 2. Those are the two rows the window's frame script gives weight to, so they share any
  // extra height.
  bridge_.call({"grid", paths_.codec_tabs, "-row", "1", "-column", "0", "-sticky", "nsew", "-pady", "0 10"});
  build_video_tab();
  build_audio_tab();
  build_subtitles_tab();

  // The options notebook sits in a frame of its own.
  const std::string options_frame = left_column + ".options_frame";
  bridge_.call({"ttk::frame", options_frame});
  bridge_.call({"grid", options_frame, "-row", "2", "-column", "0", "-sticky", "nsew", "-pady", "0 10"});
  // Without weight on its single cell the frame would grow with the column while the notebook
  // inside kept its natural size.
  bridge_.call({"grid", "rowconfigure", options_frame, "0", "-weight", "1"});
  bridge_.call({"grid", "columnconfigure", options_frame, "0", "-weight", "1"});
  paths_.options_tabs = options_frame + ".options";
  bridge_.call({"ttk::notebook", paths_.options_tabs});
  bridge_.call(
      {"grid", paths_.options_tabs, "-row", "0", "-column", "0", "-sticky", "nsew", "-padx", "10", "-pady", "5"});
  build_delay_tab();
  build_append_tab();
  build_skip_rules_tab();
  build_cleanup_tab();
}

// Registers the four commands. The handlers capture `this`, so the view must stay where it is in
// memory for as long as Tcl can call them. Each returns a string as the Tcl result; it matters
// only for the suffix check, while the others return an empty one.
void SettingsTabsView::create_commands() {
  commands_.push_back(bridge_.create_command(kEncoderChangeCommand, [this](const std::vector<std::string>&) {
    // An action may be left unset, in which case the event does nothing.
    if (actions_.on_encoder_change) actions_.on_encoder_change();
    return std::string();
  }));
  // The slider appends its new value to the command, but the handler ignores it and reads the
  // setting, which Tk has already updated through the bound variable.
  commands_.push_back(bridge_.create_command(kQualityLabelCommand, [this](const std::vector<std::string>&) {
    update_quality_label();
    return std::string();
  }));
  commands_.push_back(bridge_.create_command(kRunCleanupCommand, [this](const std::vector<std::string>&) {
    if (actions_.run_manual_cleanup) actions_.run_manual_cleanup();
    return std::string();
  }));
  // A refused edit keeps the entry, and so its setting, as it was.
  commands_.push_back(bridge_.create_command(kSuffixEditCommand, [this](const std::vector<std::string>& args) {
    // Tk passes the text as it would be after the edit, then the text as it is now. The whole
    // result is judged, not just the typed character, so a paste with one unfit character is
    // refused as a whole.
    const std::string& proposed = args.at(0);
    if (fits_in_a_name(proposed)) return std::string("1");
    // The message is optional, the refusal is not: without a status_line action the edit is still
    // turned down.
    if (actions_.status_line) {
      actions_.status_line(fmt::format("⚠️ A suffix cannot contain \"/\": kept \"{}\".", args.at(1)));
    }
    // Tk reads this as a boolean: "1" lets the edit through, "0" drops it.
    return std::string("0");
  }));
}

void SettingsTabsView::build_video_tab() {
  // Two halves of equal width.
  const std::string video = add_tab(bridge_, paths_.codec_tabs, "video", "Video");
  // "0 1" is one word that Tcl reads as a list of two columns. Equal weights alone would only
  // share out spare space; the common uniform group is what keeps the halves equally wide when
  // their contents differ.
  bridge_.call({"grid", "columnconfigure", video, "0 1", "-weight", "1", "-uniform", "halves"});
  bridge_.call({"grid", "rowconfigure", video, "0", "-weight", "1"});
  const std::string left = video + ".left";
  const std::string right = video + ".right";
  for (const auto& [half, column] : {std::pair{left, "0"}, std::pair{right, "1"}}) {
    bridge_.call({"ttk::frame", half});
    bridge_.call({"grid", half, "-row", "0", "-column", column, "-sticky", "nsew", "-padx", "10 10", "-pady", "5"});
  }
  // The left half is filled with pack and the right half with grid. One container cannot mix the
  // two, so anything added to the left half must be packed as well.
  bridge_.call({"ttk::label", left + ".title", "-text", "Preset Profile"});
  bridge_.call({"pack", left + ".title", "-anchor", "w", "-padx", "10", "-pady", "0 5"});
  // The build writes "Custom" before the box exists; no observer is installed yet.
  settings_.video_preset.set("Custom");
  // Built with add_combo directly because its title stands above it, so no label and grid row are
  // needed. It asks for 20 characters instead of the usual 12.
  paths_.video_preset_cb =
      add_combo(bridge_, left + ".profile", ComboRow{"", "profile", "video_preset", offered_profile_names(), "20"});
  bridge_.call({"pack", paths_.video_preset_cb, "-anchor", "w", "-padx", "10"});
  paths_.warning_label_preset = left + ".warning";
  bridge_.call({"ttk::label", paths_.warning_label_preset, "-text",
                "CPU = Slower Speeds / Smaller File Sizes\nGPU = Faster Speeds / Larger File Sizes", "-wraplength",
                "200", "-justify", "left"});
  bridge_.call({"pack", paths_.warning_label_preset, "-anchor", "w", "-padx", "10", "-pady", "5 0"});

  bridge_.call({"grid", "columnconfigure", right, "1", "-weight", "1"});
  // These take rows 0 to 5. Speed is bound to the setting called "preset" and starts with the
  // initial choices; offer_speeds replaces them later.
  add_combo_rows(bridge_, right,
                 {
                     {"Hardware Target", "hardware_target", "hardware_target", hardware_targets()},
                     {"Format", "format", "output_format", output_formats()},
                     {"Encoder", "encoder", "encoder", encoder_names()},
                     {"Speed", "speed", "preset", initial_speed_choices()},
                     {"Resolution", "resolution", "resolution", resolution_choices()},
                     {"Framerate", "framerate", "framerate", framerate_choices()},
                 });
  // Each path repeats the name given in the table above, which is the widget's name and not the
  // setting's: ".speed" belongs to the row bound to "preset". Renaming a row without changing its
  // path here would leave later calls addressing a widget that does not exist.
  paths_.hardware_target_cb = right + ".hardware_target";
  paths_.output_format_cb = right + ".format";
  paths_.encoder_cb = right + ".encoder";
  paths_.preset_cb = right + ".speed";
  paths_.resolution_cb = right + ".resolution";
  paths_.framerate_cb = right + ".framerate";
  // Tk sends this event when the user picks an entry, not when the variable is written. Code that
  // sets the encoder itself has to update whatever depends on it.
  bridge_.call({"bind", paths_.encoder_cb, "<<ComboboxSelected>>", kEncoderChangeCommand});

  const std::string crf = right + ".crf";
  // The slider and its number share a frame, because the row procedure places just one control
  // beside each label.
  bridge_.call({"ttk::frame", crf});
  bridge_.call({"grid", "columnconfigure", crf, "0", "-weight", "1"});
  paths_.quality_slider = crf + ".scale";
  paths_.quality_label = crf + ".value";
  // The slider runs from 16 to 32 and calls the label command as it is moved.
  bridge_.call({"ttk::scale", paths_.quality_slider, "-from", "16", "-to", "32", "-orient", "horizontal", "-variable",
                var("quality"), "-command", kQualityLabelCommand});
  bridge_.call({"grid", paths_.quality_slider, "-row", "0", "-column", "0", "-sticky", "ew", "-padx", "0 10"});
  // The starting number comes from the setting, since creating the slider does not run its
  // command. Likewise, when code writes the quality setting, the number stays as it was until
  // update_quality_label is called.
  bridge_.call({"ttk::label", paths_.quality_label, "-text", std::to_string(settings_.quality.get())});
  bridge_.call({"grid", paths_.quality_label, "-row", "0", "-column", "1"});
  // Row 6 follows the six rows numbered 0 to 5 above. Adding a drop-down box to that table means
  // raising this number, or both would claim label6 and the same cell.
  bridge_.call({"::qev::tabs::row", right, "6", "CRF Quality", crf, "ew"});
}

void SettingsTabsView::build_audio_tab() {
  const std::string audio = add_tab(bridge_, paths_.codec_tabs, "audio", "Audio");
  bridge_.call({"grid", "columnconfigure", audio, "1", "-weight", "1"});
  // Five rows, 0 to 4. The volume row overrides both defaults: its box is 5 characters wide and
  // stays at the left of the column instead of stretching.
  add_combo_rows(
      bridge_, audio,
      {
          {"Bitrate", "bitrate", "audio_bitrate",
           std::vector<std::string>(audio_bitrate_options.begin(), audio_bitrate_options.end())},
          {"Codec", "codec", "audio_codec", audio_codec_choices()},
          {"Sample Rate", "sample_rate", "sample_rate", sample_rate_choices()},
          {"Channels", "channels", "audio_channels", audio_channel_choices()},
          {"Volume (1.0 = 100%  1.5 = 150%  2.0 = 200%)", "volume", "audio_volume", audio_volume_choices(), "5", "w"},
      });
  // Row numbers continue after the five drop-down boxes. These boxes carry their own text, so they
  // span both columns and do not use the row procedure.
  for (const auto& [row, name, text, setting] : {std::tuple{"5", "normalize", "Normalize Volume", "normalize_audio"},
                                                 std::tuple{"6", "remove", "Remove Audio", "remove_audio"}}) {
    const std::string path = add_check(bridge_, audio + "." + name, text, setting);
    bridge_.call(
        {"grid", path, "-row", row, "-column", "0", "-columnspan", "2", "-sticky", "w", "-padx", "10", "-pady", "2"});
  }
}

void SettingsTabsView::build_subtitles_tab() {
  const std::string subtitles = add_tab(bridge_, paths_.codec_tabs, "subtitles", "Subtitles");
  bridge_.call({"grid",
                add_check(bridge_, subtitles + ".sanitize", "Sanitize subtitle filenames", "sanitize_subtitles"),
                "-row", "0", "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "2"});
  bridge_.call({"ttk::label", subtitles + ".choose", "-text", "Additional Subtitle Handling (choose one):"});
  bridge_.call(
      {"grid", subtitles + ".choose", "-row", "1", "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "5"});
  // `value` serves twice: as the text stored in the subtitle_mode setting and as the last part of
  // the widget's path. A new mode therefore needs a value that is also a valid Tk widget name, so
  // no dot and no leading capital.
  const struct {
    const char* value;
    const char* text;
    const char* padx;
    const char* pady;
  } modes[] = {
      {"none", "None", "20", "0"},
      {"remove", "Remove all embedded subtitles from video", "10", "2"},
      {"embed", "Embed .srt(s) from source folder (Will replace existing .srt's)", "10", "2"},
      {"burn", "Burn external .srt file from source folder (Will use first .srt found in folder)", "10", "2"},
  };
  // The four modes take rows 2 to 5, below the check box and the heading, and the counter ends at
  // 6 for "Keep subtitle streams". Another mode moves that box down by itself.
  int mode_row = 2;
  for (const auto& mode : modes) {
    const std::string path = subtitles + "." + mode.value;
    // All four buttons share one variable, which is what makes them exclude each other: choosing
    // one overwrites the value and clears the rest.
    bridge_.call(
        {"ttk::radiobutton", path, "-text", mode.text, "-value", mode.value, "-variable", var("subtitle_mode")});
    bridge_.call({"grid", path, "-row", std::to_string(mode_row++), "-column", "0", "-sticky", "w", "-padx", mode.padx,
                  "-pady", mode.pady});
  }
  // A setting of its own, independent of the mode chosen above.
  bridge_.call({"grid", add_check(bridge_, subtitles + ".keep", "Keep subtitle streams", "keep_subtitle_streams"),
                "-row", std::to_string(mode_row), "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "2"});
}

void SettingsTabsView::build_delay_tab() {
  const std::string delay = add_tab(bridge_, paths_.options_tabs, "delay", "Delay");
  bridge_.call({"ttk::label", delay + ".label", "-text", "Delay before each file (sec)"});
  bridge_.call({"grid", delay + ".label", "-row", "0", "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "5"});
  // Placed by hand like its label, so the empty label and the name in the ComboRow have no effect
  // here; the path comes from the second argument.
  add_combo(bridge_, delay + ".seconds", ComboRow{"", "seconds", "delay", delay_choices(), "5"});
  bridge_.call({"grid", delay + ".seconds", "-row", "0", "-column", "1", "-sticky", "w", "-padx", "10"});
  bridge_.call({"ttk::label", delay + ".stall_label", "-text", "Stop an encode without progress after (min)"});
  bridge_.call(
      {"grid", delay + ".stall_label", "-row", "1", "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "5"});
  add_combo(bridge_, delay + ".stall_minutes",
            ComboRow{"", "stall_minutes", "stall_minutes", stall_minute_choices(), "5"});
  bridge_.call({"grid", delay + ".stall_minutes", "-row", "1", "-column", "1", "-sticky", "w", "-padx", "10"});
  paths_.low_priority_check = add_check(bridge_, delay + ".low_priority", "Encode at low priority", "low_priority");
  bridge_.call({"grid", paths_.low_priority_check, "-row", "2", "-column", "0", "-columnspan", "2", "-sticky", "w",
                "-padx", "10", "-pady", "2"});
  // "Encode only between" {from} "and" {to}: the times as HH:MM, read as a run looks at them.
  paths_.encode_hours_check = add_check(bridge_, delay + ".encode_hours", "Encode only between", "encode_hours_on");
  bridge_.call(
      {"grid", paths_.encode_hours_check, "-row", "3", "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "2"});
  // Both times and the word between them form one control, so they fit in a single grid cell
  // beside the check box in row 3.
  const std::string hours = delay + ".hours";
  bridge_.call({"ttk::frame", hours});
  paths_.encode_hours_from = hours + ".from";
  paths_.encode_hours_to = hours + ".to";
  bridge_.call({"ttk::entry", paths_.encode_hours_from, "-width", "6", "-textvariable", var("encode_hours_from")});
  bridge_.call({"ttk::label", hours + ".and", "-text", "and"});
  bridge_.call({"ttk::entry", paths_.encode_hours_to, "-width", "6", "-textvariable", var("encode_hours_to")});
  // One pack call places its widgets in the order named, so this reads from, "and", to, with a gap
  // of 5 after each.
  bridge_.call(
      {"pack", paths_.encode_hours_from, hours + ".and", paths_.encode_hours_to, "-side", "left", "-padx", "0 5"});
  bridge_.call({"grid", hours, "-row", "3", "-column", "1", "-sticky", "w", "-padx", "10"});
}

void SettingsTabsView::build_append_tab() {
  const std::string append = add_tab(bridge_, paths_.options_tabs, "append", "Append Options");
  // Each tuple ties a check box to the entry beside it: first the on/off setting, then the one
  // holding the text. The name "folder" yields the widgets folder and folder_suffix, both in row
  // 0.
  for (const auto& [row, name, text, flag, suffix] :
       {std::tuple{"0", "folder", "Append text to converted folder name", "append_folder", "folder_suffix"},
        std::tuple{"1", "file", "Append text to output file name", "append_filename", "filename_suffix"}}) {
    const std::string path = add_check(bridge_, append + "." + name, text, flag);
    bridge_.call({"grid", path, "-row", row, "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "2"});
    // suffix_entry sends each typed edit through the suffix check, so a refused edit never reaches
    // the setting.
    bridge_.call({"::qev::tabs::suffix_entry", append + "." + name + "_suffix", var(suffix)});
    bridge_.call({"grid", append + "." + name + "_suffix", "-row", row, "-column", "1", "-sticky", "w", "-padx", "10",
                  "-pady", "2"});
  }
  paths_.warning_label_append = append + ".warning";
  bridge_.call({"ttk::label", paths_.warning_label_append, "-text",
                "⚠️ Warning: Disabling suffix options may cause DATA LOSS\nif you have also selected Delete After "
                "Conversion Options."});
  bridge_.call({"grid", paths_.warning_label_append, "-row", "3", "-column", "0", "-columnspan", "2", "-sticky", "w",
                "-padx", "10", "-pady", "5"});
}

void SettingsTabsView::build_skip_rules_tab() {
  const std::string skip = add_tab(bridge_, paths_.options_tabs, "skip", "Skip Rules");
  bridge_.call({"grid", "columnconfigure", skip, "1", "-weight", "1"});
  // Column 0 holds the text and column 1 a plain entry that stretches with the tab. These words
  // are matched against names and not put into them, so they do not go through the suffix check.
  for (const auto& [row, name, text, setting] :
       {std::tuple{"0", "folders", "Skip if folder name contains", "skip_folder_words"},
        std::tuple{"1", "files", "Skip if file name contains", "skip_file_words"}}) {
    bridge_.call({"ttk::label", skip + "." + name + "_label", "-text", text});
    bridge_.call({"grid", skip + "." + name + "_label", "-row", row, "-column", "0", "-sticky", "w", "-padx", "10",
                  "-pady", "5"});
    bridge_.call({"ttk::entry", skip + "." + name, "-textvariable", var(setting)});
    bridge_.call(
        {"grid", skip + "." + name, "-row", row, "-column", "1", "-sticky", "ew", "-padx", "10", "-pady", "5"});
  }
  bridge_.call({"ttk::label", skip + ".conditions", "-text", "Skip if all selected conditions are met:"});
  bridge_.call({"grid", skip + ".conditions", "-row", "2", "-column", "0", "-columnspan", "2", "-sticky", "w", "-padx",
                "10", "-pady", "5 2"});
  // The rows are fixed numbers, 3 to 5 here and 6 and 7 for the boxes that follow. A further
  // condition has to push those two down.
  for (const auto& [row, name, text, setting] :
       {std::tuple{"3", "hevc", "Skip if codec is HEVC", "skip_if_hevc"},
        std::tuple{"4", "bitrate", "Skip if bitrate is low (<1.5 Mbps)", "skip_if_low_bitrate"},
        std::tuple{"5", "resolution", "Skip if resolution won't change", "skip_if_same_resolution"}}) {
    bridge_.call({"grid", add_check(bridge_, skip + "." + name, text, setting), "-row", row, "-column", "0",
                  "-columnspan", "2", "-sticky", "w", "-padx", "10", "-pady", "2"});
  }
  // Judged after the encode, not before it like the conditions above.
  bridge_.call({"grid", add_check(bridge_, skip + ".smaller", "Keep only smaller outputs", "keep_only_smaller"), "-row",
                "6", "-column", "0", "-columnspan", "2", "-sticky", "w", "-padx", "10", "-pady", "5 2"});
  bridge_.call({"grid", add_check(bridge_, skip + ".more_types", "More video types", "more_video_types"), "-row", "7",
                "-column", "0", "-columnspan", "2", "-sticky", "w", "-padx", "10", "-pady", "2"});
}

void SettingsTabsView::build_cleanup_tab() {
  const std::string cleanup = add_tab(bridge_, paths_.options_tabs, "cleanup", "Cleanup");
  paths_.warning_label_cleanup = cleanup + ".warning";
  bridge_.call({"ttk::label", paths_.warning_label_cleanup, "-text",
                "⚠️ Warning: Enabling Delete After Conversion options may cause DATA LOSS\nif you have also "
                "unselected Append Folders."});
  // Shorthand for the many single-column rows of this tab. The paddings are Tcl lists: one number
  // applies to both sides, while "0 10" means none before and 10 after.
  const auto place = [&](const std::string& path, int row, const char* span, const char* padx, const char* pady) {
    bridge_.call({"grid", path, "-row", std::to_string(row), "-column", "0", "-columnspan", span, "-sticky", "w",
                  "-padx", padx, "-pady", pady});
  };
  // Returns the path of the new box, so place(check(...)) creates it first and then puts it in its
  // row.
  const auto check = [&](const std::string& path, const char* text, const char* setting) {
    return add_check(bridge_, path, text, setting);
  };
  place(paths_.warning_label_cleanup, 0, "2", "10", "5");
  // The two delete options describe what follows a successful conversion. CleanupRequest has no
  // field for them, so they play no part in what "Run Cleanup Now" is asked to do.
  place(check(cleanup + ".delete_folder", "Delete original folder after successful conversion", "delete_original"), 1,
        "3", "10", "10");
  place(check(cleanup + ".delete_file", "Delete input file after successful conversion", "delete_input_file"), 2, "3",
        "10", "0 10");
  // An empty label that separates the delete options from the renaming options below. It occupies
  // row 3, so the numbering continues at 4.
  bridge_.call({"ttk::label", cleanup + ".spacer", "-text", ""});
  place(cleanup + ".spacer", 3, "1", "0", "10 5");
  place(check(cleanup + ".rename_files", "Remove suffixes from filenames (e.g. '_converted')", "cleanup_rename_files"),
        4, "1", "10", "2");
  bridge_.call(
      {"ttk::label", cleanup + ".file_suffixes_label", "-text", "Filename suffixes to remove (comma-separated):"});
  place(cleanup + ".file_suffixes_label", 5, "1", "20", "4 2");
  // The trailing -width is handed on by suffix_entry to the entry itself. The field holds a whole
  // comma-separated list, and the check judges that list as one text on every edit.
  bridge_.call(
      {"::qev::tabs::suffix_entry", cleanup + ".file_suffixes", var("cleanup_file_suffix_input"), "-width", "40"});
  place(cleanup + ".file_suffixes", 6, "1", "20", "2");
  place(check(cleanup + ".rename_folders", "Remove suffixes from folder names (e.g. '_converted')",
              "cleanup_rename_folders"),
        7, "1", "10", "10 2");
  // The folder suffixes have their own switch and their own list, so files and folders can be
  // cleaned with different suffixes or one without the other.
  bridge_.call(
      {"ttk::label", cleanup + ".folder_suffixes_label", "-text", "Folder name suffixes to remove (comma-separated):"});
  place(cleanup + ".folder_suffixes_label", 8, "1", "20", "4 2");
  bridge_.call(
      {"::qev::tabs::suffix_entry", cleanup + ".folder_suffixes", var("cleanup_folder_suffix_input"), "-width", "40"});
  place(cleanup + ".folder_suffixes", 9, "1", "20", "2");
  paths_.run_cleanup_button = cleanup + ".run";
  // The button only triggers the run_manual_cleanup action; no renaming is done by the view.
  bridge_.call(
      {"ttk::button", paths_.run_cleanup_button, "-text", "🧹 Run Cleanup Now", "-command", kRunCleanupCommand});
  place(paths_.run_cleanup_button, 10, "1", "10", "15 10");
}

SettingsTabsView::~SettingsTabsView() = default;

// Needs the label made by build_video_tab, so it can be called only once that tab is built. It
// serves both the slider's command and code that changes the quality setting.
void SettingsTabsView::update_quality_label() {
  bridge_.call({paths_.quality_label, "configure", "-text", std::to_string(settings_.quality.get())});
}

// Replaces the whole list of the Speed box; nothing is added to the old one. Tk leaves the box's
// current value alone even if the new list lacks it, so a caller that changes the choices must
// also see to it that the preset setting holds one of them. An empty vector leaves nothing to
// pick.
void SettingsTabsView::offer_speeds(const std::vector<std::string>& speeds) {
  std::vector<std::string> words{"::qev::tabs::offer", paths_.preset_cb};
  words.insert(words.end(), speeds.begin(), speeds.end());
  bridge_.call(words);
}

}  // namespace qev
