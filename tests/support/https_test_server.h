#pragma once
// An HTTPS server on 127.0.0.1 for the network tests: a certificate from a test
// authority made when the server starts (for 127.0.0.1 and localhost), fixed
// or computed answers per path, the fault cases a real service shows (error
// statuses, a body cut short of its announced length, a slow body, a server
// that accepts and never answers), and a record of every request received.
//
// The program under test trusts the authority through QEV_CA_BUNDLE
// (`ca_bundle()`) and finds the server through QEV_SERVICE_BASE_URL (`base_url()`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qev::test {

class HttpsTestServer {
 public:
  struct Request {
    std::string method;                          // "GET", "POST", ...
    std::string path;                            // with the query, as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  struct Response {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Length
    // The Content-Length sent; when longer than the body, the connection is
    // closed after the body (a transfer cut short).
    std::optional<std::size_t> announced_length;
    // No Content-Length at all: the body ends with the connection, which is
    // then closed with TLS's close notice (the whole body) or, when
    // `cut_without_notice`, dropped without it (a transfer cut short).
    bool without_length = false;
    bool cut_without_notice = false;
    // Waits before the status line, and between chunks of `chunk_size` bytes
    // of the body (a slow or stalling server).
    std::chrono::milliseconds delay_before_answer{0};
    std::chrono::milliseconds delay_between_chunks{0};
    std::size_t chunk_size = std::size_t{16} * 1024;
    // Reads the request and never answers, until the server stops.
    bool never_answer = false;
    // The status line and headers sent a byte at a time, this long apart:
    // a server that trickles, never quite stalling.
    std::chrono::milliseconds delay_between_header_bytes{0};
    // A body of this many bytes made as it is sent, instead of `body`
    // (announced unless `without_length`, or sent `chunked`).
    std::optional<std::uint64_t> generated_length;
    // The body in the chunked transfer encoding, without a length.
    bool chunked = false;
  };

  // A plain answer: a status and a body.
  static Response reply(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  // A body cut short: `length` is announced, fewer bytes are sent.
  static Response cut_short(std::string body, std::size_t length) {
    Response r = reply(200, std::move(body));
    r.announced_length = length;
    return r;
  }

  // `length` bytes made as they are sent, announced or chunked.
  static Response generated(std::uint64_t length, bool chunked) {
    Response r = reply(200, "");
    r.generated_length = length;
    r.chunked = chunked;
    r.without_length = chunked;
    return r;
  }

  // A body without a length, whose connection is dropped after `body`.
  static Response cut_short_without_length(std::string body) {
    Response r = reply(200, std::move(body));
    r.without_length = true;
    r.cut_without_notice = true;
    return r;
  }

  using Handler = std::function<Response(const Request&)>;

  enum class Mode {
    Normal,
    // Accepts connections and never speaks, not even the TLS handshake.
    Silent,
  };

  // Starts at once on a free port; a path with no answer set gets 404.
  explicit HttpsTestServer(Mode mode = Mode::Normal);
  ~HttpsTestServer();  // stops, closing every connection
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // The answer for an exact path (without the query); replaces an earlier one.
  void answer(const std::string& path, Response response);
  void answer(const std::string& path, Handler handler);
  // GET of `prefix` + a relative path serves that file under `folder`.
  void serve_folder(const std::string& prefix, const std::string& folder);

  std::string base_url() const;   // "https://127.0.0.1:{port}"
  std::string ca_bundle() const;  // PEM of the test authority
  int port() const;

  // Every request received so far, in order of arrival (complete ones only).
  std::vector<Request> requests() const;
  // Waits up to `limit` for at least `count` requests; the requests then.
  std::vector<Request> wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A loopback address on which nothing listens: connections are refused.
std::string refused_https_url();

}  // namespace qev::test
