/*
 * Checks that SharedPlan, an optional PlanSnapshot held by sharing, gives equal plans one common
 * copy and unequal plans separate ones. shares_with tells whether two holders use the same copy,
 * while == and dereferencing are tried against the values themselves. The tests go from single
 * holders, through a holder outliving the one it was copied from and threads racing on one plan,
 * to the plans QueueManager keeps with its items.
 */
#include "queue/shared_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "queue/queue_model.h"

namespace qev {
namespace {

TEST(SharedPlanTest, EqualPlansShareOneCopyAndAnyDifferenceKeepsThemApart) {
  PlanSnapshot plan;
  plan.encoder = "libsvtav1";
  plan.crf = 30;
  const SharedPlan first(plan);
  const SharedPlan second(plan);
  EXPECT_TRUE(first.shares_with(second));
  EXPECT_EQ(first->encoder, "libsvtav1");

  // Each a field away from `plan`, some of them fields the pool's hash leaves out.
  const struct {
    const char* what;
    void (*change)(PlanSnapshot&);
  } cases[] = {
      {"encoder", [](PlanSnapshot& p) { p.encoder = "libx264"; }},
      {"crf", [](PlanSnapshot& p) { p.crf = 31; }},
      {"resolution", [](PlanSnapshot& p) { p.resolution = "1280x720"; }},
      {"framerate", [](PlanSnapshot& p) { p.framerate = "25"; }},
      {"sample rate", [](PlanSnapshot& p) { p.sample_rate = "44100"; }},
      {"channels", [](PlanSnapshot& p) { p.audio_channels = "6"; }},
      {"volume", [](PlanSnapshot& p) { p.audio_volume = 1.5; }},
      {"audio removed", [](PlanSnapshot& p) { p.remove_audio = true; }},
      {"loudnorm", [](PlanSnapshot& p) { p.normalize_audio = true; }},
      {"subtitle mode", [](PlanSnapshot& p) { p.subtitle_mode = SubtitleMode::Embed; }},
      {"subtitle streams kept", [](PlanSnapshot& p) { p.keep_subtitle_streams = true; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so exactly one field differs from `plan`. Reading the
    // changed plan back shows that it was not swapped for a near match already held.
    PlanSnapshot other = plan;
    c.change(other);
    const SharedPlan apart(other);
    EXPECT_FALSE(apart.shares_with(first)) << c.what;
    EXPECT_FALSE(apart == first) << c.what;
    EXPECT_TRUE(*apart == other) << c.what;
  }
}

TEST(SharedPlanTest, ReadsAsTheOptionalItStandsFor) {
  const SharedPlan none;
  // The braces matter: with empty parentheses in their place the line would declare a function.
  const SharedPlan also_none(std::optional<PlanSnapshot>{});
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(none == also_none);
  EXPECT_TRUE(none == SharedPlan(std::nullopt));
  // A plan of all defaults is still a plan, not the absence of one.
  EXPECT_FALSE(none == SharedPlan(PlanSnapshot{}));
  SharedPlan some(std::optional<PlanSnapshot>{PlanSnapshot{}});
  EXPECT_TRUE(some);
  EXPECT_TRUE(some == SharedPlan(PlanSnapshot{}));
  some.reset();
  EXPECT_FALSE(some.has_value());
}

TEST(SharedPlanTest, ThePlanOutlivesEveryOtherHolderAndIsMadeAgainWhenNoneIsLeft) {
  PlanSnapshot plan;
  plan.preset = "veryslow";
  std::optional<SharedPlan> held(plan);
  const SharedPlan copy = *held;
  held.reset();
  EXPECT_EQ(copy->preset, "veryslow");
  EXPECT_TRUE(SharedPlan(plan).shares_with(copy));
  // Many plans come and go; each equal one made meanwhile still shares.
  for (int crf = 0; crf < 500; ++crf) {
    PlanSnapshot passing = plan;
    passing.crf = 100 + crf;
    // The holder is a temporary that ends with this statement, so 500 plans, crf 100 to 599, are
    // made and dropped in turn while `copy` keeps the first alive.
    EXPECT_EQ(SharedPlan(passing)->crf, 100 + crf);
  }
  EXPECT_TRUE(SharedPlan(plan).shares_with(copy));
}

TEST(SharedPlanTest, ThreadsGivenTheSamePlanShareOneCopy) {
  PlanSnapshot plan;
  plan.audio_codec = "opus";
  std::vector<SharedPlan> made(8);
  std::vector<std::thread> threads;
  threads.reserve(made.size());
  for (SharedPlan& slot : made) {
    threads.emplace_back([&slot, plan] {
      // Each thread writes only its own slot, and `made` is not resized, so what the threads
      // contend for is the common copy.
      for (int i = 0; i < 200; ++i) slot = SharedPlan(plan);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const SharedPlan& each : made) EXPECT_TRUE(each.shares_with(made.front()));
}

TEST(SharedPlanTest, ItemsAddedWithOnePlanShareIt) {
  QueueManager queue;
  PlanSnapshot plan;
  plan.encoder = "libx264";
  queue.append_files({"/v/a.mkv", "/v/b.mkv"}, "", plan);
  queue.add_file("/v/c.mkv", "", plan);
  queue.add_file("/v/d.mkv", "");
  const std::vector<QueueItem> items = queue.items();
  // Fatal, because the lines below index up to the fourth item.
  ASSERT_EQ(items.size(), 4U);
  EXPECT_TRUE(items[0].plan_info.shares_with(items[1].plan_info));
  EXPECT_TRUE(items[0].plan_info.shares_with(items[2].plan_info));
  EXPECT_FALSE(items[3].plan_info.has_value());
}

}  // namespace
}  // namespace qev
