/*
 * Runs a small TLS server inside the test process. The constructor creates a throwaway authority
 * and a server certificate, binds a loopback port and starts an acceptor thread. In normal mode
 * each accepted connection gets its own thread, which reads one request, records it, looks up the
 * answer and sends it. State holds what these threads share, with one mutex for the changing parts
 * and one condition variable for both new requests and the stop. The destructor raises the stop
 * flag, unblocks whatever is waiting, then joins the acceptor before the connection threads.
 */
#include "tests/support/https_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace qev::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
  // ERR_get_error takes the oldest entry off the calling thread's OpenSSL queue, so this must run
  // on the thread whose call failed, before other OpenSSL calls disturb that queue.
  char detail[256] = "";
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  throw std::runtime_error("HTTPS test server: " + what + (detail[0] != '\0' ? std::string(": ") + detail : ""));
}

// One stateless deleter with an overload per OpenSSL type, so each handle below is freed by its
// own function even when fail() throws halfway through the setup.
struct OpenSslDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslDeleter>;
using Certificate = std::unique_ptr<X509, OpenSslDeleter>;
using Extension = std::unique_ptr<X509_EXTENSION, OpenSslDeleter>;
using SslContext = std::unique_ptr<SSL_CTX, OpenSslDeleter>;
using Ssl = std::unique_ptr<SSL, OpenSslDeleter>;

// P-256: a key in microseconds, where RSA would cost a noticeable pause per server.
Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make a key");
  return key;
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // The nullptr stands for a configuration section that these values do not need. X509_add_ext
  // stores a copy, so `ext` still owns and frees its own object; -1 appends, which keeps the
  // extensions in call order.
  Extension ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail(std::string("cannot add the extension ") + value);
}

// A certificate for `key`, signed by `issuer_key` (self-signed when there is no issuer).
Certificate make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                             long serial) {
  Certificate cert(X509_new());
  if (!cert) fail("cannot make a certificate");
  X509* x = cert.get();
  // A null issuer makes the certificate its own issuer: the subject name is reused as issuer name,
  // and the caller passes the certificate's own key as `issuer_key`.
  const bool is_authority = issuer == nullptr;
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // An hour back, for clocks that differ a little.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  // Seven days, 604800 seconds, from the moment of creation. The certificate is made anew for each
  // server, so it only has to outlast one test run.
  X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
  X509_set_pubkey(x, key);
  // This points into the certificate itself, so the entries added below change the subject in
  // place. They must be there before the issuer name is copied from it for the authority.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("QEV test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, is_authority ? name : X509_get_subject_name(issuer));

  X509V3_CTX ctx;
  // X509V3_CTX starts as uninitialised stack memory. This call clears the configuration database
  // pointer and the next one fills in the certificates that "hash" and "keyid" are computed from.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, is_authority ? x : issuer, x, nullptr, nullptr, 0);
  if (is_authority) {
    add_extension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // The order matters: "hash" needs the public key set above, and "keyid:always" below copies the
  // issuer's subject key identifier. For the authority the issuer is this same certificate, so its
  // own identifier has to exist first.
  add_extension(x, &ctx, NID_subject_key_identifier, "hash");
  add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers all the fields and extensions; anything
  // changed afterwards would invalidate it. X509_sign returns the signature's size, with 0 for
  // failure.
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) fail("cannot sign " + common_name);
  return cert;
}

// Also supplies the body of plain(). A status without an entry still gives a well-formed status
// line, for example "HTTP/1.1 418 Status".
const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can have.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Decodes only a '%' followed by two hex digits, so "a%20b" becomes "a b", while "100%" and "%zz"
// pass through unchanged. A '+' is left as it is.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns false as soon as the peer is gone or the socket has been shut down. Zero bytes count as
// success without calling SSL_write, which send_generated relies on when it passes an empty frame.
bool write_all(SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    // SSL_write takes an int length, so a large body goes out in pieces of at most 1 MiB.
    const int piece = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    const int n = SSL_write(ssl, data, piece);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(SSL* ssl, const std::string& text) { return write_all(ssl, text.data(), text.size()); }

// One request off the connection; nothing when the peer left or spoke nonsense.
std::optional<HttpsTestServer::Request> read_request(SSL* ssl) {
  constexpr std::size_t kMaxHead = 1 << 20;
  std::string buffer;
  char chunk[16 * 1024];
  auto read_more = [&]() {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  // Reads until the blank line that ends the headers. Whatever has arrived beyond it stays in
  // `buffer` as the start of the body. The size is checked before each read, so the buffer can
  // exceed 1 MiB by at most one 16 KiB chunk.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead || !read_more()) return std::nullopt;
  }

  HttpsTestServer::Request request;
  std::size_t line_end = buffer.find("\r\n");
  const std::string request_line = buffer.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return std::nullopt;
  request.method = request_line.substr(0, first_space);
  request.path = request_line.substr(first_space + 1, second_space - first_space - 1);

  // `line_end` is the end of the line just handled. In "GET / HTTP/1.1\r\nHost: x\r\n\r\n" it
  // starts at 14, the header begins at 16, and the next line end is 23. That equals `head_end`, so
  // the loop stops; without headers the two are equal from the start.
  while (line_end < head_end) {
    const std::size_t start = line_end + 2;
    line_end = buffer.find("\r\n", start);
    const std::string line = buffer.substr(start, line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string value = trim(line.substr(colon + 1));
    auto [it, inserted] = request.headers.emplace(name, value);
    // Repeated headers are joined in order of arrival: "a" and then "b" are stored as "a, b".
    if (!inserted) it->second += ", " + value;
  }

  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    try {
      // A value that is not a number, or is too large, makes stoul throw, and the request is
      // dropped unrecorded. With no Content-Length the length stays 0 and the body is empty.
      length = std::stoul(it->second);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else if (request.headers.contains("transfer-encoding")) {
    return std::nullopt;  // chunked uploads: no client of ours sends them
  }
  buffer.erase(0, head_end + 4);
  // A client that sent this header may hold its body back until it is told to go on, so the
  // interim reply must precede the read loop below. It is skipped when the whole body has already
  // arrived.
  if (auto it = request.headers.find("expect");
      it != request.headers.end() && lower(it->second) == "100-continue" && buffer.size() < length) {
    if (!write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  while (buffer.size() < length) {
    if (!read_more()) return std::nullopt;
  }
  // Cuts off bytes after the announced body. Each connection serves one request, so nothing needs
  // to be kept for a following one.
  buffer.resize(length);
  request.body = std::move(buffer);
  return request;
}

// Gives nothing for a missing path, a directory or a file that cannot be opened. An empty file
// gives an empty string, which file_answer turns into a 200 rather than a 404.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

HttpsTestServer::Response plain(int status) {
  HttpsTestServer::Response response;
  response.status = status;
  response.body = reason_phrase(status);
  return response;
}

HttpsTestServer::Response file_answer(const std::string& folder, const std::string& relative) {
  // Decoding comes before splitting, so "%2e%2e" is seen as ".." and "%2F" as a separator by the
  // checks below.
  const std::string decoded = percent_decoded(relative);
  std::filesystem::path path(folder);
  std::size_t start = 0;
  while (start <= decoded.size()) {
    auto end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string segment = decoded.substr(start, end - start);
    // No way out of the folder.
    if (segment == "..") return plain(403);
    // Empty and "." segments are skipped, so "a//./b.txt" resolves to a/b.txt under the folder.
    // Segments contain no slash, so a leading one in the request cannot turn the joined path into
    // an absolute one.
    if (!segment.empty() && segment != ".") path /= segment;
    start = end + 1;
  }
  auto content = read_regular_file(path);
  if (!content) return plain(404);
  HttpsTestServer::Response response;
  response.body = std::move(*content);
  return response;
}

}  // namespace

// The server's threads keep pointers to this object, so it must stay at one address until they are
// joined. Mode, port, paths, descriptors and the TLS context are set before the acceptor starts
// and are then only read.
struct HttpsTestServer::State {
  Mode mode = Mode::Normal;
  std::filesystem::path folder;  // the authority's files; removed at the end
  std::string ca_path;
  int port = 0;
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};
  SslContext ssl_ctx;

  // Guards `stopping`, `answers`, `folders`, `requests` and `open_fds`. It is not held while a
  // handler runs or a socket is read or written, so one slow connection does not hold up the
  // others.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request arrived, or the server stops
  bool stopping = false;
  std::map<std::string, Handler> answers;
  std::vector<std::pair<std::string, std::string>> folders;  // (prefix, folder)
  std::vector<Request> requests;
  // Connections still open, shut down when the server stops. A connection
  // closes its socket under the mutex, so a number here is never a reused one.
  std::set<int> open_fds;

  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::thread acceptor;
  std::vector<Connection> connections;  // the acceptor's, then the destructor's

  // Also runs when the server's constructor throws, since the server's own destructor does not run
  // then; hence the checks for values never set. After a normal stop, the sockets left in
  // `open_fds` are those of a silent server, which have no thread to close them.
  ~State() {
    for (int fd : open_fds) ::close(fd);
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake_pipe) {
      if (fd >= 0) ::close(fd);
    }
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }

  // Sleeps `delay` unless the server stops first; whether it still runs.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // wait_for returns whether `stopping` was set, hence the negation. A newly recorded request
    // notifies the same condition variable, but the predicate sends the sleeper back for the rest
    // of its delay.
    return !changed.wait_for(lock, delay, [this] { return stopping; });
  }

  void wait_until_stopped() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return stopping; });
  }

  void close_connection(int fd) {
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
    ::close(fd);
  }

  // An exact answer wins over any folder, whatever the request method; folders answer only GET.
  // The lookup copies what it needs under the lock, and the handler runs after the lock is
  // released, so it may itself call answer() or requests().
  Response answer_for(const Request& request) {
    const std::string path = request.path.substr(0, request.path.find('?'));
    Handler handler;
    std::string folder_path;
    std::string relative;
    {
      std::lock_guard lock(mutex);
      if (auto it = answers.find(path); it != answers.end()) {
        handler = it->second;
      } else {
        std::size_t best = 0;
        for (const auto& [prefix, served] : folders) {
          // The longest matching prefix wins: with "/files/" and "/files/big/", the path
          // "/files/big/a.bin" leaves "a.bin" for the second. Using >= lets an empty prefix match
          // as well, while `best` is still 0.
          if (path.rfind(prefix, 0) == 0 && prefix.size() >= best) {
            best = prefix.size();
            folder_path = served;
            relative = path.substr(prefix.size());
          }
        }
      }
    }
    if (handler) {
      try {
        return handler(request);
      } catch (const std::exception&) {
        return plain(500);
      }
    }
    if (!folder_path.empty() && request.method == "GET") return file_answer(folder_path, relative);
    return plain(404);
  }

  void send_response(SSL* ssl, const Response& response) {
    if (response.never_answer) {
      wait_until_stopped();
      return;
    }
    if (response.delay_before_answer.count() > 0 && !pause(response.delay_before_answer)) return;
    // For a body of 3 bytes and an announced length of 10, the header says 10, only 3 bytes
    // follow, and the client is left waiting for 7 when the connection ends.
    const std::size_t announced = response.announced_length.value_or(response.body.size());
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    if (!response.without_length) {
      head += "Content-Length: " +
              std::to_string(response.generated_length.value_or(static_cast<std::uint64_t>(announced))) + "\r\n";
    }
    if (response.chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (response.delay_between_header_bytes.count() > 0) {
      for (const char c : head) {
        // Each byte is a separate SSL_write with a pause before it, so a 100-byte head at 50 ms
        // per byte takes about 5 seconds. A stop of the server ends the trickle early.
        if (!pause(response.delay_between_header_bytes) || !write_all(ssl, &c, 1)) return;
      }
    } else if (!write_all(ssl, head)) {
      return;
    }
    if (response.generated_length) {
      send_generated(ssl, response);
      return;
    }

    const std::size_t to_send = std::min(announced, response.body.size());
    // At least 1, because a chunk size of 0 would never advance the offset below.
    const std::size_t chunk = std::max<std::size_t>(response.chunk_size, 1);
    for (std::size_t offset = 0; offset < to_send; offset += chunk) {
      if (offset > 0 && response.delay_between_chunks.count() > 0 && !pause(response.delay_between_chunks)) return;
      if (!write_all(ssl, response.body.data() + offset, std::min(chunk, to_send - offset))) return;
    }
    // Sends TLS's close notice before the socket is closed. Without it, the client sees the
    // connection end unexpectedly and can tell a cut from a proper end.
    if (!response.cut_without_notice) SSL_shutdown(ssl);
  }

  // Bytes made as they go out, so a body larger than the memory costs none.
  static void send_generated(SSL* ssl, const Response& response) {
    const std::string piece(std::max<std::size_t>(response.chunk_size, 1), 'x');
    // With 40000 bytes and the default piece of 16384, this sends 16384, 16384 and 7232 bytes;
    // when chunked, they are framed as "4000", "4000" and "1c40". A length of 0 skips the loop,
    // leaving just the closing "0" chunk when chunked.
    for (std::uint64_t left = *response.generated_length; left > 0;) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      const std::string frame = response.chunked ? chunk_size_line(size) : std::string();
      if (!write_all(ssl, frame) || !write_all(ssl, piece.data(), size)) return;
      if (response.chunked && !write_all(ssl, "\r\n")) return;
      left -= size;
    }
    if (response.chunked && !write_all(ssl, "0\r\n\r\n")) return;
    SSL_shutdown(ssl);
  }
  static std::string chunk_size_line(std::size_t size) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    return line;
  }

  void serve_connection(int fd) {
    Ssl ssl(SSL_new(ssl_ctx.get()));
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
      if (auto request = read_request(ssl.get())) {
        {
          std::lock_guard lock(mutex);
          // Recorded before the answer is worked out, so wait_for_requests() also sees requests
          // whose answer is delayed or never sent. A failed handshake or an incomplete request
          // records nothing.
          requests.push_back(*request);
        }
        changed.notify_all();
        send_response(ssl.get(), answer_for(*request));
      }
    }
    ERR_clear_error();
    // SSL_set_fd leaves ownership of the descriptor with the caller, so freeing the session does
    // not close it. The session goes first, while its descriptor is still valid, and
    // close_connection then closes the socket once.
    ssl.reset();
    close_connection(fd);
  }

  void accept_loop() {
    // A client that hangs up while we write must cost a failed write, not
    // the test process; the connection threads inherit this mask.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake byte is not read: its presence alone means stop, and it waits in the pipe even if
      // it was written before this thread reached poll.
      if (fds[1].revents != 0) return;
      // Threads that have finished are joined as we go, so a long-lived
      // server does not pile them up.
      std::erase_if(connections, [](Connection& connection) {
        if (!connection.done->load()) return false;
        connection.thread.join();
        return true;
      });
      // On Linux the accepted socket does not inherit the listener's non-blocking flag, so the TLS
      // calls on it block as the connection code expects. A failed accept just returns to poll.
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex);
        // The check and the insert must share one lock with the destructor, which sets `stopping`
        // and shuts down `open_fds` in a single step. A socket added after that step would never
        // be shut down, and joining its thread could hang.
        if (stopping) {
          ::close(fd);
          return;
        }
        open_fds.insert(fd);
      }
      // A silent server holds the connection, unread, until it stops.
      if (mode == Mode::Silent) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      // `done` is set as the thread's last act, so joining it in the sweep above hardly waits. The
      // flag is shared because the thread and the list entry both use it, and entries move when
      // others are erased.
      connections.push_back({std::thread([this, fd, done] {
                               serve_connection(fd);
                               done->store(true);
                             }),
                             done});
    }
  }
};

// Any failure here throws, and State's destructor then cleans up what was already made. The
// acceptor must start last: it reads the other fields without a lock, and a throw after it started
// would destroy a thread that is still joinable.
HttpsTestServer::HttpsTestServer(Mode mode) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.mode = mode;

  std::string pattern = (std::filesystem::temp_directory_path() / "qev-https-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("HTTPS test server: mkdtemp failed");
  s.folder = pattern;

  const Key ca_key = make_key();
  const Certificate ca = make_certificate(ca_key.get(), "QEV test authority", nullptr, ca_key.get(), 1);
  const Key server_key = make_key();
  const Certificate server = make_certificate(server_key.get(), "localhost", ca.get(), ca_key.get(), 2);

  s.ca_path = (s.folder / "ca.pem").string();
  std::FILE* pem = std::fopen(s.ca_path.c_str(), "w");
  if (pem == nullptr) throw std::runtime_error("HTTPS test server: cannot write " + s.ca_path);
  const int written = PEM_write_X509(pem, ca.get());
  // fclose is checked too, since buffered data may only reach the disk, and fail to, at that
  // point.
  if (std::fclose(pem) != 0 || written != 1) fail("cannot write " + s.ca_path);

  s.ssl_ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!s.ssl_ctx || SSL_CTX_use_certificate(s.ssl_ctx.get(), server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(s.ssl_ctx.get(), server_key.get()) != 1 ||
      SSL_CTX_check_private_key(s.ssl_ctx.get()) != 1) {
    fail("cannot set up TLS");
  }

  // Non-blocking, so an accept after a client has already given up returns
  // rather than holding the acceptor past the server's end.
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.listen_fd < 0) throw std::runtime_error("HTTPS test server: socket failed");
  const int on = 1;
  ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, and getsockname reads the choice back into
  // `address`. That lets several servers run side by side.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listen_fd, 64) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("HTTPS test server: cannot listen on 127.0.0.1");
  }
  s.port = ntohs(address.sin_port);
  if (::pipe2(s.wake_pipe, O_CLOEXEC) != 0) throw std::runtime_error("HTTPS test server: pipe failed");

  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

HttpsTestServer::~HttpsTestServer() {
  State& s = *state_;
  {
    // Setting the flag under the mutex means a thread about to wait on `changed` either sees it
    // set or is already waiting when notify_all comes.
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    // Unblocks every read and write of the connections; they then close.
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  s.changed.notify_all();
  const char wake = 'x';
  while (::write(s.wake_pipe[1], &wake, 1) < 0 && errno == EINTR) {
  }
  // The acceptor goes first because it may still be adding to `connections`; once it is joined,
  // the list belongs to this thread alone and can be walked without the lock.
  s.acceptor.join();
  for (auto& connection : s.connections) connection.thread.join();
}

void HttpsTestServer::answer(const std::string& path, Response response) {
  // A fixed answer becomes a handler that returns a copy of it for each request, so answer_for
  // deals with one kind of answer.
  answer(path, Handler([response = std::move(response)](const Request&) { return response; }));
}

void HttpsTestServer::answer(const std::string& path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier answer for the same path. A request already being answered keeps the
  // handler it copied.
  state_->answers[path] = std::move(handler);
}

void HttpsTestServer::serve_folder(const std::string& prefix, const std::string& folder) {
  std::lock_guard lock(state_->mutex);
  auto& folders = state_->folders;
  // Prefixes stay unique, so the longest match in answer_for cannot be a tie.
  auto it = std::find_if(folders.begin(), folders.end(), [&](const auto& entry) { return entry.first == prefix; });
  if (it != folders.end()) {
    it->second = folder;
  } else {
    folders.emplace_back(prefix, folder);
  }
}

std::string HttpsTestServer::base_url() const { return "https://127.0.0.1:" + std::to_string(state_->port); }

std::string HttpsTestServer::ca_bundle() const { return state_->ca_path; }

int HttpsTestServer::port() const { return state_->port; }

std::vector<HttpsTestServer::Request> HttpsTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<HttpsTestServer::Request> HttpsTestServer::wait_for_requests(std::size_t count,
                                                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // When the limit runs out this still returns what has arrived, so callers must check the size.
  // It can also hold more than `count`, since it is the whole record.
  state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
  return state_->requests;
}

// Binds to a port the kernel picks, without ever listening, only to learn a number that was free.
// The socket is closed before either outcome is reported.
std::string refused_https_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("refused_https_url: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("refused_https_url: bind failed");
  return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace qev::test
