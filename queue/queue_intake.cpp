/*
 * Brings chosen files and walked folders into the queue and gets the added files probed, with two
 * worker threads that run from the constructor to the destructor. The owner thread puts work in
 * two waiting lists under work_mutex_; a worker takes the front entry, does the slow part with the
 * lock released, and posts the result back. A walk's result goes through add_videos(), as
 * hand-picked files do, so both are probed the same way. The busy flags and walks_unfinished_ tell
 * wait_until_done() what is left, while alive_ and walk_generation_ turn outdated results into
 * nothing.
 */
#include "queue/queue_intake.h"

#include <fmt/format.h>

#include <string_view>

#include "base/text.h"
#include "engine/probe/discovery.h"
#include "engine/probe/media_probe.h"
#include "reporting/reporter.h"

namespace qev {

// The probe's debug lines reach the log without waiting for the owner
// thread, which may be waiting for this worker to end.
class QueueIntake::PostingReporter final : public Reporter {
 public:
  // `post` is kept by reference, so it must outlive this object; probe_worker() passes
  // needs_.post, which stays until that worker has been joined.
  PostingReporter(const std::function<bool(std::function<void()>)>& post, Reporter& target, std::shared_ptr<bool> alive)
      : post_(post), target_(target), alive_(std::move(alive)) {}
  void log(std::string_view m) override { post(m, &Reporter::log); }
  void debug(std::string_view m) override { post(m, &Reporter::debug); }
  void set_current_file(std::string_view) override {}
  void set_file_progress(double) override {}
  void set_total_progress(int) override {}
  void append_history(std::string_view) override {}
  void set_statistics(std::string_view) override {}

 private:
  // The text is copied because the view may be gone by the time the owner thread runs this.
  // `write` chooses between log and debug, and a line that can no longer be posted is dropped.
  void post(std::string_view m, void (Reporter::*write)(std::string_view)) {
    post_([this_target = &target_, alive = alive_, text = std::string(m), write] {
      if (*alive) (this_target->*write)(text);
    });
  }
  const std::function<bool(std::function<void()>)>& post_;
  Reporter& target_;
  std::shared_ptr<bool> alive_;
};

QueueIntake::QueueIntake(Needs needs) : needs_(std::move(needs)) {
  // Started in the body, when the members the workers use have all been built.
  probe_thread_ = std::thread([this] { probe_worker(); });
  walk_thread_ = std::thread([this] { walk_worker(); });
}

QueueIntake::~QueueIntake() {
  {
    std::lock_guard lock(work_mutex_);
    // Set under the lock, so that a worker cannot test its wait condition just before this and
    // then sleep through the wake-up.
    work_stop_ = true;
    probe_waiting_.clear();
    walk_waiting_.clear();
  }
  probe_cancel_ = true;
  work_wake_.notify_all();
  probe_thread_.join();
  // A walk under way has no way to be told to stop: it ends, and its result goes nowhere.
  walk_thread_.join();
  *alive_ = false;
}

void QueueIntake::add_files(const std::vector<std::string>& chosen, bool say_left_out) {
  if (chosen.empty()) return;
  const bool more_types = needs_.settings.more_video_types.get();
  std::vector<std::string> videos;
  for (const std::string& path : chosen) {
    if (is_video(path, more_types)) {
      videos.push_back(path);
    } else if (say_left_out) {
      // Chosen by hand, so leaving it out unsaid would look like a lost click.
      needs_.reporter.log(fmt::format("⚠️ Not a video type this run takes: {}", path));
    }
  }
  add_videos(videos, std::string(strip_blanks(needs_.settings.dest_folder.get())));
}

void QueueIntake::add_videos(const std::vector<std::string>& videos, const std::string& dest) {
  const size_t first = needs_.queue.append_files(videos, dest, take_plan_snapshot(needs_.settings));
  // Probe results find their item by id, since positions shift when items are moved or removed
  // before the result arrives.
  std::vector<std::pair<long long, std::string>> to_probe;
  to_probe.reserve(videos.size());
  needs_.queue.read(first, videos.size(),
                    [&](const QueueItem& item) { to_probe.emplace_back(item.id, item.src_path); });
  needs_.added(first, to_probe.size());
  {
    std::lock_guard lock(work_mutex_);
    probe_waiting_.insert(probe_waiting_.end(), to_probe.begin(), to_probe.end());
  }
  // Both workers sleep on work_wake_, so notify_one() could wake the walker and leave the probe
  // asleep.
  work_wake_.notify_all();
}

void QueueIntake::add_folder(const std::string& folder) {
  if (folder.empty()) return;
  Walk walk{folder,
            std::string(strip_blanks(needs_.settings.dest_folder.get())),
            parse_word_list(needs_.settings.skip_folder_words.get(), true),
            parse_word_list(needs_.settings.skip_file_words.get(), true),
            needs_.settings.more_video_types.get(),
            walk_generation_};
  // This only warns: the walk is still queued and counted below.
  if (const auto word = whole_path_skip_word(folder, walk.folder_words)) {
    needs_.reporter.log(
        fmt::format("⚠️ Folder matches the skip rule \"{}\": no file under it will be added.", *word));
  }
  // Counted before the worker can see the walk, so that the matching decrement cannot come first
  // and wrap the unsigned count.
  ++walks_unfinished_;
  {
    std::lock_guard lock(work_mutex_);
    walk_waiting_.push_back(std::move(walk));
  }
  work_wake_.notify_all();
}

void QueueIntake::forget_waiting() {
  {
    std::lock_guard lock(work_mutex_);
    probe_waiting_.clear();
    // Dropped walks post no result, so they leave the count here, under the lock that keeps the
    // worker from taking one in between. A walk under way stays counted until its own result runs.
    walks_unfinished_ -= walk_waiting_.size();
    walk_waiting_.clear();
  }
  ++walk_generation_;
}

void QueueIntake::probe_worker() {
  PostingReporter reporter(needs_.post, needs_.reporter, alive_);
  const MediaProbe probe(needs_.ffprobe_path, reporter, &probe_cancel_);
  while (true) {
    std::pair<long long, std::string> next;
    {
      std::unique_lock lock(work_mutex_);
      // Lowered only on the next lap, after the result was posted, so whoever sees it false can
      // expect run_posted() to find that result.
      probe_busy_ = false;
      work_done_.notify_all();
      work_wake_.wait(lock, [&] { return work_stop_ || !probe_waiting_.empty(); });
      if (work_stop_) return;
      next = probe_waiting_.front();
      probe_waiting_.pop_front();
      probe_busy_ = true;
    }
    const SourceSummary summary = probe._probe_quick(next.second);
    // An item removed or a queue cleared meanwhile simply finds no item.
    needs_.post([this, alive = alive_, id = next.first, summary] {
      if (!*alive) return;
      if (needs_.queue.update(id, [&](QueueItem& item) { item.src_info = summary; })) {
        if (const auto item = needs_.queue.find(id)) needs_.probed(*item);
      }
    });
  }
}

void QueueIntake::walk_worker() {
  while (true) {
    Walk walk;
    {
      std::unique_lock lock(work_mutex_);
      walk_busy_ = false;
      work_done_.notify_all();
      work_wake_.wait(lock, [&] { return work_stop_ || !walk_waiting_.empty(); });
      if (work_stop_) return;
      walk = std::move(walk_waiting_.front());
      walk_waiting_.pop_front();
      walk_busy_ = true;
    }
    std::vector<std::string> paths;
    PassedOver passed_over;
    for (const FoundVideo& found :
         discover_videos(walk.folder, walk.folder_words, walk.file_words, nullptr, walk.more_types, &passed_over)) {
      paths.push_back(join_path(found.folder(), found.name));
    }
    // The reporter is the owner thread's: what the walk passed over is said there too.
    const bool posted = needs_.post([this, alive = alive_, paths = std::move(paths), dest = std::move(walk.dest),
                                     generation = walk.generation, passed_over = std::move(passed_over)] {
      if (!*alive) return;
      // Comes before the generation check, because a walk asked for before a clear has ended too,
      // and left in the count it would keep wait_until_done() looping.
      --walks_unfinished_;
      // A walk asked for at generation 4 returns here if the queue was cleared since and the
      // generation is now 5.
      if (generation != walk_generation_) return;
      add_videos(paths, dest);
      needs_.reporter.log(fmt::format("➕ Added {} file(s) from folder.", paths.size()));
      for (const std::string& path : passed_over.paths) needs_.reporter.debug("Passed over: " + path);
      for (const std::string& line : passed_over_lines(passed_over)) needs_.reporter.log(line);
    });
    // No posted result will take this walk off the count, so the worker does it itself.
    if (!posted) --walks_unfinished_;
  }
}

void QueueIntake::wait_until_done(const std::function<bool()>& run_posted) {
  // The walks first: the files they add are probed in turn. A result posted
  // to an owner that has shut down is never run.
  while (walks_unfinished_ > 0) {
    {
      std::unique_lock lock(work_mutex_);
      work_done_.wait(lock, [&] { return walk_waiting_.empty() && !walk_busy_; });
    }
    // Running the posted results lowers the walk count and may queue new probes, which is why the
    // probes are waited for after this loop.
    if (!run_posted()) break;
  }
  {
    std::unique_lock lock(work_mutex_);
    work_done_.wait(lock, [&] { return probe_waiting_.empty() && !probe_busy_; });
  }
  // The last probes have only posted their results so far; this call writes them into the items.
  run_posted();
}

}  // namespace qev
