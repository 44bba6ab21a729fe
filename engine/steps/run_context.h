#pragma once
// What a run works with, and which run it is. Everything here outlives the
// run; the run reads the settings and flags and writes the counters.

#include <chrono>
#include <string>

#include "engine/steps/run_state.h"
#include "settings/encoder_settings.h"

namespace qev {

class Reporter;
class RunEvents;

// The two runs of the program. They share their per-file steps and differ
// in a few messages, in subtitles and deletion (the folder scan's alone), and
// in retries (the queue's alone).
enum class RunKind { FolderScan, Queue };

struct RunContext {
  const EncoderSettings& settings;
  const RunControl& control;
  RunStats& stats;
  Reporter& reporter;
  std::string ffmpeg_path;
  std::string ffprobe_path;
  // The time limit of the probes that have one (tests shorten it).
  std::chrono::milliseconds probe_time_limit{5000};
  // A front end other than the window listens to the run's file events.
  RunEvents* events = nullptr;
  // Each file is checked and placed as for an encode, and nothing is encoded,
  // created or deleted.
  bool dry_run = false;
  // Several files encode at once: each encoder line in the debug log starts
  // with "[{file}] ", so that a reader can tell them apart.
  bool tag_encoder_lines = false;
};

}  // namespace qev
