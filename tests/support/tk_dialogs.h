#pragma once
// Answers Tk's own dialogs in window tests the way a person does. On X11 the
// file chooser, the folder chooser, the colour chooser and the message box
// are Tcl code that shows a window and waits in a nested event loop until a
// button of it is pressed. A timer, which fires inside that loop, finds the
// dialog once it is on screen, types the prepared answer into its entry and
// presses its button; nothing of the dialog is replaced.
//
// Answers are prepared before the action that opens the dialog, one per
// dialog, in order. A dialog that shows with no answer waiting for it is
// noted and closed, so that a test fails instead of hanging.

#include <string>
#include <string_view>
#include <vector>

#include "tk/tk_bridge.h"

namespace qev::test {

class TkDialogs {
 public:
  // What an answered dialog showed.
  struct Shown {
    std::string kind;   // "file", "folder", "colour" or "message"
    std::string title;  // its window title
    // file: the entry's label and each file type offered; colour: the colour
    // it started from; message: the icon, the message, the buttons (sorted).
    std::vector<std::string> details;
    // file: what it listed in the folder of the first file chosen, under its
    // first file type, folders first.
    std::vector<std::string> listed;
  };

  explicit TkDialogs(TkBridge& tk) : tk_(tk) {
    tk_.eval(kProcs);
    tk_.eval("::qev_test::dialogs::start");
  }
  ~TkDialogs() {
    // The main window, and Tk with it, may be gone already.
    try {
      tk_.eval("catch {::qev_test::dialogs::stop}");
    } catch (...) {
    }
  }
  TkDialogs(const TkDialogs&) = delete;
  TkDialogs& operator=(const TkDialogs&) = delete;

  // The next file chooser is taken to the folder of the first path, as a
  // person goes there first, then gets the paths typed into its entry (one
  // folder's files) and its Open button pressed; no paths press Cancel.
  void choose_files(const std::vector<std::string>& paths) {
    std::vector<std::string> words{"list"};
    words.insert(words.end(), paths.begin(), paths.end());
    expect("file", tk_.call(words));
  }
  // The next folder chooser gets the folder typed in and OK pressed until it
  // closes (the first press enters an existing folder); "" presses Cancel.
  void choose_folder(const std::string& folder) { expect("folder", folder); }
  // The next colour chooser gets the colour typed into its "Selection:"
  // entry, Return pressed there and then OK; "" presses Cancel.
  void choose_colour(const std::string& colour) { expect("colour", colour); }
  // The next message box gets this button pressed ("ok", "yes", "no").
  void press_in_message_box(const std::string& button) { expect("message", button); }

  // Every dialog answered so far, in order.
  std::vector<Shown> answered() const {
    std::vector<Shown> all;
    for (const std::string& entry : tk_.call_list({"set", "::qev_test::dialogs::answered"})) {
      const std::vector<std::string> words = tk_.call_list({"lrange", entry, "0", "end"});
      all.push_back({words.at(0), words.at(1), tk_.call_list({"lrange", words.at(2), "0", "end"}),
                     tk_.call_list({"lrange", words.at(3), "0", "end"})});
    }
    return all;
  }
  // Empty when every prepared answer was given, no other dialog showed, and
  // every dialog could be answered; otherwise what went wrong.
  std::string problems() const {
    std::string text;
    const std::string waiting = tk_.call({"set", "::qev_test::dialogs::waiting"});
    if (!waiting.empty()) text += "answers never asked for: " + waiting + "\n";
    const std::string unexpected = tk_.call({"set", "::qev_test::dialogs::unexpected"});
    if (!unexpected.empty()) text += "dialogs shown with no answer prepared: " + unexpected + "\n";
    const std::string failures = tk_.call({"set", "::qev_test::dialogs::failures"});
    if (!failures.empty()) text += "dialogs that could not be answered: " + failures + "\n";
    return text;
  }

 private:
  void expect(const std::string& kind, const std::string& answer) {
    tk_.call({"::qev_test::dialogs::expect", kind, answer});
  }

  static constexpr std::string_view kProcs = R"tcl(
namespace eval ::qev_test::dialogs {
    variable waiting {}     ;# {kind answer} pairs, in the order the dialogs will show
    variable answered {}    ;# {kind title details listed} of each dialog answered
    variable unexpected {}  ;# {kind title} of each dialog nobody expected
    variable failures {}
    variable timer {}
    # Tk's dialog windows by their class.
    variable classes {TkFDialog file TkChooseDir folder TkColorDialog colour Dialog message}

    proc start {} {
        variable timer
        set timer [after 10 ::qev_test::dialogs::look]
    }
    proc stop {} {
        variable timer
        after cancel $timer
        namespace delete ::qev_test::dialogs
    }
    proc expect {kind answer} {
        variable waiting
        lappend waiting [list $kind $answer]
    }
    # The dialog on screen that waits for the user, with its kind; empty when
    # none does. Of two (a warning over a chooser) it is the one holding the
    # grab, else the one made last.
    proc shown {} {
        variable classes
        set found {}
        set todo [winfo children .]
        while {[llength $todo]} {
            set todo [lassign $todo w]
            lappend todo {*}[winfo children $w]
            if {[winfo toplevel $w] ne $w || ![dict exists $classes [winfo class $w]]} continue
            if {[winfo ismapped $w]} { lappend found $w }
        }
        if {![llength $found]} { return {} }
        set w [lindex $found end]
        if {[grab current] in $found} { set w [grab current] }
        return [list [dict get $classes [winfo class $w]] $w]
    }
    # Runs every 10 ms. A dialog mapped on screen has reached its wait for
    # the user, the only event loop it runs: a timer can only fire there.
    proc look {} {
        variable timer
        variable waiting
        variable answered
        variable unexpected
        variable failures
        set timer [after 10 ::qev_test::dialogs::look]
        set dialog [shown]
        if {$dialog eq {}} return
        lassign $dialog kind w
        update idletasks
        set title [wm title $w]
        if {![llength $waiting] || [lindex $waiting 0 0] ne $kind} {
            lappend unexpected [list $kind $title]
            close_$kind $w
            return
        }
        set answer [lindex $waiting 0 1]
        set waiting [lrange $waiting 1 end]
        if {[catch {answer_$kind $w $answer} shown]} {
            lappend failures [list $kind $title $shown]
            catch {close_$kind $w}
            return
        }
        lappend answered [list $kind $title {*}$shown]
    }

    # Each answer_ proc returns what the dialog showed: {details listed}.
    proc answer_file {w paths} {
        set details [list [$w.contents.f2.lab cget -text]]
        set types $w.contents.f2.menu.m
        for {set i 0} {$i <= [$types index end]} {incr i} { lappend details [$types entrycget $i -label] }
        if {![llength $paths]} {
            $w.contents.f2.cancel invoke
            return [list $details {}]
        }
        set entry $w.contents.f2.ent
        $entry delete 0 end
        $entry insert 0 [list [file dirname [lindex $paths 0]]]
        $w.contents.f2.ok invoke
        # The listing is made when the dialog is next idle.
        update idletasks
        set listed {}
        set icons $w.contents.icons
        for {set i 0} {$i < [$icons index end]} {incr i} { lappend listed [$icons get $i] }
        $entry delete 0 end
        $entry insert 0 $paths
        $w.contents.f2.ok invoke
        return [list $details $listed]
    }
    proc close_file {w} { $w.contents.f2.cancel invoke }

    proc answer_folder {w folder} {
        if {$folder eq {}} {
            $w.contents.f2.cancel invoke
            return {{} {}}
        }
        $w.contents.f2.ent delete 0 end
        $w.contents.f2.ent insert 0 $folder
        # The first press enters a folder that exists and leaves its path in
        # the entry; the second chooses it (or the new folder typed).
        $w.contents.f2.ok invoke
        $w.contents.f2.ok invoke
        return {{} {}}
    }
    proc close_folder {w} { $w.contents.f2.cancel invoke }

    proc answer_colour {w colour} {
        set entry $w.top.sel.ent
        set details [list [$entry get]]
        if {$colour eq {}} {
            $w.bot.cancel invoke
            return [list $details {}]
        }
        $entry delete 0 end
        $entry insert 0 $colour
        focus -force $entry
        event generate $entry <Return>
        $w.bot.ok invoke
        return [list $details {}]
    }
    proc close_colour {w} { $w.bot.cancel invoke }

    proc answer_message {w button} {
        set buttons {}
        foreach b [grid slaves $w.bot] { lappend buttons [winfo name $b] }
        set details [list [namespace tail [$w.bitmap cget -image]] [$w.msg cget -text] {*}[lsort $buttons]]
        $w.$button invoke
        return [list $details {}]
    }
    # As the window manager's close button does.
    proc close_message {w} { uplevel #0 [wm protocol $w WM_DELETE_WINDOW] }
}
)tcl";

  TkBridge& tk_;
};

}  // namespace qev::test
