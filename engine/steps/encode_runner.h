#pragma once
// One encode: an ffmpeg child whose merged output is copied to the debug log
// line by line, turned into the per-file percentage, and watched for pause
// and force stop. Success is exit status 0 with the output file present and,
// through run_into, an output that passes its check.

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/steps/run_context.h"
#include "engine/steps/run_events.h"

namespace qev {

class ChildProcess;
class Reporter;

// Seconds encoded, from a line such as "... time=00:01:02.50 ...": the digits
// after the point are a decimal fraction of a second, however many there are.
std::optional<double> parse_progress_seconds(std::string_view line);

// How long one minute of the "stall_minutes" setting lasts: a minute, or
// the whole seconds of QEV_TEST_SECONDS_PER_MINUTE.
std::chrono::milliseconds stall_minute();

struct EncodeResult {
  // Discarded: the output passed its check and was not wanted (OutputCheck::keep).
  enum class Outcome { Success, Failure, ForceStopped, Discarded };
  Outcome outcome = Outcome::Failure;
  std::string error;            // why, when ffmpeg could not be started or its output not put in place
  bool not_started = false;     // the error is ffmpeg's own start
  bool encoder_killed = false;  // force-stopped while ffmpeg ran (its line is written)
  // Failed: ffmpeg made no progress for the stall limit and was killed (the
  // caller says so).
  bool stalled = false;
  // The last "time=" of ffmpeg's statistics: after a normal end, its final
  // line, how far it got.
  std::optional<double> last_position;
  // The line in which ffmpeg said a write failed (a full disk, an I/O
  // error): the encode failed whatever its exit status.
  std::string write_failure;
  // What to tell of a failure: the write failure, else the last line in
  // which ffmpeg reported an error; "" when it reported none.
  std::string ffmpeg_said;
};

// Whether a line of ffmpeg reports an error ("Decoder (codec none) not
// found for input stream #0:0"), not a file's metadata or stream listing.
bool reports_error(std::string_view line);
// Whether it reports that writing the output failed: ffmpeg 5 says so and
// may still exit 0 ("Error closing file …: No space left on device").
bool reports_write_failure(std::string_view line);

// What happens to a finished temporary output before it takes its name.
struct OutputCheck {
  // Why the file may not become the output, or nothing. May probe it. Asked
  // only after ffmpeg ended normally, with its last position.
  std::function<std::optional<std::string>(const std::string& temporary_path, std::optional<double> last_position)>
      verify;
  // Whether a file that passed `verify` is wanted; false removes it before it
  // ever has the output's name. Unset: every such file is kept.
  std::function<bool(const std::string& temporary_path)> keep;
  // The output takes this modification time (its source's).
  std::optional<timespec> modification_time;
};

class EncodeRunner {
 public:
  EncodeRunner(RunKind kind, const RunControl& control, Reporter& reporter)
      : kind_(kind), control_(control), reporter_(reporter) {}

  // Progress events of the encode of `source` go to `events` as well, with
  // the seconds since `file_began` when it is given.
  void send_progress_to(RunEvents* events, std::string source,
                        std::optional<std::chrono::steady_clock::time_point> file_began = std::nullopt) {
    events_ = events;
    events_source_ = std::move(source);
    file_began_ = file_began;
  }

  // Each line of the encoder goes to the debug log as "[{file}] {line}".
  void tag_lines_with(std::string file) { line_tag_ = "[" + std::move(file) + "] "; }

  // An encode whose position has not moved, while ffmpeg said nothing else,
  // for `limit` is killed and fails as stalled. A statistics line whose time
  // did not advance is no sign of life (ffmpeg repeats it while its input
  // stalls); any other line is. Time spent paused does not count. Unset, or
  // zero: no limit.
  void stop_when_stalled_for(std::chrono::milliseconds limit) { stall_limit_ = limit; }

  // Outside `gate`'s hours no encode starts (run_into waits) and a running
  // one is paused as Pause/Resume pauses it; null: any hour.
  void keep_to_hours(HoursGate* gate) { hours_ = gate; }
  // ffmpeg runs at low priority (ProcessOptions::low_priority).
  void run_at_low_priority(bool low) { low_priority_ = low; }

  // Runs `command` (which writes `output_file`) to its end, or until force
  // stop or a stall. Pause, force stop and the stall limit are looked at
  // after every line and, while ffmpeg is silent, every tenth of a second.
  EncodeResult run(const std::vector<std::string>& command, const std::string& output_file,
                   std::optional<double> duration) const;

  // Encodes into a temporary file beside `output_file` (the command is built
  // for that file), removing first what killed encodes of the same output
  // left behind. The file gets the output's name only when the encode
  // succeeded and the check passed, never replacing a file that appeared
  // there meanwhile. A failed check writes "⚠️ Output failed verification:
  // {reason}". Whatever fails, or is not kept, leaves neither file behind.
  using CommandFor = std::function<std::vector<std::string>(const std::string& write_path)>;
  EncodeResult run_into(const CommandFor& command_for, const std::string& output_file, std::optional<double> duration,
                        const OutputCheck& check = {}) const;

  // How often a paused encode looks at the pause flag again.
  static constexpr std::chrono::milliseconds kPausePoll{200};

 private:
  // What ffmpeg's lines have told of the encode so far (encode_runner.cpp).
  struct LineWatch;
  // One line of ffmpeg's: its trouble, its progress, the debug log.
  void take_line(std::string_view raw, std::optional<double> duration, LineWatch& watch, EncodeResult& result) const;
  // Whether a pause of the user's or the hours hold the encode. Each holds
  // it alone: the end of one leaves the other. The hours are looked at now,
  // or when kPausePoll has passed since (ffmpeg may write thousands of lines
  // a second).
  bool held(LineWatch& watch, bool look_now) const;
  // Suspends `child` while it is held; false when a force stop came meanwhile.
  bool sit_out_hold(ChildProcess& child, LineWatch& watch) const;

  RunKind kind_;
  const RunControl& control_;
  Reporter& reporter_;
  RunEvents* events_ = nullptr;
  std::string events_source_;
  std::optional<std::chrono::steady_clock::time_point> file_began_;
  std::string line_tag_;
  std::chrono::milliseconds stall_limit_{0};
  HoursGate* hours_ = nullptr;
  bool low_priority_ = false;
};

}  // namespace qev
