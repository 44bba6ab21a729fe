#include "cli/claims.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/bounded_call.h"
#include "base/file_io.h"
#include "base/json_numbers.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace qev {
namespace {

std::string first_line_of(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return std::string(strip_blanks(line));
}

// Field 22 of /proc/PID/stat: when the process started, in clock ticks after
// boot. Nothing when the process does not exist.
std::optional<unsigned long long> process_start_of(const std::string& proc_root, long long pid) {
  std::ifstream in(fmt::format("{}/{}/stat", proc_root, pid));
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name may hold blanks and parentheses: count from the last ")".
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "unknown-host";
  return name;
}

// A claim is one line of a few hundred bytes: anything much larger is not
// one, and is not read into memory.
constexpr off_t kLargestClaim = off_t{64} * 1024;

// What stands at a claim's name, as one look saw it.
struct ClaimSnapshot {
  // The same for the same claim seen twice, by any worker on any machine:
  // a readable claim's text, else what the name's own status says of it.
  std::string identity;
  std::optional<std::string> text;  // the whole content, when it is a claim this program wrote
  std::optional<ClaimOwner> owner;  // nothing: the claim cannot be read
  // Of the name itself (a link's own time); nothing when not even that is known.
  std::optional<long long> modified_unix;
  bool is_folder = false;
};

// The whole content of a small regular file that is still the one `seen`;
// `replaced` tells that the name no longer names it.
std::optional<std::string> read_small_file(const std::string& path, const struct stat& seen, bool& replaced) {
  replaced = false;
  if (!S_ISREG(seen.st_mode) || seen.st_size > kLargestClaim) return std::nullopt;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    replaced = errno == ENOENT || errno == ELOOP;
    return std::nullopt;
  }
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0) return std::nullopt;
  if (opened.st_ino != seen.st_ino || opened.st_dev != seen.st_dev) {
    replaced = true;
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  while (content.size() <= static_cast<std::size_t>(kLargestClaim)) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Nothing when no claim is there.
std::optional<ClaimSnapshot> look_at_claim(const std::string& path) {
  // Between the look at the name and the read, another worker may remove a
  // dead claim and link its own: that one is looked at afresh, never judged
  // by the status of the claim it replaced.
  for (int look = 0;; ++look) {
    struct stat seen {};
    ClaimSnapshot snapshot;
    if (lstat(path.c_str(), &seen) != 0) {
      if (errno == ENOENT) return std::nullopt;
      // Something is there that cannot even be looked at: held, for as long as that lasts.
      snapshot.identity = fmt::format("error {}", errno);
      return snapshot;
    }
    snapshot.modified_unix = static_cast<long long>(seen.st_mtim.tv_sec);
    snapshot.is_folder = S_ISDIR(seen.st_mode);
    bool replaced = false;
    if (std::optional<std::string> content = read_small_file(path, seen, replaced)) {
      snapshot.owner = ClaimOwner::from_json(*content);
      if (snapshot.owner) {
        snapshot.identity = *content;
        snapshot.text = std::move(content);
        return snapshot;
      }
    }
    if (replaced && look < 100) continue;
    // The device number differs between the machines that mount one share;
    // the rest is the server's.
    snapshot.identity = fmt::format("unreadable {:o} {} {} {}.{:09}", seen.st_mode, seen.st_ino, seen.st_size,
                                    seen.st_mtim.tv_sec, seen.st_mtim.tv_nsec);
    return snapshot;
  }
}

// Seconds from `then` to `now` exceed the timeout, for any two times.
bool older_than(long long then, long long now, std::chrono::seconds timeout) {
  if (then >= now) return false;
  const unsigned long long age = static_cast<unsigned long long>(now) - static_cast<unsigned long long>(then);
  return timeout.count() < 0 || age > static_cast<unsigned long long>(timeout.count());
}

// A claim nobody can read says nothing of its owner: a worker that died
// between creating and writing it, or something foreign. Only its age tells
// when it may go, by the same timeout as any owner's.
bool claim_is_gone(const ClaimSnapshot& claim, const ClaimOwner& me, const ClaimRules& rules, long long now_unix) {
  if (claim.owner) return claim_owner_is_gone(*claim.owner, me, rules, now_unix);
  return claim.modified_unix && older_than(*claim.modified_unix, now_unix, rules.timeout);
}

// 0, or the errno of the removal. A folder goes only when empty: what is in
// it is nobody's claim to remove.
int remove_claim(const std::string& path, const ClaimSnapshot& claim) {
  const int result = claim.is_folder ? rmdir(path.c_str()) : unlink(path.c_str());
  return result == 0 ? 0 : errno;
}

// A claim's permission bits, as open() would have made them.
mode_t claim_mode() {
  static const mode_t mode = umask_applied(S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
  return mode;
}

// The claim is written whole under a private name beside it and linked into
// place, so no worker sees it half written; where the file system has no hard
// links (`use_links` goes false), it is created exclusively and written
// after. Fails with EEXIST when the name is taken.
Expected<void, WriteFailure> create_claim(const std::string& path, const std::string& private_prefix,
                                          const std::string& content, bool& use_links) {
  Expected<void, WriteFailure> created = write_file(
      path, content, use_links ? WriteMode::create_only : WriteMode::exclusive, claim_mode(), private_prefix);
  if (!created && use_links && created.error().refused) {
    use_links = false;
    created = write_file(path, content, WriteMode::exclusive, claim_mode());
  }
  return created;
}

bool name_taken(const Expected<void, WriteFailure>& created) { return !created && created.error().error == EEXIST; }

}  // namespace

ClaimOwner ClaimOwner::of_this_process(const std::string& proc_root) {
  ClaimOwner me;
  me.host = host_name();
  me.boot_id = first_line_of(proc_root + "/sys/kernel/random/boot_id");
  me.pid = getpid();
  me.process_start = process_start_of(proc_root, me.pid).value_or(0);
  me.started_unix = static_cast<long long>(std::time(nullptr));
  return me;
}

std::string ClaimOwner::to_json() const {
  nlohmann::json j = {{"host", host},
                      {"boot_id", boot_id},
                      {"pid", pid},
                      {"process_start", process_start},
                      {"started_unix", started_unix}};
  return j.dump() + "\n";
}

std::optional<ClaimOwner> ClaimOwner::from_json(const std::string& text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    const auto field = j.find(key);
    if (field == j.end() || !field->is_string()) return std::nullopt;
    return field->get<std::string>();
  };
  const auto number_of = [&]<typename Number>(const char* key, Number& out) {
    const auto field = j.find(key);
    const std::optional<Number> number = field == j.end() ? std::nullopt : json_number_as<Number>(*field);
    if (number) out = *number;
    return number.has_value();
  };
  ClaimOwner owner;
  const std::optional<std::string> host = text_of("host");
  const std::optional<std::string> boot_id = text_of("boot_id");
  if (!host || !boot_id) return std::nullopt;
  owner.host = *host;
  owner.boot_id = *boot_id;
  if (!number_of("pid", owner.pid) || !number_of("process_start", owner.process_start) ||
      !number_of("started_unix", owner.started_unix)) {
    return std::nullopt;
  }
  return owner;
}

std::string ClaimOwner::describe() const {
  const std::time_t when = static_cast<std::time_t>(started_unix);
  std::tm utc{};
  gmtime_r(&when, &utc);
  return fmt::format("{} (process {}, since {:%Y-%m-%d %H:%M:%S} UTC)", host, pid, utc);
}

std::string claim_path_for(const std::string& output) { return output + ".qev-claim"; }

bool claim_owner_is_gone(const ClaimOwner& other, const ClaimOwner& me, const ClaimRules& rules, long long now_unix) {
  if (older_than(other.started_unix, now_unix, rules.timeout)) return true;
  if (other.host != me.host) return false;
  if (other.boot_id != me.boot_id) return true;
  const std::optional<unsigned long long> start = process_start_of(rules.proc_root, other.pid);
  return !start || *start != other.process_start;
}

std::optional<std::optional<ClaimOwner>> live_claim_holder(const std::string& output, const ClaimOwner& me,
                                                           const ClaimRules& rules) {
  const std::optional<ClaimSnapshot> held = look_at_claim(claim_path_for(output));
  if (!held || claim_is_gone(*held, me, rules, static_cast<long long>(std::time(nullptr)))) return std::nullopt;
  return held->owner;
}

ClaimAttempt take_claim(const std::string& output, const ClaimOwner& me, const ClaimRules& rules) {
  const std::string claim = claim_path_for(output);
  // The private file's name, beside the claim, tells whose it was.
  const std::string mine = fmt::format("{}.{}.{}.", std::filesystem::path(claim).filename().string(), me.host, me.pid);
  const std::string content = me.to_json();
  ClaimAttempt attempt;
  bool took_over = false;
  std::optional<ClaimOwner> taken_over;
  bool use_links = true;
  const auto create = [&](const std::string& path) { return create_claim(path, mine, content, use_links); };
  const auto now = [] { return static_cast<long long>(std::time(nullptr)); };
  // Each round either takes the claim, finds it held, removes one claim of a
  // worker that is gone, or waits for another worker removing one; a few
  // rounds settle any race between workers.
  for (int round = 0; round < 50; ++round) {
    const Expected<void, WriteFailure> created = create(claim);
    if (created) {
      attempt.state = took_over ? ClaimAttempt::State::TakenOver : ClaimAttempt::State::Taken;
      attempt.other = taken_over;
      return attempt;
    }
    if (!name_taken(created)) {
      attempt.state = ClaimAttempt::State::Failed;
      attempt.error = created.error().reason();
      return attempt;
    }
    const std::optional<ClaimSnapshot> held = look_at_claim(claim);
    if (!held) continue;  // released meanwhile
    // A claim that cannot be read may be a worker writing it right now
    // (without hard links): it stays until it is older than the timeout.
    if (!claim_is_gone(*held, me, rules, now())) {
      attempt.state = ClaimAttempt::State::HeldElsewhere;
      attempt.other = held->owner;
      return attempt;
    }
    // Only one worker may remove this dead claim: the one that creates the
    // marker named after it. While the marker stands nobody else removes the
    // claim, so what the marker's holder sees is what it removes; a worker
    // that judged the same claim dead and comes late finds it gone or
    // replaced, and removes nothing of anyone's.
    const std::string marker = fmt::format("{}.{:016x}.takeover", claim, std::hash<std::string>{}(held->identity));
    const Expected<void, WriteFailure> marked = create(marker);
    if (name_taken(marked)) {
      const std::optional<ClaimSnapshot> taker = look_at_claim(marker);
      if (taker && claim_is_gone(*taker, me, rules, now())) {
        unlink(marker.c_str());  // its taker died in the middle of taking over
        continue;
      }
      // Another worker is taking the claim over, which takes it a moment:
      // look again, so that the claim read next names who holds it.
      attempt.other = taker && taker->owner ? taker->owner : held->owner;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!marked) {
      attempt.state = ClaimAttempt::State::Failed;
      attempt.error = marked.error().reason();
      return attempt;
    }
    const std::optional<ClaimSnapshot> still = look_at_claim(claim);
    const int removed = still && still->identity == held->identity ? remove_claim(claim, *held) : ENOENT;
    unlink(marker.c_str());
    if (removed == 0) {
      took_over = true;
      taken_over = held->owner;
    } else if (removed != ENOENT) {
      attempt.state = ClaimAttempt::State::Failed;
      attempt.error = std::strerror(removed);
      return attempt;
    }
  }
  attempt.state = ClaimAttempt::State::HeldElsewhere;
  return attempt;
}

void release_claim(const std::string& output, const ClaimOwner& me) {
  // On a share that stopped answering the look or the removal may never
  // return: the worker goes on after the wait, the claim is left to the
  // timeout of the other workers, and the call ends whenever the share lets it.
  run_within(kClaimReleaseWait, [claim = claim_path_for(output), mine = me.to_json()] {
    const std::optional<ClaimSnapshot> held = look_at_claim(claim);
    if (held && held->text == mine) unlink(claim.c_str());
  });
}

}  // namespace qev

namespace qev {

bool refresh_claim(const std::string& output, const ClaimOwner& held, const ClaimOwner& now) {
  const std::string claim = claim_path_for(output);
  const std::optional<ClaimSnapshot> seen = look_at_claim(claim);
  if (!seen || seen->text != held.to_json()) return false;
  return write_file(claim, now.to_json(), WriteMode::replace, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH).has_value();
}

std::string DoneMarker::to_json() const {
  const nlohmann::json j = {{"source_size", source_size},
                            {"source_modified_ns", source_modified_ns},
                            {"outcome", outcome},
                            {"failures", failures}};
  return j.dump() + "\n";
}

std::optional<DoneMarker> DoneMarker::from_json(const std::string& text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  DoneMarker marker;
  const auto number_of = [&]<typename Number>(const char* key, Number& out) {
    const auto field = j.find(key);
    const std::optional<Number> number = field == j.end() ? std::nullopt : json_number_as<Number>(*field);
    if (number) out = *number;
    return number.has_value();
  };
  const auto outcome = j.find("outcome");
  if (outcome == j.end() || !outcome->is_string()) return std::nullopt;
  marker.outcome = outcome->get<std::string>();
  if (!number_of("source_size", marker.source_size) || !number_of("source_modified_ns", marker.source_modified_ns) ||
      !number_of("failures", marker.failures)) {
    return std::nullopt;
  }
  return marker;
}

std::string done_marker_path_for(const std::string& output) { return output + ".qev-done"; }

std::optional<DoneMarker> read_done_marker(const std::string& output) {
  const std::string path = done_marker_path_for(output);
  struct stat seen {};
  if (lstat(path.c_str(), &seen) != 0) return std::nullopt;
  bool replaced = false;
  const std::optional<std::string> text = read_small_file(path, seen, replaced);
  return text ? DoneMarker::from_json(*text) : std::nullopt;
}

void mark_done(const std::string& output, const FileIdentity& source, std::string_view outcome) {
  DoneMarker marker{source.size, source.modified_ns, std::string(outcome), 0};
  if (outcome == "failed") {
    const std::optional<DoneMarker> before = read_done_marker(output);
    marker.failures = (before && before->names(source) ? before->failures : 0) + 1;
  }
  (void)write_file(done_marker_path_for(output), marker.to_json(), WriteMode::replace,
                   S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
}

bool farm_allows(const std::string& output, const FileIdentity& source, int max_retries) {
  const std::optional<DoneMarker> marker = read_done_marker(output);
  if (!marker || !marker->names(source)) return true;
  if (marker->outcome == "failed") return marker->failures <= max_retries;
  return false;
}

}  // namespace qev
