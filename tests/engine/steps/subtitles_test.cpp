/*
 * Tests how subtitle files beside a video are prepared and chosen. Single steps come first:
 * rewriting a file in place as UTF-8 with LF line ends, reading a language from its name, and
 * giving it a safe name. Then `collect_subtitles` is run on whole folders, where it applies
 * conversion and renaming and picks the files to embed or burn. The tests work on real files in
 * temporary folders and call the installed ffprobe, so they check what is left on disk as well as
 * what is returned.
 */
#include "engine/steps/subtitles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "engine/probe/media_probe.h"
#include "tests/support/media.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

using test::read_file;

TEST(SubtitleEncodingTest, FilesBecomeUtf8WithLfLineEnds) {
  // A byte-order mark is kept: the UTF-8 one stays and the UTF-16 one turns into its UTF-8 form.
  // Bytes that are not valid UTF-8 are read as windows-1252, so E9 becomes C3 A9. Byte 81 has no
  // meaning there, so that whole file is read as iso-8859-1 and 81 becomes C2 81. The UTF-16 text
  // is given its length of 10 because it contains zero bytes, at which a plain literal would be
  // cut off.
  const struct {
    const char* name;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"utf-8 with CRLF", "1\r\n00:00:01,000 --> 00:00:02,000\r\nCaf\xC3\xA9\r\n",
       "1\n00:00:01,000 --> 00:00:02,000\nCaf\xC3\xA9\n"},
      {"utf-8 with a byte-order mark", "\xEF\xBB\xBFHi\r\n", "\xEF\xBB\xBFHi\n"},
      {"windows-1252 accented letter", "Caf\xE9\n", "Caf\xC3\xA9\n"},
      {"windows-1252 curly quotes, dash, euro", "\x93quoted\x94 \x96 5\x80\n",
       "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x93 5\xE2\x82\xAC\n"},
      {"a byte windows-1252 leaves undefined: iso-8859-1", "a\x81\xE9\n", "a\xC2\x81\xC3\xA9\n"},
      {"utf-16 with a byte-order mark", std::string("\xFF\xFEH\0i\0\r\0\n\0", 10), "\xEF\xBB\xBFHi\n"},
      {"old Mac line ends", "a\rb\r", "a\nb\n"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto file = dir.write("movie.srt", c.bytes);
    EXPECT_EQ(ensure_utf8_encoding(file.string()).value(), file.string()) << c.name;
    EXPECT_EQ(read_file(file), c.utf8) << c.name;
    // One entry in the folder means that no temporary or backup file was left beside the result.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.name;
  }
}

TEST(SubtitleEncodingTest, AFileThatIsAlreadyRightIsNotRewrittenAndALinkStaysALink) {
  test::TempDir dir;
  const auto file = dir.write("movie.srt", "1\nHello\n");
  struct stat before {};
  stat(file.c_str(), &before);
  ASSERT_TRUE(ensure_utf8_encoding(file.string()));
  struct stat after {};
  stat(file.c_str(), &after);
  // The same inode shows that the file was not replaced by a newly written one.
  EXPECT_EQ(before.st_ino, after.st_ino);

  const auto target = dir.write("real/target.srt", "x\r\n");
  // Mode 0640 differs from what a new file commonly gets, so a rewrite that failed to carry the
  // permissions over would show.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(target, dir / "link.srt");
  // Conversion through the link has to change the target's content and leave the link in place.
  ASSERT_TRUE(ensure_utf8_encoding((dir / "link.srt").string()));
  EXPECT_TRUE(fs::is_symlink(dir / "link.srt"));
  EXPECT_EQ(read_file(target), "x\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  EXPECT_FALSE(ensure_utf8_encoding((dir / "missing.srt").string()));
}

TEST(SubtitleNamesTest, LanguagesFromFileNames) {
  // Short codes count as separate parts of the name: "friends" starts with "fr" and "documentary"
  // contains "en", yet both give "und". The folder `/en/` is ignored as well. Full names may have
  // more attached, as in "EnglishSDH", and a region is dropped, so "pt-BR" gives "por".
  const struct {
    const char* name;
    const char* code;
  } cases[] = {
      {"/v/Movie.French.srt", "fra"}, {"/v/friends.srt", "und"},    {"/v/movie.srt", "und"},
      {"/v/movie.en.srt", "eng"},     {"/v/Film.DE.srt", "deu"},    {"/en/x.srt", "und"},
      {"/v/show.cz.srt", "ces"},      {"/v/a.gr.srt", "gre"},       {"/v/Movie.EnglishSDH.srt", "eng"},
      {"/v/movie_pt-BR.srt", "por"},  {"/v/Film [ITA].srt", "ita"}, {"/v/documentary.srt", "und"},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_language_code_from_filename(c.name), c.code) << c.name;
}

TEST(SubtitleNamesTest, SafeNamesKeepLettersAndDigitsOfAnyScriptAndNeverReplaceAFile) {
  // Characters are replaced one for one and not merged: in "Le Film (VF).srt" the space and the
  // bracket after "Film" give two underscores. An accented or Japanese letter is kept whole
  // although it takes several bytes.
  const struct {
    const char* name;
    const char* safe;
  } cases[] = {
      {"Le Film (VF).srt", "Le_Film__VF_.srt"}, {"Amélie 2.fr.SRT", "Amélie_2.fr.SRT"},
      {"東京 物語.srt", "東京_物語.srt"},       {"plain-name_1.srt", "plain-name_1.srt"},
      {"it's [x];$y.srt", "it_s__x___y.srt"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto file = dir.write(c.name, "x");
    test::RecordingReporter reporter;
    const std::string result = sanitize_subtitle_filename(file.string(), reporter);
    EXPECT_EQ(result, (dir / c.safe).string()) << c.name;
    EXPECT_TRUE(fs::exists(result)) << c.name;
    // The message is expected just for names that change.
    if (std::string(c.name) != c.safe) {
      EXPECT_EQ(reporter.debug_lines(),
                (std::vector<std::string>{"✅ Renamed subtitle: " + file.string() + " → " + result}));
    }
  }

  // The safe name is already taken here. The rename has to be refused, the old path returned and
  // the other file left as it was.
  test::TempDir dir;
  const auto file = dir.write("Le Film.srt", "mine");
  dir.write("Le_Film.srt", "already there");
  test::RecordingReporter reporter;
  EXPECT_EQ(sanitize_subtitle_filename(file.string(), reporter), file.string());
  EXPECT_EQ(read_file(dir / "Le_Film.srt"), "already there");
  EXPECT_TRUE(reporter.debug_contains("⚠️ Failed to rename subtitle " + file.string() + ": "));
}

// `probe_` is built from `reporter_`, so it has to be declared after it. Files must be written
// before `collect` is called, since that is when the folder is read.
class CollectSubtitlesTest : public ::testing::Test {
 protected:
  // This is a real subtitle file, so copies of it pass the check by ffprobe.
  void SetUp() override { srt_ = read_file(test::media("english.srt")); }
  SubtitleCollection collect(const std::string& mode, bool sanitize) {
    return collect_subtitles((dir_ / "movie.mkv").string(), dir_.str(), parse_subtitle_mode(mode), sanitize, probe_,
                             reporter_)
        .value();
  }
  test::TempDir dir_;
  std::string srt_;
  test::RecordingReporter reporter_;
  MediaProbe probe_{"/usr/bin/ffprobe", reporter_};
};

TEST_F(CollectSubtitlesTest, TheMatchingFileComesFirstThenTheFolderWithoutDuplicates) {
  dir_.write("movie.mkv", "");
  dir_.write("movie.en.srt", srt_);
  dir_.write("movie.srt", srt_);
  dir_.write("broken.srt", "\x01\x02 garbage");
  const SubtitleCollection c = collect("embed", false);
  // `movie.srt` is found both by its matching name and in the folder listing; counted twice it
  // would make four. The broken file is among the three, as `embed_paths` lists what was found and
  // `valid_embed_paths` what passed the check.
  ASSERT_EQ(c.embed_paths.size(), 3U);
  EXPECT_EQ(c.embed_paths[0], (dir_ / "movie.srt").string());
  EXPECT_EQ(c.burn_path, (dir_ / "movie.srt").string());
  std::vector<std::string> valid = c.valid_embed_paths;
  // Directory order is not defined, so the files are sorted before comparing.
  std::sort(valid.begin(), valid.end());
  EXPECT_EQ(valid, (std::vector<std::string>{(dir_ / "movie.en.srt").string(), (dir_ / "movie.srt").string()}));
  EXPECT_TRUE(
      reporter_.debug_contains("⚠️ Skipping invalid or empty subtitle file: " + (dir_ / "broken.srt").string()));
}

TEST_F(CollectSubtitlesTest, BurnTakesTheFirstListedFileWithoutAMatchAndItsSafeName) {
  dir_.write("movie.mkv", "");
  dir_.write("Le Film (VF).srt", srt_);
  // No subtitle shares the video's name and there is a single candidate, so the choice does not
  // depend on directory order. The paths returned must be those after renaming, as the old name no
  // longer exists.
  const SubtitleCollection c = collect("burn", true);
  EXPECT_EQ(c.burn_path, (dir_ / "Le_Film__VF_.srt").string());
  EXPECT_EQ(c.embed_paths, (std::vector<std::string>{(dir_ / "Le_Film__VF_.srt").string()}));
  EXPECT_TRUE(c.valid_embed_paths.empty());

  // Mode "none" still converts and renames; mode "remove" does not rename.
  dir_.write("Other One.srt", "caf\xE9\r\n");
  // The collected result is not used from here on; what matters is the state of the files on disk.
  // The same file serves both modes, so "remove" has to come before "none" renames it.
  collect("remove", true);
  EXPECT_TRUE(fs::exists(dir_ / "Other One.srt"));
  EXPECT_EQ(read_file(dir_ / "Other One.srt"), "caf\xC3\xA9\n");
  collect("none", true);
  EXPECT_TRUE(fs::exists(dir_ / "Other_One.srt"));
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

TEST(CollectSubtitlesSpellingTest, AFileIsTakenOnceHoweverTheFolderIsSpelled) {
  test::TempDir dir;
  const std::string srt = read_file(test::media("english.srt"));
  dir.write("videos/movie.mkv", "");
  dir.write("videos/movie.srt", srt);
  fs::create_directory_symlink(dir / "videos", dir / "link");
  // The run's src_file is the normalised join of the folder as walked and the
  // file's name; the folder is handed over as walked.
  const struct {
    const char* name;
    std::string folder;
  } cases[] = {
      {"with ./", (dir / "videos/.").string()},
      {"with a trailing slash", (dir / "videos/").string()},
      {"with ./ inside", dir.str() + "/./videos"},
      {"through a link", (dir / "link").string()},
  };
  for (const auto& c : cases) {
    test::RecordingReporter reporter;
    MediaProbe probe("/usr/bin/ffprobe", reporter);
    // `lexically_normal` works on the text alone: "videos/./movie.mkv" becomes "videos/movie.mkv",
    // while a path through the link keeps the link's name.
    const std::string src_file = (fs::path(c.folder) / "movie.mkv").lexically_normal().string();
    const SubtitleCollection found =
        collect_subtitles(src_file, c.folder, SubtitleMode::Embed, false, probe, reporter).value();
    EXPECT_EQ(found.embed_paths.size(), 1U) << c.name;
    EXPECT_EQ(found.valid_embed_paths.size(), 1U) << c.name;
  }
}

TEST(CollectSubtitlesSpellingTest, WhatIsNotARegularFileIsPassedOverUnopened) {
  test::TempDir dir;
  dir.write("movie.mkv", "");
  fs::create_directory(dir / "folder.srt");
  // The name that would be tried first is a FIFO, so the lookup by matching name has to check the
  // file type as well as the folder listing does.
  ASSERT_EQ(mkfifo((dir / "movie.srt").c_str(), 0644), 0);  // the matching name
  ASSERT_EQ(mkfifo((dir / "pipe.srt").c_str(), 0644), 0);
  // The link leads to a FIFO, so its type has to be judged by what it points to.
  fs::create_symlink(dir / "pipe.srt", dir / "link to pipe.srt");
  const std::string srt = read_file(test::media("english.srt"));
  dir.write("real.srt", srt);
  test::RecordingReporter reporter;
  MediaProbe probe("/usr/bin/ffprobe", reporter);
  // Opening a FIFO for reading waits for a writer that never comes.
  auto collecting = std::async(std::launch::async, [&] {
    return collect_subtitles((dir / "movie.mkv").string(), dir.str(), SubtitleMode::Burn, false, probe, reporter);
  });
  ASSERT_EQ(collecting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a FIFO was opened";
  const SubtitleCollection found = collecting.get().value();
  // Of the five entries named `.srt` one is a regular file. It is also the one to burn, since the
  // FIFO with the matching name has to be passed over.
  EXPECT_EQ(found.embed_paths, (std::vector<std::string>{(dir / "real.srt").string()}));
  EXPECT_EQ(found.burn_path, (dir / "real.srt").string());
}

}  // namespace
}  // namespace qev
