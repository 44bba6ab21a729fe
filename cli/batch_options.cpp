/*
 * Reads the qev_batch command line into one BatchOptions and turns its sources into the list of
 * videos to convert. Parsing has two stages: CLI11 fills the plain options directly and leaves
 * values with a syntax of their own as text, then read_option_texts runs those through the small
 * parsers here and refuses combinations that contradict each other. A mistake on the command line
 * comes back as an Expected error with a message for the user. Collecting sources is separate:
 * split_source_list cuts a list into paths, collect_sources expands folders in a stable order, and
 * take_shard picks one worker's part, which fits the other workers' parts only if their lists
 * agree.
 */
#include "cli/batch_options.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>

#include "settings/presets.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

// Takes the text only if from_chars consumes it to the end, so "12x", " 5" and "" give nullopt, as
// does a number too large for long long. A minus sign is accepted and a plus sign is not; the
// range is left to the callers.
std::optional<long long> whole_number(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What --history and --stats refuse beside them: everything of a run.
constexpr const char* kRunOptions[] = {
    "SOURCE",  "--files-from",     "--null",    "--dest",        "--settings", "--settings-if-present",
    "--set",   "--print-settings", "--dry-run", "--no-progress", "--claim",    "--claim-timeout",
    "--shard", "--jobs",           "--verbose", "--version",     "--watch",    "--rescan-every"};

// Asks the parsed app as well as the options, because count() tells that an option was given even
// when its value equals the default.
Expected<void> check_record_options(const CLI::App& app, const BatchOptions& options) {
  if (options.history && options.stats) return failure("--history and --stats cannot be given together");
  if (options.since && !options.history) return failure("--since goes with --history");
  if (!options.history && !options.stats) return {};
  const char* asked = options.history ? "--history" : "--stats";
  // get_option throws for a name that was never declared, so each entry of kRunOptions has to
  // match a declaration in declare_options.
  for (const char* name : kRunOptions) {
    if (app.get_option(name)->count() > 0) return failure(fmt::format("{} takes no {}", asked, name));
  }
  return {};
}

// A watch runs until it is stopped over folders it keeps watching: a list
// fixed in advance, a shard of it or a run that changes nothing are no watch.
Expected<void> check_watch_options(const BatchOptions& options) {
  // Has to stand before the return below: without --watch nothing further is checked, and a lone
  // --rescan-every would be accepted and ignored.
  if (options.rescan_every && !options.watch) return failure("--rescan-every goes with --watch");
  if (!options.watch) return {};
  if (options.dry_run) return failure("--watch cannot be a --dry-run");
  if (options.files_from) return failure("--watch takes no --files-from: give the folders to watch");
  if (options.shard) return failure("--watch takes no --shard: watchers share a tree through --claim");
  return {};
}

}  // namespace

namespace {

// What the command line gives as text, read into BatchOptions once parsed.
struct OptionTexts {
  // Kept in the order given, which is also the order in which they join the assignments.
  std::vector<std::string> sets;
  // For this and the other single texts an empty string counts as "not given".
  std::string shard;
  std::string claim_timeout;
  std::string optional_settings;
  bool no_progress = false;
  std::string rescan_every;
  std::string since;
};

// CLI11 keeps references to the variables named here and fills them during parse, so both options
// and texts must outlive that call.
void declare_options(CLI::App& app, BatchOptions& options, OptionTexts& texts) {
  app.add_option("SOURCE", options.sources, "Folders to scan, or video files to convert");
  app.add_option("--files-from", options.files_from, "Read the sources from FILE, one per line ('-': standard input)");
  app.add_flag("-0,--null", options.null_separated, "The --files-from list is separated by NUL characters");
  app.add_option("--dest", options.dest, "Put every output into DIR (the dest_folder setting)");
  // Kept for the excludes() below: both options end up in settings_file, so giving the two
  // together is refused during parse.
  CLI::Option* settings =
      app.add_option("--settings", options.settings_file, "Read settings from a JSON object of setting names");
  // For a service whose user may never write the file.
  app.add_option("--settings-if-present", texts.optional_settings,
                 "Like --settings, but no such FILE means the defaults")
      ->type_name("FILE")
      ->excludes(settings);
  // One value per --set, so that a source after it is not taken for another.
  app.add_option("--set", texts.sets, "Set one setting: name=value (after --settings; may be repeated)")
      ->allow_extra_args(false);
  app.add_flag("--print-settings", options.print_settings, "Write the effective settings as JSON and stop");
  app.add_flag("--events", options.events, "Write one JSON object per event on standard output");
  app.add_flag("--no-progress", texts.no_progress, "Leave out the progress events and lines (for a journal)");
  app.add_flag("--dry-run", options.dry_run, "Say what each file would become; encode, create and delete nothing");
  app.add_flag("--claim", options.claim, "Claim each output on the shared storage before encoding it");
  app.add_option("--claim-timeout", texts.claim_timeout,
                 "Take over claims older than this (90s, 15m, 24h, 2d; default 24h)");
  app.add_option("--shard", texts.shard, "Take only shard K of N (K from 0): the files at positions K modulo N");
  // The range is checked during parse, so a number outside it becomes a ParseError and never
  // reaches the simultaneous_encodes assignment.
  app.add_option("-j,--jobs", options.jobs, "Encode N files at once (default 1: one at a time)")
      ->check(CLI::Range(1, kMostSimultaneousEncodes));
  app.add_flag("--watch", options.watch,
               "Then keep watching the SOURCE folders and convert each new video once it has settled");
  app.add_option("--rescan-every", texts.rescan_every,
                 "With --watch: walk the folders again every MINUTES (shares that inotify cannot see)")
      ->type_name("MINUTES");
  app.add_flag("-v,--verbose", options.verbosity, "Also write the status lines; twice: ffmpeg's own lines too");
  app.add_flag("--version", options.version, "Say the version and which ffmpeg and ffprobe are used");
  app.add_flag("--history", options.history, "List the finished files this machine recorded, and stop");
  app.add_option("--since", texts.since, "With --history: only the files that ended on DATE (YYYY-MM-DD) or later")
      ->type_name("DATE");
  app.add_flag("--stats", options.stats, "Say the totals of the recorded files by month and overall, and stop");
}

// The texts read into the options, and what the options refuse together.
Expected<void> read_option_texts(const CLI::App& app, const OptionTexts& texts, BatchOptions& options) {
  for (const std::string& set : texts.sets) {
    auto assignment = parse_assignment(set);
    if (!assignment) return failure(assignment.error());
    options.assignments.push_back(std::move(*assignment));
  }
  // After every --set, so that the option has the last word.
  if (options.jobs) options.assignments.emplace_back("simultaneous_encodes", std::to_string(*options.jobs));
  options.progress = !texts.no_progress;
  if (!texts.optional_settings.empty()) {
    options.settings_file = texts.optional_settings;
    options.settings_may_be_missing = true;
  }
  if (!texts.shard.empty()) {
    const Expected<Shard> taken = parse_shard(texts.shard);
    if (!taken) return failure(taken.error());
    options.shard = *taken;
  }
  if (!texts.claim_timeout.empty()) {
    const Expected<std::chrono::seconds> timeout = parse_duration(texts.claim_timeout);
    if (!timeout) return failure(timeout.error());
    options.claim_timeout = *timeout;
  }
  if (!texts.rescan_every.empty()) {
    const Expected<std::chrono::milliseconds> interval = parse_minutes(texts.rescan_every);
    if (!interval) return failure(interval.error());
    options.rescan_every = *interval;
  }
  // Looks at the parsed fields, so it must follow the reading of --shard and --rescan-every; any
  // earlier they would still be unset and nothing would be refused.
  if (auto checked = check_watch_options(options); !checked) return failure(checked.error());
  if (options.null_separated && !options.files_from) return failure(std::string("-0 needs --files-from"));
  if (!texts.since.empty()) {
    const Expected<long long> day = parse_since_date(texts.since);
    if (!day) return failure(day.error());
    options.since = *day;
  }
  // Comes last because it needs options.since, which is set just above.
  return check_record_options(app, options);
}

}  // namespace

// Has three outcomes: an error, a BatchOptions whose answer holds the help text, or the full
// options. A caller has to look at answer before starting a run.
Expected<BatchOptions> parse_batch_options(int argc, const char* const* argv) {
  BatchOptions options;
  CLI::App app{
      "Converts videos with ffmpeg like QEV Encoder's folder-scan run, without a window: every video under the "
      "SOURCE folders, or exactly the files given.",
      "qev_batch"};
  OptionTexts texts;
  declare_options(app, options, texts);
  // CLI11 says a mistake, and a request for help, by an exception.
  try {
    // CallForHelp is itself a kind of ParseError, so its handler must stand first, or a request
    // for help would be reported as a mistake.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // A fresh object, so that the help text does not travel with half-read options.
    BatchOptions answered;
    answered.answer = app.help();
    return answered;
  } catch (const CLI::ParseError& e) {
    return failure(e.what());
  }
  if (auto read = read_option_texts(app, texts, options); !read) return failure(read.error());
  return options;
}

// Splits at the first slash: "0/4" gives index 0 of 4, while "4/4" is out of range and "1/2/3"
// fails because "2/3" is no whole number. The result keeps count at 1 or more and index below it,
// which take_shard relies on.
Expected<Shard> parse_shard(const std::string& text) {
  const auto refuse = [&] { return failure(fmt::format("--shard wants K/N with K from 0 to N-1, not \"{}\"", text)); };
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return refuse();
  const std::optional<long long> index = whole_number(std::string_view(text).substr(0, slash));
  const std::optional<long long> count = whole_number(std::string_view(text).substr(slash + 1));
  if (!index || !count || *count < 1 || *index < 0 || *index >= *count) return refuse();
  return Shard{*index, *count};
}

// Gives the local midnight that begins the day, in seconds since the epoch.
Expected<long long> parse_since_date(const std::string& text) {
  const auto refuse = [&] { return failure(fmt::format("--since wants a date as YYYY-MM-DD, not \"{}\"", text)); };
  // The fixed length and dash positions keep every substr below within the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return refuse();
  const std::optional<long long> year = whole_number(std::string_view(text).substr(0, 4));
  const std::optional<long long> month = whole_number(std::string_view(text).substr(5, 2));
  const std::optional<long long> day = whole_number(std::string_view(text).substr(8, 2));
  if (!year || !month || !day) return refuse();
  std::tm parts{};
  parts.tm_year = static_cast<int>(*year - 1900);
  parts.tm_mon = static_cast<int>(*month - 1);
  parts.tm_mday = static_cast<int>(*day);
  // Lets mktime find out whether summer time applies on that day; a fixed 0 could put the start an
  // hour off.
  parts.tm_isdst = -1;
  // mktime also rewrites parts into a real date: for 2023-02-30 it leaves 2 March, which the
  // comparison below catches. A month or day of 00 is caught the same way.
  const std::time_t start = std::mktime(&parts);
  // mktime carries a 13th month or a 31st of April over into the next: no such day.
  if (start == static_cast<std::time_t>(-1) || parts.tm_year != *year - 1900 || parts.tm_mon != *month - 1 ||
      parts.tm_mday != *day) {
    return refuse();
  }
  return static_cast<long long>(start);
}

// "0.5" gives 30000 ms, and "0.001" is refused as only 60 ms. The lower bound is written as a
// negated >= so that "nan", which from_chars accepts, fails it too; "inf" fails the upper bound.
Expected<std::chrono::milliseconds> parse_minutes(const std::string& text) {
  double minutes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  // At least a tenth of a second, at most a year: a walk more often is no rest, less often no walk.
  if (error != std::errc() || end != text.data() + text.size() || !(minutes * 60000.0 >= 100.0) ||
      minutes > 366.0 * 24 * 60) {
    return failure(fmt::format("--rescan-every wants a number of minutes such as 10 or 0.5, not \"{}\"", text));
  }
  // Drops any fraction of a millisecond; the upper bound above keeps the cast within range.
  return std::chrono::milliseconds(static_cast<long long>(minutes * 60000.0));
}

// A number without a letter counts as seconds: "90" and "90s" are both 90, "15m" is 900 and "2d"
// is 172800. Zero is accepted, a letter alone is not.
Expected<std::chrono::seconds> parse_duration(const std::string& text) {
  static constexpr std::pair<char, long long> kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  std::string_view digits = text;
  long long unit = 1;
  for (const auto& [letter, seconds] : kUnits) {
    if (!digits.empty() && digits.back() == letter) {
      digits.remove_suffix(1);
      unit = seconds;
      break;  // one unit: "5ms" is no duration, not 5 minutes
    }
  }
  const std::optional<long long> amount = whole_number(digits);
  // The cap of 2^40 keeps the multiplication below from overflowing: even in days it comes to
  // about 9.5e16, well inside long long.
  if (!amount || *amount < 0 || *amount > (1LL << 40)) {
    return failure(fmt::format("--claim-timeout wants a duration such as 90s, 15m, 24h or 2d, not \"{}\"", text));
  }
  return std::chrono::seconds(*amount * unit);
}

// Empty entries are dropped, so "a\r\n\nb" gives "a" and "b", and a last line needs no separator.
// With NUL as separator, newlines and a trailing carriage return stay part of the name.
std::vector<std::string> split_source_list(const std::string& text, bool null_separated) {
  const char separator = null_separated ? '\0' : '\n';
  std::vector<std::string> sources;
  std::size_t start = 0;
  // The <= lets the last entry through when start equals the size; start then moves to size + 1
  // and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    if (!null_separated && entry.ends_with('\r')) entry.pop_back();
    if (!entry.empty()) sources.push_back(std::move(entry));
    start = end + 1;
  }
  return sources;
}

// Sources keep their given order, and only the files within one folder source are sorted. The skip
// words reach discover_videos alone, so a file named directly is taken whatever its name. Nothing
// removes duplicates: a file given both by itself and through its folder is listed twice.
Expected<std::vector<FoundVideo>> collect_sources(const std::vector<std::string>& sources,
                                                  const std::vector<std::string>& skip_folder_words,
                                                  const std::vector<std::string>& skip_file_words, Reporter* reporter,
                                                  bool strict, bool more_types, PassedOver* passed_over) {
  std::vector<FoundVideo> files;
  for (const std::string& source : sources) {
    // With an error code, status does not throw; a path that cannot be examined is neither folder
    // nor regular file and falls to the strict rule: an error that ends the whole collection if
    // strict, an entry in the list if not.
    std::error_code ec;
    const fs::file_status status = fs::status(source, ec);
    if (fs::is_directory(status)) {
      std::vector<FoundVideo> found =
          discover_videos(source, skip_folder_words, skip_file_words, reporter, more_types, passed_over);
      // Listing order differs between machines and over time; every worker
      // of a farm must see the same list.
      std::sort(found.begin(), found.end(), [](const FoundVideo& a, const FoundVideo& b) {
        return std::tie(a.folder(), a.name) < std::tie(b.folder(), b.name);
      });
      files.insert(files.end(), found.begin(), found.end());
    } else if (fs::is_regular_file(status) || !strict) {
      const fs::path path(source);
      // A bare "clip.mp4" has no parent path and gets "." as its folder.
      files.push_back(FoundVideo{path.has_parent_path() ? path.parent_path().string() : ".", path.filename().string()});
    } else {
      return failure(fmt::format("no such folder or video file: {}", source));
    }
  }
  return files;
}

// Starts at index and steps by count: shard 1 of 3 over 8 files takes positions 1, 4 and 7. An
// index past the end gives an empty list. A count of 0 would never advance, so shards must come
// checked, as from parse_shard.
std::vector<FoundVideo> take_shard(const std::vector<FoundVideo>& files, const Shard& shard) {
  std::vector<FoundVideo> mine;
  for (std::size_t i = static_cast<std::size_t>(shard.index); i < files.size();
       i += static_cast<std::size_t>(shard.count)) {
    mine.push_back(files[i]);
  }
  return mine;
}

}  // namespace qev
