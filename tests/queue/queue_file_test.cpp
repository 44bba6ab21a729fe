// The queue file of earlier versions, headless: read back as it was
// written, files it must refuse, where it lies; what a restore brings back,
// and the schedule of the queue's writes.

#include "queue/queue_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Takes a queue out to JSON text with queue_file_json and back with queue_items_from_json, then
// checks the steps around that: the file's path, loading and setting aside, the choice of items to
// restore, the change calls of QueueManager and the timing of SaveSchedule. Several tests draw on
// sample_queue by index, so the order of its items matters, and expect_same compares two items
// field by field but leaves out their ids. The set-aside test works on real files in a temporary
// folder, while the path and schedule tests pass in the environment values and the clock times as
// arguments.
void expect_same(const QueueItem& a, const QueueItem& b, const std::string& where) {
  EXPECT_EQ(a.src_path, b.src_path) << where;
  EXPECT_EQ(a.dest_folder, b.dest_folder) << where;
  EXPECT_EQ(a.status, b.status) << where;
  EXPECT_EQ(a.attempts, b.attempts) << where;
  EXPECT_EQ(a.last_error, b.last_error) << where;
  EXPECT_EQ(a.output_path, b.output_path) << where;
  // A failed ASSERT_EQ leaves only this helper, not the calling test, but that is enough to keep
  // the block below from reading b.src_info when it is unset.
  ASSERT_EQ(a.src_info.has_value(), b.src_info.has_value()) << where;
  if (a.src_info) {
    EXPECT_EQ(a.src_info->codec, b.src_info->codec) << where;
    EXPECT_EQ(a.src_info->res, b.src_info->res) << where;
    EXPECT_EQ(a.src_info->bitrate_k, b.src_info->bitrate_k) << where;
    EXPECT_EQ(a.src_info->format, b.src_info->format) << where;
  }
  // Compared as whole optionals: two unset plans are equal, and a plan on one side only is a
  // difference.
  EXPECT_EQ(a.plan_info, b.plan_info) << where;
}

// A queue with every status and every field both set and unset.
std::vector<QueueItem> sample_queue() {
  PlanSnapshot plan;
  plan.output_format = "mkv";
  plan.encoder = "libx264";
  plan.preset = "slow";
  plan.resolution = "1280x720";
  plan.crf = 18;
  // 1.25 is exact in binary, so the plan can be compared with == after its trip through decimal
  // text.
  plan.audio_volume = 1.25;
  plan.normalize_audio = true;
  plan.subtitle_mode = SubtitleMode::Burn;
  plan.keep_subtitle_streams = true;
  // Tests pick these by index: 0 is Done with its details and plan set, 1 Running, 2 Failed, 3
  // Skipped, and 4 keeps the default status. Another order would change which item with_item
  // edits, and one more item that is not done would break the count of 4 in the restore test.
  std::vector<QueueItem> items(5);
  // The double quotes must be escaped in JSON, so this path also tests the writer's quoting.
  items[0].src_path = "/videos/a film [1080p] \"cut\".mkv";
  items[0].status = QueueStatus::Done;
  items[0].attempts = 1;
  items[0].output_path = "/videos_converted/a film [1080p] \"cut\".mkv";
  items[0].src_info = SourceSummary{"h264", "1920x1080", "8000", "matroska"};
  items[0].plan_info = plan;
  items[1].src_path = "/videos/b.mp4";
  items[1].dest_folder = "/out";
  items[1].status = QueueStatus::Running;
  items[1].attempts = 2;
  items[1].last_error = "Encode failed";
  items[1].plan_info = PlanSnapshot{};
  // A name that is no UTF-8 still names its file.
  items[2].src_path = std::string("/videos/caf\xe9.avi");
  // The byte 0xff occurs in no UTF-8 text, and the 0xe9 above lacks the continuation bytes it
  // calls for. A JSON string cannot hold either path as it is, which is why a path may also be an
  // object with a "hex" member.
  items[2].dest_folder = std::string("/out/\xff");
  items[2].status = QueueStatus::Failed;
  items[2].attempts = 3;
  items[2].last_error = "Encode failed";
  items[3].src_path = "/videos/d.webm";
  items[3].status = QueueStatus::Skipped;
  items[3].attempts = 1;
  items[4].src_path = "/videos/e.mov";
  // Unknown details are still details: a summary of question marks has to come back set, not as an
  // empty src_info.
  items[4].src_info = SourceSummary{"?", "?x?", "?", "?"};
  return items;
}

TEST(QueueFileTest, AFileReadsBackAsTheQueueItWasWrittenFrom) {
  const std::vector<QueueItem> items = sample_queue();
  const std::string text = queue_file_json(items);
  const nlohmann::json file = nlohmann::json::parse(text);
  EXPECT_EQ(file["version"], kQueueFileVersion);
  const Expected<std::vector<QueueItem>> back = queue_items_from_json(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // Items come back without an id of their own; the queue numbers them when they are appended.
    // expect_same does not look at ids, so this is checked here.
    EXPECT_EQ((*back)[i].id, 0);
    expect_same((*back)[i], items[i], "item " + std::to_string(i));
  }
  // An empty queue makes a valid file. Reading it succeeds with no items, which callers must be
  // able to tell from a refusal.
  const Expected<std::vector<QueueItem>> none = queue_items_from_json(queue_file_json({}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// Each row is a whole file text, made by one change to a valid file, so a refusal can be traced to
// that change. One bad item is enough to have the whole file refused; nothing is read in part.
TEST(QueueFileTest, WhatIsNoQueueOfThisVersionIsRefusedAndOptionalMembersMayBeMissing) {
  const std::string good = queue_file_json(sample_queue());
  // Changes of one item of a valid file.
  const auto with_item = [](const std::function<void(nlohmann::json&)>& change) {
    // Starts from item 0 because its src_info and plan_info are set, so erasing "codec" or "crf"
    // removes something that is there. Each call parses a fresh copy, so changes do not pile up
    // from row to row.
    nlohmann::json file = nlohmann::json::parse(queue_file_json({sample_queue()[0]}));
    change(file["items"][0]);
    return file.dump();
  };
  // For changes to the file's own members; it keeps all five sample items, so items[1] is there to
  // be replaced by a bare string.
  const auto with_file = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json file = nlohmann::json::parse(good);
    change(file);
    return file.dump();
  };
  // Some rows sit just past a limit: 1LL << 40 is 1099511627776, a whole number but far above the
  // 2147483647 of a 32-bit int, and "2fz" has an odd number of digits as well as one that is not
  // hex.
  const struct {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"empty file", "", false},
      {"garbage", "\x01\x02 not json at all", false},
      {"truncated", good.substr(0, good.size() / 2), false},
      {"JSON but a list", "[]", false},
      {"another program's", with_file([](auto& f) { f["format"] = "something else"; }), false},
      {"no format", with_file([](auto& f) { f.erase("format"); }), false},
      {"a newer version", with_file([](auto& f) { f["version"] = kQueueFileVersion + 1; }), false},
      {"version as text", with_file([](auto& f) { f["version"] = "1"; }), false},
      {"no version", with_file([](auto& f) { f.erase("version"); }), false},
      {"no items", with_file([](auto& f) { f.erase("items"); }), false},
      {"items not a list", with_file([](auto& f) { f["items"] = 3; }), false},
      {"an item not an object", with_file([](auto& f) { f["items"][1] = "b.mp4"; }), false},
      {"no source", with_item([](auto& i) { i.erase("src_path"); }), false},
      {"an empty source", with_item([](auto& i) { i["src_path"] = ""; }), false},
      {"no status", with_item([](auto& i) { i.erase("status"); }), false},
      {"an unknown status", with_item([](auto& i) { i["status"] = "paused"; }), false},
      {"no attempts", with_item([](auto& i) { i.erase("attempts"); }), false},
      {"negative attempts", with_item([](auto& i) { i["attempts"] = -1; }), false},
      {"attempts not whole", with_item([](auto& i) { i["attempts"] = 1.5; }), false},
      {"attempts beyond int", with_item([](auto& i) { i["attempts"] = 1LL << 40; }), false},
      {"a path that is neither", with_item([](auto& i) { i["output_path"] = 7; }), false},
      {"a path of bad hex", with_item([](auto& i) {
         i["src_path"] = {{"hex", "2fz"}};
       }),
       false},
      {"a plan without crf", with_item([](auto& i) { i["plan_info"].erase("crf"); }), false},
      {"a plan of an unknown mode", with_item([](auto& i) { i["plan_info"]["subtitle_mode"] = "karaoke"; }), false},
      {"a summary without codec", with_item([](auto& i) { i["src_info"].erase("codec"); }), false},
      {"no optional members", with_item([](auto& i) {
         for (const char* name : {"dest_folder", "last_error", "output_path", "src_info", "plan_info"}) i.erase(name);
       }),
       true},
      {"a plan keeping the source's size", with_item([](auto& i) { i["plan_info"]["resolution"] = nullptr; }), true},
      {"members this version does not know", with_item([](auto& i) { i["colour"] = "red"; }), true},
  };
  for (const auto& c : cases) {
    const Expected<std::vector<QueueItem>> items = queue_items_from_json(c.text);
    // error() is read only when there is no value, as the conditional evaluates just one of its
    // two branches.
    EXPECT_EQ(items.has_value(), c.readable) << c.name << ": " << (items ? "read" : items.error());
    if (!items) {
      EXPECT_FALSE(items.error().empty()) << c.name;
    }
  }
  // Row 25, counted from 0, is "no optional members". A row put in above it shifts the index, and
  // the checks below would then look at another file.
  const auto bare = queue_items_from_json(cases[25].text);
  ASSERT_TRUE(bare);
  // A missing dest_folder becomes an empty string, while the other four members become unset
  // optionals.
  EXPECT_EQ(bare->at(0).dest_folder, "");
  EXPECT_FALSE(bare->at(0).output_path || bare->at(0).src_info || bare->at(0).plan_info || bare->at(0).last_error);
}

TEST(QueueFileTest, TheFileLiesInTheUsersConfigurationFolder) {
  // A null xdg stands for an unset variable, and an empty one must act the same. With no usable
  // xdg and an empty home there is no folder to build on, so the answer is nullopt rather than a
  // relative path.
  const struct {
    const char* xdg;
    const char* home;
    std::optional<std::string> path;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/qev_encoder/queue.json"},
      {"/cfg/", "/home/u", "/cfg/qev_encoder/queue.json"},
      {nullptr, "/home/u", "/home/u/.config/qev_encoder/queue.json"},
      {"", "/home/u", "/home/u/.config/qev_encoder/queue.json"},
      // A relative folder would follow the working folder: XDG ignores it.
      {"cfg", "/home/u", "/home/u/.config/qev_encoder/queue.json"},
      {nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queue_file_path(c.xdg, c.home), c.path) << (c.xdg ? c.xdg : "unset") << " " << c.home;
  }
}

// A file of an earlier version is read once; one that cannot be read is set
// aside, a second one beside the first, never over it.
TEST(QueueFileTest, AnUnreadableFileIsSetAsideNeverOverAnEarlierOne) {
  test::TempDir dir;
  const std::string path = (dir / "config/qev_encoder/queue.json").string();
  // A file that is not there is the normal first start: no items, no notice, and, as the check
  // below shows, no folder created by merely looking.
  const SavedQueueFile none = load_saved_queue(path);
  EXPECT_TRUE(none.items.empty() && none.notices.empty()) << "nothing saved yet";
  EXPECT_FALSE(fs::exists(dir / "config"));

  dir.write("config/qev_encoder/queue.json", queue_file_json({sample_queue()[3]}));
  const SavedQueueFile read = load_saved_queue(path);
  EXPECT_TRUE(read.notices.empty());
  ASSERT_EQ(read.items.size(), 1U);
  expect_same(read.items[0], sample_queue()[3], "read back");
  // Clears the path after a good read, so the bad files written below are new files and not
  // overwrites of this one.
  EXPECT_EQ(set_imported_file_aside(path), std::nullopt);
  EXPECT_FALSE(fs::exists(path));

  // Two ways to be unreadable: text cut off in the middle of a member name, and whole JSON with a
  // version the reader does not take. Both must be kept, since the second may still be of use to a
  // program that knows that version.
  const std::vector<std::string> bad{"{\"format\": \"qev_encoder queue\", \"vers",
                                     "{\"format\": \"qev_encoder queue\", \"version\": 9, \"items\": []}"};
  std::vector<std::string> asides;
  for (const std::string& text : bad) {
    dir.write("config/qev_encoder/queue.json", text);
    const SavedQueueFile unreadable = load_saved_queue(path);
    EXPECT_TRUE(unreadable.items.empty());
    // Must hold before notices[0] is read; an ASSERT ends the test here instead of reading past
    // the end.
    ASSERT_EQ(unreadable.notices.size(), 1U);
    const std::string& notice = unreadable.notices[0];
    EXPECT_TRUE(notice.starts_with("⚠️ The saved queue could not be read (")) << notice;
    const size_t at = notice.find("): set aside as ");
    ASSERT_NE(at, std::string::npos) << notice;
    // "): set aside as " is 16 characters long, so the name starts at at + 16. Of the size - at -
    // 16 characters left, the last is the closing full stop, which makes the length size - at -
    // 17.
    const std::string aside = notice.substr(at + 16, notice.size() - at - 17);
    EXPECT_TRUE(aside.starts_with(path + ".unreadable-")) << aside;
    EXPECT_TRUE(notice.ends_with(".")) << notice;
    // The load alone has moved the file away, with no call to set_imported_file_aside, and the
    // path is free for the next round.
    EXPECT_FALSE(fs::exists(path));
    asides.push_back(aside);
  }
  ASSERT_EQ(asides.size(), 2U);
  // Both files are set aside within moments of each other, so a name built from the time in
  // seconds alone could come out the same twice.
  EXPECT_NE(asides[0], asides[1]);
  // Read only after both were set aside: had the second replaced the first, asides[0] would no
  // longer hold bad[0].
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(test::read_file(asides[i]), bad[i]) << "kept as it was";
}

TEST(QueueFileTest, ARestoreBringsBackWhatWasNotDoneWithTheRunningItemPending) {
  const std::vector<QueueItem> saved = sample_queue();
  const std::vector<QueueItem> restored = restorable_items(saved);
  // Five saved items less the one Done; the indexes below rely on this count.
  ASSERT_EQ(restored.size(), 4U);
  // In their order, the done one left out.
  QueueItem was_running = saved[1];
  // Only the status and the attempts differ from the saved item: attempts go from 2 to 1, and
  // last_error stays, so the earlier failure can still be shown.
  was_running.status = QueueStatus::Pending;
  was_running.attempts = 1;  // the interrupted try does not count
  expect_same(restored[0], was_running, "running");
  expect_same(restored[1], saved[2], "failed");
  expect_same(restored[2], saved[3], "skipped");
  expect_same(restored[3], saved[4], "pending");
}

TEST(QueueFileTest, TheQueueTellsOfEveryChangeAndOfNothingThatChangedNothing) {
  QueueManager queue;
  int told = 0;
  queue.on_change([&] { ++told; });
  // Returns how many calls one action caused, so that each check stands apart from the running
  // total. The count is read right after the action, which requires the queue to call back before
  // it returns.
  const auto changes = [&](const std::function<void()>& action) {
    const int before = told;
    action();
    return told - before;
  };
  EXPECT_EQ(changes([&] { queue.clear(); }), 0) << "clearing an empty queue";
  EXPECT_EQ(changes([&] { queue.add_files({}, ""); }), 0);
  EXPECT_EQ(changes([&] { queue.append_files({}, ""); }), 0);
  EXPECT_EQ(changes([&] { queue.append_items({}); }), 0);
  const QueueItem a = queue.add_file("/v/a.mp4", "");
  EXPECT_EQ(told, 1);
  EXPECT_EQ(changes([&] { queue.add_files({"/v/b.mp4"}, ""); }), 1);
  // Two files in one call make one change, not two, so a large batch does not ask for a write per
  // file.
  EXPECT_EQ(changes([&] { queue.append_files({"/v/c.mp4", "/v/d.mp4"}, ""); }), 1);
  // The queue holds a, b, c and d by now, so the four restored items start at index 4. The whole
  // batch counts as the fourth change.
  const size_t at = queue.append_items(restorable_items(sample_queue()));
  EXPECT_EQ(told, 4);
  EXPECT_EQ(at, 4U);
  EXPECT_EQ(queue.items()[at].id, queue.items()[at - 1].id + 1) << "new ids, in order";
  EXPECT_EQ(changes([&] { queue.move_up({a.id}); }), 0) << "the first item cannot move up";
  // Moves b above a, giving b, a, c, d. Without this step the move_down of a below would start
  // from another place, though it would still count as one change.
  EXPECT_EQ(changes([&] { queue.move_up({queue.items()[1].id}); }), 1);
  EXPECT_EQ(changes([&] { queue.move_down({queue.items().back().id}); }), 0);
  EXPECT_EQ(changes([&] { queue.move_down({a.id}); }), 1);
  EXPECT_EQ(changes([&] { queue.remove_ids({-5}); }), 0);
  EXPECT_EQ(changes([&] { queue.remove_ids({a.id}); }), 1);
  // An id that is not in the queue changes nothing and tells nothing, for update as for remove_ids
  // above.
  EXPECT_EQ(changes([&] { queue.update(-5, [](QueueItem&) {}); }), 0);
  EXPECT_EQ(changes([&] { queue.take_next_pending(); }), 1);
  // The one failed item here came in with the restored sample; the files added by hand have not
  // failed.
  EXPECT_EQ(changes([&] { queue.retry_failed(); }), 1);
  EXPECT_EQ(changes([&] { queue.retry_failed(); }), 0) << "nothing failed any more";
  EXPECT_EQ(changes([&] { queue.update(queue.items()[0].id, [](QueueItem& i) { i.attempts = 4; }); }), 1);
  EXPECT_EQ(changes([&] { queue.clear(); }), 1);
}

TEST(QueueFileTest, WritesComeAtOnceAfterAQuietSecondAndAtMostOnceASecond) {
  using Clock = SaveSchedule::Clock;
  // Time is passed in, so the schedule is tested without sleeping; any fixed start will do.
  const Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + milliseconds(ms); };
  // Events in time order: a change ('c'), or a write when due ('w', which
  // must find a write due at exactly that time, or none with -1).
  const struct {
    const char* name;
    std::vector<std::pair<char, int>> events;  // (kind, ms)
    std::vector<int> due;                      // what due() says after each event; -1: nothing due
  } cases[] = {
      {"the first change is written at once", {{'c', 500}}, {500}},
      {"later changes wait for the second to pass",
       {{'c', 0}, {'w', 0}, {'c', 100}, {'c', 900}, {'w', 1000}},
       {0, -1, 1000, 1000, -1}},
      {"a change after a quiet second is written at once", {{'c', 0}, {'w', 0}, {'c', 5000}}, {0, -1, 5000}},
      {"a burst spreads over one write a second",
       {{'c', 0}, {'w', 0}, {'c', 10}, {'c', 20}, {'c', 999}, {'w', 1000}, {'c', 1001}, {'w', 2000}},
       {0, -1, 1000, 1000, 1000, -1, 2000, -1}},
      {"no change, nothing to write", {}, {}},
  };
  for (const auto& c : cases) {
    SaveSchedule schedule;
    EXPECT_FALSE(schedule.due()) << c.name;
    // The loop reads c.due by the index of the event, so a row with lists of unequal length must
    // stop here.
    ASSERT_EQ(c.events.size(), c.due.size()) << c.name;
    for (size_t i = 0; i < c.events.size(); ++i) {
      const auto [kind, ms] = c.events[i];
      if (kind == 'c') {
        schedule.changed(at(ms));
      } else {
        ASSERT_TRUE(schedule.due()) << c.name << " event " << i;
        EXPECT_EQ(*schedule.due(), at(ms)) << c.name << " event " << i;
        schedule.wrote(at(ms));
      }
      if (c.due[i] < 0) {
        EXPECT_FALSE(schedule.due()) << c.name << " event " << i;
      } else {
        // An unset optional equals no time, so this also fails when nothing is due.
        EXPECT_EQ(schedule.due(), at(c.due[i])) << c.name << " event " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qev
