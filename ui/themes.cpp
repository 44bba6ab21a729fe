#include "ui/themes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/file_ops.h"
#include "base/text.h"

namespace qev {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWhite = "#ffffff";
// The stripe used when the text is light or its colour cannot be read, whatever the background is.
constexpr std::string_view kDarkOddRow = "#111111";
// How far an odd row's stripe moves from the background: about as far as
// "#111111" lies from the dark theme's "#1e1e1e".
constexpr double kStripeMix = 0.06;

// Returns -1 for a character that is not a hex digit; parse_colour relies on the negative value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A key counts as a colour key when kThemeColourKeys has a label for it, so each entry there needs
// a label that is not empty.
bool is_colour_key(std::string_view key) { return !theme_colour_label(key).empty(); }

// An error text on one line, whatever the library or the file put in it.
std::string one_line(std::string_view text) {
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

// A JSON string literal: quoted, escaped, ASCII only.
std::string json_string(std::string_view text) {
  // The replace handler puts a substitute character in place of invalid UTF-8, where the library's
  // default would throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// A JSON value in the file's own style: ", " between members and elements,
// ": " after a key, ASCII only. Without recursion: a file edited by hand may
// nest deeper than the stack would allow.
std::string compact_json(const nlohmann::ordered_json& value) {
  // One object or array that is still being written; the vector of these takes the place of the
  // call stack.
  struct Open {
    const nlohmann::ordered_json* container;
    nlohmann::ordered_json::const_iterator next;
    bool first;
  };
  std::string out;
  std::vector<Open> open;
  const auto write = [&](const nlohmann::ordered_json& v) {
    if (v.is_structured()) {
      out += v.is_object() ? '{' : '[';
      // Only the opening bracket is written here. The loop below writes the members and, once they
      // run out, the closing bracket.
      open.push_back(Open{&v, v.cbegin(), true});
    } else {
      out += v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
  };
  write(value);
  // For {"a": [1, 2]} the object is opened, then "a": and the array; 1 and 2 are written at once,
  // the array is closed and popped, and the loop goes back to the object and closes it.
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (!top.first) out += ", ";
    top.first = false;
    // The iterator moves on before the member is written, because the entry in `open` may no
    // longer be reachable through `top` afterwards.
    const auto member = top.next++;
    if (top.container->is_object()) out += json_string(member.key()) + ": ";
    write(*member);  // may grow `open`: `top` is not used after this
  }
  return out;
}

// The library prefixes its messages with "[json.exception.parse_error.101] ",
// which tells the user nothing.
std::string json_error_text(const std::exception& error) {
  std::string_view text = error.what();
  // Only the bracketed prefix is cut; a message of another form is kept whole.
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return one_line(text);
}

// Created or replaced whole; an existing file keeps its permissions, and a
// link stays a link to the rewritten file. A file the user made read-only
// stays as it is: the replacement through the folder would not ask the file.
// A new file gets the usual permissions, the umask applied.
Expected<void> write_whole_file(const std::string& path, std::string_view content) {
  const Expected<bool> there = check_exists(path);
  if (!there) return failure(there.error());
  if (*there) {
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return failure(std::string(std::strerror(errno)));
    return replace_file_content(path, content);
  }
  if (const auto written = write_file(path, content, WriteMode::replace, umask_applied(0666)); !written) {
    return failure(written.error().reason());
  }
  return {};
}

// Moves each channel the given share of the way, with `share` between 0 and 1. The differences are
// computed as int, so moving down works too: 255 toward 0 with 0.06 gives 239.7, rounded to 240.
Rgb mix(Rgb from, Rgb toward, double share) {
  const auto channel = [share](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * share));
  };
  return Rgb{channel(from.red, toward.red), channel(from.green, toward.green), channel(from.blue, toward.blue)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Colours

std::optional<Rgb> parse_colour(std::string_view colour, const ColourResolver& resolver) {
  // Only "#" with six hex digits is read here, so "#1e1e1e" gives 30 for each channel. Colour
  // names, other lengths and strings with a wrong digit go to the resolver.
  if (colour.size() == 7 && colour[0] == '#') {
    int digits[6];
    bool hex = true;
    for (size_t i = 0; i < 6; ++i) {
      digits[i] = hex_digit(colour[i + 1]);
      hex = hex && digits[i] >= 0;
    }
    if (hex) {
      return Rgb{static_cast<std::uint8_t>(digits[0] * 16 + digits[1]),
                 static_cast<std::uint8_t>(digits[2] * 16 + digits[3]),
                 static_cast<std::uint8_t>(digits[4] * 16 + digits[5])};
    }
  }
  // Without a resolver, a name such as "whitesmoke" counts as unreadable.
  if (!resolver) return std::nullopt;
  return resolver(std::string(colour));
}

std::string to_hex_colour(Rgb colour) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "#";
  for (const std::uint8_t channel : {colour.red, colour.green, colour.blue}) {
    out += kDigits[channel >> 4];
    out += kDigits[channel & 0xf];
  }
  return out;
}

// Computes the relative luminance of an sRGB colour, from 0 for black to 1 for white. The channels
// are made linear first, since the weights hold only for linear light.
double relative_luminance(Rgb colour) {
  const auto linear = [](std::uint8_t channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(colour.red) + 0.7152 * linear(colour.green) + 0.0722 * linear(colour.blue);
}

// The balance lies near 0.179, well below the middle of the scale. "#777777" with about 0.184 is
// light, while "#757575" with about 0.178 is not.
bool is_light_colour(Rgb colour) {
  // Where the contrast ratios against black, (L + 0.05) / 0.05, and against
  // white, 1.05 / (L + 0.05), are equal.
  static const double kBalance = std::sqrt(1.05 * 0.05) - 0.05;
  return relative_luminance(colour) > kBalance;
}

// ---------------------------------------------------------------------------
// Themes

std::string_view theme_colour_label(std::string_view key) {
  for (const auto& entry : kThemeColourKeys) {
    if (entry.key == key) return entry.label;
  }
  return {};
}

// Goes through set, so a key listed twice keeps its first place and takes the last value.
Theme::Theme(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

// The pointer leads into the theme's own entry, so it must not be kept across changes to the
// theme. Null means the key is absent.
const std::string* Theme::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

// Replaces a value in place, or appends a new key, so the order of the keys survives edits and
// saving. The JSON mark is removed first, because the new value is plain text.
void Theme::set(std::string_view key, std::string value) {
  if (const auto json = json_keys_.find(key); json != json_keys_.end()) json_keys_.erase(json);
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

void Theme::set_json(std::string_view key, std::string json_text) {
  set(key, std::move(json_text));
  // The mark has to follow the call to set, which clears it. It tells theme_to_json to write the
  // value as it is, without quotes.
  json_keys_.emplace(key);
}

bool Theme::erase(std::string_view key) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [key](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  // The mark goes with the entry; left behind, it would make holds_json true for a key that is
  // gone.
  if (const auto json = json_keys_.find(key); json != json_keys_.end()) json_keys_.erase(json);
  return true;
}

// The custom theme starts as a copy of the light one, which is what it stays until a file is
// loaded or the editor's values are applied.
ThemeTable builtin_themes() {
  const Theme light{
      {"bg", "whitesmoke"},         {"fg", "#000000"},
      {"btn", "#dddddd"},           {"progress", "#0078d7"},
      {"tab_active_bg", "#e0e0e0"}, {"tab_inactive_bg", "#cccccc"},
      {"tab_active_fg", "#000000"}, {"tab_inactive_fg", "#333333"},
      {"entry_bg", "#ffffff"},      {"info_text", "#000000"},
  };
  return {
      {std::string(kDarkTheme),
       Theme{
           {"bg", "#1e1e1e"},
           {"fg", "#ffffff"},
           {"btn", "#333333"},
           {"progress", "#4caf50"},
           {"tab_active_bg", "#555555"},
           {"tab_inactive_bg", "#2c2c2c"},
           {"tab_active_fg", "#ffffff"},
           {"tab_inactive_fg", "#cccccc"},
           {"entry_bg", "#2a2a2a"},
           {"info_text", "#ffffff"},
       }},
      {std::string(kLightTheme), light},
      {std::string(kCustomTheme), light},
  };
}

const Theme* find_theme(const ThemeTable& table, std::string_view name) {
  for (const auto& named : table) {
    if (named.name == name) return &named.theme;
  }
  return nullptr;
}

Theme* find_theme(ThemeTable& table, std::string_view name) {
  // std::as_const picks the const overload; without it this function would call itself forever.
  // Casting const away is allowed because the table came in as non-const.
  return const_cast<Theme*>(find_theme(std::as_const(table), name));
}

// A missing key becomes white, except info_text, which falls back to the text colour. Values are
// copied as they stand and are not checked as colours here.
ThemeColours resolve_theme_colours(std::string_view theme_name, const Theme& theme) {
  const auto get = [&theme](std::string_view key) {
    const std::string* value = theme.find(key);
    return value != nullptr ? *value : std::string(kWhite);
  };
  ThemeColours colours;
  colours.theme_name = std::string(theme_name);
  colours.bg_color = get("bg");
  colours.fg_color = get("fg");
  colours.btn_color = get("btn");
  colours.progress_color = get("progress");
  colours.tab_inactive_bg = get("tab_inactive_bg");
  colours.tab_active_bg = get("tab_active_bg");
  colours.tab_inactive_fg = get("tab_inactive_fg");
  colours.tab_active_fg = get("tab_active_fg");
  colours.entry_bg = get("entry_bg");
  const std::string* info = theme.find("info_text");
  colours.info_text_color = info != nullptr ? *info : colours.fg_color;
  return colours;
}

// Dark text needs a light stripe to stay readable. For the light theme, "whitesmoke" (#f5f5f5)
// darkens from 245 to 230 in each channel, giving "#e6e6e6"; with no resolver the base is white
// and the result "#f0f0f0".
std::string odd_row_background(const ThemeColours& colours, const ColourResolver& resolver) {
  const std::optional<Rgb> text = parse_colour(colours.fg_color, resolver);
  if (!text || is_light_colour(*text)) return std::string(kDarkOddRow);
  std::optional<Rgb> base = parse_colour(colours.bg_color, resolver);
  if (!base || !is_light_colour(*base)) base = Rgb{255, 255, 255};
  Rgb stripe = mix(*base, Rgb{0, 0, 0}, kStripeMix);
  // A base only just light enough can turn dark when mixed with black, so it is lightened instead:
  // "#777777" would become "#707070", which is dark, and gives "#7f7f7f".
  if (!is_light_colour(stripe)) stripe = mix(*base, Rgb{255, 255, 255}, kStripeMix);
  return to_hex_colour(stripe);
}

// Keys are written in their stored order and in the same spacing as compact_json. Values marked as
// JSON go out unquoted, so a number or list under an unknown key keeps its type through loading
// and saving.
std::string theme_to_json(const Theme& theme) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : theme.entries()) {
    if (!first) out += ", ";
    first = false;
    out += json_string(key);
    out += ": ";
    out += theme.holds_json(key) ? value : json_string(value);
  }
  out += "}";
  return out;
}

// ---------------------------------------------------------------------------
// The store

ThemeStore::ThemeStore(const std::filesystem::path& app_dir, ColourResolver resolver, Sink messages, Sink warnings)
    : themes_(builtin_themes()),
      current_theme_(kDarkTheme),
      colours_(resolve_theme_colours(kDarkTheme, *find_theme(themes_, kDarkTheme))),
      config_path_((app_dir / kThemeNameFileName).string()),
      custom_theme_path_((app_dir / kCustomThemeFileName).string()),
      resolver_(std::move(resolver)),
      messages_(std::move(messages)),
      warnings_(std::move(warnings)) {}

// The table is built with an entry for the custom theme and nothing here removes one, so the
// result of the search is not null.
const Theme& ThemeStore::custom_theme() const { return *find_theme(themes_, kCustomTheme); }

Theme& ThemeStore::custom_record() { return *find_theme(themes_, kCustomTheme); }

void ThemeStore::message(std::string_view line) const {
  if (messages_) messages_(line);
}

void ThemeStore::warning(std::string_view line) const {
  if (warnings_) warnings_(line);
}

std::string ThemeStore::load_saved_theme() const {
  const Expected<bool> there = check_exists(config_path_);
  if (!there) {
    message("Failed to load theme config: " + one_line(there.error()));
    return std::string(kDarkTheme);
  }
  if (!*there) return std::string(kDarkTheme);
  const Expected<std::string> content = read_regular_file(config_path_);
  if (!content) {
    message("Failed to load theme config: " + one_line(content.error()));
    return std::string(kDarkTheme);
  }
  const std::string_view name = strip_blanks(*content);
  return find_theme(themes_, name) != nullptr ? std::string(name) : std::string(kDarkTheme);
}

void ThemeStore::load_custom_theme() {
  const auto fail = [this](std::string_view why) { message("❌ Failed to load custom theme: " + one_line(why)); };
  const Expected<bool> there = check_exists(custom_theme_path_);
  if (!there) return fail(there.error());
  if (!*there) return;

  const Expected<std::string> text = read_regular_file(custom_theme_path_);
  if (!text) return fail(text.error());
  nlohmann::ordered_json document;
  try {
    document = nlohmann::ordered_json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    return fail(json_error_text(error));
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  if (!document.is_object())
    return fail(std::string("the file holds a JSON ") + document.type_name() + ", not an object");

  // Fill values come from the current theme's record as it is before this
  // load replaces anything.
  Theme loaded;
  std::vector<std::string> notes;
  for (const auto& [key, value] : document.items()) {
    const bool colour_key = is_colour_key(key);
    if (!colour_key && !value.is_string()) {
      loaded.set_json(key, compact_json(value));
      continue;
    }
    if (value.is_string() && (!colour_key || parse_colour(value.get_ref<const std::string&>(), resolver_))) {
      loaded.set(key, value.get<std::string>());
      continue;
    }
    const std::string what =
        json_string(key) + (value.is_string() ? " (refused colour " + json_string(value.get<std::string>()) + ")"
                                              : std::string(" (not a string)"));
    if (colour_key && key != "info_text") {
      const std::string fill = custom_fill_value(key);
      notes.push_back(what + " replaced by " + json_string(fill));
      loaded.set(key, fill);
    } else {
      notes.push_back(what + " dropped, the text colour stands in");
    }
  }
  for (const auto& entry : kThemeColourKeys) {
    if (entry.key == "info_text" || loaded.contains(entry.key)) continue;
    const std::string fill = custom_fill_value(entry.key);
    notes.push_back(json_string(entry.key) + " (missing) replaced by " + json_string(fill));
    loaded.set(entry.key, fill);
  }
  custom_record() = std::move(loaded);
  message("✅ Loaded custom theme from " + custom_theme_path_);
  if (!notes.empty()) {
    std::string line = "⚠️ Custom theme " + custom_theme_path_ + " mended: ";
    for (size_t i = 0; i < notes.size(); ++i) {
      if (i > 0) line += "; ";
      line += notes[i];
    }
    warning(line);
  }
}

bool ThemeStore::save_custom_theme() {
  if (const Expected<void> saved = write_whole_file(custom_theme_path_, theme_to_json(custom_theme())); !saved) {
    message("❌ Failed to save custom theme: " + one_line(saved.error()));
    return false;
  }
  message("✅ Saved custom theme to " + custom_theme_path_);
  return true;
}

bool ThemeStore::save_theme_name(std::string_view name) {
  if (const Expected<void> saved = write_whole_file(config_path_, name); !saved) {
    message("Failed to save theme config: " + one_line(saved.error()));
    return false;
  }
  return true;
}

// Makes the named theme current, computes its colours and stores the name. An unknown name becomes
// the dark theme, and that name is then the one stored.
ThemeColours ThemeStore::apply_theme(std::string_view name) {
  if (find_theme(themes_, name) == nullptr) name = kDarkTheme;
  current_theme_ = std::string(name);
  // The copy is taken before the reload below, so the colours come from the record as it stood.
  // After an edit, the editor's values are shown even if saving them failed and the reload brings
  // back the older file.
  const Theme copy = *find_theme(themes_, name);
  if (name == kCustomTheme) load_custom_theme();
  colours_ = resolve_theme_colours(name, copy);
  save_theme_name(name);
  return colours_;
}

// The saved name is set before the custom theme is loaded, because custom_fill_value takes its
// colours from the current theme. With the light theme saved, a missing "btn" is filled with
// "#dddddd".
ThemeColours ThemeStore::start_up() {
  current_theme_ = load_saved_theme();
  load_custom_theme();
  return apply_theme(current_theme_);
}

// The current theme's value is used only if it can be read as a colour; otherwise the fill is
// white.
std::string ThemeStore::custom_fill_value(std::string_view key) const {
  const Theme* current = find_theme(themes_, current_theme_);
  const std::string* value = current != nullptr ? current->find(key) : nullptr;
  if (value != nullptr && parse_colour(*value, resolver_)) return *value;
  return std::string(kWhite);
}

// Gives the record a value for each colour key before editing starts. apply_editor_values skips
// keys the record lacks, so a colour not filled in here could not be changed.
const Theme& ThemeStore::begin_custom_theme_edit() {
  for (const auto& [key, label] : kThemeColourKeys) {
    if (!custom_theme().contains(key)) custom_record().set(key, custom_fill_value(key));
  }
  return custom_theme();
}

void ThemeStore::apply_editor_values(const Theme& editor_values) {
  Theme& record = custom_record();
  // The editor has a row for each colour key only: any other key keeps its value.
  for (const auto& [key, value] : editor_values.entries()) {
    if (is_colour_key(key) && record.contains(key)) record.set(key, value);
  }
}

// The order matters: the record must hold the new values before it is saved, and the file must be
// written before apply_theme reads it again.
ThemeColours ThemeStore::apply_custom_theme_from_editor(const Theme& editor_values) {
  apply_editor_values(editor_values);
  save_custom_theme();
  return apply_theme(kCustomTheme);
}

std::string ThemeStore::odd_row_background(const ThemeColours& colours) const {
  // The qualifier is needed because the member's own name hides the free function.
  return qev::odd_row_background(colours, resolver_);
}

}  // namespace qev
