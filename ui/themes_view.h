#pragma once
// The window side of the colour themes: the ttk styles, the classic widgets
// coloured one by one, the queue's row colours, and the custom theme editor.
// What a theme holds and the two theme files are the core's (ui/themes.h).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tk/tk_bridge.h"
#include "ui/themes.h"

namespace qev {

class ThemesView {
 public:
  // The widgets a theme colours besides the ttk styles; given once they exist.
  struct Targets {
    std::vector<std::string> warning_labels;
    std::vector<std::string> text_views;
    std::vector<std::string> classic_backgrounds;  // classic widgets that show the window's background
    std::string queue_tree;
    std::function<void()> restripe_queue_rows;  // re-tags every item row by its position
  };

  // Reads the stored theme and the custom theme file and applies the theme
  // to the styles and the main window (no other widget exists yet). The
  // debug log does not exist yet: a failure (a file that cannot be read or
  // written, a custom theme file that is not JSON or had to be mended) is
  // said once on standard error, and the lines of what worked are dropped.
  ThemesView(TkBridge& bridge, const std::string& app_dir);
  ~ThemesView();
  ThemesView(const ThemesView&) = delete;
  ThemesView& operator=(const ThemesView&) = delete;

  // From now on the widgets exist: they take the current colours (as if
  // created with them), and messages go to the debug log.
  void attach(Targets targets, ThemeStore::Sink debug);

  void apply_theme(const std::string& name);
  void edit_custom_theme();

  ThemeStore& store() { return *store_; }
  const ThemeColours& colours() const { return store_->colours(); }
  static constexpr const char* kEditorWindow = ".theme_editor";

 private:
  void restyle(const ThemeColours& colours);
  void choose_colour(size_t row);
  void apply_editor();

  TkBridge& bridge_;
  std::unique_ptr<ThemeStore> store_;
  Targets targets_;
  // The open editor's value per row, in key order.
  std::vector<std::string> editor_values_;
  std::vector<TkBridge::CommandHandle> commands_;
};

}  // namespace qev
