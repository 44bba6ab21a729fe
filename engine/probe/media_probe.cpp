/*
 * Runs a separate ffprobe process for each question about a file and turns what it prints into
 * records, numbers or a yes or no. The quick questions collect the whole output first and then
 * parse it, while the reading of an output to its end parses the text as it arrives, under a
 * deadline that grows with the file's size. The probes share the stop flag and the reporter, and a
 * failure ends as an empty result or a reason, often with a debug line. A source with a wide-range
 * picture takes two processes, one after the other.
 */
#include "engine/probe/media_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <istream>
#include <streambuf>
#include <utility>

#include "base/file_ops.h"
#include "base/json_numbers.h"
#include "base/process.h"
#include "base/test_lengths.h"
#include "base/text.h"
#include "reporting/reporter.h"

namespace qev {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ffprobe with `args`, then the file's path.
ProcessResult run_ffprobe(const std::string& ffprobe, std::vector<std::string> args, const std::string& path,
                          std::optional<std::chrono::milliseconds> limit, const std::atomic<bool>* cancel) {
  // The two extra places are for the program and the path. `args` is the function's own copy, so
  // its strings can be moved out.
  ProcessOptions options;
  options.argv.reserve(args.size() + 2);
  options.argv.push_back(ffprobe);
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.argv.push_back(path_argument(path));
  options.time_limit = limit;
  options.cancel = cancel;
  return run_process(options);
}

// The one-line reason a probe process gave no usable output.
std::string process_failure(const ProcessResult& r, std::chrono::milliseconds limit) {
  // An ordinary exit is the one case that leaves the switch, to be told by its status. `limit`
  // serves the message alone and must be the one the process ran with: 1500 ms reads "1.5
  // seconds".
  switch (r.outcome) {
    case ProcessResult::Outcome::FailedToStart:
      return "could not start ffprobe: " + r.error;
    case ProcessResult::Outcome::TimedOut:
      return fmt::format("ffprobe timed out after {:g} seconds", static_cast<double>(limit.count()) / 1000.0);
    case ProcessResult::Outcome::Cancelled:
      return "ffprobe was stopped";
    case ProcessResult::Outcome::Signaled:
      return fmt::format("ffprobe was ended by signal {}", r.signal);
    case ProcessResult::Outcome::Exited:
      break;
  }
  return fmt::format("ffprobe exited with status {}", r.exit_code);
}

// ffprobe's standard output as a stream for the JSON reader, read as the
// child writes it; it ends early when `go_on` says stop.
class ChildOutput final : public std::streambuf {
 public:
  ChildOutput(ChildProcess& child, std::function<bool()> go_on) : child_(child), go_on_(std::move(go_on)) {}
  bool stopped() const { return stopped_; }
  const std::string& err() const { return err_; }

 protected:
  int_type underflow() override {
    // Once stopped, the stream stays stopped. The reader sees a plain end of input, so the caller
    // has to ask stopped() to tell a cut answer from a complete one.
    if (stopped_ || !go_on_()) {
      stopped_ = true;
      return traits_type::eof();
    }
    // No value means the read was given up and counts as stopped; zero bytes is the normal end of
    // the output and does not.
    const std::optional<std::size_t> got = child_.read_some(buffer_.data(), buffer_.size(), err_, 4096, go_on_);
    if (!got) stopped_ = true;
    if (!got || *got == 0) return traits_type::eof();
    // The first character is returned but stays unread in the buffer, as underflow() requires.
    // to_int_type keeps a byte of 0xFF from being taken for the end of the stream.
    setg(buffer_.data(), buffer_.data(), buffer_.data() + *got);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  // Held by reference: the process must outlive this stream.
  ChildProcess& child_;
  std::function<bool()> go_on_;
  std::string err_;
  std::array<char, 65536> buffer_{};
  bool stopped_ = false;
};

// Said in the debug log when ffprobe was killed at its limit.
std::string no_answer_line(std::chrono::milliseconds limit) {
  // The cast drops the fraction, so 61,900 ms is told as 61 s.
  return fmt::format("ffprobe did not answer within {} s",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

std::chrono::milliseconds probe_answer_limit() {
  // Worked out at the first call and kept, so a later change of the environment variable has no
  // effect on this process.
  static const std::chrono::milliseconds limit =
      test_seconds_from_environment("QEV_TEST_PROBE_LIMIT_SECONDS", 1).value_or(std::chrono::seconds(60));
  return limit;
}

std::chrono::milliseconds content_probe_limit(long long bytes) {
  constexpr long long kBytesPerSecond = 50LL * 1000 * 1000;
  // Whole seconds only: 120,000,000 bytes add 2 s, 49,999,999 add none. A negative size counts as
  // zero.
  return probe_answer_limit() + std::chrono::seconds(std::max(0LL, bytes) / kBytesPerSecond);
}

Expected<OutputContent> MediaProbe::output_content(const std::string& path) const {
  // A file whose size cannot be had gets the plain limit with no allowance.
  const std::chrono::milliseconds limit = content_probe_limit(file_size_of(path).value_or(0));
  ProcessOptions options;
  options.argv = {ffprobe_path_,
                  "-v",
                  "error",
                  "-show_entries",
                  "packet=stream_index,pts_time,duration_time",
                  "-show_format",
                  "-show_streams",
                  "-show_chapters",
                  "-of",
                  "json=compact=1",
                  path_argument(path)};
  Expected<ChildProcess> child = ChildProcess::start(options);
  if (!child) return failure("could not start ffprobe: " + child.error());
  // Counted on the steady clock, so a change of the system time neither shortens nor stretches the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  ChildOutput output(*child, [&] {
    // A stop returns before `timed_out` is touched, which is how the code after the read tells a
    // stop from a missed deadline.
    if (cancel_ != nullptr && cancel_->load()) return false;
    timed_out = std::chrono::steady_clock::now() >= deadline;
    return !timed_out;
  });
  std::istream answer(&output);
  Expected<OutputContent> content = read_output_content(answer);
  // Looked at before `content`, because an answer cut short would otherwise be reported as
  // unreadable JSON instead of by its real cause. The kill comes before the wait, which could
  // otherwise last as long as ffprobe keeps running.
  if (output.stopped()) {
    child->kill();
    child->wait();
    if (!timed_out) return failure("ffprobe was stopped");
    const std::string said = no_answer_line(limit);
    reporter_.debug(said);
    return failure(said);
  }
  const ProcessResult ended = child->wait();
  // A bad exit status discards even content that was read well. The reason is the first line of
  // the error text gathered while reading, else of what wait() returned, else the status itself.
  if (!ended.exited_with(0)) {
    const std::string said = first_line(output.err().empty() ? ended.err : output.err());
    return failure(said.empty() ? process_failure(ended, limit) : said);
  }
  return content;
}

std::optional<ProbeInfo> MediaProbe::ffprobe_info(const std::string& path) const {
  // A share that stopped answering would hold the worker for ever.
  const std::chrono::milliseconds limit = probe_answer_limit();
  const ProcessResult r = run_ffprobe(
      ffprobe_path_,
      {"-v", "error", "-show_entries",
       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one argument, split to fit the line
       "format=format_name,bit_rate,duration:format_tags:stream=index,codec_type,codec_name,width,height,bit_rate,"
       "duration,sample_rate,channels,color_primaries,color_transfer,color_space,color_range,pix_fmt:stream_"
       "disposition=attached_pic:"
       "stream_tags=DURATION,language,title,mimetype,filename,alpha_mode:stream_side_data=side_data_type:chapter=id",
       "-of", "json"},
      path, limit, cancel_);
  if (r.outcome == ProcessResult::Outcome::TimedOut) {
    reporter_.debug(no_answer_line(limit));
    return std::nullopt;
  }
  // Apart from a failed start, the ending is not looked at here: whatever was printed goes to the
  // parser, which decides whether there is a record.
  const Expected<ProbeInfo> info = r.outcome == ProcessResult::Outcome::FailedToStart
                                       ? failure(process_failure(r, limit))
                                       : probe_info_from_json(r.out);
  if (!info) {
    reporter_.debug(fmt::format("ffprobe_info error: {}", first_line(info.error())));
    return std::nullopt;
  }
  ProbeInfo probed = *info;
  // Only a wide-range picture carries its HDR data in its frames.
  if (probed.keepsakes.wide_range) {
    // A second process with a limit of its own, so with 60 s each the two may take up to 120 s. If
    // it fails, the record from the first is still returned.
    FrameSideData frame = first_video_frame_side_data(path);
    add_frame_side_data(probed.keepsakes, frame.types);
    probed.mastering_display = frame.mastering_display;
    probed.light_level = frame.light_level;
  }
  return probed;
}

FrameSideData MediaProbe::first_video_frame_side_data(const std::string& path) const {
  const std::chrono::milliseconds limit = probe_answer_limit();
  // "V": a cover picture that comes first is no frame of the film.
  const ProcessResult r = run_ffprobe(ffprobe_path_,
                                      {"-v", "error", "-select_streams", "V:0", "-read_intervals", "%+#1",
                                       "-show_entries", "frame_side_data", "-of", "json=compact=1"},
                                      path, limit, cancel_);
  if (r.outcome == ProcessResult::Outcome::TimedOut) reporter_.debug(no_answer_line(limit));
  // Also reached after a failure: with exceptions off, empty or broken text gives a discarded
  // value instead of a throw.
  return frame_side_data_from_json(json::parse(r.out, nullptr, /*allow_exceptions=*/false));
}

nlohmann::json MediaProbe::ffprobe_full_info(const std::string& path) const {
  const std::chrono::milliseconds limit = time_limit_;
  const ProcessResult r = run_ffprobe(
      ffprobe_path_, {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"}, path, limit, cancel_);
  if (r.outcome == ProcessResult::Outcome::TimedOut) reporter_.debug(no_answer_line(limit));
  if (r.outcome != ProcessResult::Outcome::Exited) return json::object();
  json data = json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  // Broken text, or JSON that is not an object, becomes an empty object, so callers can look up
  // keys without checking the type first.
  return data.is_object() ? data : json::object();
}

std::optional<double> MediaProbe::get_video_duration(const std::string& path) const {
  // The output options strip the section wrappers and the key, leaving the bare number for
  // duration_from_text.
  const ProcessResult r = run_ffprobe(ffprobe_path_,
                                      {"-v", "error", "-select_streams", "v:0", "-show_entries", "format=duration",
                                       "-of", "default=noprint_wrappers=1:nokey=1"},
                                      path, time_limit_, cancel_);
  // The whole error output, and a signal as a negative code, as the
  // reason of a failed probe reads best.
  if (r.outcome == ProcessResult::Outcome::Exited && r.exit_code != 0) {
    reporter_.debug(fmt::format("ffprobe failed with code {}: {}", r.exit_code, strip_blanks(r.err)));
    return std::nullopt;
  }
  if (r.outcome == ProcessResult::Outcome::Signaled) {
    // Signal 9 is written as code -9.
    reporter_.debug(fmt::format("ffprobe failed with code -{}: {}", r.signal, strip_blanks(r.err)));
    return std::nullopt;
  }
  if (r.outcome != ProcessResult::Outcome::Exited) {
    reporter_.debug(fmt::format("Error getting video duration: {}", process_failure(r, time_limit_)));
    return std::nullopt;
  }
  const Expected<double> seconds = duration_from_text(r.out);
  if (!seconds) {
    // An empty error means there is no duration and nothing worth saying, so no line is written.
    if (!seconds.error().empty()) reporter_.debug(seconds.error());
    return std::nullopt;
  }
  return *seconds;
}

bool MediaProbe::has_subtitle_stream(const std::string& path) const {
  const ProcessResult r =
      run_ffprobe(ffprobe_path_, {"-v", "error", "-print_format", "json", "-show_streams"}, path, time_limit_, cancel_);
  // Gathers each way to fail into one reason, so that the debug line is written in a single place.
  const auto found = [&]() -> Expected<bool> {
    if (r.outcome != ProcessResult::Outcome::Exited) return failure(process_failure(r, time_limit_));
    if (r.exit_code != 0) {
      const std::string reason = first_line(r.err);
      return failure(reason.empty() ? process_failure(r, time_limit_) : reason);
    }
    // The JSON library says an answer it cannot read by an exception.
    try {
      const json data = json::parse(r.out);
      // A missing "streams" counts as an empty list and so as no subtitles; a value of the wrong
      // type throws and is caught below.
      for (const json& stream : data.value("streams", json::array())) {
        if (stream.value("codec_type", "") == "subtitle") return true;
      }
      return false;
    } catch (const std::exception& e) {
      return failure(e.what());
    }
  }();
  if (!found) {
    reporter_.debug(fmt::format("⚠️ Failed to probe subtitle file {}: {}", path, first_line(found.error())));
    return false;
  }
  return *found;
}

}  // namespace qev
