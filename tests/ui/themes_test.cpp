/*
 * Exercises the theme code: the table of built-in themes, the ThemeStore that loads, applies,
 * edits and saves them, and the colour helpers beneath it. Most tests build a Harness, which gives
 * a store a temporary folder and records its two kinds of log line, then check the returned
 * colours, the text of the two files on disk and the exact messages. The order of calls matters,
 * because loading and editing fill gaps from the theme that is current at that moment, and
 * applying the custom theme reads its file again. The last two tests cover colour parsing,
 * luminance and the background of odd rows, with tk_names standing in for the colour names that
 * the toolkit would resolve.
 */
#include "ui/themes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/updater/run_as_nobody.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// Stands in for Tk: the two names the tests use, every other name refused.
std::optional<Rgb> tk_names(const std::string& colour) {
  // The match is exact, so another spelling of the same name counts as refused. A colour used in a
  // test must be one of these two names or a "#" followed by six hex digits, or it does not parse.
  if (colour == "whitesmoke") return Rgb{245, 245, 245};
  if (colour == "navy") return Rgb{0, 0, 128};
  return std::nullopt;
}

double contrast(const std::string& a, const std::string& b) {
  const double la = relative_luminance(*parse_colour(a, tk_names));
  const double lb = relative_luminance(*parse_colour(b, tk_names));
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The values are positional, and here the inactive tab comes before the active one: "#2c2c2c" is
// the inactive tab background and "#555555" the active one. The colour keys run the other way
// round, tab_active_bg before tab_inactive_bg, so copying values across in key order would swap
// the tabs.
const ThemeColours kDarkColours{"Dark Theme", "#1e1e1e", "#ffffff", "#333333", "#4caf50", "#2c2c2c",
                                "#555555",    "#cccccc", "#ffffff", "#2a2a2a", "#ffffff"};
// The background is a colour name, not hex digits, so a test that turns this theme's background
// into numbers needs a resolver that knows "whitesmoke".
const ThemeColours kLightColours{"Light Theme", "whitesmoke", "#000000", "#dddddd", "#0078d7", "#cccccc",
                                 "#e0e0e0",     "#333333",    "#000000", "#ffffff", "#000000"};

// Takes the colours by value, so the shared constant passed in stays unchanged. The result differs
// from it in theme_name alone, which lets a test say "Light's colours under another name".
ThemeColours renamed(ThemeColours colours, std::string name) {
  colours.theme_name = std::move(name);
  return colours;
}

// A custom theme with all ten keys, every value distinct from the built-ins.
const std::string kGoodCustomFile =
    R"({"bg": "#0a0b0c", "fg": "#f0f1f2", "btn": "#202122", "progress": "#303132", "tab_active_bg": "#404142", )"
    R"("tab_inactive_bg": "#505152", "tab_active_fg": "#e0e1e2", "tab_inactive_fg": "#d0d1d2", )"
    R"("entry_bg": "#606162", "info_text": "#c0c1c2"})";
// The record expected after loading kGoodCustomFile. The two must be changed together, since
// several tests load the text and compare the result with this.
const Theme kGoodCustom{
    {"bg", "#0a0b0c"},
    {"fg", "#f0f1f2"},
    {"btn", "#202122"},
    {"progress", "#303132"},
    {"tab_active_bg", "#404142"},
    {"tab_inactive_bg", "#505152"},
    {"tab_active_fg", "#e0e1e2"},
    {"tab_inactive_fg", "#d0d1d2"},
    {"entry_bg", "#606162"},
    {"info_text", "#c0c1c2"},
};

// A store on a fresh application folder, its two sinks recorded.
struct Harness {
  // Without an argument the store works in dir itself. With one it works elsewhere, and then
  // name_file(), custom_file() and folder_listing() still look in dir, not in the store's folder.
  // The sinks capture this, so a Harness must not be copied or moved: the store would go on
  // writing to the old object's vectors.
  explicit Harness(const std::optional<fs::path>& app_dir = std::nullopt)
      : store(
            app_dir.value_or(dir.path()), tk_names, [this](std::string_view line) { messages.emplace_back(line); },
            [this](std::string_view line) { warnings.emplace_back(line); }) {}

  fs::path name_file() const { return dir / "video_encoder_theme.cfg"; }
  fs::path custom_file() const { return dir / "custom_theme.json"; }
  // The complete line logged after a good load. Tests compare it in full, so a change of wording
  // in the store has to be made here as well.
  std::string loaded() const { return "✅ Loaded custom theme from " + custom_file().string(); }
  std::string saved() const { return "✅ Saved custom theme to " + custom_file().string(); }
  // Sorted because a directory iterator gives no fixed order. Comparing the whole listing also
  // reveals stray files, such as a temporary file left behind by a write.
  std::vector<std::string> folder_listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The declaration order matters. Members are built from top to bottom and the store's
  // constructor argument reads dir.path(), so dir has to come before store. On destruction the
  // store goes first, while its folder and the vectors its sinks write to still exist.
  test::TempDir dir;
  std::vector<std::string> messages;
  std::vector<std::string> warnings;
  ThemeStore store;
};

TEST(ThemeTableTest, KeysLabelsAndThemesInOrder) {
  std::vector<std::string> keys;
  keys.reserve(std::size(kThemeColourKeys));
  for (const auto& entry : kThemeColourKeys) keys.emplace_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bg", "fg", "btn", "progress", "tab_active_bg", "tab_inactive_bg",
                                            "tab_active_fg", "tab_inactive_fg", "entry_bg", "info_text"}));
  EXPECT_EQ(theme_colour_label("tab_inactive_fg"), "Inactive Tab Text");
  EXPECT_EQ(theme_colour_label("info_text"), "Information Text");
  // A key outside the table yields an empty label, not an error.
  EXPECT_EQ(theme_colour_label("note"), "");

  const ThemeTable table = builtin_themes();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].name, "Dark Theme");
  EXPECT_EQ(table[1].name, "Light Theme");
  EXPECT_EQ(table[2].name, "Custom Theme");
  // Until a file is loaded or edited, the custom theme holds the same record as the light one.
  // Other tests rely on this when they expect Light's colours under the custom name.
  EXPECT_EQ(table[2].theme, table[1].theme);
  // Every built-in record holds the ten keys in editor order.
  for (const auto& named : table) {
    ASSERT_EQ(named.theme.entries().size(), kThemeColourKeys.size()) << named.name;
    for (size_t i = 0; i < kThemeColourKeys.size(); ++i) {
      EXPECT_EQ(named.theme.entries()[i].first, kThemeColourKeys[i].key) << named.name;
    }
  }
  EXPECT_EQ(resolve_theme_colours("Dark Theme", table[0].theme), kDarkColours);
  EXPECT_EQ(resolve_theme_colours("Light Theme", table[1].theme), kLightColours);
  // The lookup is case-sensitive and reports a miss with a null pointer, so a caller has to check
  // before dereferencing.
  EXPECT_EQ(find_theme(table, "light theme"), nullptr);
}

TEST(ThemeStartUpTest, FirstStartWithoutFilesAppliesDarkAndStoresItsName) {
  Harness h;
  EXPECT_EQ(h.store.start_up(), kDarkColours);
  EXPECT_EQ(h.store.current_theme(), "Dark Theme");
  EXPECT_EQ(h.store.colours(), kDarkColours);
  EXPECT_EQ(read_file(h.name_file()), "Dark Theme");
  // Only the name is stored on a first start. No custom theme file appears until one is saved.
  EXPECT_EQ(h.folder_listing(), std::vector<std::string>{"video_encoder_theme.cfg"});
  EXPECT_TRUE(h.messages.empty());
  EXPECT_TRUE(h.warnings.empty());
}

TEST(ThemeStartUpTest, StoredNameCountsOnlyWhenExactAndIsRewrittenAsApplied) {
  // White space around the name is dropped, so "\tCustom Theme \r\n" counts as "Custom Theme".
  // Inside the name nothing is forgiven: a different case, a doubled space or a second line makes
  // it unknown, and an unknown name, an empty file or bytes that are not UTF-8 all lead to the
  // dark theme.
  const struct {
    std::string content;
    std::string applied;
  } cases[] = {
      {"Light Theme", "Light Theme"},
      {"  Light Theme\n", "Light Theme"},
      {"\tCustom Theme \r\n", "Custom Theme"},
      {"light theme", "Dark Theme"},
      {"Light  Theme", "Dark Theme"},
      {"Light Theme\nDark Theme", "Dark Theme"},
      {"Blue Theme", "Dark Theme"},
      {"", "Dark Theme"},
      {"\xFF\xFE", "Dark Theme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Harness h;
    h.dir.write("video_encoder_theme.cfg", c.content);
    // Has to run before start_up(), which rewrites the file with the name it applied. Afterwards
    // the original content, such as "Blue Theme", would be gone and this check would only see
    // "Dark Theme".
    EXPECT_EQ(h.store.load_saved_theme(), c.applied);
    const ThemeColours colours = h.store.start_up();
    EXPECT_EQ(colours.theme_name, c.applied);
    // With no custom theme file in the folder, "Custom Theme" still equals Light, so it shares the
    // black text and only the dark theme has white.
    EXPECT_EQ(colours.fg_color, c.applied == "Dark Theme" ? "#ffffff" : "#000000");
    EXPECT_EQ(read_file(h.name_file()), c.applied);
    EXPECT_TRUE(h.messages.empty());
  }
}

TEST(ThemeStartUpTest, NameFileThatCannotBeReadOrWrittenGivesDarkAndBothMessages) {
  Harness h;
  // A folder in the file's place makes both reading and writing fail, even for root, whom
  // permission bits would not stop.
  fs::create_directory(h.name_file());
  EXPECT_EQ(h.store.start_up(), kDarkColours);
  EXPECT_EQ(h.messages, (std::vector<std::string>{"Failed to load theme config: Is a directory",
                                                  "Failed to save theme config: Is a directory"}));
  // The failed write left no temporary file behind.
  EXPECT_EQ(h.folder_listing(), std::vector<std::string>{"video_encoder_theme.cfg"});
  EXPECT_TRUE(fs::is_directory(h.name_file()));
}

TEST(ThemeApplyTest, BuiltInCustomThemeWithoutFileEqualsLightAndLogsNothing) {
  Harness h;
  EXPECT_EQ(h.store.apply_theme("Custom Theme"), renamed(kLightColours, "Custom Theme"));
  EXPECT_EQ(h.store.current_theme(), "Custom Theme");
  EXPECT_EQ(read_file(h.name_file()), "Custom Theme");
  EXPECT_TRUE(h.messages.empty());
  // Choosing the custom theme stores its name only. The colours are not written out as a side
  // effect.
  EXPECT_FALSE(fs::exists(h.custom_file()));

  // A name outside the table (no menu offers one) applies the dark theme.
  EXPECT_EQ(h.store.apply_theme("Blue Theme"), kDarkColours);
  EXPECT_EQ(h.store.current_theme(), "Dark Theme");
  EXPECT_EQ(read_file(h.name_file()), "Dark Theme");
}

TEST(ThemeApplyTest, CustomThemeFileIsReadAgainOnEveryApplicationAndCountsFromTheNext) {
  Harness h;
  h.dir.write("video_encoder_theme.cfg", "Light Theme");
  h.dir.write("custom_theme.json", kGoodCustomFile);
  EXPECT_EQ(h.store.start_up(), kLightColours);
  EXPECT_EQ(h.store.custom_theme(), kGoodCustom);
  // start_up() reads the custom theme file even though the light theme is the one applied, hence
  // one load message already.
  EXPECT_EQ(h.messages, std::vector<std::string>{h.loaded()});

  EXPECT_EQ(h.store.apply_theme("Custom Theme"), resolve_theme_colours("Custom Theme", kGoodCustom));
  EXPECT_EQ(read_file(h.name_file()), "Custom Theme");

  // Changed outside the program: this application still shows what was read
  // before it, the next one shows the change.
  h.dir.write("custom_theme.json", R"({"bg": "#123456", "fg": "#654321", "btn": "#202122", "progress": "#303132",
    "tab_active_bg": "#404142", "tab_inactive_bg": "#505152", "tab_active_fg": "#e0e1e2",
    "tab_inactive_fg": "#d0d1d2", "entry_bg": "#606162"})");
  // The colours are taken from the record in memory and the file is read after that. This call
  // therefore still returns the old "#0a0b0c", while the record checked below already holds
  // "#123456" for the next call.
  const ThemeColours first = h.store.apply_theme("Custom Theme");
  EXPECT_EQ(first.bg_color, "#0a0b0c");
  EXPECT_EQ(first.info_text_color, "#c0c1c2");
  EXPECT_EQ(*h.store.custom_theme().find("bg"), "#123456");
  const ThemeColours second = h.store.apply_theme("Custom Theme");
  EXPECT_EQ(second.bg_color, "#123456");
  // No "info_text" in the file: the warning labels take the text colour.
  EXPECT_EQ(second.info_text_color, "#654321");
  EXPECT_EQ(h.store.colours(), second);
  // Four loads: one in start_up() and one for each of the three applications of the custom theme.
  // The parentheses matter, as they ask for four copies of the line.
  EXPECT_EQ(h.messages, std::vector<std::string>(4, h.loaded()));
  EXPECT_TRUE(h.warnings.empty());

  // Other themes do not read the file.
  h.dir.write("custom_theme.json", "not read");
  EXPECT_EQ(h.store.apply_theme("Dark Theme"), kDarkColours);
  EXPECT_EQ(h.messages.size(), 4u);
}

TEST(ThemeFilesTest, SavedCustomThemeIsOneCompactAsciiLineInRecordOrderWithExtraKeysKept) {
  Harness h;
  // Pretty-printed, keys in an order of their own, extra keys with text that
  // needs escaping.
  h.dir.write(
      "custom_theme.json",
      "{\n  \"fg\": \"#000000\",\n  \"note\": \"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\xA8 \\\"q\\\" \\\\ \\n\",\n"
      "  \"bg\": \"whitesmoke\",\n  \"btn\": \"navy\",\n  \"progress\": \"#0078D7\",\n"
      "  \"tab_active_bg\": \"#e0e0e0\",\n  \"tab_inactive_bg\": \"#cccccc\",\n"
      "  \"gr\xC3\xB6\xC3\x9F\x65\": \"12\",\n  \"tab_active_fg\": \"#000000\",\n"
      "  \"tab_inactive_fg\": \"#333333\",\n  \"entry_bg\": \"#ffffff\",\n  \"info_text\": \"#111111\"\n}\n");
  h.store.load_custom_theme();
  // The streamed warnings[0] is evaluated only when the assertion fails, which means the vector is
  // not empty, so the index is valid whenever it is used.
  ASSERT_TRUE(h.warnings.empty()) << h.warnings[0];
  ASSERT_TRUE(h.store.save_custom_theme());
  const std::string expected =
      R"({"fg": "#000000", "note": "caf\u00e9 \u2713 \ud83c\udfa8 \"q\" \\ \n", "bg": "whitesmoke", "btn": "navy", )"
      R"("progress": "#0078D7", "tab_active_bg": "#e0e0e0", "tab_inactive_bg": "#cccccc", "gr\u00f6\u00dfe": "12", )"
      R"("tab_active_fg": "#000000", "tab_inactive_fg": "#333333", "entry_bg": "#ffffff", "info_text": "#111111"})";
  EXPECT_EQ(read_file(h.custom_file()), expected);
  EXPECT_EQ(h.messages, (std::vector<std::string>{h.loaded(), h.saved()}));

  // Read back, the record is the same, extra keys and all.
  const Theme before = h.store.custom_theme();
  h.store.load_custom_theme();
  EXPECT_EQ(h.store.custom_theme(), before);
  ASSERT_NE(before.find("note"), nullptr);
  // In memory the text is plain UTF-8 with the escapes resolved. They exist only in the file.
  EXPECT_EQ(*before.find("note"), "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\xA8 \"q\" \\ \n");
}

TEST(ThemeFilesTest, ExtraKeysOfEveryJsonKindAreKeptThroughEditingAndWrittenBack) {
  Harness h;
  // Ten colours first, then extra keys, one of every JSON kind; pretty-printed.
  std::string file = kGoodCustomFile;
  // Drops the closing brace so that more members can be appended. The text added below ends with a
  // brace of its own.
  file.pop_back();
  file +=
      ",\n  \"count\": 12,\n  \"ratio\": -1.5e+300,\n  \"on\": true,\n  \"off\": false,\n  \"none\": null,\n"
      "  \"list\": [1, \"x\", {\"k\": \"caf\u00e9\"}, []],\n"
      "  \"nested\": {\"inner\": {\"deep\": [[2,3],{}]}, \"n\": 18446744073709551615},\n  \"text\": \"kept\"\n}";
  h.dir.write("custom_theme.json", file);
  h.store.load_custom_theme();
  EXPECT_TRUE(h.warnings.empty()) << h.warnings[0];
  const std::string extras =
      R"("count": 12, "ratio": -1.5e+300, "on": true, "off": false, "none": null, )"
      R"("list": [1, "x", {"k": "caf\u00e9"}, []], )"
      R"("nested": {"inner": {"deep": [[2, 3], {}]}, "n": 18446744073709551615}, "text": "kept")";

  // Through the editor's "Apply Theme": the colour changes, every extra key stays.
  Theme values = h.store.begin_custom_theme_edit();
  // values is a copy of the record, so this changes nothing in the store until the values are
  // handed back on the next line.
  values.set("bg", "#abcdef");
  h.store.apply_custom_theme_from_editor(values);
  std::string expected = kGoodCustomFile;
  // Replaces the seven characters of the old colour where it first occurs, which is the "bg"
  // value. It occurs once, because the values in kGoodCustomFile all differ.
  expected.replace(expected.find("#0a0b0c"), 7, "#abcdef");
  expected.pop_back();
  expected += ", " + extras + "}";
  EXPECT_EQ(read_file(h.custom_file()), expected);
  EXPECT_TRUE(h.warnings.empty());

  // Read back and saved again, nothing changes.
  const Theme before = h.store.custom_theme();
  // holds_json() tells a value kept as JSON text from an ordinary string. Without that distinction
  // the list would be written back in quotes, as a string.
  EXPECT_TRUE(before.holds_json("list"));
  EXPECT_FALSE(before.holds_json("text"));
  h.store.load_custom_theme();
  EXPECT_EQ(h.store.custom_theme(), before);
  ASSERT_TRUE(h.store.save_custom_theme());
  EXPECT_EQ(read_file(h.custom_file()), expected);
}

TEST(ThemeFilesTest, AnExtraKeyNestedDeeperThanAStackAllowsIsKeptToo) {
  Harness h;
  // Code that calls itself once per level would need 200000 nested calls here and could run out of
  // stack, so this depth checks reading, copying and writing alike.
  const std::size_t depth = 200000;
  std::string file = kGoodCustomFile;
  file.pop_back();
  // Built in the form the store itself writes, with ", " between members and no line breaks. That
  // is why the saved file can be compared with this same text at the end.
  file += ", \"deep\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  h.dir.write("custom_theme.json", file);
  h.store.load_custom_theme();
  ASSERT_TRUE(h.store.custom_theme().holds_json("deep"));
  EXPECT_EQ(*h.store.custom_theme().find("deep"), std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(h.store.save_custom_theme());
  EXPECT_EQ(read_file(h.custom_file()), file);
}

// A user may make either file read-only to keep it as it is. Replacing it
// through the folder would not ask the file, so the write is refused as a
// plain rewrite would be. Tests run as root, whom the permission does not
// stop: the store works as "nobody", who owns the folder and the files.
TEST(ThemeFilesTest, AFileTheUserMadeReadOnlyIsNotReplaced) {
  const std::optional<test::Nobody> nobody = test::find_nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  // The two cases differ only in the owner's write bit, 0444 against 0644, so a different outcome
  // can only come from that bit.
  const struct {
    const char* name;
    unsigned mode;
    bool replaced;
  } cases[] = {{"read-only", 0444, false}, {"writable", 0644, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.dir.write("video_encoder_theme.cfg", "Light Theme");
    h.dir.write("custom_theme.json", kGoodCustomFile);
    // The folder belongs to nobody and is writable to its owner, so creating and renaming files in
    // it would be allowed. Only the mode of the file itself is left as a reason to refuse the
    // write.
    ASSERT_EQ(chown(h.dir.path().c_str(), nobody->uid, nobody->gid), 0);
    ASSERT_EQ(chmod(h.dir.path().c_str(), 0755), 0);
    for (const fs::path& file : {h.name_file(), h.custom_file()}) {
      ASSERT_EQ(chown(file.c_str(), nobody->uid, nobody->gid), 0);
      ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    }
    // Runs the store's work under the other user and hands the log back as one string. The checks
    // below use that string and the files on disk rather than h.messages.
    const std::optional<std::string> told = test::run_as_nobody([&] {
      h.store.load_custom_theme();
      // The load succeeds in both cases, since 0444 still allows reading. Its message is dropped
      // so that only the results of the two writes remain.
      h.messages.clear();
      h.store.apply_editor_values(Theme{{"bg", "#abcdef"}});
      h.store.save_custom_theme();
      h.store.apply_theme("Dark Theme");
      std::string lines;
      for (const std::string& m : h.messages) lines += m + "\n";
      return lines;
    });
    ASSERT_TRUE(told.has_value()) << "the child did not run as nobody";
    if (c.replaced) {
      // A single line, because a theme name that is stored successfully logs nothing. Only its
      // failure is reported.
      EXPECT_EQ(*told, h.saved() + "\n");
      EXPECT_EQ(read_file(h.name_file()), "Dark Theme");
      EXPECT_NE(read_file(h.custom_file()).find("\"bg\": \"#abcdef\""), std::string::npos);
    } else {
      EXPECT_EQ(*told,
                "❌ Failed to save custom theme: Permission denied\n"
                "Failed to save theme config: Permission denied\n");
      EXPECT_EQ(read_file(h.name_file()), "Light Theme");
      EXPECT_EQ(read_file(h.custom_file()), kGoodCustomFile);
    }
    for (const fs::path& file : {h.name_file(), h.custom_file()}) {
      // The mode must survive in both cases: a refused write leaves it alone, and a replaced file
      // takes over the old one's permissions.
      EXPECT_EQ(static_cast<unsigned>(fs::status(file).permissions()), c.mode) << file;
    }
    EXPECT_EQ(h.folder_listing(), (std::vector<std::string>{"custom_theme.json", "video_encoder_theme.cfg"}));
  }
}

TEST(ThemeFilesTest, FilesAreReplacedInPlaceKeepingPermissionsAndLeavingNoTemporaryFile) {
  Harness h;
  // umask() can only report the current mask by setting a new one, so the old value is put back at
  // once. The test then holds under whatever mask it is run with.
  const mode_t mask = umask(022);
  umask(mask);
  ASSERT_TRUE(h.store.save_custom_theme());
  h.store.apply_theme("Light Theme");
  // New files get the usual permissions, not those of a private temporary file.
  const auto perms = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); };
  // With the common mask 022 this is 0666 & ~022 = 0644, the mode an ordinary newly created file
  // would get.
  EXPECT_EQ(perms(h.custom_file()), 0666u & ~static_cast<unsigned>(mask));
  EXPECT_EQ(perms(h.name_file()), 0666u & ~static_cast<unsigned>(mask));

  // Under a mask of 022 neither 0640 nor 0600 is what a new file would get, so finding them again
  // after the next writes shows that they were carried over from the replaced files.
  fs::permissions(h.name_file(), fs::perms(0640));
  fs::permissions(h.custom_file(), fs::perms(0600));
  h.store.apply_theme("Dark Theme");
  ASSERT_TRUE(h.store.save_custom_theme());
  EXPECT_EQ(perms(h.name_file()), 0640u);
  EXPECT_EQ(perms(h.custom_file()), 0600u);
  EXPECT_EQ(read_file(h.name_file()), "Dark Theme");
  EXPECT_EQ(h.folder_listing(), (std::vector<std::string>{"custom_theme.json", "video_encoder_theme.cfg"}));
}

TEST(ThemeFilesTest, WritesIntoAFolderThatCannotExistFailWithMessagesAndTheThemeStillApplies) {
  // Tests may run as root, whom permission bits do not stop: the folder lies
  // below a regular file instead.
  test::TempDir outer;
  outer.write("plain", "a file, not a folder");
  // A path that leads through a regular file fails with "Not a directory" for any user, root
  // included.
  Harness h(outer / "plain" / "app");
  EXPECT_EQ(h.store.load_saved_theme(), "Dark Theme");
  h.store.load_custom_theme();
  // For reading, such a path counts as a file that is simply absent, so nothing is logged. Only
  // the writes below report the problem.
  EXPECT_TRUE(h.messages.empty());

  EXPECT_FALSE(h.store.save_custom_theme());
  EXPECT_EQ(h.store.apply_theme("Light Theme"), kLightColours);
  EXPECT_EQ(h.store.current_theme(), "Light Theme");
  EXPECT_EQ(h.messages, (std::vector<std::string>{"❌ Failed to save custom theme: Not a directory",
                                                  "Failed to save theme config: Not a directory"}));

  // The editor's choice is applied from memory although neither file could be written.
  h.messages.clear();
  Theme values = h.store.begin_custom_theme_edit();
  values.set("bg", "#abcdef");
  const ThemeColours colours = h.store.apply_custom_theme_from_editor(values);
  EXPECT_EQ(colours.bg_color, "#abcdef");
  // There is no load message, as there is no file to read again. The colours come from the record
  // in memory, which already holds the edited value.
  EXPECT_EQ(h.messages, (std::vector<std::string>{"❌ Failed to save custom theme: Not a directory",
                                                  "Failed to save theme config: Not a directory"}));
}

TEST(ThemeEditorTest, ApplyWritesBothFilesKeepsExtraKeysAndFillsMissingInfoText) {
  Harness h;
  h.dir.write("video_encoder_theme.cfg", "Custom Theme");
  const std::string file =
      R"({"bg": "#101010", "fg": "#123456", "btn": "#202020", "note": "kept", "progress": "#303030", )"
      R"("tab_active_bg": "#404040", "tab_inactive_bg": "#505050", "tab_active_fg": "#606060", )"
      R"("tab_inactive_fg": "#707070", "entry_bg": "#808080"})";
  h.dir.write("custom_theme.json", file);
  const ThemeColours start = h.store.start_up();
  // Without "info_text" in the file the resolved colour falls back to "fg". The record itself
  // keeps lacking the key, and no warning is given, because this key is optional.
  EXPECT_EQ(start.info_text_color, "#123456");
  EXPECT_TRUE(h.warnings.empty());
  // Two loads in one start: start_up() reads the file once, and applying the custom theme reads it
  // again.
  EXPECT_EQ(h.messages, std::vector<std::string>(2, h.loaded()));

  // The custom theme is current and lacks "info_text" too: white.
  const Theme& record = h.store.begin_custom_theme_edit();
  ASSERT_NE(record.find("info_text"), nullptr);
  EXPECT_EQ(*record.find("info_text"), "#ffffff");
  // Opening the editor alone writes nothing.
  EXPECT_EQ(read_file(h.custom_file()), file);
  EXPECT_EQ(read_file(h.name_file()), "Custom Theme");

  Theme values;
  // Collects the ten colour rows as the editor would hand them over. "note" is deliberately not
  // among them, yet it must still be in the saved file: values missing from the edit are left
  // alone, not removed.
  for (const auto& entry : kThemeColourKeys) values.set(entry.key, *record.find(entry.key));
  values.set("bg", "#abcdef");
  values.set("info_text", "#fedcba");
  h.messages.clear();
  const ThemeColours applied = h.store.apply_custom_theme_from_editor(values);
  EXPECT_EQ(read_file(h.custom_file()),
            R"({"bg": "#abcdef", "fg": "#123456", "btn": "#202020", "note": "kept", "progress": "#303030", )"
            R"("tab_active_bg": "#404040", "tab_inactive_bg": "#505050", "tab_active_fg": "#606060", )"
            R"("tab_inactive_fg": "#707070", "entry_bg": "#808080", "info_text": "#fedcba"})");
  EXPECT_EQ(read_file(h.name_file()), "Custom Theme");
  // The edit is saved first, and applying the theme then reads the same file back. In the reverse
  // order the reload would bring back the old file's values.
  EXPECT_EQ(h.messages, (std::vector<std::string>{h.saved(), h.loaded()}));
  EXPECT_EQ(applied.bg_color, "#abcdef");
  EXPECT_EQ(applied.info_text_color, "#fedcba");
  EXPECT_EQ(h.store.current_theme(), "Custom Theme");
}

TEST(ThemeEditorTest, MissingKeysComeFromTheCurrentThemeAndRowsChangeOnlyTheirOwnKeys) {
  Harness h;
  h.dir.write("custom_theme.json", kGoodCustomFile);
  h.store.load_custom_theme();
  h.store.apply_editor_values(Theme{});  // no rows: nothing changes
  EXPECT_EQ(h.store.custom_theme(), kGoodCustom);

  // With "Light Theme" current a missing "info_text" takes Light's black.
  h.dir.write("custom_theme.json", R"({"bg": "#0a0b0c", "fg": "#f0f1f2", "btn": "#202122", "progress": "#303132",
    "tab_active_bg": "#404142", "tab_inactive_bg": "#505152", "tab_active_fg": "#e0e1e2",
    "tab_inactive_fg": "#d0d1d2", "entry_bg": "#606162", "x-extra": "#999999"})");
  // Sets the theme that gaps are filled from, so it has to come before begin_custom_theme_edit().
  // With the custom theme current the missing "info_text" would become "#ffffff" instead of
  // Light's "#000000".
  h.store.apply_theme("Light Theme");
  h.store.load_custom_theme();
  EXPECT_EQ(h.store.custom_fill_value("info_text"), "#000000");
  EXPECT_EQ(h.store.custom_fill_value("x-unknown"), "#ffffff");
  const Theme& record = h.store.begin_custom_theme_edit();
  EXPECT_EQ(*record.find("info_text"), "#000000");
  // A filled key goes to the end, after the extra key "x-extra". Keys already in the record keep
  // their places.
  EXPECT_EQ(record.entries().back().first, "info_text");

  // A row for some keys only, and one for a key the record lacks.
  h.store.apply_editor_values(Theme{{"fg", "#010203"}, {"x-missing", "#040506"}});
  EXPECT_EQ(*h.store.custom_theme().find("fg"), "#010203");
  EXPECT_EQ(*h.store.custom_theme().find("bg"), "#0a0b0c");
  EXPECT_EQ(*h.store.custom_theme().find("x-extra"), "#999999");
  EXPECT_FALSE(h.store.custom_theme().contains("x-missing"));
}

// A custom theme file that cannot be used whole: either the record stays as
// it was (with the failure message), or the usable part is taken and the rest
// mended from the current theme (with a warning naming each key).
TEST(ThemeCustomFileTest, BadFilesKeepTheRecordOrAreMendedAndTheThemeStillApplies) {
  enum class Kind { kContent, kDirectory, kFifo };
  const std::string failed = "❌ Failed to load custom theme: ";
  // The record expected after a mend, from the good record or from Light.
  const auto with = [](Theme theme, std::initializer_list<Theme::Entry> changes) {
    for (const auto& [key, value] : changes) theme.set(key, value);
    return theme;
  };
  // Missing required keys are added in editor order from the theme current at the load. When that
  // is the custom theme, they come from the record held before the load, so "fg" becomes "#f0f1f2"
  // there and "#000000" under Light. "info_text" is never filled in: if absent it stays absent, if
  // refused it is dropped. An empty message means that only the prefix is checked and the reason's
  // wording is left open.
  const struct {
    const char* name;
    Kind kind;
    std::string content;
    std::string current;               // the theme current at the load
    std::optional<Theme> mended;       // nullopt: the record is kept
    std::string message;               // the failure's text (kept) or empty
    std::vector<std::string> warning;  // parts of the warning line (mended)
  } cases[] = {
      {"not JSON", Kind::kContent, R"({"bg": "#000000",)", "Light Theme", std::nullopt, "", {}},
      {"empty", Kind::kContent, "", "Light Theme", std::nullopt, "", {}},
      {"invalid UTF-8", Kind::kContent, "{\"bg\": \"\xFF\"}", "Light Theme", std::nullopt, "", {}},
      {"array",
       Kind::kContent,
       R"(["#000000", "#ffffff"])",
       "Light Theme",
       std::nullopt,
       "the file holds a JSON array, not an object",
       {}},
      {"string",
       Kind::kContent,
       R"("Dark Theme")",
       "Light Theme",
       std::nullopt,
       "the file holds a JSON string, not an object",
       {}},
      {"unreadable: a folder", Kind::kDirectory, "", "Light Theme", std::nullopt, "Is a directory", {}},
      {"unreadable: a FIFO", Kind::kFifo, "", "Light Theme", std::nullopt, "not a regular file", {}},
      {"missing keys",
       Kind::kContent,
       R"({"bg": "#101010", "extra": "x"})",
       "Light Theme",
       Theme{{"bg", "#101010"},
             {"extra", "x"},
             {"fg", "#000000"},
             {"btn", "#dddddd"},
             {"progress", "#0078d7"},
             {"tab_active_bg", "#e0e0e0"},
             {"tab_inactive_bg", "#cccccc"},
             {"tab_active_fg", "#000000"},
             {"tab_inactive_fg", "#333333"},
             {"entry_bg", "#ffffff"}},
       "",
       {R"("fg" (missing) replaced by "#000000")", R"("entry_bg" (missing) replaced by "#ffffff")"}},
      {"missing keys while the custom theme is current",
       Kind::kContent,
       R"({"bg": "#101010"})",
       "Custom Theme",
       Theme{{"bg", "#101010"},
             {"fg", "#f0f1f2"},
             {"btn", "#202122"},
             {"progress", "#303132"},
             {"tab_active_bg", "#404142"},
             {"tab_inactive_bg", "#505152"},
             {"tab_active_fg", "#e0e1e2"},
             {"tab_inactive_fg", "#d0d1d2"},
             {"entry_bg", "#606162"}},
       "",
       {R"("btn" (missing) replaced by "#202122")"}},
      {"number value",
       Kind::kContent,
       R"({"bg": "#0a0b0c", "fg": 12, "btn": "#202122", "progress": "#303132",
        "tab_active_bg": "#404142", "tab_inactive_bg": "#505152", "tab_active_fg": "#e0e1e2",
        "tab_inactive_fg": "#d0d1d2", "entry_bg": "#606162", "info_text": "#c0c1c2"})",
       "Light Theme",
       with(kGoodCustom, {{"fg", "#000000"}}),
       "",
       {R"("fg" (not a string) replaced by "#000000")"}},
      {"refused colour name",
       Kind::kContent,
       R"({"bg": "blurple", "fg": "#f0f1f2", "btn": "navy",
        "progress": "#303132", "tab_active_bg": "#404142", "tab_inactive_bg": "#505152", "tab_active_fg": "#e0e1e2",
        "tab_inactive_fg": "#d0d1d2", "entry_bg": "#606162", "info_text": "#c0c1c2"})",
       "Light Theme",
       with(kGoodCustom, {{"bg", "whitesmoke"}, {"btn", "navy"}}),
       "",
       {R"("bg" (refused colour "blurple") replaced by "whitesmoke")"}},
      {"refused info_text beside a non-string extra key",
       Kind::kContent,
       R"({"bg": "#0a0b0c", "fg": "#f0f1f2", "btn": "#202122", "progress": "#303132", "tab_active_bg": "#404142",
        "tab_inactive_bg": "#505152", "tab_active_fg": "#e0e1e2", "tab_inactive_fg": "#d0d1d2",
        "entry_bg": "#606162", "info_text": "#12345g", "note": [1, 2]})",
       "Light Theme",
       [&] {
         // The array is stored as JSON text through set_json(), not as a string, so the record
         // compares equal to what the load keeps for a value of that kind.
         Theme t = kGoodCustom;
         t.erase("info_text");
         t.set_json("note", "[1, 2]");
         return t;
       }(),
       "",
       {R"("info_text" (refused colour "#12345g") dropped, the text colour stands in)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.dir.write("custom_theme.json", kGoodCustomFile);
    // Starts from a good record, so that a record kept after a bad file can be told from the
    // built-in default, which equals Light.
    h.store.load_custom_theme();
    ASSERT_EQ(h.store.custom_theme(), kGoodCustom);
    h.messages.clear();

    // The name must be free first, since neither a folder nor a FIFO can be created where a file
    // already stands.
    fs::remove(h.custom_file());
    if (c.kind == Kind::kContent) h.dir.write("custom_theme.json", c.content);
    if (c.kind == Kind::kDirectory) fs::create_directory(h.custom_file());
    // Opening a FIFO for reading normally waits until something opens it for writing, and nothing
    // does here. The load has to refuse it as not a regular file, or the test would hang.
    if (c.kind == Kind::kFifo) {
      ASSERT_EQ(mkfifo(h.custom_file().c_str(), 0644), 0);
    }
    // Has to precede the load, because replacements for missing or refused values are chosen from
    // the theme current at that time.
    h.store.set_current_theme(c.current);
    h.store.load_custom_theme();

    // A mended file counts as loaded, so both outcomes log exactly one message. What was mended
    // goes to the warnings instead.
    ASSERT_EQ(h.messages.size(), 1u);
    if (c.mended) {
      EXPECT_EQ(h.store.custom_theme(), *c.mended);
      EXPECT_EQ(h.messages[0], h.loaded());
      ASSERT_EQ(h.warnings.size(), 1u);
      EXPECT_TRUE(h.warnings[0].starts_with("⚠️ Custom theme " + h.custom_file().string())) << h.warnings[0];
      for (const auto& part : c.warning) EXPECT_NE(h.warnings[0].find(part), std::string::npos) << h.warnings[0];
    } else {
      EXPECT_EQ(h.store.custom_theme(), kGoodCustom);
      EXPECT_TRUE(h.messages[0].starts_with(failed)) << h.messages[0];
      EXPECT_GT(h.messages[0].size(), failed.size());
      EXPECT_EQ(h.messages[0].find('\n'), std::string::npos);
      if (!c.message.empty()) {
        EXPECT_EQ(h.messages[0], failed + c.message);
      }
      EXPECT_TRUE(h.warnings.empty());
    }

    // The program goes on: the custom theme applies with ten colours Tk takes.
    const ThemeColours colours = h.store.apply_theme("Custom Theme");
    for (const std::string* colour : {&colours.bg_color, &colours.fg_color, &colours.btn_color, &colours.progress_color,
                                      &colours.tab_inactive_bg, &colours.tab_active_bg, &colours.tab_inactive_fg,
                                      &colours.tab_active_fg, &colours.entry_bg, &colours.info_text_color}) {
      EXPECT_TRUE(parse_colour(*colour, tk_names).has_value()) << *colour;
    }
    if (c.mended && !c.mended->contains("info_text")) {
      EXPECT_EQ(colours.info_text_color, colours.fg_color);
    }
  }
}

TEST(ColourTest, SixHexDigitsAreReadHereAndEverythingElseIsAskedOfTk) {
  std::vector<std::string> asked;
  // Records each question before answering it, so the cases can tell a colour that was parsed
  // directly from one that was passed on.
  const ColourResolver tk = [&asked](const std::string& colour) {
    asked.push_back(colour);
    return tk_names(colour);
  };
  // Only "#" with exactly six hex digits, in either case, is read directly. Five or seven digits,
  // a "g" among them or a missing "#" are passed on, and so is the empty string. The resolver is
  // then asked exactly once, whether or not it knows the colour.
  const struct {
    std::string colour;
    std::optional<Rgb> rgb;
    bool asks_tk;
  } cases[] = {
      {"#1a2B3c", Rgb{0x1a, 0x2b, 0x3c}, false},
      {"#000000", Rgb{0, 0, 0}, false},
      {"#FFFFFF", Rgb{255, 255, 255}, false},
      {"whitesmoke", Rgb{245, 245, 245}, true},
      {"blurple", std::nullopt, true},
      {"#12345", std::nullopt, true},
      {"#1234567", std::nullopt, true},
      {"#12345g", std::nullopt, true},
      {"123456", std::nullopt, true},
      {"", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colour);
    asked.clear();
    EXPECT_EQ(parse_colour(c.colour, tk), c.rgb);
    EXPECT_EQ(asked.size(), c.asks_tk ? 1u : 0u);
  }
  // Without Tk only the hexadecimal form is known.
  EXPECT_EQ(parse_colour("#0a0b0c", nullptr), (Rgb{10, 11, 12}));
  EXPECT_EQ(parse_colour("whitesmoke", nullptr), std::nullopt);
  // Each channel takes two lower-case digits with a leading zero where needed: 10 becomes "0a",
  // not "a".
  EXPECT_EQ(to_hex_colour(Rgb{0x0a, 0xbc, 0xff}), "#0abcff");

  EXPECT_TRUE(is_light_colour(Rgb{255, 255, 255}));
  EXPECT_TRUE(is_light_colour(Rgb{245, 245, 245}));
  EXPECT_FALSE(is_light_colour(Rgb{0x1e, 0x1e, 0x1e}));
  EXPECT_FALSE(is_light_colour(Rgb{0, 0, 128}));  // navy: white text reads better
  EXPECT_TRUE(is_light_colour(Rgb{0, 200, 0}));   // green weighs more than blue
  EXPECT_NEAR(relative_luminance(Rgb{255, 255, 255}), 1.0, 1e-9);
  EXPECT_NEAR(relative_luminance(Rgb{0, 0, 0}), 0.0, 1e-9);
}

TEST(OddRowTest, StripeStaysReadableUnderEveryThemesText) {
  const ThemeTable table = builtin_themes();
  Theme dark_custom = kGoodCustom;  // light text on dark colours
  Theme white_custom = kGoodCustom;
  white_custom.set("bg", "#ffffff");
  white_custom.set("fg", "#202020");
  // A dark background with dark text. The stripe has to follow the text here: "#303030" needs a
  // light stripe, although a dark one would suit the background better.
  Theme dark_on_dark = kGoodCustom;
  dark_on_dark.set("bg", "#101010");
  dark_on_dark.set("fg", "#303030");
  // exact is set where one particular stripe colour is required. The cases without it check only
  // the rules that follow: different from the background, enough contrast, and light exactly when
  // the text is dark.
  const struct {
    const char* name;
    Theme theme;
    std::optional<std::string> exact;
  } cases[] = {
      {"Dark Theme", *find_theme(table, "Dark Theme"), "#111111"},
      {"Light Theme", *find_theme(table, "Light Theme"), std::nullopt},
      {"Custom Theme", *find_theme(table, "Custom Theme"), std::nullopt},
      {"dark custom", dark_custom, "#111111"},
      {"white custom", white_custom, "#f0f0f0"},
      {"dark text on dark custom", dark_on_dark, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ThemeColours colours = resolve_theme_colours(c.name, c.theme);
    const std::string odd = odd_row_background(colours, tk_names);
    if (c.exact) {
      EXPECT_EQ(odd, *c.exact);
    }
    // Rows stay striped, and the text on odd rows reads (4.5:1 is the usual
    // floor for body text; black on "#111111" is about 1.1:1).
    EXPECT_NE(odd, colours.bg_color);
    EXPECT_GE(contrast(colours.fg_color, odd), 4.5) << odd;
    const bool light_text = is_light_colour(*parse_colour(colours.fg_color, tk_names));
    EXPECT_EQ(is_light_colour(*parse_colour(odd, tk_names)), !light_text) << odd;
  }
  // Shows what the 4.5 limit prevents: the stripe "#111111" that suits white text would leave
  // black text almost invisible.
  EXPECT_LT(contrast("#000000", "#111111"), 1.5);

  // The store asks its own resolver: "whitesmoke" unknown to it still gives a light stripe.
  test::TempDir dir;
  // Neither a resolver nor sinks are given, so applying a theme must work without them. dir is
  // declared first and therefore outlives the store.
  ThemeStore store(dir.path(), nullptr, nullptr, nullptr);
  const std::string odd = store.odd_row_background(store.apply_theme("Light Theme"));
  // Parsing without a resolver accepts only the six-digit form, so the stripe has to come back as
  // hex digits and not as a colour name.
  EXPECT_TRUE(is_light_colour(*parse_colour(odd, nullptr))) << odd;
}

}  // namespace
}  // namespace qev
