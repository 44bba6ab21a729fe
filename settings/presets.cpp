/*
 * Holds the table of video profiles and the value lists of the boxes, and keeps the video settings
 * consistent with each other through write observers. A write to `video_preset` looks its name up
 * in the table and copies the profile into the settings; a write to `hardware_target` first picks
 * a profile name and then takes the same path. Writes to the other five coupled settings end in
 * mark_custom_preset. So that a profile's own writes are not taken for hand changes, the coupled
 * observers are removed and a flag is raised while it is applied. setup_traces comes before the
 * first application, since each application ends by installing the coupled observers.
 */
#include "settings/presets.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

namespace qev {
namespace {

// Every profile shares the frame rate and the container; only the family
// (encoder) and the size (resolution) vary. 480p is 640x480 on purpose,
// although the "Resolution" box offers 854x480.
constexpr std::array<PresetProfile, 42> kProfiles{{
    {"CPU 480p", "libx265", "640x480", "30", "mp4"},
    {"CPU 720p", "libx265", "1280x720", "30", "mp4"},
    {"CPU 1080p", "libx265", "1920x1080", "30", "mp4"},
    {"CPU 1440p", "libx265", "2560x1440", "30", "mp4"},
    {"CPU 4K", "libx265", "3840x2160", "30", "mp4"},
    {"CPU 5K", "libx265", "5120x2880", "30", "mp4"},
    {"CPU 8K", "libx265", "7680x4320", "30", "mp4"},

    {"Nvidia GPU 480p", "hevc_nvenc", "640x480", "30", "mp4"},
    {"Nvidia GPU 720p", "hevc_nvenc", "1280x720", "30", "mp4"},
    {"Nvidia GPU 1080p", "hevc_nvenc", "1920x1080", "30", "mp4"},
    {"Nvidia GPU 1440p", "hevc_nvenc", "2560x1440", "30", "mp4"},
    {"Nvidia GPU 4K", "hevc_nvenc", "3840x2160", "30", "mp4"},
    {"Nvidia GPU 5K", "hevc_nvenc", "5120x2880", "30", "mp4"},
    {"Nvidia GPU 8K", "hevc_nvenc", "7680x4320", "30", "mp4"},

    {"Nvidia GPU 480p H264", "h264_nvenc", "640x480", "30", "mp4"},
    {"Nvidia GPU 720p H264", "h264_nvenc", "1280x720", "30", "mp4"},
    {"Nvidia GPU 1080p H264", "h264_nvenc", "1920x1080", "30", "mp4"},
    {"Nvidia GPU 1440p H264", "h264_nvenc", "2560x1440", "30", "mp4"},
    {"Nvidia GPU 4K H264", "h264_nvenc", "3840x2160", "30", "mp4"},
    {"Nvidia GPU 5K H264", "h264_nvenc", "5120x2880", "30", "mp4"},
    {"Nvidia GPU 8K H264", "h264_nvenc", "7680x4320", "30", "mp4"},

    {"AMD GPU 480p", "hevc_vaapi", "640x480", "30", "mp4"},
    {"AMD GPU 720p", "hevc_vaapi", "1280x720", "30", "mp4"},
    {"AMD GPU 1080p", "hevc_vaapi", "1920x1080", "30", "mp4"},
    {"AMD GPU 1440p", "hevc_vaapi", "2560x1440", "30", "mp4"},
    {"AMD GPU 4K", "hevc_vaapi", "3840x2160", "30", "mp4"},
    {"AMD GPU 5K", "hevc_vaapi", "5120x2880", "30", "mp4"},
    {"AMD GPU 8K", "hevc_vaapi", "7680x4320", "30", "mp4"},

    {"AMD GPU 480p H264", "h264_vaapi", "640x480", "30", "mp4"},
    {"AMD GPU 720p H264", "h264_vaapi", "1280x720", "30", "mp4"},
    {"AMD GPU 1080p H264", "h264_vaapi", "1920x1080", "30", "mp4"},
    {"AMD GPU 1440p H264", "h264_vaapi", "2560x1440", "30", "mp4"},
    {"AMD GPU 4K H264", "h264_vaapi", "3840x2160", "30", "mp4"},
    {"AMD GPU 5K H264", "h264_vaapi", "5120x2880", "30", "mp4"},
    {"AMD GPU 8K H264", "h264_vaapi", "7680x4320", "30", "mp4"},

    {"Intel QSV 480p", "hevc_qsv", "640x480", "30", "mp4"},
    {"Intel QSV 720p", "hevc_qsv", "1280x720", "30", "mp4"},
    {"Intel QSV 1080p", "hevc_qsv", "1920x1080", "30", "mp4"},
    {"Intel QSV 1440p", "hevc_qsv", "2560x1440", "30", "mp4"},
    {"Intel QSV 4K", "hevc_qsv", "3840x2160", "30", "mp4"},
    {"Intel QSV 5K", "hevc_qsv", "5120x2880", "30", "mp4"},
    {"Intel QSV 8K", "hevc_qsv", "7680x4320", "30", "mp4"},
}};

// Joined with a size and a space these must give names that stand in kProfiles, such as "Intel
// QSV" and "4K" for "Intel QSV 4K"; a name not in the table would be offered but apply nothing.
constexpr std::string_view kOfferedFamilies[] = {"CPU", "Nvidia GPU", "AMD GPU", "Intel QSV"};
constexpr std::string_view kSizes[] = {"480p", "720p", "1080p", "1440p", "4K", "5K", "8K"};

// The keys are hardware targets, not profile families: the target "Intel GPU" leads to a profile
// whose name starts with "Intel QSV". Each profile named here must exist in kProfiles.
constexpr std::pair<std::string_view, std::string_view> kTargetProfiles[] = {
    {"CPU", "CPU 1080p"},
    {"Nvidia GPU", "Nvidia GPU 1080p"},
    {"AMD GPU", "AMD GPU 1080p"},
    {"Intel GPU", "Intel QSV 1080p"},
};

// In this and the following lists the first entry has a second role: update_available_presets
// falls back to it when the current speed is not in the list. Reordering a list therefore changes
// which speed is chosen.
constexpr std::string_view kX26xSpeeds[] = {"ultrafast", "superfast", "veryfast", "faster",  "fast",
                                            "medium",    "slow",      "slower",   "veryslow"};
constexpr std::string_view kH264NvencSpeeds[] = {"slow", "medium", "fast", "hp",      "hq",
                                                 "ll",   "llhq",   "llhp", "lossless"};
constexpr std::string_view kHevcNvencSpeeds[] = {"slow", "medium", "fast", "p1", "p4", "p7", "lossless"};
constexpr std::string_view kVaapiSpeeds[] = {"speed", "balanced", "quality"};
constexpr std::string_view kQsvSpeeds[] = {"veryslow", "slower", "slow", "medium", "fast", "faster", "veryfast"};

// Only views the arrays above, so those must have static storage.
struct SpeedList {
  std::string_view encoder;
  std::span<const std::string_view> speeds;
};

constexpr SpeedList kSpeedLists[] = {
    {"libx264", kX26xSpeeds},         {"libx265", kX26xSpeeds},     {"h264_nvenc", kH264NvencSpeeds},
    {"hevc_nvenc", kHevcNvencSpeeds}, {"h264_vaapi", kVaapiSpeeds}, {"hevc_vaapi", kVaapiSpeeds},
    {"h264_qsv", kQsvSpeeds},         {"hevc_qsv", kQsvSpeeds},
};

std::vector<std::string> strings(std::span<const std::string_view> words) {
  return std::vector<std::string>(words.begin(), words.end());
}

// Needed beside the span overload because a braced list of literals does not convert to a span.
std::vector<std::string> strings(std::initializer_list<std::string_view> words) {
  return std::vector<std::string>(words.begin(), words.end());
}

}  // namespace

std::span<const PresetProfile> preset_profiles() { return kProfiles; }

// The pointer leads into the constant table and stays valid for the whole run of the program.
const PresetProfile* find_preset_profile(std::string_view name) {
  const auto* const it =
      std::find_if(kProfiles.begin(), kProfiles.end(), [&](const PresetProfile& p) { return p.name == name; });
  return it == kProfiles.end() ? nullptr : &*it;
}

// Gives 29 names: "Custom" and four families of seven sizes, from "CPU 480p" to "Intel QSV 8K".
std::vector<std::string> offered_profile_names() {
  std::vector<std::string> names{std::string(kCustomProfile)};
  for (const std::string_view family : kOfferedFamilies) {
    for (const std::string_view size : kSizes) names.push_back(std::string(family) + " " + std::string(size));
  }
  return names;
}

// Searches for the maker anywhere in the name, so "Nvidia GPU 720p H264" gives "Nvidia GPU" and
// "Intel QSV 4K" gives "Intel GPU". The results must be spelled as in hardware_targets(), since
// they are written to that setting.
std::string_view hardware_target_of_profile(std::string_view profile_name) {
  if (profile_name.find("Nvidia") != std::string_view::npos) return "Nvidia GPU";
  if (profile_name.find("AMD") != std::string_view::npos) return "AMD GPU";
  if (profile_name.find("Intel") != std::string_view::npos) return "Intel GPU";
  return "CPU";
}

std::optional<std::string_view> target_profile_of(std::string_view hardware_target) {
  for (const auto& [target, profile] : kTargetProfiles) {
    if (target == hardware_target) return profile;
  }
  return std::nullopt;
}

std::vector<std::string> encoder_presets(std::string_view encoder) {
  for (const SpeedList& list : kSpeedLists) {
    if (list.encoder == encoder) return strings(list.speeds);
  }
  // The result is never empty, which update_available_presets relies on when it takes the first
  // entry.
  return {"medium"};
}

// Each text here has its key in kTargetProfiles; a target without one would change no other
// setting when picked.
std::vector<std::string> hardware_targets() { return strings({"CPU", "Nvidia GPU", "AMD GPU", "Intel GPU"}); }

std::vector<std::string> output_formats() { return strings({"mp4", "mkv", "webm", "mov", "avi", "flv"}); }

std::vector<std::string> encoder_names() {
  return strings(
      {"libx264", "libx265", "h264_nvenc", "hevc_nvenc", "h264_vaapi", "hevc_vaapi", "h264_qsv", "hevc_qsv"});
}

// The first entry must equal kOriginal, since unless_original recognises "keep the source's" by
// that exact text. The same holds for the frame rates below.
std::vector<std::string> resolution_choices() {
  return strings({"Original", "7680x4320", "5120x2880", "3840x2160", "2560x1600", "2560x1440", "1920x1080", "1280x720",
                  "854x480"});
}

std::vector<std::string> framerate_choices() {
  return strings({"Original", "60", "59.94", "50", "30", "29.97", "25", "24"});
}

std::vector<std::string> initial_speed_choices() { return strings(kX26xSpeeds); }

std::vector<std::string> audio_codec_choices() { return strings({"aac", "mp3", "opus", "copy"}); }

std::vector<std::string> sample_rate_choices() { return strings({"44100", "48000", "96000"}); }

std::vector<std::string> audio_channel_choices() { return strings({"1", "2", "6"}); }

std::vector<std::string> audio_volume_choices() {
  return strings({"0.1", "0.25", "0.5", "0.75", "1.0", "1.25", "1.5", "1.75", "2.0"});
}

std::vector<std::string> delay_choices() {
  std::vector<std::string> values;
  // Both ends are included, which makes 13 values: 0, 5, 10 and so on up to 60.
  for (int seconds = 0; seconds <= 60; seconds += 5) values.push_back(std::to_string(seconds));
  return values;
}

std::vector<std::string> stall_minute_choices() { return strings({"0", "5", "10", "15", "30", "60"}); }

// ---------------------------------------------------------------------------

PresetCoupling::PresetCoupling(EncoderSettings& settings, OfferSpeeds offer_speeds)
    : settings_(settings), offer_speeds_(std::move(offer_speeds)), offered_speeds_(initial_speed_choices()) {}

// The observers capture this object, so they must be gone before it is. The settings are held by
// reference and must outlive it.
PresetCoupling::~PresetCoupling() {
  if (!traces_installed_) return;
  settings_.video_preset.remove_write_observer(video_preset_trace_id_);
  remove_coupled_observers();
}

void PresetCoupling::setup_traces() {
  if (traces_installed_) return;
  traces_installed_ = true;
  // Kept apart from the other six because it stays in place while a profile is applied;
  // apply_video_preset often runs inside it.
  video_preset_trace_id_ = settings_.video_preset.add_write_observer([this] { apply_video_preset(); });
  install_coupled_observers();
}

// Relies on the ids stored by the last installation and leaves them as they are, so an
// installation has to follow unless the object is being destroyed.
void PresetCoupling::remove_coupled_observers() {
  settings_.hardware_target.remove_write_observer(hardware_target_trace_id);
  settings_.encoder.remove_write_observer(encoder_trace_id);
  settings_.resolution.remove_write_observer(resolution_trace_id);
  settings_.framerate.remove_write_observer(framerate_trace_id);
  settings_.output_format.remove_write_observer(output_format_trace_id);
  settings_.preset.remove_write_observer(preset_trace_id);
}

// Overwrites the stored ids. Called without a removal before it, it would lose the old ids and
// leave those observers attached for good.
void PresetCoupling::install_coupled_observers() {
  hardware_target_trace_id =
      settings_.hardware_target.add_write_observer([this] { update_encoder_from_hardware_target(); });
  output_format_trace_id = settings_.output_format.add_write_observer([this] { mark_custom_preset(); });
  encoder_trace_id = settings_.encoder.add_write_observer([this] { mark_custom_preset(); });
  resolution_trace_id = settings_.resolution.add_write_observer([this] { mark_custom_preset(); });
  framerate_trace_id = settings_.framerate.add_write_observer([this] { mark_custom_preset(); });
  preset_trace_id = settings_.preset.add_write_observer([this] { mark_custom_preset(); });
}

// For "Nvidia GPU 4K" this writes the target "Nvidia GPU", hevc_nvenc, 3840x2160, 30 and mp4, then
// adjusts the speed: "medium" stays, while "veryfast" is not offered for that encoder and becomes
// "slow".
void PresetCoupling::apply_video_preset() {
  const std::string name = settings_.video_preset.text();
  const PresetProfile* profile = find_preset_profile(name);
  // "Custom" ends here, before the flag or an observer is touched, so selecting it keeps the
  // current values.
  if (profile == nullptr) return;
  const std::string_view target = hardware_target_of_profile(name);

  suppress_custom_detection = true;
  // With the coupled observers off, the profile's own writes set nothing off;
  // above all the hardware target's, which would otherwise replace this
  // profile by the target's 1080p one.
  remove_coupled_observers();
  try {
    settings_.hardware_target.set_text(std::string(target));
    settings_.encoder.set_text(std::string(profile->encoder));
    settings_.resolution.set_text(std::string(profile->resolution));
    settings_.framerate.set_text(std::string(profile->framerate));
    settings_.output_format.set_text(std::string(profile->output_format));
    // May write the speed, so it belongs in the stretch where the speed's observer is off.
    update_available_presets(std::string(profile->encoder));
  } catch (...) {
    // A failing view must not leave the boxes uncoupled for the rest of the session.
    install_coupled_observers();
    suppress_custom_detection = false;
    // The caller still sees the failure. Settings written before it keep their new values.
    throw;
  }
  install_coupled_observers();
  // Run as the observer of `video_preset` this write calls nothing; called
  // directly it applies the same profile once more.
  settings_.video_preset.set_text(name);
  // This is a plain flag, not a counter: an application nested in the write above has already
  // lowered it, so no write that needs the flag may be added after that one.
  suppress_custom_detection = false;
}

// Picking "AMD GPU" selects "AMD GPU 1080p", which sets hevc_vaapi and 1920x1080, and turns a
// speed of "fast" into "speed". When this runs as the hardware target's observer, the application
// removes and reinstalls that very observer while it is running.
void PresetCoupling::update_encoder_from_hardware_target() {
  const std::optional<std::string_view> profile = target_profile_of(settings_.hardware_target.text());
  if (!profile) return;
  suppress_custom_detection = true;
  settings_.video_preset.set_text(std::string(*profile));
  // The write above applies the profile only if `video_preset` is not busy
  // with its own observer; applying here as well makes the result the same
  // either way.
  apply_video_preset();
  // Needed although apply_video_preset lowers the flag itself: for a name missing from the table
  // it returns early and would leave the flag raised.
  suppress_custom_detection = false;
}

void PresetCoupling::mark_custom_preset() {
  if (suppress_custom_detection) return;
  // Writing "Custom" runs apply_video_preset through the observer, which finds no such profile and
  // stops, so the value just set by hand stays. The comparison spares a write when the selection
  // is "Custom" already.
  if (settings_.video_preset.text() != kCustomProfile) settings_.video_preset.set_text(std::string(kCustomProfile));
}

// Stores and offers the new list before it touches the speed, so the box already knows the value
// that may be written. A speed found in both lists is kept: going from libx265 to hevc_qsv leaves
// "fast" alone, while "ultrafast" becomes "veryslow".
void PresetCoupling::update_available_presets(const std::string& encoder) {
  offered_speeds_ = encoder_presets(encoder);
  // Calling an empty std::function throws, so use without a window skips this step.
  if (offer_speeds_) offer_speeds_(offered_speeds_);
  const std::string current = settings_.preset.text();
  if (std::find(offered_speeds_.begin(), offered_speeds_.end(), current) == offered_speeds_.end()) {
    settings_.preset.set_text(offered_speeds_.front());
  }
}

// The encoder's write observer only marks the selection as "Custom"; the speeds are replaced here.
// Code that writes the encoder setting itself has to call update_available_presets too, as
// apply_video_preset does.
void PresetCoupling::on_encoder_change() { update_available_presets(settings_.encoder.text()); }

}  // namespace qev
