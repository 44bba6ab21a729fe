#include "app/online_services.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/file_io.h"
#include "base/file_ops.h"
#include "base/process.h"
#include "base/text.h"
#include "base/uuid.h"
#include "net/https_client.h"
#include "net/release_signature.h"

namespace qev {
namespace {

// Both requests of the start-up wait at most this long for each step.
constexpr std::chrono::seconds kStartupWait{2};

std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The latest version the service names, its text signed with the release key.
Expected<std::string> signed_latest_version(const ServiceSettings& service, const std::string& release_key) {
  // Without a key nothing can be trusted: not worth asking the service.
  if (release_key.empty()) return failure("this build has no release key to verify updates with");
  HttpRequest request;
  request.url = service.base_url + std::string(kLatestVersionPath);
  request.body_limit = kVersionTextLimit;
  const Expected<HttpResponse> response = safe_urlopen(service, request, kStartupWait);
  if (!response) return failure(response.error());
  if (!is_valid_utf8(response->body)) return failure("the version text is not UTF-8");
  HttpRequest signature_request;
  signature_request.url = request.url + ".sig";
  signature_request.body_limit = kVersionTextLimit;
  const Expected<HttpResponse> signature = safe_urlopen(service, signature_request, kStartupWait);
  if (!signature) return failure(signature.error());
  if (const Expected<void> verified = verify_release_signature(release_key, response->body, signature->body);
      !verified) {
    return failure("the version text's signature does not verify: " + verified.error());
  }
  return std::string(strip_blanks(response->body));
}

}  // namespace

VersionCheck check_latest_version(const ServiceSettings& service, const std::string& release_key) {
  try {
    Expected<std::string> latest = signed_latest_version(service, release_key);
    if (latest) return VersionCheck{std::move(*latest), false, ""};
    return VersionCheck{std::string(kOfflineVersionText), true, std::move(latest.error())};
  } catch (const std::exception& e) {
    return VersionCheck{std::string(kOfflineVersionText), true, e.what()};
  }
}

std::string get_or_create_uuid(const std::string& home) {
  const std::string path = (std::filesystem::path(home) / kUuidFileName).string();
  const auto read_existing = [&] {
    const Expected<std::string> existing = read_regular_file(path);
    if (!existing) throw std::runtime_error(existing.error());
    return std::string(strip_blanks(*existing));
  };
  if (std::error_code ec; std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return read_existing();

  // Put into place without replacing anything: the file appears complete or
  // not at all, and a second program starting at the same moment keeps the
  // first one's identifier instead of replacing it. Homes on some FUSE file
  // systems can neither link nor rename without replacing: there the file is
  // made exclusively, unreadable until whole, so a program starting meanwhile
  // fails to read it (and sends nothing this time) rather than take a part
  // of it for the identifier.
  std::string id = new_uuid();
  constexpr mode_t kPrivate = S_IRUSR | S_IWUSR;
  Expected<void, WriteFailure> placed = write_file(path, id, WriteMode::create_only, kPrivate, ".qev_encoder_uuid.");
  if (!placed && placed.error().refused) placed = write_file(path, id, WriteMode::exclusive, kPrivate);
  if (placed) return id;
  if (placed.error().error == EEXIST) return read_existing();
  throw std::runtime_error(placed.error().reason());
}

std::string usage_record_json(std::string_view uuid, std::string_view version, std::string_view platform) {
  return "{\"uuid\": " + json_text(uuid) + ", \"version\": " + json_text(version) +
         ", \"platform\": " + json_text(platform) + "}";
}

std::string platform_name() {
  utsname names{};
  if (uname(&names) != 0) return "";
  return names.sysname;
}

bool do_not_track() {
  const char* value = std::getenv("DO_NOT_TRACK");
  return value != nullptr && std::string_view(value) == "1";
}

void ping_usage(const ServiceSettings& service, std::string_view version, bool offline, const std::string& home) {
  if (offline || do_not_track()) return;
  try {
    HttpRequest request;
    request.url = service.base_url + std::string(kUsagePath);
    request.method = "POST";
    request.headers = {"Content-Type: application/json"};
    request.body = usage_record_json(get_or_create_uuid(home), version, platform_name());
    // Nothing of the answer is used: once its status is in, the program goes on.
    request.read_body = false;
    (void)safe_urlopen(service, request, kStartupWait);
  } catch (...) {
    // The record is a courtesy to the service: nothing about it may reach the user.
  }
}

std::string updater_path_for(std::string_view invoked_as, const std::string& working_dir, bool on_windows) {
  const std::filesystem::path invoked{std::string(invoked_as)};
  std::filesystem::path folder = invoked.parent_path();
  if (folder.is_relative()) folder = std::filesystem::path(working_dir) / folder;
  folder = folder.lexically_normal();
  return (folder / (on_windows ? "QEV_Encoder_Updater.exe" : "QEV_Encoder_Updater")).string();
}

void open_in_browser(const std::string& url) {
  ProcessOptions options;
  options.argv = {"xdg-open", url};
  (void)start_detached(options);
}

}  // namespace qev
