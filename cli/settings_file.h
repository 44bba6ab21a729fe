#pragma once
// The headless front end's settings: the window's setting names and defaults,
// read from a JSON object (--settings FILE) and name=value pairs (--set), and
// written back as JSON (--print-settings).

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/encoder_settings.h"

namespace qev {

// A mistake in how the program was called; its text names the culprit.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SettingAssignments = std::vector<std::pair<std::string, std::string>>;

// The members of a JSON object file as (name, value text), in file order.
// Strings are taken as they are, numbers and booleans as their text. Throws
// UsageError naming the file, and the member where one is at fault.
SettingAssignments read_settings_file(const std::string& path);

// "name=value" (the value may hold further "=" and be empty).
std::pair<std::string, std::string> parse_assignment(std::string_view text);

// Applies the assignments over `settings` with the window's rules: a
// "video_preset" is applied first, as picking it in the window does, and the
// other settings given then win over what it set. Each value is checked
// against its setting's kind and, where the window offers a fixed list, the
// list. Throws UsageError naming the setting and the value.
void apply_settings(EncoderSettings& settings, const SettingAssignments& assignments);

// Every setting as one JSON object, in the record's order, typed by kind.
std::string settings_json(EncoderSettings& settings);

}  // namespace qev
