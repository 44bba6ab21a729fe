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
#include "engine/subtitles.h"
#include "reporting/reporter.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string normalised(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

// Why an output cannot be trusted enough to delete its source, or nothing.
// It must hold a video stream and last as long as the source: within 1%, and
// never stricter than half a second, which short clips need.
std::optional<std::string> verification_failure(std::optional<double> source_duration, const nlohmann::json& output) {
  bool has_video = false;
  if (output.is_object() && output.contains("streams") && output.at("streams").is_array()) {
    for (const auto& stream : output.at("streams")) has_video |= stream.value("codec_type", "") == "video";
  }
  if (!has_video) return "the output does not probe as a video";
  std::optional<double> output_duration;
  try {
    output_duration = std::stod(output.at("format").at("duration").get<std::string>());
  } catch (const std::exception&) {
  }
  if (!source_duration || *source_duration <= 0 || !output_duration) return "the durations could not be compared";
  const double tolerance = std::max(0.01 * *source_duration, 0.5);
  if (std::fabs(*output_duration - *source_duration) > tolerance) {
    return fmt::format("the output lasts {:.2f} s, the source {:.2f} s", *output_duration, *source_duration);
  }
  return std::nullopt;
}

}  // namespace

FolderScanRun::FolderScanRun(const RunContext& context)
    : ctx_(context), probe_(context.ffprobe_path, context.reporter), report_(context.stats, context.reporter) {}

void FolderScanRun::encode_worker() {
  Reporter& r = ctx_.reporter;
  const EncoderSettings& s = ctx_.settings;
  const std::string source = s.source_folder.get();
  dest_base_ = s.dest_folder.get();
  r.debug("⏳ encode_worker started");
  r.debug("Source folder: " + source);
  r.debug("Destination folder: " + dest_base_);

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
  const std::vector<FoundVideo> found = discover_videos(source, folder_words, file_words, &r);
  for (const FoundVideo& video : found) ++folder_file_count_[video.folder];
  ctx_.stats.total_videos = static_cast<long long>(found.size());
  ctx_.stats.completed_videos = 0;
  ctx_.stats.original_size_total = 0;
  ctx_.stats.final_size_total = 0;

  for (const FoundVideo& video : found) {
    if (ctx_.control.force_stopping) {
      r.log("❌ Force stop triggered.");
      return;
    }
    while (ctx_.control.paused) std::this_thread::sleep_for(100ms);
    if (process_file(video.folder, video.name) == FileOutcome::ForceStopped) return;
    if (ctx_.control.stopping) {
      r.log("🛑 Soft stop activated. Stopping after current file.");
      return;
    }
  }
  r.set_current_file("Encoding complete.");
  r.set_file_progress(0.0);
  r.log("🎉 All done.");
}

FolderScanRun::FileOutcome FolderScanRun::process_file(const std::string& folder, const std::string& file) {
  Reporter& r = ctx_.reporter;
  const EncoderSettings& s = ctx_.settings;
  RunStats& stats = ctx_.stats;

  r.log(fmt::format("🕐 Waiting {} seconds before encoding {}...", delay_, file));
  std::this_thread::sleep_for(std::chrono::seconds(delay_));

  const std::string src_file = normalised(join_path(folder, file));
  std::error_code ec;
  if (!fs::exists(src_file, ec)) {
    r.log("❌ Missing file: " + src_file);
    report_.mark_file_complete();
    return FileOutcome::Completed;
  }
  const std::uintmax_t size = fs::file_size(src_file, ec);
  const long long orig_size = ec ? 0 : static_cast<long long>(size);

  std::optional<ProbeInfo> info;
  try {
    info = probe_.ffprobe_info(src_file);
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
    stats.original_size_total += orig_size;
  } catch (const std::exception& e) {
    r.log(fmt::format("❌ Error evaluating skip rules for {}: {}", file, e.what()));
    report_.mark_file_complete();
    return FileOutcome::Completed;
  }
  return convert(folder, file, src_file, orig_size, *info);
}

FolderScanRun::FileOutcome FolderScanRun::convert(const std::string& folder, const std::string& file,
                                                  const std::string& src_file, long long orig_size,
                                                  const ProbeInfo& info) {
  Reporter& r = ctx_.reporter;
  const EncoderSettings& s = ctx_.settings;
  RunStats& stats = ctx_.stats;
  std::error_code ec;
  PlacementSettings placement{s.append_folder.get(), s.folder_suffix.get(), s.append_filename.get(),
                              s.filename_suffix.get(), s.output_format.get()};
  OutputPlacement out;
  try {
    out = place_output(folder, file, dest_base_, placement);
  } catch (const std::exception& e) {
    r.log(fmt::format("❌ Could not create the output folder for {}: {}", file, e.what()));
    return FileOutcome::Failed;
  }
  if (fs::exists(out.path, ec)) {
    r.log(fmt::format("⚠️ Skipping {} – output already exists: {}", file, out.path));
    report_.mark_file_complete();
    return FileOutcome::Completed;
  }

  r.set_current_file("Now encoding: " + file);
  r.set_file_progress(0.0);
  r.log("🎬 Now encoding: " + file);
  const std::optional<double> duration = probe_.get_video_duration(src_file);

  EncodeOptions options = read_encode_options(s);
  options.encoder = encoder_;
  options.preset = preset_;
  options.crf = crf_;
  options.resolution = resolution_;
  options.framerate = framerate_;

  SubtitlePlan subtitles;
  try {
    const SubtitleCollection found =
        collect_subtitles(src_file, folder, options.subtitle_mode, s.sanitize_subtitles.get(), probe_, r);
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

  const EncodeRunner runner(RunKind::FolderScan, ctx_.control, r);
  const EncodeResult result = runner.run_into(
      [&](const std::string& write_path) {
        return build_full_command(ctx_.ffmpeg_path, src_file, write_path, options, subtitles, r);
      },
      out.path, duration);
  if (result.outcome == EncodeResult::Outcome::ForceStopped) return FileOutcome::ForceStopped;
  if (result.outcome == EncodeResult::Outcome::Failure) {
    if (!result.error.empty()) r.log(fmt::format("❌ Could not encode {}: {}", file, result.error));
    r.log("❌ Error during encoding: " + file);
    return FileOutcome::Failed;
  }

  outputs_written_.insert(out.path);
  const std::uintmax_t output_size = fs::file_size(out.path, ec);
  const long long new_size = ec ? 0 : static_cast<long long>(output_size);
  stats.final_size_total += new_size;
  const long long completed = ++stats.completed_videos;
  const int percent = static_cast<int>(completed * 100 / std::max<long long>(1, stats.total_videos));
  r.set_total_progress(percent);
  r.log("✅ Done: " + file);

  // The source was probed just before its encode and has not changed since:
  // that probe serves the history entry, and its duration the deletion check.
  const nlohmann::json output_info = probe_.ffprobe_full_info(out.path);
  r.debug("converted_info = " + output_info.dump());
  r.append_history(history_entry(src_file, orig_size, new_size, std::optional<ProbeInfo>(info), output_info, options.output_format,
                                 options.remove_audio, HistoryVariant::FolderScan));
  report_.update_stats_tab();
  r.append_history("\n");
  const std::string closing = end_of_run_lines(stats);
  if (!closing.empty()) r.append_history(closing);

  if (s.delete_input_file.get() || s.delete_original.get()) {
    delete_after_success(folder, src_file, out.path, duration, output_info);
  }
  return FileOutcome::Converted;
}

void FolderScanRun::delete_after_success(const std::string& folder, const std::string& src_file,
                                         const std::string& output_file, std::optional<double> source_duration,
                                         const nlohmann::json& output_info) {
  Reporter& r = ctx_.reporter;
  const int left = --folder_file_count_[folder];
  if (const auto failure = verification_failure(source_duration, output_info)) {
    r.log(fmt::format("⚠️ Kept {}: {} ({}), so nothing of it is deleted", src_file, *failure, output_file));
    return;
  }
  verified_sources_.insert(src_file);

  if (ctx_.settings.delete_input_file.get()) {
    std::error_code ec;
    if (fs::remove(src_file, ec)) {
      r.log("🗑️ Deleted input file: " + src_file);
    } else {
      r.log(fmt::format("⚠️ Could not delete input file: {} — {}", src_file, ec ? ec.message() : "it is gone"));
    }
  }
  if (left == 0 && ctx_.settings.delete_original.get()) delete_folder_tree(folder);
}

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
    const std::string normal = normalised(path.string());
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
  if (ec) {
    r.log(fmt::format("⚠️ Could not delete folder: {}", ec.message()));
    return;
  }
  // Every file, then every subfolder, deepest first, then the folder itself.
  const auto fail = [&](const fs::path& path) {
    r.log(fmt::format("⚠️ Could not delete folder: {}: {}", path.string(), std::strerror(errno)));
  };
  for (const fs::path& file : files) {
    if (unlink(file.c_str()) != 0 && errno != ENOENT) return fail(file);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (rmdir(it->c_str()) != 0) return fail(*it);
  }
  if (rmdir(folder.c_str()) != 0) return fail(folder);
  r.log("🧹 Deleted original folder (manually cleaned): " + folder);
}

}  // namespace qev
