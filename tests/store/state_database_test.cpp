#include "store/state_database.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"
#include "tests/updater/run_as_nobody.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Files in `folder` whose names begin with `prefix`.
std::vector<fs::path> named_like(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A connection's answer that proves the tables are there and writable.
void expect_usable(const std::string& path) {
  auto db = connect_state_database(path);
  ASSERT_TRUE(db) << db.error();
  (*db)->exec("INSERT INTO instances(id, started) VALUES('probe', 1)");
  EXPECT_EQ((*db)->execAndGet("SELECT count(*) FROM instances").getInt(), 1);
  EXPECT_EQ((*db)->execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST(StateDatabaseTest, IsMadePrivateWhereTheStateFolderSays) {
  test::TempDir dir;
  const std::optional<std::string> path = state_database_path((dir / "state").c_str(), "/home/nobody-here");
  ASSERT_EQ(path, (dir / "state/qev_encoder/qev_encoder.sqlite3").string());
  EXPECT_EQ(state_database_path("relative/state", "/home/u"), "/home/u/.local/state/qev_encoder/qev_encoder.sqlite3");
  EXPECT_EQ(state_database_path(nullptr, ""), std::nullopt);

  const StateOpening opening = prepare_state_database(*path);
  EXPECT_TRUE(opening.notices.empty());
  ASSERT_EQ(opening.path, path);
  EXPECT_EQ(mode_of(dir / "state/qev_encoder"), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);
  expect_usable(*path);
  // What another process left is kept as it is at the next start.
  EXPECT_TRUE(prepare_state_database(*path).notices.empty());
  auto db = connect_state_database(*path);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->execAndGet("SELECT id FROM instances").getString(), "probe");
}

// A file that is no database, and one whose pages were damaged: each is set
// aside whole under a name of its own, and a new database takes its place.
TEST(StateDatabaseTest, AnUnreadableFileIsSetAsideNeverOverAnEarlierOne) {
  test::TempDir dir;
  const std::string path = (dir / "qev_encoder/qev_encoder.sqlite3").string();
  ASSERT_TRUE(prepare_state_database(path).path);
  {
    auto db = connect_state_database(path);
    ASSERT_TRUE(db);
    (*db)->exec(
        "CREATE TABLE filler(text TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 2000) INSERT INTO filler SELECT printf('%0200d', i) FROM n; PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // Garbage over the middle pages, the header left intact.
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    constexpr std::streamoff kPage = 4096;
    file.seekp(kPage * 3);
    const std::string garbage(static_cast<std::size_t>(kPage * 20), '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const std::string damaged = read_file(path);
  const StateOpening first = prepare_state_database(path);
  ASSERT_EQ(first.path, path);
  ASSERT_EQ(first.notices.size(), 1u);
  std::vector<fs::path> aside = named_like(dir / "qev_encoder", "qev_encoder.sqlite3.unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), damaged);
  EXPECT_TRUE(first.notices[0].starts_with("⚠️ The saved queue could not be read (")) << first.notices[0];
  EXPECT_TRUE(first.notices[0].ends_with("): set aside as " + aside[0].string() + ".")) << first.notices[0];
  expect_usable(path);

  // Within the same second: the second one takes a name of its own.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a database at all, but a user's text\n";
  const StateOpening second = prepare_state_database(path);
  ASSERT_EQ(second.path, path);
  aside = named_like(dir / "qev_encoder", "qev_encoder.sqlite3.unreadable-");
  ASSERT_EQ(aside.size(), 2u);
  std::vector<std::string> kept;
  kept.reserve(aside.size());
  for (const fs::path& file : aside) kept.push_back(read_file(file));
  EXPECT_NE(std::find(kept.begin(), kept.end(), damaged), kept.end());
  EXPECT_NE(std::find(kept.begin(), kept.end(), "not a database at all, but a user's text\n"), kept.end());
  ASSERT_EQ(second.notices.size(), 1u);
  EXPECT_NE(second.notices[0].find("file is not a database"), std::string::npos) << second.notices[0];
  expect_usable(path);
}

// Something in the way of the folder or the file is said; nothing of it is
// touched and no database is used.
TEST(StateDatabaseTest, WhatStandsInTheWayIsSaidAndLeftAlone) {
  const struct {
    const char* name;
    const char* in_the_way;  // relative to the state folder; a folder when it ends in '/'
    const char* said;
  } cases[] = {
      {"a file where the folder goes", "qev_encoder", "qev_encoder"},
      {"a folder where the file goes", "qev_encoder/qev_encoder.sqlite3/", "something that is not a file has its name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string way = c.in_the_way;
    if (way.ends_with('/')) {
      fs::create_directories(dir / way);
      dir.write(way + "kept.txt", "mine");
    } else {
      dir.write(way, "mine");
    }
    const StateOpening opening = prepare_state_database((dir / "qev_encoder/qev_encoder.sqlite3").string());
    EXPECT_FALSE(opening.path);
    ASSERT_EQ(opening.notices.size(), 1u);
    EXPECT_TRUE(opening.notices[0].starts_with("⚠️ The queue and the records of finished files cannot be kept"))
        << opening.notices[0];
    EXPECT_NE(opening.notices[0].find(c.said), std::string::npos) << opening.notices[0];
    EXPECT_EQ(read_file(way.ends_with('/') ? dir / way / "kept.txt" : dir / way), "mine");
  }
}

// A database the user cannot read (mode 000; root reads anything, so the
// opening runs as "nobody") is set aside, never replaced.
TEST(StateDatabaseTest, ADatabaseTheUserCannotReadIsSetAsideNotReplaced) {
  const std::optional<test::Nobody> nobody = test::find_nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  test::TempDir dir;
  const fs::path folder = dir / "qev_encoder";
  const std::string path = (folder / "qev_encoder.sqlite3").string();
  ASSERT_TRUE(prepare_state_database(path).path);
  {
    auto db = connect_state_database(path);
    ASSERT_TRUE(db);
    (*db)->exec("INSERT INTO instances(id, started) VALUES('theirs', 7); PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_EQ(chown(path.c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  const std::optional<std::string> said = test::run_as_nobody([&] {
    const StateOpening opening = prepare_state_database(path);
    std::string out = opening.path ? "opened\n" : "not opened\n";
    for (const std::string& notice : opening.notices) out += notice + "\n";
    return out;
  });
  ASSERT_TRUE(said) << "the child did not run as nobody";
  const std::vector<fs::path> aside = named_like(folder, "qev_encoder.sqlite3.unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*said, "opened\n⚠️ The saved queue could not be read (Permission denied): set aside as " +
                       aside[0].string() + ".\n");
  // What it held is all there under its new name.
  ASSERT_EQ(chmod(aside[0].c_str(), 0600), 0);
  SQLite::Database kept(aside[0].string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(kept.execAndGet("SELECT id FROM instances").getString(), "theirs");
}

// A FUSE file system (as NFS and SMB) cannot share the write-ahead log's
// memory index between machines: there the rollback journal is used, and
// the database works as anywhere. bindfs mirrors a folder through FUSE.
TEST(StateDatabaseTest, OnAFuseFileSystemTheRollbackJournalIsUsed) {
  test::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "fuse");
  ProcessOptions mount;
  mount.argv = {"bindfs", (dir / "real").string(), (dir / "fuse").string()};
  const ProcessResult mounted = run_process(mount);
  if (!mounted.exited_with(0)) GTEST_SKIP() << "no FUSE mount here: " << mounted.err;
  struct Unmount {
    fs::path at;
    ~Unmount() {
      ProcessOptions unmount;
      unmount.argv = {"fusermount", "-u", at.string()};
      (void)run_process(unmount);
    }
  } unmount{dir / "fuse"};
  EXPECT_FALSE(folder_takes_write_ahead_log((dir / "fuse").string()));
  EXPECT_TRUE(folder_takes_write_ahead_log((dir / "real").string()));

  const std::string path = (dir / "fuse/qev_encoder/qev_encoder.sqlite3").string();
  const StateOpening opening = prepare_state_database(path);
  ASSERT_EQ(opening.path, path) << (opening.notices.empty() ? "" : opening.notices[0]);
  auto db = connect_state_database(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ((*db)->execAndGet("PRAGMA journal_mode").getString(), "delete");
  (*db)->exec("INSERT INTO instances(id, started) VALUES('on fuse', 1)");
  EXPECT_FALSE(fs::exists(dir / "real/qev_encoder/qev_encoder.sqlite3-wal"));
  SQLite::Database beneath((dir / "real/qev_encoder/qev_encoder.sqlite3").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(beneath.execAndGet("SELECT id FROM instances").getString(), "on fuse");
}

// The workers of a farm on one machine start together: each finds the
// database ready, whichever of them made it, and none says it cannot be kept.
TEST(StateDatabaseTest, ProcessesStartingAtOnceAllGetTheDatabase) {
  constexpr int kProcesses = 8;
  for (int round = 0; round < 5; ++round) {
    test::TempDir dir;
    const std::string path = (dir / "qev_encoder/qev_encoder.sqlite3").string();
    const auto answers = test::run_in_children(kProcesses, [&](int) {
      const StateOpening opening = prepare_state_database(path);
      std::string said = opening.path == path ? "" : "no database; ";
      for (const std::string& notice : opening.notices) said += notice;
      return said;
    });
    for (const auto& answer : answers) EXPECT_EQ(answer, "") << "round " << round;
    expect_usable(path);
  }
}

}  // namespace
}  // namespace qev
