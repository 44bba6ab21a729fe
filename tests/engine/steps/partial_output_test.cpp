/*
 * Checks the temporary file an encode writes beside its output, from its creation to commit, drop,
 * or a process killed halfway. Each partial normally has a record in the user's state folder
 * naming its path, device and inode, and remove_stale_partials is expected to delete a file only
 * when such a record matches it and its maker is gone. Files that merely look like partials must
 * come back in left_alone with their contents untouched. The cases therefore compare three things
 * after each step: the output folder, the record folder and the two lists returned. Partials of
 * dead processes come from a separate holder program that is killed on purpose.
 */
#include "engine/steps/partial_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/engine/killed_encode.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

// Sorted because a directory iterator gives no fixed order, and callers compare the result with
// whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each name is 246 + 5 = 251 bytes, which leaves 4 bytes under the limit of 255, too few for
// ".partial-" and what follows it. The stem has to be cut, and the cut removes the very digit that
// tells the two names apart.
TEST(PartialOutputTest, LongNamesGetTemporaryNamesThatFitAndDiffer) {
  test::TempDir dir;
  // Names of 251 bytes whose stems differ only at their end, in two-byte
  // characters so that a cut could fall inside one.
  std::string stem;
  for (int i = 0; i < 123; ++i) stem += "\xC3\xA9";  // "é" 123 times: 246 bytes
  const std::string first = stem + "1.mp4";
  const std::string second = stem + "2.mp4";
  std::vector<std::string> temporaries;
  std::vector<std::unique_ptr<PartialOutput>> partials;
  for (const std::string& name : {first, second}) {
    partials.push_back(std::make_unique<PartialOutput>((dir / name).string()));
    const Expected<void> created = partials.back()->create();
    ASSERT_TRUE(created) << created.error();
    const std::string temporary = fs::path(partials.back()->path()).filename().string();
    EXPECT_LE(temporary.size(), 255U);
    EXPECT_TRUE(temporary.ends_with(".mp4")) << temporary;
    EXPECT_TRUE(fs::exists(partials.back()->path()));
    temporaries.push_back(temporary);
  }
  // The cut stems are the same; the hashes of the whole names are not.
  EXPECT_NE(partial_name_prefix(first, 255), partial_name_prefix(second, 255));
  for (const std::string& temporary : temporaries) {
    // What stands before ".partial-" is the kept part of the stem. Comparing it with the stem of
    // "é" alone also proves that the closing digit is gone, and since each "é" takes two bytes, an
    // odd length would mean half a character.
    const std::string cut = temporary.substr(0, temporary.find(".partial-"));
    EXPECT_EQ(cut, stem.substr(0, cut.size()));
    EXPECT_TRUE(cut.size() % 2 == 0) << "a character was cut in half";
  }

  // A short name keeps its stem whole.
  EXPECT_TRUE(partial_name_prefix("clip.mkv", 255).starts_with("clip.partial-"));

  // Committed, a temporary file takes the output's name; dropped, it is gone.
  const Expected<void> committed = partials[0]->commit(timespec{1000000000, 0});
  // The time given to commit must become the output's modification time, which is read back below.
  ASSERT_TRUE(committed) << committed.error();
  struct stat info {};
  ASSERT_EQ(stat((dir / first).c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
  // Destroys both objects: the committed one must leave its output standing, while the uncommitted
  // one must take its temporary file with it.
  partials.clear();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{first}));
}

// The records of this test process's temporary files (its private
// $XDG_STATE_HOME, from tests/support/private_config_home.cpp).
PartialRecords records() {
  // Throwing fails the calling test with a reason, where dereferencing an empty optional would be
  // undefined.
  std::optional<PartialRecords> of_user = PartialRecords::of_this_user();
  if (!of_user) throw std::runtime_error("no state folder");
  return *of_user;
}

// Full paths in no fixed order, so callers compare at most one entry or just the count. With the
// error code, a record folder that does not exist yet gives an empty list instead of an exception.
std::vector<std::string> record_files() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(records().folder(), ec)) names.push_back(e.path().string());
  return names;
}

// Takes a copy, so lists can be compared without relying on the order in which
// remove_stale_partials found the files.
std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The same partial is met twice, and only the state of its maker changes in between. While the
// holder lives, the file must appear in neither list, as it is not a leftover to report; once it
// is killed, the file and its record both go.
TEST(PartialOutputTest, APartialIsRemovedOnlyOnceTheProcessThatMadeItIsGone) {
  test::TempDir dir;
  const std::string output = (dir / "movie.mp4").string();
  std::optional<test::PartialHolder> holder = test::hold_partial_of(QEV_PARTIAL_OUTPUT_HOLDER, output);
  ASSERT_TRUE(holder);
  EXPECT_TRUE(fs::exists(records().file_of(holder->partial)));

  // Another process of the program, a farm worker beside it, meets it mid-encode.
  const StalePartials while_running = remove_stale_partials(output);
  EXPECT_TRUE(while_running.removed.empty());
  EXPECT_TRUE(while_running.left_alone.empty());
  EXPECT_EQ(test::read_file(holder->partial), "half an encode");

  test::kill_holder(*holder);
  const StalePartials after_kill = remove_stale_partials(output);
  EXPECT_EQ(after_kill.removed, std::vector<std::string>{holder->partial});
  EXPECT_TRUE(after_kill.left_alone.empty());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(record_files(), std::vector<std::string>{});
}

TEST(PartialOutputTest, FilesNamedLikePartialsThatThisProgramDidNotMakeAreLeftAlone) {
  test::TempDir dir;
  const std::string output = (dir / "movie.mp4").string();
  // The prefix is complete up to the last eight hex digits: with "0123abcd.mp4" it gives a name of
  // the pattern, while nine digits or ".mkv" do not.
  const std::string prefix = partial_name_prefix("movie.mp4", 255);
  const struct {
    std::string name;
    bool of_the_pattern;
  } users_files[] = {
      {prefix + "0123abcd.mp4", true},        // exactly the pattern
      {"movie.partial-89abcdef.mp4", true},   // the form of earlier versions
      {"movie.partial-mine.mp4", false},      // not of the pattern
      {prefix + "0123abcd.mkv", false},       // another output's
      {"other.partial-89abcdef.mp4", false},  // another output's
      {prefix + "0123abcde.mp4", false},      // not exactly the pattern
      {"movie.mp4.partial-89abcdef", false},  // not exactly the pattern
  };
  std::vector<std::string> lookalikes;
  for (const auto& file : users_files) {
    dir.write(file.name, "the user's own " + file.name);
    // Only names of the pattern are expected in left_alone; the others must not be mentioned at
    // all, though their contents are checked as well.
    if (file.of_the_pattern) lookalikes.push_back((dir / file.name).string());
  }
  fs::create_directory(dir / ("movie.partial-76543210.mp4"));  // a folder of the old form
  lookalikes.push_back((dir / "movie.partial-76543210.mp4").string());
  // A running encode of the same output in this process holds its file.
  PartialOutput running(output);
  const Expected<void> created = running.create();
  ASSERT_TRUE(created) << created.error();

  const StalePartials found = remove_stale_partials(output);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(found.removed.empty()) << found.removed.front();
  // The running encode's own file is missing from the expected list on purpose: it is neither
  // stale nor a stranger's.
  EXPECT_EQ(sorted(found.left_alone), sorted(lookalikes));
  for (const auto& file : users_files) EXPECT_EQ(test::read_file(dir / file.name), "the user's own " + file.name);
  EXPECT_TRUE(fs::is_directory(dir / "movie.partial-76543210.mp4"));
  EXPECT_TRUE(fs::exists(running.path()));
  EXPECT_EQ(record_files(), std::vector<std::string>{records().file_of(running.path())});
}

// One real leftover is tried against a series of altered records, then against its true one. Each
// altered text must leave the file in place, so the next round can use it again.
TEST(PartialOutputTest, ARecordProvesOnlyThePathAndFileItNames) {
  test::TempDir dir;
  const std::string output = (dir / "movie.mp4").string();
  const std::string partial = test::left_by_a_killed_encode(QEV_PARTIAL_OUTPUT_HOLDER, output);
  ASSERT_FALSE(partial.empty());
  const std::string record_file = records().file_of(partial);
  const std::string true_record = test::read_file(record_file);
  struct stat info {};
  ASSERT_EQ(stat(partial.c_str(), &info), 0);
  const PartialRecord real{partial, info.st_dev, info.st_ino};
  // Confirms that the starting record is right, so that each refusal below comes from the
  // alteration made to it.
  ASSERT_EQ(partial_record_from_text(true_record), real);

  const auto text_with = [&](const PartialRecord& changed) { return partial_record_text(changed); };
  // The path is the last field and runs to the end of the text, so dropping the last byte or
  // adding "x" names a different file, which must not count as a match.
  const struct {
    const char* what;
    std::string text;
  } forged[] = {
      {"another path", text_with({(dir / "other.mp4").string(), real.device, real.inode})},
      {"another inode", text_with({real.path, real.device, real.inode + 1})},
      {"another device", text_with({real.path, real.device + 1, real.inode})},
      {"a path cut short", true_record.substr(0, true_record.size() - 1)},
      {"a path made longer", true_record + "x"},
      {"no path", true_record.substr(0, true_record.find("path "))},
      {"a relative path", true_record.substr(0, true_record.find("path ")) + "path movie.mp4"},
      {"another version", "qev_encoder partial 2" + true_record.substr(true_record.find('\n'))},
      {"a number that is not one", "qev_encoder partial 1\ndevice 12x\ninode 3\npath " + partial},
      {"empty", ""},
  };
  for (const auto& c : forged) {
    SCOPED_TRACE(c.what);
    {
      // The inner block closes the stream, so the text is on file before remove_stale_partials
      // reads it.
      std::ofstream out(record_file, std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    const StalePartials found = remove_stale_partials(output);
    EXPECT_TRUE(found.removed.empty());
    EXPECT_EQ(found.left_alone, std::vector<std::string>{partial});
    EXPECT_EQ(test::read_file(partial), "half an encode");
  }
  std::ofstream(record_file, std::ios::binary | std::ios::trunc) << true_record;
  // With the true text restored the same file is removed, which shows that only the record's
  // content held it back before.
  EXPECT_EQ(remove_stale_partials(output).removed, std::vector<std::string>{partial});

  // Any byte of a name survives the record, a line end and bytes that are no UTF-8 too.
  const PartialRecord odd{"/videos/two\nlines \xff.partial-0123abcd-89abcdef.mp4", 1, 2};
  EXPECT_EQ(partial_record_from_text(partial_record_text(odd)), odd);
}

TEST(PartialOutputTest, RecordsOfPartialsThatAreGoneOrWhoseNameAnotherFileTookAreDroppedAndProveNothing) {
  test::TempDir dir;
  const std::string output = (dir / "movie.mp4").string();
  const std::string replaced = test::left_by_a_killed_encode(QEV_PARTIAL_OUTPUT_HOLDER, output);
  const std::string deleted = test::left_by_a_killed_encode(QEV_PARTIAL_OUTPUT_HOLDER, output);
  ASSERT_FALSE(replaced.empty());
  ASSERT_FALSE(deleted.empty());
  // The user moves a file of theirs over the one partial and deletes the other.
  dir.write("mine.mp4", "the user's own");
  // The user's file was written while both partials still existed, so its inode differs from
  // theirs. The rename puts that inode under the recorded name: the path matches, the file does
  // not.
  fs::rename(dir / "mine.mp4", replaced);
  fs::remove(deleted);
  // Both records outlive their files up to here; the call below has to drop them.
  ASSERT_EQ(record_files().size(), 2U);

  const StalePartials found = remove_stale_partials(output);
  EXPECT_TRUE(found.removed.empty());
  EXPECT_EQ(found.left_alone, std::vector<std::string>{replaced});
  EXPECT_EQ(test::read_file(replaced), "the user's own");
  EXPECT_EQ(record_files(), std::vector<std::string>{});
}

TEST(PartialOutputTest, APartialLeavesNoRecordHoweverItsEncodeEnds) {
  test::TempDir dir;
  const struct {
    const char* how;
    // Takes the pointer by reference so that a case can destroy the partial itself or, as the last
    // one does, leave it alive.
    std::function<void(std::unique_ptr<PartialOutput>&)> end;
    std::vector<std::string> left;  // in the output folder
  } cases[] = {
      {"committed",
       [](std::unique_ptr<PartialOutput>& partial) {
         const Expected<void> committed = partial->commit();
         EXPECT_TRUE(committed) << committed.error();
         partial.reset();
       },
       {"movie.mp4"}},
      {"its output appeared meanwhile",
       [&](std::unique_ptr<PartialOutput>& partial) {
         dir.write("movie.mp4", "the user's own");
         // commit must fail rather than replace a file that took the output's name during the
         // encode.
         const Expected<void> committed = partial->commit();
         EXPECT_FALSE(committed);
         EXPECT_EQ(committed ? "" : committed.error(), "the output appeared meanwhile: " + partial->final_path());
         EXPECT_EQ(test::read_file(dir / "movie.mp4"), "the user's own");
         partial.reset();
       },
       {"movie.mp4"}},
      {"dropped (failed, stopped)", [](std::unique_ptr<PartialOutput>& partial) { partial.reset(); }, {}},
      {"the program ends", [](std::unique_ptr<PartialOutput>&) { remove_unfinished_outputs(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Clears the output of the round before; removing a file that is not there is no error.
    fs::remove(dir / "movie.mp4");
    auto partial = std::make_unique<PartialOutput>((dir / "movie.mp4").string());
    const Expected<void> created = partial->create();
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(partial->unrecorded_reason(), "");
    struct stat info {};
    ASSERT_EQ(stat(partial->path().c_str(), &info), 0);
    // The record is checked before the encode ends; otherwise an empty record folder afterwards
    // could just mean that none was ever written.
    EXPECT_EQ(partial_record_from_text(test::read_file(records().file_of(partial->path()))),
              (PartialRecord{partial->path(), info.st_dev, info.st_ino}));
    // The mask keeps the nine permission bits, so the folder must be open to its owner and to
    // nobody else.
    EXPECT_EQ(fs::status(records().folder()).permissions() & fs::perms::all, fs::perms::owner_all);

    c.end(partial);
    // In the last case the object is still alive here, so the clean folder is the work of
    // remove_unfinished_outputs and not of the destructor.
    EXPECT_EQ(names_in(dir.path()), c.left);
    EXPECT_EQ(record_files(), std::vector<std::string>{});
  }
}

TEST(PartialOutputTest, WithoutAWritableRecordFolderAnEncodeStillWorksAndItsPartialIsNeverTakenForStale) {
  test::TempDir dir;
  // A state folder beneath a file can never be made, whoever runs the test.
  dir.write("home-is-a-file", "");
  const test::ScopedEnv state("XDG_STATE_HOME", (dir / "home-is-a-file/state").string());
  // A folder of its own keeps "home-is-a-file" out of the listing checked below.
  fs::create_directory(dir / "out");
  const std::string output = (dir / "out/movie.mp4").string();

  PartialOutput partial(output);
  const Expected<void> created = partial.create();
  ASSERT_TRUE(created) << created.error();
  // The encode goes on without a record, and the reason must name the path that could not be used.
  EXPECT_NE(partial.unrecorded_reason().find("home-is-a-file"), std::string::npos) << partial.unrecorded_reason();
  const Expected<void> committed = partial.commit();
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"movie.mp4"});

  const std::string left = test::left_by_a_killed_encode(QEV_PARTIAL_OUTPUT_HOLDER, (dir / "out/second.mp4").string());
  ASSERT_FALSE(left.empty());
  // Without a record nothing proves who made the file, so even a real leftover is reported and
  // kept.
  const StalePartials found = remove_stale_partials((dir / "out/second.mp4").string());
  EXPECT_TRUE(found.removed.empty());
  EXPECT_EQ(found.left_alone, std::vector<std::string>{left});
  EXPECT_EQ(test::read_file(left), "half an encode");
}

// The two values are passed in, so the environment stays untouched. A relative or absent first
// value falls back to ".local/state" under the home folder, a trailing slash is not doubled, and
// with both empty there is no folder at all.
TEST(PartialOutputTest, TheRecordsLiveInTheUsersStateFolder) {
  const struct {
    const char* xdg_state_home;
    const char* home;
    std::optional<std::string> folder;
  } cases[] = {
      {"/state/", "/home/u", "/state/qev_encoder/partials"},
      {"relative/state", "/home/u", "/home/u/.local/state/qev_encoder/partials"},
      {nullptr, "/home/u", "/home/u/.local/state/qev_encoder/partials"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<PartialRecords> records = PartialRecords::at(c.xdg_state_home, c.home);
    EXPECT_EQ(records ? std::optional(records->folder()) : std::nullopt, c.folder) << c.home;
  }
}

}  // namespace
}  // namespace qev
