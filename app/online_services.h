#pragma once
// What the main program asks of its web service: the latest version at
// start-up, the usage record, the web pages of the menu, and the hand-over to
// the updater. No window here; the menu's boxes are the composition root's.

#include <string>
#include <string_view>

#include "net/service_settings.h"

namespace qev {

inline constexpr std::string_view kOfflineVersionText = "Unavailable (offline)";
inline constexpr std::string_view kLatestVersionPath = "/latest/linux/current_version.txt";
inline constexpr std::string_view kUsagePath = "/api/log_usage.php";
inline constexpr std::string_view kHelpPath = "/help/";
inline constexpr std::string_view kAboutPath = "/about/";
inline constexpr std::string_view kDonatePath = "/donate/";
inline constexpr std::string_view kUuidFileName = ".qev_encoder_uuid";

struct VersionCheck {
  std::string latest_version;  // the service's text, or kOfflineVersionText
  bool offline = false;
  std::string error;  // why the program is offline
};

// The version check: the service's version text without surrounding white
// space (any text up to 4 KiB, an empty one too), or offline with the reason.
// The text counts only when its signature (the same address plus ".sig")
// verifies with `release_key` (PEM); otherwise, and without a key, the program
// is offline.
VersionCheck check_latest_version(const ServiceSettings& service, const std::string& release_key);

// The installation identifier in `home`/.qev_encoder_uuid, made (a random
// version 4 UUID) and written before it is returned when the file does not
// exist; an existing file is read, trimmed and never rewritten. A home without
// hard links gets it all the same, never half written. Throws
// std::runtime_error when the file can be neither read nor made.
std::string get_or_create_uuid(const std::string& home);

// The usage record's exact bytes: three members in order, ", " and ": " as
// separators, everything beyond ASCII as \u escapes.
std::string usage_record_json(std::string_view uuid, std::string_view version, std::string_view platform);

// The system's name as it reports it ("Linux").
std::string platform_name();

// Whether the user has asked not to be tracked (DO_NOT_TRACK=1).
bool do_not_track();

// Sends the usage record for `version` unless the program is offline or the
// user opted out (then no identifier file is made either). Never fails: any
// failure is ignored without a word.
void ping_usage(const ServiceSettings& service, std::string_view version, bool offline, const std::string& home);

// The updater beside the path the program was invoked by (made absolute
// against `working_dir`, links not resolved).
std::string updater_path_for(std::string_view invoked_as, const std::string& working_dir, bool on_windows);

// Starts the user's web browser on `url` (xdg-open, never a shell); whether it
// started is not examined.
void open_in_browser(const std::string& url);

}  // namespace qev
