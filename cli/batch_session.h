#pragma once
// What the headless front end shows of a run, and the claims it takes. It is
// the run's Reporter and listens to its file events; it writes either lines
// for a person (a terminal gets a progress line and a total line that update
// in place, anything else gets plain lines) or one JSON object per event.
// Several files may be at work at once, each on its own thread: what a
// thread says while its file is at work belongs to that file.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/claims.h"
#include "engine/steps/run_events.h"
#include "reporting/reporter.h"

namespace qev {

enum class OutputMode { Terminal, Plain, Events };

// A file name as an event field: the name with each byte that is not UTF-8
// as U+FFFD, so that the event stays JSON; when that changed the name, its
// exact bytes beside it in hex under "<key>_hex".
void put_name(nlohmann::ordered_json& event, const std::string& key, const std::string& name);
// One event as its line of JSON, without a newline: valid UTF-8, and no
// control character a terminal would obey.
std::string event_line(const nlohmann::ordered_json& event);

// How a run ended early, if it did.
enum class RunStop { None, Soft, Interrupt, Terminate };

struct SessionOptions {
  OutputMode mode = OutputMode::Plain;
  int verbosity = 0;  // 1: the status lines too; 2: and ffmpeg's own lines (on standard error)
  bool dry_run = false;
  bool progress = true;              // false: no progress events, no progress lines
  std::optional<ClaimRules> claims;  // set: claims are taken before each encode
  // With claims: leave the farm's marker of each claimed file's end (a watch).
  bool marks_done = false;
};

struct RunCounts {
  long long files = 0;
  long long converted = 0;
  long long skipped = 0;            // skip rules, an output that exists, or one larger than its source
  long long claimed_elsewhere = 0;  // left to another worker
  long long failed = 0;
  long long would_encode = 0;  // dry run
  long long bytes_before = 0;  // of the converted files' sources
  long long bytes_after = 0;   // of their outputs
};

class BatchSession : public Reporter, public RunEvents {
 public:
  BatchSession(std::FILE* out, SessionOptions options);
  ~BatchSession() override;
  BatchSession(const BatchSession&) = delete;
  BatchSession& operator=(const BatchSession&) = delete;

  void run_started(long long files, const std::string& about);
  void run_ended(RunStop stop);
  // A line of the front end's own; may come from another thread.
  void note(const std::string& line);
  RunCounts counts() const;

  // A watch: `known` counts the files it gave so far (the run's total grows
  // with it), and the "watching" event comes each time every file it gave
  // has ended while the watch has nothing unsettled.
  void follow_watch(std::function<long long()> known);
  // From the watch's thread: whether it has nothing unsettled.
  void watch_idle(bool idle);

  // Reporter
  void log(std::string_view message) override;
  void debug(std::string_view message) override;
  void set_current_file(std::string_view) override {}
  void set_file_progress(double) override {}
  void set_total_progress(int) override {}
  void append_history(std::string_view) override {}
  void set_statistics(std::string_view) override {}

  // RunEvents
  void file_started(const std::string& source) override;
  void file_skipped(const std::string& source, SkipReason reason, const std::string& output) override;
  void file_would_encode(const std::string& source, const std::string& output) override;
  void encode_progress(const std::string& source, const EncodeProgress& progress) override;
  void file_done(const std::string& source, const std::string& output, long long source_size,
                 long long output_size) override;
  void file_failed(const std::string& source) override;
  void file_took(const std::string& source, double seconds) override;
  bool taken_elsewhere(const std::string& source, const std::string& output) override;
  EncodeGate before_encode(const std::string& source, const std::string& output) override;
  void encode_ended(const std::string& output) override;
  void outside_hours(const std::string& until) override;
  void inside_hours() override;

 private:
  // A file at work, on the thread that works on it.
  struct FileAtWork {
    std::string source;
    long long started = 0;              // its place in the order of starts
    std::vector<std::string> problems;  // its warning and error lines, for the failure's reason
    std::optional<EncodeProgress> progress;
    std::chrono::steady_clock::time_point last_progress_sent{};
    std::optional<ClaimOwner> claim_holder;  // who holds the file passed over
    std::optional<double> took;              // its whole way, told just before its end
    std::optional<std::string> claimed;      // the output whose claim it holds
  };

  // Callers hold mutex_.
  void print_line(const std::string& line);
  void print_event(const nlohmann::ordered_json& event);
  void clear_live_lines();
  void draw_live_lines();
  std::string total_line() const;
  static std::string file_line(const FileAtWork& file);
  // The file of the calling thread, if it has one at work.
  FileAtWork* my_file();
  // The calling thread's file is over: its state goes. What its way took, if told.
  std::optional<double> end_my_file();
  // Under mutex_: says "watching" when a watch waits with nothing left to do.
  void maybe_watching();
  // Off mutex_: the farm's marker of how the calling thread's claimed file ended.
  void mark_farm_end(std::string_view outcome);
  // The claims' keeper: renews each held claim, so that none looks dead.
  void keep_claims();

  struct HeldClaim {
    ClaimOwner as;                       // what the claim says now
    std::optional<FileIdentity> source;  // as it was when claimed
  };

  std::FILE* out_;
  SessionOptions options_;
  ClaimOwner me_;
  mutable std::mutex mutex_;
  RunCounts counts_;
  int live_lines_ = 0;  // progress lines drawn below the last permanent line
  bool ended_ = false;  // the summary is written: nothing is drawn below it

  std::map<std::thread::id, FileAtWork> files_;
  long long starts_ = 0;
  std::mutex claims_io_;                          // a renewal and a release never at once; taken before mutex_
  std::map<std::string, HeldClaim> held_claims_;  // outputs this process has claimed and not released

  std::function<long long()> known_files_;  // set: a watch
  bool watch_idle_ = false;
  bool watching_said_ = false;
  long long ended_files_ = 0;

  std::condition_variable keeper_wakes_;
  bool keeper_ends_ = false;
  std::thread keeper_;
};

}  // namespace qev
