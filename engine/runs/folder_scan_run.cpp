#include "engine/runs/folder_scan_run.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/file_ops.h"
#include "base/text.h"
#include "engine/probe/discovery.h"
#include "engine/steps/command_builder.h"
#include "engine/steps/file_step.h"
#include "engine/steps/larger_output.h"
#include "engine/steps/output_check.h"
#include "engine/steps/run_events.h"
#include "engine/steps/source_streams.h"
#include "engine/steps/subtitles.h"
#include "reporting/reporter.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

}  // namespace

FolderScanRun::FolderScanRun(const RunContext& context)
    : ctx_(context),
      probe_(context.ffprobe_path, context.reporter, &context.control.force_stopping, context.probe_time_limit),
      report_(context.stats, context.reporter),
      probe_ahead_(context.ffprobe_path),
      deletion_(context.reporter, context.settings) {}

void FolderScanRun::encode_worker(bool announced_skip_word) {
  Reporter& r = ctx_.reporter;
  const EncoderSettings& s = ctx_.settings;
  const std::string source = s.source_folder.get();
  read_run_settings();
  r.debug("⏳ encode_worker started");
  r.debug("Source folder: " + source);
  r.debug("Destination folder: " + dest_base_);
  const auto folder_words = parse_word_list(s.skip_folder_words.get(), true);
  const auto file_words = parse_word_list(s.skip_file_words.get(), true);

  std::error_code ec;
  if (source.empty() || !fs::exists(source, ec)) {
    r.log("❌ Source folder is invalid.");
    return;
  }
  // Both rules below are meant; what would otherwise look like a run that
  // did nothing, or a run of failures, is said once at the start.
  if (!announced_skip_word) {
    if (const auto line = source_skip_rule_warning(source, folder_words)) r.log(*line);
  }
  warn_if_container_cannot_hold(ctx_, encoder_);
  run_over(discover_videos(source, folder_words, file_words, &r));
}

void FolderScanRun::encode_files(const std::vector<FoundVideo>& files) {
  Reporter& r = ctx_.reporter;
  read_run_settings();
  r.debug("⏳ encode_files started");
  r.debug(fmt::format("Files: {}", files.size()));
  r.debug("Destination folder: " + dest_base_);
  warn_if_container_cannot_hold(ctx_, encoder_);
  run_over(files);
}

void FolderScanRun::read_run_settings() {
  const EncoderSettings& s = ctx_.settings;
  // A destination of blanks is no destination: never a folder named by blanks.
  dest_base_ = std::string(strip_blanks(s.dest_folder.get()));
  encoder_ = s.encoder.get();
  preset_ = s.preset.get();
  resolution_ = unless_original(s.resolution.get());
  framerate_ = unless_original(s.framerate.get());
  crf_ = s.quality.get();
  delay_ = s.delay.get();
  ctx_.stats.skipped_files = 0;
  ctx_.stats.skipped_size_total = 0;
}

void FolderScanRun::run_over(const std::vector<FoundVideo>& found) {
  Reporter& r = ctx_.reporter;
  for (const FoundVideo& video : found) deletion_.count_found(video.folder());
  ctx_.stats.total_videos = static_cast<long long>(found.size());
  ctx_.stats.completed_videos = 0;
  ctx_.stats.original_size_total = 0;
  ctx_.stats.final_size_total = 0;

  files_ = &found;
  for (turn_ = 0; turn_ < static_cast<long long>(found.size()); ++turn_) {
    const FoundVideo& video = found[static_cast<std::size_t>(turn_)];
    if (ctx_.control.force_stopping || !wait_while_paused(ctx_.control)) {
      r.log("❌ Force stop triggered.");
      return;
    }
    FileOutcome outcome = FileOutcome::Failed;
    try {
      outcome = process_file(video.folder(), video.name);
    } catch (const std::exception& e) {
      // Whatever a file meets ends that file, never the run.
      r.log(fmt::format("❌ Could not process {}: {}", video.name, e.what()));
      if (ctx_.events) ctx_.events->file_failed(normalised_path(join_path(video.folder(), video.name)));
    }
    if (outcome == FileOutcome::ForceStopped) return;
    if (ctx_.control.stopping) {
      r.log("🛑 Soft stop activated. Stopping after current file.");
      return;
    }
  }
  r.set_current_file("Encoding complete.");
  r.set_file_progress(0.0);
  r.wait_until_shown();
  r.log("🎉 All done.");
}

void FolderScanRun::probe_next() {
  const auto next = static_cast<std::size_t>(turn_ + 1);
  if (files_ == nullptr || next >= files_->size()) return;
  const FoundVideo& video = (*files_)[next];
  probe_ahead_.start(turn_ + 1, normalised_path(join_path(video.folder(), video.name)));
}

FolderScanRun::FileOutcome FolderScanRun::process_file(const std::string& folder, const std::string& file) {
  Reporter& r = ctx_.reporter;
  RunStats& stats = ctx_.stats;
  RunEvents no_listener;
  RunEvents& events = ctx_.events ? *ctx_.events : no_listener;

  r.log(fmt::format("🕐 Waiting {} seconds before encoding {}...", delay_, file));
  if (!wait_delay(ctx_.control, delay_)) {
    r.log("❌ Force stop triggered.");
    return FileOutcome::ForceStopped;
  }

  const std::string src_file = normalised_path(join_path(folder, file));
  events.file_started(src_file);
  if (ctx_.events && !ctx_.dry_run) {
    const std::optional<std::string> planned = planned_output_path(ctx_, folder, file, dest_base_);
    if (planned && events.taken_elsewhere(src_file, *planned)) {
      report_.mark_file_complete();
      events.file_skipped(src_file, SkipReason::ClaimedElsewhere, *planned);
      return FileOutcome::Completed;
    }
  }
  SourceCheck source;
  try {
    source = check_source(ctx_, RunKind::FolderScan, probe_, src_file, file, resolution_,
                          probe_ahead_.take(turn_, src_file, ctx_.control.force_stopping));
  } catch (const std::exception& e) {
    r.log(fmt::format("❌ Error evaluating skip rules for {}: {}", file, e.what()));
    report_.mark_file_complete();
    events.file_failed(src_file);
    return FileOutcome::Completed;
  }
  if (source.verdict == SourceCheck::Verdict::ForceStopped) return FileOutcome::ForceStopped;
  probe_next();
  if (source.verdict != SourceCheck::Verdict::Encode) {
    report_.mark_file_complete();
    if (source.verdict == SourceCheck::Verdict::Skipped) {
      events.file_skipped(src_file, SkipReason::SkipRules, "");
    } else {
      events.file_failed(src_file);
    }
    return FileOutcome::Completed;
  }
  stats.original_size_total += source.size;

  // Where the output goes, asked again once the file is claimed: nothing
  // while the file may go on.
  const auto output_blocks = [&](const OutputTarget& target) -> std::optional<FileOutcome> {
    if (target.state == OutputTarget::State::Failed) {
      events.file_failed(src_file);
      return FileOutcome::Failed;
    }
    if (target.state == OutputTarget::State::Exists) {
      report_.mark_file_complete();
      events.file_skipped(src_file, SkipReason::OutputExists, target.path);
      return FileOutcome::Completed;
    }
    return std::nullopt;
  };
  const OutputTarget output = place_output_for(ctx_, RunKind::FolderScan, folder, file, dest_base_);
  if (const auto blocked = output_blocks(output)) return *blocked;
  if (ctx_.dry_run) {
    report_.mark_file_complete();
    events.file_would_encode(src_file, output.path);
    return FileOutcome::Completed;
  }

  // Another worker may hold this output; once this one may go on, the output
  // may have appeared while it asked.
  switch (events.before_encode(src_file, output.path)) {
    case EncodeGate::Proceed:
      break;
    case EncodeGate::PassOver:
      report_.mark_file_complete();
      events.file_skipped(src_file, SkipReason::ClaimedElsewhere, output.path);
      return FileOutcome::Completed;
    case EncodeGate::Fail:
      events.file_failed(src_file);
      return FileOutcome::Failed;
  }
  struct EndOfEncode {
    RunEvents& events;
    const std::string& output;
    ~EndOfEncode() { events.encode_ended(output); }
  } end_of_encode{events, output.path};
  if (const auto blocked = output_blocks(recheck_output(ctx_, RunKind::FolderScan, file, output.path))) {
    return *blocked;
  }

  const EncodeStep step =
      encode_file(ctx_, RunKind::FolderScan, probe_, src_file, file, output.path, *source.info, source.size,
                  [&] { return prepare_command(src_file, folder, file, *source.info); });
  if (step.outcome == EncodeStep::Outcome::ForceStopped) return FileOutcome::ForceStopped;
  if (step.outcome == EncodeStep::Outcome::Failed) {
    events.file_failed(src_file);
    return FileOutcome::Failed;
  }
  if (step.outcome == EncodeStep::Outcome::LargerThanSource) {
    skip_larger_output(src_file, file, source.size);
    return FileOutcome::Completed;
  }

  deletion_.note_output(output.path);
  ++stats.completed_videos;
  r.log("✅ Done: " + file);
  const EncoderSettings& s = ctx_.settings;
  report_._record_history_and_stats(src_file, output.path, source.size, source.info, step.output_info,
                                    s.output_format.get(), s.remove_audio.get(), HistoryVariant::FolderScan);
  const std::string closing = end_of_run_lines(stats);
  if (!closing.empty()) r.append_history(closing);
  events.file_done(src_file, output.path, source.size, file_size_of(output.path).value_or(0));
  deletion_.after_success(folder, src_file, output.path, deletion_check_failure(step.output_info, step.source_duration),
                          tracks_the_output_lacks(source.info->streams, step.output_info, options_, external_tracks_),
                          source.identity);
  return FileOutcome::Converted;
}

void FolderScanRun::skip_larger_output(const std::string& src_file, const std::string& file, long long source_size) {
  // As a file the skip rules pass over: out of the original total, complete,
  // and never handed to the deletion, so the source and its folder stay. The
  // total bar moves as well, since this file took its turn at the encoder.
  ctx_.stats.original_size_total -= source_size;
  count_larger_output_skip(ctx_, file, source_size);
  report_.mark_file_complete();
  const long long percent = ctx_.stats.completed_videos * 100 / std::max<std::int64_t>(1, ctx_.stats.total_videos);
  ctx_.reporter.set_total_progress(static_cast<int>(percent));
  report_.update_stats_tab();
  if (ctx_.events) ctx_.events->file_skipped(src_file, SkipReason::OutputLarger, "");
}

std::optional<EncodeRunner::CommandFor> FolderScanRun::prepare_command(const std::string& src_file,
                                                                       const std::string& folder,
                                                                       const std::string& file, const ProbeInfo& info) {
  Reporter& r = ctx_.reporter;
  EncodeOptions options = read_encode_options(ctx_.settings);
  options.encoder = encoder_;
  options.preset = preset_;
  options.crf = crf_;
  options.resolution = resolution_;
  options.framerate = framerate_;

  SubtitlePlan subtitles;
  const auto cannot_prepare = [&](std::string_view reason) {
    r.log(fmt::format("❌ Could not prepare the subtitles of {}: {}", file, reason));
    return std::nullopt;
  };
  try {
    const Expected<SubtitleCollection> found =
        collect_subtitles(src_file, folder, options.subtitle_mode, ctx_.settings.sanitize_subtitles.get(), probe_, r);
    if (!found) return cannot_prepare(found.error());
    subtitles.embed_path_count = found->embed_paths.size();
    subtitles.burn_path = found->burn_path;
    for (const std::string& path : found->valid_embed_paths) {
      subtitles.valid_embeds.push_back(
          EmbedTrack{path, infer_language_code_from_filename(path), fs::path(path).stem().string()});
    }
  } catch (const std::exception& e) {
    // The unexpected ends this file the same way.
    return cannot_prepare(e.what());
  }
  const StreamSelection streams = select_source_streams(info.streams, options);
  for (const std::string& note : streams.notes) r.debug(note);
  options_ = options;
  external_tracks_ = embedded_external_tracks(options, subtitles);
  return EncodeRunner::CommandFor([this, src_file, options, subtitles, streams](const std::string& write_path) {
    return build_full_command(ctx_.ffmpeg_path, src_file, write_path, options, subtitles, ctx_.reporter, streams);
  });
}

}  // namespace qev
