/*
 * Checks how dropped items become local paths: first one item at a time through
 * local_path_of_dropped, then a whole drop that sort_dropped splits into folders, files and
 * others. The first test works on text alone, so its paths need not exist. The second builds a
 * real folder, since the sorting depends on what each name is on disk.
 */
#include "base/dropped_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

TEST(DroppedPathsTest, ItemsNameLocalPathsOrNothing) {
  // A bare absolute path is taken literally, while a file: item has its escapes decoded and its
  // query and fragment cut off. A host other than localhost, a relative path, a missing path or an
  // escaped NUL byte gives nothing.
  const struct {
    std::string item;
    std::optional<std::string> path;
  } cases[] = {
      {"/v/a b {c} [d] $e \\f\ng.mp4", "/v/a b {c} [d] $e \\f\ng.mp4"},  // a path stays as it is, escapes and all
      {"/v/100%25.mp4", "/v/100%25.mp4"},
      {"file:///v/a%20b%7Bc%7D%5Bd%5D$e%5Cf%0Ag%C3%A9.mp4", "/v/a b{c}[d]$e\\f\ng\xC3\xA9.mp4"},
      {"file://localhost/v/a.mkv", "/v/a.mkv"},
      {"FILE://LocalHost/v/a.mkv", "/v/a.mkv"},
      {"file:/v/a.mkv", "/v/a.mkv"},
      {"file:///v/a.mp4?query#part", "/v/a.mp4"},
      {"file:///v/%zz%4", "/v/%zz%4"},  // no escapes: the text itself
      {"file:///v/a%00b.mp4", std::nullopt},
      {"file://server/share/a.mkv", std::nullopt},
      {"file://localhostx/a.mkv", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file:", std::nullopt},
      {"file:v/a.mkv", std::nullopt},
      {"https://example.com/a.mp4", std::nullopt},
      {"smb://host/share/a.mp4", std::nullopt},
      {"v/a.mp4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path_of_dropped(c.item), c.path) << c.item;
}

TEST(DroppedPathsTest, ADropIsSortedIntoFoldersFilesAndTheRestInItsOrder) {
  const test::TempDir dir;
  const std::string d = dir.str();
  dir.write("b.mp4", "x");
  dir.write("a folder/x.mp4", "x");
  dir.write("notes.txt", "x");
  fs::create_directories(dir / "second");
  fs::create_directory_symlink(dir / "second", dir / "link to second");
  // The pipe exists and is named like a video, yet it is neither a folder nor a regular file, so
  // it belongs with the others.
  ASSERT_EQ(::mkfifo((d + "/pipe.mp4").c_str(), 0600), 0);
  // Named with the bytes of "é" and of "Ã©": tkdnd hands the first over as
  // "Ã©", the second as "Ã\u0083Â©"; "Ã©" as given also names a file.
  dir.write("\xC3\xA9t\xC3\xA9.mp4", "x");
  dir.write("\xC3\x83\xC2\xA9.mp4", "x");

  const DroppedPaths sorted = sort_dropped({
      d + "/b.mp4", "file://" + d + "/a%20folder", d + "/missing.mp4", d + "/notes.txt", d + "/link to second",
      d + "/pipe.mp4", "https://example.com/c.mp4", d + "/\xC3\x83\xC2\xA9t\xC3\x83\xC2\xA9.mp4",
      d + "/\xC3\x83\xC2\xA9.mp4", d + "/\xC3\x83\xC2\x83\xC3\x82\xC2\xA9.mp4",
      d + "/\xC3\x83\xC2\xA9x.mp4",  // neither form names anything
  });
  EXPECT_EQ(sorted.folders, (std::vector<std::string>{d + "/a folder", d + "/link to second"}));
  // The last two entries are one file, reached by its name as given and by undoing the doubled
  // encoding; the repeat is kept.
  EXPECT_EQ(sorted.files, (std::vector<std::string>{d + "/b.mp4", d + "/notes.txt", d + "/\xC3\xA9t\xC3\xA9.mp4",
                                                    d + "/\xC3\x83\xC2\xA9.mp4", d + "/\xC3\x83\xC2\xA9.mp4"}));
  EXPECT_EQ(sorted.others, (std::vector<std::string>{d + "/missing.mp4", d + "/pipe.mp4", "https://example.com/c.mp4",
                                                     d + "/\xC3\x83\xC2\xA9x.mp4"}));
}

}  // namespace
}  // namespace qev
