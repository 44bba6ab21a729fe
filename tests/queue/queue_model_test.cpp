#include "queue/queue_model.h"

#include <gtest/gtest.h>

#include <thread>

namespace qev {
namespace {

std::vector<std::string> order(const QueueManager& queue) {
  std::vector<std::string> names;
  for (const QueueItem& item : queue.items()) names.push_back(item.src_path);
  return names;
}

std::vector<long long> ids_of(const QueueManager& queue, const std::vector<std::string>& names) {
  std::vector<long long> ids;
  for (const QueueItem& item : queue.items()) {
    if (std::find(names.begin(), names.end(), item.src_path) != names.end()) ids.push_back(item.id);
  }
  return ids;
}

TEST(QueueModelTest, BlockMovesKeepRunsTogether) {
  const struct {
    std::vector<std::string> selected;
    bool up;
    std::vector<std::string> expected;
  } cases[] = {
      {{"B", "C"}, true, {"B", "C", "A", "D", "E"}},
      {{"B", "C"}, false, {"A", "D", "B", "C", "E"}},
      {{"A", "C", "E"}, true, {"A", "C", "B", "E", "D"}},
      {{"A", "C", "E"}, false, {"B", "A", "D", "C", "E"}},
      {{"A", "B"}, true, {"A", "B", "C", "D", "E"}},
      {{"D", "E"}, false, {"A", "B", "C", "D", "E"}},
      {{}, true, {"A", "B", "C", "D", "E"}},
  };
  for (const auto& c : cases) {
    QueueManager queue;
    queue.add_files({"A", "B", "C", "D", "E"}, "");
    const auto ids = ids_of(queue, c.selected);
    if (c.up) {
      queue.move_up(ids);
    } else {
      queue.move_down(ids);
    }
    EXPECT_EQ(order(queue), c.expected) << (c.up ? "up " : "down ") << c.selected.size();
  }
  QueueManager one;
  const QueueItem only = one.add_file("A", "");
  one.move_up({only.id, 12345});
  one.move_down({only.id});
  EXPECT_EQ(order(one), std::vector<std::string>{"A"});
}

TEST(QueueModelTest, IdsBelongToTheProcessAndAreNeverReused) {
  QueueManager first;
  const long long a = first.add_file("a", "").id;
  first.add_files({"b", "c"}, "/out");
  first.clear();
  EXPECT_TRUE(first.empty());
  QueueManager second;  // the same counter
  const QueueItem d = second.add_file("a", "");
  const QueueItem e = second.add_file("a", "");  // the same path twice: two items
  EXPECT_EQ(d.id, a + 3);
  EXPECT_EQ(e.id, a + 4);
  EXPECT_EQ(d.status, QueueStatus::Pending);
  EXPECT_EQ(d.attempts, 0);
  EXPECT_FALSE(d.src_info || d.plan_info || d.output_path || d.last_error);
}

TEST(QueueModelTest, RemovingRetryingAndPicking) {
  QueueManager queue;
  const auto items = queue.add_files({"done", "failed", "skipped", "pending", "last"}, "");
  queue.remove_ids({items[4].id, 999999});
  const QueueStatus statuses[] = {QueueStatus::Done, QueueStatus::Failed, QueueStatus::Skipped, QueueStatus::Pending};
  for (size_t i = 0; i < 4; ++i) {
    queue.update(items[i].id, [&](QueueItem& item) {
      item.status = statuses[i];
      item.attempts = 3;
      item.last_error = "Encode failed";
    });
  }
  queue.retry_failed();
  const auto after = queue.items();
  ASSERT_EQ(after.size(), 4U);
  EXPECT_EQ(after[1].status, QueueStatus::Pending);
  EXPECT_EQ(after[1].attempts, 0);
  EXPECT_FALSE(after[1].last_error);
  for (size_t i : {0U, 2U, 3U}) {
    EXPECT_EQ(after[i].status, statuses[i]) << i;
    EXPECT_EQ(after[i].attempts, 3) << i;
  }
  EXPECT_EQ(queue.pending().size(), 2U);

  // The pick takes the first pending item and marks it in one step.
  const auto picked = queue.take_next_pending();
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->src_path, "failed");
  EXPECT_EQ(picked->status, QueueStatus::Running);
  EXPECT_EQ(picked->attempts, 1);
  EXPECT_EQ(queue.find(picked->id)->status, QueueStatus::Running);
  queue.remove_ids({items[0].id, items[3].id});
  EXPECT_EQ(order(queue), (std::vector<std::string>{"failed", "skipped"}));
  EXPECT_FALSE(queue.take_next_pending());
  EXPECT_EQ(status_text(QueueStatus::Skipped), "skipped");
}

TEST(QueueModelTest, TheWindowAndARunMayUseTheQueueAtOnce) {
  // Under ThreadSanitizer this shows any access outside the lock.
  QueueManager queue;
  queue.add_files(std::vector<std::string>(200, "x"), "");
  int taken = 0;
  std::thread worker([&] {
    while (const auto item = queue.take_next_pending()) {
      ++taken;
      queue.update(item->id, [](QueueItem& i) { i.status = QueueStatus::Done; });
    }
  });
  for (int i = 0; i < 200; ++i) {
    const auto ids = ids_of(queue, {"x"});
    queue.move_up({ids.back()});
    queue.add_file("y", "");
    queue.retry_failed();
  }
  worker.join();
  const auto items = queue.items();
  EXPECT_EQ(items.size(), 400U);
  // Each pick took a different item, and every picked item was finished.
  const auto done =
      std::count_if(items.begin(), items.end(), [](const QueueItem& i) { return i.status == QueueStatus::Done; });
  EXPECT_EQ(done, taken);
  EXPECT_EQ(static_cast<size_t>(done) + queue.pending().size(), items.size());
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

TEST(QueueDetailsTest, PlaceholdersAndThePlan) {
  QueueItem prefilled;  // no probe, no plan
  EXPECT_EQ(_format_details_text(prefilled),
            "   Input  ▶ codec=?, res=?, br=? kbps, fmt=?   |   Output ▶ fmt=?, v=?:? crf=?, res=Original, "
            "fps=Original   |   Audio ▶ ? ? @ ?Hz ?ch   |   Subs  ▶ none");

  QueueItem added;
  added.src_info = SourceSummary{"h264", "160x120", "1234", "mov"};
  PlanSnapshot plan;
  plan.normalize_audio = true;
  plan.audio_volume = 1.5;
  plan.crf = 27;
  plan.resolution = "1280x720";
  added.plan_info = plan;
  EXPECT_EQ(_format_details_text(added),
            "   Input  ▶ codec=h264, res=160x120, br=1234 kbps, fmt=mov   |   Output ▶ fmt=mp4, v=libx265:fast crf=27, "
            "res=1280x720, fps=Original   |   Audio ▶ aac 96k @ 48000Hz 2ch +loudnorm vol=1.5   |   Subs  ▶ none");

  plan.remove_audio = true;
  plan.subtitle_mode = SubtitleMode::Burn;
  added.plan_info = plan;
  const std::string text = _format_details_text(added);
  EXPECT_NE(text.find("   |   Audio ▶ removed   |   Subs  ▶ burn"), std::string::npos) << text;
}

}  // namespace
}  // namespace qev
