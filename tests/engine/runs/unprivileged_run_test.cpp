// The folder-scan run as a user without root meets it: folders that may not
// be searched, files that may not be read or removed. Tests run as root, so
// the run is started as "nobody" in a process of its own, over a world-
// readable copy of the helper and its media (a checkout under /root is not).

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "engine/probe/media_probe.h"
#include "tests/support/media.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Told {
  std::vector<std::string> status;
  std::vector<std::string> debug;
  std::string escaped;
  int exit_code = -1;

  bool status_has(const std::string& text) const {
    return std::any_of(status.begin(), status.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  bool debug_has(const std::string& text) const {
    return std::any_of(debug.begin(), debug.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

class UnprivilegedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running a child as another user needs root";
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    if (nobody == nullptr || nogroup == nullptr) GTEST_SKIP() << "no user nobody or group nogroup";
    uid_ = nobody->pw_uid;
    gid_ = nogroup->gr_gid;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    driver_ = dir_ / "folder_scan_driver";
    fs::copy_file(QEV_FOLDER_SCAN_DRIVER, driver_);
    fs::permissions(driver_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    user_folder("home");  // the user's: outputs go beside the source folder
    user_folder("home/videos");
  }

  // A folder of the user's own.
  fs::path user_folder(const std::string& relative) {
    fs::path folder = dir_ / relative;
    fs::create_directories(folder);
    chown(folder.c_str(), uid_, gid_);
    return folder;
  }
  // A clip of the user's own.
  fs::path user_clip(const std::string& relative) {
    fs::path file = dir_ / relative;
    fs::copy_file(test::media("clip.mp4"), file);
    chown(file.c_str(), uid_, gid_);
    return file;
  }
  // Something the user may not touch: root's, with these permission bits.
  static void roots_only(const fs::path& path, mode_t mode) {
    chown(path.c_str(), 0, 0);
    chmod(path.c_str(), mode);
  }

  Told run_as_nobody(std::vector<std::string> settings) {
    ProcessOptions options;
    options.argv = {
        "setpriv",          "--reuid=nobody",  "--regid=nogroup",  "--clear-groups",
        driver_.string(),   "/usr/bin/ffmpeg", "/usr/bin/ffprobe", "source_folder=" + (dir_ / "home/videos").string(),
        "preset=ultrafast", "encoder=libx264"};
    options.argv.insert(options.argv.end(), settings.begin(), settings.end());
    options.working_directory = dir_.str();
    // A suppressions file in a checkout under /root is not readable as nobody;
    // the helper links nothing that needs one.
    options.unset_env = {"LSAN_OPTIONS"};
    options.time_limit = 120s;
    const ProcessResult r = run_process(options);
    Told told;
    told.exit_code = r.exit_code;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_object()) continue;
      if (event.contains("status")) told.status.push_back(event["status"]);
      if (event.contains("debug")) told.debug.push_back(event["debug"]);
      if (event.contains("escaped")) told.escaped = event["escaped"];
    }
    EXPECT_TRUE(r.exited_with(0)) << "exit " << r.exit_code << ": " << r.err << told.escaped;
    return told;
  }

  static int subtitle_streams(const fs::path& output) {
    test::RecordingReporter quiet;
    const auto info = MediaProbe("/usr/bin/ffprobe", quiet).ffprobe_full_info(output.string());
    int n = 0;
    for (const auto& stream : info.value("streams", nlohmann::json::array()))
      n += stream.value("codec_type", "") == "subtitle";
    return n;
  }

  test::TempDir dir_;
  fs::path driver_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(UnprivilegedRunTest, FileSystemRefusalsFailTheirFileAndTheRunGoesOn) {
  user_clip("home/videos/a.mp4");
  user_clip("home/videos/b.mp4");
  // A destination the user may read and write but not search.
  const fs::path dest = dir_ / "dest";
  fs::create_directories(dest);
  roots_only(dest, 0666);
  Told told = run_as_nobody({"dest_folder=" + dest.string()});
  EXPECT_TRUE(told.escaped.empty());
  for (const char* file : {"a.mp4", "b.mp4"}) {
    EXPECT_TRUE(told.status_has(std::string("❌ Cannot encode ") + file + ": cannot check the output " +
                                (dest / file).string() + ": Permission denied"))
        << file;
  }
  ASSERT_FALSE(told.status.empty());
  EXPECT_EQ(told.status.back(), "🎉 All done.");

  // An unreadable folder is passed over, an unreadable file cannot be probed,
  // and an input in a folder the user may not write is kept with the reason.
  const fs::path kept = user_folder("home/videos/kept");
  user_clip("home/videos/kept/c.mp4");
  roots_only(kept, 0755);
  const fs::path hidden = user_folder("home/videos/private");
  user_clip("home/videos/private/d.mp4");
  roots_only(hidden, 0700);
  const fs::path secret = user_clip("home/videos/secret.mp4");
  roots_only(secret, 0600);
  told = run_as_nobody({"delete_input_file=1"});
  EXPECT_TRUE(told.escaped.empty());
  EXPECT_TRUE(told.status_has("⚠️ Could not retrieve ffprobe info for secret.mp4"));
  EXPECT_TRUE(
      told.status_has("⚠️ Could not delete input file: " + (kept / "c.mp4").string() + " — Permission denied"));
  EXPECT_TRUE(told.status_has("🗑️ Deleted input file: " + (dir_ / "home/videos/a.mp4").string()));
  EXPECT_FALSE(told.status_has("d.mp4"));
  EXPECT_TRUE(fs::exists(dir_ / "home/videos/kept_converted/c.mp4"));
  EXPECT_EQ(told.status.back(), "🎉 All done.");
}

TEST_F(UnprivilegedRunTest, AnUnreadableSubtitleFailsOnlyTheEncodesThatBurnIt) {
  user_clip("home/videos/movie.mp4");
  const fs::path unreadable = dir_ / "home/videos/movie.srt";
  std::ofstream(unreadable) << "1\n00:00:00,000 --> 00:00:01,000\nSecret\n";
  roots_only(unreadable, 0600);
  const fs::path other = dir_ / "home/videos/other.en.srt";
  fs::copy_file(test::media("english.srt"), other);
  chown(other.c_str(), uid_, gid_);
  const std::string trouble = "⚠️ Could not prepare subtitle " + unreadable.string() + ": ";

  const struct {
    const char* mode;
    bool encoded;
    bool status_line;  // the trouble in the status log, else in the debug log
  } cases[] = {{"none", true, false}, {"remove", true, false}, {"embed", true, true}, {"burn", false, true}};
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "home/videos_converted");
    const Told told = run_as_nobody({std::string("subtitle_mode=") + c.mode, "output_format=mkv"});
    EXPECT_TRUE(told.escaped.empty()) << c.mode;
    EXPECT_EQ(told.status_has("✅ Done: movie.mp4"), c.encoded) << c.mode;
    EXPECT_EQ(fs::exists(dir_ / "home/videos_converted/movie.mkv"), c.encoded) << c.mode;
    if (std::string(c.mode) == "burn") {
      EXPECT_TRUE(told.status_has("❌ Could not prepare the subtitles of movie.mp4: ")) << c.mode;
    } else if (c.status_line) {
      EXPECT_TRUE(told.status_has(trouble)) << c.mode;
      // The readable one is embedded all the same.
      EXPECT_EQ(subtitle_streams(dir_ / "home/videos_converted/movie.mkv"), 1) << c.mode;
    } else {
      EXPECT_TRUE(told.debug_has(trouble)) << c.mode;
      EXPECT_FALSE(told.status_has(trouble)) << c.mode;
    }
  }
}

}  // namespace
}  // namespace qev
