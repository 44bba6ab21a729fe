#pragma once
// The updater's one pass: stop the running programs, compare the installed
// version with the service's, and when the service has a newer one download
// it, install it (portable folder or Debian package) and start the program
// again. The flow talks to its window only through UpdaterUi, so it runs the
// same headless in tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/https_client.h"
#include "net/service_settings.h"
#include "updater/updater_mode.h"

namespace qev {

// The updater's window as the flow sees it. Everything runs on one thread.
class UpdaterUi {
 public:
  virtual ~UpdaterUi() = default;
  // Replaces the status line and has it drawn before the flow goes on.
  virtual void show_status(const std::string& text) = 0;
  // The download's progress under the status line; an empty text removes it.
  virtual void show_progress(const std::string& text) { (void)text; }
  // An error box; returns once the user has closed it.
  virtual void error_box(const std::string& title, const std::string& text) = 0;
  // Runs `then` after `delay`, the window handling events meanwhile; never
  // when the window was closed first.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> then) = 0;
  // Closes the window, which ends the updater.
  virtual void close() = 0;
};

// The updater cannot start: it says why on standard error and ends.
class UpdaterStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the updater learns about where it runs, once at start.
struct UpdaterEnvironment {
  std::string updater_path;  // absolute path of the updater's own executable
  std::string home;
  // The updater's own folder, whatever folder it was started in: the portable
  // program it updates lies there.
  std::string working_dir;
  ServiceSettings service;
  // The public key (PEM) every update must be signed with; empty: every
  // update is refused.
  std::string release_key;
  std::string proc_root = "/proc";
  DownloadLimits limits;
  // Stands for our controlling terminal; empty: none.
  std::string terminal = "/dev/tty";

  // Throws UpdaterStartError when `self_link` does not give the executable's
  // absolute path, or its folder cannot be read.
  static UpdaterEnvironment of_this_process(const char* self_link = "/proc/self/exe");
};

// A download's progress as the window shows it: "12.3 MB of 80.0 MB (15%)",
// or only the bytes received when no length was announced.
std::string download_progress_text(std::uint64_t received, std::optional<std::uint64_t> total);

// At most one progress text per this interval, besides the last one: a fast
// line would otherwise redraw the window for each piece of the body.
inline constexpr std::chrono::milliseconds kProgressInterval{200};

inline constexpr std::chrono::milliseconds kFlowStartDelay{500};
inline constexpr std::chrono::milliseconds kUpToDateLaunchDelay{2000};

class UpdateFlow {
 public:
  UpdateFlow(UpdaterEnvironment environment, UpdaterUi& ui);

  // The whole pass, from stopping the running programs to the launch or the
  // state the window stays in. Every way it fails ends in a box ("Download
  // Error", "Install Error", or "Update Error" for the rest) or a refusal on
  // the status line, and leaves nothing of its own behind but a verified
  // package a box names for installing by hand.
  void perform_update();

  const UpdaterPaths& paths() const { return paths_; }

 private:
  void run_update();
  // The box for a failure no step names; the package it names is kept.
  void update_failed(const std::string& why);
  // Removes what was downloaded (and, in Debian mode, its private folder).
  void remove_leftovers();
  // A version text's or a signature's request: whole within the answer limit.
  HttpRequest small_request(const std::string& url) const;
  std::string get_remote_version();
  void use_private_package_folder();
  // Downloads, and checks the signature before the file takes its name.
  bool download_new_version(const std::string& version);
  // Says why, removes what was downloaded and tells the user: false.
  bool download_failed(const std::string& why);
  // The release checks: each says why on the window and standard error and
  // gives false when the update must go no further.
  bool remote_version_is_signed();
  bool unpacked_version_matches(const std::string& unpacked_folder, const std::string& unpacked_version_file,
                                const std::string& version);
  bool package_version_matches(const std::string& version);
  void refuse_update(const std::string& status, const std::string& reason);
  void install_portable(const std::string& version);
  bool install_deb();
  void prepare_deb_app(const std::string& version);
  void launch_app(const std::string& program);

  UpdaterEnvironment env_;
  UpdaterUi& ui_;
  UpdaterPaths paths_;
  // The version text exactly as served: its signature covers these bytes.
  std::string remote_version_body_;
  std::string package_folder_;     // Debian mode: the private folder of the package
  bool package_verified_ = false;  // signed, and the version it was offered as
};

}  // namespace qev
