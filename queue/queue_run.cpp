/*
 * Works through the queue by resetting the statistics and handing itself, with source_, to
 * RunSkeleton. taken() stores the item and its source size under the turn's key; finish() and
 * raised() turn an outcome into an EncodeAttempt, which apply_try() matches to that entry by the
 * key. apply() then writes the result to the queue item, the statistics and the row. Items are
 * addressed by id throughout, because the queue may be edited while the run goes on.
 */
#include "queue/queue_run.h"

#include <fmt/format.h>

#include "base/file_ops.h"
#include "engine/steps/command_builder.h"
#include "engine/steps/covers.h"
#include "engine/steps/file_step.h"
#include "engine/steps/source_streams.h"
#include "reporting/reporter.h"
#include "reporting/run_report.h"
#include "settings/setting_var.h"

namespace qev {

// `feed` may be null; queue_worker() then ends at once when nothing is pending.
QueueRun::QueueRun(const RunContext& context, QueueManager& queue, QueueRows& rows, RetryLimit& retry_limit,
                   QueueFeed* feed)
    : ctx_(context), queue_(queue), feed_(feed), rows_(rows), retry_limit_(retry_limit) {}

// Counts the ids this run has taken together with those still pending. Being a set, it counts an
// item waiting for another try once: taken 1 and 2 with pending 2 and 3 makes 3. A taken item
// stays counted even if it is removed.
long long QueueRun::run_total() {
  std::set<long long> total = taken_;
  for (const QueueItem& item : queue_.pending()) total.insert(item.id);
  return static_cast<long long>(total.size());
}

// Reads the setting afresh on each call, so a change made during the run counts from the next
// failure. Text that is not a number falls back to the last valid value and is reported only the
// first time.
int QueueRun::max_retries() {
  if (const Expected<int> retries = ctx_.settings.max_retries.read()) {
    retry_limit_.remember(*retries);
  } else if (!said_retries_invalid_) {
    ctx_.reporter.debug(fmt::format("⚠️ Max retries \"{}\" is not a whole number: using {}.",
                                    ctx_.settings.max_retries.text(), retry_limit_.last_valid()));
    said_retries_invalid_ = true;
  }
  return retry_limit_.last_valid();
}

std::optional<RunEnd> QueueRun::queue_worker() {
  Reporter& r = ctx_.reporter;
  RunStats& stats = ctx_.stats;
  r.log("🚚 Queue started.");
  stats.total_videos = static_cast<long long>(queue_.pending().size());
  // An open feed keeps the run going with an empty queue, since items may still arrive.
  if (stats.total_videos == 0 && (feed_ == nullptr || !feed_->open())) {
    r.log("⚠️ Nothing to do (no pending items).");
    return std::nullopt;
  }
  // Each try reads the encoder afresh; the one set now is the one to warn of.
  warn_if_container_cannot_hold(ctx_, ctx_.settings.encoder.get());
  // Reset only once the run is sure to go ahead; the early return above leaves these figures
  // alone.
  stats.completed_videos = 0;
  stats.original_size_total = 0;
  stats.final_size_total = 0;
  stats.skipped_files = 0;
  stats.skipped_size_total = 0;
  stats.converted_files = 0;
  stats.failed_files = 0;
  r.set_total_progress(0);
  return RunSkeleton(ctx_, *this, source_).run();
}

void QueueRun::taken(FileTurn& turn) {
  const QueueItem& item = source_.last_taken().value();
  // Must come before run_total(): a taken item is no longer pending, so without its id here it
  // would drop out of the total.
  taken_.insert(item.id);
  // Items added or made pending meanwhile belong to this run too, so the
  // percentage never passes 100.
  ctx_.stats.total_videos = run_total();
  rows_._tv_update_item(item);

  // An item tried again in this run counts its source once.
  long long source_size = 0;
  if (const std::optional<long long> size = file_size_of(item.src_path)) {
    source_size = *size;
    // insert() reports true only for an id not yet in the set, so a second try adds nothing. A
    // source whose size cannot be read is not marked as counted.
    if (counted_sources_.insert(item.id).second) ctx_.stats.original_size_total += source_size;
  }
  trying_[turn.key] = Taken{item, source_size};
}

void QueueRun::read_settings(FileTurn& turn) {
  turn.options = read_encode_options(ctx_.settings);
  turn.delay = static_cast<int>(ctx_.settings.delay.get());
  turn.resolution = turn.options.resolution;
}

bool QueueRun::may_begin(const RunContext& ctx) {
  // The stop flag is tested first, so a stopped run does not sit in a pause. A false from
  // wait_while_paused() is treated as a stop as well.
  if (ctx.control.force_stopping || !wait_while_paused(ctx.control)) {
    ctx.reporter.log("❌ Force stop triggered.");
    return false;
  }
  return true;
}

void QueueRun::say_fatal_error(const RunContext& ctx, std::string_view reason) {
  ctx.reporter.log(fmt::format("❌ Fatal error in encode_one_file: {}", reason));
}

void QueueRun::say_failure(const RunContext& ctx, const FileTurn& /*turn*/, const std::string& reason) {
  say_fatal_error(ctx, reason);
}

void QueueRun::check_raised(const RunContext& ctx, const FileTurn& /*turn*/, const std::exception& error) {
  say_fatal_error(ctx, error.what());
}

std::optional<PreparedCommand> QueueRun::prepare(const RunContext& ctx, const MediaProbe& /*probe*/,
                                                 const FileTurn& turn, const ProbeInfo& info) {
  // The reduced command writes nothing; what it leaves out is said here.
  StreamSelection streams = select_source_streams(info.streams, turn.options);
  for (const std::string& note : streams.notes) ctx.reporter.debug(note);
  std::shared_ptr<const void> covers =
      extract_covers(ctx.ffmpeg_path, turn.src_file, info.streams, streams, ctx.reporter, &ctx.control.force_stopping);
  PreparedCommand prepared;
  prepared.options = turn.options;
  prepared.mapped = mapped_streams(info.streams, streams, turn.options, 0);
  // Worked out now so that the command keeps its own copy, along with the source path, options and
  // streams, and does not depend on `turn` or `info` after this returns. `ctx` is held by
  // reference and must outlive the command.
  const SourceMetadata metadata = source_metadata_of(info);
  // The command holds the extracted covers for as long as it may run.
  prepared.command = [&ctx, src_file = turn.src_file, options = turn.options, streams, metadata,
                      covers](const std::string& write_path) {
    return build_reduced_command(ctx.ffmpeg_path, src_file, write_path, options, streams, metadata);
  };
  return prepared;
}

// Translates how a file ended into the two things apply() decides on: `ok`, and whether there is
// an output path. Success with a path becomes Done, success without one becomes Skipped, and kinds
// not listed keep the defaults.
bool QueueRun::finish(const RunContext& ctx, const MediaProbe& probe, const FileTurn& turn, const FileEnd& end) {
  // Every other end is a failed try.
  EncodeAttempt attempt;
  attempt.source_info = end.source_info;
  switch (end.kind) {
    case FileEnd::Kind::Skipped:
      attempt.ok = true;
      break;
    case FileEnd::Kind::OutputExists:
      attempt.ok = true;
      // No output_info is set here, which makes apply() probe the file.
      attempt.output_path = end.output;
      break;
    case FileEnd::Kind::LargerThanSource:
      // A skip, not a failure: trying again would only make the same output.
      attempt.ok = true;
      attempt.larger_output_removed = true;
      break;
    case FileEnd::Kind::Converted:
      attempt.ok = true;
      attempt.output_path = end.output;
      attempt.output_info = end.step.output.record;
      break;
    default:
      break;
  }
  apply_try(ctx, &probe, turn, attempt);
  return true;
}

bool QueueRun::raised(const RunContext& ctx, const FileTurn& turn, const std::exception& error) {
  say_fatal_error(ctx, error.what());
  // The probe can be null because a failed attempt takes the branch of apply() that does not use
  // it.
  apply_try(ctx, nullptr, turn, EncodeAttempt{});
  return true;
}

void QueueRun::apply_try(const RunContext& ctx, const MediaProbe* probe, const FileTurn& turn,
                         const EncodeAttempt& attempt) {
  const auto taken = trying_.find(turn.key);
  // Without an entry for the key there is no item to apply the result to, so nothing is changed.
  if (taken == trying_.end()) return;
  apply(ctx, probe, taken->second.item, attempt, taken->second.source_size);
  // Erased only after apply(), which works on references into this entry.
  trying_.erase(taken);
  RunStats& stats = ctx.stats;
  stats.total_videos = run_total();
  // Whole-number division rounds down, so 2 completed of 3 gives 66. The floor of 1 prevents a
  // division by zero.
  const long long percent = stats.completed_videos * 100 / std::max<std::int64_t>(1, stats.total_videos);
  ctx.reporter.set_total_progress(static_cast<int>(percent));
}

void QueueRun::end(const RunContext& ctx, RunEnd /*how*/) {
  Reporter& r = ctx.reporter;
  RunStats& stats = ctx.stats;
  // Items may have been added or removed since the last try, so the total is worked out again
  // before the closing lines use it.
  stats.total_videos = run_total();
  const std::string closing = end_of_run_lines(stats);
  if (!closing.empty()) r.append_history(closing);
  // However the run ended, the window must not look as if it still encoded.
  r.set_current_file(kEncodingComplete);
  r.reset_file_progress();
  r.wait_until_shown();
  r.log("🎉 Queue finished.");
}

void QueueRun::apply(const RunContext& ctx, const MediaProbe* probe, const QueueItem& tried,
                     const EncodeAttempt& attempt, long long source_size) {
  const EncoderSettings& s = ctx.settings;
  if (attempt.ok && attempt.output_path) {
    // Does nothing if the item was removed during the try; the statistics and history below still
    // record the conversion.
    queue_.update(tried.id, [&](QueueItem& item) {
      item.status = QueueStatus::Done;
      item.output_path = attempt.output_path;
    });
    ++ctx.stats.completed_videos;
    // An output found already there was not probed by the try.
    const nlohmann::json output =
        attempt.output_info.empty() ? probe->ffprobe_full_info(*attempt.output_path) : attempt.output_info;
    RunReport(ctx.stats, ctx.reporter)
        ._record_history_and_stats(tried.src_path, *attempt.output_path, source_size, attempt.source_info, output,
                                   s.output_format.get(), s.remove_audio.get(), HistoryVariant::Queue);
  } else if (attempt.ok) {
    // A skip for its output's size was counted among the skipped, not the sources.
    if (attempt.larger_output_removed && counted_sources_.erase(tried.id) != 0) {
      // erase() tells whether this run had added the size, so it is taken off at most once. With
      // sources of 500 and 300 counted, a skip of the second brings 800 back to 500.
      ctx.stats.original_size_total -= source_size;
    }
    queue_.update(tried.id, [](QueueItem& item) { item.status = QueueStatus::Skipped; });
    RunReport(ctx.stats, ctx.reporter).update_stats_tab();
  } else {
    // Read before update(), because it may write to the log and the change below runs under the
    // queue's lock.
    const int retries = max_retries();
    bool failed_for_good = false;
    queue_.update(tried.id, [&](QueueItem& item) {
      item.status = QueueStatus::Failed;
      item.last_error = "Encode failed";
      // `attempts` already includes this try. With 2 retries, tries 1 and 2 go back to pending and
      // the third stays failed; with 0 the first failure is final. A retried item keeps its place
      // and its error text, and take_next_pending() picks from the front, so it comes before the
      // pending items behind it.
      if (item.attempts <= retries) item.status = QueueStatus::Pending;
      failed_for_good = item.status == QueueStatus::Failed;
    });
    // The flag stays false when the item was removed, as update() then never runs the change, so
    // such an item is not counted as failed.
    if (failed_for_good) ++ctx.stats.failed_files;
  }
  // An item removed while it was tried is finished without a row to refresh.
  if (const std::optional<QueueItem> now = queue_.find(tried.id)) rows_._tv_update_item(*now);
}

}  // namespace qev
