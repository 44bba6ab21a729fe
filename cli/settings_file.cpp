/*
 * Carries settings between text and EncoderSettings, in both directions. A JSON file or a
 * name=value argument is first only split into pairs of name and text; whether a name exists and
 * its value is allowed is decided later, in apply_settings. That function spells out the encode
 * hours, checks the pairs, then writes the profile and after it the other values. For a setting
 * given twice the later pair wins, so callers set precedence by the order of the list.
 * settings_json writes the settings in a form that the reading side takes back.
 */
#include "cli/settings_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/file_ops.h"
#include "base/text.h"
#include "settings/encode_hours.h"
#include "settings/presets.h"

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
  if (name == "audio_codec") return audio_codec_choices();
  if (name == "sample_rate") return sample_rate_choices();
  if (name == "audio_channels") return audio_channel_choices();
  if (name == "video_preset") {
    Choices names = offered_profile_names();
    // The coupling turns the profile to "Custom" once a setting departs from it, so printed
    // settings can hold this name and it has to be accepted when they are read back.
    names.emplace_back("Custom");
    return names;
  }
  return std::nullopt;
}

// What a profile writes into one of its settings, which the window then shows
// although its list may not offer it (the 480p profiles' 640x480).
std::optional<std::string> profile_value(const PresetProfile* profile, std::string_view name) {
  // No value means no exemption: an empty optional is unequal to every text, so checked_value then
  // goes by the offered list alone.
  if (profile == nullptr) return std::nullopt;
  if (name == "hardware_target") return std::string(hardware_target_of_profile(profile->name));
  if (name == "encoder") return std::string(profile->encoder);
  if (name == "resolution") return std::string(profile->resolution);
  if (name == "framerate") return std::string(profile->framerate);
  if (name == "output_format") return std::string(profile->output_format);
  return std::nullopt;
}

std::string listed(const Choices& choices) {
  std::string list;
  for (const std::string& c : choices) list += (list.empty() ? "" : ", ") + c;
  return list;
}

// from_chars stops at the first character that does not fit, so the end must be compared to refuse
// "12x" or "5.0". It also takes no leading blank or plus sign, and reports overflow as an error.
// "-5" is a valid number here; ranges are the caller's to check.
std::optional<long long> whole_number(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// from_chars also reads "inf" and "nan" as numbers, which is why the result must be tested for
// being finite. Text left over after the number is refused, as in whole_number.
std::optional<double> finite_number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The value as the setting stores it, or why not. Every value is one the
// window's control could have put there: the runs trust them (a negative
// volume inverts the audio and still passes the output check; a suffix with
// "/" writes outputs outside the tree).
Expected<std::string> checked_value(const SettingVar& setting, const std::string& value, const PresetProfile* profile) {
  const std::string& name = setting.name();
  // The caller supplies only what was expected; the name and the value are added here. The value
  // goes through printable_text because it can hold arbitrary characters from a file or an
  // argument.
  const auto refuse = [&](std::string_view expected) {
    return failure(fmt::format("setting {}: \"{}\" is not {}", name, printable_text(value), expected));
  };
  switch (setting.kind()) {
    case SettingKind::Integer: {
      const std::optional<long long> number = whole_number(value);
      const auto between = [&](long long low, long long high) {
        return fmt::format("a whole number from {} to {}", low, high);
      };
      if (name == "quality") {
        if (!number || *number < kLowestQuality || *number > kHighestQuality) {
          return refuse(between(kLowestQuality, kHighestQuality));
        }
      } else if (name == "max_retries") {
        if (!number || *number < 0 || *number > kMostRetries) return refuse(between(0, kMostRetries));
      } else if (name == "simultaneous_encodes") {
        if (!number || *number < 1 || *number > kMostSimultaneousEncodes) {
          return refuse(between(1, kMostSimultaneousEncodes));
        }
      } else if (name == "watch_settle_seconds") {
        if (!number || *number < 1 || *number > kLongestWatchSettle) return refuse(between(1, kLongestWatchSettle));
      } else if (name == "rescan_every_minutes") {
        if (!number || *number < 0 || *number > kLongestRescanMinutes) return refuse(between(0, kLongestRescanMinutes));
      } else if (name == "delay" || name == "stall_minutes") {
        // These two take only the listed numbers, not a range. The number is turned back into text
        // before the search, so "05" is looked up as "5".
        const Choices offered = name == "delay" ? delay_choices() : stall_minute_choices();
        if (!number || std::find(offered.begin(), offered.end(), std::to_string(*number)) == offered.end()) {
          return refuse("one of: " + listed(offered));
        }
      } else if (!number) {
        return refuse("a whole number");
      }
      // The number is stored in its plain spelling, "007" as "7", so that apply_settings can tell
      // by comparing texts whether a setting already holds it.
      return std::to_string(*number);
    }
    case SettingKind::Real: {
      const std::optional<double> number = finite_number(value);
      if (!number) return refuse("a number");
      // Other real settings keep the text as it was given, once it is known to be a finite number.
      if (name != "audio_volume") return value;
      // Compared as numbers, so "1" and 1.0 from a JSON file are the list's "1.0".
      for (const std::string& offered : audio_volume_choices()) {
        // `number` holds a value by now, so an offered text that is not a number cannot match it.
        if (finite_number(offered) == number) return offered;
      }
      return refuse("one of: " + listed(audio_volume_choices()));
    }
    case SettingKind::Boolean:
      // JSON booleans arrive as "true" and "false"; both spellings are stored as "1" and "0". The
      // match is exact, so "True" is refused.
      if (value == "true" || value == "1") return "1";
      if (value == "false" || value == "0") return "0";
      return refuse("true or false");
    // The other kinds return inside the switch, so the checks below it see text settings only.
    case SettingKind::Text:
      break;
  }
  if ((name == "encode_hours_from" || name == "encode_hours_to") && !parse_clock_time(value)) {
    return refuse("a time of day as HH:MM, from 00:00 to 23:59");
  }
  if (is_name_suffix_setting(name) && !fits_in_a_name(value)) {
    return refuse("a name suffix: it cannot hold \"/\" or NUL");
  }
  // A value outside the list still passes when the profile given in the same assignments writes
  // exactly that value. A setting without a list skips the test and takes the text as it is.
  if (const auto choices = choices_for(name); choices &&
                                              std::find(choices->begin(), choices->end(), value) == choices->end() &&
                                              profile_value(profile, name) != value) {
    return refuse("one of: " + listed(*choices));
  }
  return value;
}

}  // namespace

// The pairs keep the order of the file. Names are not looked up here, so an unknown one is refused
// only by apply_settings.
Expected<SettingAssignments> read_settings_file(const std::string& path) {
  const Expected<std::string> read = read_regular_file(path);
  if (!read) return failure(fmt::format("cannot read the settings file {}: {}", path, read.error()));
  const std::string& text = *read;
  nlohmann::ordered_json object;
  // The parser's words name the place or the culprit ("number overflow
  // parsing '1e400'"); its own prefix names only itself.
  const auto parser_words = [](const nlohmann::json::exception& e) {
    // The library's messages begin with a bracketed tag, such as "[json.exception.parse_error.101]
    // ", so the useful words start two characters after the first "]".
    const std::string_view what = e.what();
    return printable_text(what.substr(what.find(']') + 2));
  };
  // parse_error derives from the library's exception type, so it has to be caught first. A number
  // too large for a double is reported as another derived type and reaches the second handler.
  try {
    object = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return failure(fmt::format("the settings file {} does not hold a JSON object: {}", path, parser_words(e)));
  } catch (const nlohmann::json::exception& e) {
    return failure(fmt::format("the settings file {} holds a number no setting can take: {}", path, parser_words(e)));
  }
  // A lone number or an array is valid JSON too and parses without an error, but has no setting
  // names.
  if (!object.is_object()) return failure(fmt::format("the settings file {} does not hold a JSON object", path));
  SettingAssignments out;
  for (const auto& [name, value] : object.items()) {
    if (value.is_string()) {
      // get gives the bare text, where dump would add quotes and escapes.
      out.emplace_back(name, value.get<std::string>());
    } else if (value.is_number() || value.is_boolean()) {
      // dump gives the text that checked_value expects: 5 becomes "5" and true becomes "true". A
      // 5.0 stays "5.0", which an integer setting refuses.
      out.emplace_back(name, value.dump());
    } else {
      return failure(fmt::format("the settings file {}: {} must be a text, a number or true/false", path, name));
    }
  }
  return out;
}

// Only the first "=" separates, so "a=b=c" gives the name "a" and the value "b=c". An empty value
// is allowed, as in "a=", but an empty name is not.
Expected<std::pair<std::string, std::string>> parse_assignment(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return failure(fmt::format("--set wants name=value, not \"{}\"", text));
  return std::pair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

namespace {

// qev_batch's "encode_hours" ("22:00-07:00", empty: every hour) as the
// window's three settings behind "Encode only between".
Expected<SettingAssignments> with_encode_hours_spelt_out(const SettingAssignments& given) {
  SettingAssignments out;
  for (const auto& [name, value] : given) {
    if (name != kEncodeHoursSetting) {
      out.emplace_back(name, value);
      continue;
    }
    // Empty hours only switch the limit off; the from and to times keep what they held.
    if (value.empty()) {
      out.emplace_back("encode_hours_on", "0");
      continue;
    }
    const Expected<EncodeHours> hours = parse_encode_hours(value);
    if (!hours) return failure("setting encode_hours: " + hours.error());
    // The three take the place of the one in the list, so a later assignment to any of them still
    // overrides it. They then pass through checked_value like the rest.
    out.emplace_back("encode_hours_on", "1");
    out.emplace_back("encode_hours_from", clock_time_text(hours->from));
    out.emplace_back("encode_hours_to", clock_time_text(hours->to));
  }
  return out;
}

}  // namespace

Expected<void> apply_settings(EncoderSettings& settings, const SettingAssignments& assignments) {
  const Expected<SettingAssignments> spelt_out = with_encode_hours_spelt_out(assignments);
  if (!spelt_out) return failure(spelt_out.error());
  const SettingAssignments& given = *spelt_out;
  // Every value is checked before any is set: a bad one changes nothing.
  // The profile is applied first, so what it writes is allowed beside it.
  const PresetProfile* profile = nullptr;
  // There is no break, so the last video_preset given decides, the same one that remains after the
  // writes below.
  for (const auto& [name, value] : given) {
    if (name == "video_preset") profile = find_preset_profile(value);
  }
  // Holds the checked spelling of each value, in the order given. The pointers refer to settings
  // inside `settings`.
  std::vector<std::pair<SettingVar*, std::string>> checked;
  for (const auto& [name, value] : given) {
    SettingVar* setting = settings.find(name);
    if (setting == nullptr) return failure("unknown setting: " + name);
    Expected<std::string> stored = checked_value(*setting, value, profile);
    if (!stored) return failure(stored.error());
    checked.emplace_back(setting, std::move(*stored));
  }
  // The window's coupling: a profile fills five settings; a setting changed
  // by hand afterwards wins and turns the profile back to "Custom".
  PresetCoupling coupling(settings, [](const std::vector<std::string>&) {});
  // The traces must be in place before the first write, since they are what makes a profile fill
  // its settings.
  coupling.setup_traces();
  // The profile goes first wherever it stands in the list: with a resolution given before
  // video_preset, the profile fills its own resolution and the given one is then written over it.
  for (const auto& [setting, value] : checked) {
    if (setting == &settings.video_preset) setting->set_text(value);
  }
  // Writing a value a setting already holds changes nothing, so a printed
  // set of settings reads back with its profile intact.
  for (const auto& [setting, value] : checked) {
    if (setting != &settings.video_preset && setting->text() != value) setting->set_text(value);
  }
  // Which speeds exist depends on the encoder, and a profile or an assignment may just have
  // changed that. The pair is therefore judged on the settings as they stand after the writes.
  const std::string speed = settings.preset.get();
  const std::vector<std::string> speeds = encoder_presets(settings.encoder.get());
  if (std::find(speeds.begin(), speeds.end(), speed) == speeds.end()) {
    std::string list;
    for (const std::string& s : speeds) list += (list.empty() ? "" : ", ") + s;
    return failure(
        fmt::format("setting preset: \"{}\" is not a speed of {} (one of: {})", speed, settings.encoder.get(), list));
  }
  return {};
}

// Each value is written in the JSON type of its setting's kind, under the names that
// read_settings_file and apply_settings take.
std::string settings_json(EncoderSettings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (SettingVar* setting : settings.all()) {
    // The three behind "Encode only between" are one "encode_hours" here.
    if (setting == &settings.encode_hours_on) {
      // There are two layers: the outer tells whether the hours could be read, the inner whether
      // there are any. Without both, the text is empty, which apply_settings takes as
      // encode_hours_on "0".
      const Expected<std::optional<EncodeHours>> hours = read_encode_hours(settings);
      out[std::string(kEncodeHoursSetting)] = hours && *hours ? encode_hours_text(**hours) : "";
      continue;
    }
    if (setting == &settings.encode_hours_from || setting == &settings.encode_hours_to) continue;
    const std::string text = setting->text();
    switch (setting->kind()) {
      case SettingKind::Integer:
        // Text that does not parse as a number is written as it stands, so the setting still
        // appears in the output.
        if (const std::optional<long long> number = whole_number(text)) {
          out[setting->name()] = *number;
        } else {
          out[setting->name()] = text;
        }
        break;
      case SettingKind::Real:
        if (const std::optional<double> number = finite_number(text)) {
          out[setting->name()] = *number;
        } else {
          out[setting->name()] = text;
        }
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
