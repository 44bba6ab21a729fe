#pragma once
// Speed and time left, for the lines under the window's two bars: the running
// file's "{fps} fps · {speed}× · {time left} left" and the run's
// "{done} of {total} files · about {time left} left".
//
// The estimate reads no clock: the times are those the run measured and sent
// with its events (a file's seconds so far with each statistics line, its
// whole way as it ends), ffmpeg's own speed is the measure of an encode, and
// the source durations are those the run's probes found (they come with the
// statistics lines). So the same events always give the same lines.
//
// A file costs its encode and what its way takes beside it: the delay before
// it, its probe, ffmpeg's start-up, the check of its output. That overhead is
// the mean, over the files encoded so far, of a file's whole way less its
// encode (ffmpeg's encoded seconds over its speed); until two have ended, at
// least twice what the running files spent before their encode and a
// hundredth of the encode, so that the first estimate of a run already
// counts it. Every file not ended, the running ones too, is given a whole
// overhead.
//
// {done} counts the files of the run whose way has ended, whatever the end
// (converted, skipped, failed); a queue item that failed and is tried again
// counts again as running from its next start. A file whose duration is not
// known yet (not yet probed, as most files of a folder scan are before their
// turn) is taken to last as long as the mean of the durations known so far,
// at the run's encode seconds per second of source so far; files that will
// turn out to be skipped are counted as if they encoded; and the files to
// come get a margin for how much the files so far differ (spread_margin). So
// the estimate errs on the long side while the files to come are like those
// so far.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/steps/run_events.h"

namespace qev {

class Reporter;
struct EncoderSettings;
struct RunStats;

// "H:MM:SS" of a number of seconds, rounded up to the whole second.
std::string clock_text(double seconds);

class RunEstimate {
 public:
  struct Lines {
    std::string file;  // empty until a running file has its fps, speed and duration
    std::string run;   // empty until the first estimate of the run
    bool operator==(const Lines&) const = default;
  };

  void file_started(const std::string& source);
  void progress(const std::string& source, const EncodeProgress& progress);
  // The file's way took `seconds` (told just before it ends).
  void file_took(const std::string& source, double seconds);
  // The file's way ended; `failed`: a queue may take it again.
  void file_ended(const std::string& source, bool failed);

  // `total`: the files of the run; `workers`: how many encode at once. With
  // several running, the file line gives their mean fps and speed (as the bar
  // gives their mean percent) and the longest time left of them; the run's
  // time left hands each file left to the first worker free.
  Lines lines(std::int64_t total, int workers) const;

 private:
  struct Running {
    std::string source;
    std::optional<double> duration;
    double encoded = 0.0;
    std::optional<double> fps;
    std::optional<double> speed;
    std::optional<double> frames;
    std::optional<double> seconds;  // of its way so far, at its last statistics line
    std::optional<double> took;     // its whole way, once told
  };
  // What a file's way costs beside its encode, in seconds.
  double overhead() const;
  // What the run's time left adds for `waiting` files to come beyond as many
  // files of the mean, from how much the ways of the files encoded so far differ.
  double spread_margin(std::int64_t waiting, std::int64_t workers) const;
  // Seconds of encode per second of source, from ffmpeg's speeds so far.
  std::optional<double> encode_rate() const;
  // The running files' mean fps and speed, and the longest time left of them.
  std::string file_line(double overhead) const;

  std::vector<Running> running_;  // in start order
  std::int64_t done_ = 0;
  std::multiset<std::string> failed_;  // ended failed: counted done until started again
  // Of the files whose encodes ended: their durations, the seconds they
  // encoded and the time ffmpeg took for them.
  double ended_durations_ = 0.0;
  int ended_with_duration_ = 0;
  double ended_encoded_ = 0.0;
  double ended_encode_time_ = 0.0;
  // Of the files encoded to their end with their times told: their ways less their encodes.
  double ended_overheads_ = 0.0;
  int ended_with_overhead_ = 0;
  double ended_ways_ = 0.0;  // and their whole ways, with their squares
  double ended_ways_squared_ = 0.0;
};

// Listens to a run's file events and keeps the window's two lines up to date:
// at most a few times a second while ffmpeg talks (it prints many lines a
// second, for each running file), at once when a file starts or ends and at
// any statistics line while the file's line is still empty, and empty again
// when this object goes (the run is over). Calls come from every worker of
// the run.
class RunEstimateLines : public RunEvents {
 public:
  // `now_ms`: a steady clock in milliseconds (tests give their own).
  RunEstimateLines(Reporter& shown, const RunStats& stats, const EncoderSettings& settings,
                   std::function<std::int64_t()> now_ms = {});
  ~RunEstimateLines() override;
  RunEstimateLines(const RunEstimateLines&) = delete;
  RunEstimateLines& operator=(const RunEstimateLines&) = delete;

  void file_started(const std::string& source) override;
  void file_skipped(const std::string& source, SkipReason reason, const std::string& output) override;
  void file_would_encode(const std::string& source, const std::string& output) override;
  void encode_progress(const std::string& source, const EncodeProgress& progress) override;
  void file_done(const std::string& source, const std::string& output, long long source_size,
                 long long output_size) override;
  void file_failed(const std::string& source) override;
  void file_took(const std::string& source, double seconds) override;

 private:
  // Under the lock. `soon`: a statistics line, which may wait for the next.
  void show(bool soon);

  Reporter& shown_;
  const RunStats& stats_;
  const EncoderSettings& settings_;
  std::function<std::int64_t()> now_ms_;
  std::mutex mutex_;
  RunEstimate estimate_;
  RunEstimate::Lines lines_;  // as last shown
  std::optional<std::int64_t> last_shown_ms_;
};

}  // namespace qev
