#include "cli/claims.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/file_ops.h"
#include "engine/text.h"
#include "engine/unique_fd.h"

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

std::optional<std::string> read_claim(const std::string& path) {
  try {
    return read_regular_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes `content` to a file of its own name beside `claim` and links it into
// place: the claim is never seen half written. 0, or the errno of the link.
int link_whole_claim(const std::string& claim, const std::string& private_path, const std::string& content,
                     std::string& error) {
  {
    UniqueFd fd(open(private_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.ok()) {
      error = std::strerror(errno);
      return errno;
    }
    if (write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      error = std::strerror(errno);
      unlink(private_path.c_str());
      return EIO;
    }
  }
  const int result = link(private_path.c_str(), claim.c_str()) == 0 ? 0 : errno;
  unlink(private_path.c_str());
  if (result != 0 && result != EEXIST) error = std::strerror(result);
  return result;
}

// Without hard links: exclusive creation, then the content.
int create_claim_exclusively(const std::string& claim, const std::string& content, std::string& error) {
  UniqueFd fd(open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.ok()) {
    if (errno != EEXIST) error = std::strerror(errno);
    return errno;
  }
  if (write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    error = std::strerror(errno);
    unlink(claim.c_str());
    return EIO;
  }
  return 0;
}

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
  try {
    ClaimOwner owner;
    owner.host = j.at("host").get<std::string>();
    owner.boot_id = j.at("boot_id").get<std::string>();
    owner.pid = j.at("pid").get<long long>();
    owner.process_start = j.at("process_start").get<unsigned long long>();
    owner.started_unix = j.at("started_unix").get<long long>();
    return owner;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string ClaimOwner::describe() const {
  const std::time_t when = static_cast<std::time_t>(started_unix);
  std::tm utc{};
  gmtime_r(&when, &utc);
  return fmt::format("{} (process {}, since {:%Y-%m-%d %H:%M:%S} UTC)", host, pid, utc);
}

std::string claim_path_for(const std::string& output) { return output + ".qev-claim"; }

bool claim_owner_is_gone(const ClaimOwner& other, const ClaimOwner& me, const ClaimRules& rules, long long now_unix) {
  if (now_unix - other.started_unix > rules.timeout.count()) return true;
  if (other.host != me.host) return false;
  if (other.boot_id != me.boot_id) return true;
  const std::optional<unsigned long long> start = process_start_of(rules.proc_root, other.pid);
  return !start || *start != other.process_start;
}

std::optional<std::optional<ClaimOwner>> live_claim_holder(const std::string& output, const ClaimOwner& me,
                                                           const ClaimRules& rules) {
  const std::optional<std::string> held = read_claim(claim_path_for(output));
  if (!held) return std::nullopt;
  std::optional<ClaimOwner> other = ClaimOwner::from_json(*held);
  if (other && claim_owner_is_gone(*other, me, rules, static_cast<long long>(std::time(nullptr)))) return std::nullopt;
  return other;
}

ClaimAttempt take_claim(const std::string& output, const ClaimOwner& me, const ClaimRules& rules) {
  const std::string claim = claim_path_for(output);
  const std::string mine = fmt::format("{}.{}.{}", claim, me.host, me.pid);
  const std::string content = me.to_json();
  ClaimAttempt attempt;
  std::optional<ClaimOwner> taken_over;
  bool use_links = true;
  const auto create = [&](const std::string& path) {
    attempt.error.clear();
    int result = use_links ? link_whole_claim(path, mine, content, attempt.error)
                           : create_claim_exclusively(path, content, attempt.error);
    if (use_links && (result == EPERM || result == ENOTSUP || result == EOPNOTSUPP || result == EXDEV)) {
      use_links = false;
      attempt.error.clear();
      result = create_claim_exclusively(path, content, attempt.error);
    }
    return result;
  };
  const auto now = [] { return static_cast<long long>(std::time(nullptr)); };
  // Each round either takes the claim, finds it held, removes one claim of a
  // worker that is gone, or waits for another worker removing one; a few
  // rounds settle any race between workers.
  for (int round = 0; round < 50; ++round) {
    const int result = create(claim);
    if (result == 0) {
      attempt.state = taken_over ? ClaimAttempt::State::TakenOver : ClaimAttempt::State::Taken;
      attempt.other = taken_over;
      return attempt;
    }
    if (result != EEXIST) {
      attempt.state = ClaimAttempt::State::Failed;
      return attempt;
    }
    const std::optional<std::string> held = read_claim(claim);
    if (!held) continue;  // released meanwhile
    const std::optional<ClaimOwner> other = ClaimOwner::from_json(*held);
    // A claim that cannot be read is a worker writing it right now (without
    // hard links) or something foreign: leave it alone.
    if (!other || !claim_owner_is_gone(*other, me, rules, now())) {
      attempt.state = ClaimAttempt::State::HeldElsewhere;
      attempt.other = other;
      return attempt;
    }
    // Only one worker may remove this dead claim: the one that creates the
    // marker named after it. While the marker stands nobody else removes the
    // claim, so what the marker's holder reads is what it removes; a worker
    // that judged the same claim dead and comes late finds it gone or
    // replaced, and removes nothing of anyone's.
    const std::string marker = fmt::format("{}.{:016x}.takeover", claim, std::hash<std::string>{}(*held));
    const int marked = create(marker);
    if (marked == EEXIST) {
      const std::optional<std::string> marker_text = read_claim(marker);
      const std::optional<ClaimOwner> taker = marker_text ? ClaimOwner::from_json(*marker_text) : std::nullopt;
      if (taker && claim_owner_is_gone(*taker, me, rules, now())) {
        unlink(marker.c_str());  // its taker died in the middle of taking over
        continue;
      }
      // Another worker is taking the claim over, which takes it a moment:
      // look again, so that the claim read next names who holds it.
      attempt.other = taker ? taker : other;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (marked != 0) {
      attempt.state = ClaimAttempt::State::Failed;
      return attempt;
    }
    if (read_claim(claim) == held && unlink(claim.c_str()) == 0) taken_over = other;
    unlink(marker.c_str());
  }
  attempt.state = ClaimAttempt::State::HeldElsewhere;
  return attempt;
}

void release_claim(const std::string& output, const ClaimOwner& me) {
  const std::string claim = claim_path_for(output);
  const std::optional<std::string> held = read_claim(claim);
  if (held && *held == me.to_json()) unlink(claim.c_str());
}

}  // namespace qev
