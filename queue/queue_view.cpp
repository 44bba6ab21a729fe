/*
 * Mirrors a queue of encode items in a Ttk tree and turns button presses, double clicks and drops
 * into changes of that queue. An action changes the queue first; the rows are then built from what
 * the queue holds, flattened to nine words per item and passed in blocks to Tcl procs that insert,
 * reset or retag them. Item positions decide the stripes, so item_rows_ (rows in the tree) and
 * stripes_hold_ (tags agree with positions) must follow each change of the rows. sent_details_
 * remembers which details text the Tcl side holds, so that a repeated text need not be sent again.
 * Progress and single-item updates are handed to the UI thread through the bridge.
 */
#include "queue/queue_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/dropped_paths.h"
#include "base/text.h"
#include "engine/probe/discovery.h"
#include "reporting/reporter.h"
#include "tk/file_drops.h"
#include "tk/tk_bridge.h"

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
    #
    # Most items share their details text. An empty details word (never a
    # real text) stands for the text of the row before, sent to this tree in
    # this call or an earlier one: the text crosses over once, and every
    # details row that shows it shares one list of values. update_rows, for
    # one item from any thread, always carries its text and leaves the one
    # held as it is.
    variable details
    #
    # A details row holds its text only once its item row has been opened:
    # a hundred thousand texts, most of them different (each file its own
    # bitrate), would cost the tree more than every other value it holds.
    # Until then every details row shares one list of empty values, and the
    # text is asked for (fill_details) when the row opens.
    variable closed_details [list {} {} {} {} {}]
    proc details_values {tv id text} {
        variable closed_details
        if {[$tv item $id -open]} { return [list {} {} {} {} $text] }
        return $closed_details
    }
    proc fill_details {tv id} {
        if {$id eq {} || [string match *-details $id] || ![$tv exists $id-details]} { return }
        $tv item $id-details -values [list {} {} {} {} [::qev::queue_details_of $id]]
    }
    proc empty_details {tv id} {
        variable closed_details
        if {$id eq {} || [string match *-details $id] || ![$tv exists $id-details]} { return }
        $tv item $id-details -values $closed_details
    }
    # A row the user opens or closes (its indicator, the keyboard) has the focus then.
    proc opened {tv} { fill_details $tv [$tv focus] }
    proc closed {tv} { empty_details $tv [$tv focus] }
    #
    # A tree holds each row's values and tags as it is given them: words sent
    # anew for every row of a hundred thousand cost the tree twice what the
    # rows themselves do. Rows showing the same values (the items of one
    # folder, before a run) share the list of the row before, and every row
    # one word for each set of tags.
    variable values
    variable tag_words
    proc shared_values {tv folder status attempts dest output} {
        variable values
        if {[info exists values($tv)]} {
            lassign $values($tv) f s a d o
            if {$f eq $folder && $s eq $status && $a eq $attempts && $d eq $dest && $o eq $output} {
                return $values($tv)
            }
        }
        return [set values($tv) [list $folder $status $attempts $dest $output]]
    }
    proc shared_tags {tags} {
        variable tag_words
        if {![info exists tag_words($tags)]} { set tag_words($tags) $tags }
        return $tag_words($tags)
    }
    proc stripe {position retry} {
        set tags [expr {$position % 2 == 0 ? "evenrow" : "oddrow"}]
        if {$retry} { append tags " retry" }
        return [shared_tags $tags]
    }
    # The same as shared_values and shared_tags row by row, spared two calls
    # per row: a restore inserts a hundred thousand.
    proc insert_rows {tv args} {
        variable details
        variable values
        variable tag_words
        variable closed_details
        # No folder holds a NUL: the first row makes a list when none is held.
        set held [expr {[info exists values($tv)] ? $values($tv) : [lrepeat 5 \0]}]
        lassign $held f s a d o
        foreach {id text folder status attempts dest output text_of_details tags} $args {
            if {$text_of_details ne {}} { set details($tv) [list {} {} {} {} $text_of_details] }
            if {$folder ne $f || $status ne $s || $attempts ne $a || $dest ne $d || $output ne $o} {
                set held [set values($tv) [list $folder $status $attempts $dest $output]]
                lassign $held f s a d o
            }
            if {![info exists tag_words($tags)]} { set tag_words($tags) $tags }
            $tv insert {} end -id $id -text $text -values $held -tags $tag_words($tags)
            $tv insert $id end -id $id-details -text Details -values $closed_details -tags details
        }
    }
    # The same for one row, as a prefill adds them, spared the list of arguments.
    proc insert_row {tv id text folder status attempts dest output text_of_details tags} {
        variable details
        variable closed_details
        if {$text_of_details ne {}} { set details($tv) [list {} {} {} {} $text_of_details] }
        $tv insert {} end -id $id -text $text -values [shared_values $tv $folder $status $attempts $dest $output] \
            -tags [shared_tags $tags]
        $tv insert $id end -id $id-details -text Details -values $closed_details -tags details
    }
    proc clear {tv} { $tv delete [$tv children {}] }
    # The percent of an item while several encode at once; a row that is no
    # longer running keeps the status it has been given since.
    proc show_percent {tv id text} {
        if {[$tv exists $id] && [string match running* [$tv set $id status]]} { $tv set $id status $text }
    }
    # `kept` 1: every row is striped by where it stands, so a row keeps its
    # stripe; finding where it stands walks the rows before it, which costs
    # the last of a hundred thousand a fifth of its redraw.
    proc update_rows {tv kept args} {
        foreach {id text folder status attempts dest output text_of_details retry} $args {
            if {[$tv exists $id]} {
                set position [expr {$kept ? "oddrow" in [$tv item $id -tags] : [$tv index $id]}]
                $tv item $id -text $text -values [list $folder $status $attempts $dest $output] \
                    -tags [stripe $position $retry]
            }
            if {[$tv exists $id-details]} {
                $tv item $id-details -values [details_values $tv $id $text_of_details]
            }
        }
    }
    # Rows whose tags the caller worked out from where they stand; a row
    # without its details row keeps going.
    proc set_rows {tv args} {
        variable details
        foreach {id text folder status attempts dest output text_of_details tags} $args {
            if {$text_of_details ne {}} { set details($tv) [list {} {} {} {} $text_of_details] }
            $tv item $id -text $text -values [shared_values $tv $folder $status $attempts $dest $output] \
                -tags [shared_tags $tags]
            catch {$tv item $id-details -values [details_values $tv $id [lindex $details($tv) 4]]}
        }
    }
    # Leaves the rows as fresh rows would be: nothing selected, no focus.
    proc unselect {tv} {
        $tv selection set {}
        $tv focus {}
    }
    # Puts the item rows, as many as the ids given, in this order and
    # unselects them. Returns 0, changing nothing, when an id has no row.
    proc arrange {tv args} {
        if {[catch {$tv children {} $args}]} { return 0 }
        unselect $tv
        return 1
    }
    # Gives existing rows what insert_rows would, closed; 0 when a details
    # row is missing. A details row keeps its text and tags, which nothing
    # changes, and its open state, which a row without rows under it does
    # not show.
    proc reset_rows {tv args} {
        variable details
        variable closed_details
        if {[catch {
            foreach {id text folder status attempts dest output text_of_details tags} $args {
                if {$text_of_details ne {}} { set details($tv) [list {} {} {} {} $text_of_details] }
                $tv item $id -text $text -values [shared_values $tv $folder $status $attempts $dest $output] \
                    -tags [shared_tags $tags] -open 0
                $tv item $id-details -values $closed_details
            }
        }]} { return 0 }
        return 1
    }
    # Item rows as pairs of id and tags: those tags, and closed.
    proc tag_and_close_rows {tv args} {
        foreach {id tags} $args { $tv item $id -tags [shared_tags $tags] -open 0 }
    }
    # The same, leaving them open or closed.
    proc tag_rows {tv args} {
        foreach {id tags} $args { $tv item $id -tags [shared_tags $tags] }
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
        if {[$tv item $row -open]} {
            $tv item $row -open 0
            empty_details $tv $row
        } else {
            fill_details $tv $row
            $tv item $row -open 1
        }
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

// How the tree fits the tab; constant text, the tree and the texts to fit come as arguments.
constexpr std::string_view kQueueLayoutProcs = R"tcl(
namespace eval ::qev::queue::layout {
    variable paths {#0 folder dest output}
    # The sideways bar shows only while the columns are wider than the tree,
    # so that otherwise its height goes to the rows.
    proc xbar {bar first last} {
        $bar set $first $last
        if {$first <= 0 && $last >= 1} { grid remove $bar } else { grid $bar }
    }
    proc font_of {style fallback} {
        set font [ttk::style lookup $style -font]
        return [expr {$font eq {} ? $fallback : $font}]
    }
    # Status and Attempts keep the width of their heading or of the widest
    # text they show; the path columns never get narrower than their
    # heading or a few characters, and share whatever width is left.
    proc fit_columns {tv args} {
        variable paths
        set heading_font [font_of Treeview.Heading TkHeadingFont]
        set font [font_of Treeview TkDefaultFont]
        # Rows as tall as the text and a little air, rather than the themes'
        # 24 pixels: on a laptop's screen that is what gives the tab its tenth row.
        ttk::style configure Queue.Treeview -rowheight [expr {[font metrics $font -linespace] + 4}]
        $tv configure -style Queue.Treeview
        # The heading's border and padding, and some air either side.
        set room [expr {10 + [font measure $font 0]}]
        set widest [font measure $heading_font [$tv heading status -text]]
        foreach text $args { set widest [expr {max($widest, [font measure $font $text])}] }
        $tv column status -width [expr {$widest + $room}] -minwidth [expr {$widest + $room}] -stretch 0
        set attempts [expr {max([font measure $heading_font [$tv heading attempts -text]], [font measure $font 00])}]
        $tv column attempts -width [expr {$attempts + $room}] -minwidth [expr {$attempts + $room}] -stretch 0
        set least [expr {8 * [font measure $font 0]}]
        foreach column $paths {
            set w [expr {max($least, [font measure $heading_font [$tv heading $column -text]] + $room)}]
            $tv column $column -width $w -minwidth $w -stretch 1
        }
        bind $tv <Configure> [list ::qev::queue::layout::share %W %w]
    }
    # Gives the path columns equal parts of what the narrow columns leave of
    # the tree's width, none less than its least; what that leaves over
    # scrolls sideways.
    proc share {tv width} {
        variable paths
        set left [expr {$width - 4 - [$tv column status -width] - [$tv column attempts -width]}]
        set open $paths
        # Columns whose least is more than an equal part take their least first.
        while {[llength $open] > 0} {
            set part [expr {max(0, $left) / [llength $open]}]
            set fixed {}
            foreach column $open {
                if {[$tv column $column -minwidth] > $part} { lappend fixed $column }
            }
            if {[llength $fixed] == 0} { break }
            foreach column $fixed {
                $tv column $column -width [$tv column $column -minwidth]
                incr left -[$tv column $column -minwidth]
                set open [lsearch -all -inline -not -exact $open $column]
            }
        }
        if {[llength $open] == 0} { return }
        set part [expr {$left / [llength $open]}]
        set extra [expr {$left - $part * [llength $open]}]
        foreach column $open {
            $tv column $column -width [expr {$part + ($column eq [lindex $open end] ? $extra : 0)}]
        }
    }
}
)tcl";

// The decimal id names the item's row in the tree, and the procs name the row under it by adding
// "-details": item 42 owns rows "42" and "42-details". selected_ids parses the number back out of
// either form.
std::string row_id(const QueueItem& item) { return std::to_string(item.id); }

// The folder part of a path as the user gave it ("" for a bare name).
std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // Only '/' separates here. A path without one has no folder to show, so its cell stays blank.
  if (slash == std::string::npos) return "";
  // For "/a.mkv" the slash is at 0 and substr(0, 0) would give "", the answer for a bare name; the
  // root is therefore returned by itself. "/v/a.mkv" gives "/v".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Without a slash find_last_of returns npos, and npos + 1 wraps round to 0, so a bare name comes
// back whole. A path that ends in a slash gives "".
std::string name_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// A first failure counts through its status even with attempts at 1. Once attempts has passed 1
// the item wears the tag whatever its status is, a finished one included.
bool wears_retry_tag(const QueueItem& item) { return item.attempts > 1 || item.status == QueueStatus::Failed; }

// Builds the same words as the Tcl proc stripe, and the two have to agree: update_rows there looks
// for "oddrow" among a row's tags, and restripe looks for "retry". A failed item at position 3
// gets "oddrow retry", a fresh one at position 0 gets "evenrow".
std::string stripe_tags(size_t position, const QueueItem& item) {
  std::string tags = position % 2 == 0 ? "evenrow" : "oddrow";
  if (wears_retry_tag(item)) tags += " retry";
  return tags;
}

// Appends the nine words of an item's rows, in the order the procs take them.
void append_row_words(std::vector<std::string>& words, const QueueItem& item, std::string details, std::string last) {
  // The Tcl side takes these words by position, nine at a time, in its foreach lists. A word
  // added, dropped or moved here shifts every row after it, so the lists of insert_row,
  // insert_rows, set_rows, reset_rows and update_rows must change together with this function.
  words.push_back(row_id(item));
  words.push_back(name_of(item.src_path));
  words.push_back(folder_of(item.src_path));
  words.emplace_back(status_text(item.status));
  words.push_back(std::to_string(item.attempts));
  words.push_back(item.dest_folder);
  // An item without an output path still needs its word, or the next ones would slip into the
  // wrong columns.
  words.push_back(item.output_path.value_or(""));
  words.push_back(std::move(details));
  words.push_back(std::move(last));
}

// Rows reach the interpreter in blocks of this many, one call per block: a
// queue may hold a hundred thousand items, and a call's words for all of
// them at once would take far more memory (and time to fill it) than a block
// whose words are used again for the next one.
constexpr size_t kRowsPerCall = 4096;

// A button of the tab: its label, its command's name, its place and action.
struct Button {
  const char* label;
  const char* command;
  // Row and column are part of the widget's name as well as its place: build_buttons makes row 1,
  // column 6 into ".b16". One digit each keeps those names distinct.
  int row;
  int column;
  const char* sticky;
  const char* padx;
  // Null stands for the start button, whose action comes from needs_.start_queue rather than from
  // a method of the view.
  void (QueueView::*action)();
};

// Moving a button to another cell renames its widget, and fit_buttons and restore_button spell out
// ".b16" and ".b26". The gaps are in use: build_spinboxes puts the retries frame in row 1, column
// 5 and the simultaneous one in row 2, columns 4 and 5.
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
    // Shown only while a saved queue is offered (offer_restore).
    {"Restore Last Queue", "::qev::queue_restore_last", 2, 6, "e", "10", &QueueView::queue_restore_last},
};

constexpr const char* kToggleCommand = "::qev::queue_toggle_open";
// The details text of an item, asked for by the tree when its row opens.
constexpr const char* kDetailsCommand = "::qev::queue_details_of";
constexpr const char* kDropCommand = "::qev::queue_drop";

}  // namespace

// Members are initialised in the order the class declares them, so needs_ has to be declared
// before intake_, which is built from its fields. The two callbacks given to intake_ capture this,
// and so the view must stay at one address while the intake can call them.
QueueView::QueueView(TkBridge& bridge, const std::string& page, Needs needs)
    : bridge_(bridge),
      needs_(std::move(needs)),
      page_(page),
      tree_(page + ".box.tree"),
      intake_({needs_.queue, needs_.settings, needs_.reporter, needs_.ffprobe_path,
               [&bridge](std::function<void()> work) { return bridge.post(std::move(work)); },
               [this](size_t first, size_t count) {
                 // first is a place in the queue and item_rows_ a place in the tree. The count
                 // goes up only after the rows are sent, because it is the position of the first
                 // new row: with 10 rows shown, three more are striped as 10, 11 and 12.
                 send_rows("::qev::queue::insert_rows", first, count, item_rows_);
                 item_rows_ += count;
               },
               [this](const QueueItem& item) { _tv_update_item(item); }}) {
  // Both sets of procs must be defined before build_tree, which calls fit_columns and ties the
  // tree to xbar.
  bridge_.eval(kQueueProcs);
  bridge_.eval(kQueueLayoutProcs);
  build_tree();
  build_buttons();
  build_spinboxes();
}

// Work that show_item_progress has posted may still be waiting to run. It looks at this flag
// before it touches the view, so the flag has to outlive the view through the copy that the work
// holds.
QueueView::~QueueView() { *alive_ = false; }

// Order matters here. The headings are set before fit_columns, which measures their text, and
// fit_columns comes before the box's height is worked out, since it sets the row height which the
// tree's own request depends on.
void QueueView::build_tree() {
  bridge_.call({"ttk::frame", page_ + ".box"});
  // Ten rows is what the tree asks for; it takes whatever height the tab has.
  bridge_.call({"ttk::treeview", tree_, "-columns", "folder status attempts dest output", "-show", "tree headings",
                "-height", "10", "-selectmode", "extended"});
  const struct {
    const char* column;
    const char* heading;
    const char* anchor;
  } columns[] = {{"#0", "File", "w"},
                 {"folder", "Folder", "w"},
                 {"status", "Status", "center"},
                 {"attempts", "Attempts", "center"},
                 {"dest", "Dest Folder", "w"},
                 {"output", "Output Path", "w"}};
  for (const auto& c : columns) {
    bridge_.call({tree_, "heading", c.column, "-text", c.heading});
    bridge_.call({tree_, "column", c.column, "-anchor", c.anchor});
  }
  const std::string box = page_ + ".box";
  const std::string bar = box + ".xbar";
  // Bar and tree drive each other: dragging the bar calls the tree's xview, and the tree reports
  // its visible part to xbar, which moves the bar and hides it while the whole width is in view.
  bridge_.call({"ttk::scrollbar", bar, "-orient", "horizontal", "-command", tree_ + " xview"});
  bridge_.call({tree_, "configure", "-xscrollcommand", "::qev::queue::layout::xbar " + bar});
  std::vector<std::string> fit{"::qev::queue::layout::fit_columns", tree_};
  // These texts set the least width of the status column. A status missing from this list may be
  // cut off in its cell, as the column does not stretch.
  for (const QueueStatus status :
       {QueueStatus::Pending, QueueStatus::Running, QueueStatus::Done, QueueStatus::Skipped, QueueStatus::Failed}) {
    fit.emplace_back(status_text(status));
  }
  fit.emplace_back("running 100%");  // the widest show_item_progress writes
  bridge_.call(fit);
  bridge_.call({"grid", tree_, "-row", "0", "-column", "0", "-sticky", "nsew"});
  // The bar needs one full grid call with its place. xbar later uses grid remove and a bare grid
  // on it, and those rely on the options remembered from here.
  bridge_.call({"grid", bar, "-row", "1", "-column", "0", "-sticky", "ew"});
  // Only the tree's cell has weight, so extra height and width go to the tree while the bar keeps
  // its own height.
  bridge_.call({"grid", "rowconfigure", box, "0", "-weight", "1"});
  bridge_.call({"grid", "columnconfigure", box, "0", "-weight", "1"});
  // The box asks for little width and takes whatever the window gives it.
  bridge_.call({"grid", "propagate", box, "0"});
  // With propagation off the frame no longer takes its size from what is in it, so it has to be
  // told one. Its height is the sum of both requests: a tree asking for 250 pixels and a bar
  // asking for 15 make 265, and the tree keeps its ten rows even while the bar shows.
  bridge_.call({box, "configure", "-width", "520", "-height",
                std::to_string(std::stoi(bridge_.call({"winfo", "reqheight", tree_})) +
                               std::stoi(bridge_.call({"winfo", "reqheight", bar})))});
  bridge_.call({"grid", box, "-row", "0", "-column", "0", "-columnspan", "8", "-sticky", "nsew", "-padx", "10", "-pady",
                "10 5"});
  bridge_.call({"grid", "rowconfigure", page_, "0", "-weight", "1"});
  bridge_.call({"grid", "columnconfigure", page_, "0", "-weight", "1"});
  // The argument is the %y of the binding below: the pointer's height inside the tree in pixels,
  // as text. The toggle proc finds the row from it.
  commands_.push_back(bridge_.create_command(kToggleCommand, [this](const std::vector<std::string>& args) {
    if (args.size() == 1) _toggle_open(std::stoi(args[0]));
    return std::string();
  }));
  // The tree's own double click toggles the row as well, which would undo ours.
  bridge_.call({"bind", tree_, "<Double-1>", std::string(kToggleCommand) + " %y; break"});
  // The proc fill_details calls this command by its full name written out in the Tcl text, so
  // kDetailsCommand and that text must change together. The text is made when it is asked for and
  // therefore shows the item as it is at that moment.
  commands_.push_back(bridge_.create_command(kDetailsCommand, [this](const std::vector<std::string>& args) {
    std::optional<QueueItem> item;
    try {
      // stoll throws invalid_argument or out_of_range for a word that is no id, and both are
      // logic_errors. Such a word ends up like an id the queue does not know: item stays empty and
      // the answer is "".
      if (args.size() == 1) item = needs_.queue.find(std::stoll(args[0]));
    } catch (const std::logic_error&) {
      // Not an item's row: no text.
    }
    return item ? _format_details_text(*item) : std::string();
  }));
  // The tree's own bindings raise these two events; setting -open from a script does not. That is
  // why the toggle proc fills and empties the details row itself instead of leaving it to opened
  // and closed.
  bridge_.call({"bind", tree_, "<<TreeviewOpen>>", "::qev::queue::opened %W"});
  bridge_.call({"bind", tree_, "<<TreeviewClose>>", "::qev::queue::closed %W"});
}

void QueueView::build_buttons() {
  for (const Button& b : kButtons) {
    const std::string path = fmt::format("{}.b{}{}", page_, b.row, b.column);
    // The action is copied into the lambda, so a press depends on the view alone and not on the
    // loop's variable.
    commands_.push_back(bridge_.create_command(b.command, [this, action = b.action](const std::vector<std::string>&) {
      if (action != nullptr) {
        (this->*action)();
      } else {
        needs_.start_queue();
      }
      return std::string();
    }));
    // Natural widths, not the theme's minimum: ten buttons share the tab.
    bridge_.call({"ttk::button", path, "-text", b.label, "-command", b.command, "-width", "0"});
    bridge_.call({"grid", path, "-row", std::to_string(b.row), "-column", std::to_string(b.column), "-sticky", b.sticky,
                  "-padx", b.padx, "-pady", "5"});
  }
  // grid remove keeps the options given just above, unlike grid forget, so offer_restore can bring
  // the button back with a bare grid call.
  bridge_.call({"grid", "remove", restore_button()});
}

// Both spinboxes are tied to variables named by TkBridge::setting_variable, so no command is
// registered for them and the view reads no number from the widgets. Each label and its box sit in
// a frame of their own, which lets fit_buttons move the pair as one widget.
void QueueView::build_spinboxes() {
  const std::string retries = page_ + ".retries";
  bridge_.call({"ttk::frame", retries});
  bridge_.call({"ttk::label", retries + ".label", "-text", "Max retries:"});
  bridge_.call({"ttk::spinbox", retries + ".spin", "-from", "0", "-to", "10", "-width", "3", "-textvariable",
                TkBridge::setting_variable("max_retries")});
  bridge_.call({"pack", retries + ".label", "-side", "left"});
  bridge_.call({"pack", retries + ".spin", "-side", "left", "-padx", "4 0"});
  // How many files the runs encode at once: under "Max retries:" (row 1 has
  // no room left on a 1600-pixel screen), and under it on a narrow one too.
  const std::string simultaneous = page_ + ".simultaneous";
  bridge_.call({"ttk::frame", simultaneous});
  bridge_.call({"ttk::label", simultaneous + ".label", "-text", "Simultaneous encodes:"});
  // hardware_concurrency may return 0 when the number is not known. The max keeps the upper bound
  // at 1 or more, so the range cannot turn out as 1 to 0.
  bridge_.call({"ttk::spinbox", simultaneous + ".spin", "-from", "1", "-to",
                std::to_string(std::max(1U, std::thread::hardware_concurrency())), "-width", "3", "-textvariable",
                TkBridge::setting_variable("simultaneous_encodes")});
  bridge_.call({"pack", simultaneous + ".label", "-side", "left"});
  bridge_.call({"pack", simultaneous + ".spin", "-side", "left", "-padx", "4 0"});
  bridge_.call({"grid", retries, "-row", "1", "-column", "5", "-sticky", "e", "-padx", "10", "-pady", "0"});
  bridge_.call({"grid", simultaneous, "-row", "2", "-column", "4", "-columnspan", "2", "-sticky", "e", "-padx", "10",
                "-pady", "0"});
}

// ---------------------------------------------------------------------------
// Row operations

// The words of one call of a row proc, a block of rows at a time.
class QueueView::RowBlock {
 public:
  // Use this with procs that keep the details variable up to date, as insert_row, insert_rows,
  // set_rows and reset_rows do; the short form made in add means nothing to others. holds_ starts
  // from what the tree was last known to hold, so the saving carries on across calls.
  RowBlock(TkBridge& bridge, SentDetails& sent, const char* proc, const std::string& tree, size_t rows)
      : bridge_(bridge), sent_(sent), holds_(sent.shown) {
    // Room for the proc, the tree and one block of rows, however long the queue is: 100000 rows
    // still reserve 2 + 9 * 4096 = 36866 words.
    words_.reserve(2 + 9 * std::min(rows, kRowsPerCall));
    words_.emplace_back(proc);
    words_.push_back(tree);
  }
  void add(const QueueItem& item, std::string last) {
    const std::string& details = sent_.texts.of(item);
    // An item whose text equals the one before sends an empty word. Items with texts A, A, B go
    // out as A, "", B, and the proc fills the gap from what it holds. When holds_ is empty the
    // held text is unknown, so the text is sent in full.
    if (holds_ && *holds_ == details) {
      append_row_words(words_, item, "", std::move(last));
    } else {
      append_row_words(words_, item, details, std::move(last));
      holds_ = details;
    }
  }
  // Two words are the proc and the tree, which stay in place between blocks.
  bool empty() const { return words_.size() == 2; }
  // Sends the rows gathered so far and starts the next block; the proc's result.
  std::string send() {
    std::string result;
    try {
      result = bridge_.call(words_);
    } catch (...) {
      // How far the rows got is unknown, and so is the text the tree holds.
      sent_.shown.reset();
      throw;
    }
    // Recorded only now that the call has come back. Rows gathered but not sent change holds_
    // alone, so sent_.shown keeps telling what the tree really has.
    sent_.shown = holds_;
    // Shrinking keeps the proc, the tree and the vector's memory for the next block.
    words_.resize(2);
    return result;
  }

 private:
  TkBridge& bridge_;
  // Belongs to the view and lasts longer than the block, which is how one block learns what an
  // earlier one left in the tree.
  SentDetails& sent_;
  std::optional<std::string> holds_;  // the text the proc will hold once it has taken these rows
  // The proc, the tree, then nine words per row.
  std::vector<std::string> words_;
};

void QueueView::_tv_insert_item(const QueueItem& item) {
  // Rows go in at the end, so a row's position is the count before it.
  RowBlock block(bridge_, sent_details_, "::qev::queue::insert_row", tree_, 1);
  block.add(item, stripe_tags(item_rows_, item));
  block.send();
  // Counted after the send, so that a call that throws leaves the count as it was.
  ++item_rows_;
}

// Sends up to count items from queue position first, striped as if the first of them stood at tree
// position row. A count of SIZE_MAX means to the end of the queue. False comes back only when the
// proc answers "0", as reset_rows does for a missing row; the blocks sent before that stay
// applied.
bool QueueView::send_rows(const char* proc, size_t first, size_t count, size_t row) {
  RowBlock block(bridge_, sent_details_, proc, tree_, count);
  // Only this thread adds, moves or removes items, so positions hold from one block to the next.
  size_t position = first;
  // The sum is capped rather than allowed to wrap: from 5 with a count of SIZE_MAX it would come
  // out as 4, and the loop would end before its first row.
  const size_t last = count > SIZE_MAX - first ? SIZE_MAX : first + count;
  while (position < last) {
    const size_t read =
        needs_.queue.read(position, std::min(kRowsPerCall, last - position), [&](const QueueItem& item) {
          // Queue and tree positions may differ by a fixed amount. With first 100 and row 97, the
          // item at queue position 101 is striped as row 98.
          block.add(item, stripe_tags(row + (position - first), item));
          ++position;
        });
    // Nothing read means the end of the queue, which is what stops a call that asked for SIZE_MAX
    // items. It also keeps an empty block from being sent.
    if (read == 0) break;
    if (block.send() == "0") {
      // The proc gave up part of the way through, holding one text or another.
      sent_details_.shown.reset();
      return false;
    }
  }
  return true;
}

void QueueView::_tv_update_item(const QueueItem& item) {
  {
    // The row is about to show its plain status again, so the last percent must be forgotten.
    // Otherwise an item that stopped at 0% and is run again would have its new 0% dropped as a
    // repeat.
    std::lock_guard lock(percent_mutex_);
    shown_percent_.erase(item.id);
  }
  std::vector<std::string> words{"::qev::queue::update_rows", tree_, "0"};
  // The full text goes along each time, and sent_details_ is left alone: this may run outside the
  // UI thread, and the proc does not touch the text it holds. The last word is a plain retry flag
  // here, not the tags, since the proc works out the stripe itself.
  append_row_words(words, item, _format_details_text(item), wears_retry_tag(item) ? "1" : "0");
  // The lambda borrows words by reference, so this relies on run_on_ui finishing the work before
  // it returns.
  bridge_.run_on_ui([&] {
    // Filled in on the UI thread, where removals and restripes change stripes_hold_; read any
    // earlier it might be out of date. With '1' the proc takes the parity from the row's present
    // tags, with '0' it asks the tree for the row's index.
    words[2][0] = stripes_hold_ ? '1' : '0';
    bridge_.call(words);
  });
}

void QueueView::show_item_progress(long long id, double percent) {
  // The cast drops the fraction, so 99.9 still shows as 99% and 100% waits for the full value.
  const int whole = static_cast<int>(percent);
  {
    // An encoder says its progress several times a second; a row changes when its whole percent does.
    std::lock_guard lock(percent_mutex_);
    // A percent is posted when the id is new or its whole number differs. Reports of 42.1, 42.7
    // and 43.0 lead to two changes of the row, 42% and 43%.
    const auto [shown, added] = shown_percent_.try_emplace(id, whole);
    if (!added && shown->second == whole) return;
    shown->second = whole;
  }
  // Nothing waits for this work, so it holds copies of the id and percent. By the time it runs the
  // item may have finished; show_percent then sees a status that does not begin with "running" and
  // leaves it.
  bridge_.post([this, alive = alive_, id, whole] {
    if (*alive)
      bridge_.call({"::qev::queue::show_percent", tree_, std::to_string(id), fmt::format("running {}%", whole)});
  });
}

// Changed items get all their texts again, and with restripe_others the remaining rows get new
// tags alone. The queue is read through in blocks instead of being asked for one id at a time,
// because a stripe needs the position as well as the item.
void QueueView::update_rows(const std::unordered_set<long long>& changed, bool restripe_others) {
  if (changed.empty() && !restripe_others) return;
  // Each row's stripe comes from where it stands in the tree. Normally that
  // is where its item stands in the queue; one walk of the rows finds any
  // other, instead of a search of the tree for each row.
  const std::vector<std::string> rows = bridge_.call_list({tree_, "children", ""});
  // The keys are views into the strings of rows, which therefore must not change while the map is
  // in use.
  std::unordered_map<std::string_view, size_t> row_at;
  const auto position_of = [&](size_t queue_position, const std::string& id) -> std::optional<size_t> {
    if (queue_position < rows.size() && rows[queue_position] == id) return queue_position;
    // Built at the first mismatch and used for the later ones. With rows 1, 2, 4 and a queue of 1,
    // 2, 3, 4, item 4 stands at queue position 3, past the end of the rows; the map gives it row
    // 2, and item 3 gets no position.
    if (row_at.empty()) {
      for (size_t p = 0; p < rows.size(); ++p) row_at.emplace(rows[p], p);
    }
    const auto at = row_at.find(id);
    if (at == row_at.end()) return std::nullopt;
    return at->second;
  };
  RowBlock block(bridge_, sent_details_, "::qev::queue::set_rows", tree_, changed.size());
  std::vector<std::string> tags{"::qev::queue::tag_rows", tree_};
  size_t queue_position = 0;
  while (true) {
    const size_t read = needs_.queue.read(queue_position, kRowsPerCall, [&](const QueueItem& item) {
      // Moved on before any of the early returns below, since the next read starts from this
      // number and skipped items count too.
      const size_t here = queue_position++;
      const bool has_changed = changed.contains(item.id);
      if (!has_changed && !restripe_others) return;
      std::string id = row_id(item);
      const auto position = position_of(here, id);
      // An item without a row is passed over: set_rows and tag_rows do not check that a row exists
      // and would fail on it.
      if (!position) return;
      if (has_changed) {
        block.add(item, stripe_tags(*position, item));
      } else {
        // Its texts are the queue's already.
        tags.push_back(std::move(id));
        tags.push_back(stripe_tags(*position, item));
      }
    });
    if (read == 0) break;
    // A block of the queue may hold no changed item, and then there is nothing to send.
    if (!block.empty()) block.send();
    if (tags.size() > 2) {
      bridge_.call(tags);
      tags.resize(2);
    }
  }
  // Only a pass over the whole queue earns this. After a pass over the changed items alone, other
  // rows may still wear old stripes.
  if (restripe_others) stripes_hold_ = true;
}

// Takes texts, order and tags afresh from the queue. The selection and the open rows are lost on
// the way.
void QueueView::_tv_refresh_all() { match_queue(true); }

void QueueView::match_queue(bool texts) {
  // Deleting and inserting a hundred thousand rows takes the tree far longer
  // than putting the same rows in another order and setting their options.
  stripes_hold_ = true;
  // Tries the cheaper ways first. If the tree has a row for each queued item, the rows are put in
  // order and then given new tags (texts false, after a move) or new contents (texts true). If the
  // rows do not match, or reset_rows gives up part of the way, the tree is emptied and filled
  // again below.
  if (arrange_rows()) {
    if (!texts) {
      tag_and_close_rows();
      item_rows_ = needs_.queue.size();
      return;
    }
    if (send_rows("::qev::queue::reset_rows", 0, SIZE_MAX, 0)) {
      item_rows_ = needs_.queue.size();
      return;
    }
  }
  // Whatever a failed reset has already changed goes with the rows, so the refill starts from an
  // empty tree at position 0.
  bridge_.call({"::qev::queue::clear", tree_});
  item_rows_ = 0;
  send_rows("::qev::queue::insert_rows", 0, SIZE_MAX, 0);
  item_rows_ = needs_.queue.size();
}

// Puts the rows in queue order and clears the selection and focus. False means the tree's rows do
// not match the queue's items, and the caller has to rebuild.
bool QueueView::arrange_rows() {
  std::vector<std::string> words{"::qev::queue::arrange", tree_};
  words.reserve(2 + needs_.queue.size());
  needs_.queue.read(0, SIZE_MAX, [&](const QueueItem& item) { words.push_back(row_id(item)); });
  // Asking for the rows costs the tree less than being given an order, and
  // after anything but a move they are in queue order already.
  const std::vector<std::string> rows = bridge_.call_list({tree_, "children", ""});
  // words has two entries before the ids. The counts must agree because giving the tree a shorter
  // list of children would detach the rows left out rather than delete them, and clear, which
  // deletes the children it finds, would then miss them. Rows 1, 2, 3 against a queue of 1, 3 mean
  // a rebuild.
  if (rows.size() != words.size() - 2) return false;
  // The rows already stand as they should, but they still have to be unselected, so that both ways
  // through leave the tree in the same state.
  if (std::equal(rows.begin(), rows.end(), words.begin() + 2)) {
    bridge_.call({"::qev::queue::unselect", tree_});
    return true;
  }
  return bridge_.call(words) == "1";
}

// Rows carry their old stripes along when they move, so each gets the tags of its new place.
// Closing a row here does not empty its details row; opening it asks for the text again and
// replaces what was there.
void QueueView::tag_and_close_rows() {
  std::vector<std::string> words;
  words.reserve(2 + 2 * kRowsPerCall);
  size_t position = 0;
  while (true) {
    // assign drops the pairs of the last block but keeps the memory, while position runs on, so
    // stripes do not start over at a block's edge.
    words.assign({"::qev::queue::tag_and_close_rows", tree_});
    const size_t read = needs_.queue.read(position, kRowsPerCall, [&](const QueueItem& item) {
      words.push_back(row_id(item));
      words.push_back(stripe_tags(position++, item));
    });
    if (read == 0) return;
    bridge_.call(words);
  }
}

// The position comes from the tree's own index and not from the queue, so this holds even when the
// two are out of step. An id without a row is ignored by the proc.
void QueueView::_apply_row_tags(const std::string& id, const QueueItem& item) {
  bridge_.call({"::qev::queue::tag_row", tree_, id, wears_retry_tag(item) ? "1" : "0"});
}

void QueueView::fit_buttons(bool narrow) {
  // "Max retries:" and "Set Dest…" close row 1 on a wide screen; on a narrow
  // one they open a row of their own, which is what lets the tab fit a laptop,
  // and "Simultaneous encodes:" goes under them.
  const std::string retries = page_ + ".retries";
  // The name build_buttons gives the button in row 1, column 6 of kButtons.
  const std::string set_dest = page_ + ".b16";
  const std::string simultaneous = page_ + ".simultaneous";
  // A narrow screen is a short one too: closer rows leave the tree more of them.
  const char* row_gap = narrow ? "0" : "5";
  for (const Button& b : kButtons) {
    // The two buttons left out change their cell with the layout, so they get their padding in the
    // full grid calls below. The others keep their cell and need just the new gap.
    if (b.row <= 2 && b.action != &QueueView::queue_set_dest_selected && b.action != &QueueView::queue_restore_last) {
      bridge_.call({"grid", "configure", fmt::format("{}.b{}{}", page_, b.row, b.column), "-pady", row_gap});
    }
  }
  bridge_.call({"grid", "configure", page_ + ".box", "-pady", narrow ? "5 0" : "10 5"});
  if (narrow) {
    bridge_.call({"grid", retries, "-row", "3", "-column", "0", "-columnspan", "2", "-sticky", "w", "-padx", "10",
                  "-pady", "0"});
    bridge_.call({"grid", set_dest, "-row", "3", "-column", "2", "-columnspan", "2", "-sticky", "w", "-padx", "5",
                  "-pady", "0"});
    bridge_.call({"grid", simultaneous, "-row", "4", "-column", "0", "-columnspan", "3", "-sticky", "w", "-padx", "10",
                  "-pady", "0"});
    bridge_.call({"grid", restore_button(), "-row", "4", "-column", "3", "-columnspan", "2", "-sticky", "w", "-padx",
                  "5", "-pady", "0"});
  } else {
    // The span of 1 is spelled out because grid keeps the options a call leaves out: without it
    // the span of 2 from the narrow layout would stay.
    bridge_.call({"grid", retries, "-row", "1", "-column", "5", "-columnspan", "1", "-sticky", "e", "-padx", "10",
                  "-pady", "0"});
    bridge_.call({"grid", set_dest, "-row", "1", "-column", "6", "-columnspan", "1", "-sticky", "e", "-padx", "10",
                  "-pady", "5"});
    bridge_.call({"grid", simultaneous, "-row", "2", "-column", "4", "-columnspan", "2", "-sticky", "e", "-padx", "10",
                  "-pady", "0"});
    bridge_.call({"grid", restore_button(), "-row", "2", "-column", "6", "-columnspan", "1", "-sticky", "e", "-padx",
                  "10", "-pady", "5"});
  }
  // Placed either way, so that an offer made later shows it where it belongs.
  if (restorable_.empty()) bridge_.call({"grid", "remove", restore_button()});
}

// Row 2, column 6 of kButtons; the name has to follow if the button moves there.
std::string QueueView::restore_button() const { return page_ + ".b26"; }

// Holds the items until the button is pressed, and keep wraps the step that puts them into the
// queue. An empty list takes back an earlier offer and hides the button.
void QueueView::offer_restore(std::vector<QueueItem> items, RestoreKeeper keep) {
  restorable_ = std::move(items);
  restore_keeper_ = std::move(keep);
  if (restorable_.empty()) {
    bridge_.call({"grid", "remove", restore_button()});
  } else {
    // No options are needed: grid remembers those the button had when it was removed or last
    // placed by fit_buttons.
    bridge_.call({"grid", restore_button()});
  }
}

// Works from the tree alone. The stripes follow the present order of the rows, while the "retry"
// tags are kept as they are and not compared with the items.
void QueueView::restripe_rows() {
  bridge_.call({"::qev::queue::restripe", tree_});
  stripes_hold_ = true;
}

// A double click below the last row or on a details row changes nothing; the proc returns before
// it touches a row.
void QueueView::_toggle_open(int y) { bridge_.call({"::qev::queue::toggle", tree_, std::to_string(y)}); }

std::vector<long long> QueueView::selected_ids() const {
  // A selected details row stands for its item; each item counts once.
  std::vector<long long> ids;
  std::unordered_set<long long> seen;
  for (const std::string& row : bridge_.call_list({tree_, "selection"})) {
    // Row "42-details" is cut at the dash to "42". Row "42" has none, so find returns npos and
    // substr keeps it whole.
    const long long id = std::stoll(row.substr(0, row.find('-')));
    // insert tells whether the id is new, which drops repeats and keeps the order of the
    // selection.
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

// ---------------------------------------------------------------------------
// Actions

std::vector<std::pair<long long, std::string>> QueueView::add_rows(const std::vector<std::string>& paths,
                                                                   const std::string& dest) {
  // One snapshot serves the whole batch, so the files of one call share the same plan even if the
  // settings change afterwards.
  return add_rows(paths, dest, take_plan_snapshot(needs_.settings));
}

// The queue gives out the ids, so the items are appended first and then read back from where they
// begin. The pairs come in queue order, and the rows are inserted last from the same range.
std::vector<std::pair<long long, std::string>> QueueView::add_rows(const std::vector<std::string>& paths,
                                                                   const std::string& dest,
                                                                   const std::optional<PlanSnapshot>& plan) {
  const size_t first = needs_.queue.append_files(paths, dest, plan);
  std::vector<std::pair<long long, std::string>> added_ids;
  added_ids.reserve(paths.size());
  needs_.queue.read(first, paths.size(),
                    [&](const QueueItem& item) { added_ids.emplace_back(item.id, item.src_path); });
  // item_rows_ still counts the rows that stood before this batch, as the stripes of the new ones
  // need.
  send_rows("::qev::queue::insert_rows", first, paths.size(), item_rows_);
  item_rows_ += added_ids.size();
  return added_ids;
}

void QueueView::add_and_probe(const std::vector<std::string>& paths, const std::string& dest) {
  intake_.add_videos(paths, dest);
}

void QueueView::queue_add_files() {
  std::string patterns;
  const auto add_patterns = [&](const auto& exts) {
    for (const std::string_view ext : exts) {
      if (!patterns.empty()) patterns += ' ';
      patterns += fmt::format("*{}", ext);
    }
  };
  add_patterns(VIDEO_EXTS);
  // Read each time the dialog opens, so a change of the setting counts from the next time on.
  if (needs_.settings.more_video_types.get()) add_patterns(MORE_VIDEO_EXTS);
  // fmt prints a doubled brace as one, so the result is a Tcl list of two file types, of the form
  // {{Video files} {*.a *.b}} {{All files} *.*}. Cancelling the dialog gives an empty string and
  // so no files.
  add_files(bridge_.call_list({"tk_getOpenFile", "-multiple", "1", "-title", "Select videos", "-filetypes",
                               fmt::format("{{{{Video files}} {{{}}}}} {{{{All files}} *.*}}", patterns)}));
}

void QueueView::add_files(const std::vector<std::string>& chosen, bool say_left_out) {
  intake_.add_files(chosen, say_left_out);
}

void QueueView::queue_add_folder() {
  add_folder(bridge_.call({"tk_chooseDirectory", "-title", "Select folder containing videos"}));
}

void QueueView::add_folder(const std::string& folder) { intake_.add_folder(folder); }

void QueueView::accept_drops(const FileDrops& drops) {
  commands_.push_back(
      drops.accept(page_, kDropCommand, [this](const std::vector<std::string>& items) { add_dropped(items); }));
}

void QueueView::add_dropped(const std::vector<std::string>& items) {
  // The drop is sorted first, so that what is neither a file nor a folder ends in a debug line and
  // does not hold up the rest.
  const DroppedPaths dropped = sort_dropped(items);
  for (const std::string& other : dropped.others) {
    needs_.reporter.debug(fmt::format("Dropped item left out, no local file or folder: {}", printable_text(other)));
  }
  // Files join at once and folders when their walks end, wherever each stood
  // in the drop. A drop sweeps up notes and pictures with the videos: those
  // left out are not worth a line each.
  add_files(dropped.files, false);
  for (const std::string& folder : dropped.folders) add_folder(folder);
}

void QueueView::queue_remove_selected() {
  const std::vector<long long> ids = selected_ids();
  if (ids.empty()) return;
  // The items leave the queue before their rows leave the tree, and both steps use the ids
  // gathered above, because the selection goes with the deleted rows.
  needs_.queue.remove_ids(ids);
  std::vector<std::string> words{"::qev::queue::remove", tree_};
  for (const long long id : ids) words.push_back(std::to_string(id));
  // The proc counts the rows it really deleted, and item_rows_ must fall by that number and not by
  // the number of ids. The details row goes with its item's row and is not counted.
  const size_t removed = std::stoul(bridge_.call(words));
  item_rows_ -= removed;
  // The rows after them keep their stripes until they are next given theirs.
  if (removed > 0) stripes_hold_ = false;
}

void QueueView::queue_move_up() {
  const std::vector<long long> ids = selected_ids();
  if (ids.empty()) return;
  needs_.queue.move_up(ids);
  // A move changes no text, so false is enough: order and tags are set again and the rows' texts
  // are not resent. The rows come out closed and unselected, so a second move needs a new
  // selection.
  match_queue(false);
}

void QueueView::queue_move_down() {
  const std::vector<long long> ids = selected_ids();
  if (ids.empty()) return;
  needs_.queue.move_down(ids);
  match_queue(false);
}

void QueueView::queue_set_dest_selected() {
  const std::vector<long long> ids = selected_ids();
  if (ids.empty()) {
    needs_.reporter.log("⚠️ Select item(s) first.");
    return;
  }
  const std::string dest = bridge_.call({"tk_chooseDirectory", "-title", "Choose destination folder for selected"});
  // The dialog returns an empty string when it is cancelled, and the items then keep their
  // destination.
  if (dest.empty()) return;
  for (const long long id : ids) needs_.queue.update(id, [&](QueueItem& item) { item.dest_folder = dest; });
  // Comes after the queue's update, since the rows are built from what the queue holds. Nothing
  // has moved, so the other rows keep their tags.
  update_rows({ids.begin(), ids.end()}, false);
  needs_.reporter.log(fmt::format("📁 Updated destination for {} item(s).", ids.size()));
}

void QueueView::queue_retry_failed() {
  const std::vector<long long> retried = needs_.queue.retry_failed();
  // Only the retried items changed, but every row takes the stripe of where
  // it stands: those after a removed row are out of step until then.
  update_rows({retried.begin(), retried.end()}, true);
  needs_.reporter.log("🔁 Failed items marked as pending.");
}

void QueueView::queue_clear() {
  // Emptied before the refresh, which compares the two: five rows against no items do not match,
  // so match_queue clears the tree and finds nothing to insert.
  needs_.queue.clear();
  // A folder still being walked adds nothing to the cleared queue.
  intake_.forget_waiting();
  _tv_refresh_all();
  needs_.reporter.log("🧼 Queue cleared.");
}

void QueueView::queue_restore_last() {
  if (restorable_.empty()) return;
  // Taken before the move below, after which the list's size can no longer be relied on.
  const size_t count = restorable_.size();
  size_t first = 0;
  // Borrows first and the list by reference, so whoever is handed this function must call it
  // before returning: send_rows below needs the position it stores.
  const auto add = [&] { first = needs_.queue.append_items(std::move(restorable_)); };
  if (restore_keeper_) {
    restore_keeper_(add);
  } else {
    add();
  }
  // A vector that has been moved from is valid but its contents are unspecified. Clearing it makes
  // the test at the top, and the one in fit_buttons, see that no offer is left.
  restorable_.clear();
  send_rows("::qev::queue::insert_rows", first, count, item_rows_);
  item_rows_ += count;
  // What was restored is in the queue now: a second press would add it twice.
  bridge_.call({"grid", "remove", restore_button()});
  needs_.reporter.log(fmt::format("♻️ Restored {} item(s) of the last queue.", count));
}

void QueueView::queue_sync_plan_selected() {
  // Taken once before the loop, so the selected items end up with the same plan.
  const PlanSnapshot plan = take_plan_snapshot(needs_.settings);
  const std::vector<long long> ids = selected_ids();
  for (const long long id : ids) needs_.queue.update(id, [&](QueueItem& item) { item.plan_info = plan; });
  // With nothing selected the set is empty and update_rows returns at once; the message then
  // reports 0 items.
  update_rows({ids.begin(), ids.end()}, false);
  needs_.reporter.log(fmt::format("🔄 Plan synced to {} item(s).", ids.size()));
}

void QueueView::wait_for_background_work() {
  // Their results are posted to this thread, which takes them in here.
  intake_.wait_until_done([this] {
    bridge_.process_pending_events();
    return !bridge_.is_shut_down();
  });
}

}  // namespace qev
