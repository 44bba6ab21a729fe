/*
 * Checks the version check, the usage record, the installation identifier, the usage ping, the
 * updater path and the opening of a browser. Network tests first register answers by path on a
 * local HTTPS server, then call the client with that server's address and CA bundle, and last
 * compare the result or the requests the server recorded. The identifier lives in a file in a home
 * directory, and the ping carries it in its JSON body, so those tests compare file, return value
 * and body with one another. Environment variables and refused system calls are set before the
 * call they are meant to affect.
 */
#include "app/online_services.h"

#include <gtest/gtest.h>
#include <seccomp.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/https_test_server.h"
#include "tests/support/refused_calls.h"
#include "tests/support/release_signing.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

using namespace std::chrono_literals;
using test::HttpsTestServer;
using test::Refusal;
using test::ScopedEnv;
using test::with_calls_refused;

// The CA bundle is what lets a client accept this server. The same address with an empty bundle
// ends in a network error, as the last part of the version check test shows.
ServiceSettings settings_for(const HttpsTestServer& server) { return {server.base_url(), server.ca_bundle()}; }

TEST(VersionCheckTest, TheServicesSignedTextOrOfflineWithTheReason) {
  HttpsTestServer server;
  const test::ReleaseKeyPair key = test::make_release_key_pair();
  const test::ReleaseKeyPair other = test::make_release_key_pair();
  // Serves the signature of exactly the given text under the given key. Handing it a different
  // text or key from the one in the answer builds the mismatch cases, while a matching pair leaves
  // the status, the length or the encoding as the one thing that can fail.
  const auto signed_by = [](const test::ReleaseKeyPair& k, const std::string& text) {
    return HttpsTestServer::reply(200, test::sign_release(k.private_pem, text));
  };
  // Prefix of the errors that come from verifying a signature that did arrive. A signature that
  // could not be fetched is reported by its HTTP status alone, without this prefix.
  const std::string bad_signature = "the version text's signature does not verify: ";
  const struct {
    const char* name;
    HttpsTestServer::Response answer;
    HttpsTestServer::Response signature;
    // In order: the version text, the offline flag and the error. A success has false and an empty
    // error; a failure shows a fixed text in place of the version, so nothing the service sent
    // reaches the user as a version.
    VersionCheck expected;
  } cases[] = {
      {"version between blanks and line feeds",
       HttpsTestServer::reply(200, "  2.1.0 \n\n"),
       signed_by(key, "  2.1.0 \n\n"),
       {"2.1.0", false, ""}},
      {"an empty text is a version too", HttpsTestServer::reply(200, ""), signed_by(key, ""), {"", false, ""}},
      {"service unavailable",
       HttpsTestServer::reply(503, "busy"),
       signed_by(key, "busy"),
       {"Unavailable (offline)", true, "Server error 503"}},
      {"not found",
       HttpsTestServer::reply(404, "no"),
       signed_by(key, "no"),
       {"Unavailable (offline)", true, "HTTP error 404"}},
      {"not UTF-8",
       HttpsTestServer::reply(200, "2.\xff"),
       signed_by(key, "2.\xff"),
       {"Unavailable (offline)", true, "the version text is not UTF-8"}},
      {"no signature",
       HttpsTestServer::reply(200, "2.1.0"),
       HttpsTestServer::reply(404, "no"),
       {"Unavailable (offline)", true, "HTTP error 404"}},
      {"signed by another key",
       HttpsTestServer::reply(200, "2.1.0"),
       signed_by(other, "2.1.0"),
       {"Unavailable (offline)", true, bad_signature + "the signature does not match the data and the release key"}},
      {"the signature of another version",
       HttpsTestServer::reply(200, "9.9.9"),
       signed_by(key, "2.1.0"),
       {"Unavailable (offline)", true, bad_signature + "the signature does not match the data and the release key"}},
      {"a page where the signature belongs",
       HttpsTestServer::reply(200, "2.1.0"),
       HttpsTestServer::reply(200, "<html>moved</html>"),
       {"Unavailable (offline)", true, bad_signature + "the signature is not one line of base64 of 64 bytes"}},
      {"a redirect that names no place",
       HttpsTestServer::reply(302, "2.1.0"),
       signed_by(key, "2.1.0"),
       {"Unavailable (offline)", true, "HTTP error 302"}},
      {"a version text of 4 KiB",
       HttpsTestServer::reply(200, std::string(4096, '9')),
       signed_by(key, std::string(4096, '9')),
       {std::string(4096, '9'), false, ""}},
      {"a longer text is no version",
       HttpsTestServer::reply(200, std::string(4097, '9')),
       signed_by(key, std::string(4097, '9')),
       {"Unavailable (offline)", true, "The answer is longer than 4096 bytes"}},
  };
  // One server serves all cases, so both paths are set anew in each round; an answer left from the
  // round before would otherwise decide the result. The length limit is tested on both sides: 4096
  // bytes are accepted as a version, 4097 are refused although their signature matches.
  for (const auto& c : cases) {
    server.answer("/latest/linux/current_version.txt", c.answer);
    server.answer("/latest/linux/current_version.txt.sig", c.signature);
    const VersionCheck got = check_latest_version(settings_for(server), key.public_pem);
    EXPECT_EQ(got.latest_version, c.expected.latest_version) << c.name;
    EXPECT_EQ(got.offline, c.expected.offline) << c.name;
    EXPECT_EQ(got.error, c.expected.error) << c.name;
  }

  // A build without a key trusts no version and does not even ask.
  server.answer("/latest/linux/current_version.txt", HttpsTestServer::reply(200, "2.1.0"));
  // The signature is a good one, so the refusal below can come only from the empty key.
  server.answer("/latest/linux/current_version.txt.sig", signed_by(key, "2.1.0"));
  // The count is taken before the call and compared after it, because the requests of all the
  // cases above are still recorded on this server.
  const std::size_t asked_before = server.requests().size();
  const VersionCheck keyless = check_latest_version(settings_for(server), "");
  EXPECT_TRUE(keyless.offline);
  EXPECT_EQ(keyless.error, "this build has no release key to verify updates with");
  EXPECT_EQ(server.requests().size(), asked_before);

  const VersionCheck refused = check_latest_version({test::refused_https_url(), server.ca_bundle()}, key.public_pem);
  EXPECT_TRUE(refused.offline);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The rest of the message is left open here.
  EXPECT_EQ(refused.error.rfind("Network error: ", 0), 0u) << refused.error;
  // A server whose authority the program does not trust is no service of ours.
  const VersionCheck untrusted = check_latest_version({server.base_url(), ""}, key.public_pem);
  EXPECT_TRUE(untrusted.offline);
  EXPECT_EQ(untrusted.error.rfind("Network error: ", 0), 0u) << untrusted.error;
}

TEST(UsageRecordTest, ExactBytesWithEverythingBeyondAsciiEscaped) {
  // The layout is part of the expectation: the order of the keys and the single space after each
  // colon and comma must stay as they are, since the whole string is compared.
  EXPECT_EQ(usage_record_json("0f8fad5b-d9cb-469f-a165-70867728950e", "1.4.2", "Linux"),
            R"({"uuid": "0f8fad5b-d9cb-469f-a165-70867728950e", "version": "1.4.2", "platform": "Linux"})");
  // Characters beyond the basic plane need two escapes. The bytes ce b2 are U+03B2 and give one;
  // f0 9f 98 80 are U+1F600, and 0x1F600 - 0x10000 = 0xF600 splits into d83d and de00. Quotes
  // inside a value are escaped with a backslash.
  EXPECT_EQ(usage_record_json("", "2.0-\xce\xb2 \xf0\x9f\x98\x80 \"x\"", "Linux"),
            R"({"uuid": "", "version": "2.0-\u03b2 \ud83d\ude00 \"x\"", "platform": "Linux"})");
  EXPECT_EQ(platform_name(), "Linux");
}

TEST(InstallationIdTest, MadeOnceAsARandomVersion4UuidAndThenOnlyRead) {
  test::TempDir home;
  const auto file = home / ".qev_encoder_uuid";
  const std::string id = get_or_create_uuid(home.str());
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
  // Letters must be lower case.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(test::read_file(file), id);  // 36 characters, no line feed
  EXPECT_EQ(get_or_create_uuid(home.str()), id);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1);

  test::TempDir other;
  // A second empty home must give another value, so the identifier is neither a constant nor
  // derived from the machine alone.
  EXPECT_NE(get_or_create_uuid(other.str()), id);

  // Read as it is, only trimmed, and never rewritten.
  for (const auto& [content, expected] : {std::pair{"  not-a-uuid \n", "not-a-uuid"}, std::pair{"", ""}}) {
    // An existing file wins whatever it holds. An empty one yields an empty identifier and is not
    // taken as a reason to make a new one.
    test::TempDir given;
    given.write(".qev_encoder_uuid", content);
    EXPECT_EQ(get_or_create_uuid(given.str()), expected);
    // The blanks and the line feed are still in the file, so the trimming happens on the returned
    // value only.
    EXPECT_EQ(test::read_file(given / ".qev_encoder_uuid"), content);
  }
}

TEST(InstallationIdTest, AHomeWithoutHardLinksGetsTheIdentifierAllTheSame) {
  // glibc may make link() either call.
  const std::vector<Refusal> no_links_eperm = {{SCMP_SYS(link), EPERM}, {SCMP_SYS(linkat), EPERM}};
  const std::vector<Refusal> no_links_unsupported = {{SCMP_SYS(link), EOPNOTSUPP}, {SCMP_SYS(linkat), EOPNOTSUPP}};
  // Takes the list by value, so the two base lists stay unchanged for the cases that use them
  // alone.
  auto and_no_noreplace_rename = [](std::vector<Refusal> refusals) {
    refusals.push_back({SCMP_SYS(renameat2), EINVAL});
    return refusals;
  };
  const struct {
    const char* name;
    std::vector<Refusal> refusals;
  } cases[] = {
      {"no hard links (vfat)", no_links_eperm},
      {"no hard links (SMB)", no_links_unsupported},
      {"no hard links, no rename without replacing (some FUSE)", and_no_noreplace_rename(no_links_eperm)},
      {"neither, links unsupported", and_no_noreplace_rename(no_links_unsupported)},
  };
  // The children are forked before the service's threads exist.
  std::vector<std::pair<std::unique_ptr<test::TempDir>, std::string>> made_in;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer so that the directory can be moved into made_in and outlive this round; the
    // pings after the loop read the identifier from it again.
    auto home = std::make_unique<test::TempDir>();
    const auto file = *home / ".qev_encoder_uuid";
    // The lambda runs in a child process in which the listed calls fail with the given errors. Its
    // returned string is all that comes back, besides the files it leaves in the home.
    const std::optional<std::string> made = with_calls_refused(c.refusals, [&] {
      // Made once, then only read, even where the calls stay refused.
      const std::string first = get_or_create_uuid(home->str());
      const std::string again = get_or_create_uuid(home->str());
      // A change between the two calls is folded into the returned text, which then fails the
      // pattern below and shows both values.
      return first == again ? first : "changed: " + first + " then " + again;
    });
    // An empty result means the child could not be set up, which says nothing about the identifier
    // code, so the test stops here.
    ASSERT_TRUE(made.has_value()) << "the child could not refuse the calls";
    EXPECT_TRUE(
        std::regex_match(*made, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *made;
    EXPECT_EQ(test::read_file(file), *made);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky. Only the owner may read and write the file, on the fallback ways of creating it too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home->path()), {}), 1) << "a temporary file is left";
    made_in.emplace_back(std::move(home), *made);
  }

  // And the record goes out with it.
  HttpsTestServer server;
  server.answer("/api/log_usage.php", HttpsTestServer::reply(200, "ok"));
  ScopedEnv tracking("DO_NOT_TRACK", nullptr);
  std::size_t sent = 0;
  for (const auto& [home, id] : made_in) {
    ping_usage(settings_for(server), "1.4.2", false, home->str());
    // Requests add up on the one server, so the second round waits for two, the third for three,
    // and the newest is at the back.
    const auto requests = server.wait_for_requests(++sent, 10s);
    ASSERT_EQ(requests.size(), sent);
    EXPECT_EQ(requests.back().body, usage_record_json(id, "1.4.2", "Linux"));
  }
}

TEST(InstallationIdTest, AnIdentifierThatCannotBeFinishedLeavesNothingBehind) {
  // Made under its own name while it cannot be made readable: rather no file
  // than one nobody may read, which would block every later start.
  test::TempDir home;
  // With both link calls and the rename refused, the file has to be created under its final name,
  // and the refused fchmod then fails that last way. The exception thrown in the child comes back
  // as text starting with "threw: ".
  const std::optional<std::string> made = with_calls_refused(
      {{SCMP_SYS(link), EPERM}, {SCMP_SYS(linkat), EPERM}, {SCMP_SYS(renameat2), EINVAL}, {SCMP_SYS(fchmod), EIO}},
      [&] { return get_or_create_uuid(home.str()); });
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, "threw: Input/output error");
  // The half-made file must be gone. If it stayed, the next call would find a file and read it
  // instead of making an identifier.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 0);
  // The next start, on a file system that behaves, makes it.
  EXPECT_EQ(get_or_create_uuid(home.str()).size(), 36u);
}

// Gives each ping test its own server and its own empty home, so request counts start at zero and
// no identifier exists until a ping makes one.
class UsagePingTest : public ::testing::Test {
 protected:
  // The default is a service that accepts the record; a test that needs another answer replaces it
  // under the same path.
  void SetUp() override { server_.answer("/api/log_usage.php", HttpsTestServer::reply(200, "ok")); }
  // Counts the requests to the logging path alone, by adding the comparison's 0 or 1. It does not
  // wait, so a request still under way is not in the count.
  std::size_t posts() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == "/api/log_usage.php";
    return n;
  }
  HttpsTestServer server_;
  test::TempDir home_;
};

TEST_F(UsagePingTest, SendsTheRecordWithTheIdentifierWrittenBeforehand) {
  ScopedEnv tracking("DO_NOT_TRACK", nullptr);
  ping_usage(settings_for(server_), "1.4.2", false, home_.str());
  const auto requests = server_.wait_for_requests(1, 10s);
  ASSERT_EQ(requests.size(), 1u);
  // Read from the file after the ping and not taken from the request, so the body is shown to hold
  // what was stored.
  const std::string id = test::read_file(home_ / ".qev_encoder_uuid");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/log_usage.php");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, usage_record_json(id, "1.4.2", "Linux"));

  // A second start sends the same identifier.
  ping_usage(settings_for(server_), "1.4.2", false, home_.str());
  const auto again = server_.wait_for_requests(2, 10s);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].body, requests[0].body);
}

TEST_F(UsagePingTest, NothingIsSentOrWrittenOfflineOrWhenTheUserOptsOut) {
  {
    // Each setting has its own block so that the first is over before the next begins. Here
    // tracking is allowed and the offline argument alone must stop the ping.
    ScopedEnv tracking("DO_NOT_TRACK", nullptr);
    ping_usage(settings_for(server_), "1.4.2", true, home_.str());
  }
  {
    ScopedEnv tracking("DO_NOT_TRACK", "1");
    ping_usage(settings_for(server_), "1.4.2", false, home_.str());
  }
  // Opting out covers the file as well: the decision has to come before the identifier is made, or
  // a trace would be left in the home.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".qev_encoder_uuid"));
  EXPECT_EQ(posts(), 0u);
  // Any other value is no opt-out.
  ScopedEnv tracking("DO_NOT_TRACK", "0");
  ping_usage(settings_for(server_), "1.4.2", false, home_.str());
  EXPECT_EQ(server_.wait_for_requests(1, 10s).size(), 1u);
}

TEST_F(UsagePingTest, EveryFailureIsSilent) {
  ScopedEnv tracking("DO_NOT_TRACK", nullptr);
  // The service refuses the record: the identifier stays for the next start.
  server_.answer("/api/log_usage.php", HttpsTestServer::reply(503, ""));
  // The file must exist even though the service refused, which holds because it is written before
  // the record is sent.
  EXPECT_NO_THROW(ping_usage(settings_for(server_), "1.0", false, home_.str()));
  EXPECT_TRUE(std::filesystem::exists(home_ / ".qev_encoder_uuid"));
  // Nowhere to keep the identifier: nothing is sent.
  const std::size_t before = posts();
  // The directory does not exist, so the identifier cannot be stored. A record sent anyway would
  // carry one that the next start could not repeat.
  EXPECT_NO_THROW(ping_usage(settings_for(server_), "1.0", false, (home_ / "missing").string()));
  // No service at all.
  EXPECT_NO_THROW(ping_usage({test::refused_https_url(), ""}, "1.0", false, home_.str()));
  // Gives a request that should not have been sent time to arrive before the count is compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(posts(), before);
}

TEST_F(UsagePingTest, AnAnswerThatNeverEndsDoesNotHoldTheProgram) {
  ScopedEnv tracking("DO_NOT_TRACK", nullptr);
  // Half a minute of body, a byte at a time: no wait on the network ever
  // reaches the limit, so only not reading the body ends it early.
  HttpsTestServer::Response endless = HttpsTestServer::reply(200, std::string(64, 'x'));
  // 64 bytes, one every 500 ms, make about 32 seconds, well above the 15 seconds allowed below.
  endless.chunk_size = 1;
  endless.delay_between_chunks = 500ms;
  server_.answer("/api/log_usage.php", endless);
  const auto start = std::chrono::steady_clock::now();
  ping_usage(settings_for(server_), "1.4.2", false, home_.str());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the program waited for the answer's body";
  // Leaving early must not cost the record: the server has it by the time the call returns.
  EXPECT_EQ(posts(), 1u);
}

TEST(UpdaterPathTest, BesideTheInvokedPathMadeAbsoluteWithoutResolvingLinks) {
  const struct {
    const char* invoked_as;
    bool on_windows;
    const char* expected;
  } cases[] = {
      {"/opt/qev_encoder/QEV_Encoder_Portable", false, "/opt/qev_encoder/QEV_Encoder_Updater"},
      {"QEV_Encoder_Portable", false, "/work/dir/QEV_Encoder_Updater"},  // found on the search path
      {"./bin/../links/qev", false, "/work/dir/links/QEV_Encoder_Updater"},
      {"/home/user/links/qev", false, "/home/user/links/QEV_Encoder_Updater"},
      {"C/QEV_Encoder_Portable", true, "/work/dir/C/QEV_Encoder_Updater.exe"},
  };
  for (const auto& c : cases) {
    // Links are not followed, but dots are removed from the path text: "./bin/../links/qev" under
    // "/work/dir" becomes "/work/dir/links", although none of these directories need exist. The
    // last argument adds ".exe".
    EXPECT_EQ(updater_path_for(c.invoked_as, "/work/dir", c.on_windows), c.expected) << c.invoked_as;
  }
}

TEST(BrowserTest, TheAddressReachesTheBrowserAsOneArgumentAndIsNeverRun) {
  test::TempDir dir;
  const auto record = dir / "opened";
  test::write_script(dir, "bin/xdg-open",
                     "printf '%s|%s' \"$#\" \"$1\" > \"" + record.string() + ".tmp\"; mv \"" + record.string() +
                         ".tmp\" \"" + record.string() + "\"");
  // The script's folder goes first so that it is found before an installed xdg-open; the rest of
  // the path stays because the script itself needs mv.
  const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ScopedEnv on_path("PATH", path.c_str());
  // A shell would expand the command substitution and create the file "ran"; the backquotes, the
  // ampersand and the semicolon would change or split the command too.
  const std::string url = "https://127.0.0.1:9/help/?q=$(touch " + (dir / "ran").string() + ")&x=`id` ;";
  open_in_browser(url);
  // The browser is not waited for by the call, so the record is polled for, 200 times 50 ms or
  // about 10 seconds at most.
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(50ms);
  // The leading 1 shows that the address arrived as a single argument, and the rest that not a
  // character of it was changed.
  EXPECT_EQ(test::read_file(record), "1|" + url);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  // No browser at all: nothing happens, and nothing is thrown.
  ScopedEnv empty_path("PATH", (dir / "nowhere").c_str());
  EXPECT_NO_THROW(open_in_browser(url));
}

}  // namespace
}  // namespace qev
