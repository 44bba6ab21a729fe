#pragma once
// The left column's two notebooks: the codec tabs ("Video", "Audio",
// "Subtitles") and the option tabs ("Delay", "Append Options", "Skip Rules",
// "Cleanup"). Every control is bound to its setting's Tcl variable, so it
// shows and writes the setting itself and keeps no value of its own.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tk/tk_bridge.h"

namespace qev {

struct EncoderSettings;

class SettingsTabsView {
 public:
  struct Paths {
    std::string codec_tabs, options_tabs;
    std::string video_preset_cb, hardware_target_cb, encoder_cb, preset_cb;
    std::string resolution_cb, framerate_cb, output_format_cb;
    std::string quality_slider, quality_label;
    std::string warning_label_preset, warning_label_append, warning_label_cleanup;
    std::string run_cleanup_button;
    std::string low_priority_check, encode_hours_check, encode_hours_from, encode_hours_to;
  };
  struct Actions {
    std::function<void()> on_encoder_change;            // the "Encoder" box's <<ComboboxSelected>>
    std::function<void()> run_manual_cleanup;           // "🧹 Run Cleanup Now"
    std::function<void(std::string_view)> status_line;  // a line for the status log
  };

  // Builds both notebooks as rows 1 and 2 of `left_column`. UI thread only.
  SettingsTabsView(TkBridge& bridge, const std::string& left_column, EncoderSettings& settings, Actions actions);
  ~SettingsTabsView();
  SettingsTabsView(const SettingsTabsView&) = delete;
  SettingsTabsView& operator=(const SettingsTabsView&) = delete;

  const Paths& paths() const { return paths_; }

  // Shows the CRF setting as a whole number: the scale stores fractions.
  void update_quality_label();
  // Makes the "Speed" box offer `speeds`.
  void offer_speeds(const std::vector<std::string>& speeds);

 private:
  // The Tcl commands the controls call.
  void create_commands();
  // One builder per tab, called in the order the tabs show.
  void build_video_tab();
  void build_audio_tab();
  void build_subtitles_tab();
  void build_delay_tab();
  void build_append_tab();
  void build_skip_rules_tab();
  void build_cleanup_tab();

  TkBridge& bridge_;
  EncoderSettings& settings_;
  Actions actions_;
  Paths paths_;
  std::vector<TkBridge::CommandHandle> commands_;
};

}  // namespace qev
