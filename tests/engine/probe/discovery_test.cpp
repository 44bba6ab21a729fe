/*
 * Exercises the path from a folder on disk to the place of an output: which names count as videos,
 * which folders are passed by, what a walk returns and reports, when a source needs no encode, and
 * where its output goes. The name and path rules are tried on plain strings first, then through
 * discover_videos on real trees in temporary folders, where links, hidden folders and spellings of
 * the root come into play. What the walk leaves out is checked through the debug lines of a
 * recording reporter and the PassedOver counts.
 */
#include "engine/probe/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "settings/encoder_settings.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

// A candidate is a video whose name holds none of the skip words, so "sample_trailer.mp4" is a
// video but no candidate.
TEST(DiscoveryTest, VideosAndCandidatesByName) {
  const auto file_words = parse_word_list("sample, converted ,,", true);
  // Blanks around a word are trimmed and empty entries dropped. An empty word must not survive,
  // because it would be found in every name.
  EXPECT_EQ(file_words, (std::vector<std::string>{"sample", "converted"}));
  EXPECT_EQ(parse_word_list(" _Converted , -HD ", false), (std::vector<std::string>{"_Converted", "-HD"}));
  EXPECT_TRUE(parse_word_list(" , ", true).empty());

  const struct {
    const char* name;
    bool video;
    bool candidate;
  } cases[] = {
      {"Movie.MKV", true, true},           {"clip.webm", true, true},
      {"movie.mkv.part", false, false},    {"sample_trailer.mp4", true, false},
      {"clip_converted.mp4", true, false}, {"SAMPLE.mov", true, false},
      {"notes.txt", false, false},         {"mp4", false, false},
  };
  // The last extension decides, in either case: "Movie.MKV" counts and "movie.mkv.part" does not,
  // nor does a bare "mp4" without a dot. Skip words ignore case too, so "sample" rules out
  // "SAMPLE.mov".
  for (const auto& c : cases) {
    EXPECT_EQ(is_video(c.name), c.video) << c.name;
    EXPECT_EQ(is_candidate_file(c.name, file_words), c.candidate) << c.name;
  }
}

// Words and system folder names count anywhere in the path, unlike the leading dot of a hidden
// folder.
TEST(DiscoveryTest, FolderSkipRulesLookAtTheWholePath) {
  const std::vector<std::string> words{"converted"};
  const struct {
    const char* path;
    bool skip;
  } cases[] = {
      {"/home/u/videos", false},
      {"/home/u/videos/a_converted", true},
      {"/home/u/converted/videos/deeper", true},  // a word in a parent folder
      {"/mnt/C/Windows/stuff", true},
      {"/home/u/AppData/x", true},
      {"/mnt/d/$RECYCLE.BIN", true},
      {"/home/u/.cache", true},
      {"/home/u/.cache/clips", false},  // the hidden rule looks at the last component only
      {"/home/u/v.1/clips", false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_skip_folder(c.path, words), c.skip) << c.path;
  // System folders are skipped even with an empty word list.
  EXPECT_TRUE(should_skip_folder("/data/Program Files/x", {}));
}

TEST(DiscoveryTest, WalkFindsCandidatesTopDownWithoutFollowingFolderLinks) {
  test::TempDir dir;
  const std::string root = dir.str();
  dir.write("a.mp4", "");
  dir.write("notes.txt", "");
  dir.write("sample_a.mp4", "");
  dir.write("sub/b.mkv", "");
  dir.write("sub/deeper/c.MOV", "");
  dir.write("sub_converted/done.mp4", "");
  dir.write("sub_converted/inner/d.mp4",
            "");  // under a skipped folder, but judged by its own path... which holds "converted"
  // The hidden rule stops at this folder: e.mp4 is left out, but the walk goes on into "shown",
  // whose own name has no dot, and finds f.mp4.
  dir.write(".hidden/e.mp4", "");
  dir.write(".hidden/shown/f.mp4", "");
  fs::create_directories(dir / "elsewhere");
  dir.write("elsewhere/g.mp4", "");
  // Following this link would give g.mp4 a second time, under "sub". The link to a file below is
  // taken, under the link's own name.
  fs::create_directory_symlink(dir / "elsewhere", dir / "sub" / "link-to-folder");
  fs::create_symlink(dir / "a.mp4", dir / "sub" / "link-to-file.mp4");
  fs::create_directory(dir / "folder.mp4");  // a folder named like a video is not one

  test::RecordingReporter reporter;
  // Folder words come first, file words second: "sub_converted" falls to the first list and
  // "sample_a.mp4" to the second.
  const auto found = discover_videos(root, {"converted"}, {"sample", "converted"}, &reporter);

  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (const auto& f : found) paths.push_back(join_path(f.folder(), f.name));
  // The order among siblings in a directory is unspecified, so the set of paths is compared on a
  // sorted copy. The unsorted list is kept for the top-down check.
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{root + "/.hidden/shown/f.mp4", root + "/a.mp4", root + "/elsewhere/g.mp4",
                                              root + "/sub/b.mkv", root + "/sub/deeper/c.MOV",
                                              root + "/sub/link-to-file.mp4"}));

  // Top-down: a folder's files come before those of its subfolders.
  const auto position = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
  EXPECT_LT(position(root + "/a.mp4"), position(root + "/sub/b.mkv"));
  EXPECT_LT(position(root + "/sub/b.mkv"), position(root + "/sub/deeper/c.MOV"));
  EXPECT_EQ(found[static_cast<size_t>(position(root + "/sub/b.mkv"))].folder(), root + "/sub");

  EXPECT_TRUE(reporter.debug_contains("Skipping folder: " + root + "/.hidden"));
  // A skipped folder is still entered and its subfolders judged in turn, which is why the inner
  // one has a line of its own.
  EXPECT_TRUE(reporter.debug_contains("Skipping folder: " + root + "/sub_converted/inner"));
  const auto debug = reporter.debug_lines();
  // Whole lines are compared here, because a substring search for "/sub" would also match the line
  // for "/sub_converted".
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Skipping folder: " + root + "/sub"), 0);
  EXPECT_TRUE(reporter.debug_contains("Found 6 video files"));
  EXPECT_FALSE(reporter.debug_contains("Found 7 video files"));

  // A root that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(discover_videos(root + "/missing", {}, {}).empty());
  // A source root whose own path holds a skip word skips everything.
  EXPECT_TRUE(discover_videos(root, parse_word_list(fs::path(root).filename().string(), true), {}).empty());
}

// A camcorder card and its neighbours: what is taken, and what is passed over
// and counted, with the setting off and on.
TEST(DiscoveryTest, FilesPassedOverAreCountedByTypeAndBySkipWord) {
  test::TempDir dir;
  const std::string root = dir.str();
  // Four files end in .mts in either case outside the skipped folder, sample_card.mts among them.
  // The one inside skipped_converted is counted nowhere.
  for (const char* name :
       {"a.mp4", "sub/b.MTS", "sub/c.mts", "d.wmv", "e.3gp", "f.ogv", "g.mxf", "h.mts", "sample_clip.mp4",
        "sample_card.mts", "notes.srt", "cover.jpg", "film.nfo", "skipped_converted/i.mts"}) {
    dir.write(name, "");
  }
  const struct {
    bool more_types;
    std::vector<std::string> taken;
    std::map<std::string, int, std::less<>> by_extension;
    // With the setting off, sample_card.mts counts by its type and just sample_clip.mp4 by the
    // word. With it on, .mts is a type to take, so the word is what rules the card out and the
    // count goes from 1 to 2.
    int by_skip_word;
    std::vector<std::string> lines;
  } cases[] = {
      {false,
       {"a.mp4"},
       {{".mts", 4}, {".wmv", 1}, {".3gp", 1}, {".ogv", 1}, {".mxf", 1}},
       1,
       {"ℹ️ Passed over 8 file(s) of video types this run does not take: .mts 4, .3gp 1, .mxf 1, .ogv 1, .wmv 1.",
        "ℹ️ Passed over 1 file(s) named by the skip words."}},
      {true,
       {"a.mp4", "b.MTS", "c.mts", "d.wmv", "e.3gp", "f.ogv", "g.mxf", "h.mts"},
       {},
       2,
       {"ℹ️ Passed over 2 file(s) named by the skip words."}},
  };
  for (const auto& c : cases) {
    test::RecordingReporter reporter;
    PassedOver passed;
    const auto found = discover_videos(root, {"converted"}, {"sample"}, &reporter, c.more_types, &passed);
    std::vector<std::string> taken;
    taken.reserve(found.size());
    for (const FoundVideo& video : found) taken.push_back(video.name);
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, c.taken) << c.more_types;
    EXPECT_EQ(passed.by_extension, c.by_extension) << c.more_types;
    EXPECT_EQ(passed.by_skip_word, c.by_skip_word) << c.more_types;
    EXPECT_EQ(passed_over_lines(passed), c.lines) << c.more_types;
    // Each one is named in the debug log; the notes and pictures are not.
    EXPECT_EQ(passed.paths.size(), static_cast<std::size_t>(c.more_types ? 2 : 9));
    // 8 by type and 1 by word make the 9 paths with the setting off; with it on, the 2 named by
    // the word remain.
    const std::vector<std::string> debug = reporter.debug_lines();
    for (const std::string& path : passed.paths) {
      EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [&](const std::string& line) {
        return line.starts_with("Passed over: " + path + " (");
      })) << path;
    }
    for (const char* other : {"notes.srt", "cover.jpg", "film.nfo", "i.mts"}) {
      for (const std::string& line : debug) EXPECT_EQ(line.find(other), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(passed_over_lines(PassedOver{}).empty());
  // Ties go by extension, whatever order they were met in.
  PassedOver tied;
  // The highest count leads, so .ts with 5 comes before the two types with 2, and the total is 5 +
  // 2 + 2 = 9.
  tied.by_extension = {{".wmv", 2}, {".3gp", 2}, {".ts", 5}};
  EXPECT_EQ(passed_over_lines(tied),
            std::vector<std::string>{"ℹ️ Passed over 9 file(s) of video types this run does "
                                     "not take: .ts 5, .3gp 2, .wmv 2."});
  // These types count as videos just when the second argument asks for more types.
  for (const char* name : {"x.m2ts", "x.M4V", "x.mpg", "x.mpeg", "x.vob", "x.asf", "x.ts"}) {
    EXPECT_FALSE(is_video(name)) << name;
    EXPECT_TRUE(is_video(name, true)) << name;
  }
  EXPECT_FALSE(is_video("x.srt", true));
}

// Runs the rest of a test in another working folder.
class WorkingFolder {
 public:
  // before_ is read in the initializer list, ahead of the change in the body; the other way round
  // the old folder would be lost. The working folder belongs to the whole process, so relative
  // paths everywhere follow it.
  explicit WorkingFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
  // Runs on every way out of the scope, so a failed assertion cannot leave later tests in a folder
  // that is about to be removed.
  ~WorkingFolder() { fs::current_path(before_); }
  // A copy would set the folder back a second time, perhaps in the middle of another scope.
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  // An absolute path, so it still names the same place after the change.
  fs::path before_;
};

TEST(DiscoveryTest, TheNamedFolderIsWalkedWhateverItsNameAndHiddenFoldersUnderItAreNot) {
  test::TempDir dir;
  dir.write(".videos/a.mp4", "");
  dir.write(".videos/.cache/hidden.mp4", "");
  dir.write(".videos/sub/b.mp4", "");
  const std::string named = (dir / ".videos").string();
  const auto names = [](const std::vector<FoundVideo>& found) {
    std::vector<std::string> all;
    all.reserve(found.size());
    for (const FoundVideo& video : found) all.push_back(video.name);
    std::sort(all.begin(), all.end());
    return all;
  };
  const std::vector<std::string> both{"a.mp4", "b.mp4"};
  // Five spellings of one folder. The last component is ".videos", empty, "." or "..", and none of
  // them may trigger the hidden rule for the root itself.
  for (const std::string& root : {named, named + "/", named + "/.", named + "/./", named + "/sub/.."}) {
    test::RecordingReporter reporter;
    EXPECT_EQ(names(discover_videos(root, {"converted"}, {}, &reporter)), both) << root;
    // The log joins names to the root as the caller spelled it, without normalizing it first.
    EXPECT_TRUE(reporter.debug_contains("Skipping folder: " + join_path(root, ".cache"))) << root;
  }
  {
    // From inside "sub", "." holds b.mp4 alone and ".." is ".videos" with both files. The block
    // ends the stay before the temporary folder is removed.
    const WorkingFolder here(dir / ".videos" / "sub");
    EXPECT_EQ(names(discover_videos(".", {}, {})), std::vector<std::string>{"b.mp4"});
    EXPECT_EQ(names(discover_videos("./", {}, {})), std::vector<std::string>{"b.mp4"});
    EXPECT_EQ(names(discover_videos("..", {}, {})), both);
  }
  // Skip words still count along the named folder's whole path.
  EXPECT_TRUE(discover_videos(named, {"videos"}, {}).empty());
  // The word is found within ".videos", and a trailing "/." does not hide it.
  EXPECT_TRUE(discover_videos(named + "/.", {"videos"}, {}).empty());
}

// The three flags of SkipConditions ask, in order, for HEVC, a low bit rate and an unchanged size.
// With none set nothing is skipped; with several, one that fails is enough to encode: the HEVC
// source at 4,000,000 bit/s is not low, so {true, true, false} does not skip it.
TEST(DiscoveryTest, SkipConditionsMustAllHold) {
  const ProbeInfo hevc_1080{"hevc", 1920, 1080, 4000000, "matroska,webm", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  const ProbeInfo h264_720_low{"h264", 1280, 720, 900000, "mov,mp4,m4a,3gp,3g2,mj2", {}, {}, {}, {}, {}, {}, {},
                               {},     {},   {},  {}};
  // Zeros stand for values the probe could not tell. An unknown bit rate counts as low, but an
  // unknown size matches no target, not even "Original".
  const ProbeInfo no_bitrate_no_size{"h264", 0, 0, 0, "h264", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  const struct {
    const char* name;
    ProbeInfo probe;
    const char* target;
    SkipConditions when;
    bool skip;
  } cases[] = {
      {"no condition", hevc_1080, "Original", {}, false},
      {"hevc", hevc_1080, "Original", {true, false, false}, true},
      {"not hevc", h264_720_low, "Original", {true, false, false}, false},
      {"low bit rate", h264_720_low, "Original", {false, true, false}, true},
      {"unknown bit rate counts as low", no_bitrate_no_size, "Original", {false, true, false}, true},
      {"same size, Original", hevc_1080, "Original", {false, false, true}, true},
      {"same size, named", hevc_1080, "1920x1080", {false, false, true}, true},
      {"other size", h264_720_low, "1920x1080", {false, false, true}, false},
      {"unknown size never matches", no_bitrate_no_size, "Original", {false, false, true}, false},
      {"all must hold", hevc_1080, "Original", {true, true, false}, false},
      {"all hold", hevc_1080, "Original", {true, false, true}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_skip_encoding(c.probe, unless_original(c.target), c.when), c.skip) << c.name;
  }
}

// PlacementSettings holds, in order, whether the folder gets a suffix, that suffix, whether the
// file gets one, that suffix, and the container. A destination takes the place of the sibling
// folder.
TEST(DiscoveryTest, OutputPlacement) {
  test::TempDir dir;
  const std::string v = (dir / "v").string();
  // No "v/a/b" is made, so the case with ".." passes only if the path is worked out as text,
  // without asking the file system.
  fs::create_directories(dir / "v" / "a");
  const struct {
    const char* name;
    std::string folder;
    std::string dest;
    PlacementSettings settings;
    std::string expected;
  } cases[] = {
      {"sibling folder", v + "/a", "", {}, v + "/a_converted/clip.mp4"},
      {"trailing slash", v + "/a/", "", {}, v + "/a_converted/clip.mp4"},
      {"the folder named with \".\"", v + "/a/.", "", {}, v + "/a_converted/clip.mp4"},
      {"the folder named with \"..\"", v + "/a/b/..", "", {}, v + "/a_converted/clip.mp4"},
      {"blank suffix falls back", v + "/a", "", {true, "  ", false, "", "mkv"}, v + "/a_converted/clip.mkv"},
      {"own suffix and file suffix", v + "/a", "", {true, " _small ", true, "-x", "webm"}, v + "/a_small/clip-x.webm"},
      {"empty file suffix falls back", v + "/a", "", {false, "", true, "", "mp4"}, v + "/a/clip_converted.mp4"},
      {"destination", v + "/a", (dir / "out/../dest").string(), {}, (dir / "dest/clip.mp4").string()},
      {"in place", v + "/a", "", {false, "", false, "", "mp4"}, v + "/a/clip.mp4"},
  };
  for (const auto& c : cases) {
    const OutputPlacement placed = place_output(c.folder, "clip.mov", c.dest, c.settings).value();
    EXPECT_EQ(placed.path, c.expected) << c.name;
    // Just "v/a" was made beforehand, so place_output has to create the other folders itself.
    EXPECT_TRUE(fs::is_directory(placed.folder)) << c.name;
  }
  // The source itself as output: it exists, so the caller never encodes over it.
  dir.write("v/a/movie.mp4", "source");
  EXPECT_TRUE(fs::exists(place_output(v + "/a", "movie.mp4", "", {false, "", false, "", "mp4"}).value().path));

  // Two sources of one name with one destination: the second finds the first's output.
  const std::string dest = (dir / "one").string();
  dir.write("one/clip.mp4", "first output");
  // The taken name comes back unchanged, with no number added and no error. Noticing that the file
  // exists is left to the caller.
  EXPECT_EQ(place_output(v + "/b", "clip.mkv", dest, {}).value().path, dest + "/clip.mp4");

  dir.write("blocker", "a file where a folder should go");
  // No folder can be made below a regular file, and that comes back as an error in the result.
  EXPECT_FALSE(place_output(v + "/a", "clip.mov", (dir / "blocker" / "x").string(), {}));
}

}  // namespace
}  // namespace qev
