#pragma once
// Preset profiles and the coupling of the video settings, without a window.
//
// A profile sets five video settings in one step (hardware target, encoder,
// resolution, frame rate, container format). The "Preset Profile",
// "Hardware Target" and "Encoder" boxes are coupled through write observers
// on the settings:
//
//   * writing a profile name to `video_preset` applies that profile;
//   * writing `hardware_target` selects and applies that target's 1080p profile;
//   * writing the format, encoder, resolution, frame rate or speed by hand
//     turns the selection back to "Custom";
//   * an encoder picked by hand replaces the list of speeds offered.
//
// The window side owns one PresetCoupling, built after the widgets exist:
//
//   PresetCoupling coupling(settings, [&](const auto& speeds) { view.offer_speeds(speeds); });
//   coupling.setup_traces();
//
// and calls `on_encoder_change()` from the "Encoder" box's <<ComboboxSelected>>
// event, which Tk raises only for a pick by the user, after the pick's write
// and its observers. The boxes themselves are built from the value lists
// below, so the window and the rules share one source.
//
// Everything here runs on the UI thread only.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/encoder_settings.h"
#include "settings/setting_var.h"

namespace qev {

// ---------------------------------------------------------------------------
// Profiles

struct PresetProfile {
  std::string_view name;
  std::string_view encoder;
  std::string_view resolution;
  std::string_view framerate;
  std::string_view output_format;
};

// The selection that names no profile: choosing it leaves the settings alone.
inline constexpr std::string_view kCustomProfile = "Custom";

// All 42 profiles: six encoder families, seven sizes each. The families whose
// names end in " H264" are in the table but offered nowhere.
std::span<const PresetProfile> preset_profiles();

// The profile of that exact name, or nullptr ("Custom" included).
const PresetProfile* find_preset_profile(std::string_view name);

// What the "Preset Profile" box offers: "Custom", then the CPU, Nvidia GPU,
// AMD GPU and Intel QSV profiles, family by family, smallest size first.
std::vector<std::string> offered_profile_names();

// The hardware target a profile belongs to, judged by its name; any name
// without a known maker is a CPU profile.
std::string_view hardware_target_of_profile(std::string_view profile_name);

// The profile a hardware target selects, nothing for an unknown target.
std::optional<std::string_view> target_profile_of(std::string_view hardware_target);

// The speeds the "Speed" box offers for an encoder, in order; an encoder
// without a list gets "medium" alone.
std::vector<std::string> encoder_presets(std::string_view encoder);

// ---------------------------------------------------------------------------
// What the "Video" tab's boxes offer

std::vector<std::string> hardware_targets();
std::vector<std::string> output_formats();
std::vector<std::string> encoder_names();
std::vector<std::string> resolution_choices();
std::vector<std::string> framerate_choices();
// The "Speed" list before any encoder has been picked; it fits the default
// encoder.
std::vector<std::string> initial_speed_choices();

// What the "Audio" tab's boxes offer (the bit rates are audio_bitrate_options).
std::vector<std::string> audio_codec_choices();
std::vector<std::string> sample_rate_choices();
std::vector<std::string> audio_channel_choices();
std::vector<std::string> audio_volume_choices();
// The "Delay" box: every fifth second from 0 to 60.
std::vector<std::string> delay_choices();
// The "Delay" tab's stall box: minutes without progress before an encode is
// stopped, 0 for never.
std::vector<std::string> stall_minute_choices();
// The ends of the "CRF Quality" scale and of the "Max retries:" spin box.
inline constexpr int kLowestQuality = 16;
inline constexpr int kHighestQuality = 32;
inline constexpr int kMostRetries = 10;
// The longest "watch_settle_seconds": an hour.
inline constexpr int kLongestWatchSettle = 3600;
// The longest "rescan_every_minutes": a day.
inline constexpr int kLongestRescanMinutes = 1440;
// Beyond this many encodes at once a machine thrashes, whatever a settings
// file asks for; the window's spin box stops at the processor count.
inline constexpr int kMostSimultaneousEncodes = 64;

// ---------------------------------------------------------------------------
// The coupling

class PresetCoupling {
 public:
  // Makes the "Speed" box offer the given list; may be empty (headless use).
  using OfferSpeeds = std::function<void(const std::vector<std::string>&)>;

  // Installs nothing yet; the speed list is taken to be the initial one,
  // which is what the window was built with.
  PresetCoupling(EncoderSettings& settings, OfferSpeeds offer_speeds);
  // Removes every observer this object installed.
  ~PresetCoupling();
  PresetCoupling(const PresetCoupling&) = delete;
  PresetCoupling& operator=(const PresetCoupling&) = delete;

  // Installs the seven observers; calls none of them. A second call does
  // nothing.
  void setup_traces();

  // Applies the profile `video_preset` names; any other name changes nothing.
  void apply_video_preset();
  // Selects and applies the profile of the current hardware target.
  void update_encoder_from_hardware_target();
  // A hand change: the selection becomes "Custom" unless a profile is being
  // applied.
  void mark_custom_preset();
  // Offers the encoder's speeds; a speed it does not offer becomes its first.
  void update_available_presets(const std::string& encoder);
  // The "Encoder" box's pick, once the write and its observers are done.
  void on_encoder_change();

  // The list the "Speed" box currently offers.
  const std::vector<std::string>& offered_speeds() const { return offered_speeds_; }

  // Raised while a profile is being applied: the writes it makes are not
  // hand changes.
  bool suppress_custom_detection = false;

  // The six observers each application removes and installs again; zero
  // before setup_traces. Read them, never write them.
  SettingVar::ObserverId hardware_target_trace_id = 0;
  SettingVar::ObserverId output_format_trace_id = 0;
  SettingVar::ObserverId encoder_trace_id = 0;
  SettingVar::ObserverId resolution_trace_id = 0;
  SettingVar::ObserverId framerate_trace_id = 0;
  SettingVar::ObserverId preset_trace_id = 0;

 private:
  void remove_coupled_observers();
  void install_coupled_observers();

  EncoderSettings& settings_;
  OfferSpeeds offer_speeds_;
  std::vector<std::string> offered_speeds_;
  bool traces_installed_ = false;
  // Installed once and never removed until destruction.
  SettingVar::ObserverId video_preset_trace_id_ = 0;
};

}  // namespace qev
