#pragma once
// The steps of one file that both runs take, each writing the messages of the
// run that takes it (texts_of, in run_context.h): is the source there and does
// it need encoding, where does its output go, and the encode itself, whose
// output is checked before it counts. Each step ends in a typed outcome; what
// an outcome means for the counters and the queue is the run's business.
//
// An output folder that cannot be made and an ffmpeg that cannot be started
// are errors of the try: the folder scan writes its own lines for them, while
// for the queue run the steps hand the reason back (`failure`), so that its
// one line tells them like any other error.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "engine/probe/media_probe.h"
#include "engine/steps/encode_runner.h"
#include "engine/steps/output_check.h"
#include "engine/steps/probe_ahead.h"
#include "engine/steps/run_context.h"

namespace qev {

// Said once at the start of a run: a container that cannot hold what the
// encoder writes makes every file fail, which would otherwise look like a run
// of unrelated failures.
void warn_if_container_cannot_hold(const RunContext& ctx, const std::string& encoder);

struct SourceCheck {
  enum class Verdict {
    Encode,        // go on with this file
    Skipped,       // the skip rules matched (counted, history line written)
    Missing,       // gone, or cannot be reached
    NotProbed,     // ffprobe could not read it
    ForceStopped,  // a force stop ended the probe
  };
  Verdict verdict = Verdict::Missing;
  long long size = 0;  // bytes; 0 when it cannot be read
  std::optional<ProbeInfo> info;
  // The file `info` describes, as it was when its probe began: a source is
  // deleted only while it is still that file.
  std::optional<FileIdentity> identity;
};

// Whether `src_file` (named `file` in messages) is there, probes, and passes
// the skip rules for the target `resolution`. `probed_ahead`: the file's
// record from a probe made ahead, used instead of probing again.
SourceCheck check_source(const RunContext& ctx, RunKind kind, const MediaProbe& probe, const std::string& src_file,
                         const std::string& file, const std::optional<std::string>& resolution,
                         std::optional<ProbedAhead> probed_ahead = std::nullopt);

struct OutputTarget {
  enum class State { Ready, Exists, Failed };
  State state = State::Failed;
  std::string path;
  // Failed in a queue run, which says the reason itself: why.
  std::string failure;
};

// Places the output of folder/file under `dest_base`, creating its folder
// (not in a dry run); an output that is already there is never encoded again.
OutputTarget place_output_for(const RunContext& ctx, RunKind kind, const std::string& folder, const std::string& file,
                              const std::string& dest_base);

// Where the output of folder/file would go, without creating anything.
std::optional<std::string> planned_output_path(const RunContext& ctx, const std::string& folder,
                                               const std::string& file, const std::string& dest_base);

// Whether the output has appeared meanwhile (Exists, with the line the
// placement writes), or cannot be checked (Failed).
OutputTarget recheck_output(const RunContext& ctx, RunKind kind, const std::string& file, const std::string& path);

struct EncodeStep {  // NOLINT(bugprone-exception-escape): nlohmann::json's moves are noexcept
  // LargerThanSource: the output was larger than its source and removed
  // (keep_checked_output) before it took its name.
  enum class Outcome { Encoded, Failed, ForceStopped, LargerThanSource };
  Outcome outcome = Outcome::Failed;
  OutputContent output;                   // the output's probe, made by its check (output.record: the record)
  std::optional<double> source_duration;  // what the output was measured against
  // Set when the source holds less than its header claims and the output
  // stood for all it holds: how long that is.
  std::optional<double> source_holds;
  // Failed in a queue run, which says the reason itself: why.
  std::string failure;
};

// The command for the temporary output file, and the streams it maps, which
// the output must hold.
struct CommandPlan {
  EncodeRunner::CommandFor command;
  MappedStreams mapped;
};
// Builds the command; nothing when the file cannot be encoded (the step that
// failed has said why).
using PrepareCommand = std::function<std::optional<CommandPlan>()>;

// Encodes src_file into output_path: the current-file label, the per-file bar
// and "🎬 Now encoding: {file}", the source's duration, the command, the encode
// with its output check and its source's modification time. `source_size`:
// what the output's size is compared with. An output that
// stands for a source holding less than its header claims is said in
// "ℹ️ {file}: the source holds {x} s, not the {y} s its header claims.", and
// is allowed only while the source is still the file probed (`probed_as`).
// A failed encode is followed by "ℹ️ ffmpeg said: {line}", the last line in
// which ffmpeg reported an error.
EncodeStep encode_file(const RunContext& ctx, RunKind kind, const MediaProbe& probe, const std::string& src_file,
                       const std::string& file, const std::string& output_path, const ProbeInfo& info,
                       long long source_size, const std::optional<FileIdentity>& probed_as,
                       const PrepareCommand& prepare);

}  // namespace qev
