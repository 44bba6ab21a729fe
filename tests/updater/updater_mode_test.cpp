/*
 * Checks how the updater decides between its portable and Debian modes, which paths and addresses
 * follow from that choice, and how it reads the installed version. The mode and path tests pass
 * plain strings and compare results, except one that builds real folders and a symbolic link
 * because resolving links needs a file system. The version tests write real files into temporary
 * folders, since what counts there is how opening and reading turn out. Tests share no state, so
 * they can run in any order.
 */
#include "updater/updater_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/updater/run_as_nobody.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Two independent rules make a copy portable: its path begins with the home path, or contains
// QEV_Encoder_Portable at any depth. The match is case-sensitive text, so
// /srv/QEV_Encoder_Portable_old counts too, while /home/use is shorter than /home/user and fails
// the prefix rule.
TEST(UpdaterModeTest, PortableWhenBelowHomeOrNamedSoAnywhere) {
  struct Case {
    std::string updater;
    bool portable;
  };
  const Case cases[] = {
      {"/home/user/apps/QEV_Encoder_Updater", true},
      {"/opt/qev_encoder/QEV_Encoder_Updater", false},
      {"/media/usb/QEV_Encoder_Portable/QEV_Encoder_Updater", true},
      {"/home/user2/QEV_Encoder_Updater", true},  // a plain text prefix, not a folder boundary
      {"/usr/bin/qev_encoder_updater", false},
      {"/home/use/QEV_Encoder_Updater", false},
      {"/srv/QEV_Encoder_Portable_old/QEV_Encoder_Updater", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updater);
    EXPECT_EQ(is_portable(c.updater, "/home/user"), c.portable);
  }
  // Without a home folder only the name can make it portable.
  EXPECT_FALSE(is_portable("/opt/qev_encoder/QEV_Encoder_Updater", ""));
  EXPECT_TRUE(is_portable("/opt/QEV_Encoder_Portable/QEV_Encoder_Updater", ""));
}

// The link makes home/user and disk/home/user the same folder under two spellings. Comparing the
// raw text would miss the match, as neither spelling is a prefix of the other, so links must be
// resolved on both sides. Only the folders exist here, not the updater files, so the answer must
// not depend on the program being present.
TEST(UpdaterModeTest, AHomeReachedThroughALinkStillHoldsItsPortableCopies) {
  TempDir dir;
  fs::create_directories(dir / "disk/home/user/apps");
  // Exists on disk so that the negative case fails for lying outside home, not for being a missing
  // folder.
  fs::create_directories(dir / "opt/qev_encoder");
  fs::create_directory_symlink(dir / "disk/home", dir / "home");
  const std::string linked_home = (dir / "home/user").string();
  const std::string real_home = (dir / "disk/home/user").string();
  struct Case {
    std::string updater;
    std::string home;
    bool portable;
  };
  const Case cases[] = {
      // The updater's own path comes with its links resolved, HOME often not.
      {real_home + "/apps/QEV_Encoder_Updater", linked_home, true},
      {linked_home + "/apps/QEV_Encoder_Updater", real_home, true},
      {real_home + "/apps/QEV_Encoder_Updater", linked_home + "/", true},
      {(dir / "opt/qev_encoder/QEV_Encoder_Updater").string(), linked_home, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_portable(c.updater, c.home), c.portable) << c.updater << " with home " << c.home;
  }
}

TEST(UpdaterModeTest, EachModeHasItsOwnPlacesAndAddresses) {
  const ServiceSettings service{"https://updates.example.org", ""};
  const UpdaterPaths portable = UpdaterPaths::for_mode(UpdaterMode::Portable, service, "/home/user/QEV", "/home/user");
  EXPECT_EQ(portable.mode, UpdaterMode::Portable);
  EXPECT_EQ(portable.working_dir, "/home/user/QEV");
  EXPECT_EQ(portable.home, "/home/user");
  EXPECT_EQ(portable.remote_version_url, "https://updates.example.org/latest/linux/current_version.txt");
  EXPECT_EQ(portable.local_version_file, "/home/user/QEV/current_version.txt");
  EXPECT_EQ(portable.downloaded_file, "/home/user/QEV/QEVEncoderPortable_Update.zip");
  EXPECT_EQ(portable.launch_path, "/home/user/QEV/QEV_Encoder_Portable");
  EXPECT_EQ(portable.updated_program, "/home/user/QEV/QEV_Encoder_Portable");
  EXPECT_EQ(portable.download_url("2.1"),
            "https://updates.example.org/latest/linux/portable/QEVEncoderPortable_2.1.zip");

  // Unlike in portable mode, the places are split: the download goes to the working folder, the
  // version file and updated program hang off home, and the launch path is fixed whatever folders
  // are passed in.
  const UpdaterPaths debian = UpdaterPaths::for_mode(UpdaterMode::Debian, service, "/tmp/work", "/home/user");
  EXPECT_EQ(debian.mode, UpdaterMode::Debian);
  EXPECT_EQ(debian.remote_version_url, "https://updates.example.org/latest/linux/current_version.txt");
  EXPECT_EQ(debian.local_version_file, "/home/user/.qev_encoder_version");
  EXPECT_EQ(debian.downloaded_file, "/tmp/work/QEVEncoder_DEB_Update.deb");
  EXPECT_EQ(debian.launch_path, "/usr/bin/qev_encoder");
  EXPECT_EQ(debian.updated_program, "/home/user/QEV_Encoder/QEV_Encoder_Portable");
  EXPECT_EQ(debian.download_url("2.1"), "https://updates.example.org/latest/linux/installer/QEVEncoder_DEB_2.1.zip");

  // The version goes into the address as it came.
  EXPECT_EQ(debian.download_url("3.0-rc 1"),
            "https://updates.example.org/latest/linux/installer/QEVEncoder_DEB_3.0-rc 1.zip");
}

// Joining must add a slash only where none is there: "/" plus the program name gives
// /QEV_Encoder_Portable, not a path with two leading slashes. The home folder needs the same care
// as the working folder.
TEST(UpdaterModeTest, FolderGivenWithTrailingSlashOrAsRootGetsOneSlash) {
  const ServiceSettings service{"https://u.example", ""};
  EXPECT_EQ(UpdaterPaths::for_mode(UpdaterMode::Portable, service, "/", "/root").launch_path, "/QEV_Encoder_Portable");
  EXPECT_EQ(UpdaterPaths::for_mode(UpdaterMode::Portable, service, "/home/u/QEV/", "/home/u").local_version_file,
            "/home/u/QEV/current_version.txt");
  EXPECT_EQ(UpdaterPaths::for_mode(UpdaterMode::Debian, service, "/w", "/home/u/").updated_program,
            "/home/u/QEV_Encoder/QEV_Encoder_Portable");
}

// An empty file gives an empty version, whereas "0" stands for a file that can't be read as text.
// Callers can therefore tell the two apart.
TEST(UpdaterModeTest, LocalVersionIsTheTrimmedTextOrZeroWhenUnreadable) {
  enum class Kind { kContent, kMissing, kFolder, kFifo };
  // The name only labels failures; content is used for kContent alone.
  struct Case {
    std::string name;
    Kind kind;
    std::string content;
    std::string version;
  };
  const Case cases[] = {
      {"plain", Kind::kContent, "1.9", "1.9"},
      {"white space around", Kind::kContent, " \t1.10\r\n\n", "1.10"},
      {"inner blank kept", Kind::kContent, "1.2 beta\n", "1.2 beta"},
      {"empty", Kind::kContent, "", ""},
      {"not UTF-8", Kind::kContent, "1.\xff\xfe", "0"},
      {"NUL byte", Kind::kContent, std::string("1.0\0x", 5), "0"},
      {"missing", Kind::kMissing, "", "0"},
      {"a folder", Kind::kFolder, "", "0"},
      {"a FIFO nobody writes to", Kind::kFifo, "", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, because they all use the same file name and a leftover would
    // change the next result.
    TempDir dir;
    const fs::path file = dir / "current_version.txt";
    if (c.kind == Kind::kContent) dir.write("current_version.txt", c.content);
    if (c.kind == Kind::kFolder) fs::create_directory(file);
    if (c.kind == Kind::kFifo) {
      // Stops the test if the FIFO can't be made, as the missing file would also give "0" and pass
      // unnoticed. A plain blocking open for reading would wait here for a writer, so a regression
      // shows up as a hang.
      ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
    }
    EXPECT_EQ(read_local_version(file.string()), c.version);
  }
}

TEST(UpdaterModeTest, LocalVersionWithoutReadPermissionIsZero) {
  // Root ignores read permission bits, so the read has to happen as another user.
  if (!test::find_nobody()) GTEST_SKIP() << "needs root to read as the user nobody";
  TempDir dir;
  // Others need the execute bit on the folder to reach files inside it; without it both reads
  // would fail.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string readable = dir.write("readable.txt", "1.9").string();
  const std::string forbidden = dir.write("current_version.txt", "1.9").string();
  fs::permissions(readable, fs::perms::owner_read | fs::perms::others_read);
  fs::permissions(forbidden, fs::perms::owner_read | fs::perms::owner_write);
  const auto seen =
      test::run_as_nobody([&] { return read_local_version(readable) + " " + read_local_version(forbidden); });
  ASSERT_TRUE(seen.has_value());
  // The readable file is the control: its 1.9 shows that the folder was reachable and that the 0
  // comes from the second file's mode.
  EXPECT_EQ(*seen, "1.9 0");
}

}  // namespace
}  // namespace qev
