/*
 * Runs the suffix cleanup on real temporary trees and checks both what is left on disk and the
 * exact lines reported. A test builds entries under the chosen folder, runs one pass or the whole
 * cleanup with a recording reporter, then compares tree_of() and the recorded lines with expected
 * text. Where several failures come from entries of one folder, the debug lines are sorted first,
 * because the file system decides the listing order. Three tests need more than that: one runs the
 * cleanup in a child whose kernel refuses calls, one holds a rename open on the worker through
 * shared atomics, and one forks a child that gives up root. List parsing and the request read from
 * settings are checked without touching the disk.
 */
#include "ui/cleanup.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/recording_reporter.h"
#include "tests/support/refused_calls.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

// Every entry below `root`, sorted, links not followed: folders end in "/",
// links show their target after " -> ", files their content after " = ".
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> entries;
  // A default-constructed iterator is the end marker. With no options given, the walk does not
  // descend into links to folders, so a linked tree adds one entry and not its contents.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    // The link check has to come first: is_directory() follows links, so a link to a folder would
    // print as a folder, and a dangling one would reach read_file().
    if (it->is_symlink()) {
      entries.push_back(relative + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      entries.push_back(relative + "/");
    } else {
      entries.push_back(relative + " = " + test::read_file(it->path()));
    }
  }
  // Plain byte order, which the expected lists must follow: capitals come before "_", "_" before
  // small letters, and "/" before "_". So "Empty/" stands before "Empty_converted/", and
  // "_converted" before "sub/".
  std::sort(entries.begin(), entries.end());
  return entries;
}

using Lines = std::vector<std::string>;

// Googletest builds a new fixture object for each test, so every test has its own temporary folder
// and an empty reporter. The chosen folder inside it does not exist until file() or folder() makes
// it.
class CleanupTest : public ::testing::Test {
 protected:
  // The chosen folder; its own name ends in a suffix, and must keep it.
  fs::path root() const { return dir_ / "picked_converted"; }
  // The full path as text, in the form the reported lines show it.
  std::string at(const std::string& relative) const { return (root() / relative).string(); }
  // Without content the file holds its own original relative path, so tree_of() still tells where
  // a renamed file came from: "sub/clip.mp4 = sub/clip_converted.mp4". For the same reason an
  // empty file cannot be made this way.
  void file(const std::string& relative, const std::string& content = "") const {
    dir_.write("picked_converted/" + relative, content.empty() ? relative : content);
  }
  // Makes missing parents too; folder("") makes just the chosen folder.
  void folder(const std::string& relative) const { fs::create_directories(root() / relative); }

  test::TempDir dir_;
  test::RecordingReporter reporter_;
};

TEST(SuffixListTest, PiecesAreStrippedAndEmptyOnesDroppedAndTheListPrintsLikeAListLiteral) {
  // Parsing trims blanks, tabs and newlines around a piece but keeps a space inside it, and keeps
  // order, duplicates and case. Printing uses single quotes, changes to double quotes when the
  // text holds only a single quote, and escapes the single quote when it holds both kinds; a
  // backslash is doubled.
  const struct {
    const char* text;
    Lines suffixes;
    const char* printed;
  } cases[] = {
      {" _converted ,  , _x265 ,", {"_converted", "_x265"}, "['_converted', '_x265']"},
      {"_converted", {"_converted"}, "['_converted']"},
      {"", {}, "[]"},
      {" , ,\t,", {}, "[]"},
      {"_b,_a,_b,_B", {"_b", "_a", "_b", "_B"}, "['_b', '_a', '_b', '_B']"},
      {"\t_x\n, in side ", {"_x", "in side"}, "['_x', 'in side']"},
      {"_it's", {"_it's"}, "[\"_it's\"]"},
      {"_say\"it's\"", {"_say\"it's\""}, "['_say\"it\\'s\"']"},
      {"a\\b", {"a\\b"}, "['a\\\\b']"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_suffix_list(c.text), c.suffixes) << c.text;
    // Prints the expected list and not the parsed one, so a parsing failure does not also show up
    // as a printing failure.
    EXPECT_EQ(format_suffix_list(c.suffixes), c.printed) << c.text;
  }
}

TEST_F(CleanupTest, FileNamesLoseTheFirstMatchingSuffixOnceBeforeTheExtension) {
  // The order of the list decides, not the longest match: with "ed" first, "movie_converted"
  // becomes "movie_convert". The extension starts at the last dot, but leading dots do not start
  // one, so ".hidden_converted" and "..dots_converted" are cut as whole names. In
  // "archive_converted.tar.gz" the part before ".gz" ends in ".tar", and in "movie.mp4_converted"
  // the suffix belongs to the extension, so neither matches. Case must match exactly.
  const struct {
    const char* name;
    Lines suffixes;
    const char* renamed_to;  // nullptr: left alone without a message
  } cases[] = {
      {"movie_converted.mp4", {"_converted"}, "movie.mp4"},
      {"movie_converted_converted.mp4", {"_converted"}, "movie_converted.mp4"},
      {"movie_converted.mp4", {"ed", "_converted"}, "movie_convert.mp4"},
      {"movie_x265.mkv", {"_converted", "_x265"}, "movie.mkv"},
      {"MOVIE_CONVERTED.mp4", {"_converted"}, nullptr},
      {"movie_Converted.mp4", {"_converted"}, nullptr},
      {"_converted.mp4", {"_converted"}, ".mp4"},
      {"movie_converted", {"_converted"}, "movie"},
      {".hidden_converted", {"_converted"}, ".hidden"},
      {"..dots_converted", {"_converted"}, "..dots"},
      {"movie_converted.", {"_converted"}, "movie."},
      {"archive_converted.tar.gz", {"_converted"}, nullptr},
      {"movie.mp4_converted", {"_converted"}, nullptr},
      {"show.s01_converted.mkv", {"_converted"}, "show.s01.mkv"},
      {"película_convertida.mp4", {"_convertida"}, "película.mp4"},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    // A folder for each row, since the whole tree is compared and an entry of an earlier row would
    // show up in it.
    test::TempDir dir;
    dir.write(name, "content");
    test::RecordingReporter reporter;
    clean_filenames(dir.str(), c.suffixes, reporter);
    const std::string kept = c.renamed_to ? c.renamed_to : name;
    EXPECT_EQ(tree_of(dir.path()), Lines{kept + " = content"}) << name;
    if (c.renamed_to) {
      EXPECT_EQ(reporter.status(), Lines{"✅ Renamed file: " + (dir / name).string() + " -> " + (dir / kept).string()})
          << name;
    } else {
      EXPECT_TRUE(reporter.status().empty()) << name;
    }
    // A name without a matching suffix is not a failure, so it leaves no debug line either.
    EXPECT_TRUE(reporter.debug_lines().empty()) << name;
  }
}

// Neither top-level name has an extension, as a leading dot does not start one. Cutting
// "_converted" leaves "" from the first and "." from the second, and both are refused before any
// rename. A remainder such as ".mp4" is allowed.
TEST_F(CleanupTest, ANameThatWouldBecomeEmptyOrADotNameFailsAndThePassGoesOn) {
  file("_converted");
  file("._converted");
  // Lies one level deeper, so the pass reaches it after the files of the chosen folder and shows
  // that the two failures did not stop it.
  file("sub/clip_converted.mp4");
  clean_filenames(root().string(), {"_converted"}, reporter_);
  EXPECT_EQ(tree_of(root()), (Lines{"._converted = ._converted", "_converted = _converted", "sub/",
                                    "sub/clip.mp4 = sub/clip_converted.mp4"}));
  Lines debug = reporter_.debug_lines();
  std::sort(debug.begin(), debug.end());
  EXPECT_EQ(debug,
            (Lines{"⚠️ Failed to rename file " + at("._converted") + ": \".\" cannot be the name of an entry",
                   "⚠️ Failed to rename file " + at("_converted") + ": the new name would be empty"}));
  EXPECT_EQ(reporter_.status(), Lines{"✅ Renamed file: " + at("sub/clip_converted.mp4") + " -> " + at("sub/clip.mp4")});
}

TEST_F(CleanupTest, ARenameNeverReplacesAnExistingFileOrFolder) {
  // Different contents make a replacement visible: had the rename won, "movie.mp4" would hold
  // "new".
  file("movie_converted.mp4", "new");
  file("movie.mp4", "old");
  file("clip_converted.mp4", "a file");
  folder("clip.mp4");  // a folder of the new name
  file("song_converted.mp3");
  clean_filenames(root().string(), {"_converted"}, reporter_);
  EXPECT_EQ(reporter_.status(), Lines{"✅ Renamed file: " + at("song_converted.mp3") + " -> " + at("song.mp3")});
  Lines debug = reporter_.debug_lines();
  std::sort(debug.begin(), debug.end());
  EXPECT_EQ(debug, (Lines{"⚠️ Failed to rename file " + at("clip_converted.mp4") + ": File exists",
                          "⚠️ Failed to rename file " + at("movie_converted.mp4") + ": File exists"}));

  // The tree of the file pass stays in place, so the final comparison also lists its files and the
  // "clip.mp4" folder. The folder pass leaves them alone.
  reporter_.clear();
  folder("Full_converted/inside");
  file("Full/kept.txt");
  folder("Empty_converted/inside");
  // This is the telling case: a plain rename() puts a folder over an empty one without an error,
  // so only a rename that refuses existing targets reports "File exists" here.
  folder("Empty");  // empty, and still not replaced
  file("Named_converted/inside.txt");
  file("Named", "a file");
  clean_folders(root().string(), {"_converted"}, reporter_);
  EXPECT_TRUE(reporter_.status().empty());
  debug = reporter_.debug_lines();
  std::sort(debug.begin(), debug.end());
  EXPECT_EQ(debug, (Lines{"⚠️ Failed to rename folder " + at("Empty_converted") + ": File exists",
                          "⚠️ Failed to rename folder " + at("Full_converted") + ": File exists",
                          "⚠️ Failed to rename folder " + at("Named_converted") + ": File exists"}));
  EXPECT_EQ(
      tree_of(root()),
      (Lines{"Empty/", "Empty_converted/", "Empty_converted/inside/", "Full/", "Full/kept.txt = Full/kept.txt",
             "Full_converted/", "Full_converted/inside/", "Named = a file", "Named_converted/",
             "Named_converted/inside.txt = Named_converted/inside.txt", "clip.mp4/", "clip_converted.mp4 = a file",
             "movie.mp4 = old", "movie_converted.mp4 = new", "song.mp3 = song_converted.mp3"}));
}

TEST_F(CleanupTest, FolderNamesLoseTheFirstMatchingSuffixWithoutExtensionHandling) {
  // A dot means nothing in a folder name. As a file this one would have the extension
  // ".S01_converted" and stay as it is; as a folder it loses "ed". "clip_converted.d" stays
  // because the whole name ends in ".d".
  folder("Show.S01_converted");
  folder("clip_converted.d");
  folder("UPPER_CONVERTED");
  folder("twice_converted_converted");
  folder("firstwins_converted");
  folder("_converted");
  file("a_converted.mp4");  // files are the other pass's
  clean_folders(root().string(), {"ed", "_converted"}, reporter_);
  EXPECT_EQ(tree_of(root()),
            (Lines{"Show.S01_convert/", "UPPER_CONVERTED/", "_convert/", "a_converted.mp4 = a_converted.mp4",
                   "clip_converted.d/", "firstwins_convert/", "twice_converted_convert/"}));
  EXPECT_TRUE(reporter_.debug_lines().empty());

  // Starts over with "_converted" as the only suffix. Above, "ed" matched first and left
  // "_convert"; now the same folder name would be cut to nothing, which is refused.
  reporter_.clear();
  fs::remove_all(root());
  folder("_converted");
  folder("keep");
  clean_folders(root().string(), {"_converted"}, reporter_);
  EXPECT_EQ(reporter_.debug_lines(),
            Lines{"⚠️ Failed to rename folder " + at("_converted") + ": the new name would be empty"});
  EXPECT_TRUE(reporter_.status().empty());
  EXPECT_EQ(tree_of(root()), (Lines{"_converted/", "keep/"}));
}

TEST_F(CleanupTest, BothPassesEndANestedTreeRenamedFromTheInsideOut) {
  // One suffix at each level, so a rename in the wrong order would make the paths below it stale.
  file("A_converted/B_converted/c_converted.mp4", "video");
  const CleanupRequest request{true, parse_suffix_list("_converted"), true, parse_suffix_list("_converted")};
  run_manual_cleanup(request, root().string(), reporter_);
  // The order matters. Files go first, while their folders still have the old names, and
  // "B_converted" goes before "A_converted". Renaming the outer folder first would leave the inner
  // path pointing at nothing.
  EXPECT_EQ(reporter_.status(),
            (Lines{"🧽 Cleaning filenames using suffixes: ['_converted']",
                   "✅ Renamed file: " + at("A_converted/B_converted/c_converted.mp4") + " -> " +
                       at("A_converted/B_converted/c.mp4"),
                   "🧽 Cleaning folder names using suffixes: ['_converted']",
                   "✅ Renamed folder: " + at("A_converted/B_converted") + " -> " + at("A_converted/B"),
                   "✅ Renamed folder: " + at("A_converted") + " -> " + at("A"), "✅ Manual cleanup complete."}));
  EXPECT_TRUE(reporter_.debug_lines().empty());
  EXPECT_EQ(tree_of(root()), (Lines{"A/", "A/B/", "A/B/c.mp4 = video"}));
  EXPECT_TRUE(fs::is_directory(root()));  // the chosen folder keeps its suffix
}

TEST_F(CleanupTest, AChosenPathEndingInASeparatorGetsNoSecondOne) {
  file("x_converted.mp4");
  // Simply adding "/" and the name would give a double slash in the reported paths; at() has a
  // single one.
  clean_filenames(root().string() + "/", {"_converted"}, reporter_);
  EXPECT_EQ(reporter_.status(), Lines{"✅ Renamed file: " + at("x_converted.mp4") + " -> " + at("x.mp4")});
}

TEST_F(CleanupTest, TheFilePassWalksTopDownInTheFileSystemsOrderAndCutsEachNameOnce) {
  // Many entries renamed while their folder is read: a walk that renames as it
  // reads meets renamed entries again and cuts them twice, once the folder no
  // longer fits in one read of the system (a few hundred names do).
  for (int i = 0; i < 3000; ++i) file("deep/f" + std::to_string(i) + "_converted_converted.mp4", "x");
  // Written last but expected first: the files of a folder are reported before those of its
  // subfolders.
  file("top_converted.mp4", "x");
  Lines expected{"✅ Renamed file: " + at("top_converted.mp4") + " -> " + at("top.mp4")};
  // Read before the pass renames anything, because the renames may change the listing order. The
  // pass must report in the order seen here.
  for (const auto& entry : fs::directory_iterator(root() / "deep")) {  // the order the file system lists them
    const std::string name = entry.path().filename().string();
    // "_converted.mp4" is 14 characters, so "f7_converted_converted.mp4" loses its last 14 and
    // gets ".mp4" back: "f7_converted.mp4".
    const std::string renamed = name.substr(0, name.size() - std::string("_converted.mp4").size()) + ".mp4";
    expected.push_back("✅ Renamed file: " + at("deep/" + name) + " -> " + at("deep/" + renamed));
  }
  clean_filenames(root().string(), {"_converted"}, reporter_);
  EXPECT_EQ(reporter_.status(), expected);
  // A second cut would have left "f7.mp4", and the name looked for here would be missing.
  for (int i = 0; i < 3000; ++i)
    EXPECT_TRUE(fs::exists(root() / "deep" / ("f" + std::to_string(i) + "_converted.mp4")));
}

TEST_F(CleanupTest, LinksToFoldersAreRenamedByTheFolderPassButNeverFollowed) {
  // Both outside entries carry the suffix, so a pass that followed the link would rename them and
  // be noticed.
  dir_.write("outside/o_converted.mp4", "outside");
  fs::create_directories(dir_ / "outside/sub_converted");
  dir_.write("target_converted.mp4", "target");
  // Makes the chosen folder itself, as creating a link does not create its parent.
  folder("");
  fs::create_directory_symlink(dir_ / "outside", root() / "link_converted");
  // This link and the dangling one end in ".mp4", so only the file pass, which sets the extension
  // aside, can cut them. The folder pass looks at the whole name and finds no suffix at its end.
  fs::create_symlink(dir_ / "target_converted.mp4", root() / "file_link_converted.mp4");
  fs::create_symlink(dir_ / "gone", root() / "dangling_converted.mp4");
  const CleanupRequest request{true, {"_converted"}, true, {"_converted"}};
  run_manual_cleanup(request, root().string(), reporter_);

  // The link is renamed, not its target: the second line still points at "target_converted.mp4".
  EXPECT_EQ(tree_of(root()), (Lines{"dangling.mp4 -> " + (dir_ / "gone").string(),
                                    "file_link.mp4 -> " + (dir_ / "target_converted.mp4").string(),
                                    "link -> " + (dir_ / "outside").string()}));
  // Nothing through the links was touched.
  EXPECT_EQ(tree_of(dir_ / "outside"), (Lines{"o_converted.mp4 = outside", "sub_converted/"}));
  EXPECT_EQ(test::read_file(dir_ / "target_converted.mp4"), "target");
  EXPECT_TRUE(reporter_.status_contains("✅ Renamed folder: " + at("link_converted") + " -> " + at("link")));
  EXPECT_EQ(reporter_.status().size(), 6u);  // two headers, three renames, the closing line
  EXPECT_TRUE(reporter_.debug_lines().empty());
}

TEST_F(CleanupTest, TheButtonsRunWithoutAFolderWithNothingToDoAndWithAnEmptyList) {
  file("a_converted.mp4");
  folder("F_converted");
  // Both entries have a name that would be cut, so a pass that runs when it should not changes
  // this listing.
  const auto before = tree_of(root());
  // An empty chosen path gives the cancelled line alone, without headers or closing line, although
  // both passes are on. A pass that is on with an empty list still prints its header, with "[]"; a
  // pass that is off prints none.
  const struct {
    const char* name;
    CleanupRequest request;
    std::string chosen;
    Lines status;
  } cases[] = {
      {"cancelled",
       {true, {"_converted"}, true, {"_converted"}},
       "",
       {"⚠️ Cleanup cancelled: no folder selected."}},
      {"both off", {false, {"_converted"}, false, {"_converted"}}, root().string(), {"✅ Manual cleanup complete."}},
      {"empty file list",
       {true, parse_suffix_list(" , ,"), false, {"_converted"}},
       root().string(),
       {"🧽 Cleaning filenames using suffixes: []", "✅ Manual cleanup complete."}},
      {"empty folder list",
       {false, {}, true, {}},
       root().string(),
       {"🧽 Cleaning folder names using suffixes: []", "✅ Manual cleanup complete."}},
  };
  for (const auto& c : cases) {
    reporter_.clear();
    run_manual_cleanup(c.request, c.chosen, reporter_);
    EXPECT_EQ(reporter_.status(), c.status) << c.name;
    EXPECT_TRUE(reporter_.debug_lines().empty()) << c.name;
    EXPECT_EQ(tree_of(root()), before) << c.name;
  }

  // The folder pass alone on the same tree: the folder is renamed and the file keeps its suffix.
  reporter_.clear();
  run_manual_cleanup({false, {}, true, {"_converted"}}, root().string(), reporter_);
  EXPECT_EQ(tree_of(root()), (Lines{"F/", "a_converted.mp4 = a_converted.mp4"}));
}

// A file system that cannot rename without replacing (CephFS, NFS, FUSE file
// systems without the call) answers RENAME_NOREPLACE with EINVAL; some also
// make no hard links. The cleanup runs in a child whose kernel refuses so,
// and sends back its lines: the status, then the sorted debug lines.
std::optional<Lines> cleanup_lines_with_calls_refused(const std::vector<test::Refusal>& refusals,
                                                      const CleanupRequest& request, const std::string& chosen) {
  // The reporter lives inside the child, so its lines have to come back as one string. The renames
  // themselves happen on the real disk, where the caller can look at them afterwards.
  const auto lines = test::with_calls_refused(refusals, [&] {
    test::RecordingReporter reporter;
    run_manual_cleanup(request, chosen, reporter);
    Lines debug = reporter.debug_lines();
    std::sort(debug.begin(), debug.end());
    std::string out;
    for (const auto& line : reporter.status()) out += line + "\n";
    // Written even when there are no debug lines, so the caller can tell where the status lines
    // end.
    out += "--\n";
    for (const auto& line : debug) out += line + "\n";
    return out;
  });
  // Keeps a child that gave no result apart from a cleanup that reported little.
  if (!lines) return std::nullopt;
  Lines split;
  std::size_t start = 0;
  // Only text ended by a newline becomes a line, which loses nothing here because every line was
  // written with one.
  for (std::size_t end; (end = lines->find('\n', start)) != std::string::npos; start = end + 1) {
    split.push_back(lines->substr(start, end - start));
  }
  return split;
}

TEST_F(CleanupTest, RenamesTheFileSystemRefusesAreCountedBeforeTheClosingLine) {
  const std::string folder_refused = ": this file system cannot rename a folder without risking an existing entry";
  // How the counts arise: with renameat2 refused, "b_converted.mp4" is renamed through a hard link
  // and "taken_converted.mp4" fails because its target exists, which is not counted. The two
  // folders have no such way round, so 2 are refused. With hard links refused as well, both files
  // fail with EPERM before an existing target matters, and 2 files plus 2 folders make 4.
  const struct {
    const char* name;
    std::vector<test::Refusal> refusals;
    Lines renamed;  // status lines between the two headers
    std::string refused;
    Lines debug;  // sorted
    Lines tree;
  } cases[] = {
      {"hard links stand in for files",
       {{SCMP_SYS(renameat2), EINVAL}},
       {"✅ Renamed file: " + at("A_converted/b_converted.mp4") + " -> " + at("A_converted/b.mp4")},
       "⚠️ 2 rename(s) refused: this file system cannot rename without risking a replace.",
       {"⚠️ Failed to rename file " + at("taken_converted.mp4") + ": File exists",
        "⚠️ Failed to rename folder " + at("A_converted") + folder_refused,
        "⚠️ Failed to rename folder " + at("C_converted") + folder_refused},
       {"A_converted/", "A_converted/b.mp4 = A_converted/b_converted.mp4", "C_converted/", "taken.mp4 = taken.mp4",
        "taken_converted.mp4 = taken_converted.mp4"}},
      {"no hard links either",
       {{SCMP_SYS(renameat2), EINVAL}, {SCMP_SYS(link), EPERM}, {SCMP_SYS(linkat), EPERM}},
       {},
       "⚠️ 4 rename(s) refused: this file system cannot rename without risking a replace.",
       {"⚠️ Failed to rename file " + at("A_converted/b_converted.mp4") + ": Operation not permitted",
        "⚠️ Failed to rename file " + at("taken_converted.mp4") + ": Operation not permitted",
        "⚠️ Failed to rename folder " + at("A_converted") + folder_refused,
        "⚠️ Failed to rename folder " + at("C_converted") + folder_refused},
       {"A_converted/", "A_converted/b_converted.mp4 = A_converted/b_converted.mp4", "C_converted/",
        "taken.mp4 = taken.mp4", "taken_converted.mp4 = taken_converted.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child renames on the same disk, so each row needs the tree built anew.
    fs::remove_all(root());
    reporter_.clear();
    file("A_converted/b_converted.mp4");
    folder("C_converted");
    file("taken_converted.mp4");
    file("taken.mp4");  // a failure of its own, not the file system's refusal
    const auto lines =
        cleanup_lines_with_calls_refused(c.refusals, {true, {"_converted"}, true, {"_converted"}}, root().string());
    ASSERT_TRUE(lines.has_value()) << "the child could not refuse the calls";
    // Built in the order of the output: first header, renames, second header, the count of
    // refusals, closing line, separator, sorted debug lines.
    Lines expected{"🧽 Cleaning filenames using suffixes: ['_converted']"};
    expected.insert(expected.end(), c.renamed.begin(), c.renamed.end());
    expected.insert(expected.end(), {"🧽 Cleaning folder names using suffixes: ['_converted']", c.refused,
                                     "✅ Manual cleanup complete.", "--"});
    expected.insert(expected.end(), c.debug.begin(), c.debug.end());
    EXPECT_EQ(*lines, expected);
    EXPECT_EQ(tree_of(root()), c.tree);
  }
}

// Stands in for a rename that takes long (a slow share): it waits until the
// test lets it go.
std::atomic<bool> renames_released{false};
// Counts the renames entered. The test waits on it to know that the worker has got that far, and
// later checks that there was just one.
std::atomic<int> renames_begun{0};
// Announces itself, then blocks until the flag is no longer false, and only then does the real
// rename. Its state is at namespace scope because a plain function has nowhere else to keep it.
Expected<NoReplaceWay, NoReplaceFailure> rename_when_released(const std::string& from, const std::string& to) {
  ++renames_begun;
  renames_begun.notify_all();
  renames_released.wait(false);
  return system_rename_calls().rename_no_replace(from, to);
}

TEST_F(CleanupTest, TheWorkerRunsOneCleanupAtATimeAndItsLinesComeInOrder) {
  file("a_converted.mp4");
  // Both values outlive a test run, so they are set back before the worker starts; a flag left
  // true would let the rename through at once.
  renames_released = false;
  renames_begun = 0;
  const CleanupRequest request{true, {"_converted"}, false, {}};
  const RenameCalls slow{rename_when_released};
  CleanupWorker worker;
  ASSERT_TRUE(worker.start(request, root().string(), reporter_, slow));
  // Returns once the count has left 0, when the worker is inside the rename and has already
  // reported its header. Without this wait, the header and the busy line could come in either
  // order.
  renames_begun.wait(0);
  EXPECT_TRUE(worker.active());
  // A second press meanwhile is told to wait, and starts nothing.
  EXPECT_FALSE(worker.start(request, root().string(), reporter_, slow));
  const std::string busy = "⚠️ A cleanup is already running: wait for it to finish.";
  EXPECT_EQ(reporter_.status(), (Lines{"🧽 Cleaning filenames using suffixes: ['_converted']", busy}));

  // Stored before the notify, since a woken waiter looks at the value again and would go back to
  // sleep on false.
  renames_released = true;
  renames_released.notify_all();
  worker.join();
  EXPECT_FALSE(worker.active());
  // The refused second start did not reach a rename.
  EXPECT_EQ(renames_begun, 1);
  EXPECT_EQ(reporter_.status(),
            (Lines{"🧽 Cleaning filenames using suffixes: ['_converted']", busy,
                   "✅ Renamed file: " + at("a_converted.mp4") + " -> " + at("a.mp4"), "✅ Manual cleanup complete."}));

  // Once it has ended, the next one runs.
  reporter_.clear();
  // Uses the default rename calls. The file is already "a.mp4", so nothing matches and only the
  // header and the closing line come.
  ASSERT_TRUE(worker.start(request, root().string(), reporter_));
  worker.join();
  EXPECT_EQ(reporter_.status(),
            (Lines{"🧽 Cleaning filenames using suffixes: ['_converted']", "✅ Manual cleanup complete."}));
}

TEST(CleanupRequestTest, IsReadFromTheSettings) {
  EncoderSettings settings;
  // Untouched settings leave both passes off, yet each list already holds "_converted".
  const CleanupRequest defaults = cleanup_request_from(settings);
  EXPECT_FALSE(defaults.rename_files);
  EXPECT_FALSE(defaults.rename_folders);
  EXPECT_EQ(defaults.file_suffixes, Lines{"_converted"});
  EXPECT_EQ(defaults.folder_suffixes, Lines{"_converted"});

  settings.cleanup_rename_files.set(true);
  settings.cleanup_rename_folders.set(true);
  settings.cleanup_file_suffix_input.set(" _a , ,_b");
  // A list of nothing but separators stays empty and does not fall back to the default suffix.
  settings.cleanup_folder_suffix_input.set(",");
  const CleanupRequest changed = cleanup_request_from(settings);
  EXPECT_TRUE(changed.rename_files);
  EXPECT_TRUE(changed.rename_folders);
  EXPECT_EQ(changed.file_suffixes, (Lines{"_a", "_b"}));
  EXPECT_TRUE(changed.folder_suffixes.empty());
}

// What a user without root meets: a folder that may not be read is skipped
// without a word, a folder that may not be written fails its renames, and the
// pass goes on. Tests run as root, to whom neither applies, so the pass runs
// in a child that has become "nobody".
TEST_F(CleanupTest, FoldersAUserMayNotReadOrWriteAsNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // Copied out because getpwnam() returns a pointer to storage that a later lookup may overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;

  file("locked/hidden_converted.mp4");
  file("readonly/stuck_converted.mp4");
  file("open/free_converted.mp4");
  // Gives the chosen folder and everything in it to "nobody", so that the owner bits set below are
  // the ones that apply to the child. The temporary folder itself is not part of the walk; mode
  // 0755 lets the child pass through it.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) chown(entry.path().c_str(), uid, gid);
  chmod(dir_.path().c_str(), 0755);
  chmod((root() / "locked").c_str(), 0300);    // may be entered and written, not listed
  chmod((root() / "readonly").c_str(), 0555);  // may be listed, not written

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // Only the lines go back; the parent compares them.
    struct PipeReporter : test::RecordingReporter {
      explicit PipeReporter(int out) : fd(out) {}
      void log(std::string_view m) override { send("S ", m); }
      void debug(std::string_view m) override { send("D ", m); }
      // The prefix keeps the two kinds of line apart in the single stream: "S " for status, "D "
      // for debug.
      void send(std::string_view kind, std::string_view m) const {
        const std::string line = std::string(kind) + std::string(m) + "\n";
        [[maybe_unused]] const ssize_t n = write(fd, line.data(), line.size());
      }
      int fd;
    } reporter(pipe_fds[1]);
    // The order is fixed: once the user id is given up, the process may no longer change its
    // groups. Clearing the supplementary groups keeps root's memberships from granting access.
    // Exit code 2 makes the parent's status check fail.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    clean_filenames(root().string(), {"_converted"}, reporter);
    // Ends the child here, without exit handlers and without returning into googletest, which
    // would otherwise run on in two processes.
    _exit(0);
  }
  // The parent has to close its own write end, or read() would not see the end of the stream after
  // the child exits.
  close(pipe_fds[1]);
  std::string told;
  char buffer[4096];
  // Reads to the end before waitpid(): a child blocked on a full pipe would not exit, and the
  // parent would wait for it forever.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  Lines lines;
  for (std::size_t start = 0, end; (end = told.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(told.substr(start, end - start));
  }
  std::sort(lines.begin(), lines.end());
  // No line mentions "locked", as a folder that cannot be listed is passed over in silence.
  // Sorting puts the "D " line first, whatever order the folders were visited in.
  EXPECT_EQ(lines,
            (Lines{"D ⚠️ Failed to rename file " + at("readonly/stuck_converted.mp4") + ": Permission denied",
                   "S ✅ Renamed file: " + at("open/free_converted.mp4") + " -> " + at("open/free.mp4")}));
  EXPECT_TRUE(fs::exists(root() / "locked/hidden_converted.mp4"));
  EXPECT_TRUE(fs::exists(root() / "readonly/stuck_converted.mp4"));
  chmod((root() / "readonly").c_str(), 0755);
  chmod((root() / "locked").c_str(), 0755);
}

}  // namespace
}  // namespace qev
