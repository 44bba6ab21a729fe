#include "engine/runs/run_skeleton.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <thread>

#include "engine/probe/discovery.h"
#include "engine/steps/larger_output.h"
#include "engine/steps/run_events.h"
#include "reporting/reporter.h"
#include "settings/presets.h"
#include "store/results_log.h"

namespace qev {
namespace {

constexpr std::string_view kNowEncoding = "Now encoding: ";

bool lies_under(const std::string& path, const std::string& folder) {
  if (folder.empty() || !path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder.back() == '/';
}

// The outcome a file's end is recorded as; nothing for the ends that are no
// try of the file: a force stop cut it short, another worker holds it, a dry
// run, and the skip rules and an output already there (the next run decides
// those again from its settings and the files; recording them would add a row
// per such file at every scan of a library).
std::optional<FileOutcome> recorded_outcome(FileEnd::Kind kind) {
  switch (kind) {
    case FileEnd::Kind::Converted:
      return FileOutcome::Converted;
    case FileEnd::Kind::LargerThanSource:
      return FileOutcome::LargerThanSource;
    case FileEnd::Kind::Unreadable:
      return FileOutcome::Unreadable;
    case FileEnd::Kind::CheckError:
      return FileOutcome::CheckError;
    case FileEnd::Kind::NoOutput:
      return FileOutcome::NoOutput;
    case FileEnd::Kind::EncodeFailed:
      return FileOutcome::EncodeFailed;
    case FileEnd::Kind::Skipped:
    case FileEnd::Kind::OutputExists:
    case FileEnd::Kind::ClaimedElsewhere:
    case FileEnd::Kind::WouldEncode:
    case FileEnd::Kind::ForceStopped:
      break;
  }
  return std::nullopt;
}

// The size of the output ffprobe read at its check (ffprobe writes it as a string).
std::optional<long long> checked_output_size(const nlohmann::json& record) {
  const auto format = record.find("format");
  if (format == record.end() || !format->is_object()) return std::nullopt;
  const auto size = format->find("size");
  if (size == format->end() || !size->is_string()) return std::nullopt;
  const std::string& text = size->get_ref<const std::string&>();
  long long bytes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return bytes;
}

}  // namespace

// A worker's view of the run's Reporter. Lines go through as they are; the
// current-file label and the per-file bar become those of every running file
// (the label names them in start order, the bar shows their mean percent).
// With one file at a time that is exactly what the file itself says.
class RunSkeleton::WorkerReporter final : public Reporter {
 public:
  WorkerReporter(RunSkeleton& run, const Worker& worker, Reporter& shown) : run_(run), worker_(worker), shown_(shown) {}

  void log(std::string_view message) override { shown_.log(message); }
  void debug(std::string_view message) override { shown_.debug(message); }
  void set_current_file(std::string_view text) override { run_.show_current(worker_, text); }
  void set_file_progress(double percent) override { run_.show_progress(worker_, percent); }
  void set_total_progress(int percent) override { shown_.set_total_progress(percent); }
  void append_history(std::string_view text) override { shown_.append_history(text); }
  void set_statistics(std::string_view text) override { shown_.set_statistics(text); }
  void wait_until_shown() override { shown_.wait_until_shown(); }

 private:
  RunSkeleton& run_;
  const Worker& worker_;
  Reporter& shown_;
};

struct RunSkeleton::Worker {
  Worker(RunSkeleton& run, const RunContext& shared)
      : reporter(run, *this, shared.reporter),
        ctx{shared.settings,     shared.control,          shared.stats,  reporter,       shared.ffmpeg_path,
            shared.ffprobe_path, shared.probe_time_limit, shared.events, shared.results, shared.dry_run},
        probe(shared.ffprobe_path, reporter, &shared.control.force_stopping, shared.probe_time_limit) {
    ctx.wall_clock = shared.wall_clock;
    ctx.hours = shared.hours;
  }

  WorkerReporter reporter;
  RunContext ctx;
  MediaProbe probe;
  std::optional<FileTurn> turn;  // the file on its way
  bool several = false;          // it started while more than one encode at once was asked for
  std::optional<std::string> reserved_output;
  std::optional<std::string> gate_output;  // passed the gate: encode_ended is owed
  std::thread thread;
};

RunSkeleton::RunSkeleton(const RunContext& context, RunFlavour& flavour, FileSource& source)
    : ctx_(context),
      hours_(context.settings, context.reporter, context.events, context.wall_clock),
      flavour_(flavour),
      source_(source),
      probe_ahead_(context.ffprobe_path) {
  ctx_.hours = &hours_;
}

RunSkeleton::~RunSkeleton() = default;

int RunSkeleton::wanted_workers(const EncoderSettings& settings) {
  const Expected<int> wanted = settings.simultaneous_encodes.read();
  return wanted ? std::clamp(*wanted, 1, kMostSimultaneousEncodes) : 1;
}

std::unique_lock<std::mutex> RunSkeleton::lock_subtitles_of(const std::string& folder) {
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(subtitles_mutex_);
    std::unique_ptr<std::mutex>& slot = subtitle_locks_[folder];
    if (!slot) slot = std::make_unique<std::mutex>();
    lock = slot.get();
  }
  return std::unique_lock(*lock);
}

bool RunSkeleton::in_flight_under(const std::string& folder) const {
  const std::string tree = normalised_path(folder);
  return std::ranges::any_of(in_flight_,
                             [&](const std::string& path) { return lies_under(normalised_path(path), tree); });
}

RunEnd RunSkeleton::run() {
  {
    std::lock_guard lock(mutex_);
    workers_.push_back(std::make_unique<Worker>(*this, ctx_));
    at_work_ = 1;
  }
  // Whatever escapes the first worker (its files' own errors are caught per
  // file) ends the run, but only once the others have stopped.
  std::exception_ptr escaped;
  try {
    work(*workers_.front());
  } catch (...) {
    escaped = std::current_exception();
    std::lock_guard lock(mutex_);
    ended_early_ = RunEnd::ForceStopped;
  }
  // A worker starts others only while it is at work, so once every worker
  // counted so far is joined, none is left.
  for (std::size_t i = 1;; ++i) {
    Worker* worker = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (i >= workers_.size()) break;
      worker = workers_[i].get();
    }
    worker->thread.join();
  }
  if (escaped) std::rethrow_exception(escaped);
  {
    std::lock_guard lock(mutex_);
    flavour_.after_finish(*this);
  }
  {
    std::lock_guard lock(probe_ahead_mutex_);
    probe_ahead_.drop();
  }
  const RunEnd how = ended_early_.value_or(RunEnd::Completed);
  flavour_.end(ctx_, how);
  return how;
}

void RunSkeleton::grow() {
  const int wanted = wanted_workers(ctx_.settings);
  while (at_work_ < wanted) {
    workers_.push_back(std::make_unique<Worker>(*this, ctx_));
    Worker& worker = *workers_.back();
    ++at_work_;
    worker.thread = std::thread([this, &worker] {
      // As the run's own thread says it (RunSlot), and the run ends.
      try {
        work(worker);
      } catch (const std::exception& e) {
        ctx_.reporter.log(std::string("❌ The run ended on an unexpected error: ") + e.what());
        std::lock_guard lock(mutex_);
        ended_early_ = RunEnd::ForceStopped;
      }
    });
  }
}

void RunSkeleton::say_soft_stop() {
  if (soft_stop_said_) return;
  soft_stop_said_ = true;
  ctx_.reporter.log(flavour_.soft_stop_line());
}

bool RunSkeleton::take_turn(Worker& worker) {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (ended_early_) return false;
      // A worker beyond what the setting asks for now leaves before its next file.
      if (at_work_ > wanted_workers(ctx_.settings)) return false;
      if (flavour_.looks_for_files_first() && source_.ended()) return false;
    }
    if (ctx_.control.force_stopping || !wait_while_paused(ctx_.control)) {
      std::lock_guard lock(mutex_);
      if (!force_stop_said_) ctx_.reporter.log(flavour_.force_stop_before_file());
      force_stop_said_ = true;
      ended_early_ = RunEnd::ForceStopped;
      return false;
    }
    if (!wait_for_hours()) {
      std::lock_guard lock(mutex_);
      if (ended_early_) return false;
      // A pause or a force stop: looked at above.
      if (!source_.ended() || ctx_.control.paused) continue;
    }
    {
      std::lock_guard lock(mutex_);
      if (ended_early_) return false;
      // With several at work, a soft stop starts no new file; alone, a
      // worker looks after each file, as it always has.
      if (at_work_ > 1 && ctx_.control.stopping) {
        say_soft_stop();
        ended_early_ = RunEnd::SoftStopped;
        return false;
      }
      FileTurn turn;
      switch (source_.take(turn)) {
        case FileSource::Answer::NoMore:
          return false;
        case FileSource::Answer::File:
          flavour_.taken(turn);
          worker.turn = std::move(turn);
          worker.several = wanted_workers(ctx_.settings) > 1;
          worker.ctx.tag_encoder_lines = worker.several;
          in_flight_.insert(worker.turn->src_file);
          grow();
          return true;
        case FileSource::Answer::NoneYet:
          break;
      }
    }
    // Off the lock, so that the workers still at work finish their files meanwhile.
    const RunControl& control = ctx_.control;
    source_.wait_for_file([&control] { return control.stopping || control.force_stopping; });
    if (ctx_.control.stopping && !ctx_.control.force_stopping) {
      std::lock_guard lock(mutex_);
      say_soft_stop();
      ended_early_ = ended_early_.value_or(RunEnd::SoftStopped);
      return false;
    }
  }
}

bool RunSkeleton::wait_for_hours() {
  const RunControl& control = ctx_.control;
  // A dry run encodes nothing, so it needs no hours.
  if (ctx_.dry_run) return !control.paused;
  {
    // A run with no file left does not wait, nor say that it would.
    std::lock_guard lock(mutex_);
    if (source_.ended()) return false;
  }
  // A pause of the user's meanwhile is looked at once the hours have begun.
  const bool open = hours_.wait_until_open([&] {
    std::lock_guard lock(mutex_);
    return control.stopping || control.force_stopping || source_.ended();
  });
  if (open) return !control.paused;
  if (control.stopping && !control.force_stopping) {
    std::lock_guard lock(mutex_);
    say_soft_stop();
    ended_early_ = ended_early_.value_or(RunEnd::SoftStopped);
  }
  return false;
}

void RunSkeleton::count_end(const RunContext& ctx, const FileTurn& turn, const FileEnd& end) {
  if (end.kind == FileEnd::Kind::Converted) ++ctx.stats.converted_files;
  if (end.kind == FileEnd::Kind::LargerThanSource) count_larger_output_skip(ctx, turn.file, end.source_size);
}

void RunSkeleton::record_end(const RunContext& ctx, RunKind kind, const FileTurn& turn, const FileEnd& end) {
  if (ctx.results == nullptr || ctx.dry_run) return;
  const std::optional<FileOutcome> outcome = recorded_outcome(end.kind);
  if (!outcome) return;
  FileResult result;
  // As a later run names it, from whatever folder it starts in.
  result.source = normalised_absolute(turn.src_file);
  result.identity = end.source_identity;
  result.output = end.output;
  result.source_size = end.source_size;
  if (end.kind == FileEnd::Kind::Converted) result.output_size = file_size_of(end.output);
  if (end.kind == FileEnd::Kind::LargerThanSource) result.output_size = checked_output_size(end.step.output.record);
  result.outcome = *outcome;
  result.run = kind == RunKind::Queue ? "queue" : "folder scan";
  result.ended_at = static_cast<long long>(std::time(nullptr));
  ctx.results->record(std::move(result));
}

void RunSkeleton::tell_end(const RunContext& ctx, const FileTurn& turn, const FileEnd& end) {
  if (ctx.events == nullptr || end.kind == FileEnd::Kind::ForceStopped) return;
  RunEvents& events = *ctx.events;
  tell_time(ctx, turn);
  // A queue item tried again starts again later.
  switch (end.kind) {
    case FileEnd::Kind::ForceStopped:
      break;
    case FileEnd::Kind::Skipped:
      events.file_skipped(turn.src_file, SkipReason::SkipRules, "");
      break;
    case FileEnd::Kind::OutputExists:
      events.file_skipped(turn.src_file, SkipReason::OutputExists, end.output);
      break;
    case FileEnd::Kind::ClaimedElsewhere:
      events.file_skipped(turn.src_file, SkipReason::ClaimedElsewhere, end.output);
      break;
    case FileEnd::Kind::WouldEncode:
      events.file_would_encode(turn.src_file, end.output);
      break;
    case FileEnd::Kind::LargerThanSource:
      events.file_skipped(turn.src_file, SkipReason::OutputLarger, "");
      break;
    case FileEnd::Kind::Converted:
      events.file_done(turn.src_file, end.output, end.source_size, file_size_of(end.output).value_or(0));
      break;
    case FileEnd::Kind::Unreadable:
    case FileEnd::Kind::CheckError:
    case FileEnd::Kind::NoOutput:
    case FileEnd::Kind::EncodeFailed:
      events.file_failed(turn.src_file);
      break;
  }
}

void RunSkeleton::tell_time(const RunContext& ctx, const FileTurn& turn) {
  if (ctx.events == nullptr || !ctx.file_began) return;
  ctx.events->file_took(turn.src_file,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - *ctx.file_began).count());
}

void RunSkeleton::work(Worker& worker) {
  const auto leave = [this] {
    std::lock_guard lock(mutex_);
    --at_work_;
  };
  while (take_turn(worker)) {
    FileTurn& turn = *worker.turn;
    worker.ctx.file_began = std::chrono::steady_clock::now();

    // The file leaves the flight before its end is recorded, so that what the
    // record deletes knows it is done with.
    bool landed = false;
    const auto land = [&] {
      if (landed) return;
      landed = true;
      stop_running(worker);
      std::lock_guard lock(mutex_);
      in_flight_.erase(in_flight_.find(turn.src_file));
      if (worker.reserved_output) in_flight_.erase(in_flight_.find(*worker.reserved_output));
    };
    bool goes_on = true;
    try {
      const FileEnd end = file_way(worker, turn);
      land();
      // A disk write, which the other workers need not wait for.
      record_end(worker.ctx, flavour_.kind(), turn, end);
      std::lock_guard lock(mutex_);
      count_end(worker.ctx, turn, end);
      goes_on = flavour_.finish(worker.ctx, worker.probe, turn, end);
      if (goes_on) {
        tell_end(worker.ctx, turn, end);
        flavour_.finished(worker.ctx, turn, end);
      }
    } catch (const std::exception& e) {
      land();
      std::lock_guard lock(mutex_);
      goes_on = flavour_.raised(worker.ctx, turn, e);
      tell_time(worker.ctx, turn);
      if (ctx_.events != nullptr) ctx_.events->file_failed(turn.src_file);
    }
    if (worker.gate_output && ctx_.events) ctx_.events->encode_ended(*worker.gate_output);
    worker.gate_output.reset();
    {
      std::lock_guard lock(mutex_);
      if (worker.reserved_output) release_output(*worker.reserved_output);
      worker.reserved_output.reset();
      worker.turn.reset();
      flavour_.after_finish(*this);
      if (!goes_on) {
        ended_early_ = RunEnd::ForceStopped;
        break;
      }
      if (ctx_.control.stopping) {
        say_soft_stop();
        ended_early_ = ended_early_.value_or(RunEnd::SoftStopped);
        break;
      }
    }
  }
  leave();
}

bool RunSkeleton::wait_for_start(const FileTurn& turn, int delay, bool several) {
  Reporter& r = ctx_.reporter;
  r.log(fmt::format("🕐 Waiting {} seconds before encoding {}...", delay, turn.file));
  if (!wait_delay(ctx_.control, delay)) {
    r.log("❌ Force stop triggered.");
    return false;
  }
  if (!several || delay <= 0) {
    std::lock_guard lock(mutex_);
    last_start_ = std::chrono::steady_clock::now();
    return true;
  }
  // Two starts at least the delay apart, whichever workers make them.
  while (!ctx_.control.force_stopping) {
    std::chrono::steady_clock::duration left{};
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (!last_start_ || now >= *last_start_ + std::chrono::seconds(delay)) {
        last_start_ = now;
        return true;
      }
      left = *last_start_ + std::chrono::seconds(delay) - now;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kRunWaitStep));
  }
  r.log("❌ Force stop triggered.");
  return false;
}

bool RunSkeleton::reserve_output(const std::string& output, bool& waited) {
  std::unique_lock lock(mutex_);
  waited = false;
  while (reserved_outputs_.contains(output)) {
    if (ctx_.control.force_stopping) return false;
    waited = true;
    released_.wait_for(lock, kRunWaitStep);
  }
  reserved_outputs_.insert(output);
  in_flight_.insert(output);
  return true;
}

void RunSkeleton::release_output(const std::string& output) {
  reserved_outputs_.erase(output);
  released_.notify_all();
}

std::optional<ProbedAhead> RunSkeleton::take_probed_ahead(const FileTurn& turn) {
  std::lock_guard lock(probe_ahead_mutex_);
  return probe_ahead_.take(turn.key, turn.src_file, ctx_.control.force_stopping);
}

void RunSkeleton::probe_next() {
  std::optional<std::pair<long long, std::string>> next;
  {
    // With several at work too: the worker that takes the next file would
    // otherwise spend a probe's start-up between its files, which on a
    // machine with cores to spare is time no other encode fills.
    std::lock_guard lock(mutex_);
    next = source_.peek();
  }
  if (!next) return;
  std::lock_guard lock(probe_ahead_mutex_);
  probe_ahead_.start(next->first, next->second);
}

FileEnd RunSkeleton::file_way(Worker& worker, FileTurn& turn) {
  const RunContext& ctx = worker.ctx;
  FileEnd end;
  flavour_.read_settings(turn);
  if (!flavour_.may_begin(ctx) || !wait_for_start(turn, turn.delay, worker.several)) {
    end.kind = FileEnd::Kind::ForceStopped;
    return end;
  }
  if (ctx.events != nullptr) ctx.events->file_started(turn.src_file);
  if (ctx.events != nullptr && !ctx.dry_run) {
    const std::optional<std::string> planned = planned_output_path(ctx, turn.folder, turn.file, turn.dest_base);
    if (planned && ctx.events->taken_elsewhere(turn.src_file, *planned)) {
      end.kind = FileEnd::Kind::ClaimedElsewhere;
      end.output = *planned;
      return end;
    }
  }
  SourceCheck source;
  if (!source_to_encode(worker, turn, source, end)) return end;
  if (!output_to_write(worker, turn, end)) return end;
  encode_source(worker, turn, source, end);
  return end;
}

bool RunSkeleton::source_to_encode(Worker& worker, const FileTurn& turn, SourceCheck& source, FileEnd& end) {
  const RunContext& ctx = worker.ctx;
  try {
    source = check_source(ctx, flavour_.kind(), worker.probe, turn.src_file, turn.file, turn.resolution,
                          take_probed_ahead(turn));
  } catch (const std::exception& e) {
    flavour_.check_raised(ctx, turn, e);
    end.kind = FileEnd::Kind::CheckError;
    return false;
  }
  end.source_size = source.size;
  end.source_info = source.info;
  end.source_identity = source.identity;
  if (source.verdict == SourceCheck::Verdict::ForceStopped) {
    end.kind = FileEnd::Kind::ForceStopped;
    return false;
  }
  probe_next();
  if (source.verdict == SourceCheck::Verdict::Skipped) {
    end.kind = FileEnd::Kind::Skipped;
    return false;
  }
  if (source.verdict != SourceCheck::Verdict::Encode) {
    end.kind = FileEnd::Kind::Unreadable;
    return false;
  }
  std::lock_guard lock(mutex_);
  flavour_.source_accepted(source.size);
  return true;
}

bool RunSkeleton::output_to_write(Worker& worker, const FileTurn& turn, FileEnd& end) {
  const RunContext& ctx = worker.ctx;
  const RunKind kind = flavour_.kind();
  // Where the output goes; asked again whenever this worker had to wait for it.
  const auto blocked = [&](const OutputTarget& target) {
    if (!target.failure.empty()) flavour_.say_failure(ctx, turn, target.failure);
    if (target.state == OutputTarget::State::Failed) {
      end.kind = FileEnd::Kind::NoOutput;
      return true;
    }
    if (target.state == OutputTarget::State::Exists) {
      end.kind = FileEnd::Kind::OutputExists;
      return true;
    }
    return false;
  };
  const OutputTarget output = place_output_for(ctx, kind, turn.folder, turn.file, turn.dest_base);
  end.output = output.path;
  if (blocked(output)) return false;
  if (ctx.dry_run) {
    end.kind = FileEnd::Kind::WouldEncode;
    return false;
  }
  // Two files of this run that map to one output: the second waits for the
  // first and then finds its output, as one at a time would.
  bool waited = false;
  if (!reserve_output(output.path, waited)) {
    ctx.reporter.log("❌ Force stop triggered.");
    end.kind = FileEnd::Kind::ForceStopped;
    return false;
  }
  worker.reserved_output = output.path;
  if (waited && blocked(recheck_output(ctx, kind, turn.file, output.path))) return false;

  // Another process may hold this output; once this one may go on, the
  // output may have appeared while it asked.
  if (ctx.events != nullptr) {
    switch (ctx.events->before_encode(turn.src_file, output.path)) {
      case EncodeGate::Proceed:
        break;
      case EncodeGate::PassOver:
        end.kind = FileEnd::Kind::ClaimedElsewhere;
        return false;
      case EncodeGate::Fail:
        end.kind = FileEnd::Kind::NoOutput;
        return false;
    }
  }
  worker.gate_output = output.path;
  return !blocked(recheck_output(ctx, kind, turn.file, output.path));
}

void RunSkeleton::encode_source(Worker& worker, const FileTurn& turn, const SourceCheck& source, FileEnd& end) {
  const RunContext& ctx = worker.ctx;
  end.step = encode_file(ctx, flavour_.kind(), worker.probe, turn.src_file, turn.file, end.output, *source.info,
                         source.size, source.identity, [&]() -> std::optional<CommandPlan> {
                           end.prepared = flavour_.prepare(ctx, worker.probe, turn, *source.info);
                           if (!end.prepared) return std::nullopt;
                           return CommandPlan{end.prepared->command, end.prepared->mapped};
                         });
  if (!end.step.failure.empty()) flavour_.say_failure(ctx, turn, end.step.failure);
  switch (end.step.outcome) {
    case EncodeStep::Outcome::Encoded:
      end.kind = FileEnd::Kind::Converted;
      flavour_.converted(ctx, end);
      break;
    case EncodeStep::Outcome::ForceStopped:
      end.kind = FileEnd::Kind::ForceStopped;
      break;
    case EncodeStep::Outcome::LargerThanSource:
      end.kind = FileEnd::Kind::LargerThanSource;
      break;
    case EncodeStep::Outcome::Failed:
      end.kind = FileEnd::Kind::EncodeFailed;
      break;
  }
}

// ---------------------------------------------------------------------------
// The running files

std::string RunSkeleton::running_label() const {
  std::string label(kNowEncoding);
  for (std::size_t i = 0; i < running_.size(); ++i) {
    if (i > 0) label += ", ";
    label += running_[i].file;
  }
  return label;
}

// With one file this is its own percent exactly (x / 1.0 is x).
double RunSkeleton::running_percent() const {
  double sum = 0.0;
  for (const Running& r : running_) sum += r.percent;
  return sum / static_cast<double>(running_.size());
}

void RunSkeleton::show_running() {
  ctx_.reporter.set_current_file(running_label());
  ctx_.reporter.set_file_progress(running_percent());
}

void RunSkeleton::stop_running(const Worker& worker) {
  std::lock_guard lock(running_mutex_);
  const auto mine = std::ranges::find(running_, &worker, &Running::worker);
  if (mine == running_.end()) return;
  running_.erase(mine);
  if (!running_.empty()) show_running();
}

void RunSkeleton::show_current(const Worker& worker, std::string_view text) {
  std::lock_guard lock(running_mutex_);
  const auto mine = std::ranges::find(running_, &worker, &Running::worker);
  if (text.starts_with(kNowEncoding)) {
    if (mine != running_.end()) running_.erase(mine);
    running_.push_back(Running{&worker, std::string(text.substr(kNowEncoding.size()))});
  } else {
    const bool was_running = mine != running_.end();
    if (was_running) running_.erase(mine);
    if (!running_.empty()) {
      // The others go on: the label is theirs.
      if (was_running) show_running();
      return;
    }
    ctx_.reporter.set_current_file(text);
    return;
  }
  ctx_.reporter.set_current_file(running_label());
}

void RunSkeleton::show_progress(const Worker& worker, double percent) {
  {
    std::lock_guard lock(running_mutex_);
    const auto mine = std::ranges::find(running_, &worker, &Running::worker);
    if (mine == running_.end()) {
      if (running_.empty()) ctx_.reporter.set_file_progress(percent);
      return;
    }
    mine->percent = percent;
    ctx_.reporter.set_file_progress(running_percent());
  }
  if (worker.several && worker.turn) flavour_.file_progress(*worker.turn, percent);
}

}  // namespace qev
