// qev_batch: the folder-scan run from a terminal, a script or a job runner,
// on the same engine as the window.
//
// Exit status: 0 when every file was converted or skipped; 1 when a file
// failed; 2 for a usage error; 3 when none failed but some were left to
// other workers' claims (not known to be done); 130 after an interrupt; 143
// after SIGTERM. --history and --stats: 0, or 1 when the
// records cannot be read.

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

#include "app/app_paths.h"
#include "base/file_ops.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/batch_options.h"
#include "cli/batch_session.h"
#include "cli/recorded_results.h"
#include "cli/settings_file.h"
#include "engine/runs/folder_watch.h"
#include "engine/runs/run_entry.h"
#include "store/results_log.h"
#include "store/state_database.h"

namespace qev {
namespace {

constexpr int kAllDone = 0;
constexpr int kSomeFailed = 1;
constexpr int kUsage = 2;
constexpr int kLeftToOthers = 3;
// 128 plus the signal's number, as shells report it: SIGINT is 2, hence 130, and SIGTERM is 15,
// hence 143 below.
constexpr int kInterrupted = 130;
constexpr int kTerminated = 143;

// The tool beside this executable, as the window finds it, else the first on
// the PATH; nothing when neither is there.
std::optional<std::string> find_tool(const std::string& app_dir, const std::string& name) {
  const std::string beside = app_dir + "/" + name;
  if (is_executable_file(beside)) return beside;
  if (Expected<std::string> found = find_program(name)) return std::move(*found);
  return std::nullopt;
}

std::string first_output_line(const std::string& program) {
  ProcessOptions options;
  options.argv = {program, "-version"};
  options.merge_stderr = true;
  // A tool that hangs must not hang the version answer with it.
  options.time_limit = std::chrono::seconds(10);
  const ProcessResult result = run_process(options);
  const std::string_view out = result.out;
  // Without a newline, find gives npos and substr keeps the whole text; empty output gives an
  // empty string. The result is copied because `out` only views `result`, which ends here.
  return std::string(strip_blanks(out.substr(0, out.find('\n'))));
}

Expected<std::string> read_source_list(const std::string& from) {
  if (from == "-") return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  Expected<std::string> list = read_regular_file(from);
  if (list) return list;
  return failure(fmt::format("cannot read the list {}: {}", from, list.error()));
}

int usage_error(const std::string& reason) {
  std::fprintf(stderr, "qev_batch: %s\nRun qev_batch --help for the options.\n", printable_text(reason).c_str());
  return kUsage;
}

// Waits for the signals the program answers: the first SIGINT asks for a
// soft stop, a second one or SIGTERM for a stop at once.
struct SignalWatch {
  RunControl& control;
  BatchSession& session;
  std::atomic<int> interrupts{0};
  std::atomic<bool> terminated{false};

  // The signals must already be blocked in the calling thread: the new thread inherits that mask,
  // and sigwait needs them blocked to collect them.
  void start(const sigset_t& signals) {
    std::thread([this, signals] {
      for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal == SIGTERM) {
          // Recorded before the stop flag is raised, so that once the run ends because of the
          // flag, stop() already sees the reason. The interrupt count below is raised first for
          // the same reason.
          terminated = true;
          control.force_stopping = true;
          session.note("Terminated: stopping now; the current encode is ended and its partial output removed.");
        } else if (++interrupts == 1) {
          control.stopping = true;
          session.note("Interrupted: stopping after the current file (Ctrl-C again stops at once).");
        } else {
          control.force_stopping = true;
          session.note("Interrupted again: stopping now; the current encode is ended and its partial output removed.");
        }
      }
    }).detach();
  }

  RunStop stop() const {
    // SIGTERM outranks interrupts: one Ctrl-C followed by SIGTERM is reported as Terminate, so the
    // exit status is 143 and not 130.
    if (terminated) return RunStop::Terminate;
    if (interrupts >= 2) return RunStop::Interrupt;
    if (interrupts == 1) return RunStop::Soft;
    return RunStop::None;
  }
};

void print_versions(const std::string& app_dir, const std::optional<std::string>& ffmpeg,
                    const std::optional<std::string>& ffprobe) {
  std::printf("qev_batch %s\n", load_version(app_dir).c_str());
  std::printf("ffmpeg: %s\n", ffmpeg ? fmt::format("{} ({})", *ffmpeg, first_output_line(*ffmpeg)).c_str()
                                     : "not found beside qev_batch or on the PATH");
  std::printf("ffprobe: %s\n", ffprobe ? fmt::format("{} ({})", *ffprobe, first_output_line(*ffprobe)).c_str()
                                       : "not found beside qev_batch or on the PATH");
}

void say_on_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", printable_text(line).c_str()); }

// --history and --stats: what earlier runs recorded, read without making
// anything (no database yet is nothing recorded yet). With --events the
// "nothing" goes to standard error, so that standard output stays JSON lines.
int print_records(const BatchOptions& options) {
  const std::optional<std::string> path = state_database_path();
  std::vector<std::string> lines;
  if (path && options.history) {
    const Expected<std::vector<FileResult>> results = read_results(*path, options.since);
    if (!results) {
      std::fprintf(stderr, "qev_batch: the records cannot be read: %s\n", printable_text(results.error()).c_str());
      return kSomeFailed;
    }
    lines = options.events ? history_events(*results) : history_lines(*results);
  } else if (path) {
    const Expected<ResultTotals> totals = read_result_totals(*path);
    if (!totals) {
      std::fprintf(stderr, "qev_batch: the records cannot be read: %s\n", printable_text(totals.error()).c_str());
      return kSomeFailed;
    }
    if (!totals->months.empty()) lines = options.events ? totals_events(*totals) : totals_lines(*totals);
  }
  if (lines.empty()) {
    std::fprintf(options.events ? stderr : stdout, "%s\n", nothing_recorded(options.since).c_str());
    return kAllDone;
  }
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  return kAllDone;
}

// The log of this run's finished files, or nothing when the state database
// cannot be used (its notices said why: the run goes on without records).
std::unique_ptr<ResultsLog> open_results_log() {
  const std::optional<std::string> path = state_database_path();
  if (!path) {
    say_on_stderr(
        "⚠️ The records of finished files cannot be kept: there is no state folder ($XDG_STATE_HOME or a home).");
    return nullptr;
  }
  const StateOpening opening = prepare_state_database(*path);
  for (const std::string& notice : opening.notices) say_on_stderr(notice);
  if (!opening.path) return nullptr;
  return std::make_unique<ResultsLog>(*opening.path, "qev_batch", say_on_stderr);
}

// The settings file, then each --set, then --dest, over the defaults.
Expected<void> apply_batch_settings(EncoderSettings& settings, const BatchOptions& options) {
  SettingAssignments assignments;
  std::error_code ec;
  const bool absent =
      options.settings_may_be_missing && options.settings_file &&
      std::filesystem::symlink_status(*options.settings_file, ec).type() == std::filesystem::file_type::not_found;
  if (options.settings_file && !absent) {
    Expected<SettingAssignments> from_file = read_settings_file(*options.settings_file);
    if (!from_file) return failure(from_file.error());
    assignments = std::move(*from_file);
  }
  assignments.insert(assignments.end(), options.assignments.begin(), options.assignments.end());
  if (options.dest) assignments.emplace_back("dest_folder", *options.dest);
  return apply_settings(settings, assignments);
}

// The files named and found under the named folders, then those of the
// list; `all_files` counts them before the shard is taken. Says the skip
// rules' warnings and what the walks passed over.
Expected<std::vector<FoundVideo>> files_to_convert(const BatchOptions& options, const EncoderSettings& settings,
                                                   const std::vector<std::string>& listed, BatchSession& session,
                                                   std::size_t& all_files) {
  const auto folder_words = parse_word_list(settings.skip_folder_words.get(), true);
  const auto file_words = parse_word_list(settings.skip_file_words.get(), true);
  const bool more_types = settings.more_video_types.get();
  PassedOver passed_over;
  Expected<std::vector<FoundVideo>> given =
      collect_sources(options.sources, folder_words, file_words, &session, true, more_types, &passed_over);
  if (!given) return failure(given.error());
  std::vector<FoundVideo> files = std::move(*given);
  // Not strict: a listed source that is gone is the run's to report, never a usage error.
  const std::vector<FoundVideo> from_list =
      collect_sources(listed, folder_words, file_words, &session, false, more_types, &passed_over).value();
  files.insert(files.end(), from_list.begin(), from_list.end());
  all_files = files.size();
  if (options.shard) files = take_shard(files, *options.shard);
  for (const std::string& source : options.sources) {
    if (!std::filesystem::is_directory(source)) continue;
    if (const auto line = source_skip_rule_warning(source, folder_words)) session.log(*line);
  }
  for (const std::string& line : passed_over_lines(passed_over)) session.log(line);
  return files;
}

SessionOptions session_options(const BatchOptions& options) {
  SessionOptions view;
  view.mode = options.events ? OutputMode::Events : isatty(fileno(stdout)) ? OutputMode::Terminal : OutputMode::Plain;
  view.verbosity = options.verbosity;
  view.progress = options.progress;
  view.dry_run = options.dry_run;
  if (options.claim) view.claims = ClaimRules{options.claim_timeout};
  view.marks_done = options.watch;
  return view;
}

int exit_status(RunStop stop, const RunCounts& counts) {
  if (stop == RunStop::Terminate) return kTerminated;
  if (stop != RunStop::None) return kInterrupted;
  if (counts.failed > 0) return kSomeFailed;
  // A farm's task must not pass for done while a claim, perhaps of a worker
  // that died elsewhere, still holds some of its files.
  return counts.claimed_elsewhere > 0 ? kLeftToOthers : kAllDone;
}

// Whether a watch takes a settled file: not when the records (or, on a farm,
// the marker beside its claim) say it was done as it is now.
WatchRules batch_watch_rules(const BatchOptions& options, const EncoderSettings& settings,
                             std::vector<std::string> folders, ResultsLog* results) {
  WatchRules rules = watch_rules_of(settings, std::move(folders));
  rules.rescan_every = options.rescan_every;
  const int max_retries = settings.max_retries.get();
  rules.wanted = [results, max_retries, claims = options.claim, dest = rules.destination_base,
                  placement = rules.placement](const std::string& path, const FileIdentity& identity,
                                               bool seen_before) {
    if (!worth_trying(results, path, identity, seen_before, max_retries)) return false;
    if (!claims) return true;
    const std::filesystem::path split(path);
    const Expected<OutputPlacement> output =
        place_output(split.parent_path().string(), split.filename().string(), dest, placement, false);
    return !output || farm_allows(output->path, identity, max_retries);
  };
  return rules;
}

// --watch: what is there, then each new video under the folders, until a
// signal stops the run.
int watch_folders(const BatchOptions& options, EncoderSettings& settings, BatchSession& session,
                  const std::string& ffmpeg, const std::string& ffprobe, const sigset_t& signals) {
  std::vector<std::string> folders;
  std::vector<std::string> files;
  for (const std::string& source : options.sources) {
    (std::filesystem::is_directory(source) ? folders : files).push_back(source);
  }
  if (folders.empty()) return usage_error("--watch needs a folder to watch");
  const auto folder_words = parse_word_list(settings.skip_folder_words.get(), true);
  const auto file_words = parse_word_list(settings.skip_file_words.get(), true);
  const Expected<std::vector<FoundVideo>> given =
      collect_sources(files, folder_words, file_words, &session, true, settings.more_video_types.get());
  if (!given) return usage_error(given.error());
  for (const std::string& folder : folders) {
    if (const auto line = source_skip_rule_warning(folder, folder_words)) session.log(*line);
  }
  const std::unique_ptr<ResultsLog> results = open_results_log();

  RunControl control;
  RunStats stats;
  RunContext context{settings, control, stats, session, ffmpeg, ffprobe};
  context.events = &session;
  context.results = results.get();
  SignalWatch watch{control, session};
  watch.start(signals);

  session.run_started(0, fmt::format("qev_batch: watching {} folder{}{}", folders.size(),
                                     folders.size() == 1 ? "" : "s", options.claim ? ", claims on" : ""));
  WatchedFiles watched(
      batch_watch_rules(options, settings, folders, results.get()),
      [&session](const std::string& line) { session.note(line); }, [&session](bool idle) { session.watch_idle(idle); });
  for (const FoundVideo& video : *given) watched.add(video);
  session.follow_watch([&watched] { return watched.handed(); });
  run_encoding(context, RunRequest{.source = &watched});
  watched.stop();
  const RunStop stop = watch.stop();
  session.run_ended(stop);
  return exit_status(stop, session.counts());
}

int run_batch(int argc, char** argv, const sigset_t& signals) {
  const Expected<BatchOptions> parsed = parse_batch_options(argc, argv);
  if (!parsed) return usage_error(parsed.error());
  const BatchOptions& options = *parsed;
  if (!options.answer.empty()) {
    std::fputs(options.answer.c_str(), stdout);
    return kAllDone;
  }

  if (options.history || options.stats) return print_records(options);

  const Expected<std::string> found_app_dir = get_app_dir();
  if (!found_app_dir) {
    std::fprintf(stderr, "qev_batch: %s\n", printable_text(found_app_dir.error()).c_str());
    return kSomeFailed;
  }
  const std::string& app_dir = *found_app_dir;
  const std::optional<std::string> ffmpeg = find_tool(app_dir, "ffmpeg");
  const std::optional<std::string> ffprobe = find_tool(app_dir, "ffprobe");
  if (options.version) {
    print_versions(app_dir, ffmpeg, ffprobe);
    return kAllDone;
  }

  EncoderSettings settings;
  if (const Expected<void> applied = apply_batch_settings(settings, options); !applied) {
    return usage_error(applied.error());
  }
  if (options.print_settings) {
    std::printf("%s\n", settings_json(settings).c_str());
    return kAllDone;
  }

  std::vector<std::string> listed;
  if (options.files_from) {
    const Expected<std::string> list = read_source_list(*options.files_from);
    if (!list) return usage_error(list.error());
    listed = split_source_list(*list, options.null_separated);
  }
  if (options.sources.empty() && !options.files_from) {
    return usage_error("no sources: give folders or video files, or --files-from");
  }
  if (!ffmpeg || !ffprobe) {
    std::fprintf(stderr, "qev_batch: %s not found beside qev_batch or on the PATH\n", !ffmpeg ? "ffmpeg" : "ffprobe");
    return kSomeFailed;
  }

  BatchSession session(stdout, session_options(options));
  if (options.watch) return watch_folders(options, settings, session, *ffmpeg, *ffprobe, signals);

  std::size_t all_files = 0;
  Expected<std::vector<FoundVideo>> found = files_to_convert(options, settings, listed, session, all_files);
  if (!found) return usage_error(found.error());
  const std::vector<FoundVideo>& files = *found;

  // A dry run records nothing, and so needs no database.
  const std::unique_ptr<ResultsLog> results = options.dry_run ? nullptr : open_results_log();

  RunControl control;
  RunStats stats;
  RunContext context{settings, control, stats, session, *ffmpeg, *ffprobe};
  context.events = &session;
  context.results = results.get();
  context.dry_run = options.dry_run;
  SignalWatch watch{control, session};
  watch.start(signals);

  std::string about = fmt::format("qev_batch: {} file{}", files.size(), files.size() == 1 ? "" : "s");
  if (options.shard)
    about += fmt::format(" (shard {}/{} of {})", options.shard->index, options.shard->count, all_files);
  if (options.claim) about += ", claims on";
  if (options.dry_run) about += ", dry run";
  session.run_started(static_cast<long long>(files.size()), about);
  run_encoding(context, RunRequest{.files = &files});
  const RunStop stop = watch.stop();
  session.run_ended(stop);

  return exit_status(stop, session.counts());
}

}  // namespace
}  // namespace qev

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only the watcher receives them;
  // children get a clear mask from the process runner.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a closed pipe, such as a reader that quit early, then fails with EPIPE instead of
  // killing the process in mid-run.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return qev::run_batch(argc, argv, signals);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qev_batch: %s\n", qev::printable_text(e.what()).c_str());
    return qev::kSomeFailed;
  }
}
