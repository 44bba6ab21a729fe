// The built program, run as a user runs it: copied into a folder of its own and
// started from somewhere else.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "engine/process.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PortableProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_ / "QEV_Encoder_Portable";
    fs::copy_file(QEV_PORTABLE_PROGRAM, program_);
  }

  ProcessResult start(std::vector<std::pair<std::string, std::string>> env = {},
                      std::vector<std::string> unset = {}) {
    ProcessOptions options;
    options.argv = {program_.string()};
    options.working_directory = "/";  // never the program's own folder
    options.time_limit = 60s;
    options.set_env = std::move(env);
    options.unset_env = std::move(unset);
    return run_process(options);
  }

  static int window_tool(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.argv = {QEV_X_WINDOW_TOOL};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.time_limit = 60s;
    return run_process(options).exit_code;
  }

  test::TempDir dir_;
  fs::path program_;
};

TEST_F(PortableProgramTest, WithoutAnExecutableFfprobeTheStartFailsWithItsFullPath) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"missing", [](const fs::path&) {}},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"not executable", [](const fs::path& p) { std::ofstream(p) << "#!/bin/sh\n"; }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
  };
  for (const auto& c : cases) {
    const fs::path ffprobe = dir_ / "ffprobe";
    fs::remove_all(ffprobe);
    c.make(ffprobe);
    const ProcessResult r = start();
    EXPECT_EQ(r.outcome, ProcessResult::Outcome::Exited) << c.name;
    EXPECT_NE(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.err, "ffprobe not found or not executable: " + ffprobe.string() + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST_F(PortableProgramTest, StartsWithoutFfmpegShowsTheWindowAndEndsWhenItIsClosed) {
  fs::create_symlink("/usr/bin/ffprobe", dir_ / "ffprobe");
  ASSERT_FALSE(fs::exists(dir_ / "ffmpeg"));
  auto running = std::async(std::launch::async, [&] { return start(); });
  ASSERT_EQ(window_tool({"wait-shown", "QEV Batch Video Encoder", "30"}), 0) << "the window did not show";
  ASSERT_EQ(window_tool({"close", "QEV Batch Video Encoder"}), 0);
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "closing the window did not end the program";
  const ProcessResult r = running.get();
  EXPECT_TRUE(r.exited_with(0)) << r.err;
}

TEST_F(PortableProgramTest, WithoutADisplayItSaysSoInOneLineAndFails) {
  fs::create_symlink("/usr/bin/ffprobe", dir_ / "ffprobe");
  const ProcessResult r = start({}, {"DISPLAY"});
  EXPECT_EQ(r.outcome, ProcessResult::Outcome::Exited);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("display"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
}  // namespace qev
