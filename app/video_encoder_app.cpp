#include "app/video_encoder_app.h"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "app/online_services.h"
#include "app/program_exit.h"
#include "base/dropped_paths.h"
#include "base/file_ops.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "desktop/desktop_notice.h"
#include "engine/probe/discovery.h"
#include "engine/runs/run_entry.h"
#include "engine/runs/run_estimate.h"
#include "queue/queue_file.h"
#include "queue/queue_run.h"
#include "queue/queue_store.h"
#include "queue/queue_view.h"
#include "queue/queue_watch.h"
#include "reporting/report_views.h"
#include "settings/presets.h"
#include "store/results_log.h"
#include "store/state_database.h"
#include "tk/file_drops.h"
#include "ui/cleanup.h"
#include "ui/encoder_check.h"
#include "ui/main_window.h"
#include "ui/settings_tabs_view.h"
#include "ui/themes_view.h"

namespace qev {
namespace {

// The window's listener of a run: its estimates, and the sleep lock, which
// the run does not need while it waits for its encoding hours.
class WindowRunEvents final : public RunEstimateLines {
 public:
  WindowRunEvents(Reporter& shown, const RunStats& stats, const EncoderSettings& settings, SleepInhibitor& inhibitor,
                  std::function<void(std::string_view)> debug)
      : RunEstimateLines(shown, stats, settings), inhibitor_(inhibitor), debug_(std::move(debug)) {}

  void outside_hours(const std::string& /*until*/) override { inhibitor_.release(); }
  void inside_hours() override {
    if (const auto held = inhibitor_.acquire(); !held) debug_("💤 No sleep inhibitor: " + held.error());
  }

 private:
  SleepInhibitor& inhibitor_;
  std::function<void(std::string_view)> debug_;
};

// The run's file events, passed on, with the sources it took up kept.
class StartedSources final : public RunEvents {
 public:
  StartedSources(RunEvents& next, std::vector<std::string>& started) : next_(next), started_(started) {}

  void file_started(const std::string& source) override {
    {
      std::lock_guard lock(mutex_);
      started_.push_back(source);
    }
    next_.file_started(source);
  }
  void file_skipped(const std::string& source, SkipReason reason, const std::string& output) override {
    next_.file_skipped(source, reason, output);
  }
  void file_would_encode(const std::string& source, const std::string& output) override {
    next_.file_would_encode(source, output);
  }
  void encode_progress(const std::string& source, const EncodeProgress& progress) override {
    next_.encode_progress(source, progress);
  }
  void file_done(const std::string& source, const std::string& output, long long source_size,
                 long long output_size) override {
    next_.file_done(source, output, source_size, output_size);
  }
  void file_failed(const std::string& source) override { next_.file_failed(source); }
  void file_took(const std::string& source, double seconds) override { next_.file_took(source, seconds); }
  bool taken_elsewhere(const std::string& source, const std::string& output) override {
    return next_.taken_elsewhere(source, output);
  }
  EncodeGate before_encode(const std::string& source, const std::string& output) override {
    return next_.before_encode(source, output);
  }
  void encode_ended(const std::string& output) override { next_.encode_ended(output); }
  void outside_hours(const std::string& until) override { next_.outside_hours(until); }
  void inside_hours() override { next_.inside_hours(); }

 private:
  RunEvents& next_;
  std::mutex mutex_;  // workers of several encodes start files at once
  std::vector<std::string>& started_;
};

}  // namespace

VideoEncoderApp::VideoEncoderApp(TkBridge& root_window, const std::string& app_dir, std::string release_key_pem)
    : root_(root_window), release_key_(std::move(release_key_pem)) {
  // The order below is the start-up order.
  root_.call({"wm", "title", ".", std::string(kWindowTitle)});
  invoked_as = program_invocation_name;
  end_for_update = [this] { end_program(*this, root_); };

  offline = false;
  latest_version = get_latest_version();

  paths_ = AppPaths::in(app_dir);

  // The settings, the empty queue, the run flags and counters are members,
  // made with their defaults before this body runs.
  VERSION = load_version(paths_.base_dir);
  check_ffprobe();

  // The theme is applied before any widget exists, so every widget is made in its colours.
  themes_ = std::make_unique<ThemesView>(root_, paths_.base_dir);
  config_path = themes_->store().config_path();
  ping_usage(service_, VERSION, offline, home_directory());

  create_widgets();
  fit_to_screen(std::stoi(root_.call({"winfo", "screenwidth", "."})),
                std::stoi(root_.call({"winfo", "screenheight", "."})));
  setup_traces();
  check_encoder_support();
  offer_saved_queue();
}

VideoEncoderApp::~VideoEncoderApp() {
  // Only reached when the program is taken down in an orderly way (tests;
  // the program itself ends through end_program). A run still at work is
  // stopped, and it may no longer wait on the window.
  if (runs_.active()) {
    run_control_.force_stopping = true;
    root_.shut_down();
  }
  runs_.join();
  // A cleanup still at work may no longer wait on the window either.
  if (cleanup_.active()) root_.shut_down();
  cleanup_.join();
  presets_.reset();
  tabs_.reset();
  queue_view_.reset();
  queue_.on_change(nullptr);
  queue_writer_.reset();
  queue_store_.reset();
  themes_.reset();
  // The buttons' commands call into this object.
  commands_.clear();
}

void VideoEncoderApp::check_ffprobe() const {
  if (!is_executable_file(paths_.ffprobe_path)) {
    throw StartupError("ffprobe not found or not executable: " + paths_.ffprobe_path);
  }
}

void VideoEncoderApp::create_widgets() {
  // Every setting gets its Tcl variable first, so each control binds to it directly.
  for (SettingVar* setting : settings_.all()) bindings_.push_back(root_.bind_setting(*setting));
  register_commands();
  layout_ = build_main_window_frame(root_);
  build_menu_bar(root_, layout_,
                 MenuTexts{{"Dark Theme", "Light Theme", "Custom Theme"}, VERSION, latest_version, offline});
  tabs_ = std::make_unique<SettingsTabsView>(
      root_, layout_.left_column, settings_,
      SettingsTabsView::Actions{[this] { on_encoder_change(); }, [this] { run_manual_cleanup(); },
                                [this](std::string_view line) { log(line); }});
  views_ = std::make_unique<ReportViews>(root_, layout_.right_column);
  queue_view_ = std::make_unique<QueueView>(
      root_, views_->paths().queue_frame,
      QueueView::Needs{queue_, settings_, *views_, paths_.ffprobe_path, [this] { start_queue_thread(); }});
  const ReportViews::Paths& report = views_->paths();
  const SettingsTabsView::Paths& tabs = tabs_->paths();
  themes_->attach(
      ThemesView::Targets{{tabs.warning_label_cleanup, tabs.warning_label_append, tabs.warning_label_preset},
                          {report.status_tab, report.debug_tab, report.history_tab, report.stats_tab},
                          {layout_.left_canvas},
                          queue_view_->tree(),
                          [this] { queue_view_->restripe_rows(); }},
      [this](std::string_view line) { debug(line); });
  offer_file_drops();
}

void VideoEncoderApp::offer_file_drops() {
  // Without tkdnd the window works as it always did; only dropping is not offered.
  const FileDrops drops(root_);
  std::string reason = drops.unavailable_reason();
  if (drops.available()) {
    try {
      queue_view_->accept_drops(drops);
      commands_.push_back(drops.accept(layout_.source_entry, kDropOnSourceCommand,
                                       [this](const std::vector<std::string>& items) { drop_on_source(items); }));
      return;
    } catch (const TkError& e) {
      reason = e.what();
    }
  }
  debug(fmt::format("🖱️ Dropping files onto the window is off (tkdnd): {}", reason));
}

void VideoEncoderApp::register_commands() {
  const struct {
    const char* name;
    void (VideoEncoderApp::*handler)();
  } commands[] = {{kStartEncodingCommand, &VideoEncoderApp::start_encoding_thread},
                  {kPauseCommand, &VideoEncoderApp::toggle_pause},
                  {kSoftStopCommand, &VideoEncoderApp::soft_stop},
                  {kForceStopCommand, &VideoEncoderApp::force_stop},
                  {kBrowseSourceCommand, &VideoEncoderApp::browse_source},
                  {kBrowseDestCommand, &VideoEncoderApp::browse_dest},
                  {kUpdateCommand, &VideoEncoderApp::update_app},
                  {kHelpCommand, &VideoEncoderApp::open_help},
                  {kAboutCommand, &VideoEncoderApp::open_about},
                  {kDonateCommand, &VideoEncoderApp::open_donate},
                  {kExitCommand, &VideoEncoderApp::exit_program}};
  for (const auto& c : commands) {
    commands_.push_back(root_.create_command(c.name, [this, handler = c.handler](const std::vector<std::string>&) {
      (this->*handler)();
      return std::string();
    }));
  }
}

void VideoEncoderApp::run(const RunRequest& request, std::vector<std::string>* started) {
  WindowRunEvents estimates(*views_, run_stats_, settings_, sleep_inhibitor,
                            [this](std::string_view line) { debug(line); });
  RunContext context{settings_, run_control_, run_stats_, *views_, paths_.ffmpeg_path, paths_.ffprobe_path};
  context.events = &estimates;
  std::optional<StartedSources> noting;
  if (started != nullptr) context.events = &noting.emplace(estimates, *started);
  context.results = results_.get();
  // Until the run says how it ended, an error that escapes it ends it as a stop.
  const std::optional<RunEnd> how = run_encoding(context, request, [this](RunKind kind) {
    outcome_ = RunOutcome{kind, RunEnd::ForceStopped};
  });
  if (how) {
    outcome_->how = *how;
  } else {
    outcome_.reset();
  }
}

void VideoEncoderApp::begin_run() {
  outcome_.reset();
  if (const auto held = sleep_inhibitor.acquire(); !held) debug("💤 No sleep inhibitor: " + held.error());
}

void VideoEncoderApp::end_run() {
  sleep_inhibitor.release();
  if (!outcome_ || program_ending_) return;
  const std::string title(kWindowTitle);
  if (const auto sent = send_desktop_notice(title, title, run_notice_body(*outcome_, run_stats_)); !sent) {
    debug("🔕 No desktop notice: " + sent.error());
  }
}

void VideoEncoderApp::start_queue_run() {
  runs_.start([this] {
    QueueWork work(queue_, *queue_view_, retry_limit_);
    run(RunRequest{.queue = &work, .queue_only = true});
  });
}

void VideoEncoderApp::start_encoding_thread() {
  if (runs_.refuse_if_active()) return;
  run_control_.stopping = false;
  run_control_.force_stopping = false;
  views_->set_total_progress(0);
  announced_skip_word_ = false;
  // The prefill walks the Source tree, which on a large tree or a slow share
  // takes long: it runs on the run's worker, before the run is chosen, so the
  // window stays responsive and a second start is refused meanwhile.
  const bool prefill = queue_.empty();
  const bool watch = settings_.watch_source.get();
  runs_.start([this, prefill, watch] {
    if (prefill) _prefill_queue_from_source();
    // Without a Source folder there is nothing to watch: the run goes as ever.
    if (watch && !strip_blanks(settings_.source_folder.get()).empty()) {
      run_and_watch();
      return;
    }
    // Pending items go first; without any, the Source folder is scanned.
    QueueWork work(queue_, *queue_view_, retry_limit_);
    run(RunRequest{.queue = &work, .announced_skip_word = announced_skip_word_});
  });
}

void VideoEncoderApp::run_and_watch() {
  const std::string folder(strip_blanks(settings_.source_folder.get()));
  const std::string dest(strip_blanks(settings_.dest_folder.get()));
  WatchRules rules = watch_rules_of(settings_, {folder});
  if (const int minutes = settings_.rescan_every_minutes.get(); minutes > 0) {
    rules.rescan_every = std::chrono::minutes(minutes);
  }
  // Items join the queue on the UI thread alone; what is posted after the
  // watch ended is dropped.
  const auto watching = std::make_shared<std::atomic<bool>>(true);
  QueueWatch watch(QueueWatch::Needs{.queue = queue_,
                                     .rules = std::move(rules),
                                     .results = results_.get(),
                                     .max_retries =
                                         [this] {
                                           const Expected<int> retries = settings_.max_retries.read();
                                           return retries ? *retries : retry_limit_.last_valid();
                                         },
                                     .add =
                                         [this, watching, dest](const std::vector<std::string>& sources) {
                                           root_.post([this, watching, dest, sources] {
                                             if (*watching) join_watched(sources, dest);
                                           });
                                         },
                                     .say = [this](const std::string& line) { log(line); },
                                     .idle_changed = [this](bool idle) { watch_idle(idle); }});
  QueueWork work(queue_, *queue_view_, retry_limit_, &watch);
  // A Source folder without videos to fill the queue with leaves a folder
  // scan nothing to do: the watch's queue run starts at once.
  std::error_code ec;
  const bool nothing_to_scan = queue_.empty() && std::filesystem::is_directory(folder, ec);
  std::vector<std::string> scanned;
  // A folder scan's closing line is the watch's, when the watch ends.
  run(RunRequest{.queue = &work,
                 .queue_only = nothing_to_scan,
                 .announced_skip_word = announced_skip_word_,
                 .another_run_follows = true},
      &scanned);
  // A folder scan that went through hands the watch to a queue run of its own.
  if (outcome_ && outcome_->kind == RunKind::FolderScan && outcome_->how == RunEnd::Completed &&
      !run_control_.stopping && !run_control_.force_stopping) {
    watch.taken_before(scanned);
    run(RunRequest{.queue = &work, .queue_only = true});
  }
  *watching = false;
  watch.stop();
}

void VideoEncoderApp::join_watched(const std::vector<std::string>& sources, const std::string& dest) {
  std::vector<std::string> fresh;
  for (const std::string& source : sources) {
    if (!QueueWatch::in_queue(queue_, source)) fresh.push_back(source);
  }
  if (!fresh.empty()) queue_view_->add_and_probe(fresh, dest);
}

void VideoEncoderApp::watch_idle(bool idle) {
  // Nothing to encode: the machine may sleep until the next file comes.
  if (idle) {
    sleep_inhibitor.release();
  } else if (const auto held = sleep_inhibitor.acquire(); !held) {
    debug("💤 No sleep inhibitor: " + held.error());
  }
}

void VideoEncoderApp::start_queue_thread() {
  if (runs_.refuse_if_active()) return;
  if (queue_.empty()) {
    log("⚠️ Queue is empty.");
    return;
  }
  start_queue_run();
}

std::size_t VideoEncoderApp::_prefill_queue_from_source() {
  const std::string source(strip_blanks(settings_.source_folder.get()));
  std::error_code ec;
  if (source.empty() || !std::filesystem::is_directory(source, ec)) return 0;
  const std::string dest(strip_blanks(settings_.dest_folder.get()));
  const auto folder_words = parse_word_list(settings_.skip_folder_words.get(), true);
  const auto file_words = parse_word_list(settings_.skip_file_words.get(), true);
  if (const auto word = whole_path_skip_word(source, folder_words)) {
    log(fmt::format("⚠️ Source folder matches the skip rule \"{}\": no file under it will be encoded.", *word));
    announced_skip_word_ = true;
  }
  PassedOver passed_over;
  const std::vector<FoundVideo> found_videos =
      discover_videos(source, folder_words, file_words, nullptr, settings_.more_video_types.get(), &passed_over);
  for (const std::string& path : passed_over.paths) debug("Passed over: " + path);
  for (const std::string& line : passed_over_lines(passed_over)) log(line);
  std::vector<std::string> paths;
  paths.reserve(found_videos.size());
  for (const FoundVideo& found : found_videos) {
    paths.push_back(normalised_absolute(join_path(found.folder(), found.name)));
  }
  // The items and their rows in one step on the UI thread, which alone adds
  // rows; prefilled items carry no plan and no probe.
  std::size_t added = 0;
  root_.run_on_ui([&] { added = queue_view_->add_rows(paths, dest, std::nullopt).size(); });
  debug(fmt::format("🧾 Prefilled queue with {} file(s) from Source.", added));
  return added;
}

void VideoEncoderApp::toggle_pause() {
  const bool now_paused = !run_control_.paused;
  run_control_.paused = now_paused;
  log(now_paused ? "⏸️ Paused" : "▶️ Resumed");
}

void VideoEncoderApp::soft_stop() {
  run_control_.stopping = true;
  log("🛑 Stopping after current file...");
}

void VideoEncoderApp::force_stop() {
  const std::string answer = message_box({"-type", "yesno", "-icon", "question", "-title", "Force Stop", "-message",
                                          "Are you sure you want to force stop immediately?"});
  if (answer != "yes") return;
  run_control_.force_stopping = true;
  log("💥 Force stopping immediately...");
}

void VideoEncoderApp::browse_into(TextSetting& setting) {
  const std::string chosen = root_.call({"tk_chooseDirectory"});
  if (!chosen.empty()) setting.set(chosen);
}

void VideoEncoderApp::browse_source() { browse_into(settings_.source_folder); }

void VideoEncoderApp::browse_dest() { browse_into(settings_.dest_folder); }

void VideoEncoderApp::drop_on_source(const std::vector<std::string>& items) {
  const DroppedPaths dropped = sort_dropped(items);
  if (dropped.folders.size() == 1 && dropped.files.empty() && dropped.others.empty()) {
    settings_.source_folder.set(dropped.folders.front());
    return;
  }
  log("⚠️ Source Folder takes one folder: drop a single folder there, or files and folders on the Queue tab.");
}

void VideoEncoderApp::setup_traces() {
  presets_ = std::make_unique<PresetCoupling>(
      settings_, [this](const std::vector<std::string>& speeds) { tabs_->offer_speeds(speeds); });
  presets_->setup_traces();
}

void VideoEncoderApp::on_encoder_change() {
  if (presets_) presets_->on_encoder_change();
}

std::string VideoEncoderApp::get_latest_version() {
  const VersionCheck check = check_latest_version(service_, release_key_);
  if (check.offline) {
    offline = true;
    // Before the views exist this line goes nowhere, as the log's rule says.
    debug("🌐 Offline mode enabled: " + check.error);
  }
  return check.latest_version;
}

void VideoEncoderApp::update_app() {
  if (offline) {
    message_box({"-type", "ok", "-icon", "info", "-title", "Offline", "-message",
                 "Server is currently unavailable (502/503/504). Update is disabled in offline mode."});
    return;
  }
  run_updater();
}

void VideoEncoderApp::run_updater() {
  const auto error_box = [this](const std::string& title, const std::string& text) {
    message_box({"-type", "ok", "-icon", "error", "-title", title, "-message", text});
  };
  const std::string failed = "Unable to start updater.\n";
  std::string path;
  try {
    // The working folder can be gone (removed while we ran).
    path = updater_path_for(invoked_as, std::filesystem::current_path().string(), running_on_windows());
  } catch (const std::filesystem::filesystem_error& e) {
    error_box("Update Failed", failed + e.what());
    return;
  }
  if (std::error_code ec; !std::filesystem::exists(path, ec)) {
    error_box("Updater Not Found", "The updater tool is missing.");
    return;
  }
  ProcessOptions options;
  options.argv = {path};
  // The updater installs into its working folder: the program's own, not
  // whichever folder the program was started in (often the home folder).
  options.working_directory = paths_.base_dir;
  if (const auto started = start_detached(options); !started) {
    error_box("Update Failed", failed + started.error());
    return;
  }
  end_for_update();
}

void VideoEncoderApp::open_help() { open_in_browser(service_.base_url + std::string(kHelpPath)); }

void VideoEncoderApp::open_about() { open_in_browser(service_.base_url + std::string(kAboutPath)); }

void VideoEncoderApp::open_donate() { open_in_browser(service_.base_url + std::string(kDonatePath)); }

void VideoEncoderApp::exit_program() { root_.quit(); }

void VideoEncoderApp::fit_to_screen(int screen_width, int screen_height) {
  const std::string& notebook = views_->paths().tab_control;
  queue_view_->fit_buttons(false);
  root_.call({notebook, "configure", "-height", "0"});
  root_.eval("update idletasks");
  queue_view_->fit_buttons(std::stoi(root_.call({"winfo", "reqwidth", "."})) > screen_width);
  // The tallest page (the Queue tab's) sets the log notebook's height; on a
  // short screen its pages give up what the right column lacks, the queue's
  // tree first (its row takes the page's shrinking), so the buttons and the
  // bars stay on screen. The left column scrolls, and leaves the same room.
  const int room = screen_height - std::stoi(root_.eval("set ::qev::layout::screen_margin"));
  // The gap under the run buttons gives way before any page does.
  root_.call({"grid", "configure", layout_.run_buttons, "-pady", fmt::format("5 {}", kRunButtonsGap)});
  int overflow = right_column_height() - room;
  if (overflow <= 0) return;
  const int gap = std::max(kSmallestRunButtonsGap, kRunButtonsGap - overflow);
  root_.call({"grid", "configure", layout_.run_buttons, "-pady", fmt::format("5 {}", gap)});
  overflow -= kRunButtonsGap - gap;
  if (overflow <= 0) return;
  int pane = 0;
  for (const std::string& page : root_.call_list({notebook, "tabs"})) {
    pane = std::max(pane, std::stoi(root_.call({"winfo", "reqheight", page})));
  }
  root_.call({notebook, "configure", "-height", std::to_string(std::max(kSmallestLogHeight, pane - overflow))});
}

int VideoEncoderApp::right_column_height() {
  root_.eval("update idletasks");
  // The main frame's padding above and below it.
  return std::stoi(root_.call({"winfo", "reqheight", layout_.right_column})) + 20;
}

void VideoEncoderApp::run_manual_cleanup() {
  if (cleanup_.refuse_if_active(*views_)) return;
  const CleanupRequest request = cleanup_request_from(settings_);
  const std::string folder = root_.call({"tk_chooseDirectory", "-title", "Select folder to clean"});
  cleanup_.start(request, folder, *views_);
}

void VideoEncoderApp::check_encoder_support() { qev::check_encoder_support(paths_.ffmpeg_path, *views_); }

void VideoEncoderApp::open_state_database() {
  const std::optional<std::string> path = state_database_path();
  if (!path) return;
  StateOpening opening = prepare_state_database(*path);
  for (const std::string& notice : opening.notices) log(notice);
  state_database_ = std::move(opening.path);
  if (!state_database_) return;
  results_ = std::make_unique<ResultsLog>(*state_database_, "window", [this](const std::string& line) { log(line); });
  Expected<std::unique_ptr<QueueStore>> store = QueueStore::open(*state_database_, std::time(nullptr));
  if (!store) {
    log(fmt::format("⚠️ The queue cannot be saved this session: {}", store.error()));
    return;
  }
  queue_store_ = std::move(*store);
}

std::vector<QueueItem> VideoEncoderApp::import_queue_file() {
  const std::optional<std::string> path = queue_file_path();
  if (!path) return {};
  SavedQueueFile file = load_saved_queue(*path);
  for (const std::string& notice : file.notices) log(notice);
  if (file.items.empty()) return {};
  // Kept as the rows of a window that ended, the file is read only once.
  if (queue_store_ && queue_store_->import_items(file.items, std::time(nullptr))) {
    if (const std::optional<std::string> notice = set_imported_file_aside(*path)) log(*notice);
    return {};
  }
  return restorable_items(file.items);
}

void VideoEncoderApp::offer_saved_queue() {
  open_state_database();
  std::vector<QueueItem> unfinished = import_queue_file();
  std::vector<std::string> instances;
  if (queue_store_) {
    Expected<QueueStore::Leftovers> leftovers = queue_store_->claim_leftovers();
    if (leftovers) {
      std::move(leftovers->items.begin(), leftovers->items.end(), std::back_inserter(unfinished));
      instances = std::move(leftovers->instances);
    } else {
      log(fmt::format("⚠️ The saved queue could not be read: {}", leftovers.error()));
    }
    queue_writer_ = std::make_unique<QueueStoreWriter>(queue_, *queue_store_, [this](const std::string& reason) {
      log(fmt::format("⚠️ The queue cannot be saved: {}", reason));
    });
    queue_.on_change([this] { queue_writer_->changed(); });
  }
  if (unfinished.empty()) return;
  const size_t count = unfinished.size();
  QueueView::RestoreKeeper keep;
  if (queue_writer_) {
    keep = [this, instances](const std::function<void()>& add) { queue_writer_->restore(add, instances); };
  }
  queue_view_->offer_restore(std::move(unfinished), std::move(keep));
  fit_to_screen(std::stoi(root_.call({"winfo", "screenwidth", "."})),
                std::stoi(root_.call({"winfo", "screenheight", "."})));
  log(fmt::format(
      "ℹ️ The program was closed with {} unfinished item(s) in the queue: Queue → Restore Last Queue.", count));
}

void VideoEncoderApp::save_queue_now() {
  if (queue_writer_) queue_writer_->save_now_and_stop();
}

void VideoEncoderApp::log(std::string_view message) {
  if (views_) views_->log(message);
}

void VideoEncoderApp::debug(std::string_view message) {
  if (views_) views_->debug(message);
}

void VideoEncoderApp::wait_until_shown() {
  if (views_) views_->wait_until_shown();
}

std::string VideoEncoderApp::message_box(std::vector<std::string> options) {
  // A box stops the user's reading: the log behind it is complete first.
  wait_until_shown();
  options.insert(options.begin(), "tk_messageBox");
  return root_.call(options);
}

}  // namespace qev
