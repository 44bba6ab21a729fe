#include "app/video_encoder_app.h"

#include "engine/folder_scan_run.h"
#include "reporting/report_views.h"
#include "ui/main_window.h"

namespace qev {
namespace {

// The Tcl commands (in ::qev) that the window's buttons call.
constexpr const char* kCallbackNames[] = {"start_encoding_thread", "toggle_pause", "soft_stop",
                                          "force_stop",            "browse_source", "browse_dest"};

}  // namespace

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

VideoEncoderApp::~VideoEncoderApp() {
  // Only reached when the program is taken down in an orderly way (tests;
  // the program itself ends through end_program). A run still at work is
  // stopped, and it may no longer wait on the window.
  if (run_active_) {
    run_control.force_stopping = true;
    root.shut_down();
  }
  if (worker_.joinable()) worker_.join();
  // The buttons' commands call into this object.
  for (const char* name : kCallbackNames) root.eval(std::string("catch {rename ::qev::") + name + " {}}");
}

void VideoEncoderApp::check_ffprobe() const {
  if (!is_executable_file(ffprobe_path)) {
    throw StartupError("ffprobe not found or not executable: " + ffprobe_path);
  }
}

void VideoEncoderApp::create_widgets() {
  // Every setting gets its Tcl variable first, so each control binds to it directly.
  for (SettingVar* setting : settings.all()) bindings_.push_back(root.bind_setting(*setting));
  register_callbacks();
  layout_ = build_main_window_frame(root);
  views_ = std::make_unique<ReportViews>(root, layout_.right_column);
}

void VideoEncoderApp::register_callbacks() {
  const auto command = [this](const char* name, void (VideoEncoderApp::*method)()) {
    root.create_command(std::string("::qev::") + name, [this, method](const std::vector<std::string>&) {
      (this->*method)();
      return std::string();
    });
  };
  using Handler = void (VideoEncoderApp::*)();
  const Handler handlers[] = {&VideoEncoderApp::start_encoding_thread, &VideoEncoderApp::toggle_pause,
                              &VideoEncoderApp::soft_stop,            &VideoEncoderApp::force_stop,
                              &VideoEncoderApp::browse_source,        &VideoEncoderApp::browse_dest};
  static_assert(std::size(handlers) == std::size(kCallbackNames));
  for (size_t i = 0; i < std::size(handlers); ++i) command(kCallbackNames[i], handlers[i]);
}

void VideoEncoderApp::start_encoding_thread() {
  // Two runs at once would share the counters, the flags and the views.
  if (run_active_) {
    log("⚠️ A run is already in progress: wait for it to finish, or stop it first.");
    return;
  }
  run_control.stopping = false;
  run_control.force_stopping = false;
  views_->set_total_progress(0);
  if (worker_.joinable()) worker_.join();  // the previous run has ended
  run_active_ = true;
  worker_ = std::thread([this] {
    try {
      FolderScanRun run(RunContext{settings, run_control, run_stats, *views_, ffmpeg_path, ffprobe_path});
      run.encode_worker();
    } catch (const std::exception& e) {
      log(std::string("❌ The run ended on an unexpected error: ") + e.what());
    }
    run_active_ = false;
  });
}

void VideoEncoderApp::toggle_pause() {
  const bool now_paused = !run_control.paused;
  run_control.paused = now_paused;
  log(now_paused ? "⏸️ Paused" : "▶️ Resumed");
}

void VideoEncoderApp::soft_stop() {
  run_control.stopping = true;
  log("🛑 Stopping after current file...");
}

void VideoEncoderApp::force_stop() {
  const std::string answer = root.call({"tk_messageBox", "-type", "yesno", "-icon", "question", "-title",
                                        "Force Stop", "-message", "Are you sure you want to force stop immediately?"});
  if (answer != "yes") return;
  run_control.force_stopping = true;
  log("💥 Force stopping immediately...");
}

void VideoEncoderApp::browse_into(TextSetting& setting) {
  const std::string chosen = root.call({"tk_chooseDirectory"});
  if (!chosen.empty()) setting.set(chosen);
}

void VideoEncoderApp::browse_source() { browse_into(settings.source_folder); }

void VideoEncoderApp::browse_dest() { browse_into(settings.dest_folder); }

void VideoEncoderApp::log(std::string_view message) {
  if (views_) views_->log(message);
}

void VideoEncoderApp::debug(std::string_view message) {
  if (views_) views_->debug(message);
}

}  // namespace qev
