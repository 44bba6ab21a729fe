/*
 * Checks the queue through its own calls: fill a queue, act on items by id, then compare snapshots
 * or lookups with what should have changed. Ids come from one counter for the whole process, so
 * tests take them from returned items or compare them with each other; only a test that starts a
 * fresh process can name exact numbers. Later tests cover the one-line details text with its
 * cache, and the change tracking that a save reads. That tracking has an order to keep: it must be
 * switched on first, and each look hands over what has gathered since the look before.
 */
#include "queue/queue_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace qev {
namespace {

// Paths in queue order, so that one vector comparison checks both which items are there and where
// they stand.
std::vector<std::string> order(const QueueManager& queue) {
  std::vector<std::string> names;
  for (const QueueItem& item : queue.items()) names.push_back(item.src_path);
  return names;
}

// An id that no item of the queue has.
long long id_of_nothing(const QueueManager& queue) {
  // Starts at 1 so that an empty queue gives an answer too: 1 + 1000 = 1001. With items, the
  // result lies 1001 above the highest id.
  long long id = 1;
  for (const QueueItem& item : queue.items()) id = std::max(id, item.id + 1);
  return id + 1000;
}

// The ids come back in queue order, whatever the order of the names. A name that is not queued is
// left out without an error, and a path queued several times gives one id for each of its items.
std::vector<long long> ids_of(const QueueManager& queue, const std::vector<std::string>& names) {
  std::vector<long long> ids;
  for (const QueueItem& item : queue.items()) {
    if (std::find(names.begin(), names.end(), item.src_path) != names.end()) ids.push_back(item.id);
  }
  return ids;
}

TEST(QueueModelTest, BlockMovesKeepRunsTogether) {
  // Every case starts from A B C D E. A selected item already at the edge stays while the others
  // still move one place. For A, C, E moved up: A is at the top and stays, C passes B, E passes D,
  // giving A C B E D. Moved down, E stays, C passes D and A passes B, giving B A D C E.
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
  // 12345 is an id the queue does not have: it must be passed over without disturbing the move of
  // the known one. A lone item is at both edges, so neither move changes anything.
  one.move_up({only.id, 12345});
  one.move_down({only.id});
  EXPECT_EQ(order(one), std::vector<std::string>{"A"});
}

// The first item a program makes is item 1, whichever queue makes it. The
// other tests here have drawn from the counter already, so this looks at a
// fresh process: gtest's "threadsafe" style starts this test anew in one.
TEST(QueueModelTest, TheFirstItemOfAProcessIsItem1) {
  // The flag holds for the whole test program, so the old style is kept here and put back at the
  // end for the tests that follow.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs this test from its top down to this statement, so nothing above may add
  // an item or the first id would no longer be 1. The ids come back over stderr, which the pattern
  // is matched against. Each comes from a queue of its own, so 1 and then 2 also shows that the
  // counter is shared.
  EXPECT_EXIT(
      {
        const long long first = QueueManager().add_file("a", "").id;
        const long long second = QueueManager().add_file("a", "").id;
        std::fprintf(stderr, "ids %lld %lld", first, second);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^ids 1 2$");
  GTEST_FLAG_SET(death_test_style, style);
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
  // a, b and c took the ids a, a + 1 and a + 2. Clearing the first queue gave none of them back,
  // so the second queue goes on at a + 3.
  EXPECT_EQ(d.id, a + 3);
  EXPECT_EQ(e.id, a + 4);
  EXPECT_EQ(d.status, QueueStatus::Pending);
  EXPECT_EQ(d.attempts, 0);
  EXPECT_FALSE(d.src_info || d.plan_info || d.output_path || d.last_error);
}

TEST(QueueModelTest, RemovingRetryingAndPicking) {
  QueueManager queue;
  const auto items = queue.add_files({"done", "failed", "skipped", "pending", "last"}, "");
  // Takes out "last" and passes over an unknown id. The four items left keep the indexes 0 to 3,
  // which the statuses below are paired with.
  queue.remove_ids({items[4].id, 999999});
  const QueueStatus statuses[] = {QueueStatus::Done, QueueStatus::Failed, QueueStatus::Skipped, QueueStatus::Pending};
  for (size_t i = 0; i < 4; ++i) {
    // Every item gets the same attempts and error, whatever its status, so the checks below can
    // tell which items the retry reset and which it left alone.
    queue.update(items[i].id, [&](QueueItem& item) {
      item.status = statuses[i];
      item.attempts = 3;
      item.last_error = "Encode failed";
    });
  }
  EXPECT_EQ(queue.retry_failed(), std::vector<long long>{items[1].id});
  // The first call made the failed item pending, so a second one finds nothing to reset and
  // returns no ids.
  EXPECT_TRUE(queue.retry_failed().empty());
  const auto after = queue.items();
  ASSERT_EQ(after.size(), 4U);
  EXPECT_EQ(after[1].status, QueueStatus::Pending);
  EXPECT_EQ(after[1].attempts, 0);
  EXPECT_FALSE(after[1].last_error);
  for (size_t i : {0U, 2U, 3U}) {
    EXPECT_EQ(after[i].status, statuses[i]) << i;
    EXPECT_EQ(after[i].attempts, 3) << i;
  }
  // "failed", now pending again, and "pending" itself.
  EXPECT_EQ(queue.pending().size(), 2U);

  // The pick takes the first pending item and marks it in one step.
  const auto picked = queue.take_next_pending();
  ASSERT_TRUE(picked);
  // "failed" stands at index 1, before "pending" at index 3: queue order decides, not how long an
  // item has been pending. Its count was reset to 0, so this pick makes it 1.
  EXPECT_EQ(picked->src_path, "failed");
  EXPECT_EQ(picked->status, QueueStatus::Running);
  EXPECT_EQ(picked->attempts, 1);
  EXPECT_EQ(queue.find(picked->id)->status, QueueStatus::Running);
  queue.remove_ids({items[0].id, items[3].id});
  EXPECT_EQ(order(queue), (std::vector<std::string>{"failed", "skipped"}));
  // What remains is running or skipped. An item already picked must not be handed out a second
  // time.
  EXPECT_FALSE(queue.take_next_pending());
  EXPECT_EQ(status_text(QueueStatus::Skipped), "skipped");
}

TEST(QueueModelTest, IdsFindTheirItemsWhereverTheyMove) {
  QueueManager queue;
  queue.add_files({"A", "B", "C", "D", "E", "F"}, "");
  // Looks the id up when a step runs, not when the table is built. The paths in this queue are all
  // different, so the first match is the item; a name already removed would make at() throw, so
  // steps may name only items still queued.
  const auto id = [&](const std::string& name) { return ids_of(queue, {name}).at(0); };
  // The steps build on each other, each starting from the order the one before left. Adding after
  // a removal matters most: new items then take positions that removed or shifted items held,
  // where a stale lookup by id would show.
  const struct {
    const char* step;
    std::function<void()> take;
    std::vector<std::string> order;
  } steps[] = {
      {"up",
       [&] {
         queue.move_up({id("C"), id("F")});
       },
       {"A", "C", "B", "D", "F", "E"}},
      {"down",
       [&] {
         queue.move_down({id("A"), id("D")});
       },
       {"C", "A", "B", "F", "D", "E"}},
      {"remove",
       [&] {
         queue.remove_ids({id("A"), id("F")});
       },
       {"C", "B", "D", "E"}},
      {"add",
       [&] {
         queue.add_files({"G", "H"}, "");
       },
       {"C", "B", "D", "E", "G", "H"}},
      {"remove first", [&] { queue.remove_ids({id("C")}); }, {"B", "D", "E", "G", "H"}},
      {"one more", [&] { queue.add_file("I", ""); }, {"B", "D", "E", "G", "H", "I"}},
  };
  // Grows over all the steps, so a removed id is looked up again after every later move and add,
  // not just right after its removal.
  std::vector<long long> gone;
  for (const auto& s : steps) {
    const std::vector<QueueItem> before = queue.items();
    s.take();
    EXPECT_EQ(order(queue), s.order) << s.step;
    for (const QueueItem& item : before) {
      if (std::find(s.order.begin(), s.order.end(), item.src_path) == s.order.end()) gone.push_back(item.id);
    }
    // Each item is found by its id, and a change by id reaches that item only.
    for (const QueueItem& item : queue.items()) {
      ASSERT_TRUE(queue.find(item.id)) << s.step << " " << item.src_path;
      EXPECT_EQ(queue.find(item.id)->src_path, item.src_path) << s.step;
      EXPECT_TRUE(queue.update(item.id, [&](QueueItem& i) { i.dest_folder = i.src_path + s.step; }));
    }
    // A second pass, once all updates are made. Had an update reached another item, that one would
    // have written its own path, and the intended item would still hold its old text.
    for (const QueueItem& item : queue.items()) EXPECT_EQ(item.dest_folder, item.src_path + s.step) << s.step;
    for (const long long id_gone : gone) {
      EXPECT_FALSE(queue.find(id_gone)) << s.step;
      EXPECT_FALSE(queue.update(id_gone, [](QueueItem&) {})) << s.step;
    }
  }
  queue.clear();
  EXPECT_FALSE(queue.find(id_of_nothing(queue)));
}

TEST(QueueModelTest, AddedFilesAreReadBackInPlace) {
  QueueManager queue;
  queue.add_file("first", "");
  PlanSnapshot plan;
  plan.crf = 30;
  // The return value is the index of the first added item: "first" is at 0, so the new ones begin
  // at 1. That index and the number of paths are enough to read them back.
  const size_t at = queue.append_files({"a", "b", "c"}, "/out", plan);
  EXPECT_EQ(at, 1U);
  EXPECT_EQ(queue.size(), 4U);
  // A count beyond the end is cut to what is there: from index 2 of 4, asking for 10 gives b and
  // c. A start at the size, 4, or past it, 9, reads nothing and is no error.
  const struct {
    size_t first;
    size_t count;
    std::vector<std::string> read;
  } cases[] = {
      {at, 3, {"a", "b", "c"}},
      {at, 2, {"a", "b"}},
      {2, 10, {"b", "c"}},
      {0, SIZE_MAX, {"first", "a", "b", "c"}},
      {4, 1, {}},
      {9, 1, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> read;
    // The return value is the number of items handed to the callback, which may be less than the
    // count asked for.
    EXPECT_EQ(queue.read(c.first, c.count, [&](const QueueItem& item) { read.push_back(item.src_path); }),
              c.read.size());
    EXPECT_EQ(read, c.read) << c.first << " " << c.count;
  }
  std::vector<QueueItem> added;
  queue.read(at, 3, [&](const QueueItem& item) { added.push_back(item); });
  for (const QueueItem& item : added) {
    EXPECT_EQ(item.dest_folder, "/out");
    ASSERT_TRUE(item.plan_info);
    EXPECT_EQ(item.plan_info->crf, 30);
    EXPECT_EQ(item.status, QueueStatus::Pending);
    EXPECT_EQ(queue.find(item.id)->src_path, item.src_path);
  }
  // add_files hands out the same as copies, and the ids go on.
  const auto copies = queue.add_files({"d", "e"}, "/x");
  ASSERT_EQ(copies.size(), 2U);
  EXPECT_EQ(copies[0].src_path, "d");
  EXPECT_EQ(copies[1].id, copies[0].id + 1);
  EXPECT_EQ(copies[1].dest_folder, "/x");
  EXPECT_EQ(order(queue), (std::vector<std::string>{"first", "a", "b", "c", "d", "e"}));
}

TEST(QueueModelTest, TheWindowAndARunMayUseTheQueueAtOnce) {
  // Under ThreadSanitizer this shows any access outside the lock.
  QueueManager queue;
  queue.add_files(std::vector<std::string>(200, "x"), "");
  // A plain int is enough: only the worker writes it, and this thread reads it after join.
  int taken = 0;
  std::thread worker([&] {
    // Ends for good the first time nothing is pending, even if the other thread adds more later.
    // Items may therefore be left over, and the checks below do not expect all 400 to be done.
    while (const auto item = queue.take_next_pending()) {
      ++taken;
      queue.update(item->id, [](QueueItem& i) { i.status = QueueStatus::Done; });
    }
  });
  for (int i = 0; i < 200; ++i) {
    // No "x" is ever removed here, so the list is never empty and back() is valid. The moves
    // reorder the queue while the worker searches it for its next item.
    const auto ids = ids_of(queue, {"x"});
    queue.move_up({ids.back()});
    queue.add_file("y", "");
    queue.retry_failed();
  }
  worker.join();
  const auto items = queue.items();
  // 200 items at the start and one more from each of the 200 rounds.
  EXPECT_EQ(items.size(), 400U);
  // Each pick took a different item, and every picked item was finished.
  const auto done =
      std::count_if(items.begin(), items.end(), [](const QueueItem& i) { return i.status == QueueStatus::Done; });
  // Had two picks returned the same item, taken would be larger than the number of finished items.
  EXPECT_EQ(done, taken);
  // Finished and pending items together make up the whole queue, so none was left running.
  EXPECT_EQ(static_cast<size_t>(done) + queue.pending().size(), items.size());
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

TEST(QueueDetailsTest, PlaceholdersAndThePlan) {
  QueueItem prefilled;  // no probe, no plan
  // Without a plan, resolution and frame rate still read "Original" and subtitles "none"; the
  // other unknown values show a question mark.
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
  // Values the test does not set, such as mp4, libx265:fast and aac 96k, are the defaults of
  // PlanSnapshot, so a changed default shows up here.
  EXPECT_EQ(_format_details_text(added),
            "   Input  ▶ codec=h264, res=160x120, br=1234 kbps, fmt=mov   |   Output ▶ fmt=mp4, v=libx265:fast crf=27, "
            "res=1280x720, fps=Original   |   Audio ▶ aac 96k @ 48000Hz 2ch +loudnorm vol=1.5   |   Subs  ▶ none");

  // Loudness and volume are still set from above. Removing the audio must win over them: the
  // section then says "removed" and nothing else.
  plan.remove_audio = true;
  plan.subtitle_mode = SubtitleMode::Burn;
  added.plan_info = plan;
  const std::string text = _format_details_text(added);
  EXPECT_NE(text.find("   |   Audio ▶ removed   |   Subs  ▶ burn"), std::string::npos) << text;
}

TEST(QueueDetailsTest, AKeptTextIsMadeAgainWhenAnythingItShowsChanges) {
  PlanSnapshot plan;
  PlanSnapshot other_crf = plan;
  other_crf.crf = 30;
  PlanSnapshot other_audio = plan;
  other_audio.audio_codec = "opus";
  const SourceSummary probed{"h264", "160x120", "1234", "mov"};
  SourceSummary other_format = probed;
  other_format.format = "matroska";
  SourceSummary other_rate = probed;
  other_rate.bitrate_k = "99";
  // Neighbours are either equal, where a kept text may serve again, or differ in the source or the
  // plan, where it may not. The last entry goes back to the first one's values after other texts
  // came between.
  const struct {
    std::optional<SourceSummary> src;
    std::optional<PlanSnapshot> plan;
  } items[] = {
      {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}, {std::nullopt, plan},
      {std::nullopt, plan},         {std::nullopt, other_crf},    {std::nullopt, other_audio},
      {probed, other_audio},        {probed, other_audio},        {other_format, other_audio},
      {other_rate, other_audio},    {other_rate, std::nullopt},   {std::nullopt, std::nullopt},
  };
  // One object serves all the items in turn; a new one for each would have no kept text to get
  // wrong.
  DetailsTexts texts;
  std::set<std::string> seen;
  for (size_t i = 0; i < std::size(items); ++i) {
    QueueItem item;
    item.src_info = items[i].src;
    item.plan_info = items[i].plan;
    EXPECT_EQ(texts.of(item), _format_details_text(item)) << i;
    // Asks a second time for the same item. A different answer would add a text to the set and
    // break the count below.
    seen.insert(texts.of(item));
  }
  EXPECT_EQ(seen.size(), 8U) << "the items show eight different texts";
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// What a save of the queue is handed: only the items a change touched, each
// with an order key that sorts the rows as the queue stands, whatever the
// queue's length.
TEST(QueueChangesTest, ALookAfterAChangeHoldsOnlyWhatItTouched) {
  QueueManager queue;
  std::vector<std::string> paths;
  paths.reserve(10000);
  for (int i = 0; i < 10000; ++i) paths.push_back("/v/" + std::to_string(i) + ".mp4");
  queue.append_files(paths, "");
  EXPECT_TRUE(queue.take_changes().empty()) << "nothing is kept before tracking begins";
  queue.track_changes();
  const QueueChanges first = queue.take_changes();
  EXPECT_TRUE(first.everything);
  ASSERT_EQ(first.written.size(), 10000U);
  std::map<long long, long long> order;  // id -> key, as the rows hold them
  for (const QueueChanges::Written& w : first.written) order[w.item.id] = w.order;
  // Plays the part of the stored rows: removes and rewrites only what the changes name, then
  // compares the result with the queue. An item whose place changed without being reported would
  // sort wrongly here.
  const auto apply = [&](const QueueChanges& changes) {
    EXPECT_FALSE(changes.everything);
    for (const long long id : changes.removed) order.erase(id);
    for (const QueueChanges::Written& w : changes.written) order[w.item.id] = w.order;
    // The rows sorted by their keys are the queue in its order.
    std::vector<std::pair<long long, long long>> rows;
    rows.reserve(order.size());
    for (const auto& [id, key] : order) rows.emplace_back(key, id);
    std::sort(rows.begin(), rows.end());
    std::vector<long long> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.second);
    const std::vector<QueueItem> items_now = queue.items();
    std::vector<long long> expected;
    expected.reserve(items_now.size());
    for (const QueueItem& item : items_now) expected.push_back(item.id);
    EXPECT_EQ(ids, expected);
  };
  // Taken once, before any case. The indexes below mean starting positions, while the ids stay
  // right as the queue changes.
  const std::vector<QueueItem> items = queue.items();
  // A move writes the moved items and the neighbour they pass, since their keys change places: one
  // item up makes 2, a block of three down makes 4. A removal writes nothing, as the keys that
  // remain still sort correctly.
  const struct {
    const char* name;
    std::function<void()> change;
    size_t written;
    size_t removed;
  } cases[] = {
      {"one status", [&] { queue.update(items[5000].id, [](QueueItem& i) { i.status = QueueStatus::Done; }); }, 1, 0},
      {"one removed", [&] { queue.remove_ids({items[10].id}); }, 0, 1},
      {"one moved up past a neighbour", [&] { queue.move_up({items[20].id}); }, 2, 0},
      {"a block of three moved down",
       [&] {
         queue.move_down({items[30].id, items[31].id, items[32].id});
       },
       4, 0},
      {"the next pending taken", [&] { queue.take_next_pending(); }, 1, 0},
      {"one added at the end", [&] { queue.add_file("/v/new.mp4", ""); }, 1, 0},
      {"nothing", [] {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Taking the changes also empties them, so each case counts its own alone; the last case,
    // which does nothing, gets none.
    const QueueChanges changes = queue.take_changes();
    EXPECT_EQ(changes.written.size(), c.written);
    EXPECT_EQ(changes.removed.size(), c.removed);
    apply(changes);
  }
  queue.clear();
  // Added before the next look, so the clear and the add arrive together: one written item, marked
  // as the whole queue.
  queue.add_file("/v/only.mp4", "");
  const QueueChanges after_clear = queue.take_changes();
  EXPECT_TRUE(after_clear.everything) << "a clear replaces every row";
  ASSERT_EQ(after_clear.written.size(), 1U);
  EXPECT_EQ(after_clear.written[0].item.src_path, "/v/only.mp4");
}

// A look may be given a limit: the whole queue then comes chunk by chunk,
// each item once unless it changed meanwhile, the first chunk alone saying
// that it is the whole.
TEST(QueueChangesTest, TheWholeQueueComesInChunksAndAChangeMeanwhileInALaterOne) {
  QueueManager queue;
  std::vector<std::string> paths;
  paths.reserve(5000);
  for (int i = 0; i < 5000; ++i) paths.push_back("/v/" + std::to_string(i) + ".mp4");
  // Tracking starts on an empty queue here, so all 5000 items arrive while it is on.
  queue.track_changes();
  queue.append_files(paths, "");
  std::map<long long, int> seen;  // id -> times written
  std::vector<bool> whole;
  std::optional<long long> changed;
  bool changed_written_again = false;
  while (true) {
    const QueueChanges chunk = queue.take_changes(2000);
    if (chunk.empty()) break;
    whole.push_back(chunk.everything);
    EXPECT_LE(chunk.written.size(), 2000U);
    for (const QueueChanges::Written& w : chunk.written) {
      ++seen[w.item.id];
      // "changed" is set only after the first chunk has been gone through, so this sees later
      // copies alone. Such a copy must carry the new value, not the one first handed out.
      if (changed && w.item.id == *changed) changed_written_again = w.item.attempts == 9;
    }
    // A change between chunks comes in a later one.
    if (!changed) {
      // An item from the chunk just taken, so it has already been handed out once; changing it has
      // to bring it back.
      changed = chunk.written.front().item.id;
      queue.update(*changed, [](QueueItem& i) { i.attempts = 9; });
    }
  }
  // The third chunk holds the last 1000 items and the changed one, 1001 in all, which fits the
  // limit of 2000. The look after it is empty and ends the loop.
  EXPECT_EQ(whole, (std::vector<bool>{true, false, false})) << "2000, 2000, then 1000 and the one changed";
  EXPECT_TRUE(changed_written_again);
  for (const auto& [id, times] : seen) EXPECT_EQ(times, id == *changed ? 2 : 1) << id;
  EXPECT_EQ(seen.size(), 5000U);
}

}  // namespace
}  // namespace qev
