#include "app/video_encoder_app.h"

#include "reporting/report_views.h"
#include "ui/main_window.h"

namespace qev {

VideoEncoderApp::VideoEncoderApp(TkBridge& root_window, const std::string& app_dir) : root(root_window) {
  // The order below is the start-up order; steps of subsystems that are not
  // built yet take their place in it as they arrive.
  root.call({"wm", "title", ".", std::string(kWindowTitle)});

  // (version check against the web service)

  const AppPaths paths = AppPaths::in(app_dir);
  base_dir = paths.base_dir;
  ffmpeg_path = paths.ffmpeg_path;
  ffprobe_path = paths.ffprobe_path;

  // The settings record exists with its defaults (a member); the version is
  // read while the settings are created.
  VERSION = load_version(base_dir);

  // (encoder speed lists, container alias map, empty job queue)
  // The run flags and counters start cleared as members.

  check_ffprobe();

  config_path = paths.config_path;
  // (themes, usage record)

  create_widgets();

  // (setting observers, encoder capability check)
}

VideoEncoderApp::~VideoEncoderApp() = default;

void VideoEncoderApp::check_ffprobe() const {
  if (!is_executable_file(ffprobe_path)) {
    throw StartupError("ffprobe not found or not executable: " + ffprobe_path);
  }
}

void VideoEncoderApp::create_widgets() {
  // Every setting gets its Tcl variable first, so each control binds to it directly.
  for (SettingVar* setting : settings.all()) bindings_.push_back(root.bind_setting(*setting));
  const MainWindowLayout layout = build_main_window_frame(root);
  views_ = std::make_unique<ReportViews>(root, layout.right_column);
}

void VideoEncoderApp::log(std::string_view message) {
  if (views_) views_->log(message);
}

void VideoEncoderApp::debug(std::string_view message) {
  if (views_) views_->debug(message);
}

}  // namespace qev
