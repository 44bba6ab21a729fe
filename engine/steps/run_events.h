#pragma once
// What happens to each file of a run, as structured events, for whoever
// follows it besides the status lines: the window's speed and time left
// (run_estimate.h), qev_batch's --events (a terminal, a script reading JSON
// lines, a farm worker). Everything here is also said in the status lines;
// a failed file's reason is in the lines written for it before its failure
// event.
//
// Events come on the run's worker thread, in the order the run takes the files.

#include <optional>
#include <string>
#include <string_view>

namespace qev {

// How far the current encode is, from one of ffmpeg's statistics lines.
struct EncodeProgress {
  double percent = 0.0;            // 0 to 100 of the source's duration
  double encoded_seconds = 0.0;    // of the output
  std::optional<double> duration;  // of the source, in seconds
  std::optional<double> fps;       // frames encoded per second
  std::optional<double> speed;     // seconds encoded per second of wall time
  std::optional<double> frames;    // frames encoded so far
  // By the run's steady clock: seconds since the file's worker took it, its
  // delay, probe and ffmpeg's start-up included.
  std::optional<double> file_seconds;
};

// The fields of a statistics line such as "frame=  120 fps= 60 ... time=00:00:04.00
// ... speed=2.01x"; nothing without a time.
std::optional<EncodeProgress> parse_encode_progress(std::string_view line, std::optional<double> duration);

// Why a file was not encoded although nothing failed.
// OutputLarger: the output was larger than its source and was removed.
enum class SkipReason { SkipRules, OutputExists, ClaimedElsewhere, OutputLarger };
std::string_view skip_reason_name(SkipReason reason);

// Whether this worker may encode a file whose output is `output`: go on,
// leave it to another worker, or fail it (the listener has said why in a
// status line).
enum class EncodeGate { Proceed, PassOver, Fail };

class RunEvents {
 public:
  virtual ~RunEvents() = default;

  virtual void file_started(const std::string& /*source*/) {}
  virtual void file_skipped(const std::string& /*source*/, SkipReason /*reason*/, const std::string& /*output*/) {}
  // A dry run: the file would be encoded into `output`.
  virtual void file_would_encode(const std::string& /*source*/, const std::string& /*output*/) {}
  virtual void encode_progress(const std::string& /*source*/, const EncodeProgress& /*progress*/) {}
  virtual void file_done(const std::string& /*source*/, const std::string& /*output*/, long long /*source_size*/,
                         long long /*output_size*/) {}
  virtual void file_failed(const std::string& /*source*/) {}
  // How long the file's way took by the run's steady clock, from the moment
  // its worker took it (its delay included) to its end. Comes just before the
  // event of that end (done, skipped, would encode, failed), from the same
  // worker; a force-stopped file has neither.
  virtual void file_took(const std::string& /*source*/, double /*seconds*/) {}

  // Asked before a file is probed: true when another worker is known to hold
  // its output, so the file is passed over (ClaimedElsewhere) at no cost.
  virtual bool taken_elsewhere(const std::string& /*source*/, const std::string& /*output*/) { return false; }

  // Asked once a file is known to need encoding and before it is; with
  // Proceed, encode_ended follows whatever happens to the encode. The run
  // checks again afterwards that no output appeared meanwhile.
  virtual EncodeGate before_encode(const std::string& /*source*/, const std::string& /*output*/) {
    return EncodeGate::Proceed;
  }
  virtual void encode_ended(const std::string& /*output*/) {}

  // The encoding hours ended (or the run began outside them): no file
  // starts and a running encode is paused until `until` ("HH:MM"). Once
  // each time the run starts waiting, whichever worker found it.
  virtual void outside_hours(const std::string& /*until*/) {}
  // The hours began again after outside_hours: the run goes on.
  virtual void inside_hours() {}
};

}  // namespace qev
