// The colour themes as the user meets them, under a real X server: the real
// program started on a temporary application folder, themes picked from its
// "Themes" menu, the custom theme editor driven through its buttons.

#include "ui/themes_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/video_encoder_app.h"
#include "queue/queue_view.h"
#include "reporting/report_views.h"
#include "tests/support/app_window.h"
#include "tests/support/temp_dir.h"
#include "ui/settings_tabs_view.h"
#include "ui/themes.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

// What one theme application should leave on the window.
struct Expected {
  // Serves three uses at once: the label pick() looks for in the menu, the exact text expected in
  // the theme name file, and the trace shown when a check fails.
  std::string name;
  // Colours are compared as text, in the spelling the theme uses: Tk hands an option back as it
  // was set, so "whitesmoke" must stay "whitesmoke" here and not become its hex value.
  std::string bg, fg, btn, progress, tab_active_bg, tab_inactive_bg, tab_active_fg, tab_inactive_fg, entry_bg;
  std::string info;  // the warning labels' text colour
};

// The strings fill Expected in the order its fields are declared. All of them are std::string, so
// two swapped values still compile and show up only as failing colour checks.
const Expected kDark{"Dark Theme", "#1e1e1e", "#ffffff", "#333333", "#4caf50", "#555555",
                     "#2c2c2c",    "#ffffff", "#cccccc", "#2a2a2a", "#ffffff"};
const Expected kLight{"Light Theme", "whitesmoke", "#000000", "#dddddd", "#0078d7", "#e0e0e0",
                      "#cccccc",     "#000000",    "#333333", "#ffffff", "#000000"};
// Takes the colours by value, so the constant passed in stays as it is and only the copy gets the
// new name.
Expected named(Expected colours, const std::string& name) {
  colours.name = name;
  return colours;
}
// Has to be defined after kLight, because constants in one source file are initialised from top to
// bottom. Its colours equal kLight's, so only the stored name tells the two themes apart in
// expect_applied().
const Expected kBuiltInCustom = named(kLight, "Custom Theme");

// A custom theme whose ten colours all differ, so an option fed the wrong
// colour shows. It has no "info_text": the warning labels take "fg".
constexpr const char* kDistinctCustomFile =
    R"({"bg": "#101820", "fg": "#f0e8d0", "btn": "#203040", "progress": "#30a050", "tab_active_bg": "#506070", )"
    R"("tab_inactive_bg": "#405868", "tab_active_fg": "#fff0e0", "tab_inactive_fg": "#d0c0b0", "entry_bg": "#0a0b0c"})";
// The last value repeats "fg" (#f0e8d0), since the file above gives no colour of its own for the
// warning labels.
const Expected kDistinctCustom{"Custom Theme", "#101820", "#f0e8d0", "#203040", "#30a050", "#506070",
                               "#405868",      "#fff0e0", "#d0c0b0", "#0a0b0c", "#f0e8d0"};

// The empty SetUp() replaces the one of the base class, so a test can first write the theme files
// it needs and then call start(), even several times in one test.
class ThemeWindowTest : public test::AppWindowTest {
 protected:
  // Each start opens a window of its own.
  void SetUp() override {}

  // The folder the program is started from, with the tools it checks for.
  void use_app_folder(const std::string& name) { window_.use_folder(dir_ / name); }
  // Binary mode keeps the bytes as given, which the exact comparisons with custom_file() rely on.
  // The temporary stream is destroyed at the end of the statement, so the content is on disk
  // before the program reads it. An existing file is replaced.
  void write_app_file(const std::string& name, const std::string& content) const {
    std::ofstream(app_dir() / name, std::ios::binary) << content;
  }
  std::string name_file() const { return test::read_file(app_dir() / "video_encoder_theme.cfg"); }
  std::string custom_file() const { return test::read_file(app_dir() / "custom_theme.json"); }
  std::string custom_path() const { return (app_dir() / "custom_theme.json").string(); }
  // A directory iterator gives no fixed order, so the names are sorted to let two snapshots of the
  // folder be compared with ==.
  std::vector<std::string> app_folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(app_dir())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Starts the program on a fresh main window, as a new process would.
  void start() {
    // Throws instead of using ASSERT, which would only leave this helper and let the test go on
    // without a window.
    if (!window_.open()) throw std::runtime_error("no main window");
    window_.start();
    // Stand-in for the colour chooser, which would wait for a person: it
    // records how it was asked and gives the next prepared answer.
    bridge_->eval(R"tcl(
      proc ::tk_chooseColor {args} {
        lappend ::chooser_asked $args
        set answer [lindex $::chooser_answers 0]
        set ::chooser_answers [lrange $::chooser_answers 1 end]
        return $answer
      }
      set ::chooser_asked {}
      set ::chooser_answers {}
    )tcl");
    // Lets Tk finish pending layout and redraw work, so that the checks see settled widgets.
    bridge_->eval("update idletasks");
  }

  // A "Themes" menu entry, found by its label and invoked as a click does.
  void pick(const std::string& label) {
    // The path is read from the layout at each call, because start() may have built a new window
    // since the last one.
    const std::string menu = app_->layout().themes_menu;
    // Tk gives the index of the last entry, not a count, so the loop below includes it.
    const int last = std::stoi(bridge_->call({menu, "index", "end"}));
    for (int i = 0; i <= last; ++i) {
      const std::string index = std::to_string(i);
      // A separator has no -label, and asking for one is a Tk error, so the entry type is checked
      // first.
      if (bridge_->call({menu, "type", index}) != "command") continue;
      if (bridge_->call({menu, "entrycget", index, "-label"}) == label) {
        bridge_->call({menu, "invoke", index});
        bridge_->eval("update idletasks");
        return;
      }
    }
    // Marks the test as failed but does not stop it: the caller goes on as if nothing had been
    // picked.
    ADD_FAILURE() << "no Themes menu entry " << label;
  }

  // Splits a Tcl list into its elements, so that a font written as "{Segoe UI} 10" gives "Segoe
  // UI" and "10" however Tk chose to quote it.
  std::vector<std::string> words(const std::string& list) { return bridge_->call_list({"lrange", list, "0", "end"}); }
  // Returns what is set on this very style. Unlike "ttk::style lookup" it does not fall back to a
  // parent style, so a missing setting shows up as an empty string instead of being hidden by an
  // inherited one.
  std::string style(const std::string& name, const std::string& option) {
    return bridge_->call({"ttk::style", "configure", name, option});
  }
  // The result is a flat list of state and value in turn, such as "selected", "#555555",
  // "!selected", "#1e1e1e".
  std::vector<std::string> style_map(const std::string& name, const std::string& option) {
    return bridge_->call_list({"ttk::style", "map", name, option});
  }
  std::string cget(const std::string& widget, const std::string& option) {
    return bridge_->call({widget, "cget", option});
  }

  // The four text widgets a theme has to colour. The start-up and the menu tests both loop over
  // this list, so a new text view added here is covered by both.
  std::vector<std::string> text_views() const {
    const auto& p = app_->views()->paths();
    return {p.status_tab, p.debug_tab, p.history_tab, p.stats_tab};
  }
  std::vector<std::string> warning_labels() const {
    const auto& p = app_->tabs()->paths();
    return {p.warning_label_cleanup, p.warning_label_append, p.warning_label_preset};
  }
  // A text tag's option; "(none)" while the view has no such tag.
  std::string text_tag(const std::string& view, const std::string& tag, const std::string& option) {
    // Asking for an option of a tag the widget does not know is a Tk error, so the names are
    // searched first. "(none)" equals no colour, which lets the start-up test use EXPECT_NE
    // whether or not the tag exists.
    const auto tags = bridge_->call_list({view, "tag", "names"});
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) return "(none)";
    return bridge_->call({view, "tag", "cget", tag, option});
  }
  // A Tk text widget ends with a newline of its own; "end-1c" leaves it out, so the result is just
  // what was logged.
  std::string debug_log() { return bridge_->call({app_->views()->paths().debug_tab, "get", "1.0", "end-1c"}); }

  // Every colour a theme application sets, against what the theme holds.
  void expect_applied(const Expected& c) {
    // Names the theme in each failure below, which matters in tests that apply several themes in a
    // row.
    SCOPED_TRACE(c.name);
    // ttk keeps style settings separately for each ttk theme, so colours set while another one was
    // in use would not be seen on the widgets.
    EXPECT_EQ(bridge_->call({"ttk::style", "theme", "use"}), "clam");
    EXPECT_EQ(cget(".", "-background"), c.bg) << "the main window";
    EXPECT_EQ(cget(app_->layout().left_canvas, "-background"), c.bg) << "the canvas behind the left column";
    expect_styles(c);
    expect_state_maps(c);
    expect_text_views_and_labels(c);
    // Applying a theme also stores its name, so the whole check includes the file the next start
    // reads.
    EXPECT_EQ(name_file(), c.name);
  }
  void expect_styles(const Expected& c) {
    // One row for each style option a theme sets. Sizes and paddings are listed too, and they are
    // the same for every theme, so a row without a "c." value must not change when the colours do.
    const struct {
      const char* style;
      const char* option;
      std::string value;
    } options[] = {
        {".", "-background", c.bg},
        {".", "-foreground", c.fg},
        {"TLabel", "-background", c.bg},
        {"TLabel", "-foreground", c.fg},
        {"TButton", "-background", c.btn},
        {"TButton", "-foreground", c.fg},
        {"TButton", "-padding", "6"},
        {"TEntry", "-fieldbackground", c.entry_bg},
        {"TEntry", "-foreground", c.fg},
        {"TEntry", "-insertcolor", c.fg},
        {"TCombobox", "-fieldbackground", c.entry_bg},
        {"TCombobox", "-background", c.entry_bg},
        {"TCombobox", "-foreground", c.fg},
        {"TCheckbutton", "-background", c.bg},
        {"TCheckbutton", "-foreground", c.fg},
        // Readable "Max retries:" field: not in the style table, mended.
        {"TSpinbox", "-fieldbackground", c.entry_bg},
        {"TSpinbox", "-foreground", c.fg},
        {"Horizontal.TProgressbar", "-troughcolor", c.entry_bg},
        {"Horizontal.TProgressbar", "-background", c.progress},
        {"TNotebook", "-background", c.bg},
        {"TNotebook", "-borderwidth", "0"},
        {"TNotebook", "-highlightthickness", "0"},
        {"TNotebook.Tab", "-background", c.tab_inactive_bg},
        {"TNotebook.Tab", "-foreground", c.tab_inactive_fg},
        {"TNotebook.Tab", "-padding", "20 5"},
        {"TNotebook.Tab", "-focuscolor", c.bg},
        {"TScale", "-background", c.bg},
        {"TScale", "-troughcolor", c.fg},
        {"TScale", "-sliderthickness", "15"},
        {"Treeview", "-background", c.bg},
        {"Treeview", "-fieldbackground", c.bg},
        {"Treeview", "-bordercolor", c.bg},
        {"Treeview", "-foreground", c.fg},
        {"Treeview", "-rowheight", "24"},
        {"Treeview.Heading", "-background", c.tab_inactive_bg},
        {"Treeview.Heading", "-foreground", c.fg},
        {"Treeview.Heading", "-relief", "flat"},
    };
    // The message gives style and option, since all rows fail on this same line.
    for (const auto& o : options) EXPECT_EQ(style(o.style, o.option), o.value) << o.style << " " << o.option;
    // The font is left out of the table because its value is a list with a space in the family
    // name; it is compared word by word instead of by its quoting.
    const std::vector<std::string> font{"Segoe UI", "10"};
    EXPECT_EQ(words(style(".", "-font")), font);
    EXPECT_EQ(words(style("TNotebook.Tab", "-font")), font);
  }
  void expect_state_maps(const Expected& c) {
    // The settings that depend on a widget's state. A value that is itself a list, such as the
    // padding "20 5", counts as one element, so that row still holds one state and one value.
    const struct {
      const char* style;
      const char* option;
      std::vector<std::string> by_state;
    } maps[] = {
        {"TButton", "-background", {"active", c.tab_active_bg}},
        {"TButton", "-foreground", {"disabled", "#888888"}},
        {"TCombobox", "-fieldbackground", {"readonly", c.entry_bg}},
        {"TCombobox", "-background", {"readonly", c.entry_bg}},
        {"TCombobox", "-foreground", {"readonly", c.fg}},
        {"TNotebook.Tab", "-background", {"selected", c.tab_active_bg}},
        {"TNotebook.Tab", "-foreground", {"selected", c.tab_active_fg}},
        {"TNotebook.Tab", "-padding", {"selected", "20 5"}},
        {"Treeview", "-background", {"selected", c.tab_active_bg, "!selected", c.bg}},
        {"Treeview", "-foreground", {"selected", c.tab_active_fg, "!selected", c.fg}},
        {"Treeview.Heading", "-background", {"active", c.tab_active_bg}},
        {"Treeview.Heading", "-foreground", {"active", c.tab_active_fg}},
    };
    for (const auto& m : maps) EXPECT_EQ(style_map(m.style, m.option), m.by_state) << m.style << " " << m.option;
    // Checked apart from the table for the same reason as the plain font: the mapped value is a
    // list in itself and has to be split by words().
    const auto tab_font = style_map("TNotebook.Tab", "-font");
    // The next lines index the list, so a wrong size has to stop here. This leaves only this
    // helper; expect_applied() then goes on with the text views.
    ASSERT_EQ(tab_font.size(), 2U);
    EXPECT_EQ(tab_font[0], "selected");
    EXPECT_EQ(words(tab_font[1]), (std::vector<std::string>{"Segoe UI", "10", "bold"}));
    // What a widget in that state is drawn with.
    EXPECT_EQ(bridge_->call({"ttk::style", "lookup", "TNotebook.Tab", "-foreground", "selected"}), c.tab_active_fg);
    // No entry of the state map matches an unselected tab, so the lookup falls back to the plain
    // -foreground of the style. This shows that map and base value work together.
    EXPECT_EQ(bridge_->call({"ttk::style", "lookup", "TNotebook.Tab", "-foreground", "!selected"}), c.tab_inactive_fg);
    EXPECT_EQ(bridge_->call({"ttk::style", "lookup", "TScale", "-troughcolor"}), c.fg);
  }
  void expect_text_views_and_labels(const Expected& c) {
    for (const std::string& view : text_views()) {
      EXPECT_EQ(cget(view, "-background"), c.bg) << view;
      EXPECT_EQ(cget(view, "-foreground"), c.fg) << view;
      EXPECT_EQ(cget(view, "-insertbackground"), c.fg) << view;
      EXPECT_EQ(text_tag(view, "default", "-foreground"), c.fg) << view;
      EXPECT_EQ(text_tag(view, "default", "-background"), c.bg) << view;
      // On the whole content, from the first character to the end.
      EXPECT_EQ(bridge_->call_list({view, "tag", "ranges", "default"}),
                (std::vector<std::string>{"1.0", bridge_->call({view, "index", "end"})}))
          << view;
    }
    // Uses the separate information colour, which equals the text colour only when the theme gives
    // it that value, as in kDistinctCustom.
    for (const std::string& label : warning_labels()) EXPECT_EQ(cget(label, "-foreground"), c.info) << label;
  }
};

// ---------------------------------------------------------------------------
// Start-up

using ThemeWindowStartUpTest = ThemeWindowTest;

// Start-up is checked with its own shorter list and not with expect_applied(), because some
// targets, such as the text tags and the queue's row tags, are still unset at this point.
TEST_F(ThemeWindowStartUpTest, StoredThemeIsAppliedBeforeTheWidgetsWhichTakeItsColours) {
  const struct {
    const char* stored;  // null: no theme name file
    Expected theme;
  } cases[] = {{nullptr, kDark}, {"Light Theme", kLight}, {"Dark Theme", kDark}};
  // The rounds share one application folder but each opens a new window, so every round first has
  // to put the name file into the state it wants.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored != nullptr ? c.stored : "no name file");
    // The start itself writes this file, so it is cleared for each round. Removing a file that is
    // not there is no error.
    fs::remove(app_dir() / "video_encoder_theme.cfg");
    if (c.stored != nullptr) write_app_file("video_encoder_theme.cfg", c.stored);
    start();
    const Expected& t = c.theme;
    // Holds for the first round too: with no file, the start falls back to the dark theme and also
    // writes that name down.
    EXPECT_EQ(name_file(), t.name);
    EXPECT_EQ(cget(".", "-background"), t.bg);
    EXPECT_EQ(cget(app_->layout().left_canvas, "-background"), t.bg);
    EXPECT_EQ(style(".", "-background"), t.bg);
    EXPECT_EQ(style(".", "-foreground"), t.fg);
    EXPECT_EQ(style("TButton", "-background"), t.btn);
    EXPECT_EQ(bridge_->call({"ttk::style", "lookup", "TScale", "-troughcolor"}), t.fg);
    EXPECT_EQ(style_map("Treeview", "-background"),
              (std::vector<std::string>{"selected", t.tab_active_bg, "!selected", t.bg}));
    // Made after the theme, in its colours.
    for (const std::string& view : text_views()) {
      EXPECT_EQ(cget(view, "-background"), t.bg) << view;
      EXPECT_EQ(cget(view, "-foreground"), t.fg) << view;
      EXPECT_EQ(cget(view, "-insertbackground"), t.fg) << view;
      // The text tag is configured from the next application only.
      EXPECT_NE(text_tag(view, "default", "-foreground"), t.fg) << view;
      // In Tk an unset tag option reads as an empty string and a missing tag as "(none)"; both
      // differ from the theme's colour, so either state passes.
      EXPECT_NE(text_tag(view, "default", "-background"), t.bg) << view;
    }
    for (const std::string& label : warning_labels()) EXPECT_EQ(cget(label, "-foreground"), t.info) << label;
    // So are the queue's row tags: until then rows show the tree style's colours.
    const std::string tree = app_->queue_view()->tree();
    // An empty answer means that the option is not set on the tag.
    for (const char* tag : {"evenrow", "oddrow", "retry"}) {
      EXPECT_EQ(bridge_->call({tree, "tag", "configure", tag, "-background"}), "") << tag;
      EXPECT_EQ(bridge_->call({tree, "tag", "configure", tag, "-foreground"}), "") << tag;
    }
  }
}

// Start-up applies the theme before the debug log exists: what those steps
// write there is dropped, and start-up goes on. The same steps write there
// once the window is up.
TEST_F(ThemeWindowStartUpTest, DebugLinesOfTheThemeStepsBeforeTheWindowExistsAreDropped) {
  // With a custom file present the program has a load to report, so its absence from the log at
  // start means something.
  write_app_file("custom_theme.json", kDistinctCustomFile);
  // A theme name file that can be neither read nor written.
  fs::create_directory(app_dir() / "video_encoder_theme.cfg");
  // The directory standing where the name file belongs makes both opening it for reading and
  // saving to it fail, yet start-up has to finish.
  start();
  EXPECT_EQ(cget(".", "-background"), kDark.bg) << "an unreadable name file gives the dark theme";
  // Not "Failed to load theme config", "✅ Loaded custom theme from" nor
  // "Failed to save theme config" (nor the version check's offline note):
  // the log begins with the encoder check at the end of start-up.
  const std::string at_start = debug_log();
  // Checks how the log begins, not only that certain words are absent, so any other early line
  // would be noticed as well.
  EXPECT_TRUE(at_start.starts_with("📋 FFmpeg -hwaccels:\n")) << at_start;
  for (const char* dropped : {"theme config", "custom theme", "Offline"}) {
    EXPECT_EQ(at_start.find(dropped), std::string::npos) << dropped << " in:\n" << at_start;
  }

  pick("Custom Theme");
  // Cuts off what was logged at start, leaving just the lines caused by the pick. This works
  // because the log only grows at its end here.
  const std::string later = debug_log().substr(at_start.size());
  // The exact text also fixes the order: the custom file is loaded first, and the name is saved
  // afterwards.
  EXPECT_EQ(later, "✅ Loaded custom theme from " + custom_path() + "\nFailed to save theme config: Is a directory\n");
}

// ---------------------------------------------------------------------------
// The Themes menu

using ThemeWindowMenuTest = ThemeWindowTest;

TEST_F(ThemeWindowMenuTest, EachBuiltInThemeRestylesEveryTargetAndIsStored) {
  start();
  // Gives the status and history views some text before the first theme, so that the "default" tag
  // has earlier content to cover and its range is not that of an empty widget.
  app_->log("a line already in the status log");
  app_->views()->append_history("an entry already in the history\n");
  // The built-in custom theme has the same colours as the light one, so it is picked after the
  // dark theme: every colour has to change again, and leftovers cannot pass for a fresh
  // application.
  for (const Expected& theme : {kLight, kDark, kBuiltInCustom, kDark}) {
    pick(theme.name);
    expect_applied(theme);
    // Adds text after the theme was applied. The next round's range check then fails unless the
    // tag is laid over the whole content anew.
    app_->log("one line more after " + theme.name);
  }
  // The built-in custom theme with no file: nothing loaded, nothing saved.
  EXPECT_FALSE(fs::exists(custom_path()));
  // The dark theme is current at the end, but the log still holds the lines of all the picks
  // before it.
  EXPECT_EQ(debug_log().find("custom theme"), std::string::npos) << debug_log();
}

TEST_F(ThemeWindowMenuTest, CustomThemeFromItsFileColoursEachTargetWithItsOwnKey) {
  write_app_file("custom_theme.json", kDistinctCustomFile);
  start();
  pick("Custom Theme");
  expect_applied(kDistinctCustom);
  // Searches the log instead of comparing all of it, since start-up writes lines of its own there.
  EXPECT_NE(debug_log().find("✅ Loaded custom theme from " + custom_path()), std::string::npos) << debug_log();
  EXPECT_EQ(custom_file(), kDistinctCustomFile) << "applying never writes the custom theme file";
  // Going back to a built-in theme shows that none of the file's distinct colours stays behind on
  // any target.
  pick("Light Theme");
  expect_applied(kLight);
}

// ---------------------------------------------------------------------------
// The queue's rows

using ThemeWindowQueueRowsTest = ThemeWindowTest;

TEST_F(ThemeWindowQueueRowsTest, RowsAreRestripedKeepingRetryAndTheirTagsTakeTheThemesColours) {
  start();
  std::vector<std::string> ids;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
    // Each file is put into the job queue and then into the tree by hand. The paths are only names
    // here; the test creates no such files.
    const QueueItem item = app_->job_queue().add_file((dir_ / name).string(), "");
    ids.push_back(std::to_string(item.id));
    app_->queue_view()->_tv_insert_item(item);
  }
  const std::string tree = app_->queue_view()->tree();
  // Asks for the children of the root, so just the top-level rows are listed. It has to hold
  // before the rows are addressed by item id below.
  ASSERT_EQ(bridge_->call_list({tree, "children", ""}), ids);
  const auto tags_of = [&](const std::string& row) { return bridge_->call({tree, "item", row, "-tags"}); };

  // The expected stripe depends on the theme: fixed for the dark one, and only bounded by contrast
  // for the two with black text.
  const struct {
    Expected theme;
    bool dark_odd_rows;
  } cases[] = {{kLight, false}, {kDark, true}, {kBuiltInCustom, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme.name);
    // Tags out of step with the rows' places, as after rows moved: only
    // the middle one still carries "retry".
    bridge_->call({tree, "item", ids[0], "-tags", "oddrow"});
    // This row loses its stripe tag altogether, so the restriping has to add "oddrow" and keep
    // "retry" behind it.
    bridge_->call({tree, "item", ids[1], "-tags", "retry"});
    bridge_->call({tree, "item", ids[2], "-tags", ""});
    pick(c.theme.name);
    // Stripes follow the place counted from 0: places 0, 1 and 2 give even, odd, even. The tags
    // set above were wrong for all three, so none of these results can be left over.
    EXPECT_EQ(tags_of(ids[0]), "evenrow");
    EXPECT_EQ(tags_of(ids[1]), "oddrow retry");
    EXPECT_EQ(tags_of(ids[2]), "evenrow");
    // Each file's row has a second row whose id ends in "-details". It takes no stripe and does
    // not count when the places are worked out.
    for (const std::string& id : ids) EXPECT_EQ(tags_of(id + "-details"), "details") << "details rows are left alone";

    // With a tag name and one option, Tk returns the tag's current value and changes nothing.
    const auto tag = [&](const char* name, const char* option) {
      return bridge_->call({tree, "tag", "configure", name, option});
    };
    EXPECT_EQ(tag("evenrow", "-background"), c.theme.bg);
    EXPECT_EQ(tag("evenrow", "-foreground"), c.theme.fg);
    EXPECT_EQ(tag("oddrow", "-foreground"), c.theme.fg);
    EXPECT_EQ(tag("retry", "-background"), c.theme.tab_inactive_bg);
    EXPECT_EQ(tag("retry", "-foreground"), c.theme.fg);
    // Read once and kept, because the branches below treat it as text and as a colour.
    const std::string odd = tag("oddrow", "-background");
    if (c.dark_odd_rows) {
      EXPECT_EQ(odd, "#111111");
    } else {
      // Black text on "#111111" could not be read: the stripe is light and
      // keeps the contrast ordinary body text needs.
      EXPECT_NE(odd, "#111111");
      // Tk turns a colour name or a hex value into three channels of 16 bits, so the check does
      // not depend on how the program spells the stripe.
      const auto channels = bridge_->call_list({"winfo", "rgb", ".", odd});
      ASSERT_EQ(channels.size(), 3U) << odd;
      // Dividing by 257 brings 0..65535 down to 0..255 exactly, since 65535 / 257 = 255. A channel
      // of #dd comes back as 56797, and 56797 / 257 = 221, which is #dd again.
      const Rgb stripe{static_cast<std::uint8_t>(std::stoi(channels[0]) / 257),
                       static_cast<std::uint8_t>(std::stoi(channels[1]) / 257),
                       static_cast<std::uint8_t>(std::stoi(channels[2]) / 257)};
      // The usual contrast ratio is (lighter + 0.05) / (darker + 0.05). Black has luminance 0,
      // which leaves 0.05 below the line.
      const double contrast_with_black = (relative_luminance(stripe) + 0.05) / 0.05;
      // A ratio of 7 needs a luminance of at least 0.30, as (0.30 + 0.05) / 0.05 = 7. For
      // comparison, "#111111" has about 0.0056 and reaches only about 1.1.
      EXPECT_GE(contrast_with_black, 7.0) << odd;
      EXPECT_NE(odd, c.theme.bg) << "the stripe differs from the even rows";
    }
  }
}

// ---------------------------------------------------------------------------
// The custom theme editor

constexpr const char* kEditor = ".theme_editor";

// A custom theme file with every key and one the program does not know.
constexpr const char* kFullCustomFile =
    R"({"bg": "#101820", "fg": "#f0e8d0", "btn": "#203040", "note": "kept by the program", "progress": "#30a050", )"
    R"("tab_active_bg": "#506070", "tab_inactive_bg": "#405868", "tab_active_fg": "#fff0e0", )"
    R"("tab_inactive_fg": "#d0c0b0", "entry_bg": "#0a0b0c", "info_text": "#e0e0a0"})";
// In the order of the editor's rows, so the index is the grid row. The unknown "note" key stands
// between two colours in the file but has no row here.
const char* const kFullCustomValues[] = {"#101820", "#f0e8d0", "#203040", "#30a050", "#506070",
                                         "#405868", "#fff0e0", "#d0c0b0", "#0a0b0c", "#e0e0a0"};

// Finds the editor's widgets by their grid cell and not by their names: column 0 holds the label,
// column 1 the colour box, column 2 the button, and row 10 the apply button.
class ThemeEditorWindowTest : public ThemeWindowTest {
 protected:
  void open_editor() {
    pick("Edit Custom Theme...");
    // A full update, not only the idle tasks: the window has to be shown and laid out before its
    // size and grab can be asked for.
    bridge_->eval("update");
    ASSERT_EQ(bridge_->call({"winfo", "exists", kEditor}), "1");
  }
  // Returns the path of the widget in that cell, or an empty string when the cell is empty.
  // Callers that use the path for several checks assert first that it is not empty.
  std::string at(int row, int column) {
    return bridge_->call({"grid", "slaves", kEditor, "-row", std::to_string(row), "-column", std::to_string(column)});
  }
  // "grid info" answers with options and values in turn, which Tcl can read as a dictionary.
  std::string grid_option(const std::string& widget, const std::string& option) {
    return bridge_->call({"dict", "get", bridge_->call({"grid", "info", widget}), option});
  }
  std::string swatch(int row) { return cget(at(row, 1), "-background"); }
  void choose(int row, const std::string& answer) {
    // Wrapping the answer with "list" matters for the cancelled case: an empty string becomes a
    // list with one empty element, not a list without elements. Setting the variable also drops
    // answers left from before.
    bridge_->call({"set", "::chooser_answers", bridge_->call({"list", answer})});
    bridge_->call({at(row, 2), "invoke"});
  }
  // How the chooser was last asked: option -> value.
  std::string last_asked(const std::string& option) {
    return bridge_->call(
        {"dict", "get", bridge_->call({"lindex", bridge_->call({"set", "::chooser_asked"}), "end"}), option});
  }
  void press_apply() {
    // The ten colours take rows 0 to 9, which puts the button into row 10.
    const std::string apply = at(10, 0);
    ASSERT_FALSE(apply.empty());
    bridge_->call({apply, "invoke"});
    bridge_->eval("update idletasks");
  }
};

TEST_F(ThemeEditorWindowTest, OpensAsAModalWindowWithOneRowPerKeyShowingTheRecord) {
  write_app_file("custom_theme.json", kFullCustomFile);
  start();  // "Dark Theme": the editor takes the current theme's colours, the rows the custom record's
  open_editor();
  EXPECT_EQ(bridge_->call({"wm", "title", kEditor}), "Edit Custom Theme");
  EXPECT_EQ(bridge_->call({"winfo", "width", kEditor}), "400");
  EXPECT_EQ(bridge_->call({"winfo", "height", kEditor}), "500");
  EXPECT_EQ(bridge_->call({"wm", "transient", kEditor}), ".");
  EXPECT_EQ(bridge_->call({"grab", "current"}), kEditor);
  // Asks which widget in the editor gets the focus, not which one has it now, so the answer does
  // not depend on a window manager giving focus to the window.
  EXPECT_EQ(bridge_->call({"focus", "-lastfor", kEditor}), kEditor);
  EXPECT_EQ(cget(kEditor, "-background"), kDark.bg);
  // Three columns, and eleven rows: ten colours plus the apply button.
  EXPECT_EQ(bridge_->call({"grid", "size", kEditor}), "3 11");

  for (int row = 0; row < 10; ++row) {
    SCOPED_TRACE(row);
    const std::string label = at(row, 0);
    ASSERT_FALSE(label.empty());
    // Ties the order of the rows to kThemeColourKeys: a key moved or added there changes which row
    // the tests here have to address.
    EXPECT_EQ(cget(label, "-text"), kThemeColourKeys[row].label);
    EXPECT_EQ(cget(label, "-background"), kDark.bg);
    EXPECT_EQ(cget(label, "-foreground"), kDark.fg);
    EXPECT_EQ(cget(label, "-anchor"), "w");
    EXPECT_EQ(grid_option(label, "-sticky"), "w");
    EXPECT_EQ(grid_option(label, "-padx"), "10");
    EXPECT_EQ(grid_option(label, "-pady"), "5");
    const std::string box = at(row, 1);
    ASSERT_FALSE(box.empty());
    // The boxes show the custom file's colours although the dark theme is current, while the label
    // beside them takes its colours from the dark theme.
    EXPECT_EQ(swatch(row), kFullCustomValues[row]);
    EXPECT_EQ(cget(box, "-width"), "6");
    EXPECT_EQ(cget(box, "-relief"), "sunken");
    EXPECT_EQ(cget(box, "-text"), "");
    EXPECT_EQ(grid_option(box, "-padx"), "5");
    const std::string button = at(row, 2);
    ASSERT_FALSE(button.empty());
    EXPECT_EQ(cget(button, "-text"), "Choose");
    EXPECT_EQ(grid_option(button, "-padx"), "5");
  }
  const std::string apply = at(10, 0);
  ASSERT_FALSE(apply.empty());
  EXPECT_EQ(cget(apply, "-text"), "Apply Theme");
  EXPECT_EQ(grid_option(apply, "-columnspan"), "3");
  EXPECT_EQ(grid_option(apply, "-pady"), "20");

  // A second "Edit Custom Theme..." keeps the open editor and what was chosen in it.
  choose(0, "#0a0a0a");
  // An editor built anew would show the file's "#101820" in row 0, so the chosen "#0a0a0a" proves
  // that the open one was kept.
  pick("Edit Custom Theme...");
  EXPECT_EQ(swatch(0), "#0a0a0a");
}

TEST_F(ThemeEditorWindowTest, ChosenColoursAreAppliedSavedAndStoredByApplyTheme) {
  write_app_file("custom_theme.json", kFullCustomFile);
  start();
  open_editor();

  // Row 2 is "btn", whose value in the file is "#203040"; the chooser is expected to start from
  // it.
  choose(2, "#abcdef");
  EXPECT_EQ(last_asked("-title"), "Pick color for Button Background");
  EXPECT_EQ(last_asked("-initialcolor"), "#203040");
  // Makes the chooser belong to the editor and not to the main window, which the editor's grab
  // shuts out.
  EXPECT_EQ(last_asked("-parent"), kEditor);
  EXPECT_EQ(swatch(2), "#abcdef");
  choose(2, "");  // cancelled: nothing changes
  EXPECT_EQ(last_asked("-initialcolor"), "#abcdef") << "starts at the editor's value, not the record's";
  EXPECT_EQ(swatch(2), "#abcdef");
  choose(9, "#123456");
  EXPECT_EQ(last_asked("-title"), "Pick color for Information Text");
  choose(0, "#0f0f0f");
  EXPECT_EQ(last_asked("-title"), "Pick color for Background");
  // Counts the cancelled call too: two for row 2, one for row 9 and one for row 0.
  EXPECT_EQ(bridge_->call({"llength", bridge_->call({"set", "::chooser_asked"})}), "4");
  EXPECT_EQ(custom_file(), kFullCustomFile) << "nothing is written before Apply Theme";

  press_apply();
  // The keys stay in the order of the old file with "note" still in its place; just "bg", "btn"
  // and "info_text" have new values.
  EXPECT_EQ(custom_file(), R"({"bg": "#0f0f0f", "fg": "#f0e8d0", "btn": "#abcdef", "note": "kept by the program", )"
                           R"("progress": "#30a050", "tab_active_bg": "#506070", "tab_inactive_bg": "#405868", )"
                           R"("tab_active_fg": "#fff0e0", "tab_inactive_fg": "#d0c0b0", "entry_bg": "#0a0b0c", )"
                           R"("info_text": "#123456"})");
  EXPECT_EQ(bridge_->call({"winfo", "exists", kEditor}), "0");
  // The grab has to end with the editor, or the main window would take no more clicks.
  EXPECT_EQ(bridge_->call({"grab", "current"}), "");
  // The full custom file shares its first nine colours with kDistinctCustom, so only the three
  // changed values are replaced.
  Expected applied = kDistinctCustom;
  applied.bg = "#0f0f0f";
  applied.btn = "#abcdef";
  applied.info = "#123456";
  expect_applied(applied);
  const std::string saved = "✅ Saved custom theme to " + custom_path() + "\n";
  const std::string loaded = "✅ Loaded custom theme from " + custom_path() + "\n";
  // Checked at the very end of the log, so the order is fixed: the theme is saved, then read back
  // from the file to be applied, and nothing is logged after that.
  EXPECT_TRUE(debug_log().ends_with(saved + loaded)) << debug_log();
}

TEST_F(ThemeEditorWindowTest, ClosingTheEditorOtherwiseDiscardsTheChoiceAndWritesNothing) {
  // Both cases matter, since without a file the discarded choice must not bring one into being.
  const struct {
    const char* custom_file;  // null: none
  } cases[] = {{kFullCustomFile}, {nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.custom_file != nullptr ? "with a custom theme file" : "without one");
    fs::remove(app_dir() / "custom_theme.json");
    if (c.custom_file != nullptr) write_app_file("custom_theme.json", c.custom_file);
    write_app_file("video_encoder_theme.cfg", "Light Theme");
    start();
    // Start-up alone leaves the text tags unset, so the theme is applied once here; otherwise
    // expect_applied() at the end of the round could not hold.
    pick("Light Theme");
    // Taken after start and pick, because both write to the folder. From here on, any new or
    // missing name is due to the editor.
    const auto names_before = app_folder_names();
    const std::string custom_before = c.custom_file != nullptr ? custom_file() : "";
    open_editor();
    // Read from the editor rather than written out, since the value differs between the two cases:
    // the file's colour in one, the built-in theme's in the other.
    const std::string old_swatch_3 = swatch(3);
    choose(3, "#fe0000");
    EXPECT_EQ(swatch(3), "#fe0000");
    // Destroys the window directly, without going through the apply button.
    bridge_->call({"destroy", kEditor});
    bridge_->eval("update idletasks");

    EXPECT_EQ(app_folder_names(), names_before);
    EXPECT_EQ(name_file(), "Light Theme");
    if (c.custom_file != nullptr) {
      EXPECT_EQ(custom_file(), custom_before);
    }
    EXPECT_EQ(bridge_->call({"grab", "current"}), "");
    expect_applied(kLight);
    // The next editor starts again from the record.
    open_editor();
    // A choice written straight into the record would show up here as "#fe0000".
    EXPECT_EQ(swatch(3), old_swatch_3);
    bridge_->call({"destroy", kEditor});
  }
}

TEST_F(ThemeEditorWindowTest, AKeyTheRecordLacksIsFilledOnOpeningAndStaysUntilSaved) {
  // No "info_text": while "Light Theme" is current the editor fills it with
  // Light's value, which then outlives the editor.
  write_app_file("custom_theme.json", kDistinctCustomFile);
  // The current theme decides the fill. With the light one it is "#000000", which differs both
  // from the file's "fg" and from the dark theme's value, so its origin can be told.
  write_app_file("video_encoder_theme.cfg", "Light Theme");
  start();
  open_editor();
  EXPECT_EQ(swatch(9), "#000000");
  bridge_->call({"destroy", kEditor});
  // The fill lives in memory at this point; opening and closing the editor leaves the file as it
  // was.
  EXPECT_EQ(custom_file(), kDistinctCustomFile);

  // Changes the current theme without a restart. If the fill had been dropped, the next editor
  // would fill the row again, now with "#ffffff".
  pick("Dark Theme");  // whose "info_text" would fill it with "#ffffff"
  open_editor();
  EXPECT_EQ(swatch(9), "#000000") << "the fill stayed in the record";
  EXPECT_EQ(swatch(0), "#101820");
  press_apply();
  const std::string file(kDistinctCustomFile);
  // Builds the expected file from the old text by cutting off the closing brace and adding the new
  // key, so the old keys must be unchanged and the new one must come last.
  EXPECT_EQ(custom_file(), file.substr(0, file.size() - 1) + R"(, "info_text": "#000000"})");
  // The labels now take the saved "#000000" and no longer fall back to "fg", which was "#f0e8d0".
  Expected applied = kDistinctCustom;
  applied.info = "#000000";
  expect_applied(applied);
}

// ---------------------------------------------------------------------------
// A custom theme file the program cannot use as it is

using ThemeWindowMendedFileTest = ThemeWindowTest;

TEST_F(ThemeWindowMendedFileTest, ProgramStartsWithUsableColoursAndSaysWhyOnStandardError) {
  // The three cases are a file that cannot be parsed, one with missing keys and a number in place
  // of a colour, and one that is complete but holds a colour Tk refuses.
  const struct {
    const char* what;
    const char* file;
    const char* bg;           // the background applied at start
    const char* stderr_part;  // what the line on standard error names
  } cases[] = {
      {"not JSON", R"({"bg": "#123456", "fg": )", "whitesmoke", "Failed to load custom theme"},
      {"lacks keys", R"({"bg": "#123456", "progress": 7})", "#123456", "\"fg\""},
      {"refused colour",
       R"({"bg": "#123456", "fg": "notacolour", "btn": "#dddddd", "progress": "#0078d7", "tab_active_bg": "#e0e0e0", )"
       R"("tab_inactive_bg": "#cccccc", "tab_active_fg": "#000000", "tab_inactive_fg": "#333333", )"
       R"("entry_bg": "#ffffff", "info_text": "notacolour"})",
       "#123456", "notacolour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_app_file("custom_theme.json", c.file);
    write_app_file("video_encoder_theme.cfg", "Custom Theme");
    // Has to be on before start(), which reads the file. EXPECT_NO_THROW keeps an exception from
    // skipping the call that ends the capture.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(start());
    const std::string err = testing::internal::GetCapturedStderr();
    // Without a running program the checks below have nothing to ask, so the round ends and the
    // next case is still tried.
    if (!app_) continue;

    std::vector<std::string> lines;
    // Splits at each newline. For "a\nb\n" the pairs from/end are 0/1 and 2/3, and the search from
    // 4 finds nothing, which ends the loop.
    for (size_t from = 0, end; (end = err.find('\n', from)) != std::string::npos; from = end + 1) {
      const std::string line = err.substr(from, end - from);
      // Leaves out the first letter so that "Custom theme" and "custom theme" both match. Other
      // lines on standard error do not count.
      if (line.find("ustom theme") != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines.size(), 1U) << "one line, although start-up reads the file twice:\n" << err;
    for (const std::string& line : lines) EXPECT_NE(line.find(c.stderr_part), std::string::npos) << line;

    EXPECT_EQ(name_file(), "Custom Theme");
    // Shows how much of the file survives: nothing when it cannot be parsed, so the built-in
    // "whitesmoke" is used, but a usable "bg" is kept when only other keys are bad.
    EXPECT_EQ(cget(".", "-background"), c.bg);
    // Every colour the start put on the window is one Tk can draw.
    std::vector<std::string> shown{cget(".", "-background"), style(".", "-foreground"), style("TButton", "-background"),
                                   style("TNotebook.Tab", "-foreground")};
    for (const std::string& view : text_views()) shown.push_back(cget(view, "-foreground"));
    for (const std::string& label : warning_labels()) shown.push_back(cget(label, "-foreground"));
    for (const std::string& colour : shown) {
      // "winfo rgb" raises an error for a colour Tk does not know, which reaches the test as an
      // exception.
      EXPECT_NO_THROW(bridge_->call({"winfo", "rgb", ".", colour})) << colour;
    }
    EXPECT_NE(style(".", "-foreground"), "notacolour");
    // And it goes on working: applying it again and editing it.
    pick("Custom Theme");
    // A pick reads the file again, so it has to arrive at the same mended colours as the start.
    EXPECT_EQ(cget(".", "-background"), c.bg);
    pick("Edit Custom Theme...");
    EXPECT_EQ(bridge_->call({"winfo", "exists", kEditor}), "1");
    bridge_->call({"destroy", kEditor});
  }
}

// ---------------------------------------------------------------------------
// Text that looks like script

using ThemeWindowScriptTextTest = ThemeWindowTest;

TEST_F(ThemeWindowScriptTextTest, ColoursAndPathsReachTkAsDataAndAreNeverRun) {
  // Brackets would run a command if any of these were put into script text.
  use_app_folder("app [set ::qev_ran path]");
  // Lies beside the application folder and not in it. The file can only appear if the command
  // inside the colour text is run.
  const fs::path touched = dir_ / "touched";
  const std::string run_colour = "[exec touch " + touched.string() + "]";
  // Covers two kinds of Tcl substitution, commands in brackets and a variable after "$", in colour
  // values and in the unknown key. The longer raw string delimiter is needed where the text itself
  // contains a parenthesis followed by a quote.
  write_app_file("custom_theme.json", R"({"bg": ")" + run_colour +
                                          R"(", "fg": "[set ::qev_ran fg]", "btn": "#dddddd", "progress": "#0078d7", )"
                                          R"("tab_active_bg": "#e0e0e0", "tab_inactive_bg": "#cccccc", )"
                                          R"("tab_active_fg": "#000000", "tab_inactive_fg": "#333333", )"
                                          R"x("entry_bg": "#ffffff", "info_text": "$::env(HOME)", )x"
                                          R"("note": "[set ::qev_ran note]"})");
  // Makes the custom theme the stored one, so its values already reach Tk during start-up and not
  // just through the menu.
  write_app_file("video_encoder_theme.cfg", "Custom Theme");
  testing::internal::CaptureStderr();
  start();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[exec touch"), std::string::npos) << "the refused colour is named: " << err;

  // Moves away and back, so the custom theme is also applied to the finished window with all of
  // its widgets.
  pick("Dark Theme");
  pick("Custom Theme");
  pick("Edit Custom Theme...");
  // One plain word is already a valid list of one element, so it needs no wrapping here.
  bridge_->call({"set", "::chooser_answers", "#222222"});
  // This fixture has none of the editor helpers, so the cells are asked directly: row 9 is the
  // information text, row 10 the apply button.
  bridge_->call({bridge_->call({"grid", "slaves", kEditor, "-row", "9", "-column", "2"}), "invoke"});
  bridge_->call({bridge_->call({"grid", "slaves", kEditor, "-row", "10", "-column", "0"}), "invoke"});

  EXPECT_FALSE(fs::exists(touched));
  // Each "set" in the folder name, in "fg" and in "note" would create this one variable, so a
  // single check covers them all.
  EXPECT_EQ(bridge_->call({"info", "exists", "::qev_ran"}), "0");
  EXPECT_NE(cget(".", "-background"), run_colour);
  // The colour chosen in the editor replaces the refused "info_text" and goes all the way through
  // saving and applying to the labels.
  for (const std::string& label : warning_labels()) EXPECT_EQ(cget(label, "-foreground"), "#222222") << label;
  // The path with its brackets is shown as it is.
  EXPECT_NE(debug_log().find("✅ Saved custom theme to " + custom_path()), std::string::npos) << debug_log();
  // Saving writes the unknown key back with its brackets unchanged: it is neither run nor dropped
  // nor escaped.
  EXPECT_NE(custom_file().find(R"("note": "[set ::qev_ran note]")"), std::string::npos) << custom_file();
}

}  // namespace
}  // namespace qev
