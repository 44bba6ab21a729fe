/*
 * Checks the claim files by which workers, on one machine or several, agree who makes an output,
 * and the markers that record finished files. The first tests are about a worker's identity: how
 * it is read from /proc, written as JSON and judged gone or alive. The later ones take, renew and
 * release claims on real files in temporary folders, and the last lets eight threads race for one
 * claim. Other workers are played by sleep children, whose real process ids and start times go
 * into a ClaimOwner; killing and reaping the child makes that worker a gone one. After most
 * operations the folder is listed too, since only the claim itself may remain.
 */
#include "cli/claims.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "tests/support/refused_calls.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using State = ClaimAttempt::State;

long long now_unix() { return static_cast<long long>(std::time(nullptr)); }

// Field 22 of a /proc/PID/stat line: the start time the claims compare.
unsigned long long start_field_of(const std::string& stat) {
  // Starts after the last closing parenthesis, because the command name in field 2 may hold blanks
  // and parentheses of its own.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  // The first word read is field 3, the state, so after twenty reads field holds number 22.
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::stoull(field);
}

// A worker identity on this host and boot for another process.
ClaimOwner owner_for(pid_t pid) {
  // Begins with this process's identity for the host and boot, then replaces what belongs to the
  // process. The process must not have been reaped yet: without its stat file the text is empty
  // and stoull throws.
  ClaimOwner owner = ClaimOwner::of_this_process();
  owner.pid = pid;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  owner.process_start = start_field_of(stat);
  owner.started_unix = now_unix();
  return owner;
}

// A `sleep` child that stands for another worker on this machine: alive
// until the test ends it.
class Sleeper {
 public:
  Sleeper() {
    // posix_spawnp wants pointers to writable characters, so the words are arrays and not
    // literals. The child ends by itself after 60 seconds, which bounds how long a test can count
    // on it.
    char sleep[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleep, seconds, nullptr};
    // A failed start leaves no usable process id, so it is set to 0, the value that the tests
    // check for and that end() takes as nothing to do.
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~Sleeper() { end(); }
  // Two copies would both kill the same process id, and the second kill could hit a process that
  // got the number later.
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  pid_t pid() const { return pid_; }
  // Kills and reaps the child: its process id then names nothing.
  void end() {
    // Makes a second call harmless, such as the destructor's after an explicit end(). It also
    // keeps 0 away from kill, which would signal the caller's whole process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Until it is waited for, a killed child stays as a zombie that keeps its process id and its
    // entry in /proc.
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// The identity of a worker on this host whose process has ended.
ClaimOwner ended_owner() {
  // The order matters: the start time can only be read while the child is there, so the identity
  // is taken first and the child ended after it.
  Sleeper child;
  EXPECT_GT(child.pid(), 0);
  ClaimOwner owner = owner_for(child.pid());
  child.end();
  return owner;
}

// Sorted because a directory is listed in no fixed order. Hidden files are included, so a
// temporary file left under a dotted name would show up as well.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ClaimOwnerTest, ProcessStartIsReadPastAnyCommandName) {
  // Command names may hold blanks and parentheses; the start time is still
  // found, so a worker with an odd name is not judged gone.
  for (const std::string name : {"qev_batch", "a b", "x) S 1 2 3", ")("}) {
    // A small imitation of /proc with just the boot id and this process's stat file, so that the
    // test can choose the command name and the start time.
    test::TempDir proc;
    proc.write("sys/kernel/random/boot_id", "0f1e2d3c-boot\n");
    std::string stat = std::to_string(getpid()) + " (" + name + ") S";
    // Fills fields 4 to 21 with multiples of 7, so that 987654 becomes field 22. Reading one field
    // too early would give 147, one too late 11.
    for (int field = 4; field <= 21; ++field) stat += " " + std::to_string(field * 7);
    stat += " 987654 11 12 13\n";
    proc.write(std::to_string(getpid()) + "/stat", stat);

    const ClaimOwner me = ClaimOwner::of_this_process(proc.str());
    EXPECT_EQ(me.boot_id, "0f1e2d3c-boot") << name;
    EXPECT_EQ(me.pid, getpid()) << name;
    EXPECT_EQ(me.process_start, 987654u) << name;

    ClaimRules rules;
    // The judgement has to read the same imitation; in the real /proc this process has another
    // start time.
    rules.proc_root = proc.str();
    EXPECT_FALSE(claim_owner_is_gone(me, me, rules, me.started_unix)) << name;
    ClaimOwner reused = me;
    // The process id still exists, but a start time that differs by one means it now belongs to
    // another process.
    reused.process_start += 1;
    EXPECT_TRUE(claim_owner_is_gone(reused, me, rules, me.started_unix)) << name;
  }
}

TEST(ClaimOwnerTest, JsonReadsBackAndForeignTextIsNoClaim) {
  ClaimOwner owner;
  owner.host = "render-07";
  owner.boot_id = "6c1f-boot";
  owner.pid = 4194304;
  // The largest unsigned 64-bit value, which neither a signed integer nor a double would bring
  // back exactly.
  owner.process_start = 18446744073709551615ull;
  owner.started_unix = 1797360000;
  const std::optional<ClaimOwner> back = ClaimOwner::from_json(owner.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, owner.host);
  EXPECT_EQ(back->boot_id, owner.boot_id);
  EXPECT_EQ(back->pid, owner.pid);
  EXPECT_EQ(back->process_start, owner.process_start);
  EXPECT_EQ(back->started_unix, owner.started_unix);
  EXPECT_EQ(owner.describe(), "render-07 (process 4194304, since 2026-12-15 18:40:00 UTC)");

  // A claim is read whole or not at all. Besides text that is no object, this covers missing
  // fields and, in the last two rows, complete claims with one value of the wrong type.
  for (const char* foreign : {"", "not json", "[1, 2]", "{}", R"({"host": "a", "boot_id": "b", "pid": 1})",
                              R"({"host": 1, "boot_id": "b", "pid": 1, "process_start": 2, "started_unix": 3})",
                              R"({"host": "a", "boot_id": "b", "pid": "1", "process_start": 2, "started_unix": 3})"}) {
    EXPECT_FALSE(ClaimOwner::from_json(foreign)) << foreign;
  }
}

TEST(ClaimOwnerTest, ANumberNoFieldCanHoldMakesTheClaimUnreadable) {
  // Claims come from shared storage: whatever another machine (or a broken
  // disk) left there is read without undefined behaviour.
  const auto claim = [](const std::string& pid, const std::string& process_start, const std::string& started) {
    // The numbers are pasted in as text, so a row can hold values that no C++ integer could carry
    // into a JSON writer.
    return R"({"host":"node2","boot_id":"k","pid":)" + pid + R"(,"process_start":)" + process_start +
           R"(,"started_unix":)" + started + "}";
  };
  // The second row holds the outermost values each field accepts, and other rows go one step past
  // them. A fraction or an exponent is refused even if the value is whole, as in 1797000000.0.
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {claim("12", "34", "1797000000"), true},
      {claim("-9223372036854775808", "18446744073709551615", "9223372036854775807"), true},
      {claim("12", "34", "1796999E69"), false},
      {claim("12", "34", "-1e300"), false},
      {claim("12", "34", "1797000000.0"), false},
      {claim("12", "34", "9223372036854775808"), false},
      {claim("1796999E69", "34", "1797000000"), false},
      {claim("9223372036854775808", "34", "1797000000"), false},
      {claim("-9223372036854775809", "34", "1797000000"), false},
      {claim("12", "-1", "1797000000"), false},
      {claim("12", "18446744073709551616", "1797000000"), false},
      {claim("12", "34.5", "1797000000"), false},
      {claim("12", "true", "1797000000"), false},
      {claim("12", "null", "1797000000"), false},
  };
  for (const auto& c : cases) {
    const std::optional<ClaimOwner> owner = ClaimOwner::from_json(c.text);
    EXPECT_EQ(owner.has_value(), c.readable) << c.text;
    if (owner) {
      // An accepted claim must survive writing and reading again unchanged, the limits included.
      EXPECT_EQ(ClaimOwner::from_json(owner->to_json())->to_json(), owner->to_json()) << c.text;
    }
  }
}

TEST(ClaimOwnerTest, AgesOfClaimsFromTheFarPastOrFutureAreJudgedWithoutOverflow) {
  const ClaimOwner me = ClaimOwner::of_this_process();
  const ClaimRules rules;
  ClaimOwner other = me;
  // On another host the process cannot be looked up, so age alone decides here.
  other.host += "-elsewhere";
  const long long now = now_unix();
  // Subtracting LLONG_MIN from the present would overflow a signed 64-bit number, which is
  // undefined behaviour in C++. A start in the future counts as young, not as broken.
  for (const auto& [started, gone] : std::vector<std::pair<long long, bool>>{
           {LLONG_MIN, true}, {-1, true}, {now, false}, {now + 1, false}, {LLONG_MAX, false}}) {
    other.started_unix = started;
    EXPECT_EQ(claim_owner_is_gone(other, me, rules, now), gone) << started;
    // Judged at the last representable second, each of these claims is far past the timeout except
    // the one that starts at that very second.
    EXPECT_EQ(claim_owner_is_gone(other, me, rules, LLONG_MAX), started != LLONG_MAX) << started;
  }
}

TEST(ClaimOwnerTest, OwnersAreGoneWhenTheirProcessOrBootHasEndedOrTheClaimIsTooOld) {
  const ClaimOwner me = ClaimOwner::of_this_process();
  // A zero would mean that the start time was not found, and the rows below that depend on it
  // would prove nothing.
  ASSERT_NE(me.process_start, 0u) << "this process's start time was not read";
  Sleeper worker;
  ASSERT_GT(worker.pid(), 0);
  const ClaimOwner neighbour = owner_for(worker.pid());
  const ClaimOwner ended = ended_owner();
  const ClaimRules rules;  // a day
  const long long now = now_unix();
  const long long day = rules.timeout.count();

  // Works on a copy, so a row can change one detail of a worker while the worker itself stays as
  // it is for the next row.
  const auto with = [](ClaimOwner owner, auto change) {
    change(owner);
    return owner;
  };
  // Several rows for another host start from the ended worker and still expect it alive: a process
  // id from elsewhere says nothing here. The other way round, a process that is alive here does
  // not save a claim older than the timeout.
  const struct {
    const char* what;
    ClaimOwner other;
    bool gone;
  } cases[] = {
      {"this very process", me, false},
      {"another live process here", neighbour, false},
      {"a process here that has ended", ended, true},
      {"a reused process id", with(neighbour, [](ClaimOwner& o) { o.process_start += 1; }), true},
      {"a live process id before a reboot", with(neighbour, [](ClaimOwner& o) { o.boot_id += "-before"; }), true},
      {"another host, young claim", with(ended, [](ClaimOwner& o) { o.host += "-elsewhere"; }), false},
      {"another host, claim just at the timeout",
       with(ended,
            [&](ClaimOwner& o) {
              o.host += "-elsewhere";
              // The age equals the timeout exactly, which is not yet too old; one second more, as
              // in the next row, is.
              o.started_unix = now - day;
            }),
       false},
      {"another host, claim older than the timeout",
       with(neighbour,
            [&](ClaimOwner& o) {
              o.host += "-elsewhere";
              o.started_unix = now - day - 1;
            }),
       true},
      {"a live process here, claim older than the timeout",
       with(neighbour, [&](ClaimOwner& o) { o.started_unix = now - day - 1; }), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claim_owner_is_gone(c.other, me, rules, now), c.gone) << c.what;
  }

  // The timeout is the caller's.
  ClaimRules short_rules;
  // With 90 seconds, a claim aged 91 is given up and one aged 89 is kept, although both name this
  // living process.
  short_rules.timeout = std::chrono::seconds(90);
  EXPECT_TRUE(claim_owner_is_gone(with(me, [&](ClaimOwner& o) { o.started_unix = now - 91; }), me, short_rules, now));
  EXPECT_FALSE(claim_owner_is_gone(with(me, [&](ClaimOwner& o) { o.started_unix = now - 89; }), me, short_rules, now));
}

class TakeClaimTest : public ::testing::Test {
 protected:
  std::string claim_text() const { return test::read_file(claim_); }

  // The order of these members matters: output_ is built from dir_ and claim_ from output_, and
  // members are initialised in the order they are declared.
  test::TempDir dir_;
  std::string output_ = (dir_ / "clip_converted.mp4").string();
  fs::path claim_ = claim_path_for(output_);
  ClaimOwner me_ = ClaimOwner::of_this_process();
  ClaimRules rules_;
};

TEST_F(TakeClaimTest, TheFirstTakerHoldsTheClaimAndAnotherLiveWorkerIsTurnedAway) {
  const ClaimAttempt first = take_claim(output_, me_, rules_);
  EXPECT_EQ(first.state, State::Taken) << first.error;
  EXPECT_FALSE(first.other);
  EXPECT_EQ(claim_text(), me_.to_json());
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"clip_converted.mp4.qev-claim"});
  EXPECT_FALSE(fs::exists(output_)) << "a claim makes no output";

  Sleeper worker;
  ASSERT_GT(worker.pid(), 0);
  // The second taker is a different living process. It is refused, is told who holds the claim,
  // and must leave the file as it was.
  const ClaimAttempt second = take_claim(output_, owner_for(worker.pid()), rules_);
  EXPECT_EQ(second.state, State::HeldElsewhere);
  ASSERT_TRUE(second.other);
  EXPECT_EQ(second.other->to_json(), me_.to_json());
  EXPECT_EQ(claim_text(), me_.to_json());
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"clip_converted.mp4.qev-claim"});
}

TEST_F(TakeClaimTest, ClaimsOfGoneWorkersAreTakenOver) {
  // Three ways to be gone: the process ended, the claim is from another host and 60 seconds past
  // the timeout, or the machine was restarted since.
  const ClaimOwner ended = ended_owner();
  ClaimOwner old_elsewhere = ended;
  old_elsewhere.host += "-elsewhere";
  old_elsewhere.started_unix = now_unix() - rules_.timeout.count() - 60;
  ClaimOwner before_reboot = me_;
  // Process id and start time are those of this living process, so only the boot id can show that
  // the claim is from before.
  before_reboot.boot_id += "-before";

  for (const ClaimOwner& gone : {ended, old_elsewhere, before_reboot}) {
    test::TempDir dir;
    const std::string output = (dir / "clip_converted.mp4").string();
    dir.write("clip_converted.mp4.qev-claim", gone.to_json());
    const ClaimAttempt attempt = take_claim(output, me_, rules_);
    EXPECT_EQ(attempt.state, State::TakenOver) << gone.to_json() << attempt.error;
    ASSERT_TRUE(attempt.other) << gone.to_json();
    // After a takeover, other names the worker that lost the claim, not the one that now has it.
    EXPECT_EQ(attempt.other->to_json(), gone.to_json());
    EXPECT_EQ(test::read_file(claim_path_for(output)), me_.to_json());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"clip_converted.mp4.qev-claim"}) << gone.to_json();
  }
}

TEST_F(TakeClaimTest, AClaimThatCannotBeReadIsLeftAloneUntilItIsOlderThanTheTimeout) {
  // Empty is how a claim looks while a worker without hard links writes it,
  // and how it stays when that worker dies before writing: then only its age
  // can free the file.
  const auto write = [](const std::string& text) {
    // The inner lambda copies the text, since it is called long after the parameter of the outer
    // one has gone.
    return [text](const fs::path& claim) { std::ofstream(claim, std::ios::binary) << text; };
  };
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
  } kinds[] = {
      {"0 bytes", write("")},
      {"cut JSON", write(R"({"host": "render-07", "bo)")},
      {"not a claim", write("not a claim\n")},
      {"a number out of range",
       write(R"({"host":"node2","boot_id":"k","pid":12,"process_start":34,"started_unix":1796999E69})")},
      {"50 MB",
       [](const fs::path& claim) {
         // Creates an empty file, which the next line stretches to 50 * 2^20 bytes without writing
         // them. The braces matter: with parentheses this would declare a new variable named
         // claim.
         std::ofstream{claim};
         fs::resize_file(claim, 50 << 20);
       }},
      {"a folder", [](const fs::path& claim) { fs::create_directory(claim); }},
      {"a dangling link", [](const fs::path& claim) { fs::create_symlink("gone-target", claim); }},
  };
  const long long timeout = rules_.timeout.count();
  for (const auto& kind : kinds) {
    for (const bool old : {false, true}) {
      const std::string what = std::string(kind.what) + (old ? ", older than the timeout" : ", young");
      test::TempDir dir;
      const std::string output = (dir / "clip_converted.mp4").string();
      const fs::path claim = claim_path_for(output);
      kind.make(claim);
      // The claim's own time, not a link's target's.
      const timespec modified{now_unix() - (old ? timeout + 60 : 60), 0};
      const timespec times[2] = {modified, modified};
      // Without the last flag the call would follow the dangling link and fail, as there is no
      // target.
      ASSERT_EQ(utimensat(AT_FDCWD, claim.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << what;
      // Noted before the attempt and without following links, to show below that a young claim was
      // not replaced by another kind of entry.
      const fs::file_type type = fs::symlink_status(claim).type();
      // The result has two layers: the outer one says whether a claim is in force, the inner one
      // who holds it. An unreadable claim that is still young fills the outer one only.
      const auto holder = live_claim_holder(output, me_, rules_);
      EXPECT_EQ(holder.has_value(), !old) << what;
      if (holder) {
        EXPECT_FALSE(*holder) << what << ": nobody is named";
      }

      const ClaimAttempt attempt = take_claim(output, me_, rules_);
      EXPECT_EQ(attempt.state, old ? State::TakenOver : State::HeldElsewhere) << what << ": " << attempt.error;
      // There is no owner to name in either case, not even after a takeover.
      EXPECT_FALSE(attempt.other) << what;
      if (old) {
        EXPECT_EQ(test::read_file(claim), me_.to_json()) << what;
      } else {
        EXPECT_EQ(fs::symlink_status(claim).type(), type) << what;
      }
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"clip_converted.mp4.qev-claim"}) << what;
    }
  }

  // What a foreign folder holds is nobody's claim: it is not removed, and the
  // file is not encoded.
  test::TempDir dir;
  const std::string output = (dir / "clip_converted.mp4").string();
  const fs::path claim = claim_path_for(output);
  dir.write("clip_converted.mp4.qev-claim/keep.txt", "kept");
  const timespec modified{now_unix() - timeout - 60, 0};
  const timespec times[2] = {modified, modified};
  // Comes after keep.txt is written, since adding an entry renews the folder's time and the claim
  // would then count as young.
  ASSERT_EQ(utimensat(AT_FDCWD, claim.c_str(), times, 0), 0);
  const ClaimAttempt attempt = take_claim(output, me_, rules_);
  // Old enough to be taken over, but a folder that is not empty cannot simply be removed, so the
  // attempt ends with that error and the contents stay.
  EXPECT_EQ(attempt.state, State::Failed);
  EXPECT_EQ(attempt.error, std::strerror(ENOTEMPTY));
  EXPECT_EQ(test::read_file(claim / "keep.txt"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"clip_converted.mp4.qev-claim"});
}

TEST_F(TakeClaimTest, ReleaseRemovesOnlyTheWorkersOwnClaim) {
  release_claim(output_, me_);  // nothing to release: nothing happens
  EXPECT_FALSE(fs::exists(claim_));

  Sleeper worker;
  ASSERT_GT(worker.pid(), 0);
  const ClaimOwner other = owner_for(worker.pid());
  ASSERT_EQ(take_claim(output_, other, rules_).state, State::Taken);
  // Releasing as somebody else does nothing and reports nothing; the unchanged file is the only
  // proof.
  release_claim(output_, me_);
  EXPECT_EQ(claim_text(), other.to_json()) << "another worker's claim stays";

  // Same process id, another process: not this worker's claim either.
  ClaimOwner reused = other;
  reused.process_start += 1;
  release_claim(output_, reused);
  EXPECT_EQ(claim_text(), other.to_json());

  release_claim(output_, other);
  EXPECT_FALSE(fs::exists(claim_));
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

// A renewed claim is the same worker's with a fresh time: an old claim of a
// worker elsewhere, which the others would take over, is live again once
// renewed. Only the worker's own claim is renewed.
TEST_F(TakeClaimTest, ARenewedClaimIsNoLongerTakenOverAndOnlyTheOwnersIsRenewed) {
  ClaimOwner elsewhere = me_;
  elsewhere.host += "-elsewhere";
  // Five seconds short of the timeout: still valid now, but not for long.
  elsewhere.started_unix = now_unix() - rules_.timeout.count() + 5;
  ASSERT_EQ(take_claim(output_, elsewhere, rules_).state, State::Taken);
  ClaimOwner renewed = elsewhere;
  renewed.started_unix = now_unix();
  ClaimOwner impostor = elsewhere;
  impostor.pid += 1;
  // One different number in the identity is enough to refuse the renewal, and the file keeps its
  // old text.
  EXPECT_FALSE(refresh_claim(output_, impostor, renewed));
  EXPECT_EQ(claim_text(), elsewhere.to_json());
  EXPECT_TRUE(refresh_claim(output_, elsewhere, renewed));
  EXPECT_EQ(claim_text(), renewed.to_json());
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"clip_converted.mp4.qev-claim"});
  // Judged an hour later: the first claim would be dead by then, the renewed one is not.
  const long long later = now_unix() + 3600;
  // An hour on, the first claim's age is the timeout - 5 + 3600 seconds, which is past it. The
  // renewed claim is 3600 seconds old, well within a day.
  EXPECT_TRUE(claim_owner_is_gone(elsewhere, me_, rules_, later));
  EXPECT_FALSE(claim_owner_is_gone(renewed, me_, rules_, later));
  EXPECT_FALSE(refresh_claim((dir_ / "none.mp4").string(), elsewhere, renewed)) << "no claim to renew";
}

// The farm's markers of finished files: what was converted or larger is left
// alone as long as the source is as it was; failures count up to the retries.
TEST(DoneMarkerTest, MarkersLeaveAloneWhatWasDoneAndCountFailures) {
  test::TempDir dir;
  const std::string output = (dir / "out/film.mp4").string();
  fs::create_directories(dir / "out");
  const FileIdentity source{1, 2, 1000, 5'000'000'000, 6};
  FileIdentity changed = source;
  // One nanosecond of difference makes it another version of the source, for which the marker does
  // not speak.
  changed.modified_ns += 1;
  EXPECT_TRUE(farm_allows(output, source, 1)) << "no marker yet";
  const struct {
    const char* outcome;
    bool allowed_after;  // with max_retries 1
  } steps[] = {{"failed", true}, {"failed", false}, {"converted", false}, {"larger", false}};
  // The steps build on one marker, so their order counts. With one retry, the first failure still
  // allows another try and the second does not; converted and larger close the file at once.
  for (const auto& step : steps) {
    mark_done(output, source, step.outcome);
    EXPECT_EQ(farm_allows(output, source, 1), step.allowed_after) << step.outcome;
    EXPECT_TRUE(farm_allows(output, changed, 1)) << "another version of the source: " << step.outcome;
  }
  const std::optional<DoneMarker> marker = read_done_marker(output);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->outcome, "larger");
  EXPECT_EQ(marker->source_size, 1000);
  // The count starts again for another version of the source.
  mark_done(output, changed, "failed");
  // The two failures noted above belonged to the earlier version, so this one begins at 1 and not
  // at 3.
  EXPECT_EQ(read_done_marker(output)->failures, 1);
  mark_done(output, changed, "failed");
  EXPECT_EQ(read_done_marker(output)->failures, 2);
  // Valid JSON with only the outcome is refused, as a marker without its other fields cannot be
  // matched to a source.
  EXPECT_FALSE(DoneMarker::from_json("{\"outcome\": \"converted\"}"));
  EXPECT_FALSE(DoneMarker::from_json("not json"));
}

TEST_F(TakeClaimTest, WithoutHardLinksTheClaimIsCreatedExclusivelyAndStillTurnsTheNextTakerAway) {
  // The two answers of a file system without hard links (SMB shares, some
  // FUSE ones).
  const std::vector<std::vector<test::Refusal>> file_systems = {
      {{SCMP_SYS(link), EPERM}, {SCMP_SYS(linkat), EPERM}},
      {{SCMP_SYS(link), EOPNOTSUPP}, {SCMP_SYS(linkat), EOPNOTSUPP}},
  };
  for (const auto& refusals : file_systems) {
    SCOPED_TRACE(refusals[0].error);
    // Clears the claim of the previous round, so that the first taker starts without one each
    // time.
    fs::remove(claim_);
    Sleeper worker;
    ASSERT_GT(worker.pid(), 0);
    // Both attempts come back as one string, each state followed by its error. The expected string
    // has nothing after either state, so the refused link must not surface as an error.
    const auto states = test::with_calls_refused(refusals, [&] {
      const ClaimAttempt first = take_claim(output_, me_, rules_);
      const ClaimAttempt second = take_claim(output_, owner_for(worker.pid()), rules_);
      return std::to_string(static_cast<int>(first.state)) + " " + first.error + "/" +
             std::to_string(static_cast<int>(second.state)) + " " + second.error;
    });
    ASSERT_TRUE(states.has_value());
    EXPECT_EQ(*states, std::to_string(static_cast<int>(State::Taken)) + " /" +
                           std::to_string(static_cast<int>(State::HeldElsewhere)) + " ");
    EXPECT_EQ(claim_text(), me_.to_json());
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"clip_converted.mp4.qev-claim"});
    // The claim should have the mode of any new file created with 0644, so that workers under
    // other accounts can read it where the umask allows.
    EXPECT_EQ(fs::status(claim_).permissions(), fs::perms(umask_applied(0644)));
  }
}

TEST_F(TakeClaimTest, AFolderThatCannotTakeTheClaimFailsWithTheReason) {
  // A failure must come back as a state with a reason, and no claim may exist afterwards.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"missing folder", (dir_ / "missing" / "clip_converted.mp4").string()}};
  if (geteuid() != 0) {
    // Root writes into read-only folders anyway: only the missing folder then.
    fs::create_directory(dir_ / "read-only");
    chmod((dir_ / "read-only").c_str(), 0555);
    cases.emplace_back("read-only folder", (dir_ / "read-only" / "clip_converted.mp4").string());
  }
  for (const auto& [what, output] : cases) {
    const ClaimAttempt attempt = take_claim(output, me_, rules_);
    EXPECT_EQ(attempt.state, State::Failed) << what;
    EXPECT_FALSE(attempt.error.empty()) << what;
    EXPECT_FALSE(fs::exists(claim_path_for(output))) << what;
  }
  if (geteuid() != 0) {
    // The listing also covers temporary files, which the check of the claim's path alone would
    // miss.
    EXPECT_TRUE(names_in(dir_ / "read-only").empty());
    chmod((dir_ / "read-only").c_str(), 0755);
  }
}

TEST(ClaimRaceTest, OfManySimultaneousTakersExactlyOneHoldsTheClaim) {
  constexpr int kWorkers = 8;
  constexpr int kRounds = 240;
  // Each thread needs an identity of its own. All of them run in this process, so with
  // of_this_process() they would count as one and the same worker.
  std::vector<Sleeper> processes(kWorkers);
  std::vector<ClaimOwner> workers;
  for (const Sleeper& process : processes) {
    ASSERT_GT(process.pid(), 0);
    workers.push_back(owner_for(process.pid()));
  }
  const ClaimOwner ended = ended_owner();
  const ClaimRules rules;
  test::TempDir dir;

  for (int round = 0; round < kRounds; ++round) {
    // Most rounds start with the claim of a worker that is gone, or an empty
    // claim older than the timeout, which all of them try to take over at
    // once: the narrowest windows are there.
    const bool stale = round % 4 != 0;
    const fs::path folder = dir / ("round-" + std::to_string(round));
    fs::create_directory(folder);
    const std::string output = (folder / "clip_converted.mp4").string();
    if (round % 4 == 1) {
      // The stream stays open while the time is set, but nothing was written to it, so closing it
      // does not renew the time.
      std::ofstream give_me_a_name{claim_path_for(output)};
      const timespec modified{now_unix() - rules.timeout.count() - 60, 0};
      const timespec times[2] = {modified, modified};
      ASSERT_EQ(utimensat(AT_FDCWD, claim_path_for(output).c_str(), times, 0), 0);
    } else if (stale) {
      // The temporary stream closes at the end of the statement, so the whole claim is in the file
      // before a thread starts.
      std::ofstream(claim_path_for(output)) << ended.to_json();
    }

    // Sized in advance, so that each thread writes to its own element and no lock is needed.
    std::vector<ClaimAttempt> attempts(kWorkers);
    std::latch start(kWorkers);
    std::vector<std::thread> threads;
    threads.reserve(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
      // w is captured by value: by reference, the thread could see a later value of the loop's
      // counter.
      threads.emplace_back([&, w] {
        // Holds every thread until the eighth has arrived, so that the attempts overlap as closely
        // as possible.
        start.arrive_and_wait();
        attempts[w] = take_claim(output, workers[w], rules);
      });
    }
    for (std::thread& thread : threads) thread.join();

    std::vector<int> holders;
    std::string states;
    for (int w = 0; w < kWorkers; ++w) {
      const State state = attempts[w].state;
      // Either state makes a worker the holder; which one it is depends on what it found.
      if (state == State::Taken || state == State::TakenOver) holders.push_back(w);
      EXPECT_NE(state, State::Failed) << "round " << round << ": " << attempts[w].error;
      states += " " + std::to_string(static_cast<int>(state));
    }
    // Stops the test on failure, because the lines below use holders.front(), which needs an
    // element.
    ASSERT_EQ(holders.size(), 1u) << "round " << round << (stale ? ", over a stale claim" : "")
                                  << "; states (0 taken, 1 taken over, 2 held elsewhere):" << states
                                  << "; the claim names " << test::read_file(claim_path_for(output));
    const ClaimOwner& holder = workers[holders.front()];
    EXPECT_EQ(test::read_file(claim_path_for(output)), holder.to_json()) << "round " << round;
    for (int w = 0; w < kWorkers; ++w) {
      if (w == holders.front()) continue;
      EXPECT_EQ(attempts[w].state, State::HeldElsewhere) << "round " << round;
      ASSERT_TRUE(attempts[w].other) << "round " << round;
      // The losers must be told of the winner, not of the gone worker whose claim was there at the
      // start.
      EXPECT_EQ(attempts[w].other->to_json(), holder.to_json()) << "round " << round;
    }
    // No private or set-aside claim files are left behind.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"clip_converted.mp4.qev-claim"}) << "round " << round;
  }
}

}  // namespace
}  // namespace qev
