#include "updater/updater_mode.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "base/file_ops.h"
#include "base/text.h"

namespace qev {
namespace {

// A folder and a name below it, with one slash between them even when the
// folder is "/" or was given with a trailing slash.
std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

constexpr std::string_view kPortableName = "QEV_Encoder_Portable";

// Links resolved as far as the path exists; the text itself when that fails.
std::string resolved(std::string_view path) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  return ec ? std::string(path) : real.string();
}

}  // namespace

bool is_portable(std::string_view updater_path, std::string_view home) {
  // Without a home folder the prefix test would hold for every path.
  if (!home.empty() && resolved(updater_path).starts_with(resolved(home))) return true;
  return updater_path.find(kPortableName) != std::string_view::npos;
}

UpdaterPaths UpdaterPaths::for_mode(UpdaterMode mode, const ServiceSettings& service, const std::string& working_dir,
                                    const std::string& home) {
  UpdaterPaths paths;
  paths.mode = mode;
  paths.working_dir = working_dir;
  paths.home = home;
  paths.base_url_ = service.base_url;
  paths.remote_version_url = service.base_url + "/latest/linux/current_version.txt";
  if (mode == UpdaterMode::Portable) {
    paths.local_version_file = join(working_dir, "current_version.txt");
    paths.downloaded_file = join(working_dir, "QEVEncoderPortable_Update.zip");
    paths.launch_path = join(working_dir, kPortableName);
    paths.updated_program = paths.launch_path;
  } else {
    paths.local_version_file = join(home, ".qev_encoder_version");
    paths.downloaded_file = join(working_dir, "QEVEncoder_DEB_Update.deb");
    paths.launch_path = "/usr/bin/qev_encoder";
    paths.updated_program = join(join(home, "QEV_Encoder"), kPortableName);
  }
  return paths;
}

std::string UpdaterPaths::download_url(std::string_view version) const {
  // The Debian package is published under a ".zip" name all the same.
  const std::string_view folder_and_name = mode == UpdaterMode::Portable ? "/latest/linux/portable/QEVEncoderPortable_"
                                                                         : "/latest/linux/installer/QEVEncoder_DEB_";
  return base_url_ + std::string(folder_and_name) + std::string(version) + ".zip";
}

std::string read_local_version(const std::string& path) {
  // Not opened blocking: a FIFO under that name must not hold the updater.
  const Expected<std::string> content = read_regular_file(path);
  if (!content || !is_valid_utf8(*content)) return "0";
  return std::string(strip_blanks(*content));
}

}  // namespace qev
