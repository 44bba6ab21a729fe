// The custom theme file, which a user may edit by hand: whatever it holds, the
// program starts with a theme it can apply, and what it saves reads back as
// the same theme.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_support.h"
#include "ui/themes.h"

namespace {

namespace fs = std::filesystem;

// Tk is not at hand here: a name of letters, digits and blanks stands for
// one of its colour names ("white", "light gray", "gray90").
const qev::ColourResolver kTkNames = [](const std::string& name) {
  const bool named = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ' ';
  });
  return named ? std::optional<qev::Rgb>(qev::Rgb{}) : std::nullopt;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qev;
  using fuzz::require;
  const fs::path folder = fuzz::private_folder("qev-theme-fuzz");
  std::ofstream(folder / kCustomThemeFileName, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  ThemeStore store(folder, kTkNames, {}, {});
  store.load_custom_theme();
  const Theme loaded = store.custom_theme();
  // Every colour the program applies is one it can read.
  for (const auto& [key, value] : loaded.entries()) {
    if (key == "info_text" || theme_colour_label(key).empty()) continue;
    require(parse_colour(value, kTkNames).has_value(), "every known colour key holds a colour");
  }

  require(store.save_custom_theme(), "the theme is saved");
  ThemeStore again(folder, kTkNames, {}, {});
  again.load_custom_theme();
  require(again.custom_theme() == loaded, "a saved theme reads back the same");
  return 0;
}
