/*
 * Turns what a batch run reports into output lines: JSON events, plain text, or text above live
 * progress lines that are redrawn in place. Workers report from their own threads; files_ holds
 * each one's current file by thread id, so a file's calls must come from one thread, from
 * file_started to the call that ends it. mutex_ guards that state and the printing. With claims
 * on, before_encode takes a claim on the output, a keeper thread renews the held ones, and
 * encode_ended releases them; claims_io_ keeps renewals and releases apart.
 */
#include "cli/batch_session.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "reporting/run_report.h"

namespace qev {
namespace {

using json = nlohmann::ordered_json;

// How often a progress event or redraw goes out at most, per file.
constexpr std::chrono::milliseconds kProgressInterval{250};

// Whatever way a function returns, this runs as it does.
template <typename Call>
struct AtScopeEnd {
  explicit AtScopeEnd(Call then) : call(std::move(then)) {}
  Call call;
  // A copy would run the call a second time when it went out of scope.
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;
  // A destructor is noexcept by default, so an exception leaving the call would end the program.
  ~AtScopeEnd() { call(); }
};

bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> markers) {
  return std::ranges::any_of(markers, [&](std::string_view marker) { return line.starts_with(marker); });
}

// A status line without its leading marker, for a reason of a failure.
std::string without_marker(std::string_view line) {
  // Cuts after the first blank: "❌ No space left" becomes "No space left". A line without a blank
  // is kept whole.
  const std::size_t blank = line.find(' ');
  return std::string(blank == std::string_view::npos ? line : line.substr(blank + 1));
}

// Rounds first and splits afterwards, so 59.6 gives "1:00" and not "0:60"; 3725 gives "1:02:05". A
// negative time counts as zero.
std::string clock_text(double seconds) {
  const long long s = std::llround(std::max(0.0, seconds));
  return s >= 3600 ? fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60)
                   : fmt::format("{}:{:02}", s / 60, s % 60);
}

// The first `columns` characters of a UTF-8 line (a wide character counted
// once: the line may come out a little shorter than the terminal, never wrap
// for lack of room with plain names).
std::string fit_to(std::string_view line, std::size_t columns) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut is made only
    // where a new character begins, so none is split: "añb" at 2 columns ends after the two bytes
    // of "ñ".
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (characters == columns) return std::string(line.substr(0, i));
    ++characters;
  }
  return std::string(line);
}

// One less than the real width, which keeps the cursor out of the last column. 79 stands in when
// the size cannot be read or is reported as 0 or 1.
std::size_t terminal_columns(std::FILE* out) {
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
  return 79;
}

// By the run's steady clock, since the file's worker took it: at a progress
// event, so far; at its end, its whole way.
void put_elapsed(json& event, const std::optional<double>& seconds) {
  // Rounded to hundredths: 12.346 goes out as 12.35. Without a time the key is left out rather
  // than sent as null.
  if (seconds) event["elapsed"] = std::round(*seconds * 100) / 100;
}

// ordered_json keeps insertion order, so the "event" key passed in comes first and the source
// second.
json named(json event, const std::string& source) {
  put_name(event, "source", source);
  return event;
}

json owner_json(const ClaimOwner& owner) {
  return {{"host", owner.host}, {"pid", owner.pid}, {"started_unix", owner.started_unix}};
}

std::string saved_text(long long before, long long after) {
  // Without a size before there is nothing to divide by, so the percentage is left out. Otherwise
  // 1000 bytes reduced to 400 read as 60.0% saved.
  if (before <= 0) return format_size(before - after);
  return fmt::format("{} ({:.1f}%)", format_size(before - after),
                     100.0 * static_cast<double>(before - after) / static_cast<double>(before));
}

// JSON escapes the C0 controls itself; DEL and the C1 controls it writes as
// they are, and a terminal showing the events would obey a C1 one.
std::string without_raw_controls(const std::string& json_line) {
  std::string out;
  out.reserve(json_line.size());
  for (std::size_t i = 0; i < json_line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json_line[i]);
    // At the last byte there is no next one; 0 lies outside the range tested below, so a lone 0xC2
    // is copied as it is.
    const auto next = i + 1 < json_line.size() ? static_cast<unsigned char>(json_line[i + 1]) : 0;
    if (byte == 0x7F) {
      out += "\\u007f";
    } else if (byte == 0xC2 && next >= 0x80 && next < 0xA0) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += json_line[i];
    }
  }
  return out;
}

}  // namespace

// A name that is not valid UTF-8 cannot go into JSON unchanged. The mended form is for reading;
// the original bytes follow in hex under "<key>_hex", so that a reader of the events can still
// find the file. That second key is present only when something was mended.
void put_name(json& event, const std::string& key, const std::string& name) {
  std::string valid = to_valid_utf8(name);
  const bool mended = valid != name;
  event[key] = std::move(valid);
  if (mended) event[key + "_hex"] = hex_bytes(name);
}

std::string event_line(const json& event) {
  // Names are made valid by put_name; any other text that is not UTF-8 (a
  // reason quoting a tool) is mended here rather than ending the run.
  return without_raw_controls(event.dump(-1, ' ', false, json::error_handler_t::replace));
}

BatchSession::BatchSession(std::FILE* out, SessionOptions options)
    : out_(out), options_(std::move(options)), me_(ClaimOwner::of_this_process()) {
  // Started in the body, when all the members the thread uses have been constructed. Without
  // claims there is no thread, and the destructor finds nothing to join.
  if (options_.claims) keeper_ = std::thread([this] { keep_claims(); });
}

BatchSession::~BatchSession() {
  {
    // The flag is set under the mutex the keeper waits with. Set without it, the change could fall
    // between the keeper's test and its sleep, and the wake-up would be lost until the next
    // interval.
    std::lock_guard lock(mutex_);
    keeper_ends_ = true;
  }
  keeper_wakes_.notify_all();
  if (keeper_.joinable()) keeper_.join();
}

void BatchSession::keep_claims() {
  // Well inside the timeout by which the others judge a claim, so that one
  // renewal may be late or lost without the claim looking dead.
  const auto every =
      std::clamp<std::chrono::seconds>(options_.claims->timeout / 4, std::chrono::seconds(1), std::chrono::hours(1));
  // A default timeout of 24 hours gives 6 hours, capped to 1; 60 seconds give 15; 2 seconds divide
  // to 0 and are raised to 1. The wait returns false when the interval has passed, which means a
  // round of renewals, and true once the session ends.
  std::unique_lock lock(mutex_);
  while (!keeper_wakes_.wait_for(lock, every, [this] { return keeper_ends_; })) {
    // Let go before claims_io_ is taken: encode_ended locks claims_io_ first and mutex_ second,
    // and the opposite order here could deadlock.
    lock.unlock();
    {
      // Never beside a release: a claim renewed after its release was judged would stay.
      std::lock_guard claims(claims_io_);
      std::map<std::string, HeldClaim> held;
      {
        // The renewals work from a copy, so mutex_ is not held during them and the workers can go
        // on reporting.
        std::lock_guard copy(mutex_);
        held = held_claims_;
      }
      for (auto& [output, claim] : held) {
        ClaimOwner renewed = claim.as;
        renewed.started_unix = static_cast<long long>(std::time(nullptr));
        // If the renewal fails, the stored owner stays as it was and the next round tries again
        // with it.
        if (!refresh_claim(output, claim.as, renewed)) continue;
        std::lock_guard update(mutex_);
        // The next renewal and the release pass this owner to identify the claim, so it has to
        // follow the one just written.
        if (const auto still = held_claims_.find(output); still != held_claims_.end()) still->second.as = renewed;
      }
    }
    lock.lock();
  }
}

// The function is called later with mutex_ held, at each file's start and whenever the session
// checks whether it is idle. It must not call back into methods that take that lock.
void BatchSession::follow_watch(std::function<long long()> known) {
  std::lock_guard lock(mutex_);
  known_files_ = std::move(known);
  maybe_watching();
}

void BatchSession::watch_idle(bool idle) {
  std::lock_guard lock(mutex_);
  watch_idle_ = idle;
  // New work ends the idle spell, so the next one is announced again.
  if (!idle) watching_said_ = false;
  maybe_watching();
}

// The caller holds mutex_. Announces an idle watch once, and only when as many files have ended as
// are known: with 3 known and 2 ended it stays silent, and the end of the third brings the line.
void BatchSession::maybe_watching() {
  if (!known_files_ || !watch_idle_ || watching_said_ || ended_) return;
  const long long known = known_files_();
  if (ended_files_ < known) return;
  watching_said_ = true;
  counts_.files = known;
  if (options_.mode == OutputMode::Events) {
    print_event(json{{"event", "watching"}, {"files", known}});
    return;
  }
  print_line("👀 Watching for new videos (Ctrl-C stops).");
}

// Records the outcome for the calling thread's file, using the claim it holds. It must therefore
// run before end_my_file erases the file and before encode_ended drops the claim; after either,
// nothing is marked.
void BatchSession::mark_farm_end(std::string_view outcome) {
  if (!options_.claims || !options_.marks_done) return;
  std::string output;
  std::optional<FileIdentity> source;
  {
    std::lock_guard lock(mutex_);
    const FileAtWork* file = my_file();
    if (file == nullptr || !file->claimed) return;
    const auto held = held_claims_.find(*file->claimed);
    if (held == held_claims_.end()) return;
    output = held->first;
    source = held->second.source;
  }
  // Done outside mutex_, from the copies taken above. Without an identity for the source, read
  // when the claim was taken, there is nothing to tie the mark to and none is written.
  if (source) mark_done(output, *source, outcome);
}

void BatchSession::run_started(long long files, const std::string& about) {
  std::lock_guard lock(mutex_);
  counts_.files = files;
  if (options_.mode == OutputMode::Events) {
    print_event(json{{"event", "run_start"},
                     {"files", files},
                     {"dry_run", options_.dry_run},
                     {"claims", options_.claims.has_value()},
                     {"worker", owner_json(me_)}});
    return;
  }
  print_line(about);
}

void BatchSession::run_ended(RunStop stop) {
  std::lock_guard lock(mutex_);
  // Indexed by the numeric value of RunStop, so the order here must follow the enum. The first
  // entry is not used, as None leaves "stopped" null.
  static constexpr const char* kStops[] = {nullptr, "soft", "interrupt", "terminate"};
  const RunCounts& c = counts_;
  if (options_.mode == OutputMode::Events) {
    json end{{"event", "run_end"},
             {"files", c.files},
             {"converted", c.converted},
             {"skipped", c.skipped},
             {"claimed_elsewhere", c.claimed_elsewhere},
             {"failed", c.failed},
             {"bytes_before", c.bytes_before},
             {"bytes_after", c.bytes_after},
             {"bytes_saved", c.bytes_before - c.bytes_after},
             {"stopped", nullptr}};
    if (options_.dry_run) end["would_encode"] = c.would_encode;
    if (stop != RunStop::None) end["stopped"] = kStops[static_cast<int>(stop)];
    print_event(end);
    return;
  }
  files_.clear();
  std::string summary =
      options_.dry_run
          ? fmt::format("Dry run: {} would be encoded, {} skipped, {} failed.", c.would_encode, c.skipped, c.failed)
          : fmt::format("Converted {}, skipped {}, left to other workers {}, failed {}; saved {}.", c.converted,
                        c.skipped, c.claimed_elsewhere, c.failed, saved_text(c.bytes_before, c.bytes_after));
  if (stop == RunStop::Soft || stop == RunStop::Interrupt) summary += " Interrupted.";
  if (stop == RunStop::Terminate) summary += " Terminated.";
  clear_live_lines();
  // Set before the summary is printed, because print_line would otherwise draw the live lines
  // again below it.
  ended_ = true;
  print_line(summary);
}

void BatchSession::note(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (options_.mode == OutputMode::Events) {
    // In event mode out_ carries one JSON object per line, so free text goes to standard error.
    std::fprintf(stderr, "%s\n", printable_text(line).c_str());
    return;
  }
  print_line(line);
}

RunCounts BatchSession::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

// The caller holds mutex_. The pointer is good only until end_my_file erases the entry; null means
// this thread has no file at work.
BatchSession::FileAtWork* BatchSession::my_file() {
  const auto mine = files_.find(std::this_thread::get_id());
  return mine == files_.end() ? nullptr : &mine->second;
}

// Hands back the time noted by file_took, which must have been called earlier, and forgets the
// file. Its live line is thus gone at the next redraw.
std::optional<double> BatchSession::end_my_file() {
  const auto mine = files_.find(std::this_thread::get_id());
  if (mine == files_.end()) return std::nullopt;
  const std::optional<double> took = mine->second.took;
  files_.erase(mine);
  return took;
}

// A problem reported while the thread has a file is kept for file_failed, and at verbosity 0 it is
// not printed here. At that level a line gets through only if the thread has no file and it is a
// problem or a "Passed over" note.
void BatchSession::log(std::string_view message) {
  std::lock_guard lock(mutex_);
  // What ffmpeg said of a failure belongs to its reason.
  const bool problem = (starts_with_any(message, {"❌", "⚠️", "💥"}) && !message.starts_with("⚠️ Skipping")) ||
                       message.starts_with("ℹ️ ffmpeg said: ");
  FileAtWork* file = my_file();
  if (file != nullptr && problem) file->problems.push_back(without_marker(message));
  // Files a folder walk left out would otherwise vanish from the count unseen.
  const bool passed_over = message.starts_with("ℹ️ Passed over ");
  // Said, or sent as an event, by outside_hours.
  if (message.starts_with("🕐 Outside the encoding hours")) return;
  // Lines about the whole run are worth seeing without being asked for.
  if (options_.verbosity < 1 && ((!problem && !passed_over) || file != nullptr)) return;
  if (options_.mode == OutputMode::Events) {
    std::fprintf(stderr, "%s\n", printable_text(message).c_str());
  } else {
    print_line(std::string(message));
  }
}

void BatchSession::outside_hours(const std::string& until) {
  std::lock_guard lock(mutex_);
  if (options_.mode == OutputMode::Events) {
    print_event(json{{"event", "outside_hours"}, {"until", until}});
  } else {
    print_line(fmt::format("🕐 Outside the encoding hours: waiting until {}.", until));
  }
}

void BatchSession::inside_hours() {
  std::lock_guard lock(mutex_);
  // Only events tell of the return; the text modes print nothing.
  if (options_.mode == OutputMode::Events) print_event(json{{"event", "inside_hours"}});
}

void BatchSession::debug(std::string_view message) {
  if (options_.verbosity < 2) return;
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s\n", printable_text(message).c_str());
}

void BatchSession::file_started(const std::string& source) {
  std::lock_guard lock(mutex_);
  FileAtWork& file = files_[std::this_thread::get_id()];
  // Starts from a blank record, so problems, times and claims of the thread's previous file cannot
  // leak into this one.
  file = FileAtWork{};
  file.source = source;
  // A running number that gives the live lines their order.
  file.started = starts_++;
  if (known_files_) {
    // A watch keeps finding files, so the total is brought up to date at each start.
    counts_.files = known_files_();
    watching_said_ = false;
  }
  if (options_.mode == OutputMode::Events) print_event(named({{"event", "start"}}, source));
}

void BatchSession::file_skipped(const std::string& source, SkipReason reason, const std::string& output) {
  // Of the skip reasons only this one is the result of an encode, so only it is marked for the
  // other workers.
  if (reason == SkipReason::OutputLarger) mark_farm_end("larger");
  std::lock_guard lock(mutex_);
  ++ended_files_;
  // Declared after the lock, so it is destroyed first: the check runs with mutex_ still held and
  // after this file's own line, on each way out.
  const AtScopeEnd watching{[this] { maybe_watching(); }};
  const FileAtWork* file = my_file();
  // Copied now, because end_my_file erases the record that file points into.
  const std::optional<ClaimOwner> claim_holder = file != nullptr ? file->claim_holder : std::nullopt;
  const std::optional<double> took = end_my_file();
  if (reason == SkipReason::ClaimedElsewhere) {
    ++counts_.claimed_elsewhere;
  } else {
    ++counts_.skipped;
  }
  if (options_.mode == OutputMode::Events) {
    json event = named({{"event", reason == SkipReason::ClaimedElsewhere ? "claimed_elsewhere" : "skipped"}}, source);
    event["reason"] = skip_reason_name(reason);
    if (!output.empty()) put_name(event, "output", output);
    if (claim_holder) event["by"] = owner_json(*claim_holder);
    put_elapsed(event, took);
    print_event(event);
    return;
  }
  switch (reason) {
    case SkipReason::SkipRules:
      print_line(fmt::format("⏭ {}: skipped by the skip rules", source));
      break;
    case SkipReason::OutputExists:
      print_line(fmt::format("⏭ {}: output already exists: {}", source, output));
      break;
    case SkipReason::OutputLarger:
      print_line(fmt::format("⏭ {}: output larger than source, removed", source));
      break;
    case SkipReason::ClaimedElsewhere:
      print_line(fmt::format("🤝 {}: claimed by {}, left to it", source,
                             claim_holder ? claim_holder->describe() : std::string("another worker")));
      break;
  }
}

void BatchSession::file_would_encode(const std::string& source, const std::string& output) {
  std::lock_guard lock(mutex_);
  ++ended_files_;
  const AtScopeEnd watching{[this] { maybe_watching(); }};
  const std::optional<double> took = end_my_file();
  ++counts_.would_encode;
  if (options_.mode == OutputMode::Events) {
    json event = named({{"event", "would_encode"}}, source);
    put_name(event, "output", output);
    put_elapsed(event, took);
    print_event(event);
    return;
  }
  print_line(fmt::format("🎬 {} → {}", source, output));
}

void BatchSession::encode_progress(const std::string& source, const EncodeProgress& progress) {
  if (!options_.progress) return;
  std::lock_guard lock(mutex_);
  FileAtWork* file = my_file();
  if (file == nullptr) return;
  // Stored even when nothing is sent, so a redraw caused by another file shows the latest figures.
  file->progress = progress;
  const auto now = std::chrono::steady_clock::now();
  if (now - file->last_progress_sent < kProgressInterval) return;
  file->last_progress_sent = now;
  if (options_.mode == OutputMode::Events) {
    json event = named({{"event", "progress"}}, source);
    event["percent"] = std::round(progress.percent * 10) / 10;
    event["fps"] = progress.fps ? json(*progress.fps) : json(nullptr);
    event["speed"] = progress.speed ? json(*progress.speed) : json(nullptr);
    if (progress.duration && progress.speed && *progress.speed > 0) {
      // Speed is video seconds per real second: 600 seconds of video with 150 encoded at 2.5x
      // leave 180. The clamp covers an encode that runs past the stated duration.
      const double left = std::max(0.0, *progress.duration - progress.encoded_seconds) / *progress.speed;
      event["seconds_left"] = std::round(left * 10) / 10;
    }
    put_elapsed(event, progress.file_seconds);
    print_event(event);
  } else if (options_.mode == OutputMode::Terminal) {
    clear_live_lines();
    draw_live_lines();
  }
}

void BatchSession::file_done(const std::string& source, const std::string& output, long long source_size,
                             long long output_size) {
  // Before the lock, since mark_farm_end takes mutex_ itself, and before the file's record is
  // erased.
  mark_farm_end("converted");
  std::lock_guard lock(mutex_);
  ++ended_files_;
  const AtScopeEnd watching{[this] { maybe_watching(); }};
  const std::optional<double> took = end_my_file();
  ++counts_.converted;
  counts_.bytes_before += source_size;
  counts_.bytes_after += output_size;
  if (options_.mode == OutputMode::Events) {
    json event = named({{"event", "done"}}, source);
    put_name(event, "output", output);
    event["source_size"] = source_size;
    event["output_size"] = output_size;
    put_elapsed(event, took);
    print_event(event);
    return;
  }
  print_line(fmt::format("✅ {} → {} ({} → {})", source, output, format_size(source_size), format_size(output_size)));
}

void BatchSession::file_failed(const std::string& source) {
  mark_farm_end("failed");
  std::lock_guard lock(mutex_);
  ++ended_files_;
  const AtScopeEnd watching{[this] { maybe_watching(); }};
  std::string reason;
  if (const FileAtWork* file = my_file()) {
    // Problems are joined in the order logged, as "first; second". With none logged the reason
    // falls back to "failed".
    for (const std::string& problem : file->problems) reason += (reason.empty() ? "" : "; ") + problem;
  }
  const std::optional<double> took = end_my_file();
  ++counts_.failed;
  if (reason.empty()) reason = "failed";
  if (options_.mode == OutputMode::Events) {
    json event = named({{"event", "failed"}}, source);
    event["reason"] = to_valid_utf8(reason);
    put_elapsed(event, took);
    print_event(event);
    return;
  }
  print_line(fmt::format("❌ {}: {}", source, reason));
}

void BatchSession::file_took(const std::string& /*source*/, double seconds) {
  std::lock_guard lock(mutex_);
  if (FileAtWork* file = my_file()) file->took = seconds;
}

bool BatchSession::taken_elsewhere(const std::string& /*source*/, const std::string& output) {
  if (!options_.claims) return false;
  // Two levels: an empty outer value means no live claim of another worker, an empty inner one a
  // live claim whose owner is not known. The owner is kept for the line file_skipped prints.
  const std::optional<std::optional<ClaimOwner>> holder = live_claim_holder(output, me_, *options_.claims);
  if (!holder) return false;
  std::lock_guard lock(mutex_);
  if (FileAtWork* file = my_file()) file->claim_holder = *holder;
  return true;
}

// Proceed means the claim is held, or claims are off; PassOver that another worker has it; Fail
// that it could not be taken, with the cause added to the file's problems for file_failed to
// report.
EncodeGate BatchSession::before_encode(const std::string& source, const std::string& output) {
  if (!options_.claims) return EncodeGate::Proceed;
  // A claim's time is when it was taken, renewed while it is held: a worker
  // that has run for longer than the timeout still holds live claims.
  ClaimOwner claimant = me_;
  claimant.started_unix = static_cast<long long>(std::time(nullptr));
  const ClaimAttempt attempt = take_claim(output, claimant, *options_.claims);
  // The source is identified only once the claim is ours, and before mutex_ is taken, so the other
  // workers need not wait for it.
  const std::optional<FileIdentity> claimed_source =
      attempt.state == ClaimAttempt::State::Taken || attempt.state == ClaimAttempt::State::TakenOver
          ? identity_of(source)
          : std::nullopt;
  std::lock_guard lock(mutex_);
  FileAtWork* file = my_file();
  // Enters the claim where the keeper renews it and notes it on the file for mark_farm_end. The
  // owner stored must be the one the claim was taken with.
  const auto hold = [&] {
    held_claims_[output] = HeldClaim{claimant, claimed_source};
    if (file != nullptr) file->claimed = output;
  };
  switch (attempt.state) {
    case ClaimAttempt::State::Taken:
      hold();
      return EncodeGate::Proceed;
    case ClaimAttempt::State::TakenOver: {
      hold();
      const std::string from = attempt.other ? attempt.other->describe() : std::string("a worker");
      if (options_.mode == OutputMode::Events) {
        json event = named({{"event", "claim_taken_over"}}, source);
        put_name(event, "output", output);
        if (attempt.other) event["from"] = owner_json(*attempt.other);
        print_event(event);
      } else {
        print_line(fmt::format("♻️ {}: taking over the claim of {}, which is gone", source, from));
      }
      return EncodeGate::Proceed;
    }
    case ClaimAttempt::State::HeldElsewhere:
      if (file != nullptr) file->claim_holder = attempt.other;
      return EncodeGate::PassOver;
    case ClaimAttempt::State::Failed:
      if (file != nullptr) {
        file->problems.push_back(fmt::format("cannot claim {}: {}", claim_path_for(output), attempt.error));
      }
      return EncodeGate::Fail;
  }
  return EncodeGate::Fail;
}

void BatchSession::encode_ended(const std::string& output) {
  // Waits for a round of renewals to finish, so the owner read below is the last one written.
  std::lock_guard claims(claims_io_);
  ClaimOwner as;
  {
    std::lock_guard lock(mutex_);
    const auto held = held_claims_.find(output);
    // Without claims, or when none was obtained for this output, there is nothing to release.
    if (held == held_claims_.end()) return;
    as = held->second.as;
    // Taken out before the release, so the keeper's next round no longer finds it.
    held_claims_.erase(held);
  }
  release_claim(output, as);
}

// The caller holds mutex_. On a terminal the live lines are wiped, the text takes their place and
// they are drawn again beneath it.
void BatchSession::print_line(const std::string& line) {
  if (options_.mode == OutputMode::Terminal) clear_live_lines();
  std::fprintf(out_, "%s\n", printable_text(line).c_str());
  if (options_.mode == OutputMode::Terminal) draw_live_lines();
  std::fflush(out_);
}

void BatchSession::print_event(const nlohmann::ordered_json& event) {
  std::fprintf(out_, "%s\n", event_line(event).c_str());
  // Flushed per event, so a program reading through a pipe sees each one at once.
  std::fflush(out_);
}

void BatchSession::clear_live_lines() {
  // Clears the line the cursor is on, then moves up one and clears for each further line: three
  // live lines take one clear and two moves up.
  for (int i = 0; i < live_lines_; ++i) std::fputs(i == 0 ? "\r\033[K" : "\033[1A\r\033[K", out_);
  live_lines_ = 0;
}

void BatchSession::draw_live_lines() {
  if (ended_) return;
  const std::size_t columns = terminal_columns(out_);
  // One line per file with progress, in the order they started.
  std::vector<const FileAtWork*> running;
  for (const auto& [thread, file] : files_) {
    if (file.progress) running.push_back(&file);
  }
  // files_ is keyed by thread, which says nothing about when a file started.
  std::ranges::sort(running, {}, &FileAtWork::started);
  for (const FileAtWork* file : running) {
    // Cut to the width because clear_live_lines counts one row per line; a wrapped line would
    // leave a row behind.
    std::fprintf(out_, "%s\n", fit_to(file_line(*file), columns).c_str());
    ++live_lines_;
  }
  if (counts_.files > 0) {
    // No newline here: the cursor stays on the total line, where clear_live_lines begins.
    std::fputs(fit_to(total_line(), columns).c_str(), out_);
    ++live_lines_;
  }
  std::fflush(out_);
}

// The file must have progress, as it is read without a test; draw_live_lines picks only such
// files.
std::string BatchSession::file_line(const FileAtWork& file) {
  const EncodeProgress& p = *file.progress;
  const std::string& source = file.source;
  constexpr int kBar = 20;
  // Rounded down: 47% of 20 cells is 9.4, so 9 are filled and 11 left open.
  const int filled = static_cast<int>(p.percent / 100.0 * kBar);
  std::string line =
      fmt::format("[{}{}] {:5.1f}%", std::string(filled, '#'), std::string(kBar - filled, '-'), p.percent);
  if (p.fps) line += fmt::format("  {:.0f} fps", *p.fps);
  if (p.speed) line += fmt::format("  {:.2f}x", *p.speed);
  if (p.duration && p.speed && *p.speed > 0) {
    line += "  " + clock_text((*p.duration - p.encoded_seconds) / *p.speed) + " left";
  }
  const std::size_t slash = source.rfind('/');
  // Live lines do not pass through print_line, so the name is made printable here.
  return line + "  " + printable_text(slash == std::string::npos ? source : source.substr(slash + 1));
}

std::string BatchSession::total_line() const {
  const RunCounts& c = counts_;
  // Each way a file can end is counted, including would_encode, so a dry run reaches its total
  // too.
  const long long finished = c.converted + c.skipped + c.claimed_elsewhere + c.failed + c.would_encode;
  return fmt::format("Total {}/{}: {} converted, {} skipped, {} elsewhere, {} failed, saved {}", finished, c.files,
                     c.converted, c.skipped, c.claimed_elsewhere, c.failed,
                     format_size(c.bytes_before - c.bytes_after));
}

}  // namespace qev
