/*
 * Tests the bridge between C++ and the Tcl interpreter, and the report views built on it, against
 * a real Tk window. The fixture opens a new bridge for each test, which makes the test's own
 * thread the UI thread. Work a worker hands over is carried out when that thread runs events, so
 * tests whose worker waits for the UI run the loop first and join afterwards. Results are mostly
 * read back through Tcl commands, so the checks see what the widgets really hold.
 */
#include "tk/tk_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "reporting/report_views.h"
#include "settings/setting_var.h"
#include "tests/support/tk_display.h"

namespace qev {
namespace {

using namespace std::chrono_literals;

// Text that would run a command or expand a variable if it ever reached the
// interpreter as script.
const std::string kHostile = "[exec touch /tmp/qev-pwned] {$HOME} \"x $::tcl_version ; exit 3";

class TkBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A marker file left by an earlier run would make the checks for it fail here.
    std::filesystem::remove("/tmp/qev-pwned");
    bridge_ = test::open_test_window();
    // open_test_window records a non-fatal failure; this fatal one makes GoogleTest skip the test
    // body, which would use the null bridge.
    if (!bridge_) GTEST_FAIL();
  }

  // A Tk text widget keeps a newline of its own at the end; "end-1c" stops before it, so the
  // result is just what was inserted.
  std::string text_of(const std::string& view) { return bridge_->call({view, "get", "1.0", "end-1c"}); }

  std::unique_ptr<TkBridge> bridge_;
};

TEST_F(TkBridgeTest, DataPassedToCommandsStaysText) {
  bridge_->eval("text .t");
  bridge_->call({".t", "insert", "end", kHostile});
  // Had the text been read as script, the bracketed part would have run and $HOME been replaced,
  // so an exact match together with the missing marker file shows that neither happened.
  EXPECT_EQ(text_of(".t"), kHostile);
  bridge_->call({"set", "::probe", kHostile});
  EXPECT_EQ(bridge_->call({"set", "::probe"}), kHostile);
  EXPECT_FALSE(std::filesystem::exists("/tmp/qev-pwned"));
}

TEST_F(TkBridgeTest, CommandsCallBackIntoCppWithTheirWordsAsData) {
  std::vector<std::string> seen;
  // The handle is kept in a variable because the command ends with it.
  const auto probe = bridge_->create_command("::qev::probe", [&](const std::vector<std::string>& args) {
    seen = args;
    return std::string("ok ") + std::to_string(args.size());
  });
  // The callback gets the words after the command's name, and an empty word counts as one, hence
  // 2.
  EXPECT_EQ(bridge_->call({"::qev::probe", kHostile, ""}), "ok 2");
  EXPECT_EQ(seen, (std::vector<std::string>{kHostile, ""}));

  // A long call, whose repeated words share one object each, still gives
  // every word back in its place; invalid UTF-8 arrives repaired.
  std::vector<std::string> words{"::qev::probe"};
  for (int i = 0; i < 100; ++i) {
    // Six words a round, 600 in all: a repeated word, script-like text, an invalid byte, an empty
    // word, valid non-ASCII text and the round's number.
    words.insert(words.end(), {"same", kHostile, "bad \xff byte", "", "\xc3\xa9t\xc3\xa9", std::to_string(i)});
  }
  EXPECT_EQ(bridge_->call(words), "ok 600");
  ASSERT_EQ(seen.size(), 600U);
  // Steps by one round, so i / 6 is the round's number: i = 594 is round 99.
  for (size_t i = 0; i < seen.size(); i += 6) {
    EXPECT_EQ(seen[i], "same");
    EXPECT_EQ(seen[i + 1], kHostile);
    // The byte FF cannot occur in UTF-8; U+FFFD, the bytes EF BF BD, takes its place.
    EXPECT_EQ(seen[i + 2], "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(seen[i + 3], "");
    EXPECT_EQ(seen[i + 4], "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(seen[i + 5], std::to_string(i / 6));
  }

  // Nothing a callback throws unwinds through Tcl's C frames.
  const auto fails = bridge_->create_command("::qev::fails", [](const std::vector<std::string>&) -> std::string {
    throw std::runtime_error("broken callback");
  });
  // The exception becomes an ordinary Tcl error that a script can catch, with what() as its
  // message. A thrown int has no text, so a fixed message stands for it below.
  EXPECT_EQ(bridge_->eval("catch {::qev::fails} message; set message"), "broken callback");
  const auto throws_int =
      bridge_->create_command("::qev::throws_int", [](const std::vector<std::string>&) -> std::string { throw 42; });
  EXPECT_EQ(bridge_->eval("catch {::qev::throws_int} message; set message"), "unknown C++ exception");
  // The other direction: a script that fails in Tcl, here for its unclosed brace, is thrown in
  // C++.
  EXPECT_THROW(bridge_->eval("if {"), TkError);
}

TEST_F(TkBridgeTest, ACommandLivesAsLongAsItsHandle) {
  // "info commands" answers with an empty string for an unknown command, so the comparison is then
  // false.
  const auto exists = [&](const std::string& name) { return bridge_->call({"info", "commands", name}) == name; };
  int calls = 0;
  const auto count = [&](const std::vector<std::string>&) {
    ++calls;
    return std::string();
  };
  {
    // Declared outside the inner block, so the command has to survive the end of the moved-from
    // handle and go with this one.
    TkBridge::CommandHandle outer;
    {
      auto handle = bridge_->create_command("::qev::counted", count);
      bridge_->call({"::qev::counted"});
      outer = std::move(handle);  // the move hands the command on, it does not end it
    }
    EXPECT_TRUE(exists("::qev::counted"));
    bridge_->call({"::qev::counted"});
  }
  // One call through the first handle and one after the move.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(exists("::qev::counted"));

  // Deleted by a script first: the handle knows, and its end touches nothing.
  {
    auto handle = bridge_->create_command("::qev::renamed", count);
    // Renaming a command to the empty string is how Tcl deletes it.
    bridge_->eval("rename ::qev::renamed {}");
    EXPECT_FALSE(handle.registered());
  }
  // Registered again under the same name: the older handle loses its command.
  auto first = bridge_->create_command("::qev::twice", count);
  // Tcl deletes an existing command when a new one takes its name.
  auto second = bridge_->create_command("::qev::twice", count);
  EXPECT_FALSE(first.registered());
  EXPECT_TRUE(second.registered());

  // A command whose owner goes while it runs finishes its call.
  std::unique_ptr<TkBridge::CommandHandle> self;
  self = std::make_unique<TkBridge::CommandHandle>(
      bridge_->create_command("::qev::ends_itself", [&](const std::vector<std::string>& args) {
        // This destroys the handle while its callback is still running. The next line reads args,
        // so the callback and its words must stay alive until it returns.
        self.reset();
        return "ended " + args.at(0);
      }));
  EXPECT_EQ(bridge_->call({"::qev::ends_itself", "cleanly"}), "ended cleanly");
  EXPECT_FALSE(exists("::qev::ends_itself"));
}

TEST_F(TkBridgeTest, AnotherThreadIsRefusedAndTheInterpreterIsLeftAlone) {
  // The baseline: an eval or call that got through would change this value.
  bridge_->eval("set ::touched 0");
  std::vector<std::string> refusals;
  std::thread worker([&] {
    // The bridge calls a worker might make directly. Each must throw before it has any effect, and
    // the checks at the end look for the traces they would leave.
    const std::vector<std::function<void()>> calls{
        [&] { bridge_->eval("set ::touched 1"); },
        [&] {
          bridge_->call({"set", "::touched", "2"});
        },
        [&] {
          bridge_->call_list({"list", "a", "b"});
        },
        [&] {
          (void)bridge_->create_command("::qev::from_worker",
                                        [](const std::vector<std::string>&) { return std::string(); });
        },
        [&] { bridge_->process_pending_events(); },
        [&] { bridge_->quit(); },
    };
    for (const auto& call : calls) {
      try {
        call();
        // A call that gets through leaves an entry too, so the count stays 6 and the text check
        // below names the failure.
        refusals.emplace_back("not refused");
      } catch (const TkError& e) {
        refusals.emplace_back(e.what());
      }
    }
  });
  // Joining without running events is fine here, since a refused call does not wait for the UI
  // thread.
  worker.join();
  ASSERT_EQ(refusals.size(), 6U);
  for (const std::string& refusal : refusals) {
    EXPECT_NE(refusal.find("called from a thread that is not the interpreter's: use run_on_ui or post"),
              std::string::npos)
        << refusal;
  }
  EXPECT_EQ(bridge_->eval("set ::touched"), "0");
  EXPECT_EQ(bridge_->call({"info", "commands", "::qev::from_worker"}), "");
  // The main window still exists, so the worker's quit did nothing.
  EXPECT_EQ(bridge_->call({"winfo", "exists", "."}), "1");
}

TEST_F(TkBridgeTest, WorkFromAnotherThreadRunsOnTheUiThreadAndErrorsReachTheCaller) {
  std::thread::id ran_on;
  std::thread worker([&] {
    EXPECT_TRUE(bridge_->run_on_ui([&] { ran_on = std::this_thread::get_id(); }));
    // The exception is thrown on the UI thread and comes out of run_on_ui in the worker with its
    // type kept.
    EXPECT_THROW(bridge_->run_on_ui([] { throw std::runtime_error("from the UI thread"); }), std::runtime_error);
    // A direct quit from this thread would be refused, so it is handed over; it is what ends
    // main_loop below.
    bridge_->run_on_ui([&] { bridge_->quit(); });
  });
  // Must come before the join: the worker waits for work that runs inside this loop.
  bridge_->main_loop();
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(TkBridgeTest, ProgramEndsWhileAWorkerWaitsOnTheUi) {
  std::atomic<int> accepted{0};
  std::atomic<bool> refused{false};
  // A future allows a wait with a time limit below, which a plain thread's join does not.
  auto worker = std::async(std::launch::async, [&] {
    // Keeps calling until the bridge refuses; the last call is typically
    // waiting when the window goes away.
    while (bridge_->run_on_ui([&] {
      // Runs on the UI thread. Calls may still be accepted after the fiftieth, so the count is
      // checked as at least 50.
      if (++accepted == 50) bridge_->quit();
    })) {
    }
    refused = true;
  });
  bridge_->main_loop();  // ends when the main window is destroyed
  bridge_->shut_down();
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready) << "a worker kept waiting after shut-down";
  EXPECT_TRUE(refused);
  EXPECT_GE(accepted.load(), 50);
  // After shut-down the call returns false without running its work, on the UI thread as well.
  EXPECT_FALSE(bridge_->run_on_ui([] { FAIL() << "ran after shut-down"; }));
}

TEST_F(TkBridgeTest, SettingsAndTheirTclVariablesStayInStepBothWays) {
  IntSetting quality("quality", 22);
  TextSetting folder("source_folder", "");
  int quality_writes = 0;
  // Counts the rounds of observers, so that a write echoed back from the Tcl variable would show
  // as one too many.
  quality.add_write_observer([&] { ++quality_writes; });
  auto quality_binding = bridge_->bind_setting(quality);
  auto folder_binding = bridge_->bind_setting(folder);
  const std::string quality_var = TkBridge::setting_variable("quality");
  // Binding already gives the variable the setting's current value, before anything is written.
  EXPECT_EQ(bridge_->call({"set", quality_var}), "22");

  // A control writes a fractional position; the setting reads its integer part.
  bridge_->call({"ttk::scale", ".s", "-from", "16", "-to", "32", "-variable", quality_var});
  // The scale writes 27.9 into the variable, and the setting drops the fraction to 27 instead of
  // rounding to 28.
  bridge_->call({".s", "set", "27.9"});
  EXPECT_EQ(quality.get(), 27);
  EXPECT_EQ(quality_writes, 1) << "one write from the control, one round of observers";

  // Code writes the setting; the control's variable follows, without an echo.
  quality.set(30);
  EXPECT_EQ(bridge_->call({"set", quality_var}), "30");
  // The scale holds a floating-point value, hence "30.0" where the variable has "30".
  EXPECT_EQ(bridge_->call({".s", "get"}), "30.0");
  // One write from the control and one from code; an echo of the second would make it 3.
  EXPECT_EQ(quality_writes, 2);

  bridge_->call({"ttk::entry", ".e", "-textvariable", TkBridge::setting_variable("source_folder")});
  folder.set(kHostile);
  EXPECT_EQ(bridge_->call({".e", "get"}), kHostile);
  // Edits made through the widget reach the setting by way of the linked variable, as typing does.
  bridge_->call({".e", "delete", "0", "end"});
  bridge_->call({".e", "insert", "0", "/videos/new"});
  EXPECT_EQ(folder.get(), "/videos/new");

  // A worker's write reaches the control on the UI thread.
  std::thread worker([&] { folder.set("/from/worker"); });
  while (bridge_->call({".e", "get"}) != "/from/worker") bridge_->process_pending_events();
  worker.join();

  // After the binding ends, neither side follows the other.
  folder_binding.reset();
  folder.set("/unbound");
  EXPECT_EQ(bridge_->call({".e", "get"}), "/from/worker");
  EXPECT_FALSE(std::filesystem::exists("/tmp/qev-pwned"));
}

class ReportViewsTest : public TkBridgeTest {
 protected:
  void SetUp() override {
    TkBridgeTest::SetUp();
    // The fatal failure in the base SetUp returns from that function only, so without this check
    // the next line would use a null bridge.
    if (!bridge_) return;
    bridge_->eval("ttk::frame .col; grid .col -sticky nsew; grid rowconfigure . 0 -weight 1");
    views_ = std::make_unique<ReportViews>(*bridge_, ".col");
  }
  // Runs the loop until the worker is done, so its calls are carried out.
  void run_until_done(std::thread& worker, std::atomic<bool>& done) {
    // Joining at once would deadlock: the worker sits in wait_until_shown until this thread runs
    // its events.
    while (!done) {
      bridge_->process_pending_events();
      std::this_thread::sleep_for(1ms);
    }
    worker.join();
    // Finishes pending layout, so that positions read afterwards are current.
    bridge_->eval("update idletasks");
  }
  bool scrolled_to_end(const std::string& view) {
    // "yview" gives the visible part as two fractions, top and bottom; a bottom of 1.0 means that
    // the last line is in view.
    return bridge_->call({"lindex", bridge_->call({view, "yview"}), "1"}) == "1.0";
  }
  // Belongs to the derived class, so it is destroyed before the base's bridge_, which it was built
  // on.
  std::unique_ptr<ReportViews> views_;
};

TEST_F(ReportViewsTest, LinesFromAWorkerArriveInOrderWithTheViewAtItsEnd) {
  // A small fixed size, so that 2000 lines cannot fit and the scroll position means something.
  bridge_->eval("wm geometry . 600x300; update");
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 2000; ++i) views_->debug("frame=" + std::to_string(i) + " time=00:00:01.50");
    // The lines may still be on their way when debug returns; done must not be set before they are
    // in the widget.
    views_->wait_until_shown();
    done = true;
  });
  run_until_done(worker, done);
  const std::string& view = views_->paths().debug_tab;
  EXPECT_EQ(bridge_->call({view, "count", "-lines", "1.0", "end-1c"}), "2000");
  EXPECT_EQ(bridge_->call({view, "get", "1.0", "1.end"}), "frame=0 time=00:00:01.50");
  EXPECT_EQ(bridge_->call({view, "get", "2000.0", "2000.end"}), "frame=1999 time=00:00:01.50");
  for (int line : {1, 500, 1234, 2000}) {
    EXPECT_EQ(bridge_->call({view, "get", std::to_string(line) + ".0", std::to_string(line) + ".end"}),
              "frame=" + std::to_string(line - 1) + " time=00:00:01.50");
  }
  // The debug tab was behind the status tab; brought to the front it shows the end.
  bridge_->call({views_->paths().tab_control, "select", "1"});
  bridge_->eval("update");
  EXPECT_TRUE(scrolled_to_end(view));

  // With the tab in front, each line keeps it at the end.
  done = false;
  std::thread more([&] {
    for (int i = 0; i < 200; ++i) views_->debug("more " + std::to_string(i));
    views_->wait_until_shown();
    done = true;
  });
  run_until_done(more, done);
  EXPECT_EQ(bridge_->call({view, "get", "2200.0", "2200.end"}), "more 199");
  EXPECT_TRUE(scrolled_to_end(view));
}

TEST_F(ReportViewsTest, BatchedUpdatesOfEveryKindKeepTheirOrder) {
  // Every change of the current-file label is recorded with the number of
  // debug lines shown at that moment.
  const auto& p = views_->paths();
  // The recorder expects the label to be changed by "configure -text TEXT", which makes word 2 the
  // new text. It notes that text with the debug line count, then passes the call on to the real
  // widget.
  bridge_->eval(R"tcl(
    set ::seen {}
    proc ::record_label {real args} {
      if {[lindex $args 0] eq "configure"} {
        lappend ::seen [list [lindex $args 2] [.col.tabs.debug.text count -lines 1.0 end-1c]]
      }
      return [uplevel 1 [list $real {*}$args]]
    }
  )tcl");
  // The widget's command moves to a new name and an alias takes the old one, with ::real_label as
  // its first argument. The views go on using the path they know, and their calls pass through the
  // recorder.
  bridge_->call({"rename", p.current_file_label, "::real_label"});
  bridge_->call({"interp", "alias", "", p.current_file_label, "", "::record_label", "::real_label"});
  // The recorder above has this path written into it, so a changed layout must fail here and not
  // as a puzzling count.
  ASSERT_EQ(p.debug_tab, ".col.tabs.debug.text");

  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 5000; ++i) {
      views_->debug("line " + std::to_string(i));
      if (i % 250 == 249) views_->set_current_file("after " + std::to_string(i + 1));
      if (i % 1000 == 999) views_->log("status " + std::to_string(i + 1));
    }
    views_->wait_until_shown();
    done = true;
  });
  run_until_done(worker, done);

  const std::vector<std::string> seen = bridge_->call_list({"set", "::seen"});
  ASSERT_EQ(seen.size(), 20u);
  for (std::size_t k = 0; k < seen.size(); ++k) {
    const std::string lines = std::to_string((k + 1) * 250);
    // Tcl puts braces round a list element with a space, so the first entry reads "{after 250}
    // 250". The exact count shows that the label changed after the lines sent before it and ahead
    // of those sent after it, even when they share a batch.
    EXPECT_EQ(seen[k], "{after " + lines + "} " + lines);
  }
  EXPECT_EQ(bridge_->call({p.debug_tab, "get", "5000.0", "5000.end"}), "line 4999");
  EXPECT_EQ(bridge_->call({p.status_tab, "get", "1.0", "end-1c"}),
            "status 1000\nstatus 2000\nstatus 3000\nstatus 4000\nstatus 5000\n");
}

TEST_F(ReportViewsTest, AWindowThatFallsBehindHoldsTheWorkerBackAndALineFromTheUiThreadComesLast) {
  // Has to be more than the buffer takes, or the worker would finish without being held back.
  constexpr int kLines = 100000;
  std::atomic<int> written{0};
  std::thread worker([&] {
    for (int i = 0; i < kLines; ++i) {
      views_->log("line " + std::to_string(i));
      ++written;
    }
  });
  // The UI thread handles no event: the worker fills the buffer and waits.
  int before = -1;
  // The worker counts as held back once its counter stands still for 20 ms. The start value of -1
  // forces a first round, and 500 rounds limit the wait to about 10 s.
  for (int round = 0; round < 500 && written != before; ++round) {
    before = written;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(written, kLines);

  // A line written on the UI thread is shown at once, after every line handed over before it.
  const int handed_over = written;
  views_->log("from the window");
  const std::string& view = views_->paths().status_tab;
  const int shown = std::stoi(bridge_->call({view, "count", "-lines", "1.0", "end-1c"}));
  // The worker may resume once the buffer is emptied, but this thread runs no events, so its new
  // lines do not appear in the count.
  EXPECT_EQ(shown, handed_over + 1);
  EXPECT_EQ(bridge_->call({view, "get", std::to_string(shown) + ".0", std::to_string(shown) + ".end"}),
            "from the window");
  EXPECT_EQ(bridge_->call({view, "get", "1.0", "1.end"}), "line 0");
  EXPECT_EQ(bridge_->call({view, "get", std::to_string(shown - 1) + ".0", std::to_string(shown - 1) + ".end"}),
            "line " + std::to_string(shown - 2));

  // When the window goes, a worker held back is let go.
  bridge_->shut_down();
  // No event has been handled since the worker was held back, so a shut-down that did not release
  // it would hang here.
  worker.join();
  // Calls to log after the shut-down return without waiting, so the worker gets through its whole
  // loop.
  EXPECT_EQ(written, kLines);
}

TEST_F(ReportViewsTest, HostileInvalidAndHugeLogTextIsShownAsText) {
  const std::string huge(std::size_t{100} * 1024, 'x');
  views_->log(kHostile);
  // Three invalid bytes, E9, FF and FE, each replaced by one U+FFFD; the text round them stays.
  views_->log("caf\xE9 \xFF\xFE end");
  views_->log(huge);
  // A warning sign with its variation selector is valid UTF-8 and must come through unchanged.
  views_->log("\xE2\x9A\xA0\xEF\xB8\x8F after");
  const std::string r = "\xEF\xBF\xBD";
  // What the user types does not change a log.
  bridge_->call({views_->paths().status_tab, "insert", "1.0", "typed by the user"});
  EXPECT_EQ(bridge_->call({views_->paths().status_tab, "get", "1.0", "end-1c"}),
            kHostile + "\ncaf" + r + " " + r + r + " end\n" + huge + "\n\xE2\x9A\xA0\xEF\xB8\x8F after\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/qev-pwned"));
}

TEST_F(ReportViewsTest, ProgressLabelsAndCurrentFileFollowTheirFormats) {
  const auto label = [&](const std::string& w) { return bridge_->call({w, "cget", "-text"}); };
  const auto& p = views_->paths();
  EXPECT_EQ(label(p.progress_percent_label), "0%");
  EXPECT_EQ(label(p.total_progress_percent_label), "0%");
  EXPECT_EQ(label(p.current_file_label), "No file encoding yet.");

  std::atomic<bool> done{false};
  std::thread worker([&] {
    views_->set_file_progress(37.4);
    views_->set_total_progress(66);
    // Brackets and braces have a meaning in Tcl and must reach the label as plain characters.
    views_->set_current_file("Now encoding: a [b] {c}.mkv");
    views_->wait_until_shown();
    done = true;
  });
  run_until_done(worker, done);
  EXPECT_EQ(label(p.progress_percent_label), "37.4%");
  EXPECT_DOUBLE_EQ(std::stod(bridge_->call({p.progress, "cget", "-value"})), 37.4);
  EXPECT_EQ(label(p.total_progress_percent_label), "66%");
  EXPECT_EQ(bridge_->call({p.total_progress, "cget", "-value"}), "66");
  EXPECT_EQ(label(p.current_file_label), "Now encoding: a [b] {c}.mkv");

  // Called on the UI thread, so the label can be read at once, with no events run in between.
  views_->set_file_progress(100.0);
  EXPECT_EQ(label(p.progress_percent_label), "100.0%");
  views_->set_file_progress(0.05);
  // The double nearest to 0.05 lies slightly above it, so one decimal rounds it up to 0.1.
  EXPECT_EQ(label(p.progress_percent_label), "0.1%");
}

TEST_F(ReportViewsTest, HistoryKeepsItsStartLineAndStatisticsReplaceTheirs) {
  const auto& p = views_->paths();
  EXPECT_EQ(bridge_->call({p.history_tab, "get", "1.0", "end-1c"}), std::string(kHistoryPlaceholder) + "\n");
  EXPECT_EQ(bridge_->call({p.history_tab, "tag", "names", "1.0"}), "default");
  EXPECT_EQ(bridge_->call({p.stats_tab, "tag", "names", "1.0"}), "default");

  views_->append_history("clip.mkv:\n  Size: 2.00 MB → 1.00 MB\n");
  // The new entry goes below the start line instead of taking its place.
  EXPECT_EQ(bridge_->call({p.history_tab, "get", "1.0", "end-1c"}),
            std::string(kHistoryPlaceholder) + "\nclip.mkv:\n  Size: 2.00 MB → 1.00 MB\n");
  views_->set_statistics("🗂️ Total Files Encoded: 1/1\n");
  views_->set_statistics("🗂️ Total Files Encoded: 2/2\n");
  // The second text has replaced both the first and what the tab showed at the start.
  EXPECT_EQ(bridge_->call({p.stats_tab, "get", "1.0", "end-1c"}), "🗂️ Total Files Encoded: 2/2\n");
}

}  // namespace
}  // namespace qev
