/*
 * Turns the executable's link into a folder and builds the tool and version file paths from it; a
 * bad link is returned as an error, an unreadable version becomes plain text.
 */
#include "app/app_paths.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace qev {

Expected<std::string> get_app_dir(const char* self_link) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink(self_link, ec);
  // read_symlink returns the link's text as stored, so a relative target is refused even when ec
  // is clear.
  if (ec || !exe.is_absolute()) {
    return failure(std::string("cannot find the program's own folder: ") + self_link + ": " +
                   (ec ? ec.message() : "not an absolute path"));
  }
  return exe.parent_path().string();
}

AppPaths AppPaths::in(const std::string& app_dir) {
  const std::filesystem::path base(app_dir);
  return AppPaths{base.string(), (base / "ffmpeg").string(), (base / "ffprobe").string()};
}

std::string load_version(const std::string& app_dir) {
  static const std::string kUnknown = "Unknown";
  const std::filesystem::path file = std::filesystem::path(app_dir) / kVersionFileName;
  std::error_code ec;
  // With ec passed, a failed lookup gives false instead of throwing.
  if (!std::filesystem::is_regular_file(file, ec)) return kUnknown;
  std::ifstream in(file, std::ios::binary);
  if (!in) return kUnknown;
  std::ostringstream content;
  // An empty file sets failbit on content, not on in, so the result is "" rather than "Unknown".
  content << in.rdbuf();
  if (in.bad()) return kUnknown;
  std::string text = content.str();
  // A version is text; a file of other bytes is treated as no version at all.
  if (!is_valid_utf8(text)) return kUnknown;
  return std::string(strip_blanks(text));
}

}  // namespace qev
