#include "queue/queue_run.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/file_ops.h"
#include "engine/steps/command_builder.h"
#include "engine/steps/file_step.h"
#include "engine/steps/larger_output.h"
#include "engine/steps/source_streams.h"
#include "reporting/reporter.h"
#include "settings/setting_var.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

QueueRun::QueueRun(const RunContext& context, QueueManager& queue, QueueRows& rows, RetryLimit& retry_limit)
    : ctx_(context),
      queue_(queue),
      rows_(rows),
      probe_(context.ffprobe_path, context.reporter, &context.control.force_stopping, context.probe_time_limit),
      probe_ahead_(context.ffprobe_path),
      report_(context.stats, context.reporter),
      retry_limit_(retry_limit) {}

long long QueueRun::run_total() {
  std::set<long long> total = taken_;
  for (const QueueItem& item : queue_.pending()) total.insert(item.id);
  return static_cast<long long>(total.size());
}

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

void QueueRun::queue_worker() {
  Reporter& r = ctx_.reporter;
  RunStats& stats = ctx_.stats;
  r.log("🚚 Queue started.");
  stats.total_videos = static_cast<long long>(queue_.pending().size());
  if (stats.total_videos == 0) {
    r.log("⚠️ Nothing to do (no pending items).");
    return;
  }
  // Each try reads the encoder afresh; the one set now is the one to warn of.
  warn_if_container_cannot_hold(ctx_, ctx_.settings.encoder.get());
  stats.completed_videos = 0;
  stats.original_size_total = 0;
  stats.final_size_total = 0;
  stats.skipped_files = 0;
  stats.skipped_size_total = 0;
  r.set_total_progress(0);

  while (true) {
    if (ctx_.control.force_stopping || !wait_while_paused(ctx_.control)) {
      r.log("💥 Force stop triggered.");
      break;
    }
    const std::optional<QueueItem> item = queue_.take_next_pending();
    if (!item) break;
    taken_.insert(item->id);
    // Items added or made pending meanwhile belong to this run too, so the
    // percentage never passes 100.
    stats.total_videos = run_total();
    rows_._tv_update_item(*item);

    // An item tried again in this run counts its source once.
    long long source_size = 0;
    if (const std::optional<long long> size = file_size_of(item->src_path)) {
      source_size = *size;
      if (counted_sources_.insert(item->id).second) stats.original_size_total += source_size;
    }
    const EncodeAttempt attempt = encode_one_file(item->src_path, item->dest_folder, item->id);
    apply(*item, attempt, source_size);

    stats.total_videos = run_total();
    const long long percent = stats.completed_videos * 100 / std::max<std::int64_t>(1, stats.total_videos);
    r.set_total_progress(static_cast<int>(percent));
    if (ctx_.control.stopping) {
      r.log("🛑 Soft stop: will exit after this item.");
      break;
    }
  }

  stats.total_videos = run_total();
  const std::string closing = end_of_run_lines(stats);
  if (!closing.empty()) r.append_history(closing);
  r.wait_until_shown();
  r.log("🎉 Queue finished.");
}

void QueueRun::apply(const QueueItem& tried, const EncodeAttempt& attempt, long long source_size) {
  const EncoderSettings& s = ctx_.settings;
  if (attempt.ok && attempt.output_path) {
    queue_.update(tried.id, [&](QueueItem& item) {
      item.status = QueueStatus::Done;
      item.output_path = attempt.output_path;
    });
    ++ctx_.stats.completed_videos;
    // An output found already there was not probed by the try.
    const nlohmann::json output =
        attempt.output_info.empty() ? probe_.ffprobe_full_info(*attempt.output_path) : attempt.output_info;
    report_._record_history_and_stats(tried.src_path, *attempt.output_path, source_size, attempt.source_info, output,
                                      s.output_format.get(), s.remove_audio.get(), HistoryVariant::Queue);
  } else if (attempt.ok) {
    // A skip for its output's size was counted among the skipped, not the sources.
    if (attempt.larger_output_removed && counted_sources_.erase(tried.id) != 0) {
      ctx_.stats.original_size_total -= source_size;
    }
    queue_.update(tried.id, [](QueueItem& item) { item.status = QueueStatus::Skipped; });
    report_.update_stats_tab();
  } else {
    const int retries = max_retries();
    queue_.update(tried.id, [&](QueueItem& item) {
      item.status = QueueStatus::Failed;
      item.last_error = "Encode failed";
      if (item.attempts <= retries) item.status = QueueStatus::Pending;
    });
  }
  // An item removed while it was tried is finished without a row to refresh.
  if (const std::optional<QueueItem> now = queue_.find(tried.id)) rows_._tv_update_item(*now);
}

EncodeAttempt QueueRun::encode_one_file(const std::string& src_file, const std::string& dest_base, long long item_id) {
  Reporter& r = ctx_.reporter;
  const EncoderSettings& s = ctx_.settings;
  const std::string file = file_name_of(src_file);
  // A try that cannot go on counts as failed and keeps nothing of what it learnt.
  const auto fatal_error = [&r](const std::string& reason) {
    r.log(fmt::format("❌ Fatal error in encode_one_file: {}", reason));
    return EncodeAttempt{};
  };
  EncodeAttempt attempt;
  try {
    // Every setting is read afresh for each try; the item's plan is for display.
    const EncodeOptions options = read_encode_options(s);
    const int delay = static_cast<int>(s.delay.get());
    if (ctx_.control.force_stopping || !wait_while_paused(ctx_.control)) {
      r.log("❌ Force stop triggered.");
      return attempt;
    }
    r.log(fmt::format("🕐 Waiting {} seconds before encoding {}...", delay, file));
    if (!wait_delay(ctx_.control, delay)) {
      r.log("❌ Force stop triggered.");
      return attempt;
    }

    const SourceCheck source = check_source(ctx_, RunKind::Queue, probe_, src_file, file, options.resolution,
                                            probe_ahead_.take(item_id, src_file, ctx_.control.force_stopping));
    attempt.source_info = source.info;
    // Whichever item is next by the time this one is done is checked then.
    if (source.verdict != SourceCheck::Verdict::ForceStopped) {
      if (const std::optional<QueueItem> next = queue_.next_pending()) probe_ahead_.start(next->id, next->src_path);
    }
    if (source.verdict == SourceCheck::Verdict::Skipped) {
      attempt.ok = true;
      return attempt;
    }
    if (source.verdict != SourceCheck::Verdict::Encode) return attempt;

    const std::string folder = fs::path(src_file).parent_path().string();
    const OutputTarget output = place_output_for(ctx_, RunKind::Queue, folder, file, dest_base);
    if (!output.failure.empty()) return fatal_error(output.failure);
    if (output.state == OutputTarget::State::Exists) {
      attempt.ok = true;
      attempt.output_path = output.path;
      return attempt;
    }
    if (output.state == OutputTarget::State::Failed) return attempt;

    const EncodeStep step =
        encode_file(ctx_, RunKind::Queue, probe_, src_file, file, output.path, *source.info, source.size, [&] {
          // The reduced command writes nothing; what it leaves out is said here.
          const StreamSelection streams = select_source_streams(source.info->streams, options);
          for (const std::string& note : streams.notes) r.debug(note);
          return std::optional<EncodeRunner::CommandFor>(
              [this, src_file, options, streams](const std::string& write_path) {
                return build_reduced_command(ctx_.ffmpeg_path, src_file, write_path, options, streams);
              });
        });
    if (!step.failure.empty()) return fatal_error(step.failure);
    if (step.outcome == EncodeStep::Outcome::LargerThanSource) {
      // A skip, not a failure: trying again would only make the same output.
      attempt.ok = true;
      attempt.larger_output_removed = true;
      count_larger_output_skip(ctx_, file, source.size);
      return attempt;
    }
    if (step.outcome != EncodeStep::Outcome::Encoded) return attempt;
    attempt.ok = true;
    attempt.output_path = output.path;
    attempt.output_info = step.output_info;
    return attempt;
  } catch (const std::exception& e) {
    return fatal_error(e.what());
  }
}

}  // namespace qev
