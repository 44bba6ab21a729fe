/*
 * Exercises the start-up lookups: the folder the program's executable lies in, the version text
 * kept beside it, and the tools expected there. The first test asks about the running test binary
 * itself; the others build their files, folders and links in temporary folders. A failed lookup
 * shows in one of two ways: the folder lookup gives an error, while the version falls back to the
 * text "Unknown".
 */
#include "app/app_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file_ops.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

TEST(AppPathsTest, TheApplicationDirectoryIsTheExecutablesFolderNotTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is put back before the check, and a
  // failed check cannot leave later tests running in "/".
  const fs::path before = fs::current_path();
  fs::current_path("/");
  const std::string dir = get_app_dir().value();
  fs::current_path(before);
  EXPECT_EQ(dir, fs::canonical("/proc/self/exe").parent_path().string());
}

TEST(AppPathsTest, AnUnreadableExecutablePathIsAnErrorNotTheWorkingDirectory) {
  test::TempDir dir;
  // The link's target is the relative text "relative/program". It names no absolute folder, so it
  // has to be refused as much as a link that is missing.
  fs::create_symlink("relative/program", dir / "relative-link");
  for (const std::string& link : {(dir / "missing").string(), (dir / "relative-link").string()}) {
    EXPECT_FALSE(get_app_dir(link.c_str())) << link;
  }
}

TEST(AppPathsTest, VersionFileCases) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    std::string expected;
  } cases[] = {
      {"plain with line feed", "2.0.1\n", "2.0.1"},
      {"surrounding blanks", "  1.4.2 \r\n\n", "1.4.2"},
      {"missing", std::nullopt, "Unknown"},
      {"empty", "", ""},
      {"only white space", " \n", ""},
      {"not text",
       std::string("\x7f"
                   "ELF\x02\x01\x00\xff",
                   8),
       "Unknown"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // An absent optional leaves the folder without the file and gives "Unknown"; an empty string
    // writes a file of no bytes and gives "".
    if (c.content) dir.write(kVersionFileName, *c.content);
    EXPECT_EQ(load_version(dir.str()), c.expected) << c.name;
  }
  test::TempDir dir;
  fs::create_directory(dir / kVersionFileName);  // a folder in its place cannot be read
  EXPECT_EQ(load_version(dir.str()), "Unknown");
}

TEST(AppPathsTest, FfprobeMustBeAnExecutableRegularFileOrALinkToOne) {
  test::TempDir dir;
  const auto exec = test::write_script(dir, "tool", "exit 0");
  const auto plain = dir.write("plain", "not a program");
  fs::create_directory(dir / "folder");
  fs::create_symlink(exec, dir / "link-to-tool");
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "folder", dir / "link-to-folder");

  EXPECT_TRUE(is_executable_file(exec.string()));
  EXPECT_TRUE(is_executable_file((dir / "link-to-tool").string()));
  EXPECT_FALSE(is_executable_file(plain.string()));
  EXPECT_FALSE(is_executable_file((dir / "folder").string()));
  EXPECT_FALSE(is_executable_file((dir / "dangling").string()));
  EXPECT_FALSE(is_executable_file((dir / "link-to-folder").string()));
  EXPECT_FALSE(is_executable_file((dir / "missing").string()));

  // Neither tool exists in this folder, so the paths are made by joining names, without a look at
  // the disk.
  const AppPaths paths = AppPaths::in(dir.str());
  EXPECT_EQ(paths.ffprobe_path, (dir / "ffprobe").string());
  EXPECT_EQ(paths.ffmpeg_path, (dir / "ffmpeg").string());
}

}  // namespace
}  // namespace qev
