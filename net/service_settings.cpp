#include "net/service_settings.h"

#include <cstdlib>

namespace qev {

namespace {

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

ServiceSettings ServiceSettings::from_environment() {
  ServiceSettings settings;
  settings.base_url = QEV_SERVICE_BASE_URL_DEFAULT;
  if (std::string override_url = environment_value("QEV_SERVICE_BASE_URL"); !override_url.empty()) {
    settings.base_url = std::move(override_url);
  }
  // Every address is the origin followed by a path that starts with a slash.
  if (!settings.base_url.empty() && settings.base_url.back() == '/') settings.base_url.pop_back();
  settings.extra_ca_bundle = environment_value("QEV_CA_BUNDLE");
  return settings;
}

}  // namespace qev
