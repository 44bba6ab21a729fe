#pragma once
// A queue item's plan, held the way a hundred thousand items can afford:
// items given equal plans share one copy of it (a plan is a few hundred
// bytes, and whole folders are added with one). It reads like the
// std::optional<PlanSnapshot> it stands for; equality compares the plans.

#include <memory>
#include <optional>

#include "settings/encoder_settings.h"

namespace qev {

class SharedPlan {
 public:
  // Implicit, as an optional's: `item.plan_info = plan` reads as it always did.
  SharedPlan() = default;
  SharedPlan(std::nullopt_t) {}
  SharedPlan(const PlanSnapshot& plan);
  SharedPlan(const std::optional<PlanSnapshot>& plan);

  bool has_value() const { return plan_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const PlanSnapshot& operator*() const { return *plan_; }
  const PlanSnapshot* operator->() const { return plan_.get(); }
  void reset() { plan_.reset(); }

  friend bool operator==(const SharedPlan& a, const SharedPlan& b) {
    return a.plan_ == b.plan_ || (a.plan_ && b.plan_ && *a.plan_ == *b.plan_);
  }
  // Whether both hold the very same copy (tests).
  bool shares_with(const SharedPlan& other) const { return plan_ == other.plan_; }

 private:
  std::shared_ptr<const PlanSnapshot> plan_;
};

}  // namespace qev
