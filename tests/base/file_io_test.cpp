/*
 * Checks the file writing helpers against real temporary folders: plain writes to a descriptor,
 * the umask calculation, AtomicFile, renames that never replace, and write_file in its three
 * modes. An AtomicFile goes through create, write and finish before replace or create_only puts it
 * in place. Failures that an ordinary file system does not give are produced by refusing system
 * calls or limiting the file size. Most tests turn the result into short text and then check the
 * content, the mode and the folder's listing, where a leftover temporary would show.
 */
#include "base/file_io.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/in_child.h"
#include "tests/support/refused_calls.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link is described itself and not the file it names. A path that cannot be read
// gives 0, which fails against the nonzero modes expected here.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Sorted because a directory iterator has no fixed order. Names that begin with a dot are listed
// too, so a leftover ".qev-" temporary makes a comparison fail.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteAllTest, EveryByteArrivesThroughAPipeFullManyTimesOverAndAFailureSaysWhy) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  std::string data(4 << 20, '\0');
  // The pattern repeats every 251 bytes, which divides neither the 1000-byte reads nor a power of
  // two, so a lost or repeated block shifts what follows. A skipped 4096-byte block, for example,
  // moves the pattern by 80.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  std::thread reader([&] {
    char buffer[1000];  // small reads, so the pipe is full at every write
    while (true) {
      // Gives 0 only when the write end is closed and the pipe is drained; that is how the thread
      // learns that the data is complete.
      const ssize_t n = read(read_end.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const Expected<void> written = write_all(write_end.get(), data);
  // Must come before the join: while the write end is open the reader would wait in read() and the
  // join would never return.
  write_end.close();
  reader.join();
  EXPECT_TRUE(written.has_value());
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";

  // The read end is still open but not for writing, so the write fails with EBADF and the error is
  // the plain system text.
  const Expected<void> to_read_end = write_all(read_end.get(), "x");
  ASSERT_FALSE(to_read_end.has_value());
  EXPECT_EQ(to_read_end.error(), "Bad file descriptor");
}

TEST(UmaskAppliedTest, IsWhatOpenGivesANewFile) {
  test::TempDir dir;
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    // The umask belongs to the whole process. The file is made and the value computed under the
    // same mask, and the old mask is put back before any assertion can leave the test. With 027,
    // for example, 0666 becomes 0640.
    const mode_t before = umask(mask);
    const auto file = dir / ("made-" + std::to_string(mask));
    const UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
    const mode_t computed = umask_applied(0666);
    umask(before);
    ASSERT_TRUE(fd.ok());
    EXPECT_EQ(computed, mode_of(file)) << std::oct << mask;
  }
}

// What a finished file replaces, and what stays of it: a link is replaced
// itself and the file it named is never written.
TEST(AtomicFileTest, ReplacesWhatHasTheNameAndNeverWritesThroughALink) {
  const struct {
    const char* name;
    const char* existing;  // "file", "link", "dangling link" or nothing
  } cases[] = {{"nothing there", nullptr},
               {"a file", "file"},
               {"a link to a file", "link"},
               {"a dangling link", "dangling link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto other = dir.write("other.txt", "the file a link names");
    const auto target = dir / "target.txt";
    // The null of the first case becomes an empty string, which matches none of the three set-ups
    // below, so the target stays free.
    const std::string existing = c.existing != nullptr ? c.existing : "";
    if (existing == "file") dir.write("target.txt", "old content");
    if (existing == "link") fs::create_symlink(other, target);
    if (existing == "dangling link") fs::create_symlink(dir / "missing", target);

    auto file = AtomicFile::create(target.string(), ".qev-");
    ASSERT_TRUE(file.has_value()) << file.error();
    // The temporary has to be in the target's folder, because a rename cannot cross from one file
    // system to another.
    EXPECT_EQ(fs::path(file->temp_path()).parent_path(), dir.path());
    EXPECT_EQ(mode_of(file->temp_path()), 0600u) << "a temporary is private while it is written";
    ASSERT_TRUE(file->write("new content").has_value());
    // The final mode is given only here, after the content is written; until then the file keeps
    // 0600.
    ASSERT_TRUE(file->finish(0640).has_value());
    ASSERT_TRUE(file->replace().has_value());

    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(test::read_file(target), "new content");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(test::read_file(other), "the file a link names");
    // This listing also covers the dangling link: had the write gone through it, a file called
    // "missing" would be here.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"other.txt", "target.txt"}));
  }
}

TEST(AtomicFileTest, CreateOnlyRefusesAnythingAtTheNameAndLeavesItAsItWas) {
  test::TempDir dir;
  const auto target = dir / "id";
  {
    auto file = AtomicFile::create(target.string(), ".id.");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("first").has_value());
    ASSERT_TRUE(file->finish().has_value());
    const auto placed = file->create_only();
    ASSERT_TRUE(placed.has_value());
    // Expects the direct rename on the file system that holds the temporary folder; a hard link is
    // the other way the call can report.
    EXPECT_EQ(*placed, NoReplaceWay::renamed);
  }
  EXPECT_EQ(test::read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u) << "without a mode the file stays private";

  // A dangling link names no file, so a check that follows links would take the name for free. It
  // is still taken and has to be refused.
  fs::create_symlink(dir / "missing", dir / "dangling");
  for (const char* taken : {"id", "dangling"}) {
    SCOPED_TRACE(taken);
    {
      auto file = AtomicFile::create((dir / taken).string(), ".id.");
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE(file->write("second").has_value());
      ASSERT_TRUE(file->finish().has_value());
      const auto placed = file->create_only();
      ASSERT_FALSE(placed.has_value());
      EXPECT_EQ(placed.error().error, EEXIST);
      // EEXIST means that the name is taken, which is kept apart from a file system that cannot do
      // the operation at all.
      EXPECT_FALSE(placed.error().refused);
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "id"})) << "the temporary is removed";
  }
  EXPECT_EQ(test::read_file(target), "first");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
}

TEST(AtomicFileTest, ATemporaryThatIsNeverPutInPlaceIsRemovedAndAFolderThatIsNotThereSaysSo) {
  test::TempDir dir;
  {
    auto file = AtomicFile::create(dir.str() + "/never", ".qev-");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("unfinished").has_value());
    // The move hands over the duty to remove the temporary. One name must still be there
    // afterwards, and it must be gone once both objects are destroyed at the end of the block.
    AtomicFile moved = std::move(*file);
    EXPECT_EQ(names_in(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(names_in(dir.path()).empty());

  // Relative to an open folder, as the updater writes its files.
  const UniqueFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  {
    auto file = AtomicFile::create(folder.get(), "inside", ".qev-update-");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("in the folder").has_value());
    // Access time first, then modification time. Only the second is compared below, since reading
    // the file can change the first.
    const timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_TRUE(file->finish(0755, times).has_value());
    ASSERT_TRUE(file->replace().has_value());
  }
  EXPECT_EQ(test::read_file(dir / "inside"), "in the folder");
  EXPECT_EQ(mode_of(dir / "inside"), 0755u);
  struct stat info {};
  ASSERT_EQ(stat((dir / "inside").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1200000000);

  // The temporary would be made in the missing folder, so create itself fails and nothing is left
  // to write to.
  const auto missing = AtomicFile::create((dir / "no folder" / "file").string(), ".qev-");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// The outcome of a rename that never replaces, on this file system and on
// ones that refuse the calls it is made of.
struct RenameCase {
  const char* name;
  std::vector<test::Refusal> refusals;
  const char* from;  // "file" or "folder"
  bool target_taken;
  std::string outcome;  // "renamed", "linked", or the failure: errno, refused
};

// Puts both kinds of result into one string that a table entry can state, such as "linked" or
// "Operation not permitted, refused".
std::string outcome_of(const Expected<NoReplaceWay, NoReplaceFailure>& result) {
  if (result) return *result == NoReplaceWay::renamed ? "renamed" : "linked";
  return result.error().reason() + (result.error().refused ? ", refused" : "");
}

TEST(RenameNoReplaceTest, NeverReplacesAndSaysHowItWentOrThatTheFileSystemRefused) {
  // EINVAL is the answer of a file system that does not know the no-replace flag; the ENOSYS case
  // below stands for a kernel without the call.
  const std::vector<test::Refusal> no_noreplace = {{SCMP_SYS(renameat2), EINVAL}};
  // Both link calls are listed because the C library may use either one for link(), depending on
  // the platform.
  const std::vector<test::Refusal> neither = {
      {SCMP_SYS(renameat2), EINVAL}, {SCMP_SYS(link), EPERM}, {SCMP_SYS(linkat), EPERM}};
  // With the rename refused, a file can still be moved through a hard link, but a folder cannot
  // have one, so that case ends as refused. In the last case the link call is refused before the
  // kernel looks at the name, so the outcome is the refusal and not "File exists".
  const RenameCase cases[] = {
      {"a free name", {}, "file", false, "renamed"},
      {"a taken name", {}, "file", true, "File exists"},
      {"a folder to a free name", {}, "folder", false, "renamed"},
      {"no rename without replacing: a hard link stands in", no_noreplace, "file", false, "linked"},
      {"no rename without replacing, a taken name", no_noreplace, "file", true, "File exists"},
      {"no rename without replacing (ENOSYS)", {{SCMP_SYS(renameat2), ENOSYS}}, "file", false, "linked"},
      {"no rename without replacing, and a folder has no links", no_noreplace, "folder", false,
       "Operation not permitted, refused"},
      {"neither", neither, "file", false, "Operation not permitted, refused"},
      {"neither, a taken name", neither, "file", true, "Operation not permitted, refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto from = dir / "from";
    const auto to = dir / "to";
    if (std::string(c.from) == "folder") {
      fs::create_directory(from);
      dir.write("from/inside", "kept");
    } else {
      dir.write("from", "moved");
    }
    if (c.target_taken) dir.write("to", "there first");
    // The disk is shared with the child that makes the calls, so the checks below see what it did
    // to the folder.
    const auto outcome = test::with_calls_refused(c.refusals, [&] { return outcome_of(rename_no_replace(from, to)); });
    ASSERT_TRUE(outcome.has_value()) << "the child could not refuse the calls";
    EXPECT_EQ(*outcome, c.outcome);
    const bool moved = *outcome == "renamed" || *outcome == "linked";
    // After a hard link the old name has to be removed as well, so "linked" must leave no source,
    // just as "renamed" does.
    EXPECT_EQ(fs::exists(from), !moved) << "a name is left behind or lost";
    const std::string at_target = !fs::exists(to)        ? "nothing"
                                  : fs::is_directory(to) ? test::read_file(to / "inside")
                                                         : test::read_file(to);
    // The order of the choices matters: a taken target keeps its content whatever the outcome,
    // then a failed move leaves nothing, and only then does the kind of source decide.
    const std::string expected_at_target = c.target_taken                  ? "there first"
                                           : !moved                        ? "nothing"
                                           : std::string(c.from) == "file" ? "moved"
                                                                           : "kept";
    EXPECT_EQ(at_target, expected_at_target);
  }
}

// The counterpart of outcome_of for write_file, whose success carries no value and so reads just
// "written".
std::string write_outcome(const Expected<void, WriteFailure>& written) {
  if (written) return "written";
  return written.error().reason() + (written.error().refused ? ", refused" : "");
}

TEST(WriteFileTest, EachModeWritesTheWholeFileWithItsModeAndKeepsOrReplacesWhatHasTheName) {
  struct Case {
    WriteMode how;
    bool taken;  // a file has the name before
    mode_t mode;
    const char* outcome;
    const char* content;  // at the name afterwards
  };
  const Case cases[] = {
      {WriteMode::replace, false, 0640, "written", "new"},
      {WriteMode::replace, true, 0600, "written", "new"},
      {WriteMode::create_only, false, 0644, "written", "new"},
      {WriteMode::create_only, true, 0644, "File exists", "old"},
      {WriteMode::exclusive, false, 0600, "written", "new"},
      {WriteMode::exclusive, true, 0644, "File exists", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    SCOPED_TRACE(c.taken);
    test::TempDir dir;
    const auto target = dir / "file";
    if (c.taken) {
      dir.write("file", "old");
      // 0604 is not among the modes in the table, so the mode check below can tell an old file
      // left alone from one written anew.
      fs::permissions(target, fs::perms(0604));
    }
    EXPECT_EQ(write_outcome(write_file(target.string(), "new", c.how, c.mode)), c.outcome);
    EXPECT_EQ(test::read_file(target), c.content);
    EXPECT_EQ(mode_of(target), std::string(c.content) == "new" ? c.mode : 0604u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"}) << "a private file is left behind";
  }
}

TEST(WriteFileTest, AWriteThatFailsHalfWayLeavesWhatWasThereAndNoPartOfTheNewFile) {
  // The file system lets 4 KiB of the 64 KiB through, as a full disk would.
  const std::string content(std::size_t{64} * 1024, 'x');
  struct Case {
    WriteMode how;
    bool taken;
  };
  // A name that is already taken is tried only with replace; the other two modes would stop at the
  // name with "File exists" before the size limit mattered.
  for (const Case c : {Case{WriteMode::replace, true}, Case{WriteMode::replace, false},
                       Case{WriteMode::create_only, false}, Case{WriteMode::exclusive, false}}) {
    SCOPED_TRACE(static_cast<int>(c.how));
    SCOPED_TRACE(c.taken);
    test::TempDir dir;
    const auto target = dir / "file";
    if (c.taken) dir.write("file", "old");
    const auto outcome = test::run_in_child(
        [] {
          // Soft and hard limit are both 4096 bytes. A lowered hard limit cannot in general be
          // raised again, which is why this is done in a child and not in the test process.
          const rlimit limit{4096, 4096};
          // Without ignoring SIGXFSZ, the write beyond the limit would kill the child; ignored, it
          // makes the write fail with EFBIG.
          return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0;
        },
        [&] { return write_outcome(write_file(target.string(), content, c.how, 0644)); });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::strerror(EFBIG));
    EXPECT_EQ(names_in(dir.path()), c.taken ? std::vector<std::string>{"file"} : std::vector<std::string>{});
    if (c.taken) {
      EXPECT_EQ(test::read_file(target), "old");
    }
  }
}

TEST(WriteFileTest, OfWritersRacingForOneNameExactlyOneCreatesItAndItHoldsThatOnesWholeContent) {
  constexpr int kWriters = 8;
  for (const WriteMode how : {WriteMode::create_only, WriteMode::exclusive}) {
    SCOPED_TRACE(static_cast<int>(how));
    test::TempDir dir;
    const std::string target = (dir / "claim").string();
    std::vector<std::string> contents;
    contents.reserve(kWriters);
    // Each writer has 256 KiB of a single letter, 'a' to 'h', so a file mixed from two writers or
    // cut short equals none of the contents.
    for (int i = 0; i < kWriters; ++i) contents.emplace_back(std::size_t{256} * 1024, static_cast<char>('a' + i));
    std::vector<std::string> outcomes(kWriters);
    // Holds each thread until all eight have arrived, so that the writes really overlap.
    std::latch start(kWriters);
    {
      // The threads are joined when this block ends, so the outcomes are complete before they are
      // read. No lock is needed, as each thread writes only its own element of a vector that is
      // already at full size.
      std::vector<std::jthread> writers;
      writers.reserve(kWriters);
      for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
          start.arrive_and_wait();
          outcomes[i] = write_outcome(write_file(target, contents[i], how, 0644));
        });
      }
    }
    const auto winner = std::find(outcomes.begin(), outcomes.end(), "written");
    ASSERT_NE(winner, outcomes.end());
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "written"), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), std::strerror(EEXIST)), kWriters - 1);
    // The winner's position in outcomes is also its position in contents; the assertion above
    // keeps an end iterator from being used as an index.
    EXPECT_EQ(test::read_file(target), contents[winner - outcomes.begin()]);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"claim"});
  }
}

TEST(WriteFileTest, CreateOnlySaysWhereTheFileSystemHasNoHardLinksAndExclusiveWorksThere) {
  // Only the link calls are refused here, while renameat2 stays allowed, unlike in the list of the
  // same name in the rename test. The create_only mode of write_file is thus expected to depend on
  // hard links.
  const std::vector<test::Refusal> neither = {{SCMP_SYS(link), EPERM}, {SCMP_SYS(linkat), EPERM}};
  test::TempDir dir;
  const std::string target = (dir / "id").string();
  const auto outcome = test::with_calls_refused(neither, [&] {
    const std::string refused = write_outcome(write_file(target, "mine", WriteMode::create_only, 0600));
    // Has to be read between the two writes: the exclusive write uses the same name and can only
    // succeed if the refused one left nothing there.
    const bool nothing_there = !fs::exists(target);
    return refused + (nothing_there ? ", nothing there; " : ", something there; ") +
           write_outcome(write_file(target, "mine", WriteMode::exclusive, 0600));
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "Operation not permitted, refused, nothing there; written");
  EXPECT_EQ(test::read_file(target), "mine");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"id"});
}

}  // namespace
}  // namespace qev
