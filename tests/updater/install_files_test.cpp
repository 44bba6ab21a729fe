/*
 * Exercises the updater's file installation on real temporary folders: the plain tree copy, the
 * single-file replacement, the setting of execute modes, and the staged install with its recovery
 * after a crash. Most tests arrange a source and a target tree, run one operation, then compare
 * names, modes and contents with a listing or snapshot, so leftovers count as failures too.
 * Failures that root would not meet are run in a child as the user nobody, and limits or system
 * call filters are also set in a child, because they last for the life of a process. Tests that
 * need the user nobody are skipped or shortened when it is not available.
 */
#include "updater/install_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"
#include "tests/updater/run_as_nobody.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// Every path below `root`, relative and sorted, folders with a trailing
// slash, links with an arrow: a temporary file left behind shows up here.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    // Links are tested first because is_directory() follows them: a link to a folder would
    // otherwise be listed as a folder. The iterator does not descend into such links by default,
    // so a link back to the root cannot make it loop.
    if (entry.is_symlink()) {
      name += " ->";
    } else if (entry.is_directory()) {
      name += "/";
    }
    out.push_back(name);
  }
  // Directory order is unspecified, so sorting is what lets tests compare with a literal list. The
  // order is by byte: "QEV_Encoder_Portable" comes before "keep.txt", and a leading dot before
  // both.
  std::sort(out.begin(), out.end());
  return out;
}

// Describes the link itself when the path is one, which is how tests tell a replaced link from one
// written through. A missing path throws, so it can't pass for a file with zeroed fields.
struct stat lstat_of(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat " + path.string());
  return info;
}

// The mask drops the file type and keeps the permission bits along with setuid, setgid and sticky.
mode_t mode_of(const fs::path& path) { return lstat_of(path).st_mode & 07777; }

// chmod ignores the umask, so the mode is exactly the one given, but it follows links: pass the
// path of a real file or folder.
void set_mode(const fs::path& path, mode_t mode) {
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path.string());
}

// Sets access and modification time alike. Call it after the content is written, since a later
// write would move the modification time again.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat " + path.string());
  }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A source folder (the unpacked update) and a target folder (the program's).
struct Scene {
  fs::path source(const std::string& relative, std::string_view content) const {
    return dir.write("source/" + relative, content);
  }
  fs::path target(const std::string& relative, std::string_view content) const {
    return dir.write("target/" + relative, content);
  }
  std::vector<std::string> copy() const { return copy_tree_replacing(source_dir.string(), target_dir.string()); }

  // Must stay declared before the two paths: members are initialised in declaration order, and
  // both paths are built from it.
  TempDir dir;
  fs::path source_dir = dir / "source";
  fs::path target_dir = dir / "target";
};

TEST(InstallFilesTest, MergesReplacingFilesWithTheSourcesModeAndTime) {
  const Scene s;
  s.target("keep.txt", "not in the update");
  // The old mode 0600 differs from the update's 0750, so the check below can tell whose mode won.
  set_mode(s.target("QEV_Encoder_Portable", "old program"), 0600);
  s.target("lib/old.so", "not in the update either");
  s.target("lib/libav.so", "old av");
  set_mode(s.target_dir / "lib", 0755);

  const fs::path program = s.source("QEV_Encoder_Portable", "new program");
  set_mode(program, 0750);
  // The odd nanoseconds catch a copy that keeps whole seconds only.
  set_mtime(program, 1'000'000'000, 123'456'789);
  const fs::path av = s.source("lib/libav.so", "new av");
  set_mode(av, 0640);
  set_mtime(av, 1'200'000'000, 0);
  set_mode(s.source_dir / "lib", 0700);  // the target's folder keeps its own
  s.source("newdir/deeper/file.txt", "deep");
  set_mode(s.source_dir / "newdir", 0750);

  EXPECT_TRUE(s.copy().empty());

  EXPECT_EQ(tree(s.target_dir),
            (std::vector<std::string>{"QEV_Encoder_Portable", "keep.txt", "lib/", "lib/libav.so", "lib/old.so",
                                      "newdir/", "newdir/deeper/", "newdir/deeper/file.txt"}));
  EXPECT_EQ(read_file(s.target_dir / "keep.txt"), "not in the update");
  EXPECT_EQ(read_file(s.target_dir / "lib/old.so"), "not in the update either");
  EXPECT_EQ(read_file(s.target_dir / "QEV_Encoder_Portable"), "new program");
  EXPECT_EQ(read_file(s.target_dir / "lib/libav.so"), "new av");
  EXPECT_EQ(read_file(s.target_dir / "newdir/deeper/file.txt"), "deep");

  // Neither 0750 nor 0640 is what a new file gets under the common umask 022 (0755 or 0644), so a
  // mode that was not copied shows.
  for (const auto& [file, mode] : {std::pair{"QEV_Encoder_Portable", 0750}, std::pair{"lib/libav.so", 0640}}) {
    SCOPED_TRACE(file);
    const struct stat copied = lstat_of(s.target_dir / file);
    const struct stat original = lstat_of(s.source_dir / file);
    EXPECT_TRUE(S_ISREG(copied.st_mode));
    EXPECT_EQ(copied.st_mode & 07777, static_cast<mode_t>(mode));
    EXPECT_EQ(copied.st_mtim.tv_sec, original.st_mtim.tv_sec);
    EXPECT_EQ(copied.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
  }
  EXPECT_EQ(mode_of(s.target_dir / "lib"), 0755u);
  EXPECT_EQ(mode_of(s.target_dir / "newdir"), 0750u);
}

TEST(InstallFilesTest, MissingTargetIsMadeWithTheSourcesMode) {
  const Scene s;
  s.source("ffmpeg", "tool");
  set_mode(s.source_dir, 0750);
  // Its parent "home" doesn't exist either, so two levels have to be made.
  const fs::path deep = s.dir / "home/QEV_Encoder";
  EXPECT_TRUE(copy_tree_replacing(s.source_dir.string(), deep.string()).empty());
  EXPECT_EQ(read_file(deep / "ffmpeg"), "tool");
  EXPECT_EQ(mode_of(deep), 0750u);
}

TEST(InstallFilesTest, LinkInTheTargetIsReplacedNotWrittenThrough) {
  const Scene s;
  const fs::path outside = s.dir.write("elsewhere/ffmpeg", "someone else's ffmpeg");
  set_mode(outside, 0600);
  // Nothing has been written below the target yet, and a link can't be made in a missing folder.
  fs::create_directories(s.target_dir);
  fs::create_symlink(outside, s.target_dir / "ffmpeg");
  s.source("ffmpeg", "new ffmpeg");

  s.copy();
  EXPECT_TRUE(S_ISREG(lstat_of(s.target_dir / "ffmpeg").st_mode));
  EXPECT_EQ(read_file(s.target_dir / "ffmpeg"), "new ffmpeg");
  // Opening the link for writing would have changed this file, and setting the mode through the
  // link would have changed its 0600.
  EXPECT_EQ(read_file(outside), "someone else's ffmpeg");
  EXPECT_EQ(mode_of(outside), 0600u);
}

// Checks that such a conflict throws with the full path in the message and leaves the target's
// listing as it was. Each case gets its own Scene, so one arrangement can't affect the next.
TEST(InstallFilesTest, FolderAndFileInEachOthersPlaceIsAnErrorNamingThePath) {
  struct Case {
    std::string name;
    std::function<void(Scene&)> arrange;
    std::string named;
  };
  const Case cases[] = {
      {"a folder where the update has a file",
       [](Scene& t) {
         t.source("ffmpeg", "tool");
         t.target("ffmpeg/inside", "kept");
       },
       "target/ffmpeg"},
      {"a file where the update has a folder",
       [](Scene& t) {
         t.source("lib/libav.so", "new");
         t.target("lib", "kept");
       },
       "target/lib"},
      {"a link to a folder where the update has a folder",
       [](Scene& t) {
         t.source("lib/libav.so", "new");
         fs::create_directories(t.dir / "elsewhere");
         fs::create_directories(t.target_dir);
         // Followed, this link would let libav.so land in "elsewhere", outside the target.
         fs::create_directory_symlink(t.dir / "elsewhere", t.target_dir / "lib");
       },
       "target/lib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene t;
    c.arrange(t);
    // Taken after the arrangement and before the copy, so a difference can only come from the
    // copy.
    const std::vector<std::string> before = tree(t.target_dir);
    try {
      t.copy();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(contains(e.what(), (t.dir / c.named).string())) << e.what();
    }
    EXPECT_EQ(tree(t.target_dir), before);
    // Just the link case makes this folder. The target's listing doesn't look behind the link, so
    // the folder is checked for stray files here.
    if (fs::exists(t.dir / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(t.dir / "elsewhere"));
    }
  }
}

TEST(InstallFilesTest, LinksAndSpecialFilesInTheSourceAreLeftOutAndNamed) {
  const Scene s;
  const fs::path secret = s.dir.write("secret", "not for the program folder");
  s.source("ffmpeg", "tool");
  fs::create_symlink(secret, s.source_dir / "libav.so");
  fs::create_directories(s.source_dir / "sub");
  // Points back at the source's root: a copy that followed it would descend into sub/loop/sub/loop
  // and so on.
  fs::create_directory_symlink(s.source_dir, s.source_dir / "sub/loop");
  // Opening a pipe for reading blocks until a writer comes, so a copy that treated it as a file
  // would hang here.
  ASSERT_EQ(mkfifo((s.source_dir / "pipe").c_str(), 0644), 0);

  const std::vector<std::string> left_out = s.copy();
  EXPECT_EQ(left_out, (std::vector<std::string>{"libav.so", "pipe", "sub/loop"}));
  // "sub/" is made although its one entry is left out, and neither link nor pipe leaves a trace in
  // the target.
  EXPECT_EQ(tree(s.target_dir), (std::vector<std::string>{"ffmpeg", "sub/"}));
}

// Covers a failure before any data is written and one in the middle of writing. Either way the old
// content and mode must remain, and the error must name the final file rather than a temporary
// one.
TEST(InstallFilesTest, FailureLeavesTheOldFileAndNoTemporaryFile) {
  const std::optional<test::Nobody> nobody = test::find_nobody();
  if (!nobody) GTEST_SKIP() << "needs root to run as the user nobody (root may write anywhere)";
  struct Case {
    std::string name;
    std::function<void()> in_child;  // before the copy, in the child only
    mode_t folder_mode;
    std::string reason;
  };
  const Case cases[] = {
      {"folder without write permission", [] {}, 0555, std::strerror(EACCES)},
      // The temporary file is made, then its writing fails.
      {"file size limit reached while writing",
       [] {
         // By default SIGXFSZ kills the process. Ignored, it lets the write fail with EFBIG, which
         // the copy can report.
         signal(SIGXFSZ, SIG_IGN);
         // The source file has 100000 bytes, so the write can get at most 1000 of them down before
         // it fails.
         const rlimit limit{1000, 1000};
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       0755, std::strerror(EFBIG)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene t;
    // The user nobody has to pass through this folder to reach both trees; this gives mode 0705.
    fs::permissions(t.dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    t.source("ffmpeg", std::string(100000, 'n'));
    const fs::path old = t.target("ffmpeg", "old ffmpeg");
    // As owner, nobody may add files here when the mode is 0755, so the second case gets as far as
    // writing. With 0555 even the owner is refused.
    ASSERT_EQ(chown(t.target_dir.c_str(), nobody->uid, nobody->gid), 0);
    ASSERT_EQ(chown(old.c_str(), nobody->uid, nobody->gid), 0);
    set_mode(old, 0640);
    set_mode(t.target_dir, c.folder_mode);

    const std::optional<std::string> seen = test::run_as_nobody([&] {
      c.in_child();
      t.copy();
      return std::string("copied");
    });
    ASSERT_TRUE(seen.has_value());
    // The child helper hands back an exception as "threw: " and its message, so this compares the
    // whole text, path and reason included.
    EXPECT_EQ(*seen, "threw: " + old.string() + ": " + c.reason);
    EXPECT_EQ(read_file(old), "old ffmpeg");
    EXPECT_EQ(mode_of(old), 0640u);
    EXPECT_EQ(tree(t.target_dir), std::vector<std::string>{"ffmpeg"});
  }
}

TEST(InstallFilesTest, WrittenFileHoldsExactlyTheTextAndKeepsAnExistingMode) {
  const Scene s;
  const fs::path fresh = s.dir / "current_version.txt";
  write_file_replacing(fresh.string(), "2.1");
  EXPECT_EQ(read_file(fresh), "2.1");
  EXPECT_EQ(mode_of(fresh), 0644u);

  // The old text ends in a newline and is longer than the new one, so any rest of it would show in
  // the exact comparison below.
  const fs::path existing = s.dir.write(".qev_encoder_version", "1.9\n");
  set_mode(existing, 0600);
  write_file_replacing(existing.string(), "2.1");
  EXPECT_EQ(read_file(existing), "2.1");
  EXPECT_EQ(mode_of(existing), 0600u);

  const fs::path pointed = s.dir.write("elsewhere/version", "1.9");
  const fs::path link = s.dir / "linked_version";
  fs::create_symlink(pointed, link);
  write_file_replacing(link.string(), "2.1");
  EXPECT_TRUE(S_ISREG(lstat_of(link).st_mode));
  EXPECT_EQ(read_file(link), "2.1");
  EXPECT_EQ(read_file(pointed), "1.9");

  // Lists the whole temporary folder, so a leftover beside any of the three written files is seen.
  // "linked_version" has no arrow: it is now a file.
  EXPECT_EQ(tree(s.dir.path()), (std::vector<std::string>{".qev_encoder_version", "current_version.txt", "elsewhere/",
                                                          "elsewhere/version", "linked_version"}));
}

TEST(InstallFilesTest, WritingIntoAMissingFolderThrowsNamingThePath) {
  const Scene s;
  // The folder "gone" is never made, and writing the file must not make it.
  const std::string path = (s.dir / "gone/current_version.txt").string();
  try {
    write_file_replacing(path, "2.1");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(contains(e.what(), path)) << e.what();
  }
}

// The link needs care because chmod follows links: setting the mode of "ffprobe" would change a
// file outside the program's folder.
TEST(InstallFilesTest, ProgramFilesBecomeExecutableAndLinksAreLeftAlone) {
  const Scene s;
  const fs::path outside = s.dir.write("elsewhere/ffprobe", "someone else's");
  set_mode(outside, 0600);
  set_mode(s.dir.write("program/QEV_Encoder_Portable", "p"), 0644);
  set_mode(s.dir.write("program/ffmpeg", "f"), 0600);
  set_mode(s.dir.write("program/QEV_Encoder_Updater", "u"), 0644);
  fs::create_symlink(outside, s.dir / "program/ffprobe");
  set_mode(s.dir.write("program/libav.so", "l"), 0644);
  fs::create_directories(s.dir / "program/QEV_Encoder_Portable.d");  // not one of the four

  make_program_files_executable((s.dir / "program").string());
  EXPECT_EQ(mode_of(s.dir / "program/QEV_Encoder_Portable"), 0755u);
  // The mode is set as a whole, not added to: 0600 with the execute bits added would be 0711, but
  // 0755 is expected.
  EXPECT_EQ(mode_of(s.dir / "program/ffmpeg"), 0755u);
  EXPECT_EQ(mode_of(s.dir / "program/QEV_Encoder_Updater"), 0755u) << "or the next update cannot start";
  EXPECT_TRUE(S_ISLNK(lstat_of(s.dir / "program/ffprobe").st_mode));
  EXPECT_EQ(mode_of(outside), 0600u);
  EXPECT_EQ(mode_of(s.dir / "program/libav.so"), 0644u);

  // Some of the four missing is no failure.
  set_mode(s.dir.write("partial/ffmpeg", "f"), 0600);
  make_program_files_executable((s.dir / "partial").string());
  EXPECT_EQ(mode_of(s.dir / "partial/ffmpeg"), 0755u);
}

TEST(InstallFilesTest, ModeThatCannotBeSetThrowsNamingTheFile) {
  const Scene s;
  if (!test::find_nobody()) GTEST_SKIP() << "needs root to run as the user nobody (root may change any mode)";
  fs::permissions(s.dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const fs::path roots = s.dir.write("ffmpeg", "root's");  // nobody may not change its mode
  // 0644 lacks the execute bits, so there is a change to make, and the kernel refuses it with
  // EPERM to anyone but the owner or a privileged user.
  set_mode(roots, 0644);
  const std::optional<std::string> seen = test::run_as_nobody([&] {
    make_program_files_executable(s.dir.str());
    return std::string("set");
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "threw: " + roots.string() + ": " + std::strerror(EPERM));
  EXPECT_EQ(mode_of(roots), 0644u);
}

// Each path below `root` with its mode and content (a link's target), so a
// comparison shows any file that changed, appeared or went.
std::vector<std::string> snapshot(const fs::path& root) {
  std::vector<std::string> out;
  for (const std::string& name : tree(root)) {
    // Cuts the arrow that tree() adds to links. Without one, find() gives npos and the whole name
    // stays; a folder's trailing slash does no harm in a path.
    const fs::path path = root / fs::path(name.substr(0, name.find(" ->")));
    // Four octal digits and the terminating null need five bytes, as mode_of() gives at most
    // 07777.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(mode_of(path)));
    std::string what = name + " " + mode;
    // Must come before the test for a regular file, which follows links and would record the
    // content of the file pointed to.
    if (fs::is_symlink(path)) {
      what += " " + fs::read_symlink(path).string();
    } else if (fs::is_regular_file(path)) {
      what += " " + read_file(path);
    }
    out.push_back(what);
  }
  return out;
}

// Makes missing parent folders too. The stream is a temporary, closed at the end of its statement,
// so the content is on file before the mode is set, and a mode without write permission is
// possible.
void put(const fs::path& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
  set_mode(path, mode);
}

// Without hard links (vfat, some network file systems) the old files are
// moved aside instead.
bool refuse_hard_links() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
  // Both calls are refused because the C library may use either for a hard link. EPERM is also
  // what Linux reports for a file system without them. The filter is loaded only if both rules
  // were added.
  const bool ok = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(link), 0) == 0 &&
                  seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(linkat), 0) == 0 &&
                  seccomp_load(filter) == 0;
  // Frees the library's description only. The loaded filter stays with the process until it ends,
  // which is why this function is meant for a child.
  seccomp_release(filter);
  return ok;
}

TEST(StagedInstallTest, PutsTheWholeUpdateInPlaceAndTheVersionLast) {
  const Scene s;
  s.target("keep.txt", "not in the update");
  set_mode(s.target("QEV_Encoder_Portable", "old program"), 0755);
  s.target("lib/libav.so", "old av");
  set_mode(s.target("current_version.txt", "1.0\n"), 0600);
  s.dir.write("outside/ffmpeg", "the system's ffmpeg");
  fs::create_symlink(s.dir / "outside/ffmpeg", s.target_dir / "ffmpeg");
  std::vector<std::string> left_out;
  {
    // The inner block destroys this object before the snapshot below, which has no place for a
    // staging folder.
    StagedInstall staged(s.target_dir.string());
    const fs::path staging = fs::path(staged.unpack_folder()).parent_path();
    EXPECT_EQ(staging.parent_path(), s.target_dir) << "beside the installation, on its file system";
    // The update may sit in a subfolder of the unpack folder: install() is given the folder to
    // take files from.
    const fs::path unpacked = fs::path(staged.unpack_folder()) / "portable";
    put(unpacked / "QEV_Encoder_Portable", "new program", 0644);  // unpacked without its execute bit
    put(unpacked / "ffmpeg", "new ffmpeg");
    put(unpacked / "lib/libav.so", "new av", 0640);
    set_mtime(unpacked / "lib/libav.so", 1'200'000'000, 0);
    // New folders get 0777 less the umask, so the 0755 expected for "newdir/deeper/" relies on a
    // umask of 022.
    put(unpacked / "newdir/deeper/file.txt", "deep");
    set_mode(unpacked / "newdir", 0750);
    put(unpacked / "current_version.txt", "9.9");  // the version given wins
    fs::create_symlink("ffmpeg", unpacked / "link");
    left_out = staged.install(unpacked.string(), (s.target_dir / "current_version.txt").string(), "2.0");
  }
  EXPECT_EQ(left_out, std::vector<std::string>{"link"});
  // Modes come from different places: the two programs go from 0644 to 0755, libav.so brings the
  // update's 0640, and the version file keeps the 0600 of the old one while its text becomes 2.0.
  EXPECT_EQ(snapshot(s.target_dir), (std::vector<std::string>{
                                        "QEV_Encoder_Portable 0755 new program",
                                        "current_version.txt 0600 2.0",
                                        "ffmpeg 0755 new ffmpeg",
                                        "keep.txt 0644 not in the update",
                                        "lib/ 0755",
                                        "lib/libav.so 0640 new av",
                                        "newdir/ 0750",
                                        "newdir/deeper/ 0755",
                                        "newdir/deeper/file.txt 0644 deep",
                                    }));
  EXPECT_EQ(lstat_of(s.target_dir / "lib/libav.so").st_mtim.tv_sec, 1'200'000'000);
  EXPECT_EQ(read_file(s.dir / "outside/ffmpeg"), "the system's ffmpeg");
}

// Each case lets earlier steps succeed and then one fail, so the install has to undo work already
// done. The cases run with hard links and again without, since old files are kept in a different
// way then.
TEST(StagedInstallTest, AFailureAnywhereInTheInstallPutsEveryOldFileBack) {
  struct Case {
    std::string name;
    std::function<void(const Scene&)> target;     // what stands in the way
    std::function<void(const fs::path&)> source;  // the update's part that fails
    std::string failed_path;                      // relative to the target
    std::string reason;
    bool as_nobody;
  };
  const Case cases[] = {
      {"a folder where the update has a file", [](const Scene& s) { s.target("zz/inner", "mine"); },
       [](const fs::path& source) { put(source / "zz", "file"); }, "zz", "a folder, where the update has a file",
       false},
      {"a file where the update has a folder", [](const Scene& s) { s.target("zz", "mine"); },
       [](const fs::path& source) { put(source / "zz/inner", "file"); }, "zz",
       "not a folder, where the update has a folder", false},
      {"a folder without write permission",
       [](const Scene& s) {
         s.target("zz/x", "old x");
         set_mode(s.target_dir / "zz", 0555);
       },
       [](const fs::path& source) { put(source / "zz/x", "new x"); }, "zz/x", std::strerror(EACCES), true},
      {"a folder where the version file goes, the last step",
       [](const Scene& s) {
         // The common arrangement has already written a version file here, and a folder can't take
         // its name until it is removed.
         fs::remove(s.target_dir / "current_version.txt");
         s.target("current_version.txt/inner", "mine");
       },
       [](const fs::path&) {}, "current_version.txt", std::strerror(EISDIR), false},
  };
  const std::optional<test::Nobody> nobody = test::find_nobody();
  for (const auto& c : cases) {
    for (const bool links : {true, false}) {
      SCOPED_TRACE(c.name + (links ? "" : ", without hard links"));
      // The nobody case runs once, with hard links: run_as_nobody() is given no setup step in
      // which to load the filter.
      if (c.as_nobody && (!nobody || !links)) continue;  // root may write anywhere
      Scene s;
      set_mode(s.target("QEV_Encoder_Portable", "old program"), 0755);
      set_mode(s.target("ffmpeg", "old ffmpeg"), 0600);
      s.target("lib/libav.so", "old av");
      s.target("current_version.txt", "1.0");
      c.target(s);
      if (c.as_nobody) {
        fs::permissions(s.dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        for (const auto& entry : fs::recursive_directory_iterator(s.target_dir)) {
          // lchown changes a link itself, not the file it points to. The iteration leaves out the
          // folder it starts from, hence the separate chown after the loop.
          ASSERT_EQ(lchown(entry.path().c_str(), nobody->uid, nobody->gid), 0);
        }
        ASSERT_EQ(chown(s.target_dir.c_str(), nobody->uid, nobody->gid), 0);
      }
      const std::vector<std::string> before = snapshot(s.target_dir);
      // Runs wholly in the child. When install() throws, the exception leaves this function and
      // destroys the staged install, so its cleanup belongs to what is tested.
      const auto attempt = [&] {
        StagedInstall staged(s.target_dir.string());
        const fs::path source = staged.unpack_folder();
        // Sorted before the failing "zz": these are in place when it fails.
        put(source / "QEV_Encoder_Portable", "new program");
        put(source / "ffmpeg", "new ffmpeg");
        put(source / "lib/libav.so", "new av");
        // This file and "newdir/file" have no old version, so putting things back means removing
        // them, and the folder "newdir" as well.
        put(source / "lib/new.so", "new");
        put(source / "newdir/file", "new");
        c.source(source);
        staged.install(source.string(), (s.target_dir / "current_version.txt").string(), "2.0");
        return std::string("installed");
      };
      // The plain case passes a setup step that does nothing, so both variants go through the same
      // child helper and differ only in the filter.
      const std::optional<std::string> seen = c.as_nobody ? test::run_as_nobody(attempt)
                                              : links     ? test::run_in_child([] { return true; }, attempt)
                                                          : test::run_in_child(refuse_hard_links, attempt);
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(*seen, "threw: " + (s.target_dir / c.failed_path).string() + ": " + c.reason);
      // The same files with the same modes and contents, the old version,
      // and no staging folder.
      EXPECT_EQ(snapshot(s.target_dir), before);
    }
  }
}

// The install's files before and after, and what the update brings.
struct CrashScene : Scene {
  CrashScene() {
    set_mode(target("QEV_Encoder_Portable", "old program"), 0755);
    set_mode(target("ffmpeg", "old ffmpeg"), 0600);
    target("lib/libav.so", "old av");
    target("current_version.txt", "1.0");
  }
  // Mixes three replaced files, a new file in an existing folder and a new file in a new folder,
  // so a crash can fall between steps of different kinds. It is static because it writes to the
  // unpack folder, not to the scene.
  static void fill(const fs::path& source) {
    put(source / "QEV_Encoder_Portable", "new program");
    put(source / "ffmpeg", "new ffmpeg");
    put(source / "lib/libav.so", "new av");
    put(source / "lib/new.so", "new");
    put(source / "newdir/file", "new");
  }
  std::vector<std::string> staging_folders() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(target_dir)) {
      // Goes by the name alone and looks only at direct entries of the target, so a file with this
      // prefix would count too.
      if (entry.path().filename().string().starts_with(".qev-staging-")) found.push_back(entry.path().string());
    }
    return found;
  }
};

TEST(StagedInstallTest, AfterACrashAnywhereInTheInstallTheNextStartPutsTheOldFilesBack) {
  // The process is killed (SIGXFSZ) once what it writes reaches `limit`
  // bytes: the version text, then the journal of each step before it is
  // taken. Every limit below the whole install's is a moment a crash can
  // come; the first limit that lets it finish ends the walk.
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "with hard links" : "without hard links");
    bool finished = false;
    int crashes = 0;
    // The limit applies to the size of each file, not to a total: 0 stops the first byte, and the
    // three bytes of "2.0" fit from 3 on. The bound 4096 ends the walk if the install never
    // finishes, and the check after the loop then fails.
    for (rlim_t limit = 0; !finished && limit < 4096; ++limit) {
      SCOPED_TRACE(limit);
      const CrashScene s;
      const std::vector<std::string> before = snapshot(s.target_dir);
      const auto attempt = [&] {
        StagedInstall staged(s.target_dir.string());
        // Must come before the limits are set: "new program" alone has 11 bytes, so a small limit
        // would kill the child while unpacking instead of while installing.
        CrashScene::fill(staged.unpack_folder());
        // SIGXFSZ dumps core by default, and this walk kills many children.
        const rlimit no_core{0, 0};
        const rlimit writes{limit, limit};
        // Returning a text keeps a failed setup from looking like a crash: the parent sees a
        // result other than "installed" and stops.
        if (setrlimit(RLIMIT_CORE, &no_core) != 0 || setrlimit(RLIMIT_FSIZE, &writes) != 0) return std::string("no");
        staged.install(staged.unpack_folder(), (s.target_dir / "current_version.txt").string(), "2.0");
        return std::string("installed");
      };
      const std::optional<std::string> seen =
          test::run_in_child(links ? std::function<bool()>([] { return true; }) : refuse_hard_links, attempt);
      // A child that was killed returns nothing, so a value means that it ran to its end.
      if (seen) {
        ASSERT_EQ(*seen, "installed");
        finished = true;
        EXPECT_EQ(read_file(s.target_dir / "current_version.txt"), "2.0");
        EXPECT_EQ(read_file(s.target_dir / "ffmpeg"), "new ffmpeg");
        EXPECT_TRUE(s.staging_folders().empty());
        continue;
      }
      ++crashes;
      // A killed process runs no destructors, so the folder with the journal is still there for
      // the recovery to use.
      ASSERT_EQ(s.staging_folders().size(), 1u) << "the crash leaves its staging folder";
      restore_interrupted_installs(s.target_dir.string());
      EXPECT_EQ(snapshot(s.target_dir), before) << "every old file back, nothing new, no staging folder";
    }
    EXPECT_TRUE(finished);
    // Guards the walk itself: if the install stopped writing its journal step by step, few limits
    // would crash it and the loop would prove little.
    EXPECT_GT(crashes, 20) << "crashes between the steps, not only before the first";
  }
}

TEST(StagedInstallTest, TheNextStartLeavesStagingFoldersOfARunningInstallOrAnotherUserAlone) {
  const CrashScene s;
  // Held by the same process that calls the recovery below. A lock owned by the process as a
  // whole, such as a POSIX record lock, would not by itself keep the recovery out here.
  StagedInstall running(s.target_dir.string());
  CrashScene::fill(running.unpack_folder());
  s.target(".qev-staging-not-a-folder", "mine");
  s.target("other/kept", "mine");
  // Stands for a crash while unpacking: it has no journal, so there is nothing to put back and the
  // folder just has to go.
  fs::create_directory(s.target_dir / ".qev-staging-crashed");
  s.target(".qev-staging-crashed/new/ffmpeg", "half unpacked");
  const std::optional<test::Nobody> nobody = test::find_nobody();
  if (nobody) {
    s.target(".qev-staging-of-nobody/journal", "");
    // Only the folder changes owner; the journal in it stays with the user running the test. So
    // the folder's owner must be enough to leave it alone.
    ASSERT_EQ(chown((s.target_dir / ".qev-staging-of-nobody").c_str(), nobody->uid, nobody->gid), 0);
  }
  restore_interrupted_installs(s.target_dir.string());
  EXPECT_TRUE(fs::is_directory(running.unpack_folder())) << "its lock is held";
  EXPECT_EQ(read_file(fs::path(running.unpack_folder()) / "ffmpeg"), "new ffmpeg");
  EXPECT_FALSE(fs::exists(s.target_dir / ".qev-staging-crashed")) << "no install holds it";
  EXPECT_EQ(read_file(s.target_dir / ".qev-staging-not-a-folder"), "mine");
  EXPECT_EQ(read_file(s.target_dir / "other/kept"), "mine");
  if (nobody) {
    EXPECT_TRUE(fs::exists(s.target_dir / ".qev-staging-of-nobody/journal")) << "not this user's";
  }
  // Once the install ends, its folder goes with it.
  running.install(running.unpack_folder(), (s.target_dir / "current_version.txt").string(), "2.0");
  // The install still completes after the recovery ran beside it, so its staged files were not
  // disturbed.
  EXPECT_EQ(read_file(s.target_dir / "current_version.txt"), "2.0");
}

}  // namespace
}  // namespace qev
