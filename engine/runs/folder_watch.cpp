/*
 * Watches folder trees for files that have come to rest and hands each one to a callback, or
 * through WatchedFiles to a run as its file source. One thread does all the looking: walks and
 * inotify events put candidates in `pending`, settle() waits until a file is quiet and no writer
 * holds it, and hand_on() asks the rules and remembers the answer in `known`. Where inotify is
 * missing or short of watches, repeated walks take its place. Other threads touch only atomic
 * flags and an eventfd that ends the thread's poll. stop() joins that thread, so the callbacks
 * must not call it.
 */
#include "engine/runs/folder_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "base/file_ops.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "engine/steps/partial_output.h"
#include "store/results_log.h"

namespace qev {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a folder gone away is looked for again, and a file some process
// still writes to is asked for its lease again.
constexpr auto kLookForLostEvery = std::chrono::seconds(5);
constexpr auto kLeaseAgainEvery = std::chrono::seconds(1);

// IN_MODIFY is not asked for: a growing file is noticed by settle() comparing size and time, which
// spares an event for each write. IN_CREATE is needed for new folders, which must be walked and
// watched in their turn. IN_EXCL_UNLINK ends the events of files already removed from the folder.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MOVED_FROM | IN_DELETE |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Unsupported also stands for a file that could not be opened, so it means "cannot tell", not
// "nobody writes".
enum class Lease { Granted, Refused, Unsupported };

// Whether anyone has the file open for writing, as the kernel tells it: a
// read lease is refused (EAGAIN) while a writer has it open. The lease is
// given back at once, so a writer that opens it next is kept waiting for no
// more than the two calls. Where leases are not to be had (EINVAL: NFS, most
// FUSE file systems; EACCES: a file of another user, as leases need its
// owner), nobody can tell, and the settle time alone decides.
Lease ask_for_read_lease(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO or on a lease another process holds, and
  // O_NOFOLLOW refuses a symbolic link put in the file's place.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd.ok()) return Lease::Unsupported;
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return Lease::Granted;
  }
  // errno is still that of the failed F_SETLEASE here, as nothing else is called in between.
  return errno == EAGAIN || errno == EBUSY ? Lease::Refused : Lease::Unsupported;
}

// Both parts go into one integer so that times compare exactly: 2 s and 5 ns become 2000000005.
long long nanoseconds_of(const timespec& time) { return time.tv_sec * 1'000'000'000LL + time.tv_nsec; }

// File times are in wall-clock time, so a file's age has to be measured with this clock and not
// with the steady `Clock` used for the waits.
long long wall_clock_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds_of(now);
}

// The '/' after the prefix is what tells a child from a namesake: "/media/tv" is under "/media",
// "/media2" is not. The folder counts as under itself.
bool is_under(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Used for the message in walk_all() only. Text that is not a number from start to end gives
// nothing, and the message then shows "?".
std::optional<std::size_t> kernel_watch_limit() {
  const Expected<std::string> text = read_regular_file("/proc/sys/fs/inotify/max_user_watches");
  if (!text) return std::nullopt;
  const std::string_view digits = strip_blanks(*text);
  std::size_t limit = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return limit;
}

// The "g" format drops needless zeros: 60000 ms gives "1 min", 90000 ms gives "1.5 min".
std::string minutes_text(milliseconds interval) {
  const double minutes = static_cast<double>(interval.count()) / 60000.0;
  return fmt::format("{:g} min", minutes);
}

}  // namespace

// Hidden files count as partial too, whatever their ending. The endings are compared with the
// lowered name, so they must be written in lower case in the list.
bool is_partial_download(std::string_view name) {
  if (name.starts_with('.')) return true;
  const std::string lower = to_lower_ascii(name);
  constexpr std::array<std::string_view, 6> kEnds{".part", ".crdownload", ".tmp", ".download", ".partial", ".!qb"};
  return std::ranges::any_of(kEnds, [&](std::string_view end) { return lower.ends_with(end); });
}

// Takes the values out of the settings once, so a watch already started keeps the rules it was
// given.
WatchRules watch_rules_of(const EncoderSettings& settings, std::vector<std::string> folders) {
  WatchRules rules;
  rules.folders = std::move(folders);
  rules.skip_folder_words = parse_word_list(settings.skip_folder_words.get(), true);
  rules.skip_file_words = parse_word_list(settings.skip_file_words.get(), true);
  rules.more_types = settings.more_video_types.get();
  rules.destination_base = std::string(strip_blanks(settings.dest_folder.get()));
  rules.placement =
      PlacementSettings{settings.append_folder.get(), settings.folder_suffix.get(), settings.append_filename.get(),
                        settings.filename_suffix.get(), settings.output_format.get()};
  // Zero or a negative setting becomes one second, so a file told by inotify is never handed on at
  // the very first look.
  rules.settle = std::chrono::seconds(std::max(1, settings.watch_settle_seconds.get()));
  return rules;
}

// Decides from the results log whether a file deserves a turn. Without a log, or when its tries
// cannot be read or there are none, only a file not seen before is worth one.
bool worth_trying(ResultsLog* log, const std::string& path, const FileIdentity& identity, bool seen_before,
                  int max_retries) {
  if (log == nullptr) return !seen_before;
  const std::string source = normalised_absolute(path);
  // A recorded output is refused before its tries are looked at, or the program would encode its
  // own results again. A failed lookup does not refuse the file; the tries decide then.
  if (const Expected<bool> output = log->is_recorded_output(source); output && *output) return false;
  const Expected<FileTries> tries = log->tries(source, identity);
  if (!tries) return !seen_before;
  if (!tries->last) return !seen_before;
  if (!outcome_failed(*tries->last)) return false;
  // The first try is not a retry: with max_retries 2, one or two failures still allow another go
  // and the third ends it. A negative limit counts as 0, so one failure is enough.
  return tries->failed <= std::max(0, max_retries);
}

// Everything of the watch's thread is its own; only the flags below are shared.
struct FolderWatch::State {
  WatchRules rules;
  Found found;
  Say say;
  IdleChanged idle_changed;

  std::atomic<bool> stopping{false};
  std::atomic<bool> rescan_asked{false};
  std::atomic<bool> idle{false};
  // Written by stop() and rescan_now() to end the poll in run(). It is non-blocking, so neither
  // side can hang on it.
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::thread thread;

  // A file seen and not yet settled.
  struct Pending {
    std::shared_ptr<const std::string> folder;
    std::string name;
    // No file has this size, so the first look in settle() always sees a change and starts the
    // quiet time there.
    long long size = -1;
    long long modified_ns = 0;
    Clock::time_point quiet_since;
    Clock::time_point next_look;
    bool by_walk = false;  // found by a walk, not told by inotify
  };

  // A watched folder gone away (deleted, unmounted) and looked for again.
  struct Lost {
    std::optional<unsigned long long> bare_device;  // of what its path showed once unmounted
  };

  UniqueFd inotify;
  // The two maps mirror each other and must change together: events arrive by watch number, while
  // adding and forgetting go by path.
  std::map<int, std::shared_ptr<const std::string>> folder_of_watch;
  // Ordered by path, so that forget_folders_under() can start at a folder and stop where the
  // common prefix ends.
  std::map<std::string, int, std::less<>> watch_of_folder;
  std::map<std::string, Pending> pending;
  // Each file asked about, as it was then: whether it was handed on. A walk
  // asks again about what was handed on (a failure may be retried), never
  // about what was refused while it stays as it was.
  struct Known {
    FileIdentity identity;
    bool handed = false;
  };
  // Entries outlive a lost folder, so its unchanged files are still recognised when it comes back.
  // Only the news that a file was deleted or moved away removes one.
  std::map<std::string, Known> known;
  std::map<std::string, Lost> lost;
  std::optional<std::size_t> budget;
  // Stays set once a watch was refused, so the fallback walks go on for the rest of the watch's
  // life.
  bool over_budget = false;
  bool over_budget_said = false;
  bool full_walk_due = false;
  bool first_walk_done = false;
  std::size_t folders_walked = 0;
  // The largest time point means that nothing is due; next_wake() and run() rely on it.
  Clock::time_point next_rescan = Clock::time_point::max();
  Clock::time_point next_lost_look = Clock::time_point::max();

  void run();
  std::optional<milliseconds> rescan_interval() const;
  void walk_all();
  void walk(const std::string& top, bool is_root);
  void walk_folder(const std::shared_ptr<const std::string>& folder, std::vector<std::string>& below);
  bool skips_folder(const std::string& path, bool is_root) const;
  void add_watch(const std::shared_ptr<const std::string>& folder);
  void forget_folders_under(const std::string& folder);
  void consider(const std::shared_ptr<const std::string>& folder, const std::string& name, bool by_walk);
  void look_at_pending();
  void settle(const std::string& path, Pending& file, Clock::time_point now, bool& done);
  void hand_on(const std::string& path, const std::shared_ptr<const std::string>& folder, const std::string& name,
               bool by_walk);
  void read_events();
  void folder_event(std::uint32_t mask, const std::string& name, const std::shared_ptr<const std::string>& folder);
  void lose(const std::string& root, bool unmounted);
  void look_for_lost();
  bool is_root(const std::string& folder) const;
  void update_idle();
  Clock::time_point next_wake() const;
};

// An interval set in the rules applies even when inotify works. The fallback applies only once
// some folder has no watch, and otherwise no timed walk is needed.
std::optional<milliseconds> FolderWatch::State::rescan_interval() const {
  if (rules.rescan_every) return rules.rescan_every;
  if (over_budget) return rules.fallback_rescan;
  return std::nullopt;
}

bool FolderWatch::State::is_root(const std::string& folder) const {
  return std::ranges::find(rules.folders, folder) != rules.folders.end();
}

bool FolderWatch::State::skips_folder(const std::string& path, bool is_root) const {
  // The walk's own rules, as discover_videos has them.
  if (is_root) {
    if (whole_path_skip_word(path, rules.skip_folder_words)) return true;
  } else if (should_skip_folder(path, rules.skip_folder_words)) {
    return true;
  }
  // The program's outputs under a watched folder are never sources.
  if (!rules.destination_base.empty()) {
    // Checked for a root as well: a watched folder inside the destination gives no files at all.
    if (is_under(normalised_absolute(path), normalised_absolute(rules.destination_base))) return true;
  } else if (!is_root && rules.placement.append_folder) {
    // Without a destination, outputs lie in folders named by the suffix, an empty suffix meaning
    // the default one. A root is exempt, so a folder the user chose by that name is still walked.
    const std::string_view suffix = strip_blanks(rules.placement.folder_suffix);
    if (path.ends_with(suffix.empty() ? kDefaultSuffix : suffix)) return true;
  }
  return false;
}

void FolderWatch::State::add_watch(const std::shared_ptr<const std::string>& folder) {
  // Counted before any return, so that the message in walk_all() gives all folders walked and not
  // just those that got a watch.
  ++folders_walked;
  // A repeated walk comes through here for folders it already watches; they keep their watch and
  // use up no more of the budget.
  if (!inotify.ok() || watch_of_folder.contains(*folder)) return;
  if (budget && watch_of_folder.size() >= *budget) {
    over_budget = true;
    return;
  }
  const int wd = inotify_add_watch(inotify.get(), folder->c_str(), kFolderEvents);
  if (wd < 0) {
    // ENOSPC says that the user's watches are used up. Other errors, such as a folder that
    // vanished meanwhile, concern this folder alone and do not start the fallback walks.
    if (errno == ENOSPC) over_budget = true;
    return;
  }
  folder_of_watch[wd] = folder;
  watch_of_folder[*folder] = wd;
}

void FolderWatch::State::forget_folders_under(const std::string& folder) {
  for (auto it = watch_of_folder.lower_bound(folder); it != watch_of_folder.end() && it->first.starts_with(folder);) {
    // Names that merely share the prefix may sort in between: "/m/a-b" comes after "/m/a" but
    // before "/m/a/x", since '-' is less than '/'. They are stepped over, not taken for the end.
    if (!is_under(it->first, folder)) {
      ++it;
      continue;
    }
    // The kernel answers with IN_IGNORED for this number. As the number is gone from the maps by
    // then, read_events() passes over it.
    inotify_rm_watch(inotify.get(), it->second);
    folder_of_watch.erase(it->second);
    it = watch_of_folder.erase(it);
  }
  for (auto it = pending.lower_bound(folder); it != pending.end() && it->first.starts_with(folder);) {
    it = is_under(it->first, folder) ? pending.erase(it) : std::next(it);
  }
}

// Walks every root that is not lost. It serves the first walk, timed walks, an asked rescan and
// the recovery from lost events alike, because consider() and add_watch() bear being called again
// for the same path.
void FolderWatch::State::walk_all() {
  full_walk_due = false;
  folders_walked = 0;
  for (const std::string& root : rules.folders) {
    if (stopping) return;
    // A lost root is left to look_for_lost(), which knows whether its path shows the real folder
    // or only the bare mount point.
    if (lost.contains(root)) continue;
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      say(fmt::format("⚠️ Watched folder not found: {}. It is watched once it is there.", root));
      lost[root] = Lost{};
      next_lost_look = std::min(next_lost_look, Clock::now() + kLookForLostEvery);
      continue;
    }
    walk(root, true);
  }
  // Said once, and only after the roots were walked, so that the count is complete.
  // rescan_interval() always has a value here because over_budget is set.
  if (over_budget && !over_budget_said) {
    over_budget_said = true;
    const std::optional<std::size_t> limit = budget ? budget : kernel_watch_limit();
    say(fmt::format(
        "⚠️ inotify cannot watch all {} folders of the watched folders (at most {} watches, "
        "fs.inotify.max_user_watches): they are walked again every {} instead.",
        folders_walked, limit ? std::to_string(*limit) : std::string("?"), minutes_text(*rescan_interval())));
  }
}

// Goes depth first with a list of its own instead of recursion. `root` holds for the first folder
// only; whatever is found below is judged by the rules for subfolders.
void FolderWatch::State::walk(const std::string& top, bool is_root) {
  std::vector<std::string> below{top};
  bool root = is_root;
  while (!below.empty() && !stopping) {
    const std::string folder = std::move(below.back());
    below.pop_back();
    if (skips_folder(folder, root)) {
      root = false;
      continue;
    }
    auto shared = std::make_shared<const std::string>(folder);
    // The watch must come before the listing: a file made in between is then seen twice, which
    // `pending` absorbs by its path key. The other way round it could be missed.
    add_watch(shared);
    root = false;
    walk_folder(shared, below);
  }
}

void FolderWatch::State::walk_folder(const std::shared_ptr<const std::string>& folder,
                                     std::vector<std::string>& below) {
  const UniqueFd fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return;
  // closedir() closes the descriptor it was given, so it gets a duplicate; `fd` stays valid for
  // fstatat() and closes itself.
  DIR* dir = ::fdopendir(::dup(fd.get()));
  if (dir == nullptr) return;
  std::vector<std::string> files;
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems leave the type out of the entry, so it is asked for. Links are not
    // followed; being neither folder nor regular file, they are passed over, which also keeps the
    // walk out of link loops.
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) folders.emplace_back(name);
    if (type == DT_REG) files.emplace_back(name);
  }
  ::closedir(dir);
  // In the order of their names, as qev_batch lists a folder, so that the
  // workers of a farm meet the files in one order.
  std::ranges::sort(files);
  // Descending, because walk() takes from the back: pushed as c, b, a, the folders are walked as
  // a, b, c.
  std::ranges::sort(folders, std::greater<>());
  for (const std::string& name : files) consider(folder, name, true);
  for (const std::string& name : folders) below.push_back(join_path(*folder, name));
}

// Entry point for every file, from a walk or an event. It judges by name alone and only queues the
// file; size, times and writers are left to settle().
void FolderWatch::State::consider(const std::shared_ptr<const std::string>& folder, const std::string& name,
                                  bool by_walk) {
  if (is_partial_download(name) || is_partial_output_name(name)) return;
  if (!is_candidate_file(name, rules.skip_file_words, rules.more_types)) return;
  const std::string path = join_path(*folder, name);
  if (by_walk && !pending.contains(path)) {
    // What a walk finds as it was when asked about is no news to settle.
    if (const auto asked = known.find(path); asked != known.end()) {
      // A changed or vanished file falls through and is queued to settle like a new one.
      if (identity_of(path) == asked->second.identity) {
        if (asked->second.handed) hand_on(path, folder, name, true);
        return;
      }
    }
  }
  const Clock::time_point now = Clock::now();
  // A file already waiting keeps its size and quiet time, so a burst of events does not restart
  // the wait; only a real change seen by settle() does.
  const auto [it, added] = pending.try_emplace(path);
  Pending& file = it->second;
  if (added) {
    file.folder = folder;
    file.name = name;
    file.quiet_since = now;
  }
  // Once found by a walk, the file keeps the mark even if events follow, and so may still pass by
  // its age.
  file.by_walk = file.by_walk || by_walk;
  file.next_look = now;
}

// Looks at one waiting file. Either `done` is set and the caller drops it from `pending`, or
// next_look is moved on to when another look can bring something new.
void FolderWatch::State::settle(const std::string& path, Pending& file, Clock::time_point now, bool& done) {
  struct stat info {};
  // A file gone or replaced by something else is dropped without a word; should it return, an
  // event or a walk queues it again.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    done = true;
    return;
  }
  const long long modified = nanoseconds_of(info.st_mtim);
  if (info.st_size != file.size || modified != file.modified_ns) {
    file.size = info.st_size;
    file.modified_ns = modified;
    file.quiet_since = now;
  }
  // A walk's file last written longer ago than the settle time is as quiet
  // as one watched for that long, once nobody has it open for writing.
  const auto settle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rules.settle).count();
  const bool watched_quiet = now - file.quiet_since >= rules.settle;
  // With a settle time of 30 s, a file found by a walk and written an hour ago passes at its first
  // look, while one told by inotify waits 30 s from its last seen change. A time in the future
  // gives a negative age and does not pass.
  const bool old_quiet = file.by_walk && wall_clock_ns() - modified >= settle_ns;
  if (!watched_quiet && !old_quiet) {
    file.next_look = file.quiet_since + rules.settle;
    return;
  }
  // Asked only once the file is quiet, so that files still being written are not opened at each
  // look.
  const Lease lease = ask_for_read_lease(path);
  if (lease == Lease::Refused) {
    file.next_look = now + std::min<milliseconds>(rules.settle, kLeaseAgainEvery);
    return;
  }
  // Where writers cannot be seen, an old modification time proves little, as a copying program may
  // set it itself. The file must then stay unchanged under our own eyes for the whole settle time.
  if (lease == Lease::Unsupported && !watched_quiet) {
    file.next_look = file.quiet_since + rules.settle;
    return;
  }
  done = true;
  hand_on(path, file.folder, file.name, file.by_walk);
}

void FolderWatch::State::hand_on(const std::string& path, const std::shared_ptr<const std::string>& folder,
                                 const std::string& name, bool by_walk) {
  // Taken afresh at this moment, so that the rules and `known` speak of the file as it is handed
  // on. A file that has vanished is dropped.
  const std::optional<FileIdentity> identity = identity_of(path);
  if (!identity) return;
  const auto before = known.find(path);
  const bool unchanged = before != known.end() && before->second.identity == *identity;
  // inotify's news of a file unchanged is no reason to ask again; a walk's is,
  // for a file handed on.
  if (unchanged && (!by_walk || !before->second.handed)) return;
  // Without a rule of its own the watch hands on just what is new or changed. An unchanged file
  // gets this far only if it was handed on before, so `unchanged` below keeps that mark even when
  // it is not wanted now.
  const bool wanted = rules.wanted ? rules.wanted(path, *identity, unchanged) : !unchanged;
  // Once handed on, a file stays so until it changes: its record may come later.
  known[path] = Known{*identity, wanted || unchanged};
  if (wanted) found(FoundVideo(folder, name));
}

// Gives each file that is due one look, all against the same time. Erasing gives the next
// position, so the loop stays valid while files leave.
void FolderWatch::State::look_at_pending() {
  const Clock::time_point now = Clock::now();
  for (auto it = pending.begin(); it != pending.end() && !stopping;) {
    bool done = false;
    if (it->second.next_look <= now) settle(it->first, it->second, now, done);
    it = done ? pending.erase(it) : std::next(it);
  }
}

void FolderWatch::State::lose(const std::string& root, bool unmounted) {
  // Unmounting and the removal of the watch can both report the same root; only the first is said
  // and acted on.
  if (lost.contains(root)) return;
  forget_folders_under(root);
  Lost gone;
  struct stat info {};
  // After an unmount the path often still shows the empty mount point. Its device number is kept
  // so that look_for_lost() does not take that directory for the folder come back.
  if (unmounted && ::stat(root.c_str(), &info) == 0) gone.bare_device = info.st_dev;
  lost[root] = gone;
  say(fmt::format("⚠️ Watched folder {}: {}. It is watched again once it is back.",
                  unmounted ? "unmounted" : "gone", root));
  // The earlier time wins, so a second loss does not put off a look already due for the first.
  next_lost_look = std::min(next_lost_look, Clock::now() + kLookForLostEvery);
}

void FolderWatch::State::look_for_lost() {
  next_lost_look = Clock::time_point::max();
  for (auto it = lost.begin(); it != lost.end();) {
    struct stat info {};
    const bool there = ::stat(it->first.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                       (!it->second.bare_device || info.st_dev != *it->second.bare_device);
    if (!there) {
      ++it;
      continue;
    }
    // Copied because erasing the entry destroys the key that the message and the walk still need.
    const std::string root = it->first;
    it = lost.erase(it);
    say(fmt::format("ℹ️ Watched folder back: {}.", root));
    // The old watches are gone, so the walk sets new ones and finds what arrived in the meantime.
    walk(root, true);
  }
  if (!lost.empty()) next_lost_look = Clock::now() + kLookForLostEvery;
}

void FolderWatch::State::folder_event(std::uint32_t mask, const std::string& name,
                                      const std::shared_ptr<const std::string>& folder) {
  if ((mask & IN_UNMOUNT) != 0U) {
    if (is_root(*folder)) lose(*folder, true);
    return;
  }
  if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0U) {
    // Below a root nothing is done here: the parent's own IN_DELETE or IN_MOVED_FROM names the
    // folder and has it forgotten.
    if (is_root(*folder)) lose(*folder, false);
    return;
  }
  if (name.empty()) return;
  const std::string path = join_path(*folder, name);
  if ((mask & IN_ISDIR) != 0U) {
    // A renamed folder gives IN_MOVED_FROM for its old path and IN_MOVED_TO for the new one.
    // Dropping the old watches first lets the walk watch it under its new path.
    if ((mask & (IN_MOVED_FROM | IN_DELETE)) != 0U) forget_folders_under(path);
    // A folder made or moved in: what it holds already is found by its walk.
    if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0U) walk(path, false);
    return;
  }
  if ((mask & (IN_MOVED_FROM | IN_DELETE)) != 0U) {
    pending.erase(path);
    // Forgotten altogether, so that a file put there later under the same name is asked about as
    // new.
    known.erase(path);
    return;
  }
  consider(folder, name, false);
}

void FolderWatch::State::read_events() {
  constexpr std::size_t kEventBytes = std::size_t{64} * 1024;
  alignas(inotify_event) std::array<char, kEventBytes> buffer{};
  // Reads until the non-blocking descriptor has no more, so one wake-up takes in all waiting
  // events.
  for (;;) {
    const ssize_t got = ::read(inotify.get(), buffer.data(), buffer.size());
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      inotify_event event{};
      // Copied into a proper event, since the buffer holds plain bytes.
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof(inotify_event);
      // Moved on before any `continue` below, or a skipped event would be read again without end.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      // The kernel's queue was full and events were dropped. Nothing tells which, so only a full
      // walk can find what they were about.
      if ((event.mask & IN_Q_OVERFLOW) != 0U) {
        full_walk_due = true;
        continue;
      }
      const auto watched = folder_of_watch.find(event.wd);
      if (watched == folder_of_watch.end()) continue;
      // A copy of the pointer, not a reference: handling the event may erase the map entry, and
      // the path must outlive that.
      const std::shared_ptr<const std::string> folder = watched->second;
      // The kernel has ended this watch, after a deletion or unmount for instance. The maps
      // follow, and a root not yet known to be lost is treated as gone.
      if ((event.mask & IN_IGNORED) != 0U) {
        watch_of_folder.erase(*folder);
        folder_of_watch.erase(watched);
        if (is_root(*folder) && !lost.contains(*folder)) lose(*folder, false);
        continue;
      }
      // The name follows the fixed part, NUL-padded to `len`.
      folder_event(event.mask, std::string(name, strnlen(name, event.len)), folder);
    }
  }
}

void FolderWatch::State::update_idle() {
  // Not idle before the first walk has ended, as an empty `pending` then only means that nobody
  // has looked yet.
  const bool now_idle = first_walk_done && pending.empty();
  if (now_idle == idle) return;
  idle = now_idle;
  if (idle_changed) idle_changed(now_idle);
}

Clock::time_point FolderWatch::State::next_wake() const {
  Clock::time_point soonest = std::min(next_rescan, next_lost_look);
  for (const auto& [path, file] : pending) soonest = std::min(soonest, file.next_look);
  return soonest;
}

void FolderWatch::State::run() {
  inotify = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.ok()) {
    // Without inotify the same fallback serves as for too few watches. The reason is said here, so
    // walk_all() must not add its own message.
    over_budget = true;
    say(fmt::format("⚠️ inotify cannot be used ({}): the watched folders are walked again every {} instead.",
                    std::strerror(errno), minutes_text(rules.rescan_every.value_or(rules.fallback_rescan))));
    over_budget_said = true;
  }
  budget = rules.watch_budget;
  walk_all();
  // Lets files that have long been quiet go on at once, before the first poll.
  look_at_pending();
  first_walk_done = true;
  if (const auto interval = rescan_interval()) next_rescan = Clock::now() + *interval;
  while (!stopping) {
    update_idle();
    const Clock::time_point due = next_wake();
    // -1 waits without end when nothing is due, and a time already past gives 0. Rounding up
    // matters: 0.4 ms left becomes 1 ms, where 0 would make the loop spin until the time is
    // reached.
    const int wait = due == Clock::time_point::max()
                         ? -1
                         : static_cast<int>(std::clamp<long long>(
                               std::chrono::ceil<milliseconds>(due - Clock::now()).count(), 0, INT_MAX));
    // The eventfd comes first so that it is polled even without inotify, when the count passed to
    // poll leaves the second entry out.
    std::array<pollfd, 2> fds{{{wake.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}}};
    ::poll(fds.data(), inotify.ok() ? 2 : 1, wait);
    if (stopping) break;
    if ((fds[0].revents & POLLIN) != 0) {
      // Reading sets the counter back to zero; otherwise each later poll would return at once.
      std::uint64_t count = 0;
      (void)!::read(wake.get(), &count, sizeof count);
    }
    if (inotify.ok() && (fds[1].revents & POLLIN) != 0) read_events();
    const Clock::time_point now = Clock::now();
    if (now >= next_lost_look) look_for_lost();
    // A folder made since that found no watch: the whole tree is counted, said and rescanned from now on.
    if (rescan_asked.exchange(false) || now >= next_rescan || (over_budget && !over_budget_said)) {
      full_walk_due = true;
    }
    if (full_walk_due) {
      walk_all();
      const auto interval = rescan_interval();
      // Counted from the end of the walk, so a walk longer than the interval does not call for the
      // next one straight away.
      next_rescan = interval ? Clock::now() + *interval : Clock::time_point::max();
    }
    look_at_pending();
  }
}

FolderWatch::FolderWatch(WatchRules rules, Found found, Say say, IdleChanged idle_changed)
    : state_(std::make_unique<State>()) {
  state_->rules = std::move(rules);
  state_->found = std::move(found);
  state_->say = std::move(say);
  state_->idle_changed = std::move(idle_changed);
  // Started last, when the rules and callbacks are in place. The thread holds a bare pointer to
  // the state, which stays valid because the destructor joins the thread first.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

FolderWatch::~FolderWatch() { stop(); }

// May be called again: once joined, the thread is not joinable and the call returns. The flag is
// set before the write, so the woken thread is sure to see it.
void FolderWatch::stop() {
  if (!state_->thread.joinable()) return;
  state_->stopping = true;
  const std::uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  state_->thread.join();
}

void FolderWatch::rescan_now() {
  // Several calls before the thread wakes are answered by one walk, as the flag is taken and
  // cleared in one step.
  state_->rescan_asked = true;
  const std::uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
}

bool FolderWatch::idle() const { return state_->idle; }

WatchedFiles::WatchedFiles(WatchRules rules, FolderWatch::Say say, FolderWatch::IdleChanged idle_changed) {
  // The thread may hand on files before this constructor returns. That works because the members
  // the callback uses are initialised before the body runs. As it keeps `this`, the object must
  // stay where it is.
  watch_ = std::make_unique<FolderWatch>(
      std::move(rules),
      [this](const FoundVideo& video) {
        list_.add(video);
        ++handed_;
      },
      std::move(say), std::move(idle_changed));
}

WatchedFiles::~WatchedFiles() { stop(); }

// For files that come from elsewhere than the watch; they are counted in the same total.
void WatchedFiles::add(const FoundVideo& video) {
  list_.add(video);
  ++handed_;
}

void WatchedFiles::stop() {
  // The watch is joined before the list is closed, so its callback cannot add a file to a closed
  // list.
  watch_->stop();
  stopped_ = true;
  list_.close();
}

long long WatchedFiles::handed() const { return handed_; }

FileSource::Answer WatchedFiles::take(FileTurn& turn) { return list_.take(turn); }

std::optional<std::pair<long long, std::string>> WatchedFiles::peek() { return list_.peek(); }

bool WatchedFiles::ended() { return list_.ended(); }

void WatchedFiles::wait_for_file(const std::function<bool()>& stop_waiting) { list_.wait_for_file(stop_waiting); }

// Grows while files come in, so a run that asks at each file it takes shows the total known so
// far.
std::optional<long long> WatchedFiles::total() { return handed_.load(); }

bool WatchedFiles::may_still_give(const std::string& folder) {
  // A watched folder may be given new files for as long as it is watched.
  return !stopped_ || list_.may_still_give(folder);
}

}  // namespace qev
