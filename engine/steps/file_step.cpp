/*
 * Takes one source file from its existence check to a verified output. check_source probes it and
 * applies the skip rules, place_output_for and recheck_output settle where the output goes and
 * whether something stands there already, and encode_file runs ffmpeg through an EncodeRunner with
 * the checks of the finished file plugged in as callbacks. The steps share no state of their own:
 * what the source check learned (info, identity, size) reaches the encode as arguments. Every
 * step's result starts out as a failure, so an early return fails unless it has set something
 * else.
 */
#include "engine/steps/file_step.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/file_ops.h"
#include "base/text.h"
#include "engine/probe/discovery.h"
#include "engine/steps/command_builder.h"
#include "engine/steps/larger_output.h"
#include "engine/steps/output_check.h"
#include "media/matroska_tracks.h"
#include "media/mp4_title.h"
#include "reporting/reporter.h"
#include "reporting/run_report.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

// stat follows symbolic links, so a linked source gives the time of the file it points to. When
// stat fails there is no time to hand on, which does not stop the encode.
std::optional<timespec> modification_time_of(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mtim;
}

// Both the dry planning and the real placement build their settings here, so the two agree on a
// path as long as the settings do not change between them.
PlacementSettings placement_settings(const EncoderSettings& s) {
  return PlacementSettings{s.append_folder.get(), s.folder_suffix.get(), s.append_filename.get(),
                           s.filename_suffix.get(), s.output_format.get()};
}

}  // namespace

void warn_if_container_cannot_hold(const RunContext& ctx, const std::string& encoder) {
  if (const std::string format = ctx.settings.output_format.get(); !container_can_hold(format, encoder)) {
    ctx.reporter.log(fmt::format("⚠️ {} cannot hold {} video: every file will fail.", format, encoder));
  }
}

std::optional<std::string> planned_output_path(const RunContext& ctx, const std::string& folder,
                                               const std::string& file, const std::string& dest_base) {
  const Expected<OutputPlacement> placed =
      place_output(folder, file, dest_base, placement_settings(ctx.settings), /*create_folder=*/false);
  // The reason is dropped here; place_output_for keeps the error of its own attempt and uses this
  // path only to name the folder.
  if (!placed) return std::nullopt;
  return placed->path;
}

SourceCheck check_source(const RunContext& ctx, RunKind kind, const MediaProbe& probe, const std::string& src_file,
                         const std::string& file, const std::optional<std::string>& resolution,
                         std::optional<ProbedAhead> probed_ahead) {
  Reporter& r = ctx.reporter;
  const EncoderSettings& s = ctx.settings;
  SourceCheck check;
  // check_exists has three answers: there, not there, or an error. value_or(false) joins the last
  // two for the early return, and the message then tells them apart; both keep the verdict
  // Missing.
  const Expected<bool> source = check_exists(src_file);
  if (!source.value_or(false)) {
    r.log(source ? "❌ Missing file: " + src_file : fmt::format("❌ Cannot reach {}: {}", src_file, source.error()));
    return check;
  }
  // An unreadable size becomes 0, which adds nothing to the skipped total; passed on as
  // source_size, it makes keep_checked_output keep the output whatever its size.
  check.size = file_size_of(src_file).value_or(0);
  // Taken before the probe starts: a file replaced while it is probed or
  // encoded then differs from it, whichever of the two the probe read.
  if (probed_ahead) {
    // The identity has to come from the same early probe as the info. A fresh one taken here would
    // pair the old record with a file that replaced the source since.
    check.identity = probed_ahead->identity;
    check.info = std::move(probed_ahead->info);
  } else {
    check.identity = identity_of(src_file);
    check.info = probe.ffprobe_info(src_file);
  }
  if (!check.info) {
    // A force stop can also leave the probe without a record, so the flag is looked at before the
    // file is blamed for it.
    if (ctx.control.force_stopping) {
      r.log("❌ Force stop triggered.");
      check.verdict = SourceCheck::Verdict::ForceStopped;
      return check;
    }
    r.log(fmt::format("⚠️ Could not retrieve ffprobe info for {}", file));
    check.verdict = SourceCheck::Verdict::NotProbed;
    return check;
  }
  const RunTexts& texts = texts_of(kind);
  if (texts.debug_probe_record) r.debug(fmt::format("ffprobe info for {}: {}", file, check.info->describe()));
  const SkipConditions when{s.skip_if_hevc.get(), s.skip_if_low_bitrate.get(), s.skip_if_same_resolution.get()};
  if (!should_skip_encoding(*check.info, resolution, when)) {
    check.verdict = SourceCheck::Verdict::Encode;
    return check;
  }
  // The skip is counted and written to the history before the verdict is returned, so a caller
  // that gets Skipped must not add it to these totals again.
  ++ctx.stats.skipped_files;
  ctx.stats.skipped_size_total += check.size;
  const std::string size = format_size(check.size);
  // The texts are chosen at run time, so fmt cannot check them when compiling: a placeholder
  // beyond these two arguments throws fmt::format_error when the line is written.
  r.log(fmt::format(fmt::runtime(texts.skipped_by_rules), file, size));
  if (!texts.skipped_debug.empty()) r.debug(fmt::format(fmt::runtime(texts.skipped_debug), file, size));
  r.append_history(fmt::format(fmt::runtime(texts.skipped_history), file, size));
  check.verdict = SourceCheck::Verdict::Skipped;
  return check;
}

OutputTarget place_output_for(const RunContext& ctx, RunKind kind, const std::string& folder, const std::string& file,
                              const std::string& dest_base) {
  Reporter& r = ctx.reporter;
  const PlacementSettings placement = placement_settings(ctx.settings);
  OutputTarget target;
  const Expected<OutputPlacement> placed = place_output(folder, file, dest_base, placement, !ctx.dry_run);
  if (!placed) {
    // The reason is told once: a run that says step failures itself gets it in `failure` and
    // nothing is logged, the other gets a log line and an empty `failure`. The second,
    // non-creating placement only finds the folder to name; dest_base stands in when that fails
    // too.
    if (texts_of(kind).run_says_step_failures) {
      const std::optional<std::string> planned = planned_output_path(ctx, folder, file, dest_base);
      target.failure = fmt::format("cannot create the output folder {}: {}",
                                   planned ? fs::path(*planned).parent_path().string() : dest_base, placed.error());
      return target;
    }
    r.log(fmt::format("❌ Could not create the output folder for {}: {}", file, placed.error()));
    return target;
  }
  const OutputPlacement& out = *placed;
  target.path = out.path;
  // Both sides count bytes, not characters: an "é" in UTF-8 takes two. A name exactly at the limit
  // passes. The line is logged for either kind of run, so `failure` stays empty.
  if (fs::path(out.path).filename().string().size() > longest_name_in(out.folder)) {
    r.log(
        fmt::format("❌ Cannot encode {}: the output's name is longer than the file system allows: {}", file, out.path));
    return target;
  }
  return recheck_output(ctx, kind, file, out.path);
}

// Serves the first placement and any later look, so both give the same line and state. Ready
// describes only this moment: a file may appear right after, and run_into still refuses to replace
// it.
OutputTarget recheck_output(const RunContext& ctx, RunKind kind, const std::string& file, const std::string& path) {
  Reporter& r = ctx.reporter;
  OutputTarget target;
  target.path = path;
  const Expected<bool> existing = check_exists(path);
  // An output that cannot be checked is not taken for absent: the state stays Failed, so no encode
  // starts on a guess.
  if (!existing) {
    r.log(fmt::format("❌ Cannot encode {}: cannot check the output {}: {}", file, path, existing.error()));
    return target;
  }
  if (*existing) {
    r.log(fmt::format(fmt::runtime(texts_of(kind).output_exists), file, path));
    target.state = OutputTarget::State::Exists;
    return target;
  }
  target.state = OutputTarget::State::Ready;
  return target;
}

namespace {

// What ffmpeg writes into an output and cannot be told otherwise, set right
// before the output is checked; why that failed, or nothing.
std::optional<std::string> mend_what_ffmpeg_wrote(const ProbeInfo& info, const std::string& output_path,
                                                  const std::string& temporary_path, Reporter& r) {
  // The container is read from the output's final name, not the temporary one, and without regard
  // to case: "Film.MKV" gives "mkv", a name without extension gives "".
  const std::string extension = to_lower_ascii(std::filesystem::path(output_path).extension().string());
  const std::string format = extension.empty() ? "" : extension.substr(1);
  // No encode here writes Dolby Vision, whatever the record ffmpeg copied says.
  if (info.dolby_vision_record && format == "mkv") {
    const Expected<int> voided = void_dolby_vision_records(temporary_path);
    if (!voided) return fmt::format("its copied Dolby Vision record could not be removed: {}", voided.error());
    r.debug(fmt::format("Removed {} Dolby Vision record(s) the output does not carry.", *voided));
  }
  if (!info.title.empty() && writes_quicktime_keys(format, info.quicktime_keys)) {
    const Expected<bool> titled = add_readable_title(temporary_path, info.title);
    if (!titled) return fmt::format("its title could not be added: {}", titled.error());
    // Unexpected boxes do not reject the output: only an error from add_readable_title does. Here
    // the file goes on to its check as ffmpeg wrote it.
    if (!*titled) r.debug("ℹ️ The output's title is only a QuickTime key: its boxes are not laid out as expected.");
  }
  return std::nullopt;
}

// What an encode may take: the time it may go without progress (its
// "stall_minutes", returned), its hours and its priority. Read as each file
// starts, as its other settings are; 0 minutes watches nothing.
int set_runner_bounds(const RunContext& ctx, EncodeRunner& runner) {
  // A negative setting counts as 0, which means no limit. With 5 and a stall_minute() of 60 s the
  // runner gets 300 s; the returned 5 is what the stall message names.
  const int stall_minutes = std::max(0, ctx.settings.stall_minutes.get());
  runner.stop_when_stalled_for(stall_minutes * stall_minute());
  runner.keep_to_hours(ctx.hours);
  runner.run_at_low_priority(ctx.settings.low_priority.get());
  return stall_minutes;
}

}  // namespace

// The callbacks below capture `step`, `plan` and the arguments by reference and run inside
// run_into, so they must not be kept beyond this call. `verify` fills step.output and
// step.source_holds on the way, and the switch at the end reads them.
EncodeStep encode_file(const RunContext& ctx, RunKind kind, const MediaProbe& probe, const std::string& src_file,
                       const std::string& file, const std::string& output_path, const ProbeInfo& info,
                       long long source_size, const std::optional<FileIdentity>& probed_as,
                       const PrepareCommand& prepare) {
  Reporter& r = ctx.reporter;
  EncodeStep step;
  r.set_current_file("Now encoding: " + file);
  r.set_file_progress(0.0);
  r.log("🎬 Now encoding: " + file);
  // The source's probe gave the duration too; a problem with it is told here, where a probe of its own would.
  const std::optional<double> duration = info.duration;
  if (!info.duration_problem.empty()) r.debug(info.duration_problem);
  const std::optional<CommandPlan> plan = prepare();
  // Without a plan the step returns as Failed with an empty `failure`, since prepare has already
  // told the reason.
  if (!plan) return step;
  // A force stop may have cut the probes above short.
  if (ctx.control.force_stopping) {
    r.log("❌ Force stop triggered.");
    step.outcome = EncodeStep::Outcome::ForceStopped;
    return step;
  }

  // Without audio the output lasts as long as the source's video, which may
  // end before its audio does.
  step.source_duration = ctx.settings.remove_audio.get() ? info.video_duration : duration;
  OutputCheck check;
  check.verify = [&](const std::string& temporary_path,
                     std::optional<double> last_position) -> std::optional<std::string> {
    // Mending comes before the probe because it changes the file: the content that is checked must
    // be the content that takes the output's name.
    if (auto failed = mend_what_ffmpeg_wrote(info, output_path, temporary_path, r)) return failed;
    // Its packets are read to the end: a header may claim what the disk never got.
    Expected<OutputContent> content = probe.output_content(temporary_path);
    if (!content) {
      r.debug(fmt::format("ffprobe could not read the output {}: {}", temporary_path, content.error()));
      return "the output does not probe as a video";
    }
    step.output = std::move(*content);
    // What the encoder read speaks for the source only while it is the file
    // that was probed: one that shrank meanwhile did not hold less.
    if (!probed_as || identity_of(src_file) != probed_as) last_position.reset();
    // Once last_position is cleared, output_verdict has nothing to excuse a short output with, and
    // the plain comparison with the source's duration decides.
    OutputVerdict verdict = output_verdict(step.output, step.source_duration, last_position, plan->mapped);
    step.source_holds = verdict.source_holds;
    return verdict.failure;
  };
  check.keep = [&](const std::string& checked) { return keep_checked_output(ctx, file, source_size, checked); };
  // Read before ffmpeg starts, so a change of the source's time during the encode does not reach
  // the output.
  check.modification_time = modification_time_of(src_file);

  EncodeRunner runner(kind, ctx.control, r);
  if (ctx.events) runner.send_progress_to(ctx.events, src_file, ctx.file_began);
  if (ctx.tag_encoder_lines) runner.tag_lines_with(file);
  const int stall_minutes = set_runner_bounds(ctx, runner);
  // The runner gets the probe's duration for its progress, while the check measures against
  // step.source_duration, which may be the video's alone.
  const EncodeResult result = runner.run_into(plan->command, output_path, duration, check);
  switch (result.outcome) {
    case EncodeResult::Outcome::Success:
      step.outcome = EncodeStep::Outcome::Encoded;
      // source_holds is set only after output_verdict found the source's duration usable, so
      // source_duration has a value here.
      if (step.source_holds) {
        r.log(fmt::format("ℹ️ {}: the source holds {:.2f} s, not the {:.2f} s its header claims.", file,
                          *step.source_holds, *step.source_duration));
      }
      break;
    case EncodeResult::Outcome::Discarded:
      step.outcome = EncodeStep::Outcome::LargerThanSource;
      break;
    case EncodeResult::Outcome::ForceStopped:
      // When ffmpeg was killed the runner has written this line already; it is missing only when
      // the stop came while no encoder ran, such as during the wait for the hours.
      if (!result.encoder_killed) r.log("❌ Force stop triggered.");
      step.outcome = EncodeStep::Outcome::ForceStopped;
      break;
    case EncodeResult::Outcome::Failure:
      // Then the run's own lines of a failed encode, as for any other.
      if (result.stalled)
        r.log(fmt::format("⚠️ {}: ffmpeg made no progress for {} min: stopped.", file, stall_minutes));
      // result.error covers an ffmpeg that did not start and an output that could not be put in
      // place. A queue run gets it in `failure` with the default outcome Failed and none of the
      // lines below; a failure without such an error is logged for both kinds of run.
      if (!result.error.empty() && texts_of(kind).run_says_step_failures) {
        step.failure =
            result.not_started ? fmt::format("cannot start {}: {}", ctx.ffmpeg_path, result.error) : result.error;
        break;
      }
      if (!result.error.empty()) r.log(fmt::format("❌ Could not encode {}: {}", file, result.error));
      r.log("❌ Error during encoding: " + file);
      if (!result.ffmpeg_said.empty()) r.log("ℹ️ ffmpeg said: " + result.ffmpeg_said);
      step.outcome = EncodeStep::Outcome::Failed;
      break;
  }
  return step;
}

}  // namespace qev
