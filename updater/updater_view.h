#pragma once
// The updater's window: one status line (and a download's progress under
// it), nothing to press.

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "tk/tk_bridge.h"
#include "updater/update_flow.h"

namespace qev {

inline constexpr const char* kUpdaterTitle = "QEV Encoder Updater";
inline constexpr const char* kUpdaterStatusLabel = ".status";
// Under the status line while a download runs, and only then.
inline constexpr const char* kUpdaterProgressLabel = ".progress";

class UpdaterWindow : public UpdaterUi {
 public:
  explicit UpdaterWindow(TkBridge& root);
  ~UpdaterWindow() override;
  UpdaterWindow(const UpdaterWindow&) = delete;
  UpdaterWindow& operator=(const UpdaterWindow&) = delete;

  void show_status(const std::string& text) override;
  void show_progress(const std::string& text) override;
  void error_box(const std::string& title, const std::string& text) override;
  void after(std::chrono::milliseconds delay, std::function<void()> then) override;
  void close() override;

 private:
  TkBridge& root_;
  // Timers waiting to run, by the number their Tcl callback carries.
  std::map<int, std::function<void()>> timers_;
  int next_timer_ = 0;
  TkBridge::CommandHandle timer_command_;
};

}  // namespace qev
