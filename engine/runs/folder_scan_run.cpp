#include "engine/runs/folder_scan_run.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/file_ops.h"
#include "base/text.h"
#include "engine/probe/discovery.h"
#include "engine/steps/command_builder.h"
#include "engine/steps/covers.h"
#include "engine/steps/file_step.h"
#include "engine/steps/larger_output.h"
#include "engine/steps/output_check.h"
#include "engine/steps/run_events.h"
#include "engine/steps/source_streams.h"
#include "engine/steps/subtitles.h"
#include "reporting/reporter.h"
#include "reporting/run_report.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

}  // namespace

FolderScanRun::FolderScanRun(const RunContext& context)
    : ctx_(context), deletion_(context.reporter, context.settings) {}

std::optional<RunEnd> FolderScanRun::encode_worker(bool announced_skip_word) {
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
    return std::nullopt;
  }
  // Both rules below are meant; what would otherwise look like a run that
  // did nothing, or a run of failures, is said once at the start.
  if (!announced_skip_word) {
    if (const auto line = source_skip_rule_warning(source, folder_words)) r.log(*line);
  }
  warn_if_container_cannot_hold(ctx_, encoder_);
  PassedOver passed_over;
  std::vector<FoundVideo> found =
      discover_videos(source, folder_words, file_words, &r, s.more_video_types.get(), &passed_over);
  for (const std::string& line : passed_over_lines(passed_over)) r.log(line);
  FileList files(found);
  return run_over(files);
}

RunEnd FolderScanRun::encode_files(const std::vector<FoundVideo>& files) {
  Reporter& r = ctx_.reporter;
  read_run_settings();
  r.debug("⏳ encode_files started");
  r.debug(fmt::format("Files: {}", files.size()));
  r.debug("Destination folder: " + dest_base_);
  warn_if_container_cannot_hold(ctx_, encoder_);
  FileList list(files);
  return run_over(list);
}

RunEnd FolderScanRun::encode_from(FileSource& source) {
  read_run_settings();
  ctx_.reporter.debug("⏳ encode_from started");
  ctx_.reporter.debug("Destination folder: " + dest_base_);
  warn_if_container_cannot_hold(ctx_, encoder_);
  return run_over(source);
}

// These values are fixed for the whole run, so changing one of these settings midway does not
// affect files still to come. The skip counters are cleared here, before discovery; the other
// totals are reset in run_over.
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

RunEnd FolderScanRun::run_over(FileSource& source) {
  // A source that does not know its total yet counts the files it gave.
  ctx_.stats.total_videos = source.total().value_or(0);
  ctx_.stats.completed_videos = 0;
  ctx_.stats.original_size_total = 0;
  ctx_.stats.final_size_total = 0;
  ctx_.stats.converted_files = 0;
  ctx_.stats.failed_files = 0;

  source_ = &source;
  taken_count_ = 0;
  RunSkeleton skeleton(ctx_, *this, source);
  skeleton_ = &skeleton;
  // A folder is deleted only once no worker is at work in its tree, and once
  // none of its files is left to take or may still come.
  deletion_.wait_for([&skeleton](const std::string& folder) { return skeleton.in_flight_under(folder); });
  deletion_.still_to_come([&source](const std::string& folder) { return source.may_still_give(folder); });
  const RunEnd how = skeleton.run();
  deletion_.wait_for({});
  deletion_.still_to_come({});
  skeleton_ = nullptr;
  source_ = nullptr;
  return how;
}

void FolderScanRun::taken(FileTurn& turn) {
  turn.dest_base = dest_base_;
  deletion_.count_taken(turn.folder);
  ++taken_count_;
  ctx_.stats.total_videos = source_->total().value_or(taken_count_);
}

void FolderScanRun::read_settings(FileTurn& turn) {
  turn.delay = delay_;
  turn.resolution = resolution_;
}

// Only logs; the counters and events are left to the way the file ends.
void FolderScanRun::check_raised(const RunContext& ctx, const FileTurn& turn, const std::exception& error) {
  ctx.reporter.log(fmt::format("❌ Error evaluating skip rules for {}: {}", turn.file, error.what()));
}

bool FolderScanRun::finish(const RunContext& ctx, const MediaProbe& /*probe*/, const FileTurn& turn,
                           const FileEnd& end) {
  RunReport report(ctx.stats, ctx.reporter, closes_);
  switch (end.kind) {
    case FileEnd::Kind::ForceStopped:
      return false;
    case FileEnd::Kind::Skipped:
    case FileEnd::Kind::ClaimedElsewhere:
    case FileEnd::Kind::OutputExists:
    case FileEnd::Kind::WouldEncode:
      report.mark_file_complete();
      break;
    case FileEnd::Kind::Unreadable:
    case FileEnd::Kind::CheckError:
      report.mark_file_complete();
      ++ctx.stats.failed_files;
      break;
    // An output that could not be placed or made leaves its file incomplete.
    case FileEnd::Kind::NoOutput:
    case FileEnd::Kind::EncodeFailed:
      ++ctx.stats.failed_files;
      break;
    case FileEnd::Kind::LargerThanSource:
      skip_larger_output(ctx, end.source_size);
      break;
    case FileEnd::Kind::Converted:
      record_converted(ctx, turn, end);
      break;
  }
  return true;
}

void FolderScanRun::record_converted(const RunContext& ctx, const FileTurn& turn, const FileEnd& end) {
  Reporter& r = ctx.reporter;
  RunStats& stats = ctx.stats;
  const EncoderSettings& s = ctx.settings;
  deletion_.note_output(end.output);
  ++stats.completed_videos;
  r.log("✅ Done: " + turn.file);
  RunReport(stats, r)._record_history_and_stats(turn.src_file, end.output, end.source_size, end.source_info,
                                                end.step.output.record, s.output_format.get(), s.remove_audio.get(),
                                                HistoryVariant::FolderScan);
  const std::string closing = end_of_run_lines(stats);
  if (!closing.empty()) r.append_history(closing);
}

void FolderScanRun::finished(const RunContext& /*ctx*/, const FileTurn& turn, const FileEnd& end) {
  if (end.kind != FileEnd::Kind::Converted) return;
  // A converted file was probed and had its command made.
  const PreparedCommand& made = end.prepared.value();
  std::optional<std::string> check_failure = deletion_check_failure(end.step.output, end.step.source_duration);
  if (!check_failure) check_failure = end.tail_failure;
  deletion_.after_success(turn.folder, turn.src_file, end.output, check_failure,
                          what_the_output_lacks(end.source_info.value(), end.step.output.record, made.options,
                                                made.external_tracks, end.output_frame_side_data),
                          end.source_identity);
}

void FolderScanRun::converted(const RunContext& ctx, FileEnd& end) {
  // Only a source that may go is worth the decode: its output must play to
  // its end. A file that fails it is kept, and so is its folder.
  if (!ctx.settings.delete_input_file.get() && !ctx.settings.delete_original.get()) return;
  end.tail_failure = tail_decode_failure(ctx.ffmpeg_path, end.output, &ctx.control.force_stopping);
  if (keepsakes_of(end.step.output.record).wide_range) {
    end.output_frame_side_data = MediaProbe(ctx.ffprobe_path, ctx.reporter, &ctx.control.force_stopping)
                                     .first_video_frame_side_data(end.output)
                                     .types;
  }
}

bool FolderScanRun::raised(const RunContext& ctx, const FileTurn& turn, const std::exception& error) {
  // Whatever a file meets ends that file, never the run.
  ctx.reporter.log(fmt::format("❌ Could not process {}: {}", turn.file, error.what()));
  ++ctx.stats.failed_files;
  return true;
}

void FolderScanRun::end(const RunContext& ctx, RunEnd how) {
  // However the run ended, the window must not look as if it still encoded.
  Reporter& r = ctx.reporter;
  r.set_current_file(kEncodingComplete);
  r.reset_file_progress();
  if (how != RunEnd::Completed || !closes_) return;
  r.wait_until_shown();
  r.log("🎉 All done.");
}

// A folder held back because a worker was still busy in its tree gets another chance here.
void FolderScanRun::after_finish(const RunSkeleton& /*skeleton*/) { deletion_.delete_waiting_folders(); }

void FolderScanRun::skip_larger_output(const RunContext& ctx, long long source_size) const {
  // As a file the skip rules pass over: out of the original total, complete,
  // and never handed to the deletion, so the source and its folder stay. The
  // total bar moves as well, since this file took its turn at the encoder.
  RunReport report(ctx.stats, ctx.reporter, closes_);
  ctx.stats.original_size_total -= source_size;
  report.mark_file_complete();
  const long long percent = ctx.stats.completed_videos * 100 / std::max<std::int64_t>(1, ctx.stats.total_videos);
  ctx.reporter.set_total_progress(static_cast<int>(percent));
  report.update_stats_tab();
}

std::optional<PreparedCommand> FolderScanRun::prepare(const RunContext& ctx, const MediaProbe& probe,
                                                      const FileTurn& turn, const ProbeInfo& info) {
  Reporter& r = ctx.reporter;
  PreparedCommand prepared;
  EncodeOptions& options = prepared.options;
  options = read_encode_options(ctx.settings);
  options.encoder = encoder_;
  options.preset = preset_;
  options.crf = crf_;
  options.resolution = resolution_;
  options.framerate = framerate_;

  SubtitlePlan subtitles;
  const auto cannot_prepare = [&](std::string_view reason) {
    r.log(fmt::format("❌ Could not prepare the subtitles of {}: {}", turn.file, reason));
    return std::nullopt;
  };
  try {
    // Sanitised copies are written beside the sources: one worker at a time per folder.
    const std::unique_lock subtitles_lock = skeleton_->lock_subtitles_of(turn.folder);
    const Expected<SubtitleCollection> found = collect_subtitles(turn.src_file, turn.folder, options.subtitle_mode,
                                                                 ctx.settings.sanitize_subtitles.get(), probe, r);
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
  StreamSelection streams = select_source_streams(info.streams, options);
  for (const std::string& note : streams.notes) r.debug(note);
  std::shared_ptr<const void> covers =
      extract_covers(ctx.ffmpeg_path, turn.src_file, info.streams, streams, r, &ctx.control.force_stopping);
  prepared.external_tracks = embedded_external_tracks(options, subtitles);
  prepared.mapped = mapped_streams(info.streams, streams, options, prepared.external_tracks);
  const SourceMetadata metadata = source_metadata_of(info);
  // The command holds the extracted covers for as long as it may run.
  prepared.command = [&ctx, src_file = turn.src_file, options, subtitles, streams, metadata,
                      covers](const std::string& write_path) {
    return build_full_command(ctx.ffmpeg_path, src_file, write_path, options, subtitles, ctx.reporter, streams,
                              metadata);
  };
  return prepared;
}

}  // namespace qev
