/*
 * Checks the setting types through their public calls: text or typed values go in, typed reads and
 * canonical text come out, and write observers run on each effective write. The first tests cover
 * conversion, where set_text stores whatever it is given and get does the parsing. The later ones
 * cover observer order, removal and re-entry, then reads from a second thread during writes.
 */
#include "settings/setting_var.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qev {
namespace {

TEST(SettingVarTest, IntegerReadsTakeTheIntegerPartOfWhatAControlStored) {
  const struct {
    const char* stored;
    // The fraction is dropped toward zero, not floored: "-3.7" gives -3, where flooring would give
    // -4. Surrounding spaces and a leading plus are accepted.
    int expected;
  } cases[] = {{"22", 22}, {"27.9", 27}, {"16.0001", 16}, {"32", 32}, {" 5 ", 5}, {"-3.7", -3}, {"+7", 7}};
  IntSetting quality("quality", 22);
  for (const auto& c : cases) {
    quality.set_text(c.stored);
    EXPECT_EQ(quality.get(), c.expected) << c.stored;
  }
}

TEST(SettingVarTest, TextThatIsNotOfTheKindIsAnErrorForTheReader) {
  IntSetting delay("delay", 0);
  RealSetting volume("audio_volume", 1.0);
  BoolSetting flag("remove_audio", false);
  // "12abc" shows that a numeric prefix is not enough, and 99999999999 does not fit a 32-bit int.
  for (const char* bad : {"", "abc", "12abc", "1e400", "99999999999"}) {
    // Storing bad text must not throw; the error belongs to the later get.
    delay.set_text(bad);
    EXPECT_THROW(delay.get(), SettingConversionError) << bad;
  }
  for (const char* bad : {"", "one", "1.5.2"}) {
    volume.set_text(bad);
    EXPECT_THROW(volume.get(), SettingConversionError) << bad;
  }
  // "o" could begin either "on" or "off", so it is refused, although "t" is accepted as true.
  for (const char* bad : {"", "maybe", "o", "2x"}) {
    flag.set_text(bad);
    EXPECT_THROW(flag.get(), SettingConversionError) << bad;
  }
}

TEST(SettingVarTest, BooleansAcceptTheWordsAndNumbersACheckButtonOrScriptMayStore) {
  const struct {
    const char* stored;
    bool expected;
  } cases[] = {{"1", true},  {"0", false},   {"true", true}, {"False", false}, {"yes", true}, {"no", false},
               {"on", true}, {"OFF", false}, {"t", true},    {"2", true},      {"0.0", false}};
  BoolSetting flag("normalize_audio", false);
  for (const auto& c : cases) {
    flag.set_text(c.stored);
    EXPECT_EQ(flag.get(), c.expected) << c.stored;
  }
}

TEST(SettingVarTest, RealsAreStoredInTheShortestFormWithAFraction) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{1.0, "1.0"}, {0.5, "0.5"}, {1.25, "1.25"}, {2.0, "2.0"}, {0.1, "0.1"}, {1.75, "1.75"}};
  RealSetting volume("audio_volume", 1.0);
  EXPECT_EQ(volume.text(), "1.0");
  for (const auto& c : cases) {
    volume.set(c.value);
    EXPECT_EQ(volume.text(), c.text);
    // The comparison is exact, so the short text must parse back to the same double, 0.1 included.
    EXPECT_EQ(volume.get(), c.value);
  }
}

TEST(SettingVarTest, ObserversRunInOrderAddedAndRemovedOnesStopRunning) {
  TextSetting format("output_format", "mp4");
  std::vector<std::string> calls;
  // Reading the setting inside the callback proves the new value is stored before observers run.
  format.add_write_observer([&] { calls.push_back("a:" + format.get()); });
  const auto b = format.add_write_observer([&] { calls.push_back("b:" + format.get()); });
  format.add_write_observer([&] { calls.push_back("c:" + format.get()); });

  format.set("mkv");
  EXPECT_EQ(calls, (std::vector<std::string>{"a:mkv", "b:mkv", "c:mkv"}));

  calls.clear();
  format.remove_write_observer(b);
  format.remove_write_observer(9999);  // unknown identifiers are ignored
  format.set("webm");
  EXPECT_EQ(calls, (std::vector<std::string>{"a:webm", "c:webm"}));
}

TEST(SettingVarTest, AnObserverRemovedByAnEarlierOneInTheSameRoundIsNotCalled) {
  TextSetting format("output_format", "mp4");
  int second_calls = 0;
  SettingVar::ObserverId second = 0;
  // Captured by reference because the second identifier exists only after the next registration; a
  // copy would still hold 0.
  format.add_write_observer([&] { format.remove_write_observer(second); });
  second = format.add_write_observer([&] { ++second_calls; });
  format.set("mkv");
  EXPECT_EQ(second_calls, 0);
}

TEST(SettingVarTest, WritingTheSameVariableFromItsObserverDoesNotReenter) {
  TextSetting resolution("resolution", "Original");
  TextSetting preset("video_preset", "CPU 720p");
  int resolution_calls = 0;
  int preset_calls = 0;
  resolution.add_write_observer([&] {
    ++resolution_calls;
    // Without the re-entry guard this write would call the same observer again without end.
    resolution.set("1280x720");  // stored, but no second round of observers
    preset.set("Custom");        // another variable: its observers do run
  });
  preset.add_write_observer([&] { ++preset_calls; });

  resolution.set("1920x1080");
  EXPECT_EQ(resolution_calls, 1);
  EXPECT_EQ(resolution.get(), "1280x720");
  EXPECT_EQ(preset_calls, 1);
  EXPECT_EQ(preset.get(), "Custom");

  // The rule holds only while the observer runs: the next write notifies again.
  resolution.set("854x480");
  EXPECT_EQ(resolution_calls, 2);
}

TEST(SettingVarTest, AWorkerReadsWholeValuesWhileTheUiThreadWrites) {
  TextSetting folder("source_folder", "");
  const std::string a(200, 'a');
  // The lengths differ as well as the letters, so a mix of two writes equals neither string.
  const std::string b(300, 'b');
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string value = folder.get();
      // Empty is allowed because the reader may run before the first write.
      if (!value.empty() && value != a && value != b) ++torn;
    }
  });
  for (int i = 0; i < 20000; ++i) folder.set(i % 2 ? a : b);
  done = true;
  // Join before checking the count, and before the captured locals go out of scope.
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace qev
