#pragma once
// What a run works with, and which run it is. Everything here outlives the
// run; the run reads the settings and flags and writes the counters.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "engine/steps/hours_gate.h"
#include "engine/steps/run_state.h"
#include "settings/encoder_settings.h"

namespace qev {

class Reporter;
class ResultsLog;
class RunEvents;

// The two runs of the program. They share their per-file steps and differ
// in a few messages, in subtitles and deletion (the folder scan's alone), and
// in retries (the queue's alone).
enum class RunKind { FolderScan, Queue };

// What the steps say, and how, in each run: every difference between the two
// runs inside the shared steps stands in this one table. The lines take the
// file's name ({0}) and a size or a path ({1}).
struct RunTexts {
  bool debug_probe_record;            // "ffprobe info for {file}: {record}" in the debug log
  std::string_view skipped_by_rules;  // status line
  std::string_view skipped_debug;     // debug line, or empty for none
  std::string_view skipped_history;   // history line
  std::string_view output_exists;     // status line
  std::string_view killing_encoder;   // status line of a force stop during an encode
  bool marks_subtitle_trouble;        // ffmpeg's lines about subtitles are marked in the debug log
  // An output folder that cannot be made and an ffmpeg that cannot start are
  // left to the run's own one line (the queue's error guard), not said by the step.
  bool run_says_step_failures;
};
const RunTexts& texts_of(RunKind kind);

struct RunContext {
  const EncoderSettings& settings;
  const RunControl& control;
  RunStats& stats;
  Reporter& reporter;
  std::string ffmpeg_path;
  std::string ffprobe_path;
  // The time limit of the probes that have one (tests shorten it).
  std::chrono::milliseconds probe_time_limit{5000};
  // Who follows the run's file events, if anyone: the window's estimates,
  // qev_batch's --events.
  RunEvents* events = nullptr;
  // Where each file's end is recorded for later runs and the history, if
  // anywhere (store/results_log.h; the runs record, the steps never do).
  ResultsLog* results = nullptr;
  // Each file is checked and placed as for an encode, and nothing is encoded,
  // created or deleted.
  bool dry_run = false;
  // Several files encode at once: each encoder line in the debug log starts
  // with "[{file}] ", so that a reader can tell them apart.
  bool tag_encoder_lines = false;
  // When the worker took the file now on its way: its progress events count
  // their seconds from there.
  std::optional<std::chrono::steady_clock::time_point> file_began{};
  // The local time the encoding hours are read against (empty: the system
  // clock), and the run's gate of those hours, which the skeleton makes.
  WallClock wall_clock{};
  HoursGate* hours = nullptr;
};

}  // namespace qev
