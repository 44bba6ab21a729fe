#include "ui/settings_tabs_view.h"

#include <fmt/format.h>

#include <string_view>

#include "settings/encoder_settings.h"
#include "settings/presets.h"
#include "tk/tk_bridge.h"

namespace qev {
namespace {

constexpr const char* kEncoderChangeCommand = "::qev::on_encoder_change";
constexpr const char* kQualityLabelCommand = "::qev::update_quality_label";
constexpr const char* kRunCleanupCommand = "::qev::run_manual_cleanup";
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

std::string var(std::string_view setting) { return TkBridge::setting_variable(setting); }

struct ComboRow {
  const char* label;
  const char* name;  // the widget's name in its frame
  const char* setting;
  std::vector<std::string> values;
  // The Video tab's boxes stretch with their column; asking for fewer
  // characters than Tk's default lets the window fit a laptop screen.
  const char* width = "12";
  const char* sticky = "ew";
};

}  // namespace

SettingsTabsView::SettingsTabsView(TkBridge& bridge, const std::string& left_column, EncoderSettings& settings,
                                   Actions actions)
    : bridge_(bridge), settings_(settings), actions_(std::move(actions)) {
  bridge_.eval(kTabProcs);
  commands_.push_back(bridge_.create_command(kEncoderChangeCommand, [this](const std::vector<std::string>&) {
    if (actions_.on_encoder_change) actions_.on_encoder_change();
    return std::string();
  }));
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
    const std::string& proposed = args.at(0);
    if (fits_in_a_name(proposed)) return std::string("1");
    if (actions_.status_line) {
      actions_.status_line(fmt::format("⚠️ A suffix cannot contain \"/\": kept \"{}\".", args.at(1)));
    }
    return std::string("0");
  }));

  const auto call = [this](const std::vector<std::string>& words) { return bridge_.call(words); };
  const auto combo = [&](const std::string& path, const ComboRow& row) {
    std::vector<std::string> words{"::qev::tabs::combo", path, var(row.setting), row.width};
    words.insert(words.end(), row.values.begin(), row.values.end());
    return call(words);
  };
  const auto combo_rows = [&](const std::string& frame, const std::vector<ComboRow>& rows) {
    int r = 0;
    for (const ComboRow& row : rows) {
      const std::string path = combo(frame + "." + row.name, row);
      call({"::qev::tabs::row", frame, std::to_string(r++), row.label, path, row.sticky});
    }
  };
  const auto check = [&](const std::string& path, const char* text, const char* setting) {
    call({"ttk::checkbutton", path, "-text", text, "-variable", var(setting)});
    return path;
  };

  // ----- Codec notebook
  paths_.codec_tabs = left_column + ".codec";
  call({"ttk::notebook", paths_.codec_tabs});
  call({"grid", paths_.codec_tabs, "-row", "1", "-column", "0", "-sticky", "nsew", "-pady", "0 10"});

  // "Video": two halves of equal width.
  const std::string video = paths_.codec_tabs + ".video";
  call({"ttk::frame", video});
  call({paths_.codec_tabs, "add", video, "-text", "Video"});
  call({"grid", "columnconfigure", video, "0 1", "-weight", "1", "-uniform", "halves"});
  call({"grid", "rowconfigure", video, "0", "-weight", "1"});
  const std::string left = video + ".left";
  const std::string right = video + ".right";
  for (const auto& [half, column] : {std::pair{left, "0"}, std::pair{right, "1"}}) {
    call({"ttk::frame", half});
    call({"grid", half, "-row", "0", "-column", column, "-sticky", "nsew", "-padx", "10 10", "-pady", "5"});
  }
  call({"ttk::label", left + ".title", "-text", "Preset Profile"});
  call({"pack", left + ".title", "-anchor", "w", "-padx", "10", "-pady", "0 5"});
  // The build writes "Custom" before the box exists; no observer is installed yet.
  settings_.video_preset.set("Custom");
  paths_.video_preset_cb =
      combo(left + ".profile", ComboRow{"", "profile", "video_preset", offered_profile_names(), "20"});
  call({"pack", paths_.video_preset_cb, "-anchor", "w", "-padx", "10"});
  paths_.warning_label_preset = left + ".warning";
  call({"ttk::label", paths_.warning_label_preset, "-text",
        "CPU = Slower Speeds / Smaller File Sizes\nGPU = Faster Speeds / Larger File Sizes", "-wraplength", "200",
        "-justify", "left"});
  call({"pack", paths_.warning_label_preset, "-anchor", "w", "-padx", "10", "-pady", "5 0"});

  call({"grid", "columnconfigure", right, "1", "-weight", "1"});
  combo_rows(right, {
                        {"Hardware Target", "hardware_target", "hardware_target", hardware_targets()},
                        {"Format", "format", "output_format", output_formats()},
                        {"Encoder", "encoder", "encoder", encoder_names()},
                        {"Speed", "speed", "preset", initial_speed_choices()},
                        {"Resolution", "resolution", "resolution", resolution_choices()},
                        {"Framerate", "framerate", "framerate", framerate_choices()},
                    });
  paths_.hardware_target_cb = right + ".hardware_target";
  paths_.output_format_cb = right + ".format";
  paths_.encoder_cb = right + ".encoder";
  paths_.preset_cb = right + ".speed";
  paths_.resolution_cb = right + ".resolution";
  paths_.framerate_cb = right + ".framerate";
  call({"bind", paths_.encoder_cb, "<<ComboboxSelected>>", kEncoderChangeCommand});

  const std::string crf = right + ".crf";
  call({"ttk::frame", crf});
  call({"grid", "columnconfigure", crf, "0", "-weight", "1"});
  paths_.quality_slider = crf + ".scale";
  paths_.quality_label = crf + ".value";
  call({"ttk::scale", paths_.quality_slider, "-from", "16", "-to", "32", "-orient", "horizontal", "-variable",
        var("quality"), "-command", kQualityLabelCommand});
  call({"grid", paths_.quality_slider, "-row", "0", "-column", "0", "-sticky", "ew", "-padx", "0 10"});
  call({"ttk::label", paths_.quality_label, "-text", std::to_string(settings_.quality.get())});
  call({"grid", paths_.quality_label, "-row", "0", "-column", "1"});
  call({"::qev::tabs::row", right, "6", "CRF Quality", crf, "ew"});

  // "Audio"
  const std::string audio = paths_.codec_tabs + ".audio";
  call({"ttk::frame", audio});
  call({paths_.codec_tabs, "add", audio, "-text", "Audio"});
  call({"grid", "columnconfigure", audio, "1", "-weight", "1"});
  combo_rows(audio, {
                        {"Bitrate", "bitrate", "audio_bitrate",
                         std::vector<std::string>(audio_bitrate_options.begin(), audio_bitrate_options.end())},
                        {"Codec", "codec", "audio_codec", audio_codec_choices()},
                        {"Sample Rate", "sample_rate", "sample_rate", sample_rate_choices()},
                        {"Channels", "channels", "audio_channels", audio_channel_choices()},
                        {"Volume (1.0 = 100%  1.5 = 150%  2.0 = 200%)", "volume", "audio_volume",
                         audio_volume_choices(), "5", "w"},
                    });
  for (const auto& [row, name, text, setting] : {std::tuple{"5", "normalize", "Normalize Volume", "normalize_audio"},
                                                 std::tuple{"6", "remove", "Remove Audio", "remove_audio"}}) {
    const std::string path = check(audio + "." + name, text, setting);
    call({"grid", path, "-row", row, "-column", "0", "-columnspan", "2", "-sticky", "w", "-padx", "10", "-pady", "2"});
  }

  // "Subtitles"
  const std::string subtitles = paths_.codec_tabs + ".subtitles";
  call({"ttk::frame", subtitles});
  call({paths_.codec_tabs, "add", subtitles, "-text", "Subtitles"});
  call({"grid", check(subtitles + ".sanitize", "Sanitize subtitle filenames", "sanitize_subtitles"), "-row", "0",
        "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "2"});
  call({"ttk::label", subtitles + ".choose", "-text", "Additional Subtitle Handling (choose one):"});
  call({"grid", subtitles + ".choose", "-row", "1", "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "5"});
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
  int mode_row = 2;
  for (const auto& mode : modes) {
    const std::string path = subtitles + "." + mode.value;
    call({"ttk::radiobutton", path, "-text", mode.text, "-value", mode.value, "-variable", var("subtitle_mode")});
    call({"grid", path, "-row", std::to_string(mode_row++), "-column", "0", "-sticky", "w", "-padx", mode.padx, "-pady",
          mode.pady});
  }
  call({"grid", check(subtitles + ".keep", "Keep subtitle streams", "keep_subtitle_streams"), "-row",
        std::to_string(mode_row), "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "2"});

  // ----- Options notebook, in a frame of its own
  const std::string options_frame = left_column + ".options_frame";
  call({"ttk::frame", options_frame});
  call({"grid", options_frame, "-row", "2", "-column", "0", "-sticky", "nsew", "-pady", "0 10"});
  call({"grid", "rowconfigure", options_frame, "0", "-weight", "1"});
  call({"grid", "columnconfigure", options_frame, "0", "-weight", "1"});
  paths_.options_tabs = options_frame + ".options";
  call({"ttk::notebook", paths_.options_tabs});
  call({"grid", paths_.options_tabs, "-row", "0", "-column", "0", "-sticky", "nsew", "-padx", "10", "-pady", "5"});

  // "Delay"
  const std::string delay = paths_.options_tabs + ".delay";
  call({"ttk::frame", delay});
  call({paths_.options_tabs, "add", delay, "-text", "Delay"});
  call({"ttk::label", delay + ".label", "-text", "Delay before each file (sec)"});
  call({"grid", delay + ".label", "-row", "0", "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "5"});
  combo(delay + ".seconds", ComboRow{"", "seconds", "delay", delay_choices(), "5"});
  call({"grid", delay + ".seconds", "-row", "0", "-column", "1", "-sticky", "w", "-padx", "10"});
  call({"ttk::label", delay + ".stall_label", "-text", "Stop an encode without progress after (min)"});
  call({"grid", delay + ".stall_label", "-row", "1", "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "5"});
  combo(delay + ".stall_minutes", ComboRow{"", "stall_minutes", "stall_minutes", stall_minute_choices(), "5"});
  call({"grid", delay + ".stall_minutes", "-row", "1", "-column", "1", "-sticky", "w", "-padx", "10"});

  // "Append Options"
  const std::string append = paths_.options_tabs + ".append";
  call({"ttk::frame", append});
  call({paths_.options_tabs, "add", append, "-text", "Append Options"});
  for (const auto& [row, name, text, flag, suffix] :
       {std::tuple{"0", "folder", "Append text to converted folder name", "append_folder", "folder_suffix"},
        std::tuple{"1", "file", "Append text to output file name", "append_filename", "filename_suffix"}}) {
    const std::string path = check(append + "." + name, text, flag);
    call({"grid", path, "-row", row, "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "2"});
    call({"::qev::tabs::suffix_entry", append + "." + name + "_suffix", var(suffix)});
    call({"grid", append + "." + name + "_suffix", "-row", row, "-column", "1", "-sticky", "w", "-padx", "10", "-pady",
          "2"});
  }
  paths_.warning_label_append = append + ".warning";
  call({"ttk::label", paths_.warning_label_append, "-text",
        "⚠️ Warning: Disabling suffix options may cause DATA LOSS\nif you have also selected Delete After "
        "Conversion Options."});
  call({"grid", paths_.warning_label_append, "-row", "3", "-column", "0", "-columnspan", "2", "-sticky", "w", "-padx",
        "10", "-pady", "5"});

  // "Skip Rules"
  const std::string skip = paths_.options_tabs + ".skip";
  call({"ttk::frame", skip});
  call({paths_.options_tabs, "add", skip, "-text", "Skip Rules"});
  call({"grid", "columnconfigure", skip, "1", "-weight", "1"});
  for (const auto& [row, name, text, setting] :
       {std::tuple{"0", "folders", "Skip if folder name contains", "skip_folder_words"},
        std::tuple{"1", "files", "Skip if file name contains", "skip_file_words"}}) {
    call({"ttk::label", skip + "." + name + "_label", "-text", text});
    call({"grid", skip + "." + name + "_label", "-row", row, "-column", "0", "-sticky", "w", "-padx", "10", "-pady",
          "5"});
    call({"ttk::entry", skip + "." + name, "-textvariable", var(setting)});
    call({"grid", skip + "." + name, "-row", row, "-column", "1", "-sticky", "ew", "-padx", "10", "-pady", "5"});
  }
  call({"ttk::label", skip + ".conditions", "-text", "Skip if all selected conditions are met:"});
  call({"grid", skip + ".conditions", "-row", "2", "-column", "0", "-columnspan", "2", "-sticky", "w", "-padx", "10",
        "-pady", "5 2"});
  for (const auto& [row, name, text, setting] :
       {std::tuple{"3", "hevc", "Skip if codec is HEVC", "skip_if_hevc"},
        std::tuple{"4", "bitrate", "Skip if bitrate is low (<1.5 Mbps)", "skip_if_low_bitrate"},
        std::tuple{"5", "resolution", "Skip if resolution won't change", "skip_if_same_resolution"}}) {
    call({"grid", check(skip + "." + name, text, setting), "-row", row, "-column", "0", "-columnspan", "2", "-sticky",
          "w", "-padx", "10", "-pady", "2"});
  }
  // Judged after the encode, not before it like the conditions above.
  call({"grid", check(skip + ".smaller", "Keep only smaller outputs", "keep_only_smaller"), "-row", "6", "-column", "0",
        "-columnspan", "2", "-sticky", "w", "-padx", "10", "-pady", "5 2"});
  call({"grid", check(skip + ".more_types", "More video types", "more_video_types"), "-row", "7", "-column", "0",
        "-columnspan", "2", "-sticky", "w", "-padx", "10", "-pady", "2"});

  // "Cleanup"
  const std::string cleanup = paths_.options_tabs + ".cleanup";
  call({"ttk::frame", cleanup});
  call({paths_.options_tabs, "add", cleanup, "-text", "Cleanup"});
  paths_.warning_label_cleanup = cleanup + ".warning";
  call({"ttk::label", paths_.warning_label_cleanup, "-text",
        "⚠️ Warning: Enabling Delete After Conversion options may cause DATA LOSS\nif you have also unselected "
        "Append Folders."});
  const auto place = [&](const std::string& path, int row, const char* span, const char* padx, const char* pady) {
    call({"grid", path, "-row", std::to_string(row), "-column", "0", "-columnspan", span, "-sticky", "w", "-padx", padx,
          "-pady", pady});
  };
  place(paths_.warning_label_cleanup, 0, "2", "10", "5");
  place(check(cleanup + ".delete_folder", "Delete original folder after successful conversion", "delete_original"), 1,
        "3", "10", "10");
  place(check(cleanup + ".delete_file", "Delete input file after successful conversion", "delete_input_file"), 2, "3",
        "10", "0 10");
  call({"ttk::label", cleanup + ".spacer", "-text", ""});
  place(cleanup + ".spacer", 3, "1", "0", "10 5");
  place(check(cleanup + ".rename_files", "Remove suffixes from filenames (e.g. '_converted')", "cleanup_rename_files"),
        4, "1", "10", "2");
  call({"ttk::label", cleanup + ".file_suffixes_label", "-text", "Filename suffixes to remove (comma-separated):"});
  place(cleanup + ".file_suffixes_label", 5, "1", "20", "4 2");
  call({"::qev::tabs::suffix_entry", cleanup + ".file_suffixes", var("cleanup_file_suffix_input"), "-width", "40"});
  place(cleanup + ".file_suffixes", 6, "1", "20", "2");
  place(check(cleanup + ".rename_folders", "Remove suffixes from folder names (e.g. '_converted')",
              "cleanup_rename_folders"),
        7, "1", "10", "10 2");
  call(
      {"ttk::label", cleanup + ".folder_suffixes_label", "-text", "Folder name suffixes to remove (comma-separated):"});
  place(cleanup + ".folder_suffixes_label", 8, "1", "20", "4 2");
  call({"::qev::tabs::suffix_entry", cleanup + ".folder_suffixes", var("cleanup_folder_suffix_input"), "-width", "40"});
  place(cleanup + ".folder_suffixes", 9, "1", "20", "2");
  paths_.run_cleanup_button = cleanup + ".run";
  call({"ttk::button", paths_.run_cleanup_button, "-text", "🧹 Run Cleanup Now", "-command", kRunCleanupCommand});
  place(paths_.run_cleanup_button, 10, "1", "10", "15 10");
}

SettingsTabsView::~SettingsTabsView() = default;

void SettingsTabsView::update_quality_label() {
  bridge_.call({paths_.quality_label, "configure", "-text", std::to_string(settings_.quality.get())});
}

void SettingsTabsView::offer_speeds(const std::vector<std::string>& speeds) {
  std::vector<std::string> words{"::qev::tabs::offer", paths_.preset_cb};
  words.insert(words.end(), speeds.begin(), speeds.end());
  bridge_.call(words);
}

}  // namespace qev
