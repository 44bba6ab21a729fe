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

#include "media/output_content.h"
#include "media/probe_record.h"

namespace qev {

class Reporter;

// The time limit of the quick probes: the duration alone, the subtitle
// streams, an output's header outside its check.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{5000};

// How long a probe that reads a file as a run needs it is waited for: a
// source's probe (ffprobe_info) and an output's header probe in its check.
// 60 s, for large files on slow shares, or the whole seconds of
// QEV_TEST_PROBE_LIMIT_SECONDS. A probe that reads more of a file adds its
// own allowance to it. Past it, ffprobe is killed and the probe fails with
// the debug line "ffprobe did not answer within {n} s".
std::chrono::milliseconds probe_answer_limit();

// The limit of reading an output of `bytes` to its end: the probe's, and a
// second for every 50 MB, since a large file on a slow share takes that long.
std::chrono::milliseconds content_probe_limit(long long bytes);

class MediaProbe {
 public:
  // While `cancel` is set, a running probe is killed and fails (the run's
  // force stop). `time_limit` is that of the quick probes.
  MediaProbe(std::string ffprobe_path, Reporter& reporter, const std::atomic<bool>* cancel = nullptr,
             std::chrono::milliseconds time_limit = kProbeTimeLimit)
      : ffprobe_path_(std::move(ffprobe_path)), reporter_(reporter), cancel_(cancel), time_limit_(time_limit) {}

  // Nothing when the probe failed (debug "ffprobe_info error: {e}", or the
  // line of a probe that did not answer within probe_answer_limit()). The
  // same ffprobe process gives the container's duration.
  std::optional<ProbeInfo> ffprobe_info(const std::string& path) const;
  // The whole parsed record (format and all streams), within the quick
  // probes' limit; an empty object on any failure.
  nlohmann::json ffprobe_full_info(const std::string& path) const;
  // What the file holds, read to its end (its packets demuxed, none
  // decoded) in the same ffprobe process that gives its record; the reason
  // when it cannot be read (debug "ffprobe did not answer within {n} s" past
  // content_probe_limit).
  Expected<OutputContent> output_content(const std::string& path) const;
  // The side data ffprobe names on the file's first video frame (HDR10's
  // mastering display, Dolby Vision, HDR10+); none on any failure.
  FrameSideData first_video_frame_side_data(const std::string& path) const;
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
