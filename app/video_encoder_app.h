#pragma once
// The composition root: owns the settings, the run flags and counters, the
// queue and the window's views for the whole life of the program, and shows
// the first four to the rest of the program as its ProgramState. Its
// constructor is the program's start-up sequence.

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_paths.h"
#include "app/program_state.h"
#include "desktop/sleep_inhibitor.h"
#include "engine/runs/run_entry.h"
#include "engine/runs/run_notice.h"
#include "engine/runs/run_slot.h"
#include "engine/steps/run_context.h"
#include "engine/steps/run_state.h"
#include "net/release_signature.h"
#include "net/service_settings.h"
#include "queue/queue_model.h"
#include "queue/queue_run.h"
#include "settings/encoder_settings.h"
#include "tk/tk_bridge.h"
#include "ui/cleanup.h"
#include "ui/main_window.h"

namespace qev {

class PresetCoupling;
class QueueStore;
class ResultsLog;
class QueueStoreWriter;
class QueueView;
class ReportViews;
class SettingsTabsView;
class ThemesView;

inline constexpr std::string_view kWindowTitle = "QEV Batch Video Encoder";

class VideoEncoderApp final : public ProgramState {
  // First, as they always stood: made before everything else of the
  // program's and gone after it.
  TkBridge& root_;
  // Where the web service is, read from the build and the environment.
  ServiceSettings service_ = ServiceSettings::from_environment();
  std::string release_key_;
  AppPaths paths_;
  // Its ProgramState.
  EncoderSettings settings_;
  RunControl run_control_;
  RunStats run_stats_;
  QueueManager queue_;

 public:
  // Runs the start-up sequence on the UI thread; `root` is the main window.
  // Throws StartupError when ffprobe is missing or not executable.
  // `app_dir`: the folder of the program's tools and files (get_app_dir()).
  // `release_key`: the public key (PEM) the service's version text must be
  // signed with; the build's own unless a test hands in another.
  explicit VideoEncoderApp(TkBridge& root, const std::string& app_dir,
                           std::string release_key = built_in_release_key());
  ~VideoEncoderApp() override;
  VideoEncoderApp(const VideoEncoderApp&) = delete;
  VideoEncoderApp& operator=(const VideoEncoderApp&) = delete;

  EncoderSettings& encoder_settings() override { return settings_; }
  RunControl& run_flags() override { return run_control_; }
  RunStats& run_counters() override { return run_stats_; }
  QueueManager& job_queue() override { return queue_; }
  const AppPaths& paths() const override { return paths_; }

  // Status and debug log; callable from any thread. Before the views exist a
  // message goes nowhere.
  void log(std::string_view message);
  void debug(std::string_view message);
  // Everything written to the views so far is on screen once this returns.
  void wait_until_shown();
  // tk_messageBox with these options; its answer.
  std::string message_box(std::vector<std::string> options);

  PlanSnapshot _snapshot_plan() const { return take_plan_snapshot(settings_); }

  // The run buttons, "Start Queue" and the Paths frame's Browse buttons. UI thread.
  // Start Encoding fills an empty queue from the Source folder, then runs the
  // queue when anything in it is pending, else the folder scan. With "Watch
  // source folder" on, a run out of files goes on as a queue run that waits
  // for the folder's new videos until a stop.
  void start_encoding_thread();
  void start_queue_thread();
  void toggle_pause();
  void soft_stop();
  void force_stop();
  void browse_source();
  void browse_dest();
  // Items dropped onto the Source Folder field: one folder fills it; a file,
  // or several items, leave it as it is and say so in the status log.
  void drop_on_source(const std::vector<std::string>& items);

  // The coupling of the video settings (profiles, hardware target, speeds).
  void setup_traces();
  void on_encoder_change();
  // The "Menu" entries that are not a theme.
  void update_app();
  void exit_program();
  void open_help();
  void open_about();
  void open_donate();
  // Hands over to the updater beside the invoked program and ends this one.
  void run_updater();
  // The version check of the start-up: the service's version text, or the
  // offline text with `offline` set.
  std::string get_latest_version();
  // Where the window's natural width exceeds the screen's, the Queue tab
  // lays its buttons out in three rows instead of two; where the right
  // column's height exceeds the screen's (less the room a window frame, the
  // menu bar and a panel take), the gap under the run buttons narrows and
  // then the log notebook's pages are made as much shorter.
  void fit_to_screen(int screen_width, int screen_height = std::numeric_limits<int>::max() / 2);
  // What the right column asks for, with the main frame's padding.
  int right_column_height();
  static constexpr int kSmallestLogHeight = 120;
  // The gap under the run buttons, as the frame makes it and as low as it goes.
  static constexpr int kRunButtonsGap = 50;
  static constexpr int kSmallestRunButtonsGap = 10;
  // "🧹 Run Cleanup Now": asks for a folder, then renames within it on a
  // thread of its own; refused while the last one is still at work.
  void run_manual_cleanup();
  // Warns in the status log about hardware encoders this ffmpeg lacks.
  void check_encoder_support();
  // The state database and this window's part of the saved queue in it.
  void open_state_database();
  // The items of a queue.json of an earlier version: none once they are
  // kept in the database (they are offered from there).
  std::vector<QueueItem> import_queue_file();
  // The last step of the start-up: reads what the windows that ended left
  // in the saved queue, offers it, and from then on saves this window's
  // queue after its changes.
  void offer_saved_queue();
  // Writes the queue's last changes and stops saving: the end of the program.
  void save_queue_now();
  // The program is ending: a run that ends now was cut short by that, and
  // no desktop notice tells of it.
  void note_program_end() { program_ending_ = true; }

  // Fills the queue with the videos under the Source folder; how many. Any
  // thread: the walk runs on the calling thread, the rows are added on the UI thread.
  std::size_t _prefill_queue_from_source();

  // Whether a run's worker is still at work.
  bool run_active() const { return runs_.active(); }
  // Whether the cleanup is still at work, its lines not all shown yet.
  bool cleanup_active() const { return cleanup_.active(); }

  std::string config_path;
  std::string VERSION;
  // Decided by the version check at start-up, fixed for the program's life.
  bool offline = false;
  std::string latest_version;
  // The path the program was started by (its first argument): the updater
  // is looked for beside it.
  std::string invoked_as;
  // Ends the program once the updater has started (tests replace it).
  std::function<void()> end_for_update;

  // Held by a run's worker while the run is at work; the program's end gives it back too.
  SleepInhibitor sleep_inhibitor{std::string(kWindowTitle), "Converting videos"};

  ReportViews* views() const { return views_.get(); }
  QueueView* queue_view() const { return queue_view_.get(); }
  SettingsTabsView* tabs() const { return tabs_.get(); }
  ThemesView* themes() const { return themes_.get(); }
  PresetCoupling* presets() const { return presets_.get(); }
  const MainWindowLayout& layout() const { return layout_; }

 private:
  void check_ffprobe() const;
  void create_widgets();
  void register_commands();
  void browse_into(TextSetting& setting);
  // Drops from a file manager onto the Queue tab and the Source Folder field, where tkdnd is installed.
  void offer_file_drops();
  void start_queue_run();
  // Runs the run the request chooses, on its worker, with the estimate lines
  // under the bars, and keeps how it ended for the notice. `started`, when
  // given, collects the sources the run took up.
  void run(const RunRequest& request, std::vector<std::string>* started = nullptr);
  // Start Encoding's run with the Source folder watched, on its worker.
  void run_and_watch();
  // The watch's new sources join the queue, but for those in it already. UI thread.
  void join_watched(const std::vector<std::string>& sources, const std::string& dest);
  // The watched run has nothing to encode (the sleep lock goes), or has again.
  void watch_idle(bool idle);
  // On the worker around every run: the sleep inhibitor, then the notice.
  void begin_run();
  void end_run();

  MainWindowLayout layout_;
  // What one queue run leaves to the next.
  RetryLimit retry_limit_;
  std::unique_ptr<ReportViews> views_;
  std::unique_ptr<QueueView> queue_view_;
  std::unique_ptr<ThemesView> themes_;
  std::unique_ptr<SettingsTabsView> tabs_;
  std::unique_ptr<PresetCoupling> presets_;
  std::vector<std::unique_ptr<TkBridge::Binding>> bindings_;
  std::vector<TkBridge::CommandHandle> commands_;  // registered by this object, removed with it
  // Said by the prefill: the folder-scan run that follows does not repeat it.
  // Written on the UI thread before a run starts, then by that run's worker only.
  bool announced_skip_word_ = false;
  // How the last run ended; nothing when it never began. The worker's alone.
  std::optional<RunOutcome> outcome_;
  std::atomic<bool> program_ending_{false};
  // The state database this session uses; none when it cannot be used.
  std::optional<std::string> state_database_;
  // Where the runs record each finished file; none without the database.
  // Declared before the runs' slot, so that it outlives every run.
  std::unique_ptr<ResultsLog> results_;
  RunSlot runs_{run_control_,
                [this](std::string_view line) { log(line); },
                [this] { wait_until_shown(); },
                {[this] { begin_run(); }, [this] { end_run(); }}};
  CleanupWorker cleanup_;
  // This window's rows of the saved queue, and what writes them; none
  // without a state database.
  std::unique_ptr<QueueStore> queue_store_;
  std::unique_ptr<QueueStoreWriter> queue_writer_;
};

}  // namespace qev
