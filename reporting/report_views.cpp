/*
 * Draws a run's logs, progress and estimates in Tk widgets, for callers on the UI thread or on
 * workers. The logging and setting calls wrap their values in an Update, and hand_over() puts it
 * into one buffer under mutex_. On the UI thread take_waiting() cuts batches from that buffer and
 * apply() draws them in the order they were handed over. A worker's update posts the first batch,
 * after which show_batch() schedules itself again until it finds the buffer empty. Two counters,
 * handed over and shown, let wait_until_shown() know when a caller's updates are on screen.
 */
#include "reporting/report_views.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "base/text.h"
#include "tk/tk_bridge.h"

namespace qev {
namespace {

// A batch of at most this much keeps the UI thread's pause short (the text
// view takes over 100,000 lines a second); the buffer holds a few batches, so
// a window slower than the encoder holds the encoder back instead of memory
// growing without end.
constexpr std::size_t kBatchUpdates = 2000;
constexpr std::size_t kBatchBytes = std::size_t{256} * 1024;
// Reaching either limit makes the buffer full: 8 × 2000 = 16,000 updates, or 8 × 256 KiB = 2 MiB
// of text.
constexpr std::size_t kMaxWaitingUpdates = 8 * kBatchUpdates;
constexpr std::size_t kMaxWaitingBytes = 8 * kBatchBytes;
// How soon the UI thread looks again when the buffer was emptied.
constexpr const char* kLookAgainMs = "5";
// How often a waiting worker checks whether the window has gone.
constexpr std::chrono::milliseconds kShutDownCheck{20};

// Procedures with constant bodies; the data reaches them only as arguments.
constexpr std::string_view kViewProcs = R"tcl(
namespace eval ::qev::views {
    variable scroll_pending

    # The views are read-only for the user but keep selection and copying:
    # the widget's own command is renamed, and the name answers every
    # subcommand except those that change the text. Toggling -state per line
    # instead would cost a full reconfiguration each time.
    proc make_read_only {w} {
        rename $w ::qev::views::writable$w
        interp alias {} $w {} ::qev::views::guard ::qev::views::writable$w
    }
    proc guard {real command args} {
        if {$command in {insert delete replace}} { return }
        return [uplevel 1 [list $real $command {*}$args]]
    }

    # Scrolling to the end costs a layout of the last lines, so it is done
    # once per redraw, not once per line. A view on a tab that is not in front
    # has no real size and is scrolled when it is shown (the <Map> binding).
    proc append {w text} {
        variable scroll_pending
        ::qev::views::writable$w insert end $text
        if {![info exists scroll_pending($w)] && [winfo viewable $w]} {
            set scroll_pending($w) 1
            after idle [list ::qev::views::scroll_to_end $w]
        }
    }
    proc scroll_to_end {w} {
        variable scroll_pending
        unset -nocomplain scroll_pending($w)
        $w see end
    }
    # The next batch once the current one is drawn.
    # A timer may outlive the view whose command it calls.
    proc call_if_there {command} {
        if {[llength [info commands $command]]} { $command }
    }
    proc after_redraw {command} {
        after idle [list after 0 [list ::qev::views::call_if_there $command]]
    }
    proc replace {w text} {
        ::qev::views::writable$w delete 1.0 end
        ::qev::views::writable$w insert end $text
    }
    proc text_page {notebook name title} {
        set page [ttk::frame $notebook.$name]
        # The view fills its tab; asking for little width and height lets the
        # window fit a laptop screen.
        text $page.text -wrap word -width 40 -height 16 -yscrollcommand [list $page.scroll set]
        ttk::scrollbar $page.scroll -orient vertical -command [list $page.text yview]
        bind $page.text <Map> {%W see end}
        pack $page.text -side left -fill both -expand 1
        pack $page.scroll -side right -fill y
        $notebook add $page -text $title
        make_read_only $page.text
        return $page.text
    }
}
)tcl";

}  // namespace

// The procedures are evaluated first because the tabs below are built with text_page. The column
// must already exist; its grid rows 1 to 4 are filled here.
ReportViews::ReportViews(TkBridge& bridge, const std::string& column) : bridge_(bridge) {
  bridge_.eval(kViewProcs);
  const std::string& c = column;
  // A Tk path names its parent, so the frames ".file_progress" and ".total" must be created before
  // the bars and labels whose paths lie inside them.
  paths_.current_file_label = c + ".current_file";
  paths_.progress = c + ".file_progress.bar";
  paths_.progress_percent_label = c + ".file_progress.percent";
  paths_.total_progress = c + ".total.bar";
  paths_.total_progress_percent_label = c + ".total.percent";
  paths_.file_estimate_label = c + ".file_progress.estimate";
  paths_.run_estimate_label = c + ".total.estimate";
  paths_.tab_control = c + ".tabs";

  bridge_.call({"ttk::label", paths_.current_file_label, "-text", std::string(kNoFileEncodingYet)});
  bridge_.call({"grid", paths_.current_file_label, "-row", "1", "-column", "0", "-sticky", "w", "-padx", "10"});

  const std::string file_row = c + ".file_progress";
  bridge_.call({"ttk::frame", file_row});
  // Only the bar's column has weight, so the bar takes up spare width and the percent label keeps
  // its own.
  bridge_.call({"grid", "columnconfigure", file_row, "0", "-weight", "1"});
  // With a maximum of 100, a percentage goes into -value as it is.
  bridge_.call({"ttk::progressbar", paths_.progress, "-orient", "horizontal", "-length", "300", "-mode", "determinate",
                "-maximum", "100"});
  bridge_.call({"grid", paths_.progress, "-row", "0", "-column", "0", "-sticky", "ew"});
  bridge_.call({"ttk::label", paths_.progress_percent_label, "-text", "0%"});
  bridge_.call({"grid", paths_.progress_percent_label, "-row", "0", "-column", "1", "-padx", "10 0"});
  // Under the bar, in the bar's own row of the column, so the column's rows stay as they are.
  bridge_.call({"ttk::label", paths_.file_estimate_label, "-text", ""});
  bridge_.call({"grid", paths_.file_estimate_label, "-row", "1", "-column", "0", "-columnspan", "2", "-sticky", "w"});
  bridge_.call({"grid", file_row, "-row", "2", "-column", "0", "-sticky", "ew", "-padx", "10"});

  const std::string total = c + ".total";
  bridge_.call({"ttk::frame", total});
  bridge_.call({"grid", "columnconfigure", total, "0", "-weight", "1"});
  bridge_.call({"ttk::label", total + ".title", "-text", "Total Progress"});
  bridge_.call({"grid", total + ".title", "-row", "0", "-column", "0", "-columnspan", "3", "-sticky", "w"});
  bridge_.call({"ttk::progressbar", paths_.total_progress, "-orient", "horizontal", "-length", "300", "-mode",
                "determinate", "-maximum", "100"});
  bridge_.call({"grid", paths_.total_progress, "-row", "1", "-column", "0", "-sticky", "ew"});
  bridge_.call({"ttk::label", paths_.total_progress_percent_label, "-text", "0%"});
  bridge_.call(
      {"grid", paths_.total_progress_percent_label, "-row", "1", "-column", "1", "-sticky", "w", "-padx", "10 0"});
  bridge_.call({"ttk::label", paths_.run_estimate_label, "-text", ""});
  bridge_.call({"grid", paths_.run_estimate_label, "-row", "2", "-column", "0", "-columnspan", "3", "-sticky", "w"});
  bridge_.call({"grid", total, "-row", "3", "-column", "0", "-sticky", "ew", "-padx", "10", "-pady", "5 0"});

  bridge_.call({"ttk::notebook", paths_.tab_control});
  // text_page returns the path of the text widget, not of the tab's frame, and by then that path
  // is already read-only. Tabs appear in the order they are added here.
  paths_.status_tab = bridge_.call({"::qev::views::text_page", paths_.tab_control, "status", "Status Log"});
  paths_.debug_tab = bridge_.call({"::qev::views::text_page", paths_.tab_control, "debug", "Debug Log"});
  paths_.history_tab = bridge_.call({"::qev::views::text_page", paths_.tab_control, "history", "History"});
  paths_.stats_tab = bridge_.call({"::qev::views::text_page", paths_.tab_control, "stats", "Progress"});
  // Added as an empty frame; nothing here puts widgets into it.
  paths_.queue_frame = paths_.tab_control + ".queue";
  bridge_.call({"ttk::frame", paths_.queue_frame});
  bridge_.call({paths_.tab_control, "add", paths_.queue_frame, "-text", "Queue"});
  bridge_.call(
      {"grid", paths_.tab_control, "-row", "4", "-column", "0", "-sticky", "nsew", "-padx", "10", "-pady", "10"});

  // The placeholders go in through the renamed command, since the guard on the plain path drops
  // every insert. For a view .c.tabs.history.text that command is
  // ::qev::views::writable.c.tabs.history.text.
  for (const auto& [view, text] :
       {std::pair{paths_.history_tab, kHistoryPlaceholder}, std::pair{paths_.stats_tab, kStatsPlaceholder}}) {
    bridge_.call({"::qev::views::writable" + view, "insert", "end", std::string(text) + "\n", "default"});
  }

  // The tab control's path is part of the name, so views built in different columns get commands
  // of their own.
  show_command_ = "::qev::views::show_batch" + paths_.tab_control;
  // The command goes with its handle, before this object; a timer that fires
  // later finds no command and does nothing.
  show_handle_ = bridge_.create_command(show_command_, [this](const std::vector<std::string>&) {
    show_batch();
    return std::string();
  });
}

// A posted batch holds its own share of this flag and tests it before touching the object, so one
// that runs after the destructor does nothing.
ReportViews::~ReportViews() { *alive_ = false; }

// On the UI thread the update joins the end of the buffer and everything is drawn at once, which
// keeps it behind older updates from workers. That path must not wait for room, because the UI
// thread is the one that makes room. A worker does wait while the buffer is full, and its update
// is dropped once the bridge has shut down.
void ReportViews::hand_over(Update update) {
  const std::size_t bytes = update.text.size() + update.run_text.size();
  if (bridge_.on_ui_thread()) {
    {
      std::lock_guard lock(mutex_);
      waiting_bytes_ += bytes;
      waiting_.push_back(std::move(update));
      ++handed_over_;
    }
    show_everything_waiting();
    return;
  }
  std::unique_lock lock(mutex_);
  // Tested before the push, so the last update let in may carry the buffer past the limit. A
  // single text larger than 2 MiB therefore still gets in instead of waiting forever.
  const auto full = [&] {
    return !waiting_.empty() && (waiting_.size() >= kMaxWaitingUpdates || waiting_bytes_ >= kMaxWaitingBytes);
  };
  while (full() && !bridge_.is_shut_down()) changed_.wait_for(lock, kShutDownCheck);
  if (bridge_.is_shut_down()) return;  // nobody would ever show it
  waiting_bytes_ += bytes;
  waiting_.push_back(std::move(update));
  ++handed_over_;
  // A post or timer is already on its way and will pick this update up, so a burst of lines costs
  // one post and not one each.
  if (batch_due_) return;
  batch_due_ = true;
  // Unlocked before posting, so that a batch starting straight away does not have to wait for this
  // thread to let go of the mutex.
  lock.unlock();
  bridge_.post([this, alive = alive_] {
    if (*alive) show_batch();
  });
}

// Takes updates from the front until a limit is reached, and at least one if there is any, so an
// oversized update cannot block the buffer. The bytes are tested before each addition: with
// updates of 200 KiB and a limit of 256 KiB, the second is still taken and the batch ends at 400
// KiB.
std::vector<ReportViews::Update> ReportViews::take_waiting(std::size_t max_updates, std::size_t max_bytes, bool& more) {
  std::vector<Update> batch;
  {
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    while (!waiting_.empty() && batch.size() < max_updates && (batch.empty() || bytes < max_bytes)) {
      bytes += waiting_.front().text.size() + waiting_.front().run_text.size();
      batch.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    waiting_bytes_ -= bytes;
    more = !waiting_.empty();
    // Cleared only when nothing was found, and under the lock hand_over() holds when it tests the
    // flag. An update arriving just before is therefore taken here, and one arriving just after
    // posts a new batch; none is left lying without either.
    if (batch.empty()) batch_due_ = false;  // the next update posts a batch
  }
  changed_.notify_all();  // room for a worker waiting on a full buffer
  return batch;
}

// Counted only after apply() has drawn the batch, so that wait_until_shown() does not return for
// updates that were merely taken out of the buffer.
void ReportViews::show(std::vector<Update>& batch) {
  apply(batch);
  {
    std::lock_guard lock(mutex_);
    shown_ += batch.size();
  }
  changed_.notify_all();
}

// Runs from a worker's post or from the Tk timer set below. An empty buffer ends the chain, and
// take_waiting() has then cleared batch_due_, so the next worker's update starts it again.
void ReportViews::show_batch() {
  bool more = false;
  std::vector<Update> batch = take_waiting(kBatchUpdates, kBatchBytes, more);
  if (batch.empty()) return;
  show(batch);
  // Still due: while the encoder keeps talking, the UI thread comes back on
  // its own instead of a post per line.
  if (more) {
    // With more waiting, the next batch comes once Tk has been idle and so has redrawn; scheduling
    // it directly would let a busy encoder starve the window.
    bridge_.call({"::qev::views::after_redraw", show_command_});
  } else {
    bridge_.call({"after", kLookAgainMs, "::qev::views::call_if_there " + show_command_});
  }
}

// UI thread only. Ignores the batch limits, so it may draw a full buffer in one go. A timer still
// pending afterwards finds whatever came since, or nothing.
void ReportViews::show_everything_waiting() {
  bool more = false;
  std::vector<Update> batch = take_waiting(SIZE_MAX, SIZE_MAX, more);
  show(batch);
}

// The UI thread cannot wait for itself, so it draws the rest and returns.
void ReportViews::wait_until_shown() {
  if (bridge_.on_ui_thread()) {
    show_everything_waiting();
    return;
  }
  std::unique_lock lock(mutex_);
  // Fixed at the call: updates handed over later do not prolong the wait. With 120 handed over and
  // 100 shown, it ends when shown_ reaches 120, or when the bridge shuts down.
  const std::uint64_t target = handed_over_;
  while (shown_ < target && !bridge_.is_shut_down()) changed_.wait_for(lock, kShutDownCheck);
}

// Draws in batch order, with two savings: neighbouring lines for one view are joined, and
// estimates that a later one in the batch replaces are skipped. Skipped and joined updates still
// count as shown, since show() adds the size of the whole batch.
void ReportViews::apply(std::vector<Update>& batch) {
  // Only the newest estimate of a batch is worth drawing.
  std::size_t last_estimate = batch.size();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].kind == Update::Kind::Estimates) last_estimate = i;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Update& update = batch[i];
    switch (update.kind) {
      case Update::Kind::Append: {
        // A run of lines for one view is one insert: one layout, one scroll.
        std::string text = std::move(update.text);
        // Only direct neighbours are joined, and ++i moves the outer loop past them. Status,
        // status, debug, status thus becomes three inserts. Views are compared by pointer, which
        // works because each append points at a member of paths_.
        while (i + 1 < batch.size() && batch[i + 1].kind == Update::Kind::Append && batch[i + 1].view == update.view) {
          text += batch[++i].text;
        }
        bridge_.call({"::qev::views::append", *update.view, text});
        break;
      }
      case Update::Kind::CurrentFile:
        bridge_.call({paths_.current_file_label, "configure", "-text", update.text});
        break;
      case Update::Kind::FileProgress:
        bridge_.call({paths_.progress, "configure", "-value", fmt::format("{}", update.number)});
        // An empty text means the number is the label, with one decimal: 42.5 gives "42.5%". A
        // given text replaces it while the bar still follows the number.
        bridge_.call({paths_.progress_percent_label, "configure", "-text",
                      update.text.empty() ? fmt::format("{:.1f}%", update.number) : update.text});
        break;
      case Update::Kind::TotalProgress: {
        // The number began as an int in set_total_progress(), so the cast loses nothing.
        const int percent = static_cast<int>(update.number);
        bridge_.call({paths_.total_progress, "configure", "-value", std::to_string(percent)});
        bridge_.call({paths_.total_progress_percent_label, "configure", "-text", fmt::format("{}%", percent)});
        break;
      }
      case Update::Kind::Statistics:
        // The whole page is replaced, so the text must be complete each time; this also removes
        // the placeholder.
        bridge_.call({"::qev::views::replace", paths_.stats_tab, update.text});
        break;
      case Update::Kind::Estimates:
        if (i != last_estimate) break;
        bridge_.call({paths_.file_estimate_label, "configure", "-text", update.text});
        bridge_.call({paths_.run_estimate_label, "configure", "-text", update.run_text});
        break;
    }
  }
}

namespace {

std::string line_of(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  return line;
}

}  // namespace

void ReportViews::log(std::string_view message) {
  // A file name's newline or tab must not break or shift a status line:
  // escaped as qev_batch writes them ("\n", "\t").
  hand_over({Update::Kind::Append, &paths_.status_tab, line_of(printable_text(message))});
}

// Unlike log(), the message keeps its newlines and tabs, so one call may fill several lines of the
// view.
void ReportViews::debug(std::string_view message) {
  hand_over({Update::Kind::Append, &paths_.debug_tab, line_of(message)});
}

void ReportViews::set_current_file(std::string_view text) {
  // The text is copied because the update may be drawn long after the caller's view of it has
  // ended.
  hand_over({Update::Kind::CurrentFile, nullptr, std::string(text)});
}

void ReportViews::set_file_progress(double percent) { hand_over({Update::Kind::FileProgress, nullptr, {}, percent}); }

// Passes its own label, so a reset reads "0%" where set_file_progress(0) would read "0.0%".
void ReportViews::reset_file_progress() { hand_over({Update::Kind::FileProgress, nullptr, "0%", 0.0}); }

void ReportViews::set_estimates(std::string_view file_line, std::string_view run_line) {
  // Both lines travel in one update, so the file's and the run's estimates change together.
  hand_over({Update::Kind::Estimates, nullptr, std::string(file_line), 0.0, std::string(run_line)});
}

void ReportViews::set_total_progress(int percent) {
  hand_over({Update::Kind::TotalProgress, nullptr, {}, static_cast<double>(percent)});
}

void ReportViews::append_history(std::string_view text) {
  // No newline is added here, so the caller's text must bring its own line ends.
  hand_over({Update::Kind::Append, &paths_.history_tab, std::string(text)});
}

void ReportViews::set_statistics(std::string_view text) {
  hand_over({Update::Kind::Statistics, nullptr, std::string(text)});
}

}  // namespace qev
