#pragma once
// Where the program finds its tools and files: beside its own executable,
// whatever the working directory; the tools, when not there, on the PATH.

#include <optional>
#include <stdexcept>
#include <string>

#include "base/expected.h"

namespace qev {

inline constexpr const char* kVersionFileName = "current_version.txt";

// A start-up failure that ends the program before the window shows.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder holding the running executable (links resolved), absolute, read
// from `self_link`, or why it cannot be read: the working folder is no
// stand-in, the program would run whatever tools lie there.
Expected<std::string> get_app_dir(const char* self_link = "/proc/self/exe");

// The tool `name` beside the program in app_dir, else the first on the PATH;
// nothing when neither is there.
std::optional<std::string> find_tool(const std::string& app_dir, const std::string& name);

struct AppPaths {
  std::string base_dir;
  std::string ffmpeg_path;
  std::string ffprobe_path;

  // A tool found nowhere gets its place beside the program, which the
  // start-up check names.
  static AppPaths in(const std::string& app_dir);
};

// The version text of app_dir/current_version.txt with surrounding white space
// removed; "Unknown" when the file is missing, cannot be read, or is not text.
std::string load_version(const std::string& app_dir);

}  // namespace qev
