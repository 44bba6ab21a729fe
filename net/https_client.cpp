#include "net/https_client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/file_io.h"

namespace qev {

namespace {

// How a transfer's failure leaves the curl calls, deep in them; the public
// calls below turn it into their Expected.
class ServerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr long kMaxRedirects = 5;
constexpr const char* kUserAgent = "QEV_Encoder/1";

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw ServerUnavailable("Cannot initialise libcurl");
  });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

EasyHandle new_handle() {
  ensure_curl_initialised();
  EasyHandle handle(curl_easy_init());
  if (!handle) throw ServerUnavailable("Cannot create a libcurl handle");
  return handle;
}

// A whole regular file; on failure nothing, with errno telling why.
std::optional<std::string> read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  std::string content;
  struct stat info {};
  bool ok = ::fstat(fd.get(), &info) == 0;
  if (ok && !S_ISREG(info.st_mode)) {
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ok = false;
  }
  char buffer[64 * 1024];
  while (ok) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (ok) content.append(buffer, static_cast<std::size_t>(n));
  }
  const int saved = errno;
  fd.close();
  errno = saved;
  if (!ok) return std::nullopt;
  return content;
}

// curl takes one CA file, which would replace the system's authorities; the
// service's own authority has to come on top of them, so both go in one blob.
std::string trust_blob(CURL* handle, const std::string& extra_ca_bundle) {
  const auto extra = read_whole_file(extra_ca_bundle);
  if (!extra) {
    throw ServerUnavailable(fmt::format("Cannot read the CA bundle {}: {}", extra_ca_bundle, std::strerror(errno)));
  }
  std::string blob;
  const char* system_bundle = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &system_bundle) == CURLE_OK && system_bundle != nullptr) {
    // A system without a bundle file still has curl's CA folder, which the
    // blob does not replace.
    if (auto system = read_whole_file(system_bundle)) blob = std::move(*system);
  }
  blob += '\n';
  blob += *extra;
  return blob;
}

// What every request shares: https only, verification on, the time limits.
class Transfer {
 public:
  Transfer(const ServiceSettings& service, const std::string& url, std::chrono::seconds connect_limit,
           std::chrono::seconds stall_limit)
      : handle_(new_handle()) {
    error_[0] = '\0';
    CURL* h = handle_.get();
    if (!service.extra_ca_bundle.empty()) {
      std::string trust = trust_blob(h, service.extra_ca_bundle);
      curl_blob blob{trust.data(), trust.size(), CURL_BLOB_COPY};
      set(CURLOPT_CAINFO_BLOB, &blob);
    }
    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Signals would reach whichever thread happens to run; the threaded
    // resolver keeps the time limits without them.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_limit.count()));
    // curl's own low-speed check averages over several seconds, so a burst
    // of bytes would hide a stall that follows it; our watch (perform())
    // counts from the last byte itself.
    stall_limit_ = stall_limit;
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_tls_context);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The final answer's status line and headers must be in within `limit`
  // of the start: a byte now and then keeps the stall watch quiet.
  void limit_wait_for_headers(std::chrono::milliseconds limit) { header_limit_ = limit; }

  // Runs the transfer. The loop is ours rather than curl_easy_perform's so
  // that the stall watch looks every tenth of a second, not every second.
  CURLcode perform() {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), handle_.get()) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    last_activity_ = Clock::now();
    const Clock::time_point started = last_activity_;
    CURLcode result = CURLE_OK;
    for (;;) {
      int running = 0;
      if (const CURLMcode rc = curl_multi_perform(multi.get(), &running); rc != CURLM_OK) {
        std::snprintf(error_, sizeof error_, "%s", curl_multi_strerror(rc));
        result = CURLE_RECV_ERROR;
        break;
      }
      if (running == 0) {
        int queued = 0;
        const CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
        result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_RECV_ERROR;
        break;
      }
      if (has_stalled()) {
        result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      if (header_limit_ && !final_headers_ && Clock::now() - started >= *header_limit_) {
        headers_late_ = true;
        result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      if (const CURLMcode rc = curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr); rc != CURLM_OK) {
        std::snprintf(error_, sizeof error_, "%s", curl_multi_strerror(rc));
        result = CURLE_RECV_ERROR;
        break;
      }
    }
    curl_multi_remove_handle(multi.get(), handle_.get());
    return result;
  }

  template <typename Value>
  void set(CURLoption option, Value value) {
    const CURLcode rc = curl_easy_setopt(handle_.get(), option, value);
    if (rc != CURLE_OK) throw ServerUnavailable(fmt::format("libcurl refused an option: {}", curl_easy_strerror(rc)));
  }

  CURL* get() const { return handle_.get(); }

  // The transfer ends once the final answer's headers are in.
  void stop_after_headers() { read_body_ = false; }
  bool ended_after_headers() const { return headers_complete_; }
  // Whether the body's end was marked (a length, the chunked encoding's last
  // chunk, HTTP/2's end of stream or TLS's close notice), not only by a
  // connection that ended.
  bool end_was_marked() const {
    curl_off_t announced = -1;
    curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(handle_.get(), CURLINFO_HTTP_VERSION, &version);
    return announced >= 0 || chunked_ || close_notice_ || version >= CURL_HTTP_VERSION_2_0;
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // The failure of `rc`, in the network layer's words.
  ServerUnavailable failure(CURLcode rc) const {
    if (stalled_) {
      return ServerUnavailable(fmt::format("Read timed out: nothing received for {} s", stall_limit_.count()));
    }
    if (headers_late_) {
      return ServerUnavailable(fmt::format("Read timed out: no answer's headers within {:g} s",
                                           static_cast<double>(header_limit_->count()) / 1000.0));
    }
    const std::string reason = error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(rc));
    if (is_network_failure(rc)) return ServerUnavailable("Network error: " + reason);
    return ServerUnavailable(reason);
  }

 private:
  // Failures of reaching a trusted server at all, as opposed to failures of a
  // conversation with it.
  bool is_network_failure(CURLcode rc) const {
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        return true;
      case CURLE_OPERATION_TIMEDOUT: {
        // A time-out is a network failure only while connecting: the TLS
        // handshake never completed.
        curl_off_t handshake_done = 0;
        curl_easy_getinfo(handle_.get(), CURLINFO_APPCONNECT_TIME_T, &handshake_done);
        return handshake_done == 0;
      }
      default:
        return false;
    }
  }

  using Clock = std::chrono::steady_clock;

  static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* transfer = static_cast<Transfer*>(self);
    if (received != transfer->received_ || sent != transfer->sent_) {
      transfer->received_ = received;
      transfer->sent_ = sent;
      transfer->last_activity_ = Clock::now();
    }
    return 0;
  }

  // A body without a length ends with the connection, which only TLS's close
  // notice tells from a connection dropped midway: curl takes either for the
  // end. The notice is watched for on the connection's context.
  static int transfer_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }
  static CURLcode on_tls_context(CURL*, void* context, void* self) {
    SSL_CTX_set_ex_data(static_cast<SSL_CTX*>(context), transfer_index(), self);
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(context), &Transfer::on_tls_event);
    return CURLE_OK;
  }
  static void on_tls_event(const SSL* ssl, int where, int alert) {
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (alert & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
    if (auto* transfer = static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transfer_index()))) {
      transfer->close_notice_ = true;
    }
  }

  static size_t on_header(char* line, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    transfer->last_activity_ = Clock::now();
    const std::string_view header(line, size * count);
    // Each answer (a redirect's too) starts with its status line.
    if (header.starts_with("HTTP/")) {
      transfer->chunked_ = false;
      transfer->close_notice_ = false;
    }
    if (header == "\r\n" || header == "\n") {
      // Interim answers (1xx) and redirects that curl follows are not the answer.
      const long status = transfer->status();
      if (status >= 200 && (status < 300 || status >= 400)) transfer->final_headers_ = true;
    }
    if (!transfer->read_body_ && (header == "\r\n" || header == "\n")) {
      // The blank line ends an answer's headers. Interim answers (1xx) and
      // redirects that curl follows are not the answer yet.
      const long status = transfer->status();
      if (status >= 200 && (status < 300 || status >= 400)) {
        transfer->headers_complete_ = true;
        return 0;  // curl then ends the transfer, before the body
      }
    }
    constexpr std::string_view kEncoding = "transfer-encoding:";
    if (header.size() > kEncoding.size() && strncasecmp(line, kEncoding.data(), kEncoding.size()) == 0 &&
        header.find("chunked") != std::string_view::npos) {
      transfer->chunked_ = true;
    }
    return size * count;
  }

  // Connected, and nothing has moved for the stall limit.
  bool has_stalled() {
    const auto now = Clock::now();
    curl_off_t handshake_done = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_APPCONNECT_TIME_T, &handshake_done);
    if (handshake_done != handshake_done_) {
      handshake_done_ = handshake_done;
      last_activity_ = now;
      return false;
    }
    // Until the handshake is done the connect limit is the one that counts.
    if (handshake_done == 0) return false;
    stalled_ = now - last_activity_ >= stall_limit_;
    return stalled_;
  }

  EasyHandle handle_;
  char error_[CURL_ERROR_SIZE];
  std::optional<std::chrono::milliseconds> header_limit_;
  bool final_headers_ = false;
  bool headers_late_ = false;
  std::chrono::seconds stall_limit_{0};
  Clock::time_point last_activity_;
  curl_off_t received_ = 0;
  curl_off_t sent_ = 0;
  curl_off_t handshake_done_ = 0;
  bool stalled_ = false;
  bool read_body_ = true;
  bool headers_complete_ = false;
  bool chunked_ = false;
  bool close_notice_ = false;
};

// An error status wins over a transfer failure: the server has said what it
// thinks of the request, whatever happened to the rest of its answer.
void throw_for_status(long status) {
  if (status == 502 || status == 503 || status == 504) throw ServerUnavailable(fmt::format("Server error {}", status));
  // A redirect curl did not follow (no place given, or one too many) is no
  // answer to the request: its body is the server's note, not the content.
  if (status >= 300) throw ServerUnavailable(fmt::format("HTTP error {}", status));
}

struct BodySink {
  std::string* body = nullptr;
  std::optional<std::size_t> limit;
  bool over_limit = false;
};

size_t append_to_string(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<BodySink*>(target);
  if (sink->limit && sink->body->size() + size * count > *sink->limit) {
    sink->over_limit = true;
    return 0;  // curl then ends the transfer with a write error
  }
  sink->body->append(data, size * count);
  return size * count;
}

bool has_header(const std::vector<std::string>& headers, const std::string& name) {
  return std::ranges::any_of(headers, [&](const std::string& header) {
    return header.size() > name.size() && header[name.size()] == ':' &&
           strncasecmp(header.c_str(), name.c_str(), name.size()) == 0;
  });
}

struct FileSink {
  int fd = -1;
  curl_off_t written = 0;
  std::string write_error;
  CURL* handle = nullptr;
  const DownloadProgress* progress = nullptr;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
};

// "512 MiB", or the bytes when the limit is no whole number of MiB.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

size_t write_to_file(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<FileSink*>(target);
  const size_t total = size * count;
  curl_off_t announced_length = -1;
  curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced_length);
  // Counted too: a body without a length, or longer than it said, is bounded all the same.
  if ((announced_length >= 0 && static_cast<std::uint64_t>(announced_length) > sink->max_bytes) ||
      static_cast<std::uint64_t>(sink->written) + total > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // curl then ends the transfer with a write error
  }
  if (const auto written = write_all(sink->fd, std::string_view(data, total)); !written) {
    sink->write_error = written.error();
    return 0;  // curl then ends the transfer with a write error
  }
  sink->written += static_cast<curl_off_t>(total);
  if (sink->progress != nullptr && *sink->progress) {
    curl_off_t announced = -1;
    curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    (*sink->progress)(static_cast<std::uint64_t>(sink->written),
                      announced >= 0 ? std::optional(static_cast<std::uint64_t>(announced)) : std::nullopt);
  }
  return total;
}

// The download is written to a private temporary file beside the destination,
// which gets the mode of the file it replaces, or a new file's, once whole.
// Durable on disk before the rename, so a crash never leaves a destination
// that is named but empty; the rename itself is made durable by syncing its
// folder.
std::string part_prefix(const std::string& destination) {
  return std::filesystem::path(destination).filename().string() + ".part";
}

AtomicFile part_file_beside(const std::string& destination) {
  auto part = AtomicFile::create(destination, part_prefix(destination));
  if (!part) {
    throw ServerUnavailable(fmt::format("Cannot create a temporary file beside {}: {}", destination, part.error()));
  }
  return std::move(*part);
}

void commit_part_file(AtomicFile& part, const std::string& destination, const DownloadCheck& check) {
  struct stat existing {};
  const mode_t mode = ::stat(destination.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : umask_applied(0666);
  ::fchmod(part.fd(), mode);
  if (const auto finished = part.finish(); !finished) {
    throw ServerUnavailable(fmt::format("Cannot write {}: {}", part.temp_path(), finished.error()));
  }
  if (check) {
    if (const Expected<void> accepted = check(part.temp_path()); !accepted) throw ServerUnavailable(accepted.error());
  }
  if (const auto replaced = part.replace(); !replaced) {
    throw ServerUnavailable(fmt::format("Cannot replace {}: {}", destination, replaced.error()));
  }
  const std::string folder = std::filesystem::path(destination).parent_path().string();
  if (const UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.ok()) {
    ::fsync(dir.get());
  }
}

HttpResponse fetch(const ServiceSettings& service, const HttpRequest& request, std::chrono::seconds timeout) {
  Transfer transfer(service, request.url, timeout, timeout);
  if (request.deadline) transfer.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline->count()));
  HttpResponse response;
  BodySink sink{&response.body, request.body_limit};
  transfer.set(CURLOPT_WRITEFUNCTION, append_to_string);
  transfer.set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  if (!request.read_body) transfer.stop_after_headers();

  Slist headers;
  auto add_header = [&headers](const std::string& header) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (grown == nullptr) throw ServerUnavailable("Out of memory for request headers");
    (void)headers.release();
    headers.reset(grown);
  };
  for (const auto& header : request.headers) add_header(header);

  if (request.method == "GET") {
    transfer.set(CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST") {
      transfer.set(CURLOPT_POST, 1L);
    } else {
      transfer.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
      transfer.set(CURLOPT_POSTFIELDS, request.body.data());
      transfer.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // curl would wait for a "100 Continue" before larger bodies, which a
    // plain server never sends, costing a second per request.
    if (!has_header(request.headers, "Expect")) add_header("Expect:");
  }
  if (headers) transfer.set(CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = transfer.perform();
  throw_for_status(transfer.status());
  if (sink.over_limit) throw ServerUnavailable(fmt::format("The answer is longer than {} bytes", *sink.limit));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.ended_after_headers())) throw transfer.failure(rc);
  response.status = transfer.status();
  return response;
}

void download(const ServiceSettings& service, const std::string& url, const std::string& destination,
              const DownloadLimits& limits, const DownloadProgress& progress, const DownloadCheck& check) {
  Transfer transfer(service, url, limits.connect, limits.stall);
  transfer.limit_wait_for_headers(limits.answer);
  AtomicFile part = part_file_beside(destination);
  // Held until the file has its name, on a descriptor of its own (the
  // writer's is closed before the check): the next start of a program
  // removes only the temporaries of downloads that died.
  const UniqueFd held(::open(part.temp_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.ok() || ::flock(held.get(), LOCK_EX) != 0) {
    throw ServerUnavailable(fmt::format("Cannot lock {}: {}", part.temp_path(), std::strerror(errno)));
  }
  FileSink sink;
  sink.fd = part.fd();
  sink.handle = transfer.get();
  sink.progress = &progress;
  sink.max_bytes = limits.max_bytes;
  transfer.set(CURLOPT_WRITEFUNCTION, write_to_file);
  transfer.set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  transfer.set(CURLOPT_HTTPGET, 1L);
  // Refused on the announced length before the body; the sink counts the rest.
  transfer.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  transfer.set(CURLOPT_LOW_SPEED_LIMIT, limits.slow_bytes);
  transfer.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.slow_time.count()));

  const CURLcode rc = transfer.perform();
  throw_for_status(transfer.status());
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    throw ServerUnavailable(fmt::format("The download is larger than {}, more than any release of this program",
                                        size_text(limits.max_bytes)));
  }
  if (rc == CURLE_WRITE_ERROR && !sink.write_error.empty()) {
    throw ServerUnavailable(fmt::format("Cannot write {}: {}", part.temp_path(), sink.write_error));
  }
  if (rc != CURLE_OK) throw transfer.failure(rc);

  // curl reports a body cut short itself; this also holds should it ever not.
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && announced != sink.written) {
    throw ServerUnavailable(fmt::format("Download of {} ended after {} of {} bytes", url, sink.written, announced));
  }
  if (!transfer.end_was_marked()) {
    throw ServerUnavailable(
        fmt::format("Download of {} ended after {} bytes without a sign that it was complete", url, sink.written));
  }
  commit_part_file(part, destination, check);
}

}  // namespace

Expected<HttpResponse> safe_urlopen(const ServiceSettings& service, const HttpRequest& request,
                                    std::chrono::seconds timeout) {
  try {
    return fetch(service, request, timeout);
  } catch (const ServerUnavailable& e) {
    return failure(std::string(e.what()));
  }
}

Expected<HttpResponse> safe_urlopen(const ServiceSettings& service, const std::string& url,
                                    std::chrono::seconds timeout) {
  HttpRequest request;
  request.url = url;
  return safe_urlopen(service, request, timeout);
}

Expected<void> download_file(const ServiceSettings& service, const std::string& url, const std::string& destination,
                             const DownloadLimits& limits, const DownloadProgress& progress,
                             const DownloadCheck& check) {
  try {
    download(service, url, destination, limits, progress, check);
    return {};
  } catch (const ServerUnavailable& e) {
    return failure(std::string(e.what()));
  }
}

void remove_abandoned_downloads(const std::string& destination) {
  const std::filesystem::path place(destination);
  const std::string folder = place.has_parent_path() ? place.parent_path().string() : ".";
  const std::string prefix = part_prefix(destination);
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return;
  UniqueFd copy(::dup(dir.get()));
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(copy.ok() ? ::fdopendir(copy.get()) : nullptr, ::closedir);
  if (!listing) return;
  (void)copy.release();  // the listing closes it
  // Best effort: what cannot be looked at or removed is left as it is.
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    struct stat info {};
    if (::fstatat(dir.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    const UniqueFd file(::openat(dir.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.ok() && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir.get(), entry->d_name, 0);
  }
}

}  // namespace qev
