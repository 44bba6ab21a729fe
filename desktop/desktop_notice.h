#pragma once
// A notice through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). Blocks for at most
// about a second: never called on the UI thread.

#include <string>

#include "base/expected.h"

namespace qev {

// Shows `body` under `summary`, sent by `app_name`; the reason when there is
// no session bus, no service, or no answer in time.
Expected<void> send_desktop_notice(const std::string& app_name, const std::string& summary, const std::string& body);

}  // namespace qev
