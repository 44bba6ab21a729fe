/*
 * Checks how the words of a command line become batch options, a list of videos and one shard of
 * that list. Most tests are tables: a row goes to one of the parsers, directly or through parse(),
 * and the result is compared with the row, while a refused input is judged by the text that
 * usage_error_of returns. The tests of collect_sources build real folders in a temporary directory
 * and compare folder and name pairs, so the order of the list counts too. Where a date is turned
 * into a time, TZ is set before the parser runs, because the result depends on the zone.
 */
#include "cli/batch_options.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/usage_error_of.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using Place = std::pair<std::string, std::string>;  // folder, name

// Reduces the videos to plain pairs of strings, so that one comparison covers folders, names and
// order. The pairs are copies and stay valid after the list they came from is gone.
std::vector<Place> places_of(const std::vector<FoundVideo>& files) {
  std::vector<Place> places;
  places.reserve(files.size());
  for (const FoundVideo& f : files) places.emplace_back(f.folder(), f.name);
  return places;
}

// Takes the arguments by value because the program's path is put in front of them; the caller's
// table row stays as it was. Unlike main's argv, the array has no null pointer after its last
// element, so the count is the only bound.
Expected<BatchOptions> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "/usr/local/bin/qev_batch");
  return parse_batch_options(static_cast<int>(args.size()), args.data());
}

// The index runs from 0 to count - 1: 2/3 is the last of three shards, and 3/3 is already refused.
TEST(BatchOptionsTest, ShardsAreKOfNCountedFromZero) {
  const struct {
    const char* text;
    long long index, count;
  } good[] = {{"0/1", 0, 1}, {"0/3", 0, 3}, {"2/3", 2, 3}, {"9/10", 9, 10}, {"0/1000000", 0, 1000000}};
  for (const auto& c : good) {
    const Shard shard = parse_shard(c.text).value();
    EXPECT_EQ(shard.index, c.index) << c.text;
    EXPECT_EQ(shard.count, c.count) << c.text;
  }
  // Refused are an index at or past the count, a count of zero, signs, blanks, fractions, missing
  // or extra parts, and an index too long for a 64-bit number.
  for (const char* bad : {"", "1/1", "3/3", "4/3", "-1/3", "1/-3", "0/0", "1", "1/", "/3", "a/b", "1/3x", " 1/3",
                          "1 / 3", "1/3/5", "+1/3", "1.0/3", "99999999999999999999/3"}) {
    const std::string error = usage_error_of(parse_shard(bad));
    // The message has to quote the text as it was typed. The s suffix makes the first piece a
    // std::string; without it the line would add a pointer to a pointer.
    EXPECT_NE(error.find("\""s + bad + "\""), std::string::npos) << "\"" << bad << "\": " << error;
  }
}

// A bare number is seconds, and leading zeros do not make it octal: 007m is 7 * 60 = 420 seconds.
TEST(BatchOptionsTest, DurationsTakeOneUnitOrNone) {
  const struct {
    const char* text;
    long long seconds;
  } good[] = {{"0", 0},       {"90", 90},          {"90s", 90},        {"15m", 900},
              {"24h", 86400}, {"2d", 2LL * 86400}, {"007m", 7LL * 60}, {"1099511627776d", 1099511627776LL * 86400}};
  for (const auto& c : good) EXPECT_EQ(parse_duration(c.text).value().count(), c.seconds) << c.text;

  // The last two rows are about size. The limit is on the number as written, not on the seconds it
  // comes to: 1099511627776 passes even with the unit d, while 1099511627777 fails without any
  // unit.
  for (const char* bad : {"", "s", "d", "-5m", "1.5h", "10x", "h24", "5 m", " 5m", "1w", "5ms", "1hs", "2ds", "5mm",
                          "1099511627777", "99999999999999999999s"}) {
    const Expected<std::chrono::seconds> duration = parse_duration(bad);
    // The error may only be read when there is no value, hence the two branches. A text accepted
    // by mistake is reported with the seconds it was read as, and the loop goes on to the next
    // row.
    if (duration) {
      ADD_FAILURE() << "\"" << bad << "\" was read as " << duration->count() << " s";
    } else {
      EXPECT_NE(duration.error().find("\""s + bad + "\""), std::string::npos) << duration.error();
    }
  }
}

// In line mode a carriage return before the newline belongs to the line end, and blanks and tabs
// belong to the name. In NUL mode only the NUL separates, so newlines and carriage returns are
// part of a name. In both modes a last entry without its terminator still counts.
TEST(BatchOptionsTest, SourceListsDropEmptyEntriesAndKeepEverythingElse) {
  const struct {
    // A std::string and not a const char*, because some rows hold NUL characters, at which a C
    // string would end.
    std::string text;
    bool null_separated;
    std::vector<std::string> sources;
  } cases[] = {
      {"", false, {}},
      {"\n\r\n\n", false, {}},
      {"a.mp4", false, {"a.mp4"}},
      {"a.mp4\nb.mkv\n", false, {"a.mp4", "b.mkv"}},
      {"a.mp4\r\n\r\n/videos/my clip.mkv\r\n", false, {"a.mp4", "/videos/my clip.mkv"}},
      {"\n\n  padded name .mp4 \n", false, {"  padded name .mp4 "}},
      {"tab\there.mp4\nlast", false, {"tab\there.mp4", "last"}},
      {""s, true, {}},
      {"\0\0"s, true, {}},
      {"two\nlines.mp4\0b.mkv\0"s, true, {"two\nlines.mp4", "b.mkv"}},
      {"\0ends in cr\r\0\0last"s, true, {"ends in cr\r", "last"}},
      {"a.mp4\nb.mp4\n"s, true, {"a.mp4\nb.mp4\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_source_list(c.text, c.null_separated), c.sources)
        << (c.null_separated ? "NUL: " : "lines: ") << testing::PrintToString(c.text);
  }
}

// Files are dealt out in turn: the file at position p belongs to shard p % count. Seven files in
// three shards give positions 0, 3, 6 to shard 0, then 1, 4 to shard 1 and 2, 5 to shard 2.
TEST(BatchOptionsTest, ShardsPartitionTheListInOrder) {
  std::vector<FoundVideo> files;
  files.reserve(7);
  for (int i = 0; i < 7; ++i) files.push_back(FoundVideo{"/videos", "clip" + std::to_string(i) + ".mp4"});

  // With 7 shards each gets one file; with 8 or 20 there are more shards than files, and the
  // surplus ones must come out empty.
  for (long long count : {1LL, 2LL, 3LL, 7LL, 8LL, 20LL}) {
    std::vector<int> taken(files.size(), 0);
    std::size_t largest = 0;
    std::size_t smallest = files.size();
    for (long long index = 0; index < count; ++index) {
      const std::vector<FoundVideo> shard = take_shard(files, Shard{index, count});
      largest = std::max(largest, shard.size());
      smallest = std::min(smallest, shard.size());
      std::size_t previous = 0;
      for (std::size_t i = 0; i < shard.size(); ++i) {
        // Finds where a file of the shard stood in the full list. The seven names differ, so the
        // first match is the only one.
        const auto at = std::find_if(files.begin(), files.end(), [&](const FoundVideo& f) {
          return f.folder() == shard[i].folder() && f.name == shard[i].name;
        });
        // Has to stop the test: the position computed from end() would index past the last element
        // of taken.
        ASSERT_NE(at, files.end()) << shard[i].name;
        const auto position = static_cast<std::size_t>(at - files.begin());
        EXPECT_EQ(position % static_cast<std::size_t>(count), static_cast<std::size_t>(index)) << shard[i].name;
        // The first file of a shard has no predecessor; for shard 0 its position is 0, which is
        // not greater than the initial 0.
        if (i > 0) {
          EXPECT_GT(position, previous) << "shard " << index << "/" << count << " out of order";
        }
        previous = position;
        ++taken[position];
      }
    }
    // Every count must be exactly 1: a 0 is a file no shard would convert, a 2 one that two shards
    // would.
    EXPECT_EQ(taken, std::vector<int>(files.size(), 1)) << "shards of " << count;
    EXPECT_LE(largest - smallest, 1u) << "shards of " << count;
  }
  EXPECT_TRUE(take_shard({}, Shard{0, 3}).empty());
}

// The expected order has the folder's own files before those of its subfolder, and capitals before
// small letters, so A.mkv precedes a.mp4. The file with the skip word sample in its name and
// notes.txt do not appear.
TEST(BatchOptionsTest, FolderSourcesComeOutSortedWhateverTheCreationOrder) {
  const std::vector<std::string> names = {"b.mp4", "sub/z.mp4", "A.mkv", "sample_x.mp4",
                                          "c.mov", "sub/a.mp4", "a.mp4", "notes.txt"};
  const std::vector<Place> expected = {{"", "A.mkv"}, {"", "a.mp4"},     {"", "b.mp4"},
                                       {"", "c.mov"}, {"/sub", "a.mp4"}, {"/sub", "z.mp4"}};
  std::vector<std::vector<Place>> seen;
  // The order in which a file system lists a folder can follow the order of creation, so the same
  // tree is made both ways, each time in a new directory.
  for (const bool reversed : {false, true}) {
    test::TempDir dir;
    const std::string root = (dir / "videos").string();
    if (reversed) {
      for (auto name = names.rbegin(); name != names.rend(); ++name) dir.write("videos/" + *name, "");
    } else {
      for (const std::string& name : names) dir.write("videos/" + name, "");
    }
    std::vector<Place> relative;
    // The temporary path differs between the two passes, so it is cut off before comparing: a file
    // directly in the folder gets an empty folder, one in its subfolder gets /sub.
    for (const auto& [folder, name] : places_of(collect_sources({root}, {}, {"sample"}, nullptr, true).value())) {
      // With 0 as its second argument rfind looks at the start only, which makes this a test for a
      // prefix. It stops the test, since substr below relies on it.
      ASSERT_EQ(folder.rfind(root, 0), 0u) << folder;
      relative.emplace_back(folder.substr(root.size()), name);
    }
    EXPECT_EQ(relative, expected) << (reversed ? "created in reverse" : "created in order");
  }
}

// The last argument of collect_sources is the strict mode. With it, one missing source fails the
// whole call; without it, the missing path is listed at its place among the others, as if it were
// a file.
TEST(BatchOptionsTest, FilesAreTakenAsGivenAndMissingSourcesOnlyOutsideStrictMode) {
  test::TempDir dir;
  const std::string folder = (dir / "videos").string();
  dir.write("videos/b.mp4", "");
  dir.write("videos/a.mp4", "");
  const std::string given = dir.write("elsewhere/sample_given.mkv", "").string();
  const std::string missing = (dir / "gone" / "old.mp4").string();

  // A file named by the user is taken even with a skip word in its name, and
  // the sources keep their order.
  EXPECT_EQ(
      places_of(collect_sources({given, folder}, {}, {"sample"}, nullptr, true).value()),
      (std::vector<Place>{{(dir / "elsewhere").string(), "sample_given.mkv"}, {folder, "a.mp4"}, {folder, "b.mp4"}}));

  // The valid folder in front does not save the call, and the message names the path that is
  // missing.
  const std::string error = usage_error_of(collect_sources({folder, missing}, {}, {}, nullptr, true));
  EXPECT_NE(error.find(missing), std::string::npos) << error;

  // A name without any folder is given the folder ".", so it too has a folder and a name.
  EXPECT_EQ(places_of(collect_sources({missing, folder, "bare.mp4"}, {}, {}, nullptr, false).value()),
            (std::vector<Place>{
                {(dir / "gone").string(), "old.mp4"}, {folder, "a.mp4"}, {folder, "b.mp4"}, {".", "bare.mp4"}}));
}

TEST(BatchOptionsTest, CommandLinesGiveTheirOptionsAndMistakesAreUsageErrors) {
  // Sources and options are mixed on purpose, and one source holds a blank. The value of a setting
  // starts after the first equals sign, so folder_suffix=_a=b gives _a=b.
  const Expected<BatchOptions> options =
      parse({"--set", "quality=24", "/videos", "--set", "encoder=libx265", "--shard", "1/3", "clip one.mp4", "--set",
             "folder_suffix=_a=b", "--claim-timeout", "15m", "--claim", "-vv", "--dest", "/out"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_TRUE(options->answer.empty());
  EXPECT_EQ(options->sources, (std::vector<std::string>{"/videos", "clip one.mp4"})) << "argv[0] is no source";
  EXPECT_EQ(options->assignments,
            (SettingAssignments{{"quality", "24"}, {"encoder", "libx265"}, {"folder_suffix", "_a=b"}}));
  ASSERT_TRUE(options->shard);
  EXPECT_EQ(options->shard->index, 1);
  EXPECT_EQ(options->shard->count, 3);
  EXPECT_EQ(options->claim_timeout.count(), 900);
  EXPECT_TRUE(options->claim);
  // Each v counts, so -vv is 2.
  EXPECT_EQ(options->verbosity, 2);
  EXPECT_EQ(options->dest, "/out");
  EXPECT_FALSE(options->null_separated);

  // A list read through --files-from replaces the sources, so a line without any is accepted. The
  // checks below also pin the defaults: a claim timeout of 24 hours, progress shown, no claims, no
  // shard and no settings file.
  const Expected<BatchOptions> defaults = parse({"-0", "--files-from", "-"});
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_TRUE(defaults->null_separated);
  EXPECT_EQ(defaults->files_from, "-");
  EXPECT_TRUE(defaults->sources.empty());
  EXPECT_FALSE(defaults->shard);
  EXPECT_EQ(defaults->claim_timeout.count(), 24 * 3600);
  EXPECT_FALSE(defaults->claim);
  EXPECT_TRUE(defaults->progress);
  EXPECT_FALSE(defaults->settings_file);

  // The service's line: a settings file that may be missing, no progress.
  const Expected<BatchOptions> service =
      parse({"--events", "--no-progress", "--settings-if-present", "/home/u/.config/w.json", "/videos"});
  ASSERT_TRUE(service) << service.error();
  EXPECT_FALSE(service->progress);
  EXPECT_EQ(service->settings_file, "/home/u/.config/w.json");
  // Both settings options fill settings_file; this flag alone tells whether the file has to exist.
  EXPECT_TRUE(service->settings_may_be_missing);
  const Expected<BatchOptions> required = parse({"--settings", "mine.json", "/videos"});
  ASSERT_TRUE(required) << required.error();
  EXPECT_EQ(required->settings_file, "mine.json");
  EXPECT_FALSE(required->settings_may_be_missing);

  // Here the message only has to contain the text, which is the option or value at fault.
  const struct {
    std::vector<const char*> args;
    const char* says;
  } mistakes[] = {
      {{"-0", "/videos"}, "-0 needs --files-from"},
      {{"--bogus", "/videos"}, "--bogus"},
      {{"--shard", "3/3"}, "\"3/3\""},
      {{"--claim-timeout", "soon"}, "\"soon\""},
      {{"--set", "quality"}, "quality"},
      {{"--dest"}, "--dest"},
      {{"--settings", "a.json", "--settings-if-present", "b.json", "/videos"}, "--settings-if-present"},
  };
  for (const auto& m : mistakes) {
    const std::string error = usage_error_of(parse(m.args));
    EXPECT_NE(error.find(m.says), std::string::npos) << m.args.front() << ": " << error;
  }
}

// A watch keeps going over folders it watches: a list fixed in advance, a
// shard of it or a run that changes nothing are no watch. --rescan-every
// takes minutes, fractions too.
TEST(BatchOptionsTest, WatchTakesFoldersAndARescanIntervalOnly) {
  const Expected<BatchOptions> watch = parse({"/videos", "--watch", "--rescan-every", "0.5", "--claim"});
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_TRUE(watch->watch);
  // The interval is kept in milliseconds, so fractions of a minute survive: 0.5 * 60 * 1000 =
  // 30000.
  EXPECT_EQ(watch->rescan_every, std::chrono::milliseconds(30000));
  const Expected<BatchOptions> plain = parse({"/videos", "--watch"});
  ASSERT_TRUE(plain) << plain.error();
  // Left empty when it is not given, so that no interval can be told apart from a given one.
  EXPECT_FALSE(plain->rescan_every);
  // These messages are compared whole, so a change of wording has to be made here too. Zero and
  // negative intervals get the same answer as text that is no number.
  const struct {
    std::vector<const char*> args;
    const char* says;
  } mistakes[] = {
      {{"/videos", "--watch", "--dry-run"}, "--watch cannot be a --dry-run"},
      {{"--watch", "--files-from", "-"}, "--watch takes no --files-from: give the folders to watch"},
      {{"/videos", "--watch", "--shard", "0/2"}, "--watch takes no --shard: watchers share a tree through --claim"},
      {{"/videos", "--rescan-every", "10"}, "--rescan-every goes with --watch"},
      {{"/videos", "--watch", "--rescan-every", "soon"},
       "--rescan-every wants a number of minutes such as 10 or 0.5, not \"soon\""},
      {{"/videos", "--watch", "--rescan-every", "0"},
       "--rescan-every wants a number of minutes such as 10 or 0.5, not \"0\""},
      {{"/videos", "--watch", "--rescan-every", "-3"},
       "--rescan-every wants a number of minutes such as 10 or 0.5, not \"-3\""},
      {{"--history", "--watch"}, "--history takes no --watch"},
  };
  for (const auto& m : mistakes) {
    EXPECT_EQ(usage_error_of(parse(m.args)), m.says) << m.args.front() << " " << m.args.back();
  }
}

// --history and --stats read the records and run nothing: any source,
// setting or run flag beside them is a mistake, as is --since elsewhere.
TEST(BatchOptionsTest, HistoryAndStatsTakeNothingOfARun) {
  // The message uses the long name of an option even if the short one was typed: -j is reported as
  // --jobs and -v as --verbose. --since is refused beside --stats as well, since it belongs to
  // --history alone.
  const struct {
    std::vector<const char*> args;
    const char* says;
  } mistakes[] = {
      {{"--history", "/videos"}, "--history takes no SOURCE"},
      {{"--stats", "clip.mp4"}, "--stats takes no SOURCE"},
      {{"--history", "--files-from", "-"}, "--history takes no --files-from"},
      {{"--stats", "--set", "quality=20"}, "--stats takes no --set"},
      {{"--history", "--settings", "mine.json"}, "--history takes no --settings"},
      {{"--history", "--settings-if-present", "mine.json"}, "--history takes no --settings-if-present"},
      {{"--stats", "--no-progress"}, "--stats takes no --no-progress"},
      {{"--history", "--dest", "/out"}, "--history takes no --dest"},
      {{"--stats", "--dry-run"}, "--stats takes no --dry-run"},
      {{"--history", "--claim"}, "--history takes no --claim"},
      {{"--stats", "--shard", "0/2"}, "--stats takes no --shard"},
      {{"--stats", "-j", "2"}, "--stats takes no --jobs"},
      {{"--history", "-v"}, "--history takes no --verbose"},
      {{"--history", "--print-settings"}, "--history takes no --print-settings"},
      {{"--history", "--stats"}, "--history and --stats cannot be given together"},
      {{"--since", "2025-01-01"}, "--since goes with --history"},
      {{"--stats", "--since", "2025-01-01"}, "--since goes with --history"},
      {{"--history", "--since", "yesterday"}, "--since wants a date as YYYY-MM-DD, not \"yesterday\""},
  };
  for (const auto& m : mistakes) {
    EXPECT_EQ(usage_error_of(parse(m.args)), m.says) << m.args.front() << " " << m.args.back();
  }

  // Set before the parse, because the date is turned into a time there.
  const test::ScopedEnv zone("TZ", "EST5");  // five hours behind UTC all year
  const Expected<BatchOptions> history = parse({"--history", "--events", "--since", "2025-01-15"});
  ASSERT_TRUE(history) << history.error();
  EXPECT_TRUE(history->history);
  EXPECT_TRUE(history->events);
  // Midnight UTC of that day is 1736899200; five hours later, 18000 seconds, is midnight in this
  // zone.
  EXPECT_EQ(history->since, 1736917200) << "2025-01-15 00:00 local, 05:00 UTC";
  const Expected<BatchOptions> stats = parse({"--stats"});
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_TRUE(stats->stats);
  EXPECT_FALSE(stats->history);
}

// A day of the calendar, written the one way, is the start of that day in local time.
TEST(BatchOptionsTest, SinceDatesAreDaysOfTheCalendar) {
  // Right digits are not enough: 2025 has no 29 February, April no 31st. The C library's mktime
  // would carry such a day into the next month instead of refusing it. The last row has the right
  // length but a sign in place of a digit.
  for (const char* bad : {"2025-1-15", "2025-02-29", "2025-04-31", "2025-13-01", "2025-00-10", "2025-01-00", "20250115",
                          "2025/01/15", "2025-01-15T00:00", " 2025-01-15", "", "abcd-ef-gh", "+025-01-15"}) {
    const std::string error = usage_error_of(parse_since_date(bad));
    EXPECT_EQ(error, "--since wants a date as YYYY-MM-DD, not \"" + std::string(bad) + "\"") << bad;
  }
  // One zone at UTC, one behind and one ahead of it. A parser that took the date as UTC would pass
  // the first only: in EST5EDT its result would read 19:00 on 28 February.
  for (const char* zone : {"UTC0", "EST5EDT", "NZST-12NZDT"}) {
    const test::ScopedEnv tz("TZ", zone);
    const Expected<long long> leap_day = parse_since_date("2024-02-29");
    ASSERT_TRUE(leap_day) << zone << ": " << leap_day.error();
    const auto when = static_cast<std::time_t>(*leap_day);
    std::tm parts{};
    localtime_r(&when, &parts);
    // The fields of tm need adjusting: years count from 1900 and months from 0. Comparing all six
    // at once shows the whole local time when one is off.
    EXPECT_EQ(std::vector<int>(
                  {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec}),
              (std::vector<int>{2024, 2, 29, 0, 0, 0}))
        << zone;
  }
}

// Help succeeds even with a source beside it and fills answer, which stays empty for an ordinary
// line. The caller is to print that text and convert nothing.
TEST(BatchOptionsTest, HelpIsAnAnswerNotARun) {
  for (const char* help : {"--help", "-h"}) {
    const Expected<BatchOptions> answered = parse({"/videos", help});
    ASSERT_TRUE(answered) << answered.error();
    const std::string& answer = answered->answer;
    EXPECT_NE(answer.find("--files-from"), std::string::npos) << answer;
    EXPECT_NE(answer.find("--claim-timeout"), std::string::npos) << answer;
    EXPECT_NE(answer.find("qev_batch"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace qev
