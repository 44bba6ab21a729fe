#pragma once
// The loop both runs share, and the way of one file through it: take the
// next file from the run's FileSource (waiting, off the run's lock, while it
// has none yet), wait for its start, check the source, place the output, pass
// the gate, encode, check the output, record, and tell the file's end to the
// run's listener. What differs per run (its texts, its command, what a
// file's end means for its counters, retries and deletion) is that run's
// RunFlavour, one place per run.
//
// With one encode at a time the loop runs on the calling thread, exactly as
// a plain loop would. With more (the "simultaneous_encodes" setting, read
// again at each start of a file), as many workers take the next file each;
// starts keep the delay between them, two files never write one output at
// once, and a file's way never waits behind another file's encode.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_ops.h"
#include "engine/probe/media_probe.h"
#include "engine/runs/file_source.h"
#include "engine/steps/encode_runner.h"
#include "engine/steps/file_step.h"
#include "engine/steps/probe_ahead.h"
#include "engine/steps/run_context.h"
#include "settings/encoder_settings.h"

namespace qev {

// The command of a file to encode, and what went into it.
struct PreparedCommand {
  EncodeRunner::CommandFor command;
  EncodeOptions options;
  std::size_t external_tracks = 0;  // external subtitle tracks it embeds
  MappedStreams mapped;             // the streams it maps, which the output must hold
};

// How a file's way ended, with what it learnt on the way.
struct FileEnd {  // NOLINT(bugprone-exception-escape): nlohmann::json's moves are noexcept
  enum class Kind {
    Unreadable,        // missing, unreachable or not probed (the check said why)
    CheckError,        // the check itself failed (the flavour said why)
    Skipped,           // the skip rules matched
    ClaimedElsewhere,  // another worker holds its output
    OutputExists,      // its output is there already (`output`)
    WouldEncode,       // a dry run: it would be encoded into `output`
    NoOutput,          // the output could not be placed, or the gate failed the file
    EncodeFailed,
    LargerThanSource,  // the checked output was larger than its source and removed
    Converted,
    ForceStopped,
  };
  Kind kind = Kind::Unreadable;
  long long source_size = 0;
  std::optional<ProbeInfo> source_info;
  std::optional<FileIdentity> source_identity;
  std::string output;                       // once placed
  std::optional<PreparedCommand> prepared;  // once the command was made
  EncodeStep step;                          // once encoded
  // Converted, and asked before its source may be deleted: why the end of
  // its output does not decode cleanly, or nothing.
  std::optional<std::string> tail_failure;
  // The same: the side data of the output's first video frame, for a wide-range output.
  std::vector<std::string> output_frame_side_data;
};

// How a run ended.
enum class RunEnd { Completed, SoftStopped, ForceStopped };

class RunSkeleton;

// What one run does its own way. taken(), source_accepted(), finish(),
// finished(), raised() and after_finish() are made under the run's lock, so a
// flavour keeps its bookkeeping without locks of its own; end() once every
// worker is done; the others on a worker, off the lock.
class RunFlavour {
 public:
  virtual ~RunFlavour() = default;

  virtual RunKind kind() const = 0;
  // Said when a force stop or pause ended the wait before a file.
  virtual std::string_view force_stop_before_file() const = 0;
  // Said once when a soft stop ends the run, after a file or in a wait for one.
  virtual std::string_view soft_stop_line() const = 0;

  // The source gave `turn`: what the run fills in and keeps of it.
  virtual void taken(FileTurn& /*turn*/) {}
  // Whether the run ends when its source has no more files before it looks
  // at pause and force stop (true), or after (false).
  virtual bool looks_for_files_first() const = 0;
  // The settings of this file's way: its delay, the skip rules' target, the
  // encode's options. May raise (a setting that cannot be read).
  virtual void read_settings(FileTurn& turn) = 0;
  // Looked at before the delay of a file: false ends the file as force-stopped.
  virtual bool may_begin(const RunContext& /*ctx*/) { return true; }
  // The source passed its check and is to be encoded.
  virtual void source_accepted(long long /*size*/) {}
  // A step failed and left the saying to the run (queue runs say it in one line).
  virtual void say_failure(const RunContext& /*ctx*/, const FileTurn& /*turn*/, const std::string& /*reason*/) {}
  // The check of a source raised: says so (the file ends as CheckError).
  virtual void check_raised(const RunContext& ctx, const FileTurn& turn, const std::exception& error) = 0;

  // Off the run's lock: the command of a file to encode; nothing when it
  // cannot be made (the flavour said why).
  virtual std::optional<PreparedCommand> prepare(const RunContext& ctx, const MediaProbe& probe, const FileTurn& turn,
                                                 const ProbeInfo& info) = 0;

  // What a file's end means for the run, before the listener hears of it
  // (a converted file and an output larger than its source are counted
  // already). False ends the run (a force stop).
  virtual bool finish(const RunContext& ctx, const MediaProbe& probe, const FileTurn& turn, const FileEnd& end) = 0;
  // After the listener heard of the file's end: what follows it (deletions).
  virtual void finished(const RunContext& /*ctx*/, const FileTurn& /*turn*/, const FileEnd& /*end*/) {}
  // A file's way raised something unexpected: says so. False ends the run.
  // The listener then hears that the file failed.
  virtual bool raised(const RunContext& ctx, const FileTurn& turn, const std::exception& error) = 0;
  // Off the run's lock, after a file was converted and before its finish:
  // what the run must learn of the output that takes time (the decode of
  // its end before a deletion).
  virtual void converted(const RunContext& /*ctx*/, FileEnd& /*end*/) {}
  // Off the run's lock, with the per-file percent of a file while several
  // encode at once (each queue row shows its own).
  virtual void file_progress(const FileTurn& /*turn*/, double /*percent*/) {}
  // Every worker is done.
  virtual void end(const RunContext& ctx, RunEnd how) = 0;
  // After each finished file: work the flavour deferred while files were in flight.
  virtual void after_finish(const RunSkeleton& /*skeleton*/) {}
};

class RunSkeleton {
 public:
  RunSkeleton(const RunContext& context, RunFlavour& flavour, FileSource& source);
  ~RunSkeleton();
  RunSkeleton(const RunSkeleton&) = delete;
  RunSkeleton& operator=(const RunSkeleton&) = delete;

  // The run, on the calling thread (its first worker); returns when every
  // worker is done, with how the run ended.
  RunEnd run();

  // Whether a file of a worker still at work lies in `folder`'s tree (its
  // source or its output). Under the run's lock (from the flavour's calls).
  bool in_flight_under(const std::string& folder) const;

  // How many encodes the setting asks for now (1 when it holds no whole number).
  static int wanted_workers(const EncoderSettings& settings);

  // Guards work on one folder's subtitles: two workers never prepare them at once.
  std::unique_lock<std::mutex> lock_subtitles_of(const std::string& folder);

 private:
  class WorkerReporter;
  struct Worker;

  void work(Worker& worker);
  // Starts the workers the setting asks for beyond those at work (under the lock).
  void grow();
  FileEnd file_way(Worker& worker, FileTurn& turn);
  // The steps of a file's way; each false when the file's way ends there,
  // with `end` saying how.
  bool source_to_encode(Worker& worker, const FileTurn& turn, SourceCheck& source, FileEnd& end);
  bool output_to_write(Worker& worker, const FileTurn& turn, FileEnd& end);
  void encode_source(Worker& worker, const FileTurn& turn, const SourceCheck& source, FileEnd& end);
  // The delay before a file and, with several at work, the spacing of starts;
  // false on a force stop.
  bool wait_for_start(const FileTurn& turn, int delay, bool several);
  // Holds `output` for this worker, waiting while another holds it (`waited`);
  // false on a force stop.
  bool reserve_output(const std::string& output, bool& waited);
  void release_output(const std::string& output);  // under the lock
  void say_soft_stop();                            // under the lock
  std::optional<ProbedAhead> take_probed_ahead(const FileTurn& turn);
  // Probes the file that comes next, while this one encodes.
  void probe_next();
  // The label and bar of the running files; under running_mutex_, with one running at least.
  std::string running_label() const;
  double running_percent() const;
  void show_running();
  void show_current(const Worker& worker, std::string_view text);
  void show_progress(const Worker& worker, double percent);
  // The worker's file is no longer running: the others keep the label.
  void stop_running(const Worker& worker);
  // The next file for `worker`, waiting off the lock while the source has
  // none yet; false when the worker is done (no more files, or a stop).
  bool take_turn(Worker& worker);
  // Before a file is taken, off the lock: waits while outside the encoding
  // hours. False when a pause, a stop or the source's end ended the wait;
  // a soft stop has then ended the run.
  bool wait_for_hours();
  // What a file's end means for the counters both runs keep alike, and for the listener.
  static void count_end(const RunContext& ctx, const FileTurn& turn, const FileEnd& end);
  static void tell_end(const RunContext& ctx, const FileTurn& turn, const FileEnd& end);
  // Into the run's results, off the run's lock: the ends that were a try of the file.
  static void record_end(const RunContext& ctx, RunKind kind, const FileTurn& turn, const FileEnd& end);
  // file_took of the file on `ctx`'s worker, as its end is told.
  static void tell_time(const RunContext& ctx, const FileTurn& turn);

  RunContext ctx_;
  HoursGate hours_;
  RunFlavour& flavour_;
  FileSource& source_;
  ProbeAhead probe_ahead_;  // the next file's source
  std::mutex probe_ahead_mutex_;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::unique_ptr<Worker>> workers_;
  int at_work_ = 0;  // workers not yet done
  std::set<std::string> reserved_outputs_;
  std::multiset<std::string> in_flight_;  // sources and outputs of the files on their way
  std::optional<RunEnd> ended_early_;
  bool soft_stop_said_ = false;
  bool force_stop_said_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_start_;
  std::mutex subtitles_mutex_;
  std::map<std::string, std::unique_ptr<std::mutex>> subtitle_locks_;

  // The running files in start order, for the label and the mean percent.
  struct Running {
    const Worker* worker;
    std::string file;
    double percent = 0.0;
  };
  std::mutex running_mutex_;
  std::vector<Running> running_;
};

}  // namespace qev
