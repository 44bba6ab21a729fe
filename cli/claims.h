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
#include <string_view>

#include "base/file_ops.h"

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

// Rewrites the claim on `output` as `now`'s, if it is still `held`'s: a
// claim's time says its owner is alive, so a long encode or a pause of a
// watch that runs for days never looks dead to the other workers. False when
// the claim is no longer `held`'s, or cannot be written.
bool refresh_claim(const std::string& output, const ClaimOwner& held, const ClaimOwner& now);

// What the workers of a farm know of a file's tries, since its claim is
// released when its encode ends: "{output}.qev-done" beside the claim, one
// line of JSON naming the source as it was (its size and modification time,
// which every machine mounting the share sees alike) and how its last try
// ended. A watch leaves alone what another machine converted, or found
// larger than its source, and stops retrying a file that failed too often.
struct DoneMarker {
  long long source_size = 0;
  long long source_modified_ns = 0;
  std::string outcome;  // "converted", "larger", "failed"
  int failures = 0;     // of this source, as it is

  std::string to_json() const;
  static std::optional<DoneMarker> from_json(const std::string& text);
  bool names(const FileIdentity& source) const {
    return source.size == source_size && source.modified_ns == source_modified_ns;
  }
};

std::string done_marker_path_for(const std::string& output);
std::optional<DoneMarker> read_done_marker(const std::string& output);
// Records how the try of the source `source` was when claimed ended
// ("converted", "larger", "failed"); a failure counts on from the marker of
// the same source. What cannot be written is left out: the marker only saves
// work.
void mark_done(const std::string& output, const FileIdentity& source, std::string_view outcome);
// Whether the farm's marker leaves the source, as it is, to be tried: not
// when converted or larger, nor once it failed more than `max_retries` times.
bool farm_allows(const std::string& output, const FileIdentity& source, int max_retries);

}  // namespace qev
