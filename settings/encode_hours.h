#pragma once
// The hours of the day in which a run may encode: "Encode only between"
// {from} and {to} on the Delay tab, `encode_hours` ("22:00-07:00") in
// qev_batch. Times are local wall-clock minutes after midnight.

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace qev {

struct EncoderSettings;

// "HH:MM" (the hour may have one digit) from 00:00 to 23:59, as minutes
// after midnight.
std::optional<int> parse_clock_time(std::string_view text);
// Minutes after midnight as "HH:MM".
std::string clock_time_text(int minute_of_day);

struct EncodeHours {
  int from = 0;  // minutes after midnight, inside
  int to = 0;    // minutes after midnight, the first outside
  // From inclusive to exclusive; to before from wraps past midnight (22:00
  // to 07:00 is the night). from == to is the whole day: an empty window
  // would let no file ever start, which nobody asks for.
  bool contains(int minute_of_day) const;
  bool operator==(const EncodeHours&) const = default;
};

// "HH:MM-HH:MM"; a failure says what the text should look like.
Expected<EncodeHours> parse_encode_hours(std::string_view text);
std::string encode_hours_text(const EncodeHours& hours);

// What the settings ask for: nothing when the hours are off, or the hours;
// a failure when they are on and an entry holds no time.
Expected<std::optional<EncodeHours>> read_encode_hours(const EncoderSettings& settings);

}  // namespace qev
