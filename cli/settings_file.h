#pragma once
// The headless front end's settings: the window's setting names and defaults,
// read from a JSON object (--settings FILE) and name=value pairs (--set), and
// written back as JSON (--print-settings).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "settings/encoder_settings.h"

namespace qev {

// A failure below is a mistake in how the program was called; its reason
// names the culprit.

using SettingAssignments = std::vector<std::pair<std::string, std::string>>;

// The encoding hours as one setting, "22:00-07:00", or "" for every hour;
// the window's "encode_hours_on", "encode_hours_from" and "encode_hours_to".
inline constexpr std::string_view kEncodeHoursSetting = "encode_hours";

// The members of a JSON object file as (name, value text), in file order.
// Strings are taken as they are, numbers and booleans as their text. Fails
// naming the file, and the member where one is at fault.
Expected<SettingAssignments> read_settings_file(const std::string& path);

// "name=value" (the value may hold further "=" and be empty).
Expected<std::pair<std::string, std::string>> parse_assignment(std::string_view text);

// Applies the assignments over `settings` with the window's rules: a
// "video_preset" is applied first, as picking it in the window does, and the
// other settings given then win over what it set. Each value is checked
// against its setting's kind and, where the window offers a fixed list, the
// list. Fails naming the setting and the value. "encode_hours" stands for
// the three settings of the encoding hours.
Expected<void> apply_settings(EncoderSettings& settings, const SettingAssignments& assignments);

// Every setting as one JSON object, in the record's order, typed by kind.
std::string settings_json(EncoderSettings& settings);

}  // namespace qev
