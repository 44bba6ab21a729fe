#pragma once
// The updater's two modes and the places and addresses each one uses.

#include <string>
#include <string_view>

#include "net/service_settings.h"

namespace qev {

enum class UpdaterMode { Portable, Debian };

// Portable mode when the updater's absolute path begins with the home folder's
// path (a plain text prefix, both with their links resolved, so a home reached
// through a link still holds its programs) or contains "QEV_Encoder_Portable";
// Debian mode otherwise. An empty home matches no path.
bool is_portable(std::string_view updater_path, std::string_view home);

struct UpdaterPaths {
  UpdaterMode mode = UpdaterMode::Portable;
  std::string working_dir;
  std::string home;
  std::string remote_version_url;  // REMOTE_VERSION_URL
  std::string local_version_file;  // LOCAL_VERSION_FILE
  std::string downloaded_file;     // DOWNLOADED_FILE: in the working folder; Debian mode moves it to a private one
  std::string launch_path;         // LAUNCH_PATH: started when nothing is newer
  std::string updated_program;     // started after an installed update

  // The address of the package for `version` (inserted unchanged).
  std::string download_url(std::string_view version) const;

  static UpdaterPaths for_mode(UpdaterMode mode, const ServiceSettings& service, const std::string& working_dir,
                               const std::string& home);

 private:
  std::string base_url_;
};

// The local version: the file's text without surrounding white space; "0" when
// it cannot be read for any reason (missing, not permitted, a folder or
// anything but a regular file, not UTF-8 text).
std::string read_local_version(const std::string& path);

}  // namespace qev
