#pragma once
// Whether an encode's output can be trusted: before it takes its final name
// (an ffmpeg that runs out of disk space exits 0 with a file that has no
// index), and, more strictly, before its source is deleted.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qev {

// How far an output's length may stray from its source's. Re-encoding moves
// the end by a frame or so: 0.084 s for 25 to 24 frames a second on a 2 s
// clip, 0.02 to 0.04 s otherwise.
double duration_tolerance(double source_seconds);

// A duration that means something: finite and positive.
bool is_usable_duration(std::optional<double> seconds);

// The container's duration in a full probe record, or nothing.
std::optional<double> container_duration(const nlohmann::json& full_info);

// Why the output may not stand, or nothing. It must probe as a video with a
// usable duration and, when the source's duration is usable, last as long as
// the source within the tolerance.
std::optional<std::string> output_check_failure(const nlohmann::json& output_info,
                                                std::optional<double> source_duration);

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
OutputVerdict output_verdict(const nlohmann::json& output_info, std::optional<double> source_duration,
                             std::optional<double> encoder_position);

// Why the output is not enough to delete its source, or nothing: as above,
// and both durations must be known.
std::optional<std::string> deletion_check_failure(const nlohmann::json& output_info,
                                                  std::optional<double> source_duration);

}  // namespace qev
