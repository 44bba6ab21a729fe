#pragma once
// Whether an encode's output can be trusted: before it takes its final name
// (an ffmpeg that runs out of disk space may exit 0 with a file that has no
// index, or whose header claims more than its packets hold), and, more
// strictly, before its source is deleted. What the output holds is read from
// its packets (OutputContent), never believed from its header.

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "media/output_content.h"

namespace qev {

// How far an output's length may stray from its source's. Re-encoding moves
// the end by a frame or so: 0.084 s for 25 to 24 frames a second on a 2 s
// clip, 0.02 to 0.04 s otherwise.
double duration_tolerance(double source_seconds);

// A duration that means something: finite and positive.
bool is_usable_duration(std::optional<double> seconds);

// The container's duration in a full probe record, or nothing.
std::optional<double> container_duration(const nlohmann::json& full_info);

// How many streams of each kind an output's command maps: the output must
// hold at least as many.
struct MappedStreams {
  long long video = 1;
  long long audio = 0;
  long long subtitle = 0;
  long long attachment = 0;
  long long cover = 0;  // cover pictures, as picture streams or attachments
};

// How long an output's content lasts: from its start to the end of its last
// video or audio packet; nothing when it has none.
std::optional<double> content_length(const OutputContent& output);

// Why the output may not stand, or nothing. It must probe as a video with a
// usable duration, hold every stream its command mapped, each video and
// audio stream with a codec ffprobe knows (audio with its channels and sample
// rate) and with packets, and, when the source's duration is usable, its
// content must last as long as the source within the tolerance.
std::optional<std::string> output_check_failure(const OutputContent& output, std::optional<double> source_duration,
                                                const MappedStreams& mapped = {});

// An output check that takes what the encoder read into account.
struct OutputVerdict {
  std::optional<std::string> failure;  // why the output may not stand
  // Set when the output passes although it is shorter than the source's
  // declared duration: how long the source really lasts (the output's length).
  std::optional<double> source_holds;
};

// As output_check_failure, except for a source whose header claims more
// than it holds (fragmented MP4 cut short, a stream that ends early): an
// output shorter than the declared duration still stands when the encoder
// ended normally (the caller asks only then) and its last position
// (`encoder_position`, the last "time=" of its statistics) falls short of the
// declaration as well and agrees with the output's length. That position is
// the start of the last packet written in decoding order, so the output may
// end later by the frames the encoder held back for reordering; an output
// that ends before it was cut after the encoder wrote it, and fails.
// The caller passes no position for a source that changed since its probe:
// a file that shrank while it was encoded is not one that held less.
OutputVerdict output_verdict(const OutputContent& output, std::optional<double> source_duration,
                             std::optional<double> encoder_position, const MappedStreams& mapped = {});

// Why the output is not enough to delete its source, or nothing: as above,
// and both durations must be known.
std::optional<std::string> deletion_check_failure(const OutputContent& output, std::optional<double> source_duration);

// Why the last seconds of an output do not decode cleanly, or nothing: its
// video and audio from ten seconds before its end are decoded by `ffmpeg`,
// and any error it reports, or its failure, is the reason. Asked before a
// source is deleted. `cancel` ends it early (a force stop), as a failure.
std::optional<std::string> tail_decode_failure(const std::string& ffmpeg_path, const std::string& output,
                                               const std::atomic<bool>* cancel = nullptr);

}  // namespace qev
