#pragma once
// Colour themes without a window: the built-in themes, the two files that
// remember the user's choice (the theme name and the custom colours), and
// every rule that decides which colours a theme application ends up with.
//
// The window side (ui/themes_view.*) owns one ThemeStore and does only what
// needs Tk:
//
//   * Start-up, before the main window's widgets exist:
//       ThemeStore store(base_dir, resolver, debug_sink, warning_sink);
//       const ThemeColours colours = store.start_up();
//     then set the ttk styles and the main window's background from
//     `colours`. The resolver asks Tk (`winfo rgb . $colour`, as a separate
//     Tcl object, never script text) and scales its 16-bit channels to 8 bits
//     (value / 257); it returns nullopt when Tk refuses the colour. At that
//     moment the debug log does not exist: the debug sink may drop its lines,
//     the warning sink should write to standard error. Both sinks can be
//     swapped later (set_message_sink, set_warning_sink).
//   * A "Themes" menu entry: `apply_theme(name)`, then restyle the widgets
//     (warning labels, text views, ttk styles, window background, queue row
//     tags) from the returned colours. The theme name file has already been
//     written by then. Odd queue rows take `odd_row_background(colours)`, not
//     a fixed colour.
//   * The custom theme editor: `begin_custom_theme_edit()` fills what the
//     custom record lacks and returns it; the dialog shows one row per entry
//     of kThemeColourKeys, starting at the record's values. "Apply Theme"
//     calls `apply_custom_theme_from_editor(values)` with the dialog's values
//     and restyles from the result. Closing the dialog otherwise calls
//     nothing.
//   * Other widgets built later read `colours()` (the last applied colours).
//
// Everything here runs on the UI thread only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qev {

// ---------------------------------------------------------------------------
// Colours

// One colour, 8 bits a channel.
struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const Rgb&) const = default;
};

// What Tk makes of a colour that is not "#rrggbb" ("whitesmoke", "#fff",
// "#ffffffffffff"); nullopt when Tk refuses it.
using ColourResolver = std::function<std::optional<Rgb>(const std::string&)>;

// "#" and exactly six hexadecimal digits (either case) are read here;
// everything else is asked of `resolver`. Without a resolver only that form is
// known.
std::optional<Rgb> parse_colour(std::string_view colour, const ColourResolver& resolver);

// "#rrggbb", lower case.
std::string to_hex_colour(Rgb colour);

// Relative luminance, 0 (black) to 1 (white), from the sRGB channels.
double relative_luminance(Rgb colour);

// Light when black text on it contrasts more than white text would.
bool is_light_colour(Rgb colour);

// ---------------------------------------------------------------------------
// Themes

// A colour key and the label the custom theme editor shows for it.
struct ThemeColourKey {
  std::string_view key;
  std::string_view label;
};

// The ten colour keys in the editor's row order.
inline constexpr std::array<ThemeColourKey, 10> kThemeColourKeys{{
    {"bg", "Background"},
    {"fg", "Text Color"},
    {"btn", "Button Background"},
    {"progress", "Progress Bar"},
    {"tab_active_bg", "Active Tab BG"},
    {"tab_inactive_bg", "Inactive Tab BG"},
    {"tab_active_fg", "Active Tab Text"},
    {"tab_inactive_fg", "Inactive Tab Text"},
    {"entry_bg", "Input Field BG"},
    {"info_text", "Information Text"},
}};

// The editor label of a colour key; empty for a key that is not one of the ten.
std::string_view theme_colour_label(std::string_view key);

inline constexpr std::string_view kDarkTheme = "Dark Theme";
inline constexpr std::string_view kLightTheme = "Light Theme";
inline constexpr std::string_view kCustomTheme = "Custom Theme";

inline constexpr std::string_view kThemeNameFileName = "video_encoder_theme.cfg";
inline constexpr std::string_view kCustomThemeFileName = "custom_theme.json";

// Colour strings by key, in the order the keys were first set. Keys beyond the
// ten are kept, whatever JSON value they hold (a custom theme file may hold
// them, and saving writes them back): a value that is not a string is held as
// its JSON text.
class Theme {
 public:
  using Entry = std::pair<std::string, std::string>;

  Theme() = default;
  Theme(std::initializer_list<Entry> entries);

  // The value of `key` (JSON text where holds_json), or null.
  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value in place, or appends the key at the end.
  void set(std::string_view key, std::string value);
  // The same for a value other than a string, given as its JSON text.
  void set_json(std::string_view key, std::string json_text);
  // Whether the value of `key` is JSON text rather than a string.
  bool holds_json(std::string_view key) const { return json_keys_.contains(key); }
  // False when the key was not there.
  bool erase(std::string_view key);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  bool operator==(const Theme&) const = default;

 private:
  std::vector<Entry> entries_;
  std::set<std::string, std::less<>> json_keys_;
};

struct NamedTheme {
  std::string name;
  Theme theme;
};

// The themes by name, in menu order.
using ThemeTable = std::vector<NamedTheme>;

// "Dark Theme", "Light Theme" and "Custom Theme" (built in equal to "Light
// Theme").
ThemeTable builtin_themes();

// Null for a name not in the table (case counts).
const Theme* find_theme(const ThemeTable& table, std::string_view name);
Theme* find_theme(ThemeTable& table, std::string_view name);

// The colours one theme application sets, named as the widgets' builders read
// them.
struct ThemeColours {
  std::string theme_name;
  std::string bg_color;
  std::string fg_color;
  std::string btn_color;
  std::string progress_color;
  std::string tab_inactive_bg;
  std::string tab_active_bg;
  std::string tab_inactive_fg;
  std::string tab_active_fg;
  std::string entry_bg;
  // "info_text", or "fg" where the record has none.
  std::string info_text_color;
  bool operator==(const ThemeColours&) const = default;
};

// The colours of a record. A record the store holds always has the nine keys
// besides "info_text"; for any other a missing one reads "#ffffff".
ThemeColours resolve_theme_colours(std::string_view theme_name, const Theme& theme);

// The background of odd queue rows. "#111111" under light text (or text whose
// colour cannot be read). Under dark text, which would vanish on "#111111", a
// stripe a little darker than the theme's light background (a little lighter
// where darker would no longer count as light), so both row colours stay light
// and the text readable; a background that is dark or cannot be read is taken
// as white for this.
std::string odd_row_background(const ThemeColours& colours, const ColourResolver& resolver);

// The compact one-line form of the custom theme file: members in the record's
// order, ", " between members, ": " between key and value (inside a kept JSON
// value too, and ", " between its elements), every non-ASCII character escaped
// as \uXXXX, no line break at the end.
std::string theme_to_json(const Theme& theme);

// ---------------------------------------------------------------------------
// The store

class ThemeStore {
 public:
  using Sink = std::function<void(std::string_view)>;

  // The two files lie in `app_dir`. `messages` takes the debug-log lines,
  // `warnings` the lines about a custom theme file that had to be mended.
  // Empty sinks drop their lines. The current theme starts as "Dark Theme"
  // and colours() as its colours; nothing is read or written yet.
  ThemeStore(const std::filesystem::path& app_dir, ColourResolver resolver, Sink messages, Sink warnings);

  void set_message_sink(Sink messages) { messages_ = std::move(messages); }
  void set_warning_sink(Sink warnings) { warnings_ = std::move(warnings); }
  void set_resolver(ColourResolver resolver) { resolver_ = std::move(resolver); }

  const ThemeTable& themes() const { return themes_; }
  const Theme& custom_theme() const;
  // The name last applied (or set).
  const std::string& current_theme() const { return current_theme_; }
  void set_current_theme(std::string_view name) { current_theme_ = std::string(name); }
  // The colours of the last application.
  const ThemeColours& colours() const { return colours_; }
  // Full paths of the theme name file and the custom theme file.
  const std::string& config_path() const { return config_path_; }
  const std::string& custom_theme_path() const { return custom_theme_path_; }

  // The stored name when the theme name file holds, white space aside, exactly
  // one of the table's names; "Dark Theme" otherwise. A file that exists but
  // cannot be read writes "Failed to load theme config: {e}".
  std::string load_saved_theme() const;

  // Reads the custom theme file, if there is one, into the "Custom Theme"
  // record, and writes "✅ Loaded custom theme from {path}". A file that
  // cannot be read, is not JSON or is not a JSON object leaves the record as
  // it was and writes "❌ Failed to load custom theme: {e}". An object is
  // taken, mended so the program can always apply it: a colour key (other
  // than "info_text") that is missing, not a string or a colour Tk refuses
  // gets the editor's fill value (custom_fill_value); a refused or non-string
  // "info_text" is dropped (the text colour stands in for it). Keys beyond
  // the ten are kept as they are, any JSON value. Each mended key is named in
  // one line to the warning sink.
  void load_custom_theme();

  // Writes the "Custom Theme" record to its file (created or replaced whole,
  // through a temporary file) and "✅ Saved custom theme to {path}"; on failure
  // "❌ Failed to save custom theme: {e}" and false. A file this process may
  // not write is a failure, although the folder would let it be replaced.
  bool save_custom_theme();

  // Writes `name` to the theme name file (no line break, created or replaced
  // whole); on failure "Failed to save theme config: {e}" and false. A file
  // this process may not write is a failure, as for the custom theme file.
  bool save_theme_name(std::string_view name);

  // Everything of a theme application but the widgets: makes `name` current,
  // copies its record, re-reads the custom theme file when `name` is "Custom
  // Theme" (so a file changed outside the program counts from the following
  // application), takes the colours from the copy, writes the theme name file
  // and returns the colours (also kept as colours()). A name not in the table
  // applies "Dark Theme".
  ThemeColours apply_theme(std::string_view name);

  // The start-up sequence: the stored name becomes current, the custom theme
  // file is read, and the current theme applied.
  ThemeColours start_up();

  // What the editor puts in place of a colour key the custom record lacks:
  // the current theme's value for the key, or "#ffffff" when it has none (or
  // one Tk refuses).
  std::string custom_fill_value(std::string_view key) const;

  // Opens an edit: fills each of the ten keys the custom record lacks with
  // custom_fill_value (this stays even if the editor is closed without
  // applying) and returns the record, whose values the rows start at.
  const Theme& begin_custom_theme_edit();

  // The editor's values (key -> colour, one per row) into the custom record:
  // only keys the record has and the editor shows change; the others keep
  // theirs.
  void apply_editor_values(const Theme& editor_values);

  // The editor's "Apply Theme" without the widgets: the values into the
  // record, the record saved to its file, "Custom Theme" applied.
  ThemeColours apply_custom_theme_from_editor(const Theme& editor_values);

  // The odd queue rows' background for `colours` (see the free function).
  std::string odd_row_background(const ThemeColours& colours) const;

 private:
  Theme& custom_record();
  void message(std::string_view line) const;
  void warning(std::string_view line) const;

  ThemeTable themes_;
  std::string current_theme_;
  ThemeColours colours_;
  std::string config_path_;
  std::string custom_theme_path_;
  ColourResolver resolver_;
  Sink messages_;
  Sink warnings_;
};

}  // namespace qev
