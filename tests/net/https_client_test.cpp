/*
 * Runs safe_urlopen, download_file and remove_abandoned_downloads against local HTTPS servers
 * whose answers the tests script: cut short, stalled, trickled, redirected or oversized. A typical
 * test registers an answer for a path, makes the call with settings that trust that server's
 * authority, and compares the status, the error text, the files left on disk or the requests the
 * server recorded. The helpers succeeded and failure_of turn a result into a value or an error
 * text, so a test states which it expects. The download tests share a fixture with one watched
 * folder, where a stray temporary shows by name.
 */
#include "net/https_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/service_settings.h"
#include "tests/support/https_test_server.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::HttpsTestServer;
using test::TempDir;

ServiceSettings trusting(const HttpsTestServer& server) { return {server.base_url(), server.ca_bundle()}; }

// What a call that must succeed gave; a failure ends the test as a throw.
template <typename T>
T succeeded(Expected<T> result) {
  if (!result) throw std::runtime_error(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The reason the call gives for its failure; nothing when it succeeds.
template <typename Call>
std::optional<std::string> failure_of(Call&& call) {
  const auto result = call();
  // A success gives nullopt, which is unequal to any text, so comparing the result directly with
  // an expected message also fails when the call unexpectedly succeeds.
  if (result) return std::nullopt;
  return result.error();
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, and a plain char from non-ASCII text
  // can be negative, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Bytes of every value, NUL included, so a body handled as a C string shows.
std::string binary_body(std::size_t size) {
  std::string body(size, '\0');
  // The i / 7 term keeps the pattern from repeating every 256 bytes, so a block that is lost,
  // doubled or out of place changes the body. Byte 0 is 0 and byte 256 is 36, as 256 * 131 is a
  // multiple of 256 and 256 / 7 is 36.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 7) % 256);
  return body;
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

HttpsTestServer::Response with_status(int status, std::string body = {}) {
  HttpsTestServer::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

HttpsTestServer::Response redirect_to(const std::string& location) {
  auto response = with_status(302);
  response.headers.emplace_back("Location", location);
  return response;
}

// A plain TCP listener on loopback that never accepts: whether anyone has
// knocked shows in its backlog.
class PlainListener {
 public:
  PlainListener() {
    // Non-blocking, so that was_contacted can ask and return at once when nobody has connected.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname then fills in the
    // number that http_url needs.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~PlainListener() { ::close(fd_); }
  PlainListener(const PlainListener&) = delete;
  PlainListener& operator=(const PlainListener&) = delete;

  std::string http_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  bool was_contacted() const {
    // The kernel completes a handshake for a listening socket by itself, so a client that
    // connected waits in the queue until this accept. Each call takes one connection out, so a
    // second call asks about the next one.
    const int connection = ::accept(fd_, nullptr, nullptr);
    if (connection < 0) return false;
    ::close(connection);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sets or clears an environment variable for one test and puts it back after.
class ScopedEnv {
 public:
  // The value is copied at once, because getenv's pointer may not survive a later setenv.
  // Construct the object before the first set or unset, or it would save the test's own value.
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* value = std::getenv(name_.c_str())) saved_ = value;
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& value) const { ::setenv(name_.c_str(), value.c_str(), 1); }
  void unset() const { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  // No value means the variable was not set, which the destructor restores by unsetting it; a
  // variable set to nothing is a different state and is put back as such.
  std::optional<std::string> saved_;
};

TEST(ServiceSettingsTest, EnvironmentOverridesTheBuiltInAddressAndAddsTheAuthorities) {
  ScopedEnv url("QEV_SERVICE_BASE_URL");
  ScopedEnv bundle("QEV_CA_BUNDLE");

  url.unset();
  bundle.unset();
  const ServiceSettings built_in = ServiceSettings::from_environment();
  EXPECT_TRUE(starts_with(built_in.base_url, "https://")) << built_in.base_url;
  // Callers append paths that begin with a slash, so the address must not end with one.
  EXPECT_NE(built_in.base_url.back(), '/');
  EXPECT_EQ(built_in.extra_ca_bundle, "");

  // The slash at the end is dropped, so an address written either way gives the same kind of
  // base_url.
  url.set("https://127.0.0.1:8443/");
  bundle.set("/tmp/authority.pem");
  const ServiceSettings overridden = ServiceSettings::from_environment();
  EXPECT_EQ(overridden.base_url, "https://127.0.0.1:8443");
  EXPECT_EQ(overridden.extra_ca_bundle, "/tmp/authority.pem");

  url.set("https://service.example.test");
  EXPECT_EQ(ServiceSettings::from_environment().base_url, "https://service.example.test");

  // Set but empty counts as not set.
  url.set("");
  EXPECT_EQ(ServiceSettings::from_environment().base_url, built_in.base_url);
}

TEST(SafeUrlopenTest, ReturnsTheStatusAndTheWholeBody) {
  HttpsTestServer server;
  // One TLS record carries at most 16 KiB, so a body of 300 KiB has to be put together from many
  // pieces.
  const std::string body = binary_body(std::size_t{300} * 1024);
  server.answer("/latest/linux/current_version.txt", with_status(200, body));

  const HttpResponse response = succeeded(
      safe_urlopen(trusting(server), server.base_url() + "/latest/linux/current_version.txt?check=1", seconds(2)));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, body);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The query reaches the server although the answer was registered without it: the server matches
  // on the path alone but records the whole target.
  EXPECT_EQ(requests[0].path, "/latest/linux/current_version.txt?check=1");
}

TEST(SafeUrlopenTest, ErrorStatusesBecomeServerOrHttpErrors) {
  HttpsTestServer server;
  struct Case {
    int status;
    const char* expected;
  };
  // 502, 503 and 504 are worded as server errors, while 500 and 501 count as plain HTTP errors
  // like the 4xx statuses. The text is compared whole, so none of the server's own body may slip
  // into it.
  const Case cases[] = {
      {502, "Server error 502"},
      {503, "Server error 503"},
      {504, "Server error 504"},
      {400, "HTTP error 400"},
      {404, "HTTP error 404"},
      {500, "HTTP error 500"},
      {501, "HTTP error 501"},
      // A redirect that names no place to go is the final answer, and no content.
      {301, "HTTP error 301"},
      {302, "HTTP error 302"},
      {307, "HTTP error 307"},
  };
  for (const Case& c : cases) {
    const std::string path = "/status/" + std::to_string(c.status);
    server.answer(path, with_status(c.status, "the server's own words"));
    SCOPED_TRACE(path);
    const auto text = failure_of([&] { return safe_urlopen(trusting(server), server.base_url() + path, seconds(2)); });
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.expected);
  }

  // A path the server knows nothing about.
  EXPECT_EQ(failure_of([&] { return safe_urlopen(trusting(server), server.base_url() + "/nothing/here", seconds(2)); }),
            "HTTP error 404");
}

TEST(SafeUrlopenTest, FailuresToReachATrustedServerAreNetworkErrors) {
  HttpsTestServer server;
  server.answer("/ok", with_status(200, "fine"));
  // Only its CA bundle is used: settings that trust it must not accept the first server's
  // certificate.
  HttpsTestServer other_authority;
  HttpsTestServer silent(HttpsTestServer::Mode::Silent);

  struct Case {
    const char* name;
    ServiceSettings service;
    std::string url;
    const char* also_mentions;
  };
  // Each case stops before a request can be sent: no connection, a certificate that is not
  // accepted, no handshake, or no address for the name. The .invalid domain is reserved, so no
  // real host can have that name.
  const Case cases[] = {
      {"refused", trusting(server), test::refused_https_url() + "/ok", ""},
      {"no extra authority", {server.base_url(), ""}, server.base_url() + "/ok", "certificate"},
      {"another authority", trusting(other_authority), server.base_url() + "/ok", "certificate"},
      {"handshake never answered", trusting(silent), silent.base_url() + "/ok", ""},
      {"unknown host", trusting(server), "https://qev-no-such-host.invalid/ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = failure_of([&] { return safe_urlopen(c.service, c.url, seconds(1)); });
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(starts_with(*text, "Network error: ")) << *text;
    EXPECT_GT(text->size(), std::string("Network error: ").size()) << "no reason given";
    EXPECT_NE(lower(*text).find(c.also_mentions), std::string::npos) << *text;
  }
  // The untrusted server was never asked anything.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(silent.requests().empty());
}

TEST(SafeUrlopenTest, AnUnreadableExtraAuthorityFileFailsClearly) {
  HttpsTestServer server;
  server.answer("/ok", with_status(200, "fine"));
  TempDir dir;
  const std::string missing = (dir / "missing.pem").string();

  // The error has to name the file, and the server must see no request: the call may not go on
  // with the other authorities alone.
  const auto text = failure_of([&] { return safe_urlopen({server.base_url(), missing}, server.base_url() + "/ok"); });
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(missing), std::string::npos) << *text;
  EXPECT_TRUE(server.requests().empty());
}

TEST(SafeUrlopenTest, AnswersThatBreakOffAfterConnectingFailWithTheirOwnText) {
  HttpsTestServer server;

  auto cut_short = with_status(200, std::string(5000, 'x'));
  // 9000 bytes are announced and 5000 sent, so the body ends 4000 bytes early.
  cut_short.announced_length = 9000;
  server.answer("/cut", cut_short);

  auto silent_after_request = with_status(200, "late");
  silent_after_request.delay_before_answer = milliseconds(4000);
  server.answer("/late", silent_after_request);

  auto stalls_after_headers = with_status(200, std::string(64, 'y'));
  stalls_after_headers.chunk_size = 16;
  // The first 16 bytes arrive, then 4 seconds of silence outlast the 1-second limit given below.
  stalls_after_headers.delay_between_chunks = milliseconds(4000);
  server.answer("/stall", stalls_after_headers);

  auto never = with_status(200, "never sent");
  never.never_answer = true;
  server.answer("/never", never);

  for (const char* path : {"/cut", "/late", "/stall", "/never"}) {
    SCOPED_TRACE(path);
    const auto text = failure_of([&] { return safe_urlopen(trusting(server), server.base_url() + path, seconds(1)); });
    ASSERT_TRUE(text.has_value());
    EXPECT_FALSE(text->empty());
    // The connection stood and any status sent was 200, so neither the prefix for an unreachable
    // server nor the one for a bad status fits.
    EXPECT_FALSE(starts_with(*text, "Network error")) << *text;
    EXPECT_FALSE(starts_with(*text, "HTTP error")) << *text;
  }
}

TEST(SafeUrlopenTest, ABodyThatKeepsComingSlowlyIsReadWhole) {
  HttpsTestServer server;
  // Longer in all than the limit, but never a full second without a byte.
  auto slow = with_status(200, "0123456789abcdef");
  // Eight chunks of 2 bytes with 250 ms between them, after 400 ms of waiting, take about 2.2 s.
  // The 1 s passed below therefore has to limit silence, not the whole transfer.
  slow.chunk_size = 2;
  slow.delay_before_answer = milliseconds(400);
  slow.delay_between_chunks = milliseconds(250);
  server.answer("/slow", slow);

  const HttpResponse response = succeeded(safe_urlopen(trusting(server), server.base_url() + "/slow", seconds(1)));
  EXPECT_EQ(response.body, "0123456789abcdef");
}

// The plain listener proves the negative: a client that connected and then refused the answer
// would still show in its queue. The first address is HTTPS and redirects to HTTP, the second is
// HTTP from the start.
TEST(SafeUrlopenTest, OnlyHttpsIsFetchedEvenThroughARedirect) {
  HttpsTestServer server;
  PlainListener plain;
  server.answer("/to-http", redirect_to(plain.http_url("/latest/linux/current_version.txt")));

  for (const std::string& url : {server.base_url() + "/to-http", plain.http_url("/direct")}) {
    SCOPED_TRACE(url);
    const auto text = failure_of([&] { return safe_urlopen(trusting(server), url, seconds(1)); });
    ASSERT_TRUE(text.has_value());
    EXPECT_FALSE(starts_with(*text, "Network error")) << *text;
  }
  EXPECT_FALSE(plain.was_contacted());
}

TEST(SafeUrlopenTest, RedirectsToHttpsAreFollowedAndBounded) {
  HttpsTestServer server;
  // One Location is a bare path and the next a full address, so both forms have to resolve.
  server.answer("/old", redirect_to("/middle"));
  server.answer("/middle", redirect_to(server.base_url() + "/new"));
  server.answer("/new", with_status(200, "moved here"));
  const HttpResponse response = succeeded(safe_urlopen(trusting(server), server.base_url() + "/old", seconds(2)));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "moved here");
  std::vector<std::string> paths;
  for (const auto& request : server.requests()) paths.push_back(request.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/old", "/middle", "/new"}));

  HttpsTestServer looping;
  looping.answer("/loop", redirect_to("/loop"));
  const auto text =
      failure_of([&] { return safe_urlopen(trusting(looping), looping.base_url() + "/loop", seconds(2)); });
  ASSERT_TRUE(text.has_value());
  // The first request and five redirects.
  EXPECT_EQ(looping.requests().size(), 6u);
}

TEST(SafeUrlopenTest, PostSendsTheBodyAndHeadersExactly) {
  HttpsTestServer server;
  server.answer("/api/log_usage.php", HttpsTestServer::Handler([](const HttpsTestServer::Request& request) {
                  // The answer carries the size the server received, so it ties the response to
                  // this very body and not to an earlier one.
                  return with_status(200, "got " + std::to_string(request.body.size()));
                }));

  // The doubled backslash puts a six-character escape into the body, not the letter itself, and it
  // must arrive just so.
  const std::string json = "{\"uuid\": \"0b7c\", \"version\": \"2.1 \\u00e9\", \"platform\": \"Linux\"}";
  // Large enough that a client would wait for "100 Continue" first.
  const std::string large = binary_body(2 * 1024 * 1024 + 7);
  for (const std::string& body : {json, large}) {
    SCOPED_TRACE(body.size());
    HttpRequest request;
    request.url = server.base_url() + "/api/log_usage.php";
    request.method = "POST";
    request.body = body;
    request.headers = {"Content-Type: application/json"};
    // The server keeps the requests of both rounds, so only the growth by one is checked.
    const std::size_t before = server.requests().size();

    const HttpResponse response = succeeded(safe_urlopen(trusting(server), request, seconds(2)));
    EXPECT_EQ(response.body, "got " + std::to_string(body.size()));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& received = requests.back();
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.path, "/api/log_usage.php");
    ASSERT_EQ(received.headers.count("content-type"), 1u);
    EXPECT_EQ(received.headers.at("content-type"), "application/json");
    // Compared with == inside EXPECT_TRUE, so that a mismatch prints a size and not 2 MiB of
    // binary data.
    EXPECT_TRUE(received.body == body) << "body of " << received.body.size() << " bytes differs";
  }
}

TEST(SafeUrlopenTest, AnAnswerReadOnlyToItsStatusEndsBeforeItsBody) {
  HttpsTestServer server;
  // A body that would take half a minute, yet never a second without a byte.
  auto endless = with_status(200, std::string(64, 'x'));
  endless.chunk_size = 1;
  endless.delay_between_chunks = milliseconds(500);
  server.answer("/endless", endless);
  server.answer("/busy", with_status(503, "busy"));
  // Through the redirect, it is the status of the final answer that ends the call, not the 302.
  server.answer("/old", redirect_to("/endless"));

  HttpRequest request;
  request.method = "POST";
  request.body = "{}";
  request.read_body = false;
  for (const std::string path : {"/endless", "/old"}) {
    SCOPED_TRACE(path);
    request.url = server.base_url() + path;
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse response = succeeded(safe_urlopen(trusting(server), request, seconds(2)));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    // All 64 bytes would take about 32 s, so 15 s leaves a slow machine room and still shows a
    // client that waited.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(15)) << "waited for the body";
  }
  // Not reading the body must not turn a bad status into a success.
  request.url = server.base_url() + "/busy";
  EXPECT_EQ(failure_of([&] { return safe_urlopen(trusting(server), request, seconds(2)); }), "Server error 503");
}

TEST(SafeUrlopenTest, ABodyBeyondItsLimitIsRefused) {
  HttpsTestServer server;
  server.answer("/at-limit", with_status(200, std::string(4096, '7')));
  server.answer("/beyond", with_status(200, std::string(4097, '7')));
  server.answer("/far-beyond", with_status(200, binary_body(std::size_t{3} * 1024 * 1024)));
  HttpRequest request;
  // The limit is inclusive: 4096 bytes pass and 4097 are refused. The 3 MiB answer must give the
  // same text for a body far past it.
  request.body_limit = 4096;
  request.url = server.base_url() + "/at-limit";
  EXPECT_EQ(succeeded(safe_urlopen(trusting(server), request, seconds(2))).body, std::string(4096, '7'));
  for (const char* path : {"/beyond", "/far-beyond"}) {
    request.url = server.base_url() + path;
    EXPECT_EQ(failure_of([&] { return safe_urlopen(trusting(server), request, seconds(2)); }),
              "The answer is longer than 4096 bytes")
        << path;
  }
}

TEST(HttpsTestServerTest, ServesFilesOfAFolderAndNothingOutsideIt) {
  HttpsTestServer server;
  TempDir root;
  // This file really exists one level above the served folder, so the 403 below shows a refusal,
  // where a 404 could just mean that nothing was found.
  root.write("secret.txt", "outside");
  root.write("files/latest/current_version.txt", "2.1");
  server.serve_folder("/latest/", (root / "files/latest").string());
  server.answer("/latest/current_version.txt", with_status(200, "exact answers come first"));
  const ServiceSettings service = trusting(server);

  // The rest of the path after the prefix is looked up under the folder, without the query:
  // /other/latest/current_version.txt?x=1 becomes files/latest/current_version.txt.
  server.serve_folder("/other/", (root / "files").string());
  EXPECT_EQ(succeeded(safe_urlopen(service, server.base_url() + "/other/latest/current_version.txt?x=1")).body, "2.1");
  EXPECT_EQ(succeeded(safe_urlopen(service, server.base_url() + "/latest/current_version.txt")).body,
            "exact answers come first");
  EXPECT_EQ(failure_of([&] { return safe_urlopen(service, server.base_url() + "/latest/missing.txt"); }),
            "HTTP error 404");
  // curl removes plain dot segments itself; encoded ones reach the server.
  EXPECT_EQ(failure_of([&] { return safe_urlopen(service, server.base_url() + "/other/%2e%2e/secret.txt"); }),
            "HTTP error 403");
}

// Keeps what is served apart from where downloads land, so names_in on target_ lists just the
// destination and anything a download left beside it.
class DownloadFileTest : public ::testing::Test {
 protected:
  void SetUp() override { destination_ = (target_ / "QEVEncoderPortable_Update.zip").string(); }

  HttpsTestServer server_;
  TempDir served_;
  TempDir target_;
  std::string destination_;
};

TEST_F(DownloadFileTest, WritesExactlyTheBodyAndNothingBeside) {
  const std::string archive = binary_body(std::size_t{700} * 1024);
  served_.write("portable/QEVEncoderPortable_2.1.zip", archive);
  server_.serve_folder("/latest/linux/", served_.str());
  target_.write("QEVEncoderPortable_Update.zip", "an older download");

  succeeded(download_file(trusting(server_), server_.base_url() + "/latest/linux/portable/QEVEncoderPortable_2.1.zip",
                          destination_, {seconds(2), seconds(2)}));
  EXPECT_TRUE(test::read_file(destination_) == archive);
  EXPECT_EQ(names_in(target_.path()), std::set<std::string>{"QEVEncoderPortable_Update.zip"});
}

// While it is written the download is nobody else's to read; once whole it
// has the mode of the file it replaces, or a new file's.
TEST_F(DownloadFileTest, TheTemporaryStaysPrivateAndTheDownloadGetsTheReplacedFilesMode) {
  served_.write("update.zip", binary_body(std::size_t{300} * 1024));
  server_.serve_folder("/latest/", served_.str());
  // umask can only be read by setting it, so a value is set and the old one put back at once. With
  // a mask of 022 a new file is expected to have 0666 & ~022 = 0644.
  const mode_t mask = umask(022);
  umask(mask);
  const struct {
    const char* name;
    std::optional<mode_t> existing;
    mode_t expected;
  } cases[] = {{"a new file", std::nullopt, static_cast<mode_t>(0666 & ~mask)},
               {"over a file of mode 0640", 0640, 0640},
               {"over a file of mode 0604", 0604, 0604}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the case before would give its mode to this one.
    std::filesystem::remove(destination_);
    if (c.existing) {
      target_.write("QEVEncoderPortable_Update.zip", "an older download");
      std::filesystem::permissions(destination_, std::filesystem::perms(*c.existing));
    }
    std::set<unsigned> temporary_modes;
    succeeded(download_file(trusting(server_), server_.base_url() + "/latest/update.zip", destination_,
                            {seconds(2), seconds(2)}, [&](std::uint64_t, std::optional<std::uint64_t>) {
                              // Runs on each progress report, while the body is still being
                              // written, and notes the mode of each entry except the destination.
                              for (const auto& entry : std::filesystem::directory_iterator(target_.path())) {
                                if (entry.path().string() == destination_) continue;
                                struct stat info {};
                                if (lstat(entry.path().c_str(), &info) == 0)
                                  temporary_modes.insert(info.st_mode & 07777);
                              }
                            }));
    // The set must hold 0600 and nothing else, which also fails if no temporary was ever seen.
    EXPECT_EQ(temporary_modes, std::set<unsigned>{0600u});
    struct stat info {};
    ASSERT_EQ(stat(destination_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.expected);
  }
}

TEST_F(DownloadFileTest, ABodyWithoutALengthIsWholeWhenTheConnectionEndsWithTlsCloseNotice) {
  const std::string archive = binary_body(std::size_t{300} * 1024);
  auto without_length = with_status(200, archive);
  // With no length announced, only the end of the connection marks the end of the body. The TLS
  // close notice tells a finished answer from a broken one; /cut-without-length.zip in the next
  // test is the opposite case.
  without_length.without_length = true;
  server_.answer("/whole.zip", without_length);
  succeeded(
      download_file(trusting(server_), server_.base_url() + "/whole.zip", destination_, {seconds(2), seconds(2)}));
  EXPECT_TRUE(test::read_file(destination_) == archive);
}

TEST_F(DownloadFileTest, AFailedDownloadLeavesTheDestinationAsItWas) {
  auto cut_short = with_status(200, binary_body(std::size_t{40} * 1024));
  cut_short.announced_length = std::size_t{100} * 1024;
  server_.answer("/cut.zip", cut_short);

  auto stalls = with_status(200, binary_body(std::size_t{64} * 1024));
  stalls.chunk_size = std::size_t{16} * 1024;
  stalls.delay_between_chunks = milliseconds(4000);
  server_.answer("/stall.zip", stalls);

  server_.answer("/busy.zip", with_status(503, "busy"));
  server_.answer("/moved.zip", with_status(302, "moved, but not saying where"));
  server_.answer("/cut-without-length.zip",
                 HttpsTestServer::cut_short_without_length(binary_body(std::size_t{40} * 1024)));

  struct Case {
    const char* path;
    // Without a value the wording is left to the transfer itself, and only the network-error
    // prefix is ruled out.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/cut.zip", std::nullopt},         {"/stall.zip", std::nullopt},      {"/cut-without-length.zip", std::nullopt},
      {"/missing.zip", "HTTP error 404"}, {"/busy.zip", "Server error 503"}, {"/moved.zip", "HTTP error 302"},
  };
  // Every failure is tried over an earlier file and into an empty folder: the first must keep its
  // content, the second must stay empty, with no temporary in either.
  for (const bool existed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (existed ? " over an earlier file" : " into nothing"));
      std::filesystem::remove(destination_);
      if (existed) target_.write("QEVEncoderPortable_Update.zip", "an older download");

      const auto text = failure_of([&] {
        return download_file(trusting(server_), server_.base_url() + c.path, destination_, {seconds(1), seconds(1)});
      });
      ASSERT_TRUE(text.has_value());
      if (c.expected) {
        EXPECT_EQ(*text, *c.expected);
      } else {
        EXPECT_FALSE(starts_with(*text, "Network error")) << *text;
      }
      if (existed) {
        EXPECT_EQ(test::read_file(destination_), "an older download");
        EXPECT_EQ(names_in(target_.path()), std::set<std::string>{"QEVEncoderPortable_Update.zip"});
      } else {
        EXPECT_TRUE(names_in(target_.path()).empty());
      }
    }
  }
}

TEST_F(DownloadFileTest, AnUnreachableServerIsANetworkError) {
  target_.write("QEVEncoderPortable_Update.zip", "an older download");
  const auto text =
      failure_of([&] { return download_file(trusting(server_), test::refused_https_url() + "/x.zip", destination_); });
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(starts_with(*text, "Network error: ")) << *text;
  EXPECT_EQ(names_in(target_.path()), std::set<std::string>{"QEVEncoderPortable_Update.zip"});
}

// A release of this program is a few MB: anything far larger is refused by
// the length it announces before a byte is written, and by counting when it
// announces none, never written beyond the limit.
TEST_F(DownloadFileTest, ABodyOverTheLimitIsRefusedAndNeverWrittenBeyondIt) {
  DownloadLimits limits{seconds(2), seconds(2)};
  limits.max_bytes = std::uint64_t{1} << 20;
  // The announced 3 MiB can be refused from the header, so no piece may be reported. The chunked
  // bodies have to be counted as they come, down to the case of one byte over 1 MiB.
  const struct {
    const char* name;
    HttpsTestServer::Response answer;
    bool refused_up_front;
  } cases[] = {
      {"announced", HttpsTestServer::generated(std::uint64_t{3} << 20, false), true},
      {"chunked, without a length", HttpsTestServer::generated(std::uint64_t{3} << 20, true), false},
      {"one byte too many, chunked", HttpsTestServer::generated((std::uint64_t{1} << 20) + 1, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target_.write("QEVEncoderPortable_Update.zip", "an older download");
    server_.answer("/huge.zip", c.answer);
    // The highest count reported: it may reach the limit but not pass it, even when the piece at
    // hand goes beyond.
    std::uint64_t most = 0;
    int pieces = 0;
    const auto text = failure_of([&] {
      return download_file(trusting(server_), server_.base_url() + "/huge.zip", destination_, limits,
                           [&](std::uint64_t received, std::optional<std::uint64_t>) {
                             ++pieces;
                             most = std::max(most, received);
                           });
    });
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "The download is larger than 1 MiB, more than any release of this program");
    EXPECT_LE(most, limits.max_bytes);
    // The equality works both ways: no piece for the announced case, at least one for the others.
    EXPECT_EQ(pieces == 0, c.refused_up_front) << pieces << " pieces written";
    EXPECT_EQ(test::read_file(destination_), "an older download");
    EXPECT_EQ(names_in(target_.path()), std::set<std::string>{"QEVEncoderPortable_Update.zip"});
  }
  // At the limit exactly it is whole.
  server_.answer("/limit.zip", HttpsTestServer::generated(limits.max_bytes, true));
  succeeded(download_file(trusting(server_), server_.base_url() + "/limit.zip", destination_, limits));
  EXPECT_EQ(std::filesystem::file_size(destination_), limits.max_bytes);
}

// Every byte comes before the stall limit, but the headers or the body come
// too slowly: the deadlines end the wait.
TEST_F(DownloadFileTest, AServerThatTricklesCannotHoldIt) {
  // These two values are 5 s, longer than any gap between bytes here, so the failures must come
  // from the two limits set next.
  DownloadLimits limits{seconds(5), seconds(5)};
  limits.answer = milliseconds(1000);
  // 500 bytes a second is under the 1024 named in the error, and it has to stay so for 2 s before
  // the transfer is given up.
  limits.slow_time = seconds(2);
  auto trickled_headers = with_status(200, "PK");
  trickled_headers.headers = {{"X-Padding", std::string(200, 'p')}};
  trickled_headers.delay_between_header_bytes = milliseconds(20);  // over 4 s for the whole head
  auto slow_body = with_status(200, binary_body(6000));
  slow_body.chunk_size = 100;
  slow_body.delay_between_chunks = milliseconds(200);  // 500 bytes a second, for 12 s
  server_.answer("/headers.zip", trickled_headers);
  server_.answer("/body.zip", slow_body);
  const struct {
    const char* path;
    const char* text_begins;
  } cases[] = {
      {"/headers.zip", "Read timed out: no answer's headers within 1 s"},
      {"/body.zip", "Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto text =
        failure_of([&] { return download_file(trusting(server_), server_.base_url() + c.path, destination_, limits); });
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(starts_with(*text, c.text_begins)) << *text;
    // Neither failure may leave the destination or a temporary behind.
    EXPECT_TRUE(names_in(target_.path()).empty());
  }
  // A small request's deadline holds for the whole answer, body included.
  HttpRequest request;
  request.url = server_.base_url() + "/body.zip";
  // The same body would need 12 s and never pauses as long as 5 s, so it is this deadline that
  // ends the call.
  request.deadline = milliseconds(1000);
  const auto text = failure_of([&] { return safe_urlopen(trusting(server_), request, seconds(5)); });
  ASSERT_TRUE(text.has_value());
  // The text goes on with the elapsed milliseconds, so stopping at the 1 accepts a little over
  // 1000.
  EXPECT_TRUE(starts_with(*text, "Operation timed out after 1")) << *text;
}

// The check sees the whole body under its temporary name; only what it
// accepts ever has the destination's name.
TEST_F(DownloadFileTest, TheCheckSeesTheWholeBodyBeforeItTakesItsName) {
  const std::string archive = binary_body(std::size_t{200} * 1024);
  server_.answer("/update.zip", with_status(200, archive));
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    target_.write("QEVEncoderPortable_Update.zip", "an older download");
    std::string seen;
    std::string destination_then;
    // Runs once the body is complete, with the path of the temporary. What it returns decides:
    // success lets the file take its name, a failure ends the download with that same text.
    const auto check = [&](const std::string& whole_file) -> Expected<void> {
      seen = test::read_file(whole_file);
      // Read from inside the check, to prove that the older file is still in place while the new
      // one is being judged.
      destination_then = test::read_file(destination_);
      if (accepted) return {};
      return failure("not signed");
    };
    const Expected<void> done = download_file(trusting(server_), server_.base_url() + "/update.zip", destination_,
                                              {seconds(2), seconds(2)}, {}, check);
    EXPECT_TRUE(seen == archive);
    EXPECT_EQ(destination_then, "an older download");
    EXPECT_EQ(done ? "" : done.error(), accepted ? "" : "not signed");
    EXPECT_EQ(test::read_file(destination_) == archive, accepted);
    // A refused body is removed as well, so the folder holds the one name either way.
    EXPECT_EQ(names_in(target_.path()), std::set<std::string>{"QEVEncoderPortable_Update.zip"});
  }
}

// A download whose process dies leaves its temporary; the next start removes
// it, but never the temporary of a download still running, nor another
// user's.
TEST_F(DownloadFileTest, TemporariesOfDownloadsThatDiedAreRemovedButNeverARunningOnes) {
  const std::string archive = binary_body(std::size_t{300} * 1024);
  auto slow = with_status(200, archive);
  // Five chunks of up to 64 KiB: the second one crosses the child's 100 KiB limit, which leaves a
  // temporary that is begun but not whole.
  slow.chunk_size = std::size_t{64} * 1024;
  slow.delay_between_chunks = milliseconds(50);
  server_.answer("/update.zip", slow);
  const std::string url = server_.base_url() + "/update.zip";
  const auto temporaries = [&] {
    std::set<std::string> names = names_in(target_.path());
    // The temporaries are recognised by the destination's name followed by .part; the finished
    // download itself is left out.
    std::erase_if(names,
                  [](const std::string& name) { return !starts_with(name, "QEVEncoderPortable_Update.zip.part"); });
    return names;
  };
  // Killed (SIGXFSZ) once it has written 100 KiB.
  const std::optional<std::string> died = test::run_in_child(
      [] {
        // Dying by this signal would normally write a core file, so its size limit is 0. Both
        // limits are set in the child, so the download made later by the test itself can write all
        // of its 300 KiB.
        const rlimit no_core{0, 0};
        const rlimit writes{rlim_t{100} * 1024, rlim_t{100} * 1024};
        return setrlimit(RLIMIT_CORE, &no_core) == 0 && setrlimit(RLIMIT_FSIZE, &writes) == 0;
      },
      [&] {
        const Expected<void> done = download_file(trusting(server_), url, destination_, {seconds(2), seconds(2)});
        return done ? std::string("downloaded") : done.error();
      });
  // No value means the child died before it could hand back a text; the message is evaluated only
  // when there is one.
  EXPECT_FALSE(died.has_value()) << *died;
  const std::set<std::string> abandoned = temporaries();
  ASSERT_EQ(abandoned.size(), 1u);
  // It has the same prefix as a temporary, so its name alone does not keep it from being removed.
  target_.write("QEVEncoderPortable_Update.zip.partOTHERS", "another user's");
  // Given to the user nobody where we may (as root).
  const passwd* other = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  // An ordinary user cannot give files away. The file then stays the test's own and counts as
  // abandoned, so the expectations below turn with this flag.
  const bool nobody = other != nullptr && chown((target_ / "QEVEncoderPortable_Update.zip.partOTHERS").c_str(),
                                                other->pw_uid, other->pw_gid) == 0;

  std::optional<std::set<std::string>> while_running;
  succeeded(download_file(trusting(server_), url, destination_, {seconds(2), seconds(2)},
                          [&](std::uint64_t, std::optional<std::uint64_t>) {
                            // Once is enough: the first report comes while the temporary is being
                            // written, which is the moment the removal has to respect.
                            if (while_running) return;
                            remove_abandoned_downloads(destination_);
                            while_running = temporaries();
                          }));
  ASSERT_TRUE(while_running.has_value());
  EXPECT_EQ(while_running->size(), nobody ? 2u : 1u) << "the running download's own, and another user's";
  EXPECT_FALSE(while_running->contains(*abandoned.begin()));
  EXPECT_EQ(while_running->contains("QEVEncoderPortable_Update.zip.partOTHERS"), nobody);
  // The download still ends whole, so the removal did not take its file away from under it.
  EXPECT_TRUE(test::read_file(destination_) == archive);
}

}  // namespace
}  // namespace qev
