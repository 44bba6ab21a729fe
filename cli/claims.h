#pragma once
// Claims on shared storage, so that workers on many machines never encode the
// same file twice: "{output}.qev-claim" beside the output, created
// exclusively, naming the worker that holds it. The claim appears whole (it is
// written under a private name and linked into place, which fails when the
// name is taken, on local file systems and on NFS alike); where the file
// system has no hard links it is created with O_EXCL and written after,
// unreadable until whole (base/file_io.h's write_file does both).

#include <chrono>
#include <optional>
#include <string>

namespace qev {

struct ClaimOwner {
  std::string host;
  std::string boot_id;  // of the host's running kernel: a reboot ends every claim of that host
  long long pid = 0;
  unsigned long long process_start = 0;  // clock ticks after boot: a reused process id is another process
  long long started_unix = 0;            // seconds, by the owner's clock

  // This process, as it names itself in its claims.
  static ClaimOwner of_this_process(const std::string& proc_root = "/proc");

  std::string to_json() const;
  // Nothing when the text is not a claim this program wrote.
  static std::optional<ClaimOwner> from_json(const std::string& text);

  // "host (process 123, since 2026-12-15 18:40:00 UTC)"
  std::string describe() const;
};

std::string claim_path_for(const std::string& output);

struct ClaimAttempt {
  enum class State {
    Taken,          // this worker holds the claim now
    TakenOver,      // ... after removing a claim whose owner is gone (`other`, when readable)
    HeldElsewhere,  // a live worker (`other`, when readable) holds it
    Failed,         // the claim could not be made (`error`)
  };
  State state = State::Failed;
  std::optional<ClaimOwner> other;
  std::string error;
};

struct ClaimRules {
  // A claim older than this is taken over whoever holds it; one that cannot
  // be read (empty, cut short, no file at all), once its name was last
  // modified longer ago than this.
  std::chrono::seconds timeout{24 * 3600};
  std::string proc_root = "/proc";
};

// Whether the owner of a claim is gone as seen by `me`: on the same host and
// boot, its process has ended (or the id names another process); on the same
// host after a reboot, always; elsewhere, once the claim is older than the
// timeout.
bool claim_owner_is_gone(const ClaimOwner& other, const ClaimOwner& me, const ClaimRules& rules, long long now_unix);

// The live worker holding the claim on `output`, if one does (a claim that
// cannot be read counts as held, by nobody named, until it is older than the
// timeout by its own modification time).
std::optional<std::optional<ClaimOwner>> live_claim_holder(const std::string& output, const ClaimOwner& me,
                                                           const ClaimRules& rules);

ClaimAttempt take_claim(const std::string& output, const ClaimOwner& me, const ClaimRules& rules);

// How long the release of a claim is waited for.
inline constexpr std::chrono::seconds kClaimReleaseWait{10};

// Removes the claim if it is still `me`'s, waiting kClaimReleaseWait at most.
void release_claim(const std::string& output, const ClaimOwner& me);

}  // namespace qev
