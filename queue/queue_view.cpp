#include "queue/queue_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include "engine/discovery.h"
#include "engine/media_probe.h"
#include "engine/text.h"
#include "reporting/reporter.h"
#include "ui/tk_bridge.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

// Procedures with constant bodies; the data reaches them only as arguments.
constexpr std::string_view kQueueProcs = R"tcl(
namespace eval ::qev::queue {
    # Rows travel as flat lists of nine words each:
    #   id text folder status attempts dest output details last
    # where `last` is the item row's tags, or for update_rows whether the
    # item carries the "retry" tag (its stripe comes from where the row is).
    proc stripe {position retry} {
        set tags [expr {$position % 2 == 0 ? "evenrow" : "oddrow"}]
        if {$retry} { lappend tags retry }
        return $tags
    }
    proc insert_rows {tv args} {
        foreach {id text folder status attempts dest output details tags} $args {
            $tv insert {} end -id $id -text $text -values [list $folder $status $attempts $dest $output] -tags $tags
            $tv insert $id end -id $id-details -text Details -values [list {} {} {} {} $details] -tags details
        }
    }
    proc clear {tv} { $tv delete [$tv children {}] }
    proc update_rows {tv args} {
        # One walk of the rows instead of a search per row.
        set many [expr {[llength $args] > 9}]
        if {$many} {
            set i 0
            foreach row [$tv children {}] { set position($row) $i; incr i }
        }
        foreach {id text folder status attempts dest output details retry} $args {
            if {[$tv exists $id]} {
                set p [expr {$many ? $position($id) : [$tv index $id]}]
                $tv item $id -text $text -values [list $folder $status $attempts $dest $output] -tags [stripe $p $retry]
            }
            if {[$tv exists $id-details]} {
                $tv item $id-details -values [list {} {} {} {} $details]
            }
        }
    }
    # Every item row by its position; a row that had "retry" keeps it.
    proc restripe {tv} {
        set i 0
        foreach id [$tv children {}] {
            $tv item $id -tags [stripe $i [expr {"retry" in [$tv item $id -tags]}]]
            incr i
        }
    }
    proc tag_row {tv id retry} {
        if {[$tv exists $id]} { $tv item $id -tags [stripe [$tv index $id] $retry] }
    }
    proc toggle {tv y} {
        set row [$tv identify row 0 $y]
        if {$row eq {} || [string match *-details $row]} { return }
        $tv item $row -open [expr {![$tv item $row -open]}]
    }
    # Returns how many item rows it deleted.
    proc remove {tv args} {
        set removed 0
        foreach id $args {
            if {[$tv exists $id]} { $tv delete [list $id]; incr removed }
        }
        return $removed
    }
}
)tcl";

std::string row_id(const QueueItem& item) { return std::to_string(item.id); }

// The folder part of a path as the user gave it ("" for a bare name).
std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

bool wears_retry_tag(const QueueItem& item) { return item.attempts > 1 || item.status == QueueStatus::Failed; }

std::string stripe_tags(size_t position, const QueueItem& item) {
  std::string tags = position % 2 == 0 ? "evenrow" : "oddrow";
  if (wears_retry_tag(item)) tags += " retry";
  return tags;
}

// Appends the nine words of an item's rows, in the order the procs take them.
void append_row_words(std::vector<std::string>& words, const QueueItem& item, std::string last) {
  words.push_back(row_id(item));
  words.push_back(name_of(item.src_path));
  words.push_back(folder_of(item.src_path));
  words.emplace_back(status_text(item.status));
  words.push_back(std::to_string(item.attempts));
  words.push_back(item.dest_folder);
  words.push_back(item.output_path.value_or(""));
  words.push_back(_format_details_text(item));
  words.push_back(std::move(last));
}

// A button of the tab: its label, its command's name, its place and action.
struct Button {
  const char* label;
  const char* command;
  int row;
  int column;
  const char* sticky;
  const char* padx;
  void (QueueView::*action)();
};

constexpr Button kButtons[] = {
    {"Add Files…", "::qev::queue_add_files", 1, 0, "w", "10", &QueueView::queue_add_files},
    {"Add Folder…", "::qev::queue_add_folder", 1, 1, "w", "5", &QueueView::queue_add_folder},
    {"Remove", "::qev::queue_remove_selected", 1, 2, "w", "5", &QueueView::queue_remove_selected},
    {"Move Up", "::qev::queue_move_up", 1, 3, "w", "5", &QueueView::queue_move_up},
    {"Move Down", "::qev::queue_move_down", 1, 4, "w", "5", &QueueView::queue_move_down},
    {"Set Dest…", "::qev::queue_set_dest_selected", 1, 6, "e", "10", &QueueView::queue_set_dest_selected},
    {"Retry Failed", "::qev::queue_retry_failed", 2, 0, "w", "10", &QueueView::queue_retry_failed},
    {"Start Queue", "::qev::start_queue_thread", 2, 1, "w", "5", nullptr},
    {"Clear Queue", "::qev::queue_clear", 2, 2, "w", "5", &QueueView::queue_clear},
    {"Sync Plan from UI", "::qev::queue_sync_plan_selected", 2, 3, "w", "5", &QueueView::queue_sync_plan_selected},
};

constexpr const char* kToggleCommand = "::qev::queue_toggle_open";

}  // namespace

QueueView::QueueView(TkBridge& bridge, const std::string& page, Needs needs)
    : bridge_(bridge), needs_(std::move(needs)), page_(page), tree_(page + ".box.tree") {
  bridge_.eval(kQueueProcs);
  bridge_.call({"ttk::frame", page_ + ".box"});
  bridge_.call({"ttk::treeview", tree_, "-columns", "folder status attempts dest output", "-show", "tree headings",
                "-height", "10", "-selectmode", "extended"});
  const struct {
    const char* column;
    const char* heading;
    const char* width;
    const char* anchor;
  } columns[] = {{"#0", "File", "240", "w"},           {"folder", "Folder", "220", "w"},
                 {"status", "Status", "90", "center"}, {"attempts", "Attempts", "80", "center"},
                 {"dest", "Dest Folder", "240", "w"},  {"output", "Output Path", "260", "w"}};
  for (const auto& c : columns) {
    bridge_.call({tree_, "heading", c.column, "-text", c.heading});
    bridge_.call({tree_, "column", c.column, "-width", c.width, "-anchor", c.anchor});
  }
  // The columns add up to more than a laptop screen leaves the tab, so they
  // keep their widths and the tree scrolls sideways; the box asks for little
  // width and takes whatever the window gives it.
  for (const auto& c : columns) bridge_.call({tree_, "column", c.column, "-stretch", "0"});
  const std::string box = page_ + ".box";
  const std::string bar = box + ".xbar";
  bridge_.call({"ttk::scrollbar", bar, "-orient", "horizontal", "-command", tree_ + " xview"});
  bridge_.call({tree_, "configure", "-xscrollcommand", bar + " set"});
  bridge_.call({"grid", tree_, "-row", "0", "-column", "0", "-sticky", "nsew"});
  bridge_.call({"grid", bar, "-row", "1", "-column", "0", "-sticky", "ew"});
  bridge_.call({"grid", "rowconfigure", box, "0", "-weight", "1"});
  bridge_.call({"grid", "columnconfigure", box, "0", "-weight", "1"});
  bridge_.call({"grid", "propagate", box, "0"});
  bridge_.call({box, "configure", "-width", "520", "-height",
                std::to_string(std::stoi(bridge_.call({"winfo", "reqheight", tree_})) +
                               std::stoi(bridge_.call({"winfo", "reqheight", bar})))});
  bridge_.call({"grid", box, "-row", "0", "-column", "0", "-columnspan", "8", "-sticky", "nsew", "-padx", "10", "-pady",
                "10 5"});
  bridge_.call({"grid", "rowconfigure", page_, "0", "-weight", "1"});
  bridge_.call({"grid", "columnconfigure", page_, "0", "-weight", "1"});
  bridge_.create_command(kToggleCommand, [this](const std::vector<std::string>& args) {
    if (args.size() == 2) _toggle_open(std::stoi(args[1]));
    return std::string();
  });
  bridge_.call({"bind", tree_, "<Double-1>", std::string(kToggleCommand) + " %y"});

  for (const Button& b : kButtons) {
    const std::string path = fmt::format("{}.b{}{}", page_, b.row, b.column);
    bridge_.create_command(b.command, [this, action = b.action](const std::vector<std::string>&) {
      if (action != nullptr) {
        (this->*action)();
      } else {
        needs_.start_queue();
      }
      return std::string();
    });
    // Natural widths, not the theme's minimum: ten buttons share the tab.
    bridge_.call({"ttk::button", path, "-text", b.label, "-command", b.command, "-width", "0"});
    bridge_.call({"grid", path, "-row", std::to_string(b.row), "-column", std::to_string(b.column), "-sticky", b.sticky,
                  "-padx", b.padx, "-pady", "5"});
  }
  const std::string retries = page_ + ".retries";
  bridge_.call({"ttk::frame", retries});
  bridge_.call({"ttk::label", retries + ".label", "-text", "Max retries:"});
  bridge_.call({"ttk::spinbox", retries + ".spin", "-from", "0", "-to", "10", "-width", "3", "-textvariable",
                TkBridge::setting_variable("max_retries")});
  bridge_.call({"pack", retries + ".label", "-side", "left"});
  bridge_.call({"pack", retries + ".spin", "-side", "left", "-padx", "4 0"});
  bridge_.call({"grid", retries, "-row", "1", "-column", "5", "-sticky", "e", "-padx", "10", "-pady", "0"});

  probe_thread_ = std::thread([this] { probe_worker(); });
}

QueueView::~QueueView() {
  {
    std::lock_guard lock(probe_mutex_);
    probe_stop_ = true;
    probe_waiting_.clear();
  }
  probe_cancel_ = true;
  probe_wake_.notify_all();
  probe_thread_.join();
  *alive_ = false;
  for (const Button& b : kButtons) bridge_.eval(std::string("catch {rename ") + b.command + " {}}");
  bridge_.eval(std::string("catch {rename ") + kToggleCommand + " {}}");
}

// ---------------------------------------------------------------------------
// Row operations

void QueueView::_tv_insert_item(const QueueItem& item) { insert_items({item}); }

void QueueView::insert_items(const std::vector<QueueItem>& items) {
  std::vector<std::string> words{"::qev::queue::insert_rows", tree_};
  words.reserve(2 + 9 * items.size());
  // Rows go in at the end, so each one's position is the count before it.
  size_t position = item_rows_;
  for (const QueueItem& item : items) append_row_words(words, item, stripe_tags(position++, item));
  bridge_.call(words);
  item_rows_ = position;
}

void QueueView::_tv_update_item(const QueueItem& item) { update_items({item}); }

void QueueView::update_items(const std::vector<QueueItem>& items) {
  if (items.empty()) return;
  std::vector<std::string> words{"::qev::queue::update_rows", tree_};
  words.reserve(2 + 9 * items.size());
  for (const QueueItem& item : items) append_row_words(words, item, wears_retry_tag(item) ? "1" : "0");
  bridge_.run_on_ui([&] { bridge_.call(words); });
}

void QueueView::_tv_refresh_all() {
  bridge_.call({"::qev::queue::clear", tree_});
  item_rows_ = 0;
  insert_items(needs_.queue.items());
}

void QueueView::_apply_row_tags(const std::string& id, const QueueItem& item) {
  bridge_.call({"::qev::queue::tag_row", tree_, id, wears_retry_tag(item) ? "1" : "0"});
}

void QueueView::fit_buttons(bool narrow) {
  // "Max retries:" and "Set Dest…" close row 1 on a wide screen; on a narrow
  // one they open a row of their own, which is what lets the tab fit a laptop.
  const std::string retries = page_ + ".retries";
  const std::string set_dest = page_ + ".b16";
  if (narrow) {
    bridge_.call({"grid", retries, "-row", "3", "-column", "0", "-columnspan", "2", "-sticky", "w", "-padx", "10",
                  "-pady", "0 5"});
    bridge_.call({"grid", set_dest, "-row", "3", "-column", "2", "-columnspan", "2", "-sticky", "w", "-padx", "5",
                  "-pady", "0 5"});
  } else {
    bridge_.call({"grid", retries, "-row", "1", "-column", "5", "-columnspan", "1", "-sticky", "e", "-padx", "10",
                  "-pady", "0"});
    bridge_.call({"grid", set_dest, "-row", "1", "-column", "6", "-columnspan", "1", "-sticky", "e", "-padx", "10",
                  "-pady", "5"});
  }
}

void QueueView::restripe_rows() { bridge_.call({"::qev::queue::restripe", tree_}); }

void QueueView::_toggle_open(int y) { bridge_.call({"::qev::queue::toggle", tree_, std::to_string(y)}); }

std::vector<long long> QueueView::selected_ids() const {
  // A selected details row stands for its item; each item counts once.
  std::vector<long long> ids;
  for (const std::string& row : bridge_.call_list({tree_, "selection"})) {
    const long long id = std::stoll(row.substr(0, row.find('-')));
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

// ---------------------------------------------------------------------------
// Actions

std::vector<std::pair<long long, std::string>> QueueView::add_rows(const std::vector<std::string>& paths,
                                                                   const std::string& dest) {
  const std::vector<QueueItem> added = needs_.queue.add_files(paths, dest, take_plan_snapshot(needs_.settings));
  std::vector<std::pair<long long, std::string>> added_ids;
  for (const QueueItem& item : added) added_ids.emplace_back(item.id, item.src_path);
  insert_items(added);
  return added_ids;
}

void QueueView::add_and_probe(const std::vector<std::string>& paths, const std::string& dest) {
  const auto to_probe = add_rows(paths, dest);
  {
    std::lock_guard lock(probe_mutex_);
    probe_waiting_.insert(probe_waiting_.end(), to_probe.begin(), to_probe.end());
  }
  probe_wake_.notify_all();
}

void QueueView::queue_add_files() {
  const std::vector<std::string> chosen =
      bridge_.call_list({"tk_getOpenFileName", "-multiple", "1", "-title", "Select videos", "-filetypes",
                         "{{Video files} {*.mp4 *.mkv *.webm *.mov *.avi *.flv}} {{All files} *.*}"});
  if (chosen.empty()) return;
  std::vector<std::string> videos;
  std::copy_if(chosen.begin(), chosen.end(), std::back_inserter(videos),
               [](const std::string& path) { return is_video(path); });
  add_and_probe(videos, std::string(strip_blanks(needs_.settings.dest_folder.get())));
}

void QueueView::queue_add_folder() {
  const std::string folder = bridge_.call({"tk_chooseDirectory", "-title", "Select folder containing videos"});
  if (folder.empty()) return;
  const auto folder_words = parse_word_list(needs_.settings.skip_folder_words.get(), true);
  const auto file_words = parse_word_list(needs_.settings.skip_file_words.get(), true);
  if (const auto word = whole_path_skip_word(folder, folder_words)) {
    needs_.reporter.log(
        fmt::format("⚠️ Folder matches the skip rule \"{}\": no file under it will be added.", *word));
  }
  std::vector<std::string> paths;
  for (const FoundVideo& found : discover_videos(folder, folder_words, file_words)) {
    paths.push_back(join_path(found.folder(), found.name));
  }
  add_and_probe(paths, std::string(strip_blanks(needs_.settings.dest_folder.get())));
  needs_.reporter.log(fmt::format("➕ Added {} file(s) from folder.", paths.size()));
}

void QueueView::queue_remove_selected() {
  const std::vector<long long> ids = selected_ids();
  if (ids.empty()) return;
  needs_.queue.remove_ids(ids);
  std::vector<std::string> words{"::qev::queue::remove", tree_};
  for (const long long id : ids) words.push_back(std::to_string(id));
  item_rows_ -= std::stoul(bridge_.call(words));
}

void QueueView::queue_move_up() {
  const std::vector<long long> ids = selected_ids();
  if (ids.empty()) return;
  needs_.queue.move_up(ids);
  _tv_refresh_all();
}

void QueueView::queue_move_down() {
  const std::vector<long long> ids = selected_ids();
  if (ids.empty()) return;
  needs_.queue.move_down(ids);
  _tv_refresh_all();
}

void QueueView::queue_set_dest_selected() {
  const std::vector<long long> ids = selected_ids();
  if (ids.empty()) {
    needs_.reporter.log("⚠️ Select item(s) first.");
    return;
  }
  const std::string dest = bridge_.call({"tk_chooseDirectory", "-title", "Choose destination folder for selected"});
  if (dest.empty()) return;
  for (const long long id : ids) {
    needs_.queue.update(id, [&](QueueItem& item) { item.dest_folder = dest; });
    if (const auto item = needs_.queue.find(id)) _tv_update_item(*item);
  }
  needs_.reporter.log(fmt::format("📁 Updated destination for {} item(s).", ids.size()));
}

void QueueView::queue_retry_failed() {
  needs_.queue.retry_failed();
  update_items(needs_.queue.items());
  needs_.reporter.log("🔁 Failed items marked as pending.");
}

void QueueView::queue_clear() {
  needs_.queue.clear();
  {
    std::lock_guard lock(probe_mutex_);
    probe_waiting_.clear();
  }
  _tv_refresh_all();
  needs_.reporter.log("🧼 Queue cleared.");
}

void QueueView::queue_sync_plan_selected() {
  const PlanSnapshot plan = take_plan_snapshot(needs_.settings);
  const std::vector<long long> ids = selected_ids();
  for (const long long id : ids) {
    needs_.queue.update(id, [&](QueueItem& item) { item.plan_info = plan; });
    if (const auto item = needs_.queue.find(id)) _tv_update_item(*item);
  }
  needs_.reporter.log(fmt::format("🔄 Plan synced to {} item(s).", ids.size()));
}

// ---------------------------------------------------------------------------
// Quick probes, in order, on one background worker

// The probe's debug lines reach the log without waiting for the UI thread,
// which may be waiting for this worker to end.
class QueueView::PostingReporter final : public Reporter {
 public:
  PostingReporter(TkBridge& bridge, Reporter& target, std::shared_ptr<bool> alive)
      : bridge_(bridge), target_(target), alive_(std::move(alive)) {}
  void log(std::string_view m) override { post(m, &Reporter::log); }
  void debug(std::string_view m) override { post(m, &Reporter::debug); }
  void set_current_file(std::string_view) override {}
  void set_file_progress(double) override {}
  void set_total_progress(int) override {}
  void append_history(std::string_view) override {}
  void set_statistics(std::string_view) override {}

 private:
  void post(std::string_view m, void (Reporter::*write)(std::string_view)) {
    bridge_.post([this_target = &target_, alive = alive_, text = std::string(m), write] {
      if (*alive) (this_target->*write)(text);
    });
  }
  TkBridge& bridge_;
  Reporter& target_;
  std::shared_ptr<bool> alive_;
};

void QueueView::probe_worker() {
  PostingReporter reporter(bridge_, needs_.reporter, alive_);
  const MediaProbe probe(needs_.ffprobe_path, reporter, &probe_cancel_);
  while (true) {
    std::pair<long long, std::string> next;
    {
      std::unique_lock lock(probe_mutex_);
      probe_busy_ = false;
      probe_done_.notify_all();
      probe_wake_.wait(lock, [&] { return probe_stop_ || !probe_waiting_.empty(); });
      if (probe_stop_) return;
      next = probe_waiting_.front();
      probe_waiting_.pop_front();
      probe_busy_ = true;
    }
    const SourceSummary summary = probe._probe_quick(next.second);
    // An item removed or a queue cleared meanwhile simply finds no item.
    bridge_.post([this, alive = alive_, id = next.first, summary] {
      if (!*alive) return;
      if (needs_.queue.update(id, [&](QueueItem& item) { item.src_info = summary; })) {
        if (const auto item = needs_.queue.find(id)) _tv_update_item(*item);
      }
    });
  }
}

void QueueView::wait_for_probes() {
  {
    std::unique_lock lock(probe_mutex_);
    probe_done_.wait(lock, [&] { return probe_waiting_.empty() && !probe_busy_; });
  }
  // Their results were posted to this thread.
  bridge_.process_pending_events();
}

}  // namespace qev
