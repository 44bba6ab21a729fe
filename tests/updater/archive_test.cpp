/*
 * Builds small zip archives with libzip and checks what extract_zip puts on disk, what it lists in
 * report.skipped and when it throws. Most tests use the fixture: SetUp creates out/, extract()
 * packs the members into update.zip and unpacks it there, and the test then inspects out/ and the
 * files beside it. The damage test instead takes a new temporary folder per case and edits the
 * bytes of a finished archive. Two outcomes are kept apart: an unacceptable member is skipped and
 * reported while the others are unpacked, but a broken or oversized archive raises
 * std::runtime_error.
 */
#include "updater/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// Selects both the libzip call that adds the member and the file type bits stored with it. A link
// is packed like a file and differs only in those bits.
enum class Kind { kFile, kFolder, kLink };

// The defaults let a test write {"a", "1"} for an ordinary file with mode 0644 and libzip's own
// choice of compression.
struct Member {
  Member(std::string member_name, std::string content, Kind member_kind = Kind::kFile,
         std::optional<mode_t> member_mode = std::nullopt, bool keep_stored = false)
      : name(std::move(member_name)),
        data(std::move(content)),
        kind(member_kind),
        mode(member_mode),
        stored(keep_stored) {}

  std::string name;
  std::string data;  // a link's target
  Kind kind;
  // Unset gives 0644 for a file and 0777 for a folder or link. An explicit 0 is kept as 0, which
  // the unreadable member relies on.
  std::optional<mode_t> mode;  // stored for Unix, file type added
  bool stored;                 // not compressed
};

// Writes a zip archive the way a packer on Unix does, hostile members included.
void write_zip(const fs::path& path, const std::vector<Member>& members) {
  int code = 0;
  // ZIP_TRUNCATE drops whatever the path already holds, so a test can write the same archive path
  // again for its next case.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) throw std::runtime_error("zip_open " + std::to_string(code));
  for (const Member& m : members) {
    zip_int64_t index = -1;
    if (m.kind == Kind::kFolder) {
      index = zip_dir_add(archive, m.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 means libzip neither frees nor copies the buffer. It is read as late as
      // zip_close, so the members must stay alive and unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, m.data.data(), m.data.size(), 0);
      index = zip_file_add(archive, m.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // A successful zip_file_add takes over the source; after a failed one it still belongs to
      // the caller.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error(m.name + ": " + zip_strerror(archive));
    const auto at = static_cast<zip_uint64_t>(index);
    if (m.stored) zip_set_file_compression(archive, at, ZIP_CM_STORE, 0);
    const mode_t type = m.kind == Kind::kLink ? S_IFLNK : m.kind == Kind::kFolder ? S_IFDIR : S_IFREG;
    const mode_t mode = m.mode.value_or(m.kind == Kind::kFile ? 0644 : 0777);
    // Unix keeps the mode in the upper 16 bits of the attributes: a regular file with 0644 is
    // 0100644, or 0x81A4, and is stored as 0x81A40000.
    zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(type | mode) << 16);
  }
  // libzip compresses and writes here, so errors in reading a source or writing the file surface
  // only now.
  if (zip_close(archive) != 0) throw std::runtime_error(zip_strerror(archive));
}

// Every path below `root`, relative, folders marked with a trailing slash.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // The iterator does not descend into linked folders by default, so a link is listed itself but
  // not what lies behind it.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    // Links are tested first because is_directory follows them, and a link to a folder would
    // otherwise be listed as a real folder.
    if (entry.is_symlink())
      name += " ->";
    else if (entry.is_directory())
      name += "/";
    out.push_back(name);
  }
  // Directory iteration has no defined order, so comparisons need the sort.
  std::sort(out.begin(), out.end());
  return out;
}

// Takes a copy, so it accepts a braced list and leaves report.skipped in its own order.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// An empty part is found at position 0 and therefore matches every text.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

mode_t current_umask() {
  // The mask can only be read by setting another, so it is put back at once. It belongs to the
  // whole process: a file created by another thread in between would get 022.
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(out_); }

  ExtractReport extract(const std::vector<Member>& members) {
    write_zip(zip_, members);
    return extract_zip(zip_.string(), out_.string());
  }

  // Must stay declared before zip_ and out_, whose initializers use it.
  TempDir dir_;
  fs::path zip_ = dir_ / "update.zip";
  fs::path out_ = dir_ / "out";  // the private folder; the rest of dir_ is "outside"
};

TEST_F(ArchiveTest, UnpacksFoldersAndFilesWithTheirContent) {
  const std::string big(300000, 'x');
  const ExtractReport report = extract({
      {"portable/", "", Kind::kFolder},
      {"portable/QEV_Encoder_Portable", "program", Kind::kFile, 0755},
      {"portable/lib/libav.so", big},  // its folder has no member of its own
      {"portable/empty", ""},
      {"portable/stored.txt", "kept as it is", Kind::kFile, std::nullopt, true},
      {"readme.txt", "beside"},
  });
  EXPECT_TRUE(report.skipped.empty());
  EXPECT_EQ(tree(out_), sorted({"portable/", "portable/QEV_Encoder_Portable", "portable/lib/", "portable/lib/libav.so",
                                "portable/empty", "portable/stored.txt", "readme.txt"}));
  EXPECT_EQ(read_file(out_ / "portable/QEV_Encoder_Portable"), "program");
  EXPECT_EQ(read_file(out_ / "portable/lib/libav.so"), big);
  EXPECT_EQ(read_file(out_ / "portable/empty"), "");
  EXPECT_EQ(read_file(out_ / "portable/stored.txt"), "kept as it is");
  EXPECT_EQ(read_file(out_ / "readme.txt"), "beside");
}

TEST_F(ArchiveTest, ModesStoredInTheArchiveAreNotApplied) {
  const ExtractReport report = extract({
      {"portable/", "", Kind::kFolder, 0700},
      {"portable/ffmpeg", "tool", Kind::kFile, 0777},
      {"portable/setuid", "tool", Kind::kFile, 04755},
      {"portable/unreadable", "tool", Kind::kFile, 0},
  });
  EXPECT_TRUE(report.skipped.empty());
  // With a umask of 022 this is 0644, and 0755 for the folder, whatever mode the member carries.
  const mode_t new_file = 0666 & ~current_umask();
  const mode_t new_folder = 0777 & ~current_umask();
  for (const char* name : {"ffmpeg", "setuid", "unreadable"}) {
    SCOPED_TRACE(name);
    struct stat info {};
    // lstat looks at the entry itself, so a link to a regular file would not pass as one.
    ASSERT_EQ(lstat((out_ / "portable" / name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask 07777 includes the setuid, setgid and sticky bits; with 0777 a surviving 04000
    // would go unnoticed.
    EXPECT_EQ(info.st_mode & 07777, new_file);
  }
  struct stat folder {};
  ASSERT_EQ(lstat((out_ / "portable").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, new_folder);
}

TEST_F(ArchiveTest, NamesLeavingTheFolderAreSkipped) {
  const std::string outside = (dir_ / "outside.txt").string();  // an absolute name that would land beside out/
  const ExtractReport report = extract({
      {outside, "absolute"},
      {"../outside.txt", "up"},
      {"portable/../../outside.txt", "up through a folder"},
      {"portable/..hidden", "dots in a name"},
      {"portable/kept.txt", "kept"},
  });
  EXPECT_FALSE(fs::exists(dir_ / "outside.txt"));
  // Lists the whole temporary folder rather than out/, so a file that landed anywhere beside out/
  // would show up.
  EXPECT_EQ(tree(dir_.path()), sorted({"update.zip", "out/", "out/portable/", "out/portable/kept.txt"}));
  // The rule is textual: "portable/..hidden" would stay inside the folder, yet it is skipped
  // because its name contains two dots.
  EXPECT_EQ(sorted(report.skipped),
            sorted({outside + ": absolute name", "../outside.txt: name contains \"..\"",
                    "portable/../../outside.txt: name contains \"..\"", "portable/..hidden: name contains \"..\""}));
}

TEST_F(ArchiveTest, LinkMembersAreNeverCreatedNorFollowed) {
  const fs::path victim = dir_.write("victim", "untouched");
  fs::create_directory(dir_ / "elsewhere");
  const ExtractReport report = extract({
      {"portable/ffmpeg", victim.string(), Kind::kLink},
      // The same file again under another spelling: had the link been made,
      // this would write through it.
      {"portable/./ffmpeg", "payload"},
      {"evil", (dir_ / "elsewhere").string(), Kind::kLink},
      {"evil/payload", "payload"},
  });
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // No entry ends in " ->", so both names are real entries. A skipped link does not reserve its
  // name either: "portable/./ffmpeg" is written and not reported as a duplicate.
  EXPECT_EQ(tree(out_), sorted({"portable/", "portable/ffmpeg", "evil/", "evil/payload"}));
  EXPECT_EQ(read_file(out_ / "portable/ffmpeg"), "payload");
  EXPECT_EQ(sorted(report.skipped), sorted({"portable/ffmpeg: symbolic link", "evil: symbolic link"}));
}

TEST_F(ArchiveTest, NothingAlreadyInTheFolderIsFollowedOrReplaced) {
  fs::create_directory(dir_ / "elsewhere");
  // One link stands in for a parent folder and the other, ffprobe, for the file itself, since the
  // two are met at different steps of a member's path.
  fs::create_directory_symlink(dir_ / "elsewhere", out_ / "portable");
  const fs::path victim = dir_.write("victim", "untouched");
  fs::create_symlink(victim, out_ / "ffprobe");
  const ExtractReport report = extract({
      {"portable/QEV_Encoder_Portable", "payload"},
      {"ffprobe", "payload"},
      {"fine.txt", "written"},
  });
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(read_file(out_ / "fine.txt"), "written");
  // An ASSERT, because the lines below index the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(report.skipped.size(), 2u);
  // The message names the member, then the path component that failed. The system's reason after
  // it is left open.
  EXPECT_TRUE(contains(report.skipped[0], "portable/QEV_Encoder_Portable: portable: ")) << report.skipped[0];
  EXPECT_TRUE(contains(report.skipped[1], "ffprobe: ")) << report.skipped[1];
}

TEST_F(ArchiveTest, SecondMemberOfTheSameNameIsSkipped) {
  const ExtractReport report = extract({
      {"portable/ffmpeg", "first"},
      {"portable//ffmpeg", "second"},
      {"portable/ffmpeg/", "", Kind::kFolder},  // a folder where the file is
  });
  EXPECT_EQ(read_file(out_ / "portable/ffmpeg"), "first");
  ASSERT_EQ(report.skipped.size(), 2u);
  // Names are compared after the doubled slash is resolved, and the first member wins. The message
  // still shows the name as spelled in the archive.
  EXPECT_EQ(report.skipped[0], "portable//ffmpeg: a second member of the same name");
  EXPECT_TRUE(contains(report.skipped[1], "portable/ffmpeg/: ffmpeg: ")) << report.skipped[1];
}

// Offsets of the size fields in a zip's local header and central directory
// entry, for the first (only) member.
constexpr size_t kLocalCompressedSize = 18;
constexpr size_t kLocalSize = 22;
// Counted from the start of the central entry, which has to be searched for. The local offsets
// work as absolute positions because the first header starts at byte 0.
constexpr size_t kCentralCompressedSize = 20;
constexpr size_t kCentralSize = 24;

// Zip numbers are little-endian: 0x01020304 is written as 04 03 02 01. The caller must make sure
// four bytes exist from at on.
void put_u32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
uint32_t get_u32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // Without the unsigned cast a byte such as 0xff could be sign-extended and set all the higher
  // bits.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST_F(ArchiveTest, DamagedArchiveThrowsWithTheReason) {
  // Compressible, so the compressed data is much shorter than the file.
  std::string content;
  for (int i = 0; i < 4000; ++i) content += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    bool stored;
    std::function<void(std::string&)> damage;
    std::string reason;  // part of the message; empty: any reason
  };
  const Case cases[] = {
      {"not a zip", false, [](std::string& b) { b = "just some text, no archive at all"; }, "Not a zip archive"},
      {"empty file", false, [](std::string& b) { b.clear(); }, "Not a zip archive"},
      {"cut in half", false, [](std::string& b) { b.resize(b.size() / 2); }, "Not a zip archive"},
      {"a byte of the content changed", true, [](std::string& b) { b[b.find("line 2000") + 5] = 'X'; },
       "portable/QEV_Encoder_Portable: CRC error"},
      {"compressed data cut short", false,
       [](std::string& b) {
         // With a single member the last such signature is its central entry. The size is changed
         // there and in the local header, so that the two still agree.
         const size_t central = b.rfind("PK\x01\x02");
         const uint32_t half = get_u32(b, kLocalCompressedSize) / 2;
         put_u32(b, kLocalCompressedSize, half);
         put_u32(b, central + kCentralCompressedSize, half);
       },
       "portable/QEV_Encoder_Portable: "},
      {"declares more bytes than it holds", false,
       [](std::string& b) {
         const size_t central = b.rfind("PK\x01\x02");
         // 38890 becomes 39890, so the data ends 1000 bytes before the declared size.
         const uint32_t more = get_u32(b, kLocalSize) + 1000;
         put_u32(b, kLocalSize, more);
         put_u32(b, central + kCentralSize, more);
       },
       "declared"},
      // What the bounds rest on: a member never unpacks to more than declared.
      {"declares fewer bytes than it holds", false,
       [](std::string& b) {
         const size_t central = b.rfind("PK\x01\x02");
         // 38890 becomes 19445, so data is still left once the declared size has been reached.
         const uint32_t fewer = get_u32(b, kLocalSize) / 2;
         put_u32(b, kLocalSize, fewer);
         put_u32(b, central + kCentralSize, fewer);
       },
       "more data than the"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path zip = dir / "update.zip";
    write_zip(zip, {{"portable/QEV_Encoder_Portable", content, Kind::kFile, std::nullopt, c.stored}});
    std::string bytes = read_file(zip);
    // Confirms that the local header starts at byte 0, which the fixed offsets in the damage
    // functions depend on.
    ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
    c.damage(bytes);
    dir.write("update.zip", bytes);
    fs::create_directory(dir / "out");
    try {
      extract_zip(zip.string(), (dir / "out").string());
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(contains(e.what(), c.reason)) << e.what();
    }
    // Nothing half written is left under the member's name.
    EXPECT_FALSE(fs::exists(dir / "out/portable/QEV_Encoder_Portable"));
  }
}

TEST_F(ArchiveTest, ArchiveBeyondTheBoundsIsRefusedBeforeAnythingIsWritten) {
  // Zeros pack to almost nothing, as in a zip bomb.
  const std::string zeros(600000, '\0');
  // The limits are given as member count, then total unpacked bytes. Both are inclusive: two files
  // of 600000 bytes pass at 1200000 and fail at 1000000. Folders count as members, so "a", "b/"
  // and "c" exceed a limit of 2.
  const struct {
    const char* name;
    ExtractLimits limits;
    std::vector<Member> members;
    std::string error;  // empty: unpacked
  } cases[] = {
      {"total over the bound", {10, 1000000}, {{"a", zeros}, {"b/c", zeros}}, "unpacks to more than 1000000 bytes"},
      {"total at the bound", {10, 1200000}, {{"a", zeros}, {"b/c", zeros}}, ""},
      {"too many members", {2, 1000000}, {{"a", "1"}, {"b/", "", Kind::kFolder}, {"c", "3"}}, "more than 2 members"},
      {"members at the bound", {3, 1000000}, {{"a", "1"}, {"b/", "", Kind::kFolder}, {"c", "3"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have unpacked its files here, and leftovers would spoil the check for an
    // empty folder.
    fs::remove_all(out_);
    fs::create_directory(out_);
    write_zip(zip_, c.members);
    // Shows that the archive itself is far below the byte limits, so a refusal must come from the
    // unpacked sizes.
    ASSERT_LT(fs::file_size(zip_), 10000u);
    if (c.error.empty()) {
      EXPECT_TRUE(extract_zip(zip_.string(), out_.string(), c.limits).skipped.empty());
      EXPECT_FALSE(tree(out_).empty());
      continue;
    }
    try {
      extract_zip(zip_.string(), out_.string(), c.limits);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), zip_.string() + ": " + c.error + ", more than an update holds");
    }
    // Not even "a" is there, though it would fit the byte limit alone: the totals are judged
    // before the first write.
    EXPECT_EQ(tree(out_), std::vector<std::string>{});
  }
}

TEST_F(ArchiveTest, MissingArchiveThrows) {
  // An absent archive is an error of the same type as a damaged one, not an empty report.
  EXPECT_THROW(extract_zip((dir_ / "none.zip").string(), out_.string()), std::runtime_error);
}

}  // namespace
}  // namespace qev
