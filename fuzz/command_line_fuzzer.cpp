// What qev_batch reads from users and from other workers: source lists,
// shards, durations, and the claims other machines leave on shared storage.

#include <climits>

#include "cli/batch_options.h"
#include "cli/claims.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qev;
  using fuzz::require;
  const std::string text(fuzz::as_text(data, size));

  for (const bool null_separated : {false, true}) {
    for (const std::string& source : split_source_list(text, null_separated)) {
      require(!source.empty(), "no empty source");
      require(source.find(null_separated ? '\0' : '\n') == std::string::npos, "no separator inside a source");
    }
  }
  if (const Expected<Shard> shard = parse_shard(text)) {
    require(shard->index >= 0 && shard->index < shard->count, "a shard lies within its count");
  }
  if (const Expected<std::chrono::seconds> duration = parse_duration(text)) {
    require(duration->count() >= 0, "a duration is never negative");
  }
  if (const std::optional<ClaimOwner> owner = ClaimOwner::from_json(text)) {
    require(ClaimOwner::from_json(owner->to_json())->to_json() == owner->to_json(), "a claim reads back the same");
    (void)owner->describe();
    // Its age, by clocks however far apart, on another host (no process to look up).
    ClaimOwner elsewhere;
    elsewhere.host = owner->host + "-elsewhere";
    for (const long long now : {0LL, 1797000000LL, LLONG_MIN, LLONG_MAX}) {
      (void)claim_owner_is_gone(*owner, elsewhere, ClaimRules{}, now);
    }
  }
  return 0;
}
