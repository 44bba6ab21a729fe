#include "updater/update_flow.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "engine/file_ops.h"
#include "engine/process.h"
#include "engine/text.h"
#include "updater/archive.h"
#include "updater/install_files.h"
#include "updater/running_encoder.h"
#include "updater/version_order.h"

namespace fs = std::filesystem;

namespace qev {
namespace {

constexpr const char* kDebExtractFolder = "temp_update_extract";
constexpr const char* kDebProgramFolder = "opt/qev_encoder";

// A failure the flow does not name in its status line: it stops there, says
// why on standard error, and the window stays open with the last status.
class StepFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The updater's mode hangs on this path: without it, guessing a mode would
// update (and start) a program the user never asked for.
std::string own_executable(const char* self_link) {
  std::error_code ec;
  const fs::path self = fs::read_symlink(self_link, ec);
  if (ec || !self.is_absolute()) {
    throw UpdaterStartError(std::string("cannot find the updater's own path: ") + self_link + ": " +
                            (ec ? ec.message() : "not an absolute path"));
  }
  return self.string();
}

std::string command_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& word : argv) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Runs a command with the updater's own standard streams and waits for it.
// Returns an error text naming the command and its status, or nothing.
std::string run_command(const std::vector<std::string>& argv, const std::string& working_dir) {
  ProcessOptions options;
  options.argv = argv;
  options.inherit_output = true;
  options.working_directory = working_dir;
  const ProcessResult result = run_process(options);
  switch (result.outcome) {
    case ProcessResult::Outcome::Exited:
      if (result.exit_code == 0) return "";
      return fmt::format("{} exited with status {}", command_text(argv), result.exit_code);
    case ProcessResult::Outcome::FailedToStart:
      throw StepFailed(fmt::format("cannot run {}: {}", argv.front(), result.error));
    default:
      return fmt::format("{} ended by signal {}", command_text(argv), result.signal);
  }
}

void remove_all_or_throw(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw StepFailed(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
}

}  // namespace

std::string download_progress_text(std::uint64_t received, std::optional<std::uint64_t> total) {
  const auto megabytes = [](std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; };
  if (!total) return fmt::format("{:.1f} MB", megabytes(received));
  const std::uint64_t percent = *total == 0 ? 100 : std::min<std::uint64_t>(received, *total) * 100 / *total;
  return fmt::format("{:.1f} MB of {:.1f} MB ({}%)", megabytes(received), megabytes(*total), percent);
}

UpdaterEnvironment UpdaterEnvironment::of_this_process(const char* self_link) {
  UpdaterEnvironment env;
  env.updater_path = own_executable(self_link);
  env.home = home_directory();
  std::error_code ec;
  env.working_dir = fs::current_path(ec).string();
  env.service = ServiceSettings::from_environment();
  return env;
}

UpdateFlow::UpdateFlow(UpdaterEnvironment environment, UpdaterUi& ui)
    : env_(std::move(environment)),
      ui_(ui),
      paths_(UpdaterPaths::for_mode(
          is_portable(env_.updater_path, env_.home) ? UpdaterMode::Portable : UpdaterMode::Debian, env_.service,
          env_.working_dir, env_.home)) {}

void UpdateFlow::perform_update() {
  try {
    const KillReport killed = kill_running_encoder(env_.proc_root);
    if (!killed.error.empty()) std::cout << "⚠️ Could not kill running encoder: " << killed.error << std::endl;

    const std::string local = read_local_version(paths_.local_version_file);
    const std::string remote = get_remote_version();
    if (remote.empty()) {
      ui_.error_box("Error", "Unable to fetch remote version.");
      ui_.close();
      return;
    }
    if (!update_is_due(remote, local)) {
      ui_.show_status("You already have the latest version.");
      ui_.after(kUpToDateLaunchDelay, [this] {
        launch_app(paths_.launch_path);
        ui_.close();
      });
      return;
    }
    ui_.show_status("Update found: v" + remote);
    if (!download_new_version(remote)) return;
    if (paths_.mode == UpdaterMode::Portable) {
      install_portable(remote);
    } else if (install_deb()) {
      prepare_deb_app(remote);
    }
  } catch (const std::exception& e) {
    std::cerr << "Update failed: " << e.what() << std::endl;
  }
}

std::string UpdateFlow::get_remote_version() {
  try {
    const HttpResponse response = safe_urlopen(env_.service, paths_.remote_version_url, env_.limits.stall);
    if (!is_valid_utf8(response.body)) throw ServerUnavailable("the version text is not UTF-8");
    const std::string_view text = strip_blanks(response.body);
    if (!text.empty() && !is_version_text(text)) {
      ui_.show_status("The service's version text is not a version.");
      return "";
    }
    return std::string(text);
  } catch (const std::exception& e) {
    ui_.show_status(std::string("Failed to get remote version: ") + e.what());
    return "";
  }
}

bool UpdateFlow::download_new_version(const std::string& version) {
  ui_.show_status("Downloading new version...");
  try {
    std::optional<std::chrono::steady_clock::time_point> shown;
    const auto progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      const auto now = std::chrono::steady_clock::now();
      const bool last = total && received >= *total;
      if (shown && now - *shown < kProgressInterval && !last) return;
      shown = now;
      ui_.show_progress(download_progress_text(received, total));
    };
    download_file(env_.service, paths_.download_url(version), paths_.downloaded_file, env_.limits, progress);
    ui_.show_progress("");
    return true;
  } catch (const std::exception& e) {
    ui_.show_progress("");
    ui_.show_status(std::string("Download failed: ") + e.what());
    ui_.error_box("Download Error", "Failed to download the update.");
    return false;
  }
}

void UpdateFlow::install_portable(const std::string& version) {
  ui_.show_status("Extracting update...");
  {
    StagedInstall staged(env_.working_dir);
    const ExtractReport extracted = extract_zip(paths_.downloaded_file, staged.unpack_folder());
    for (const std::string& skipped : extracted.skipped) std::cerr << "Skipped in the archive: " << skipped << '\n';
    const fs::path unpacked = staged.unpack_folder();
    std::error_code ec;
    const fs::path source =
        fs::is_directory(fs::symlink_status(unpacked / "portable", ec)) ? unpacked / "portable" : unpacked;
    // Here the update is whole in the staging folder and nothing is installed yet.
    for (const std::string& left_out : staged.install(source.string(), paths_.local_version_file, version)) {
      std::cerr << "Not copied (not a regular file): " << left_out << '\n';
    }
  }
  remove_all_or_throw(paths_.downloaded_file);
  launch_app(paths_.updated_program);
  ui_.close();
}

bool UpdateFlow::install_deb() {
  ui_.show_status("Installing update...");
  const fs::path package = fs::path(paths_.downloaded_file).filename();
  const std::string error = run_command({"sudo", "dpkg", "-i", package.string()}, env_.working_dir);
  if (error.empty()) return true;
  ui_.show_status("Installation failed: " + error);
  ui_.error_box("Install Error", "Failed to install the update.");
  return false;
}

void UpdateFlow::prepare_deb_app(const std::string& version) {
  ui_.show_status("Preparing updated app...");
  const fs::path extract = fs::path(env_.working_dir) / kDebExtractFolder;
  std::error_code ec;
  fs::create_directory(extract, ec);
  if (ec) throw StepFailed(fmt::format("cannot make {}: {}", extract.string(), ec.message()));
  const fs::path package = fs::path(paths_.downloaded_file).filename();
  if (const std::string error = run_command({"dpkg-deb", "-x", package.string(), extract.string()}, env_.working_dir);
      !error.empty()) {
    throw StepFailed(error);
  }
  const fs::path program_folder = extract / kDebProgramFolder;
  if (!fs::is_directory(fs::symlink_status(program_folder, ec))) {
    throw StepFailed("the package holds no " + std::string(kDebProgramFolder));
  }
  const fs::path installed = fs::path(env_.home) / "QEV_Encoder";
  fs::create_directories(installed, ec);
  if (ec) throw StepFailed(fmt::format("cannot make {}: {}", installed.string(), ec.message()));
  for (const std::string& left_out : copy_tree_replacing(program_folder.string(), installed.string())) {
    std::cerr << "Not copied (not a regular file): " << left_out << '\n';
  }
  make_program_files_executable(installed.string());
  remove_all_or_throw(extract);
  remove_all_or_throw(paths_.downloaded_file);
  write_file_replacing(paths_.local_version_file, version);
  launch_app(paths_.updated_program);
  ui_.close();
}

void UpdateFlow::launch_app(const std::string& program) {
  ui_.show_status("Launching app...");
  ProcessOptions options;
  options.argv = {program};
  options.working_directory = env_.working_dir;  // ours: the program's folder in portable mode
  if (std::string error; !start_detached(options, error)) ui_.show_status("Failed to launch app: " + error);
}

}  // namespace qev
