/*
 * Puts the colours chosen by a ThemeStore onto Tk widgets and runs the window in which the custom
 * theme is edited. Colours travel one way: a store call returns a ThemeColours, and restyle hands
 * its strings as arguments to Tcl procedures defined once at construction. Clicks travel the other
 * way, through four Tcl commands whose callbacks call back into the view. The constructor must run
 * before attach, which supplies the widgets and the lasting message sink. While the editor is open
 * its picks live in editor_values_, indexed by row, and reach the store when they are applied.
 */
#include "ui/themes_view.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>

#include "tk/tk_bridge.h"
#include "ui/main_window.h"

namespace qev {
namespace {

// These two names are also written out literally in the button commands inside kThemeProcs, so a
// rename has to be made in both places or the editor's buttons call a command that does not exist.
constexpr const char* kChooseCommand = "::qev::theme_editor_choose";
constexpr const char* kApplyEditorCommand = "::qev::theme_editor_apply";

// Procedures with constant bodies; every colour reaches them as an argument.
constexpr std::string_view kThemeProcs = R"tcl(
namespace eval ::qev::theme {
    proc styles {bg fg btn progress tab_active_bg tab_inactive_bg tab_active_fg tab_inactive_fg entry_bg} {
        set font {{Segoe UI} 10}
        ttk::style theme use clam
        ttk::style configure . -background $bg -foreground $fg -font $font
        ttk::style configure TLabel -background $bg -foreground $fg
        ttk::style configure TButton -background $btn -foreground $fg -padding 6
        ttk::style map TButton -background [list active $tab_active_bg] -foreground [list disabled #888888]
        ttk::style configure TEntry -fieldbackground $entry_bg -foreground $fg -insertcolor $fg
        ttk::style configure TCombobox -fieldbackground $entry_bg -background $entry_bg -foreground $fg
        ttk::style map TCombobox -fieldbackground [list readonly $entry_bg] \
            -background [list readonly $entry_bg] -foreground [list readonly $fg]
        ttk::style configure TCheckbutton -background $bg -foreground $fg
        # A spin box would otherwise keep clam's white field under the theme's
        # text colour: "Max retries:" white on white under "Dark Theme".
        ttk::style configure TSpinbox -fieldbackground $entry_bg -foreground $fg -insertcolor $fg
        ttk::style configure Horizontal.TProgressbar -troughcolor $entry_bg -background $progress
        ttk::style configure TNotebook -background $bg -borderwidth 0 -highlightthickness 0
        ttk::style configure TNotebook.Tab -background $tab_inactive_bg -foreground $tab_inactive_fg \
            -padding {20 5} -font $font -focuscolor $bg
        ttk::style map TNotebook.Tab -background [list selected $tab_active_bg] \
            -foreground [list selected $tab_active_fg] -font [list selected {{Segoe UI} 10 bold}] \
            -padding [list selected {20 5}]
        ttk::style configure TScale -background $bg -troughcolor $fg -sliderthickness 15
        ttk::style configure Treeview -background $bg -fieldbackground $bg -bordercolor $bg \
            -foreground $fg -rowheight 24
        ttk::style map Treeview -background [list selected $tab_active_bg !selected $bg] \
            -foreground [list selected $tab_active_fg !selected $fg]
        ttk::style configure Treeview.Heading -background $tab_inactive_bg -foreground $fg -relief flat
        ttk::style map Treeview.Heading -background [list active $tab_active_bg] \
            -foreground [list active $tab_active_fg]
        . configure -background $bg
    }
    proc text_view {w bg fg tagged} {
        $w configure -background $bg -foreground $fg -insertbackground $fg
        if {$tagged} {
            $w tag configure default -foreground $fg -background $bg
            $w tag add default 1.0 end
        }
    }
    proc rows {tv bg fg odd retry_bg} {
        $tv tag configure evenrow -background $bg -foreground $fg
        $tv tag configure oddrow -background $odd -foreground $fg
        $tv tag configure retry -background $retry_bg -foreground $fg
    }
    proc editor {w bg} {
        toplevel $w -background $bg
        wm title $w "Edit Custom Theme"
        wm geometry $w 400x500
        wm transient $w .
    }
    proc editor_row {w row label colour fg} {
        label $w.label$row -text $label -background [$w cget -background] -foreground $fg -anchor w
        grid $w.label$row -row $row -column 0 -sticky w -padx 10 -pady 5
        label $w.swatch$row -width 6 -relief sunken -background $colour
        grid $w.swatch$row -row $row -column 1 -padx 5
        button $w.choose$row -text Choose -command [list ::qev::theme_editor_choose $row]
        grid $w.choose$row -row $row -column 2 -padx 5
    }
    proc editor_done {w} {
        button $w.apply -text "Apply Theme" -command ::qev::theme_editor_apply
        grid $w.apply -row 10 -column 0 -columnspan 3 -pady 20
        grab set $w
        focus $w
    }
}
)tcl";

// Tk's own reading of a colour, which knows names such as "whitesmoke".
ColourResolver tk_resolver(TkBridge& bridge) {
  // The callback keeps a reference to the bridge, so the bridge must outlive the store that holds
  // this resolver.
  return [&bridge](const std::string& colour) -> std::optional<Rgb> {
    try {
      std::istringstream channels(bridge.call({"winfo", "rgb", ".", colour}));
      unsigned red = 0;
      unsigned green = 0;
      unsigned blue = 0;
      if (!(channels >> red >> green >> blue)) return std::nullopt;
      // 257 is 65535 / 255, so the ends of the range map exactly: 65535 gives 255 and 0 gives 0. A
      // channel of 62965 gives 245.
      const auto eight_bits = [](unsigned sixteen) { return static_cast<std::uint8_t>(sixteen / 257); };
      return Rgb{eight_bits(red), eight_bits(green), eight_bits(blue)};
    } catch (const TkError&) {
      // A refused colour is an ordinary answer here, not an error: the store uses nullopt to
      // decide that a value needs replacing.
      return std::nullopt;
    }
  };
}

// Start-up runs before the debug log exists, and a user whose custom theme
// did not show would never learn why: a failure and a mended file are said on
// standard error instead, while the "✅" lines of a load that worked are
// dropped. Start-up may read the custom theme file twice, so a line is said
// once.
struct StartUpSinks {
  ThemeStore::Sink messages;
  ThemeStore::Sink warnings;
};

// Both sinks hold copies of one say_once, and the copies share a single set through the
// shared_ptr. A line arriving by either sink is therefore printed once, and the set lives as long
// as the sinks do.
StartUpSinks start_up_sinks() {
  auto said = std::make_shared<std::set<std::string, std::less<>>>();
  const auto say_once = [said](std::string_view line) {
    if (!said->emplace(line).second) return;
    // A string_view need not end in a null byte, so the length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  return {[say_once](std::string_view line) {
            if (!line.starts_with("✅")) say_once(line);
          },
          say_once};
}

}  // namespace

// The procedures must be defined first, because the restyle below already calls one of them.
ThemesView::ThemesView(TkBridge& bridge, const std::string& app_dir) : bridge_(bridge) {
  bridge_.eval(kThemeProcs);
  StartUpSinks sinks = start_up_sinks();
  store_ =
      std::make_unique<ThemeStore>(app_dir, tk_resolver(bridge_), std::move(sinks.messages), std::move(sinks.warnings));
  // attach has not yet supplied any widgets, so this sets the ttk styles and the main window's
  // background.
  restyle(store_->start_up());
  // The callbacks capture this, so the view must stay at the same address for as long as Tcl can
  // call them.
  commands_.push_back(bridge_.create_command(kApplyThemeCommand, [this](const std::vector<std::string>& args) {
    if (args.size() == 1) apply_theme(args[0]);
    return std::string();
  }));
  commands_.push_back(bridge_.create_command(kEditCustomThemeCommand, [this](const std::vector<std::string>&) {
    edit_custom_theme();
    return std::string();
  }));
  commands_.push_back(bridge_.create_command(kChooseCommand, [this](const std::vector<std::string>& args) {
    // The argument is the row number that editor_row built into the button's command, such as "3";
    // choose_colour checks its upper bound.
    if (args.size() == 1) choose_colour(std::stoul(args[0]));
    return std::string();
  }));
  commands_.push_back(bridge_.create_command(kApplyEditorCommand, [this](const std::vector<std::string>&) {
    apply_editor();
    return std::string();
  }));
}

ThemesView::~ThemesView() = default;

void ThemesView::attach(Targets targets, ThemeStore::Sink debug) {
  targets_ = std::move(targets);
  // The sink is copied here and moved on the next line, so these two calls cannot change places.
  // From here on the start-up sinks, with their once-only rule, are out of use.
  store_->set_message_sink(debug);
  store_->set_warning_sink(std::move(debug));
  // Widgets take the colours of the theme applied before them; the text tag
  // and the row colours come with the next application.
  const ThemeColours& c = store_->colours();
  for (const std::string& label : targets_.warning_labels)
    bridge_.call({label, "configure", "-foreground", c.info_text_color});
  for (const std::string& view : targets_.text_views) {
    bridge_.call({"::qev::theme::text_view", view, c.bg_color, c.fg_color, "0"});
  }
  for (const std::string& widget : targets_.classic_backgrounds) {
    bridge_.call({widget, "configure", "-background", c.bg_color});
  }
}

// The returned colours are a temporary that lasts until restyle returns, so restyle must not keep
// the reference.
void ThemesView::apply_theme(const std::string& name) { restyle(store_->apply_theme(name)); }

void ThemesView::restyle(const ThemeColours& c) {
  for (const std::string& label : targets_.warning_labels) {
    bridge_.call({label, "configure", "-foreground", c.info_text_color});
  }
  for (const std::string& view : targets_.text_views) {
    // With "1" the procedure also tags the text present at this moment, from 1.0 to the end, as
    // "default".
    bridge_.call({"::qev::theme::text_view", view, c.bg_color, c.fg_color, "1"});
  }
  // The order must match the parameter list of the styles procedure, active before inactive, which
  // differs from the field order in ThemeColours. All are strings, so a swap would go unnoticed
  // until seen on screen.
  bridge_.call({"::qev::theme::styles", c.bg_color, c.fg_color, c.btn_color, c.progress_color, c.tab_active_bg,
                c.tab_inactive_bg, c.tab_active_fg, c.tab_inactive_fg, c.entry_bg});
  for (const std::string& widget : targets_.classic_backgrounds) {
    bridge_.call({widget, "configure", "-background", c.bg_color});
  }
  if (!targets_.queue_tree.empty()) {
    // Retry rows take the inactive tab background, which sets them apart without a colour key of
    // their own.
    bridge_.call({"::qev::theme::rows", targets_.queue_tree, c.bg_color, c.fg_color, store_->odd_row_background(c),
                  c.tab_inactive_bg});
    if (targets_.restripe_queue_rows) targets_.restripe_queue_rows();
  }
}

void ThemesView::edit_custom_theme() {
  const std::string w = kEditorWindow;
  // An open editor is brought into focus rather than rebuilt: creating a toplevel under an
  // existing path fails in Tk, and a rebuild would discard the picks made so far.
  if (bridge_.call({"winfo", "exists", w}) == "1") {
    bridge_.call({"focus", w});
    return;
  }
  // This fills missing keys in the record itself, so the lookups below normally succeed and
  // "#ffffff" is a fallback.
  const Theme& record = store_->begin_custom_theme_edit();
  const ThemeColours& c = store_->colours();
  bridge_.call({"::qev::theme::editor", w, c.bg_color});
  // Picks from an earlier edit that was closed without applying are still here and must not shift
  // the new rows.
  editor_values_.clear();
  for (size_t row = 0; row < kThemeColourKeys.size(); ++row) {
    const std::string* value = record.find(kThemeColourKeys[row].key);
    // Position in editor_values_ equals the row number and the index into kThemeColourKeys; the
    // other editor methods rely on this.
    editor_values_.push_back(value != nullptr ? *value : "#ffffff");
    bridge_.call({"::qev::theme::editor_row", w, std::to_string(row), std::string(kThemeColourKeys[row].label),
                  editor_values_.back(), c.fg_color});
  }
  // The button sits in grid row 10, right below rows 0 to 9. An eleventh colour key would land on
  // the same row, so that number has to grow with the table.
  bridge_.call({"::qev::theme::editor_done", w});
}

void ThemesView::choose_colour(size_t row) {
  // This also covers a call made before any edit has filled the list.
  if (row >= editor_values_.size()) return;
  const std::string w = kEditorWindow;
  const std::string picked = bridge_.call({"tk_chooseColor", "-parent", w, "-title",
                                           fmt::format("Pick color for {}", kThemeColourKeys[row].label),
                                           "-initialcolor", editor_values_[row]});
  // Tk returns an empty string when the user cancels, and the row then keeps its colour.
  if (picked.empty()) return;
  editor_values_[row] = picked;
  // Just the swatch and the stored pick change here; the theme in use stays as it is until
  // apply_editor runs.
  bridge_.call({w + ".swatch" + std::to_string(row), "configure", "-background", picked});
}

void ThemesView::apply_editor() {
  Theme values;
  for (size_t row = 0; row < editor_values_.size(); ++row) values.set(kThemeColourKeys[row].key, editor_values_[row]);
  // The window is destroyed last, so if restyling throws, the editor is still open with its picks.
  restyle(store_->apply_custom_theme_from_editor(values));
  bridge_.call({"destroy", kEditorWindow});
}

}  // namespace qev
