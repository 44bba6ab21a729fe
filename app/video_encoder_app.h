#pragma once
// The composition root: owns the settings, the run flags and counters, and the
// window's views for the whole life of the program. Its constructor is the
// program's start-up sequence.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_paths.h"
#include "engine/encoder_settings.h"
#include "engine/run_state.h"
#include "ui/main_window.h"
#include "ui/tk_bridge.h"

namespace qev {

class ReportViews;

inline constexpr std::string_view kWindowTitle = "QEV Batch Video Encoder";

class VideoEncoderApp {
 public:
  // Runs the start-up sequence on the UI thread; `root` is the main window.
  // Throws StartupError when ffprobe is missing or not executable.
  explicit VideoEncoderApp(TkBridge& root, const std::string& app_dir = get_app_dir());
  ~VideoEncoderApp();
  VideoEncoderApp(const VideoEncoderApp&) = delete;
  VideoEncoderApp& operator=(const VideoEncoderApp&) = delete;

  // Status and debug log; callable from any thread. Before the views exist a
  // message goes nowhere.
  void log(std::string_view message);
  void debug(std::string_view message);

  PlanSnapshot _snapshot_plan() const { return take_plan_snapshot(settings); }

  // The run buttons and the Paths frame's Browse buttons. UI thread.
  void start_encoding_thread();
  void toggle_pause();
  void soft_stop();
  void force_stop();
  void browse_source();
  void browse_dest();

  // Whether a run's worker is still at work.
  bool run_active() const { return run_active_; }

  TkBridge& root;
  std::string base_dir;
  std::string ffmpeg_path;
  std::string ffprobe_path;
  std::string config_path;
  std::string VERSION;

  EncoderSettings settings;
  RunControl run_control;
  RunStats run_stats;

  ReportViews* views() const { return views_.get(); }
  const MainWindowLayout& layout() const { return layout_; }

 private:
  void check_ffprobe() const;
  void create_widgets();
  void register_callbacks();
  void browse_into(TextSetting& setting);

  MainWindowLayout layout_;
  std::unique_ptr<ReportViews> views_;
  std::vector<std::unique_ptr<TkBridge::Binding>> bindings_;
  std::atomic<bool> run_active_{false};
  std::thread worker_;
};

}  // namespace qev
