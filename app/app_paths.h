#pragma once
// Where the program finds its tools and files: always beside its own
// executable, whatever the working directory.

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

struct AppPaths {
  std::string base_dir;
  std::string ffmpeg_path;
  std::string ffprobe_path;

  static AppPaths in(const std::string& app_dir);
};

// The version text of app_dir/current_version.txt with surrounding white space
// removed; "Unknown" when the file is missing, cannot be read, or is not text.
std::string load_version(const std::string& app_dir);

}  // namespace qev
