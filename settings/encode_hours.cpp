/*
 * Converts daily encoding hours between text and minutes since midnight, and tells whether a
 * minute falls inside them. Both readers, one for a single text and one for the settings, rely on
 * the same strict clock parser and return a failure with a message when it rejects a time. A range
 * may run past midnight.
 */
#include "settings/encode_hours.h"

#include <fmt/format.h>

#include "base/text.h"
#include "settings/encoder_settings.h"

namespace qev {
namespace {

constexpr int kMinutesPerDay = 24 * 60;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int> parse_clock_time(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Allows one or two hour digits and exactly two minute digits: "7:05" has its colon at 1 and
  // length 4, and becomes 7 * 60 + 5 = 425. The short length also rules out overflow.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A second colon fails here too, as only the first is exempt.
    if (i != colon && !is_digit(text[i])) return std::nullopt;
  }
  int hour = 0;
  for (std::size_t i = 0; i < colon; ++i) hour = hour * 10 + (text[i] - '0');
  const int minute = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

std::string clock_time_text(int minute_of_day) {
  // The remainder of a negative number is negative in C++, hence the added day: -30 becomes 1410,
  // "23:30", and 1500 becomes 60, "01:00".
  const int minute = ((minute_of_day % kMinutesPerDay) + kMinutesPerDay) % kMinutesPerDay;
  return fmt::format("{:02}:{:02}", minute / 60, minute % 60);
}

// The start belongs to the range and the end does not; equal times mean the whole day. 22:00-07:00
// is 1320 to 420 and takes the last branch: 1380 and 419 are inside, 420 is not. The argument is
// not wrapped, so it must be 0 to 1439.
bool EncodeHours::contains(int minute_of_day) const {
  if (from == to) return true;
  if (from < to) return minute_of_day >= from && minute_of_day < to;
  return minute_of_day >= from || minute_of_day < to;
}

Expected<EncodeHours> parse_encode_hours(std::string_view text) {
  const std::size_t dash = text.find('-');
  const auto refuse = [&] {
    return failure(
        fmt::format("\"{}\" are no encoding hours: give them as HH:MM-HH:MM from 00:00 to 23:59, such as "
                    "22:00-07:00, or nothing for every hour",
                    printable_text(text)));
  };
  if (dash == std::string_view::npos) return refuse();
  const std::optional<int> from = parse_clock_time(text.substr(0, dash));
  // A second dash ends up in this part and is refused, as are spaces around the dash.
  const std::optional<int> to = parse_clock_time(text.substr(dash + 1));
  if (!from || !to) return refuse();
  return EncodeHours{*from, *to};
}

std::string encode_hours_text(const EncodeHours& hours) {
  return clock_time_text(hours.from) + "-" + clock_time_text(hours.to);
}

Expected<std::optional<EncodeHours>> read_encode_hours(const EncoderSettings& settings) {
  bool on = false;
  try {
    on = settings.encode_hours_on.get();
  } catch (const SettingConversionError& e) {
    return failure(e.what());
  }
  // An empty optional is a success meaning no restriction. The two times are not looked at then,
  // so unreadable ones do no harm while the setting is off.
  if (!on) return std::optional<EncodeHours>{};
  const std::string from_text = settings.encode_hours_from.get();
  const std::string to_text = settings.encode_hours_to.get();
  const std::optional<int> from = parse_clock_time(from_text);
  const std::optional<int> to = parse_clock_time(to_text);
  if (!from || !to) {
    return failure(fmt::format("\"{}\" to \"{}\" are no times of day (HH:MM, from 00:00 to 23:59)",
                               printable_text(from_text), printable_text(to_text)));
  }
  return std::optional<EncodeHours>{EncodeHours{*from, *to}};
}

}  // namespace qev
