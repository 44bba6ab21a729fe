/*
 * Converts the videos found under a source folder, one after another, and can delete sources
 * afterwards. encode_worker fixes the main encoding values, discovers the files and hands each to
 * process_file, which waits, probes and applies the skip rules before convert places, encodes and
 * records the output. Deletion comes last and rests on state gathered along the way: how many
 * videos of each folder are still open, which outputs this run wrote and which sources passed
 * their check. A force stop ends the run from several points, while a soft stop lets the current
 * file finish.
 */
#include "engine/folder_scan_run.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <thread>

#include "engine/command_builder.h"
#include "engine/discovery.h"
#include "engine/encode_runner.h"
#include "engine/file_ops.h"
#include "engine/output_check.h"
#include "engine/subtitles.h"
#include "engine/text.h"
#include "reporting/reporter.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives paths one spelling so they can be compared as strings: "/a/./b//" becomes "/a/b". The size
// test keeps "/" itself from becoming empty. The work is purely textual, so symbolic links are not
// resolved.
std::string normalised(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

std::optional<timespec> modification_time_of(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mtim;
}

}  // namespace

// The probe gets a pointer to the force_stopping flag, so the control object must outlive this
// run.
FolderScanRun::FolderScanRun(const RunContext& context)
    : ctx_(context),
      probe_(context.ffprobe_path, context.reporter, &context.control.force_stopping),
      report_(context.stats, context.reporter) {}

void FolderScanRun::encode_worker() {
  Reporter& r = ctx_.reporter;
  const EncoderSettings& s = ctx_.settings;
  const std::string source = s.source_folder.get();
  // A destination of blanks is no destination: never a folder named by blanks.
  dest_base_ = std::string(strip_blanks(s.dest_folder.get()));
  r.debug("⏳ encode_worker started");
  r.debug("Source folder: " + source);
  r.debug("Destination folder: " + dest_base_);

  // Read once here and kept in members, so these values stay the same for every file even if the
  // settings change during the run.
  encoder_ = s.encoder.get();
  preset_ = s.preset.get();
  resolution_ = s.resolution.get();
  framerate_ = s.framerate.get();
  crf_ = s.quality.get();
  delay_ = s.delay.get();
  ctx_.stats.skipped_files = 0;
  ctx_.stats.skipped_size_total = 0;
  const auto folder_words = parse_word_list(s.skip_folder_words.get(), true);
  const auto file_words = parse_word_list(s.skip_file_words.get(), true);

  std::error_code ec;
  if (source.empty() || !fs::exists(source, ec)) {
    r.log("❌ Source folder is invalid.");
    return;
  }
  // Both rules below are meant; what would otherwise look like a run that
  // did nothing, or a run of failures, is said once at the start.
  if (const auto word = whole_path_skip_word(source, folder_words)) {
    r.log(fmt::format("⚠️ Source folder matches the skip rule \"{}\": no file under it will be encoded.", *word));
  }
  if (const std::string format = s.output_format.get(); !container_can_hold(format, encoder_)) {
    r.log(fmt::format("⚠️ {} cannot hold {} video: every file will fail.", format, encoder_));
  }

  const std::vector<FoundVideo> found = discover_videos(source, folder_words, file_words, &r);
  // delete_after_success counts these down; a folder's tree is considered for deletion only when
  // its count reaches 0.
  for (const FoundVideo& video : found) ++folder_file_count_[video.folder];
  ctx_.stats.total_videos = static_cast<long long>(found.size());
  ctx_.stats.completed_videos = 0;
  ctx_.stats.original_size_total = 0;
  ctx_.stats.final_size_total = 0;

  for (const FoundVideo& video : found) {
    // Checked before each file, so a force stop or a pause between two files takes hold before the
    // next one is touched.
    if (ctx_.control.force_stopping || !wait_while_paused(ctx_.control)) {
      r.log("❌ Force stop triggered.");
      return;
    }
    // This value stands if process_file throws, and the loop then goes on to the next file.
    FileOutcome outcome = FileOutcome::Failed;
    try {
      outcome = process_file(video.folder, video.name);
    } catch (const std::exception& e) {
      // Whatever a file meets ends that file, never the run.
      r.log(fmt::format("❌ Could not process {}: {}", video.name, e.what()));
    }
    if (outcome == FileOutcome::ForceStopped) return;
    // Tested only after the file has been dealt with, which is what makes this stop soft.
    if (ctx_.control.stopping) {
      r.log("🛑 Soft stop activated. Stopping after current file.");
      return;
    }
  }
  r.set_current_file("Encoding complete.");
  r.set_file_progress(0.0);
  r.log("🎉 All done.");
}

// Completed covers files that need no encode or cannot get one here: missing, unreadable by the
// probe, or skipped. Each of these paths calls mark_file_complete before returning. None of them
// lowers the folder's count, so such a file also keeps its folder from being deleted.
FolderScanRun::FileOutcome FolderScanRun::process_file(const std::string& folder, const std::string& file) {
  Reporter& r = ctx_.reporter;
  const EncoderSettings& s = ctx_.settings;
  RunStats& stats = ctx_.stats;

  r.log(fmt::format("🕐 Waiting {} seconds before encoding {}...", delay_, file));
  if (!wait_delay(ctx_.control, delay_)) {
    r.log("❌ Force stop triggered.");
    return FileOutcome::ForceStopped;
  }

  const std::string src_file = normalised(join_path(folder, file));
  const Existence source = check_exists(src_file);
  if (!source.exists) {
    // An empty error means the file is really absent; otherwise the lookup itself failed, for
    // instance on an unreachable share.
    r.log(source.error.empty() ? "❌ Missing file: " + src_file
                               : fmt::format("❌ Cannot reach {}: {}", src_file, source.error));
    report_.mark_file_complete();
    return FileOutcome::Completed;
  }
  // A size that cannot be read counts as 0 in the totals rather than ending the file.
  const long long orig_size = file_size_of(src_file).value_or(0);

  std::optional<ProbeInfo> info;
  try {
    info = probe_.ffprobe_info(src_file);
    // A force stop also ends the probe, so an empty result must be told apart from a file that
    // cannot be probed.
    if (!info && ctx_.control.force_stopping) {
      r.log("❌ Force stop triggered.");
      return FileOutcome::ForceStopped;
    }
    if (!info) {
      r.log(fmt::format("⚠️ Could not retrieve ffprobe info for {}", file));
      report_.mark_file_complete();
      return FileOutcome::Completed;
    }
    r.debug(fmt::format("ffprobe info for {}: {}", file, info->describe()));
    const SkipConditions when{s.skip_if_hevc.get(), s.skip_if_low_bitrate.get(), s.skip_if_same_resolution.get()};
    if (should_skip_encoding(*info, resolution_, when)) {
      ++stats.skipped_files;
      stats.skipped_size_total += orig_size;
      r.log(fmt::format("⚠️ Skipping {} – matches all selected skip conditions", file));
      r.debug(fmt::format("⏭ Skipped: {} ({})", file, format_size(orig_size)));
      r.append_history(fmt::format("{}: ⏭ Skipped due to skip rules ({})\n", file, format_size(orig_size)));
      report_.mark_file_complete();
      return FileOutcome::Completed;
    }
    // Skipped files have returned by now; their size went into skipped_size_total instead.
    stats.original_size_total += orig_size;
  } catch (const std::exception& e) {
    r.log(fmt::format("❌ Error evaluating skip rules for {}: {}", file, e.what()));
    report_.mark_file_complete();
    return FileOutcome::Completed;
  }
  return convert(folder, file, src_file, orig_size, *info);
}

// Everything that can rule the file out cheaply (output folder, name length, existing output) is
// tested before the encode starts. The history entry and the deletion come only after the runner
// reports success.
FolderScanRun::FileOutcome FolderScanRun::convert(const std::string& folder, const std::string& file,
                                                  const std::string& src_file, long long orig_size,
                                                  const ProbeInfo& info) {
  Reporter& r = ctx_.reporter;
  const EncoderSettings& s = ctx_.settings;
  RunStats& stats = ctx_.stats;
  PlacementSettings placement{s.append_folder.get(), s.folder_suffix.get(), s.append_filename.get(),
                              s.filename_suffix.get(), s.output_format.get()};
  OutputPlacement out;
  try {
    out = place_output(folder, file, dest_base_, placement);
  } catch (const std::exception& e) {
    r.log(fmt::format("❌ Could not create the output folder for {}: {}", file, e.what()));
    return FileOutcome::Failed;
  }
  // The size is in bytes, not characters, so a name with accented letters reaches the limit
  // sooner. Testing it here avoids a long encode that could not be given its name.
  if (fs::path(out.path).filename().string().size() > longest_name_in(out.folder)) {
    r.log(fmt::format("❌ Cannot encode {}: the output's name is longer than the file system allows: {}", file,
                      out.path));
    return FileOutcome::Failed;
  }
  const Existence existing = check_exists(out.path);
  // A failed lookup must not pass for "no such file", or an output that is already there could be
  // taken for absent.
  if (!existing.error.empty()) {
    r.log(fmt::format("❌ Cannot encode {}: cannot check the output {}: {}", file, out.path, existing.error));
    return FileOutcome::Failed;
  }
  if (existing.exists) {
    r.log(fmt::format("⚠️ Skipping {} – output already exists: {}", file, out.path));
    report_.mark_file_complete();
    return FileOutcome::Completed;
  }

  r.set_current_file("Now encoding: " + file);
  r.set_file_progress(0.0);
  r.log("🎬 Now encoding: " + file);
  const std::optional<double> duration = probe_.get_video_duration(src_file);

  EncodeOptions options = read_encode_options(s);
  // The values fixed in encode_worker replace those just read, so all files of the run share them.
  // The other options are read afresh for each file.
  options.encoder = encoder_;
  options.preset = preset_;
  options.crf = crf_;
  options.resolution = resolution_;
  options.framerate = framerate_;

  SubtitlePlan subtitles;
  try {
    const SubtitleCollection found = collect_subtitles(src_file, folder, parse_subtitle_mode(options.subtitle_mode),
                                                       s.sanitize_subtitles.get(), probe_, r);
    // The count covers all embed candidates found, while valid_embeds below takes only the usable
    // ones, so the two can differ. Each track's last field is the file name without its final
    // extension: "film.en.srt" gives "film.en".
    subtitles.embed_path_count = found.embed_paths.size();
    subtitles.burn_path = found.burn_path;
    for (const std::string& path : found.valid_embed_paths) {
      subtitles.valid_embeds.push_back(
          EmbedTrack{path, infer_language_code_from_filename(path), fs::path(path).stem().string()});
    }
  } catch (const std::exception& e) {
    r.log(fmt::format("❌ Could not prepare the subtitles of {}: {}", file, e.what()));
    return FileOutcome::Failed;
  }
  // A force stop may have cut the probes above short.
  if (ctx_.control.force_stopping) {
    r.log("❌ Force stop triggered.");
    return FileOutcome::ForceStopped;
  }

  // Without audio the output lasts as long as the source's video, which may
  // end before its audio does.
  const std::optional<double> source_duration = options.remove_audio ? info.video_duration : duration;
  nlohmann::json output_info;
  OutputCheck check;
  // Besides giving the verdict, this callback fills output_info, which the history entry and the
  // deletion check read after the encode. It refers to local variables and must not be kept beyond
  // this call.
  check.verify = [&](const std::string& temporary_path) {
    // No time limit: a large output on a slow share is probed as long as it
    // takes, and a force stop still ends the probe.
    output_info = probe_.ffprobe_full_info(temporary_path, std::nullopt);
    return output_check_failure(output_info, source_duration);
  };
  // Taken before the encode starts; it is empty if the source cannot be examined.
  check.modification_time = modification_time_of(src_file);

  const EncodeRunner runner(RunKind::FolderScan, ctx_.control, r);
  // The command is built through a callback because the path to write to is chosen inside run_into
  // and differs from out.path.
  const EncodeResult result = runner.run_into(
      [&](const std::string& write_path) {
        return build_full_command(ctx_.ffmpeg_path, src_file, write_path, options, subtitles, r);
      },
      out.path, duration, check);
  if (result.outcome == EncodeResult::Outcome::ForceStopped) {
    // When the encoder was killed, the runner has already logged the force stop, so it is not
    // reported twice.
    if (!result.encoder_killed) r.log("❌ Force stop triggered.");
    return FileOutcome::ForceStopped;
  }
  if (result.outcome == EncodeResult::Outcome::Failure) {
    if (!result.error.empty()) r.log(fmt::format("❌ Could not encode {}: {}", file, result.error));
    r.log("❌ Error during encoding: " + file);
    return FileOutcome::Failed;
  }

  // Recorded before the deletion step, whose walk looks up each entry that is not a folder in this
  // set.
  outputs_written_.insert(out.path);
  const long long new_size = file_size_of(out.path).value_or(0);
  stats.final_size_total += new_size;
  const long long completed = ++stats.completed_videos;
  // Integer division rounds down: 2 of 3 gives 66, and only the last file brings 100. The max
  // guards against a total of 0.
  const int percent = static_cast<int>(completed * 100 / std::max<long long>(1, stats.total_videos));
  r.set_total_progress(percent);
  r.log("✅ Done: " + file);

  // The source was probed just before its encode and the output just before
  // it took its name: both probes serve the history entry.
  r.debug("converted_info = " + output_info.dump());
  r.append_history(history_entry(src_file, orig_size, new_size, std::optional<ProbeInfo>(info), output_info,
                                 options.output_format, options.remove_audio, HistoryVariant::FolderScan));
  report_.update_stats_tab();
  r.append_history("\n");
  const std::string closing = end_of_run_lines(stats);
  if (!closing.empty()) r.append_history(closing);

  if (s.delete_input_file.get() || s.delete_original.get()) {
    // Deletion has its own check, made on the output probe already at hand and the same expected
    // duration.
    delete_after_success(folder, src_file, out.path, deletion_check_failure(output_info, source_duration));
  }
  return FileOutcome::Converted;
}

// Runs once per converted file when either delete setting is on. A folder of three videos with one
// skipped ends at a count of 1, so its tree stays.
void FolderScanRun::delete_after_success(const std::string& folder, const std::string& src_file,
                                         const std::string& output_file,
                                         const std::optional<std::string>& verification_failure) {
  Reporter& r = ctx_.reporter;
  // Lowered even when the check failed. The folder is still protected then, because the unverified
  // source makes delete_folder_tree refuse.
  const int left = --folder_file_count_[folder];
  if (verification_failure) {
    r.log(fmt::format("⚠️ Kept {}: {} ({}), so nothing of it is deleted", src_file, *verification_failure,
                      output_file));
    return;
  }
  // Must come before delete_folder_tree, which would otherwise meet this very source as an
  // unconverted video and keep the folder.
  verified_sources_.insert(src_file);

  if (ctx_.settings.delete_input_file.get()) {
    std::error_code ec;
    if (fs::remove(src_file, ec)) {
      r.log("🗑️ Deleted input file: " + src_file);
    } else {
      // remove returns false without an error code when there was nothing to remove, hence the
      // second wording.
      r.log(fmt::format("⚠️ Could not delete input file: {} — {}", src_file, ec ? ec.message() : "it is gone"));
    }
  }
  if (left == 0 && ctx_.settings.delete_original.get()) delete_folder_tree(folder);
}

// Works in two passes: the first only collects and may refuse, the second removes. Files that are
// neither videos nor outputs of this run, such as subtitles or notes, do not hold it back and are
// deleted with the tree.
void FolderScanRun::delete_folder_tree(const std::string& folder) {
  Reporter& r = ctx_.reporter;
  // Look before removing anything: the tree must hold no output of this run
  // and no video that this run has not converted and checked.
  std::error_code ec;
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path path = it->path();
    // verified_sources_ holds paths in this same normalised form, so the lookup needs it too.
    const std::string normal = normalised(path.string());
    // A link to a folder is handled as a file: the walk does not enter it, and later only the link
    // is removed, not what it points to.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      folders.push_back(path);
      continue;
    }
    if (outputs_written_.count(normal) != 0) {
      r.log(fmt::format("⚠️ Kept folder {}: it holds {}, written by this run", folder, normal));
      return;
    }
    if (is_video(path.filename().string()) && verified_sources_.count(normal) == 0) {
      r.log(fmt::format("⚠️ Kept folder {}: {} has not been converted and checked by this run", folder, normal));
      return;
    }
    files.push_back(path);
  }
  // A walk cut short may have missed an output or an unconverted video, so nothing is removed.
  if (ec) {
    r.log(fmt::format("⚠️ Could not delete folder: {}", ec.message()));
    return;
  }
  // Every file, then every subfolder, deepest first, then the folder itself.
  const auto fail = [&](const fs::path& path) {
    r.log(fmt::format("⚠️ Could not delete folder: {}: {}", path.string(), std::strerror(errno)));
  };
  for (const fs::path& file : files) {
    // A file that vanished since the walk is no failure, as it was to be removed anyway.
    if (unlink(file.c_str()) != 0 && errno != ENOENT) return fail(file);
  }
  // The walk lists a folder before its contents, so the reverse order empties parents first: "a",
  // "a/b" is removed as "a/b", "a". rmdir refuses a folder that is not empty, so a file added
  // after the walk stops the removal there.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (rmdir(it->c_str()) != 0) return fail(*it);
  }
  if (rmdir(folder.c_str()) != 0) return fail(folder);
  r.log("🧹 Deleted original folder (manually cleaned): " + folder);
}

}  // namespace qev
