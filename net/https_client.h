#pragma once
// HTTPS requests to the web service, over libcurl.
//
// Certificates are always verified (against the system's authorities and the
// service's extra bundle); only https addresses are fetched, and a redirect
// may only lead to another https address.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "net/service_settings.h"

namespace qev {

// A request or a download fails with one line, one of:
//   "Server error {code}"      HTTP status 502, 503 or 504
//   "HTTP error {code}"        any other HTTP error status (400 and above), and a
//                              redirect status (3xx) that is the final answer
//   "Network error: {reason}"  name resolution, refused connection,
//                              certificate failure, time-out while connecting
//   the failure's own text     anything else (a body cut short, a stalled read, ...)

struct HttpRequest {
  std::string url;
  std::string method = "GET";        // "GET" or "POST"
  std::string body;                  // sent with a POST
  std::vector<std::string> headers;  // "Name: value"
  // False: the answer ends with its status and headers; its body is never
  // read, so a body that never ends holds nobody.
  bool read_body = true;
  // A longer body is a failure ("The answer is longer than {n} bytes").
  std::optional<std::size_t> body_limit;
  // The whole answer must be in within this ("Read timed out: ..."), so a
  // server that trickles cannot hold the caller however steady its bytes.
  std::optional<std::chrono::milliseconds> deadline;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Sends the request and reads the whole answer. `timeout` bounds each wait on
// the network: connecting (the TLS handshake included), and any stretch in
// which no byte arrives.
Expected<HttpResponse> safe_urlopen(const ServiceSettings& service, const HttpRequest& request,
                                    std::chrono::seconds timeout = std::chrono::seconds(3));
Expected<HttpResponse> safe_urlopen(const ServiceSettings& service, const std::string& url,
                                    std::chrono::seconds timeout = std::chrono::seconds(3));

// The longest version text the service may answer: a version is a few bytes,
// and whatever else the address serves is no version to hold in memory.
inline constexpr std::size_t kVersionTextLimit = 4096;

struct DownloadLimits {
  std::chrono::seconds connect = std::chrono::seconds(30);
  // The download is aborted when no byte arrives for this long.
  std::chrono::seconds stall = std::chrono::seconds(30);
  // The status line and headers of the answer must be in within this; the
  // caller's small requests (a version text, a signature) whole.
  std::chrono::milliseconds answer = std::chrono::seconds(30);
  // A body slower than `slow_bytes` a second for `slow_time` fails.
  long slow_bytes = 1024;
  std::chrono::seconds slow_time = std::chrono::seconds(60);
  // A longer body is refused, announced or counted, before it is written.
  std::uint64_t max_bytes = std::uint64_t{512} << 20;
};

// Told the bytes received so far and the length announced, when there is
// one, as the body arrives. Must not throw: it is called from within curl.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Looks at the whole body in its temporary file (given by its path) before it
// takes the destination's name; a failure keeps it from ever having it.
using DownloadCheck = std::function<Expected<void>(const std::string& whole_file)>;

// Fetches `url` into the file `destination`. The body goes to a temporary file
// beside it as it arrives, which is renamed over `destination` only once the
// whole body has arrived (as long as the server announced, when it did) and
// `check`, when given, accepted it; on any failure the temporary file is
// removed and `destination` is left as it was. A body over
// `limits.max_bytes` fails ("The download is larger than {n}: ...") before
// a byte beyond the limit is written.
Expected<void> download_file(const ServiceSettings& service, const std::string& url, const std::string& destination,
                             const DownloadLimits& limits = {}, const DownloadProgress& progress = {},
                             const DownloadCheck& check = {});

// Removes what downloads to `destination` left when their process died: the
// temporary files of this user beside it that no running download holds.
void remove_abandoned_downloads(const std::string& destination);

}  // namespace qev
