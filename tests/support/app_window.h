#pragma once
// The real program in a window, as the window tests start it: a program
// folder with the real ffprobe in it, the main window on the test display,
// and the composition root built in that window with the real ffmpeg unless
// the test put another in the folder first.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "app/video_encoder_app.h"
#include "net/release_signature.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_display.h"
#include "tk/tk_bridge.h"

namespace qev::test {

// What an item row's details show once the user opens the row, as the
// tree's own bindings open and close it (the focus on the row,
// <<TreeviewOpen>> or <<TreeviewClose>>, the row's state). The row is closed
// again when it was closed, and the focus put back: a closed row's details
// hold no text, it is asked for as the row opens.
inline std::string opened_details(TkBridge& tk, const std::string& tree, const std::string& row) {
  const bool was_open = tk.call({tree, "item", row, "-open"}) == "1";
  const std::string focus = tk.call({tree, "focus"});
  tk.call({tree, "focus", row});
  tk.call({"event", "generate", tree, "<<TreeviewOpen>>"});
  tk.call({tree, "item", row, "-open", "1"});
  std::string text = tk.call({tree, "set", row + "-details", "output"});
  if (!was_open) {
    tk.call({"event", "generate", tree, "<<TreeviewClose>>"});
    tk.call({tree, "item", row, "-open", "0"});
  }
  tk.call({tree, "focus", focus});
  return text;
}

class AppWindow {
 public:
  // What start() puts in the folder when it has no ffmpeg.
  enum class Ffmpeg { real_unless_placed, as_placed };

  AppWindow() = default;
  explicit AppWindow(std::filesystem::path folder) { use_folder(std::move(folder)); }
  ~AppWindow() { close(); }
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // The folder the program starts from, made with the real ffprobe in it.
  void use_folder(std::filesystem::path folder) {
    folder_ = std::move(folder);
    std::filesystem::create_directories(folder_);
    std::filesystem::create_symlink("/usr/bin/ffprobe", folder_ / "ffprobe");
  }
  const std::filesystem::path& folder() const { return folder_; }

  // A fresh main window, as a new process has; false, with a test failure, without a display.
  bool open() {
    close();
    bridge = open_test_window();
    return bridge != nullptr;
  }

  // Runs the program's start-up in the open window.
  VideoEncoderApp& start(const std::string& release_key = built_in_release_key(),
                         Ffmpeg ffmpeg = Ffmpeg::real_unless_placed) {
    const std::filesystem::path tool = folder_ / "ffmpeg";
    if (ffmpeg == Ffmpeg::real_unless_placed && !std::filesystem::exists(std::filesystem::symlink_status(tool))) {
      std::filesystem::create_symlink("/usr/bin/ffmpeg", tool);
    }
    app = std::make_unique<VideoEncoderApp>(*bridge, folder_.string(), release_key);
    return *app;
  }

  // Ends the program, then closes its window.
  void close() {
    app.reset();
    bridge.reset();
  }

  std::unique_ptr<TkBridge> bridge;
  std::unique_ptr<VideoEncoderApp> app;

 private:
  std::filesystem::path folder_;
};

// A test of the program's window: `dir_` is the test's folder, the program
// folder is `dir_ / folder` (the test's folder itself for ""), and
// `bridge_`, `app_` are the window's. SetUp opens the window; the test
// starts the program when its folder is ready (start_app in most tests).
class AppWindowTest : public ::testing::Test {
 protected:
  explicit AppWindowTest(const std::string& folder = "app") : window_(folder.empty() ? dir_.path() : dir_ / folder) {}
  void SetUp() override {
    if (!window_.open()) GTEST_FAIL();
  }
  // The program ends before the test's own members go.
  void TearDown() override { app_.reset(); }

  std::filesystem::path app_dir() const { return window_.folder(); }

  TempDir dir_;
  AppWindow window_;
  std::unique_ptr<TkBridge>& bridge_ = window_.bridge;
  std::unique_ptr<VideoEncoderApp>& app_ = window_.app;
};

}  // namespace qev::test
