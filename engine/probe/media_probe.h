#pragma once
// What ffprobe says about a file. No probe ever throws: each failure has a
// defined empty result and, where stated, a debug line.

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/probe_record.h"

namespace qev {

class Reporter;

// The time limit of every probe but ffprobe_info's.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{5000};

class MediaProbe {
 public:
  // While `cancel` is set, a running probe is killed and fails (the run's
  // force stop; ffprobe_info has no time limit of its own). `time_limit` is
  // that of the probes that have one.
  MediaProbe(std::string ffprobe_path, Reporter& reporter, const std::atomic<bool>* cancel = nullptr,
             std::chrono::milliseconds time_limit = kProbeTimeLimit)
      : ffprobe_path_(std::move(ffprobe_path)), reporter_(reporter), cancel_(cancel), time_limit_(time_limit) {}

  // Nothing when the probe failed (debug "ffprobe_info error: {e}"). The
  // same ffprobe process gives the container's duration.
  std::optional<ProbeInfo> ffprobe_info(const std::string& path) const;
  // The whole parsed record (format and all streams); an empty object on any
  // failure. `limited` false: it waits as long as ffprobe takes.
  nlohmann::json ffprobe_full_info(const std::string& path, bool limited = true) const;
  // Seconds, or nothing: the duration alone, with a time limit.
  std::optional<double> get_video_duration(const std::string& path) const;
  // Whether the file holds any subtitle stream; false on any failure.
  bool has_subtitle_stream(const std::string& path) const;
  SourceSummary _probe_quick(const std::string& path) const { return summarize(ffprobe_info(path)); }

 private:
  std::string ffprobe_path_;
  Reporter& reporter_;
  const std::atomic<bool>* cancel_;
  std::chrono::milliseconds time_limit_;
};

}  // namespace qev
