#include "engine/steps/partial_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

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
    std::string error;
    ASSERT_TRUE(partials.back()->create(error)) << error;
    const std::string temporary = fs::path(partials.back()->path()).filename().string();
    EXPECT_LE(temporary.size(), 255U);
    EXPECT_TRUE(temporary.ends_with(".mp4")) << temporary;
    EXPECT_TRUE(fs::exists(partials.back()->path()));
    temporaries.push_back(temporary);
  }
  // The cut stems are the same; the hashes of the whole names are not.
  EXPECT_NE(partial_name_prefix(first, 255), partial_name_prefix(second, 255));
  for (const std::string& temporary : temporaries) {
    const std::string cut = temporary.substr(0, temporary.find(".partial-"));
    EXPECT_EQ(cut, stem.substr(0, cut.size()));
    EXPECT_TRUE(cut.size() % 2 == 0) << "a character was cut in half";
  }

  // A short name keeps its stem whole.
  EXPECT_TRUE(partial_name_prefix("clip.mkv", 255).starts_with("clip.partial-"));

  // Committed, a temporary file takes the output's name; dropped, it is gone.
  std::string error;
  ASSERT_TRUE(partials[0]->commit(error, timespec{1000000000, 0})) << error;
  struct stat info {};
  ASSERT_EQ(stat((dir / first).c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
  partials.clear();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{first}));
}

TEST(PartialOutputTest, OnlyUnheldFilesOfTheOutputsOwnPatternAreStale) {
  test::TempDir dir;
  const std::string output = (dir / "movie.mp4").string();
  const std::string prefix = partial_name_prefix("movie.mp4", 255);
  const auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "half an encode"; };
  touch(prefix + "0123abcd.mp4");       // left by a killed encode
  touch("movie.partial-89abcdef.mp4");  // the form of earlier versions
  touch("movie.partial-mine.mp4");      // a user's file
  touch(prefix + "0123abcd.mkv");       // another output's
  touch("other.partial-89abcdef.mp4");  // another output's
  touch(prefix + "0123abcde.mp4");      // not exactly the pattern
  touch("movie.mp4.partial-89abcdef");  // not exactly the pattern

  // A running encode of the same output holds its file.
  PartialOutput running(output);
  std::string error;
  ASSERT_TRUE(running.create(error)) << error;

  const auto removed = remove_stale_partials(output);
  std::vector<std::string> removed_names;
  removed_names.reserve(removed.size());
  for (const auto& path : removed) removed_names.push_back(fs::path(path).filename().string());
  std::sort(removed_names.begin(), removed_names.end());
  EXPECT_EQ(removed_names, (std::vector<std::string>{"movie.partial-89abcdef.mp4", prefix + "0123abcd.mp4"}));
  EXPECT_TRUE(fs::exists(running.path()));
  EXPECT_TRUE(fs::exists(dir / "movie.partial-mine.mp4"));
  EXPECT_TRUE(fs::exists(dir / (prefix + "0123abcd.mkv")));
  EXPECT_TRUE(fs::exists(dir / "other.partial-89abcdef.mp4"));
  EXPECT_TRUE(fs::exists(dir / (prefix + "0123abcde.mp4")));
  EXPECT_TRUE(fs::exists(dir / "movie.mp4.partial-89abcdef"));
}

}  // namespace
}  // namespace qev
