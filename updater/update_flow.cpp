#include "updater/update_flow.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/file_ops.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "net/release_signature.h"
#include "updater/archive.h"
#include "updater/install_files.h"
#include "updater/privileged_install.h"
#include "updater/running_encoder.h"
#include "updater/version_order.h"

namespace fs = std::filesystem;

namespace qev {
namespace {

constexpr const char* kUserCopyFolder = "QEV_Encoder";
// Relative on purpose: joining a path that starts with "/" onto the extract folder would discard
// that folder and name the installed program instead of the unpacked copy.
constexpr const char* kDebProgramFolder = "opt/qev_encoder";
constexpr const char* kUnverifiedRefusal = "The update's signature does not verify: nothing was installed.";
constexpr const char* kNoKeyRefusal = "This build has no release key: no update can be verified, so none is installed.";

// A failure the flow does not name in its status line: it ends in the
// "Update Error" box, and the window stays open.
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

// The folder the updater works in: its own. Paths rooted anywhere else, "/"
// above all when the working folder is gone, would update the wrong place.
std::string readable_own_folder(const std::string& updater_path) {
  std::string folder = fs::path(updater_path).parent_path().string();
  // The descriptor is only a probe and is closed again at once. O_DIRECTORY makes the open fail
  // for anything but a folder.
  if (!UniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).ok()) {
    throw UpdaterStartError(fmt::format("cannot read its own folder {}: {}", folder, std::strerror(errno)));
  }
  return folder;
}

// A path that does not exist is no error here, so callers need not check first. Any other failure
// becomes a StepFailed, which ends the pass.
void remove_all_or_throw(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw StepFailed(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
}

// mkdtemp creates the folder with access for its owner alone and writes the chosen name over the
// X's in place, so the pattern must be a modifiable string. It is made absolute first because the
// temporary folder may come from the environment as a relative path, and the package path later
// goes to an install command that may run in another working folder.
std::string make_private_temp_folder() {
  std::string pattern = fs::absolute(fs::temp_directory_path() / "qev-update-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw StepFailed(std::string("cannot make a temporary folder: ") + std::strerror(errno));
  return pattern;
}

}  // namespace

std::string download_progress_text(std::uint64_t received, std::optional<std::uint64_t> total) {
  const auto megabytes = [](std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; };
  if (!total) return fmt::format("{:.1f} MB", megabytes(received));
  // Integer division rounds down: 12,300,000 of 80,000,000 bytes gives 15, not 15.375. Capping
  // `received` keeps the figure at 100 or below when more arrives than was announced, and an
  // announced length of zero counts as complete instead of dividing by zero.
  const std::uint64_t percent = *total == 0 ? 100 : std::min<std::uint64_t>(received, *total) * 100 / *total;
  return fmt::format("{:.1f} MB of {:.1f} MB ({}%)", megabytes(received), megabytes(*total), percent);
}

// The path must be found before the folder, which is derived from it. The process root, download
// limits and terminal keep the defaults of the struct.
UpdaterEnvironment UpdaterEnvironment::of_this_process(const char* self_link) {
  UpdaterEnvironment env;
  env.updater_path = own_executable(self_link);
  env.home = home_directory();
  env.working_dir = readable_own_folder(env.updater_path);
  env.service = ServiceSettings::from_environment();
  env.release_key = built_in_release_key();
  return env;
}

// `paths_` is computed from `env_`, not from the parameter, which has been moved from by then.
// That works because members are initialized in declaration order, so `env_` must stay declared
// before `paths_`.
UpdateFlow::UpdateFlow(UpdaterEnvironment environment, UpdaterUi& ui)
    : env_(std::move(environment)),
      ui_(ui),
      paths_(UpdaterPaths::for_mode(
          is_portable(env_.updater_path, env_.home) ? UpdaterMode::Portable : UpdaterMode::Debian, env_.service,
          env_.working_dir, env_.home)) {}

void UpdateFlow::perform_update() {
  try {
    run_update();
  } catch (const std::exception& e) {
    update_failed(e.what());
  }
}

void UpdateFlow::run_update() {
  // A crash in an earlier install may have left the only copy of the old
  // files in its staging folder: they go back before anything else happens.
  restore_interrupted_installs(paths_.mode == UpdaterMode::Portable ? env_.working_dir
                                                                    : (fs::path(env_.home) / kUserCopyFolder).string());
  if (paths_.mode == UpdaterMode::Portable) {
    // What a crash left of a download: a whole one is fetched again when due.
    remove_abandoned_downloads(paths_.downloaded_file);
    std::error_code ec;
    fs::remove(paths_.downloaded_file, ec);
  }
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
  // Only a version that would be installed needs trusting: an older or equal
  // one merely starts the program already there.
  if (!remote_version_is_signed()) return;
  ui_.show_status("Update found: v" + remote);
  if (paths_.mode == UpdaterMode::Debian) use_private_package_folder();
  if (!download_new_version(remote)) return;
  if (paths_.mode == UpdaterMode::Portable) {
    install_portable(remote);
  } else if (package_version_matches(remote) && install_deb()) {
    prepare_deb_app(remote);
  }
}

void UpdateFlow::update_failed(const std::string& why) {
  std::cerr << "Update failed: " << why << std::endl;
  std::string text = "The update could not be completed: " + why;
  std::error_code ec;
  if (paths_.mode == UpdaterMode::Debian && package_verified_ && fs::is_regular_file(paths_.downloaded_file, ec)) {
    // Verified, it is worth keeping for the user to install by hand.
    text += "\nTo install it, run this in a terminal:\n" + manual_install_command(paths_.downloaded_file);
  } else {
    remove_leftovers();
  }
  ui_.error_box("Update Error", text);
}

void UpdateFlow::remove_leftovers() {
  std::error_code ec;
  if (!package_folder_.empty()) {
    fs::remove_all(package_folder_, ec);
  } else if (!paths_.downloaded_file.empty()) {
    fs::remove(paths_.downloaded_file, ec);
  }
}

HttpRequest UpdateFlow::small_request(const std::string& url) const {
  HttpRequest request;
  request.url = url;
  request.deadline = env_.limits.answer;
  return request;
}

std::string UpdateFlow::get_remote_version() {
  try {
    HttpRequest request = small_request(paths_.remote_version_url);
    request.body_limit = kVersionTextLimit;
    const Expected<HttpResponse> response = safe_urlopen(env_.service, request, env_.limits.stall);
    const std::string why = !response                        ? response.error()
                            : !is_valid_utf8(response->body) ? "the version text is not UTF-8"
                                                             : "";
    if (!why.empty()) {
      ui_.show_status("Failed to get remote version: " + why);
      return "";
    }
    remote_version_body_ = response->body;
    const std::string_view text = strip_blanks(response->body);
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

// /opt/qev_encoder belongs to root, and a folder others may write to could
// hand dpkg another package: the package gets a folder of its own.
void UpdateFlow::use_private_package_folder() {
  package_folder_ = make_private_temp_folder();
  // Only the folder changes; the file name from the mode's paths is kept. `package_folder_` also
  // marks that there is a folder to clear when the download fails.
  paths_.downloaded_file = (fs::path(package_folder_) / fs::path(paths_.downloaded_file).filename()).string();
}

bool UpdateFlow::download_new_version(const std::string& version) {
  ui_.show_status("Downloading new version...");
  const std::string url = paths_.download_url(version);
  // Set when the download was whole but its signature did not verify.
  std::optional<std::string> unverified;
  // Runs once the download is whole and before it takes its name.
  const DownloadCheck is_signed = [&](const std::string& whole_file) -> Expected<void> {
    const Expected<HttpResponse> signature = safe_urlopen(env_.service, small_request(url + ".sig"), env_.limits.stall);
    Expected<void> verified = signature
                                  ? verify_release_signature_of_file(env_.release_key, whole_file, signature->body)
                                  : Expected<void>(failure(signature.error()));
    if (!verified) unverified = verified.error();
    return verified;
  };
  try {
    std::optional<std::chrono::steady_clock::time_point> shown;
    const auto progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      const auto now = std::chrono::steady_clock::now();
      const bool last = total && received >= *total;
      if (shown && now - *shown < kProgressInterval && !last) return;
      shown = now;
      ui_.show_progress(download_progress_text(received, total));
    };
    Expected<void> downloaded =
        download_file(env_.service, url, paths_.downloaded_file, env_.limits, progress, is_signed);
    ui_.show_progress("");
    if (downloaded) return true;
    if (unverified) {
      remove_leftovers();
      refuse_update(kUnverifiedRefusal, url + ": " + *unverified);
      return false;
    }
    return download_failed(downloaded.error());
  } catch (const std::exception& e) {
    ui_.show_progress("");
    return download_failed(e.what());
  }
}

bool UpdateFlow::download_failed(const std::string& why) {
  ui_.show_status("Download failed: " + why);
  remove_leftovers();
  ui_.error_box("Download Error", "Failed to download the update.");
  return false;
}

// Only reports; the caller must still return false to stop the update. The window gets the status
// alone, standard error gets the reason as well.
void UpdateFlow::refuse_update(const std::string& status, const std::string& reason) {
  ui_.show_status(status);
  std::cerr << status << ' ' << reason << std::endl;
}

bool UpdateFlow::remote_version_is_signed() {
  if (env_.release_key.empty()) {
    refuse_update(kNoKeyRefusal, "(built without QEV_RELEASE_PUBLIC_KEY)");
    return false;
  }
  const std::string url = paths_.remote_version_url + ".sig";
  try {
    const Expected<HttpResponse> signature = safe_urlopen(env_.service, small_request(url), env_.limits.stall);
    if (!signature) {
      refuse_update(kUnverifiedRefusal, url + ": " + signature.error());
      return false;
    }
    if (const Expected<void> verified =
            verify_release_signature(env_.release_key, remote_version_body_, signature->body);
        !verified) {
      refuse_update(kUnverifiedRefusal, paths_.remote_version_url + ": " + verified.error());
      return false;
    }
  } catch (const std::exception& e) {
    refuse_update(kUnverifiedRefusal, url + ": " + e.what());
    return false;
  }
  return true;
}

// The signature vouches for the file's bytes, not for the name it was served
// under: an older signed release offered as the newer one is refused here.
// Runs after unpacking into `unpacked_folder` and before anything is installed;
// a refusal removes what was unpacked and downloaded before it says so.
bool UpdateFlow::unpacked_version_matches(const std::string& unpacked_folder, const std::string& unpacked_version_file,
                                          const std::string& version) {
  const std::string unpacked = read_local_version(unpacked_version_file);
  if (unpacked == version) return true;
  remove_all_or_throw(unpacked_folder);
  remove_leftovers();
  refuse_update("The update holds version " + unpacked + ", not the version " + version +
                    " it was offered as: nothing was installed.",
                "(the version in its current_version.txt)");
  return false;
}

bool UpdateFlow::package_version_matches(const std::string& version) {
  ProcessOptions options;
  options.argv = {"dpkg-deb", "-f", paths_.downloaded_file, "Version"};
  const ProcessResult result = run_process(options);
  const std::string unpacked = result.exited_with(0) ? std::string(strip_blanks(result.out)) : "";
  if (unpacked == version) {
    package_verified_ = true;
    return true;
  }
  remove_leftovers();
  refuse_update("The update holds version " + (unpacked.empty() ? "(none)" : unpacked) + ", not the version " +
                    version + " it was offered as: nothing was installed.",
                "(" + paths_.downloaded_file + (result.exited_with(0) ? "" : ": " + result.err) + ")");
  return false;
}

void UpdateFlow::install_portable(const std::string& version) {
  ui_.show_status("Extracting update...");
  {
    StagedInstall staged(env_.working_dir);
    const ExtractReport extracted = extract_zip(paths_.downloaded_file, staged.unpack_folder());
    for (const std::string& skipped : extracted.skipped) std::cerr << "Skipped in the archive: " << skipped << '\n';
    const fs::path unpacked = staged.unpack_folder();
    std::error_code ec;
    // Files may lie in a "portable" folder or at the top of the archive. symlink_status does not
    // follow links, so a link of that name is not taken for the folder; a missing one simply
    // selects the top.
    const fs::path source =
        fs::is_directory(fs::symlink_status(unpacked / "portable", ec)) ? unpacked / "portable" : unpacked;
    // Here the update is whole in the staging folder and nothing is installed yet.
    if (!unpacked_version_matches(unpacked.string(), (source / "current_version.txt").string(), version)) return;
    for (const std::string& left_out : staged.install(source.string(), paths_.local_version_file, version)) {
      std::cerr << "Not copied (not a regular file): " << left_out << '\n';
    }
  }
  // Outside the block, so `staged` has been destroyed before the archive is deleted and the new
  // program starts.
  remove_all_or_throw(paths_.downloaded_file);
  launch_app(paths_.updated_program);
  ui_.close();
}

bool UpdateFlow::install_deb() {
  ui_.show_status("Installing update...");
  std::string why;
  bool by_hand = true;
  try {
    const PrivilegedInstallResult installed = run_privileged_install(paths_.downloaded_file, env_.terminal);
    if (installed.done) return true;
    why = installed.done.error();
    by_hand = installed.command.prompt == PrivilegedInstall::Prompt::None;
  } catch (const std::exception& e) {
    // No sudo, say: the user can still run the command some other way.
    why = e.what();
  }
  ui_.show_status("Installation failed: " + why);
  std::string text = "Failed to install the update.";
  if (by_hand) {
    // The package stays where it is, for the user to install by hand.
    text += "\nTo install it, run this in a terminal:\n" + manual_install_command(paths_.downloaded_file);
  } else {
    remove_leftovers();
  }
  ui_.error_box("Install Error", text);
  return false;
}

// The per-user copy goes in as a portable update does: staged whole, then
// put in place, so a full home or a crash leaves the old copy working.
void UpdateFlow::prepare_deb_app(const std::string& version) {
  ui_.show_status("Preparing updated app...");
  {
    StagedInstall staged((fs::path(env_.home) / kUserCopyFolder).string());
    if (const Expected<void> extracted =
            run_with_own_streams({"dpkg-deb", "-x", paths_.downloaded_file, staged.unpack_folder()}, package_folder_);
        !extracted) {
      throw StepFailed(extracted.error());
    }
    const fs::path program_folder = fs::path(staged.unpack_folder()) / kDebProgramFolder;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(program_folder, ec))) {
      throw StepFailed("the package holds no " + std::string(kDebProgramFolder));
    }
    for (const std::string& left_out : staged.install(program_folder.string(), paths_.local_version_file, version)) {
      std::cerr << "Not copied (not a regular file): " << left_out << '\n';
    }
  }
  remove_all_or_throw(package_folder_);
  launch_app(paths_.updated_program);
  ui_.close();
}

// A failed start does not throw; it only replaces the status line.
void UpdateFlow::launch_app(const std::string& program) {
  ui_.show_status("Launching app...");
  ProcessOptions options;
  options.argv = {program};
  options.working_directory = env_.working_dir;  // ours: the program's folder in portable mode
  if (const auto started = start_detached(options); !started)
    ui_.show_status("Failed to launch app: " + started.error());
}

}  // namespace qev
