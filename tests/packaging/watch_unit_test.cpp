// The watch's systemd user unit as the Debian package ships it, with this
// build's qev_batch in its ExecStart: systemd's own check of it, and its
// command line resolved as the user manager resolves it for an instance.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir.h"

namespace qev::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

ProcessResult run(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.set_env = std::move(env);
  options.time_limit = std::chrono::minutes(2);
  return run_process(options);
}

std::string without_line_end(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The unit template with this build's qev_batch in place of the installed one.
std::string unit_for_this_build() {
  std::string unit = read_file(QEV_WATCH_UNIT_TEMPLATE);
  const std::string placeholder = "@QEV_BATCH@";
  for (std::size_t at = unit.find(placeholder); at != std::string::npos; at = unit.find(placeholder, at)) {
    unit.replace(at, placeholder.size(), QEV_BATCH);
  }
  return unit;
}

// What `systemd-escape --path` makes of a folder: the instance name the
// README's command gives.
std::string instance_for(const fs::path& folder) {
  const ProcessResult escaped = run({"systemd-escape", "--path", folder.string()});
  EXPECT_TRUE(escaped.exited_with(0)) << escaped.err;
  return without_line_end(escaped.out);
}

TEST(WatchUnitTest, SystemdFindsNothingToSayAboutTheUnit) {
  TempDir dir;
  dir.write("units/qev-watch@.service", unit_for_this_build());
  // The user manager's runtime folder, private to the check.
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  const std::string instance = "qev-watch@" + instance_for(dir / "My Videos") + ".service";
  ProcessOptions options;
  options.argv = {"systemd-analyze", "--user", "verify", "--man=no", (dir / "units" / instance).string()};
  options.set_env = {{"XDG_RUNTIME_DIR", (dir / "runtime").string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}};
  options.merge_stderr = true;
  options.time_limit = std::chrono::minutes(2);
  const ProcessResult verified = run_process(options);
  if (!verified.exited_with(0) && verified.out.find("Failed to initialize manager") != std::string::npos) {
    GTEST_SKIP() << "systemd-analyze cannot start its manager here: " << verified.out;
  }
  // It warns of an unknown key or a bad value and still exits with 0.
  EXPECT_TRUE(verified.exited_with(0) && verified.out.empty()) << verified.exit_code << ": " << verified.out;
}

// The ExecStart line split into words as systemd splits it (double quotes
// hold blanks), each specifier then resolved in its word: %f the instance's
// unescaped path, %E the user's configuration folder.
std::vector<std::string> exec_start(const std::string& unit, const std::string& folder, const fs::path& config_home) {
  std::istringstream lines(unit);
  std::string command;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ExecStart=")) command = line.substr(10);
  }
  EXPECT_FALSE(command.empty()) << unit;
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool in_word = false;
  for (const char c : command) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  for (std::string& w : words) {
    std::string resolved;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (w[i] != '%' || i + 1 == w.size()) {
        resolved += w[i];
        continue;
      }
      const char specifier = w[++i];
      if (specifier == 'f') {
        resolved += folder;
      } else if (specifier == 'E') {
        resolved += config_home.string();
      } else if (specifier == '%') {
        resolved += '%';
      } else {
        ADD_FAILURE() << "a specifier this test does not know: %" << specifier;
      }
    }
    w = resolved;
  }
  return words;
}

// `systemctl --user enable --now qev-watch@$(systemd-escape --path FOLDER)`
// watches FOLDER, blanks and all, with watch-settings.json of the user's
// configuration folder when there is one and the defaults when not, and
// writes events the journal can keep: JSON lines.
TEST(WatchUnitTest, AnInstanceWatchesItsFolderWithTheUsersSettingsWhenThere) {
  TempDir dir;
  const fs::path folder = dir / "My Videos/été";
  fs::create_directories(folder);
  fs::copy_file(media("clip.mp4"), folder / "clip one.mp4");
  const fs::path config = dir / "config";

  const std::string instance = instance_for(folder);
  EXPECT_EQ(instance.find('/'), std::string::npos) << instance;
  const ProcessResult unescaped = run({"systemd-escape", "--unescape", "--path", instance});
  ASSERT_TRUE(unescaped.exited_with(0)) << unescaped.err;
  const std::string resolved_folder = without_line_end(unescaped.out);
  EXPECT_EQ(resolved_folder, folder.string());

  std::vector<std::string> argv = exec_start(unit_for_this_build(), resolved_folder, config);
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv.front(), QEV_BATCH);
  EXPECT_EQ(argv.back(), folder.string());
  // The watch itself runs until it is stopped; what it converts is what a
  // dry run of the same line says.
  const auto watch = std::find(argv.begin(), argv.end(), "--watch");
  ASSERT_NE(watch, argv.end()) << "the unit runs no watch";
  argv.erase(watch);
  argv.insert(argv.end() - 1, "--dry-run");

  const struct {
    const char* what;
    const char* settings;  // watch-settings.json; nullptr: none
    fs::path output;
  } cases[] = {
      {"no settings file: the defaults", nullptr, dir / "My Videos/été_converted/clip one.mp4"},
      {"the user's settings", R"({"dest_folder": "DEST"})", dir / "dest/clip one.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config);
    if (c.settings != nullptr) {
      std::string settings = c.settings;
      settings.replace(settings.find("DEST"), 4, (dir / "dest").string());
      dir.write("config/qev_encoder/watch-settings.json", settings);
    }
    ProcessOptions options;
    options.argv = argv;
    options.set_env = {{"XDG_CONFIG_HOME", config.string()}};
    options.time_limit = std::chrono::minutes(2);
    const ProcessResult result = run_process(options);
    ASSERT_TRUE(result.exited_with(0)) << result.exit_code << ": " << result.err;
    std::vector<json> planned;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      const json event = json::parse(line, nullptr, false);
      ASSERT_FALSE(event.is_discarded()) << "not a JSON line: " << line;
      if (event["event"] == "would_encode") planned.push_back(event);
    }
    ASSERT_EQ(planned.size(), 1U) << result.out;
    EXPECT_EQ(planned[0]["source"], (folder / "clip one.mp4").string());
    EXPECT_EQ(planned[0]["output"], c.output.string());
  }
}

}  // namespace
}  // namespace qev::test
