#include "ui/encoder_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The warnings spelled out here, not taken from the code: a wrong character
// (the typographic apostrophe, the emoji's variation selector) must show.
const std::string kWarn = "\u26A0\uFE0F ";
const std::string kNvidia = kWarn +
                            "NVIDIA GPU encoders not detected. Either the NVIDIA driver/libnvidia-encode isn\u2019t "
                            "installed or this ffmpeg was built without NVENC.";
const std::string kAmd =
    kWarn +
    "AMD GPU encoders not detected. On Windows you need AMF; on Linux you need VAAPI and an ffmpeg "
    "built with VAAPI.";
const std::string kIntel = kWarn + "Intel QSV encoders not detected. Ensure proper drivers and ffmpeg built with QSV.";
const std::string kHwaccels = "Hardware acceleration methods:\nVAAPI\ncuda\n";
const std::string kDone = "\u2705 Encoder detection complete.";

class EncoderCheckTest : public ::testing::Test {
 protected:
  // A fake ffmpeg that answers "-hide_banner -encoders" with the listing
  // (its "Encoders:" heading on standard error, as a test of the merge) and
  // "-hide_banner -hwaccels" with kHwaccels, and notes every call.
  std::string fake_ffmpeg(const std::string& listing, const std::string& encoders_end = "exit 0",
                          const std::string& hwaccels_end = "exit 0") {
    dir_.write("encoders.txt", listing);
    dir_.write("hwaccels.txt", kHwaccels);
    const std::string d = dir_.str();
    return test::write_script(dir_, "ffmpeg",
                              "echo \"$*\" >> '" + d +
                                  "/calls'\n"
                                  "[ $# -eq 2 ] && [ \"$1\" = -hide_banner ] || exit 99\n"
                                  "case \"$2\" in\n"
                                  "  -encoders) echo 'Encoders:' >&2; cat '" +
                                  d + "/encoders.txt'; " + encoders_end +
                                  ";;\n"
                                  "  -hwaccels) cat '" +
                                  d + "/hwaccels.txt'; " + hwaccels_end +
                                  ";;\n"
                                  "  *) exit 98;;\n"
                                  "esac")
        .string();
  }
  std::string calls() const { return test::read_file(dir_ / "calls"); }

  test::TempDir dir_;
  test::RecordingReporter reporter_;
};

TEST_F(EncoderCheckTest, EachMissingFamilyWarnsInTheOrderNvidiaAmdIntel) {
  // In lower case: capitals have a test of their own.
  const std::string all =
      " v....d h264_nvenc  nvidia nvenc h.264 encoder\n v....d h264_vaapi  h.264 (vaapi)\n"
      " v..... hevc_qsv  hevc (intel quick sync video acceleration)\n";
  const struct {
    const char* name;
    std::string listing;
    bool on_windows;
    Lines status;
  } cases[] = {
      {"every family", all, false, {}},
      {"the second name of each family", " hevc_nvenc\n hevc_vaapi\n h264_qsv\n", false, {}},
      {"no NVIDIA", " libx264\n h264_vaapi\n h264_qsv\n", false, {kNvidia}},
      {"no AMD", " h264_nvenc\n h264_qsv\n", false, {kAmd}},
      {"no Intel", " h264_nvenc\n hevc_vaapi\n", false, {kIntel}},
      {"none", " libx264\n libx265\n aac\n", false, {kNvidia, kAmd, kIntel}},
      {"empty listing", "", false, {kNvidia, kAmd, kIntel}},
      {"AMF does not count off Windows", " h264_nvenc\n h264_amf\n hevc_amf\n h264_qsv\n", false, {kAmd}},
      {"AMF counts on Windows", " h264_nvenc\n h264_amf\n h264_qsv\n", true, {}},
      {"VAAPI does not count on Windows", all, true, {kAmd}},
      {"names inside other text count", "x-h264_nvenc-y hevc_vaapix zhevc_qsv", false, {}},
  };
  for (const auto& c : cases) {
    reporter_.clear();
    fs::remove(dir_ / "calls");
    const std::string ffmpeg = fake_ffmpeg(c.listing);
    check_encoder_support(ffmpeg, reporter_, c.on_windows);
    EXPECT_EQ(reporter_.status(), c.status) << c.name;
    EXPECT_EQ(reporter_.debug_lines(),
              (Lines{"📋 FFmpeg -hwaccels:\n" + kHwaccels, "📋 FFmpeg encoder list:\nencoders:\n" + c.listing, kDone}))
        << c.name;
    EXPECT_EQ(missing_encoder_family_warnings(c.listing, c.on_windows), c.status) << c.name;
    EXPECT_EQ(calls(), "-hide_banner -encoders\n-hide_banner -hwaccels\n") << c.name;
  }
}

TEST_F(EncoderCheckTest, NamesInCapitalsCountAndTheListingIsLoggedInLowerCaseTheHwaccelsAsPrinted) {
  const std::string ffmpeg = fake_ffmpeg(
      " V....D H264_NVENC  NVIDIA NVENC\n V....D HEVC_VAAPI  H.265 (VAAPI)\n"
      " V..... Hevc_Qsv  HEVC (Intel QSV)\n");
  check_encoder_support(ffmpeg, reporter_, false);
  EXPECT_TRUE(reporter_.status().empty());
  EXPECT_EQ(reporter_.debug_lines(),
            (Lines{"📋 FFmpeg -hwaccels:\nHardware acceleration methods:\nVAAPI\ncuda\n",
                   "📋 FFmpeg encoder list:\nencoders:\n v....d h264_nvenc  nvidia nvenc\n v....d hevc_vaapi  h.265 "
                   "(vaapi)\n v..... hevc_qsv  hevc (intel qsv)\n",
                   kDone}));
  EXPECT_EQ(calls(), "-hide_banner -encoders\n-hide_banner -hwaccels\n");
}

TEST_F(EncoderCheckTest, AnEncoderListingThatCannotBeHadIsOneStatusLineAndNothingElse) {
  const std::string full = " h264_nvenc\n h264_vaapi\n h264_qsv\n";
  const std::string not_executable = dir_.write("plain-file", "#!/bin/sh\nexit 0\n").string();
  const std::string ffmpeg = (dir_ / "ffmpeg").string();
  const struct {
    const char* name;
    std::string tool;  // empty: the fake with the given end
    std::string encoders_end;
    std::string reason;
  } cases[] = {
      {"a full listing and then a non-zero status", "", "exit 1",
       "'" + ffmpeg + " -hide_banner -encoders' exited with status 1"},
      {"killed", "", "kill -9 $$", "'" + ffmpeg + " -hide_banner -encoders' was ended by signal 9"},
      {"output that is not text", "", "printf 'h264_nvenc \\377\\376\\n'",
       "'" + ffmpeg + " -hide_banner -encoders' printed no readable text"},
      {"missing", (dir_ / "no-such-ffmpeg").string(), "", "No such file or directory"},
      {"not executable", not_executable, "", "Permission denied"},
  };
  for (const auto& c : cases) {
    reporter_.clear();
    fs::remove(dir_ / "calls");
    const std::string fake = fake_ffmpeg(full, c.encoders_end);
    check_encoder_support(c.tool.empty() ? fake : c.tool, reporter_, false);
    EXPECT_EQ(reporter_.status(), Lines{kWarn + "Could not verify encoder support: " + c.reason}) << c.name;
    EXPECT_TRUE(reporter_.debug_lines().empty()) << c.name;
    // The hwaccels query is not even started.
    EXPECT_EQ(calls(), c.tool.empty() ? "-hide_banner -encoders\n" : "") << c.name;
  }
}

TEST_F(EncoderCheckTest, AFailingHwaccelsQueryIsADebugLineAndTheCheckGoesOn) {
  const struct {
    const char* name;
    std::string hwaccels_end;
    std::string reason;
  } cases[] = {
      {"non-zero status", "exit 3", "exited with status 3"},
      {"killed", "kill -TERM $$", "was ended by signal 15"},
  };
  for (const auto& c : cases) {
    reporter_.clear();
    const std::string ffmpeg = fake_ffmpeg(" h264_nvenc\n h264_qsv\n", "exit 0", c.hwaccels_end);
    check_encoder_support(ffmpeg, reporter_, false);
    EXPECT_EQ(reporter_.status(), Lines{kAmd}) << c.name;
    EXPECT_EQ(reporter_.debug_lines(),
              (Lines{kWarn + "Could not query -hwaccels: '" + ffmpeg + " -hide_banner -hwaccels' " + c.reason,
                     "📋 FFmpeg encoder list:\nencoders:\n h264_nvenc\n h264_qsv\n", kDone}))
        << c.name;
  }
}

// An ffmpeg that hangs (a driver probe that never returns) must not keep the
// window from showing: each listing has a time limit, 10 s in the program and
// a fraction of a second here. The hang is the tool's child, as in a wrapper
// script: it is ended too.
TEST_F(EncoderCheckTest, AListingThatHangsIsEndedAtItsTimeLimitAndCountsAsFailed) {
  EXPECT_EQ(kEncoderListingTimeLimit, std::chrono::seconds(10));
  const auto limit = std::chrono::milliseconds(300);
  // Its output pipe stays open while the child lives: the check returns only
  // once both are gone.
  const std::string hang = "sleep 600 & wait";
  const std::string full = " h264_nvenc\n h264_vaapi\n h264_qsv\n";

  const std::string ffmpeg = fake_ffmpeg(full, hang);
  check_encoder_support(ffmpeg, reporter_, false, limit);
  EXPECT_EQ(reporter_.status(), Lines{kWarn + "Could not verify encoder support: '" + ffmpeg +
                                      " -hide_banner -encoders' did not finish within 0.3 s"});
  EXPECT_TRUE(reporter_.debug_lines().empty());
  EXPECT_EQ(calls(), "-hide_banner -encoders\n");
  reporter_.clear();
  fs::remove(dir_ / "calls");
  fake_ffmpeg(full, "exit 0", hang);
  check_encoder_support(ffmpeg, reporter_, false, limit);
  EXPECT_TRUE(reporter_.status().empty());
  EXPECT_EQ(reporter_.debug_lines(), (Lines{kWarn + "Could not query -hwaccels: '" + ffmpeg +
                                                " -hide_banner -hwaccels' did not finish within 0.3 s",
                                            "📋 FFmpeg encoder list:\nencoders:\n" + full, kDone}));
}

// The real tool of this machine: whatever families its build has, the debug
// log gets the hwaccels listing, the lower-cased encoder listing and the
// closing note, in that order, and a warning only for a family it lacks.
TEST(EncoderCheckRealFfmpegTest, LogsTheListingsInOrder) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  test::RecordingReporter reporter;
  check_encoder_support("/usr/bin/ffmpeg", reporter);
  const Lines debug = reporter.debug_lines();
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_TRUE(debug[0].starts_with("📋 FFmpeg -hwaccels:\nHardware acceleration methods:\n")) << debug[0];
  const std::string heading = "📋 FFmpeg encoder list:\n";
  ASSERT_TRUE(debug[1].starts_with(heading)) << debug[1];
  const std::string listing = debug[1].substr(heading.size());
  EXPECT_EQ(listing, to_lower_ascii(listing));
  EXPECT_NE(listing.find(" libx264 "), std::string::npos);  // a real listing, not an error text
  EXPECT_NE(listing.find("encoders:"), std::string::npos);
  EXPECT_EQ(debug[2], kDone);

  const auto has = [&](const char* name) { return listing.find(name) != std::string::npos; };
  Lines expected;
  if (!has("h264_nvenc") && !has("hevc_nvenc")) expected.push_back(kNvidia);
  if (!has("h264_vaapi") && !has("hevc_vaapi")) expected.push_back(kAmd);
  if (!has("h264_qsv") && !has("hevc_qsv")) expected.push_back(kIntel);
  EXPECT_EQ(reporter.status(), expected);
}

}  // namespace
}  // namespace qev
