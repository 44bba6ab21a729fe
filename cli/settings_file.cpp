#include "cli/settings_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/file_ops.h"
#include "ui/presets.h"

namespace qev {
namespace {

using Choices = std::vector<std::string>;

// The fixed lists the window offers; a setting not named here takes any text.
std::optional<Choices> choices_for(std::string_view name) {
  if (name == "hardware_target") return hardware_targets();
  if (name == "output_format") return output_formats();
  if (name == "encoder") return encoder_names();
  if (name == "resolution") return resolution_choices();
  if (name == "framerate") return framerate_choices();
  if (name == "subtitle_mode") return Choices{"none", "remove", "embed", "burn"};
  if (name == "audio_bitrate") return Choices(audio_bitrate_options.begin(), audio_bitrate_options.end());
  if (name == "video_preset") {
    Choices names = offered_profile_names();
    names.emplace_back("Custom");
    return names;
  }
  return std::nullopt;
}

bool whole_number(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

bool real_number(const std::string& text) {
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size();
}

// The value as the setting stores it, or UsageError.
std::string checked_value(const SettingVar& setting, const std::string& value) {
  const auto refuse = [&](std::string_view expected) -> std::string {
    throw UsageError(fmt::format("setting {}: \"{}\" is not {}", setting.name(), value, expected));
  };
  switch (setting.kind()) {
    case SettingKind::Integer:
      return whole_number(value) ? value : refuse("a whole number");
    case SettingKind::Real:
      return real_number(value) ? value : refuse("a number");
    case SettingKind::Boolean:
      if (value == "true" || value == "1") return "1";
      if (value == "false" || value == "0") return "0";
      return refuse("true or false");
    case SettingKind::Text:
      break;
  }
  if (const auto choices = choices_for(setting.name());
      choices && std::find(choices->begin(), choices->end(), value) == choices->end()) {
    std::string list;
    for (const std::string& c : *choices) list += (list.empty() ? "" : ", ") + c;
    refuse("one of: " + list);
  }
  return value;
}

SettingVar& setting_named(EncoderSettings& settings, const std::string& name) {
  SettingVar* setting = settings.find(name);
  if (setting == nullptr) throw UsageError("unknown setting: " + name);
  return *setting;
}

}  // namespace

SettingAssignments read_settings_file(const std::string& path) {
  std::string text;
  try {
    text = read_regular_file(path);
  } catch (const std::exception& e) {
    throw UsageError(fmt::format("cannot read the settings file {}: {}", path, e.what()));
  }
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    throw UsageError(fmt::format("the settings file {} does not hold a JSON object", path));
  }
  SettingAssignments out;
  for (const auto& [name, value] : object.items()) {
    if (value.is_string()) {
      out.emplace_back(name, value.get<std::string>());
    } else if (value.is_number() || value.is_boolean()) {
      out.emplace_back(name, value.dump());
    } else {
      throw UsageError(fmt::format("the settings file {}: {} must be a text, a number or true/false", path, name));
    }
  }
  return out;
}

std::pair<std::string, std::string> parse_assignment(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0)
    throw UsageError(fmt::format("--set wants name=value, not \"{}\"", text));
  return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

void apply_settings(EncoderSettings& settings, const SettingAssignments& assignments) {
  // Every value is checked before any is set: a bad one changes nothing.
  std::vector<std::pair<SettingVar*, std::string>> checked;
  for (const auto& [name, value] : assignments) {
    SettingVar& setting = setting_named(settings, name);
    checked.emplace_back(&setting, checked_value(setting, value));
  }
  // The window's coupling: a profile fills five settings; a setting changed
  // by hand afterwards wins and turns the profile back to "Custom".
  PresetCoupling coupling(settings, [](const std::vector<std::string>&) {});
  coupling.setup_traces();
  for (const auto& [setting, value] : checked) {
    if (setting == &settings.video_preset) setting->set_text(value);
  }
  // Writing a value a setting already holds changes nothing, so a printed
  // set of settings reads back with its profile intact.
  for (const auto& [setting, value] : checked) {
    if (setting != &settings.video_preset && setting->text() != value) setting->set_text(value);
  }
  const std::string speed = settings.preset.get();
  const std::vector<std::string> speeds = encoder_presets(settings.encoder.get());
  if (std::find(speeds.begin(), speeds.end(), speed) == speeds.end()) {
    std::string list;
    for (const std::string& s : speeds) list += (list.empty() ? "" : ", ") + s;
    throw UsageError(
        fmt::format("setting preset: \"{}\" is not a speed of {} (one of: {})", speed, settings.encoder.get(), list));
  }
}

std::string settings_json(EncoderSettings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (SettingVar* setting : settings.all()) {
    const std::string text = setting->text();
    switch (setting->kind()) {
      case SettingKind::Integer:
        out[setting->name()] =
            whole_number(text) ? nlohmann::ordered_json(std::stoll(text)) : nlohmann::ordered_json(text);
        break;
      case SettingKind::Real:
        out[setting->name()] = real_number(text) ? nlohmann::ordered_json(std::strtod(text.c_str(), nullptr))
                                                 : nlohmann::ordered_json(text);
        break;
      case SettingKind::Boolean:
        out[setting->name()] = text == "1" || text == "true";
        break;
      case SettingKind::Text:
        out[setting->name()] = text;
        break;
    }
  }
  return out.dump(2);
}

}  // namespace qev
