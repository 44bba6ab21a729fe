#pragma once
// Where the web service is and whom to trust for it.

#include <string>

namespace qev {

struct ServiceSettings {
  // The HTTPS origin: scheme and host (and port), no trailing slash.
  std::string base_url;
  // A PEM file of authorities trusted for the service in addition to the
  // system's; empty for none.
  std::string extra_ca_bundle;

  // The build's SERVICE_BASE_URL and no extra authorities, each overridden by
  // the environment: QEV_SERVICE_BASE_URL, QEV_CA_BUNDLE. A trailing slash of
  // the override is dropped.
  static ServiceSettings from_environment();
};

}  // namespace qev
