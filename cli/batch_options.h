#pragma once
// The headless front end's command line, and the list of sources it makes.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/settings_file.h"
#include "engine/probe/discovery.h"

namespace qev {

struct Shard {
  long long index = 0;  // 0 to count-1
  long long count = 1;
};

struct BatchOptions {
  std::vector<std::string> sources;       // folders and files, as given
  std::optional<std::string> files_from;  // a file of sources, "-" for standard input
  bool null_separated = false;
  std::optional<std::string> dest;
  std::optional<std::string> settings_file;
  bool settings_may_be_missing = false;  // --settings-if-present: no such file means the defaults
  SettingAssignments assignments;        // --set, in order
  bool print_settings = false;
  bool events = false;
  bool progress = true;  // --no-progress leaves out the progress events and lines
  bool dry_run = false;
  bool claim = false;
  std::chrono::seconds claim_timeout{24 * 3600};
  std::optional<Shard> shard;
  // --watch: after what is there, every new video under the SOURCE folders, until stopped.
  bool watch = false;
  std::optional<std::chrono::milliseconds> rescan_every;  // --rescan-every MINUTES
  std::optional<int> jobs;  // --jobs: files encoded at once (the simultaneous_encodes setting)
  int verbosity = 0;
  bool version = false;
  // The records of finished files instead of a run: each one, or the totals.
  bool history = false;
  bool stats = false;
  std::optional<long long> since;  // --since: Unix seconds of a local day's start
  std::string answer;              // the parser has answered by itself (--help): its text, and nothing to run
};

// Parses the arguments (argv[0] is the program). A failure is a usage error
// naming the culprit.
Expected<BatchOptions> parse_batch_options(int argc, const char* const* argv);

// "K/N" with 0 <= K < N.
Expected<Shard> parse_shard(const std::string& text);
// "YYYY-MM-DD": the start of that day in local time, as Unix seconds.
Expected<long long> parse_since_date(const std::string& text);
// A positive number of minutes ("10", "0.5"), as --rescan-every takes it.
Expected<std::chrono::milliseconds> parse_minutes(const std::string& text);
// "90", "90s", "15m", "24h", "2d".
Expected<std::chrono::seconds> parse_duration(const std::string& text);

// The sources listed in `text`, one per line or NUL-separated; empty entries
// are dropped (a trailing separator is usual).
std::vector<std::string> split_source_list(const std::string& text, bool null_separated);

// The files to take, in a stable order: each folder's videos as discovery
// finds them (skip words applied) sorted by path, each file as given. With
// `strict`, a source that is neither is a usage error; without (a list read
// from a file, which may be older than the tree), it stays in the list and the
// run reports it missing.
Expected<std::vector<FoundVideo>> collect_sources(const std::vector<std::string>& sources,
                                                  const std::vector<std::string>& skip_folder_words,
                                                  const std::vector<std::string>& skip_file_words, Reporter* reporter,
                                                  bool strict, bool more_types = false,
                                                  PassedOver* passed_over = nullptr);

// The files of shard K of N: those whose position is K modulo N.
std::vector<FoundVideo> take_shard(const std::vector<FoundVideo>& files, const Shard& shard);

}  // namespace qev
