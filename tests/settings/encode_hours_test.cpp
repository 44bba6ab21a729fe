// The encoding hours' arithmetic: their text, and which minutes of the day
// lie inside, past midnight too.

#include "settings/encode_hours.h"

#include <gtest/gtest.h>

#include <string>

#include "settings/encoder_settings.h"

namespace qev {
namespace {

// Minutes since midnight, the unit EncodeHours works in: at(7, 5) is 425 and at(23, 59) is 1439,
// the last minute of a day.
constexpr int at(int hour, int minute) { return hour * 60 + minute; }

TEST(EncodeHoursTest, ClockTimesAreReadFrom0000To2359AndNothingElse) {
  // The hour may have one or two digits but the minute needs exactly two, so 7:05 is read and 7:5
  // is not. An empty optional marks a text to be refused: signs, spaces and trailing characters
  // count as errors instead of being passed over.
  const struct {
    const char* text;
    std::optional<int> minute;
  } cases[] = {
      {"00:00", 0},        {"23:59", at(23, 59)}, {"7:05", at(7, 5)},
      {"07:05", at(7, 5)}, {"12:30", at(12, 30)}, {"24:00", {}},
      {"23:60", {}},       {"7:5", {}},           {"007:05", {}},
      {"07:055", {}},      {"0705", {}},          {"", {}},
      {":", {}},           {"07:", {}},           {":05", {}},
      {" 07:05", {}},      {"07:05 ", {}},        {"-1:00", {}},
      {"+7:00", {}},       {"07.05", {}},         {"ab:cd", {}},
      {"07:0x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_clock_time(c.text), c.minute);
    if (c.minute) {
      // The minute is compared, not the text, since 7:05 comes back from clock_time_text as 07:05.
      EXPECT_EQ(parse_clock_time(clock_time_text(*c.minute)), c.minute);
    }
  }
  EXPECT_EQ(clock_time_text(at(7, 5)), "07:05");
  EXPECT_EQ(clock_time_text(0), "00:00");
}

TEST(EncodeHoursTest, TheHoursHoldTheirStartNotTheirEndAndWrapPastMidnight) {
  // Start included, end excluded. 22:00-07:00 runs from 1320 to 420; with the start after the end,
  // a minute is inside from 1320 on or before 420, so 6:59 (419) is in and 7:00 (420) is out.
  // Equal ends mean the whole day, not an empty span.
  const struct {
    const char* hours;
    int minute;
    bool inside;
  } cases[] = {
      // The night, over midnight.
      {"22:00-07:00", at(22, 0), true},
      {"22:00-07:00", at(21, 59), false},
      {"22:00-07:00", at(23, 59), true},
      {"22:00-07:00", at(0, 0), true},
      {"22:00-07:00", at(6, 59), true},
      {"22:00-07:00", at(7, 0), false},
      {"22:00-07:00", at(12, 0), false},
      // A day's hours.
      {"09:00-17:30", at(9, 0), true},
      {"09:00-17:30", at(8, 59), false},
      {"09:00-17:30", at(17, 29), true},
      {"09:00-17:30", at(17, 30), false},
      {"09:00-17:30", at(0, 0), false},
      // From midnight, and up to it.
      {"00:00-06:00", at(0, 0), true},
      {"00:00-06:00", at(23, 59), false},
      {"18:00-00:00", at(23, 59), true},
      {"18:00-00:00", at(0, 0), false},
      // One minute long, on either side of midnight.
      {"23:59-00:00", at(23, 59), true},
      {"23:59-00:00", at(0, 0), false},
      {"23:59-00:00", at(23, 58), false},
      // From and to the same: every minute.
      {"05:00-05:00", at(5, 0), true},
      {"05:00-05:00", at(4, 59), true},
      {"00:00-00:00", at(23, 59), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hours) + " at " + clock_time_text(c.minute));
    const Expected<EncodeHours> hours = parse_encode_hours(c.hours);
    // Fatal, as the checks below read through `hours`.
    ASSERT_TRUE(hours) << hours.error();
    EXPECT_EQ(hours->contains(c.minute), c.inside);
    // The rows write hours with two digits so that the text can come back unchanged.
    EXPECT_EQ(encode_hours_text(*hours), c.hours);
  }
}

TEST(EncodeHoursTest, HoursTextThatIsNotTwoClockTimesIsRefusedSayingWhatItShouldBe) {
  // Spaces round the hyphen, a longer dash, a third time or a missing end are each enough to
  // refuse the text.
  for (const char* text : {"", "22:00", "22:00-", "-07:00", "22:00-07:00-08:00", "22-07", "22:00 - 07:00",
                           "25:00-07:00", "22:00-07:60", "22:00–07:00", "always"}) {
    SCOPED_TRACE(text);
    const Expected<EncodeHours> hours = parse_encode_hours(text);
    ASSERT_FALSE(hours);
    EXPECT_NE(hours.error().find("HH:MM-HH:MM"), std::string::npos) << hours.error();
  }
  EXPECT_EQ(parse_encode_hours("7:30-9:00"), (EncodeHours{at(7, 30), at(9, 0)}));
}

TEST(EncodeHoursTest, TheSettingsGiveHoursOnlyWhenSwitchedOnAndFailOnAnEntryThatHoldsNoTime) {
  EncoderSettings settings;
  // Reads `settings` afresh at each call. The result has three states: an error, success without
  // hours when they are switched off, and success with hours; ASSERT_TRUE(read()) sees only the
  // outer layer.
  const auto read = [&] { return read_encode_hours(settings); };
  ASSERT_TRUE(read());
  EXPECT_EQ(*read(), std::nullopt) << "off by default";
  settings.encode_hours_from.set("bad");
  ASSERT_TRUE(read());
  EXPECT_EQ(*read(), std::nullopt) << "an entry of hours that are off is not looked at";
  settings.encode_hours_on.set(true);
  ASSERT_FALSE(read());
  EXPECT_NE(read().error().find("\"bad\""), std::string::npos) << read().error();
  settings.encode_hours_from.set("21:15");
  // The start is valid by now, so the failure can come only from the empty end.
  settings.encode_hours_to.set("");
  EXPECT_FALSE(read());
  settings.encode_hours_to.set("6:45");
  ASSERT_TRUE(read());
  EXPECT_EQ(*read(), (EncodeHours{at(21, 15), at(6, 45)}));
}

}  // namespace
}  // namespace qev
