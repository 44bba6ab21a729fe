/*
 * Draws the updater's window through Tk commands and runs its delayed steps. Text changes are
 * painted at once with "update idletasks". A delayed step stays in a C++ map while Tk's "after"
 * holds just its number; when the time is up, one shared Tcl command looks the number up and runs
 * the step.
 */
#include "updater/updater_view.h"

#include <string>
#include <utility>

#include "tk/tk_bridge.h"

namespace qev {
namespace {

constexpr const char* kTimerCommand = "::qev::updater::timer";

}  // namespace

UpdaterWindow::UpdaterWindow(TkBridge& root) : root_(root) {
  root_.call({"wm", "title", ".", kUpdaterTitle});
  // Where "Segoe UI" is not installed, Tk draws the nearest font it has.
  root_.call({"label", kUpdaterStatusLabel, "-text", "Checking for updates...", "-font", "{Segoe UI} 12"});
  root_.call({"pack", kUpdaterStatusLabel, "-padx", "20", "-pady", "20"});
  root_.eval("namespace eval ::qev::updater {}");
  timer_command_ = root_.create_command(kTimerCommand, [this](const std::vector<std::string>& args) {
    // Ids start at 0, so -1 matches no timer; a number dropped by close() is likewise ignored when
    // Tk still fires it.
    const auto timer = timers_.find(args.empty() ? -1 : std::stoi(args[0]));
    if (timer == timers_.end()) return std::string();
    // Taken out of the map first, because the step may call after() or close(), and clearing the
    // map would otherwise destroy the function while it runs.
    std::function<void()> then = std::move(timer->second);
    timers_.erase(timer);
    then();
    return std::string();
  });
}

UpdaterWindow::~UpdaterWindow() = default;

void UpdaterWindow::show_status(const std::string& text) {
  root_.call({kUpdaterStatusLabel, "configure", "-text", text});
  // Drawn now: the flow runs on inside this callback and takes no input.
  root_.eval("update idletasks");
}

void UpdaterWindow::show_progress(const std::string& text) {
  const bool shown = root_.call({"winfo", "exists", kUpdaterProgressLabel}) == "1";
  if (text.empty()) {
    if (shown) root_.call({"destroy", kUpdaterProgressLabel});
  } else {
    if (!shown) {
      root_.call({"label", kUpdaterProgressLabel, "-font", "{Segoe UI} 10"});
      // No padding above: the status label already leaves 20 pixels below itself.
      root_.call({"pack", kUpdaterProgressLabel, "-padx", "20", "-pady", "0 20"});
    }
    root_.call({kUpdaterProgressLabel, "configure", "-text", text});
  }
  root_.eval("update idletasks");
}

void UpdaterWindow::error_box(const std::string& title, const std::string& text) {
  root_.call({"tk_messageBox", "-type", "ok", "-icon", "error", "-title", title, "-message", text});
}

void UpdaterWindow::after(std::chrono::milliseconds delay, std::function<void()> then) {
  const int id = next_timer_++;
  timers_[id] = std::move(then);
  root_.call({"after", std::to_string(delay.count()), kTimerCommand, std::to_string(id)});
}

void UpdaterWindow::close() {
  // A closed updater starts nothing: waiting timers are dropped with the window.
  timers_.clear();
  root_.quit();
}

}  // namespace qev
