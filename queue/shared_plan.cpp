#include "queue/shared_plan.h"

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qev {
namespace {

// The plans held by some item, each once. Only a part of a plan is hashed:
// a field the hash leaves out makes equal hashes, never a wrong share, as
// the plans are compared whole.
class PlanPool {
 public:
  std::shared_ptr<const PlanSnapshot> intern(const PlanSnapshot& plan) {
    const size_t key = hash(plan);
    std::lock_guard lock(mutex_);
    std::vector<std::weak_ptr<const PlanSnapshot>>& same_hash = plans_[key];
    for (const std::weak_ptr<const PlanSnapshot>& held : same_hash) {
      if (std::shared_ptr<const PlanSnapshot> live = held.lock(); live && *live == plan) return live;
    }
    auto made = std::make_shared<const PlanSnapshot>(plan);
    same_hash.push_back(made);
    if (++added_ >= sweep_at_) sweep();
    return made;
  }

 private:
  static size_t hash(const PlanSnapshot& plan) {
    size_t h = std::hash<std::string>{}(plan.encoder);
    for (const std::string* text : {&plan.output_format, &plan.preset, &plan.audio_codec, &plan.audio_bitrate}) {
      h = h * 31 + std::hash<std::string>{}(*text);
    }
    return h * 31 + std::hash<int>{}(plan.crf);
  }

  // Under the lock: forgets the plans no item holds any more, so the pool
  // stays as large as what is held.
  void sweep() {
    size_t live = 0;
    for (auto at = plans_.begin(); at != plans_.end();) {
      std::erase_if(at->second, [](const std::weak_ptr<const PlanSnapshot>& held) { return held.expired(); });
      live += at->second.size();
      at = at->second.empty() ? plans_.erase(at) : std::next(at);
    }
    added_ = 0;
    sweep_at_ = std::max<size_t>(64, live);
  }

  std::mutex mutex_;
  std::unordered_map<size_t, std::vector<std::weak_ptr<const PlanSnapshot>>> plans_;
  size_t added_ = 0;
  size_t sweep_at_ = 64;
};

PlanPool& pool() {
  static PlanPool plans;
  return plans;
}

}  // namespace

SharedPlan::SharedPlan(const PlanSnapshot& plan) : plan_(pool().intern(plan)) {}

SharedPlan::SharedPlan(const std::optional<PlanSnapshot>& plan) {
  if (plan) plan_ = pool().intern(*plan);
}

}  // namespace qev
