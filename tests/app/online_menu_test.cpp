// The menu's online entries and the start-up's talk with the web service,
// through the real program object, its real menu and a local HTTPS service.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/video_encoder_app.h"
#include "tests/support/app_window.h"
#include "tests/support/https_test_server.h"
#include "tests/support/release_signing.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsTestServer;
using test::ScopedEnv;

// Looks 200 times, 50 ms apart, so it gives up after about 10 s, with one last look at the end. It
// does not run the window's event loop, so it suits only what other processes do, such as a file
// they write.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Member order matters here: the server must exist before its address and certificate bundle go
// into the environment, and all the variables are set before SetUp runs. The base class comes
// first, so its folder can already be used in the initialisers.
class OnlineMenuTest : public test::AppWindowTest {
 protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // rest would go on without a usable window.
    if (HasFatalFailure()) return;
    fs::create_directories(dir_ / "home");
    dir_.write("app/current_version.txt", "1.4.2\n");
    server_.answer("/api/log_usage.php", HttpsTestServer::reply(200, "ok"));
    // A browser stand-in on the PATH records what it was asked to open.
    test::write_script(dir_, "bin/xdg-open", "printf '%s\\n' \"$1\" >> \"" + (dir_ / "opened").string() + "\"");
  }
  // The version text comes signed with the key handed to the program, unless
  // the test serves a signature of its own.
  void start_app(HttpsTestServer::Response version_answer,
                 std::optional<HttpsTestServer::Response> signature = std::nullopt) {
    // The signature covers the body exactly as served, white space included. It has to be made
    // before the answer is moved into the server below, which may leave the body empty.
    server_.answer("/latest/linux/current_version.txt.sig",
                   signature ? *signature
                             : HttpsTestServer::reply(200, test::sign_release(key_.private_pem, version_answer.body)));
    server_.answer("/latest/linux/current_version.txt", std::move(version_answer));
    window_.start(key_.public_pem);
    // A real message box would wait for a click that never comes. This replacement answers "ok" at
    // once and appends each box's arguments as one element of ::asked, which starts empty once the
    // start-up is over.
    bridge_->eval(R"tcl(
      proc ::tk_messageBox {args} { lappend ::asked $args; return ok }
      set ::asked {}
    )tcl");
  }

  std::string entry_label(int index) {
    return bridge_->call({app_->layout().main_menu, "entrycget", std::to_string(index), "-label"});
  }
  // Tk compares the text with whole labels, so "Update App" does not find "Update App (offline)".
  // With no such entry Tk reports an error, which the tests expect as an exception; looking up an
  // index is therefore itself a check that the label exists.
  int entry_index(const std::string& label) {
    return std::stoi(bridge_->call({app_->layout().main_menu, "index", label}));
  }
  void choose(const std::string& label) {
    bridge_->call({app_->layout().main_menu, "invoke", std::to_string(entry_index(label))});
  }
  // The server also records the requests for the version and its signature, so only the usage path
  // is kept.
  std::vector<HttpsTestServer::Request> posts() {
    std::vector<HttpsTestServer::Request> out;
    for (auto& r : server_.requests()) {
      if (r.path == "/api/log_usage.php") out.push_back(r);
    }
    return out;
  }
  // The result is a Tcl list in text form: empty when no box was shown, one braced group for each
  // box otherwise.
  std::string asked() { return bridge_->call({"set", "::asked"}); }

  test::ReleaseKeyPair key_ = test::make_release_key_pair();
  HttpsTestServer server_;
  ScopedEnv base_url_{"QEV_SERVICE_BASE_URL", server_.base_url()};
  ScopedEnv ca_bundle_{"QEV_CA_BUNDLE", server_.ca_bundle()};
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv path_{"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")};
  // Set explicitly so that a value in the tester's own environment cannot decide whether a usage
  // record is sent.
  ScopedEnv tracking_{"DO_NOT_TRACK", "0"};
};

TEST_F(OnlineMenuTest, ReachableServiceShowsItsVersionAndGetsTheUsageRecord) {
  // The blanks and line feeds around the number must be gone from the version and the menu label,
  // though the signature was made over the untrimmed text.
  start_app(HttpsTestServer::reply(200, " \n2.1.0 \n"));
  EXPECT_FALSE(app_->offline);
  EXPECT_EQ(app_->latest_version, "2.1.0");
  EXPECT_NO_THROW(entry_index("Update App"));
  EXPECT_EQ(bridge_->call({app_->layout().main_menu, "entrycget",
                           std::to_string(entry_index("Available Version 2.1.0")), "-state"}),
            "disabled");
  EXPECT_NO_THROW(entry_index("Current Version 1.4.2"));

  // The record was sent during the start-up, after the identifier was made.
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  // The file holds the bare identifier, 36 characters with no line feed, so its text can go into
  // the expected body as it is.
  const std::string id = test::read_file(dir_ / "home/.qev_encoder_uuid");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(sent[0].body, R"({"uuid": ")" + id + R"(", "version": "1.4.2", "platform": "Linux"})");
}

TEST_F(OnlineMenuTest, WithoutAVersionFileTheVersionIsUnknownInTheMenuAndTheRecord) {
  fs::remove(dir_ / "app/current_version.txt");
  start_app(HttpsTestServer::reply(200, "2.1.0"));
  EXPECT_EQ(app_->VERSION, "Unknown");
  EXPECT_EQ(bridge_->call({app_->layout().main_menu, "entrycget",
                           std::to_string(entry_index("Current Version Unknown")), "-state"}),
            "disabled");
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  const std::string id = test::read_file(dir_ / "home/.qev_encoder_uuid");
  EXPECT_EQ(sent[0].body, R"({"uuid": ")" + id + R"(", "version": "Unknown", "platform": "Linux"})");
}

TEST_F(OnlineMenuTest, AnUnavailableServiceMakesTheProgramOfflineForTheWholeRun) {
  for (const int status : {503, 404}) {
    SCOPED_TRACE(status);
    start_app(HttpsTestServer::reply(status, "down"));
    EXPECT_TRUE(app_->offline);
    EXPECT_NO_THROW(entry_index("Update App (offline)"));
    EXPECT_NO_THROW(entry_index("Available Version Unavailable (offline)"));
    EXPECT_TRUE(posts().empty()) << "no usage record offline";
    EXPECT_FALSE(fs::exists(dir_ / "home/.qev_encoder_uuid"));

    choose("Update App (offline)");
    EXPECT_EQ(asked(),
              "{-type ok -icon info -title Offline -message {Server is currently unavailable (502/503/504). Update is "
              "disabled in offline mode.}}");
    // Opens the window anew, since the next pass calls start_app again and needs a program that
    // has not started yet.
    window_.open();
  }
}

TEST_F(OnlineMenuTest, AVersionWhoseSignatureDoesNotVerifyIsOfflineAndSendsNothing) {
  // The signature is well formed and made over the very text served; only the key differs from the
  // one handed to the program, so the key alone must cause the refusal.
  const test::ReleaseKeyPair other = test::make_release_key_pair();
  start_app(HttpsTestServer::reply(200, "2.1.0"),
            HttpsTestServer::reply(200, test::sign_release(other.private_pem, "2.1.0")));
  EXPECT_TRUE(app_->offline);
  EXPECT_EQ(app_->latest_version, "Unavailable (offline)");
  EXPECT_NO_THROW(entry_index("Update App (offline)"));
  EXPECT_TRUE(posts().empty()) << "no usage record offline";
  EXPECT_FALSE(fs::exists(dir_ / "home/.qev_encoder_uuid"));
}

TEST_F(OnlineMenuTest, HelpAboutAndDonateOpenTheirPagesInTheBrowser) {
  start_app(HttpsTestServer::reply(200, "2.1.0"));
  for (const char* label : {"Help", "About", "Donate ❤️"}) choose(label);
  const std::string base = server_.base_url();
  // Only the length of this text is used: it is the same whatever order the three lines arrive in,
  // and reaching it means that all of them were written.
  const std::string expected = base + "/help/\n" + base + "/about/\n" + base + "/donate/\n";
  // Each browser runs on its own; they may finish in any order.
  EXPECT_TRUE(eventually([&] { return test::read_file(dir_ / "opened").size() == expected.size(); }));
  std::string opened = test::read_file(dir_ / "opened");
  for (const char* page : {"/help/\n", "/about/\n", "/donate/\n"}) {
    EXPECT_NE(opened.find(base + page), std::string::npos) << opened;
  }
}

TEST_F(OnlineMenuTest, UpdateHandsOverToTheUpdaterBesideTheInvokedProgram) {
  start_app(HttpsTestServer::reply(200, "2.1.0"));
  bool ended = false;
  // Replaces the program's ending with a flag, so the test process lives on and can tell whether
  // the end was asked for.
  app_->end_for_update = [&] { ended = true; };
  // Invoked through a folder of links elsewhere: the updater is looked for there.
  fs::create_directories(dir_ / "links");
  // The link leads into app/, where this test puts no updater. The one found later therefore comes
  // from the folder of the invoked path, not from that of the link's target.
  fs::create_symlink(dir_ / "app/ffprobe", dir_ / "links/QEV_Encoder_Portable");
  app_->invoked_as = (dir_ / "links/QEV_Encoder_Portable").string();

  choose("Update App");
  EXPECT_EQ(asked(), "{-type ok -icon error -title {Updater Not Found} -message {The updater tool is missing.}}");
  EXPECT_FALSE(ended);

  // Boxes are appended, so the list is emptied before each new choice; otherwise the earlier box
  // would still be in it.
  bridge_->eval("set ::asked {}");
  dir_.write("links/QEV_Encoder_Updater", "#!/bin/sh\nexit 0\n");  // not executable
  choose("Update App");
  const std::string refused = asked();
  // A search backwards from position 0 can match only at the very start, so this checks the fixed
  // beginning; the system's own reason follows it.
  EXPECT_EQ(refused.rfind("{-type ok -icon error -title {Update Failed} -message {Unable to start updater.\n", 0), 0u)
      << refused;
  EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;
  EXPECT_FALSE(ended);

  // The updater starts in a session of its own, in the program's own folder
  // (not the folder the program was started in, often the home folder), and
  // the program then ends.
  bridge_->eval("set ::asked {}");
  const auto record = dir_ / "updater-ran";
  fs::remove(dir_ / "links/QEV_Encoder_Updater");
  // The sed drops the process number and the name in brackets, which could contain blanks, so the
  // fourth field left is the session. The script writes that, its own process number and its
  // folder to a temporary name, then renames it, so the waiting test never reads a half-written
  // record.
  test::write_script(dir_, "links/QEV_Encoder_Updater",
                     "set -- $(cat /proc/$$/stat | sed 's/.*) //'); echo \"$# $4 $$ $(pwd)\" > \"" + record.string() +
                         ".tmp\"; mv \"" + record.string() + ".tmp\" \"" + record.string() + "\"");
  choose("Update App");
  EXPECT_EQ(asked(), "");
  EXPECT_TRUE(ended);
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  std::istringstream fields(test::read_file(record));
  std::string count;
  std::string session;
  std::string pid;
  std::string cwd;
  // The count is read only to get past the first field. Reading stops at blanks, so the folder's
  // path must not contain one.
  fields >> count >> session >> pid >> cwd;
  EXPECT_EQ(session, pid) << "leads a new session";
  // If the test itself ran in app/, the next check would pass even for an updater that merely
  // inherited the folder.
  ASSERT_NE(fs::current_path(), dir_ / "app");
  EXPECT_EQ(cwd, (dir_ / "app").string());
}

}  // namespace
}  // namespace qev
