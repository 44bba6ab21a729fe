#pragma once
// The queue run: takes the first pending item, tries to encode it, sets its
// status from the outcome and tries a failed item again up to the retry
// limit, keeping the counters, the total bar, the history and the statistics.

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "engine/probe/media_probe.h"
#include "engine/runs/run_entry.h"
#include "engine/runs/run_skeleton.h"
#include "engine/steps/run_context.h"
#include "queue/queue_model.h"
#include "queue/queue_source.h"

namespace qev {

// What the window shows of the queue: the run refreshes an item's rows after
// each change (carried out on the UI thread); an item without rows is passed
// over.
class QueueRows {
 public:
  virtual ~QueueRows() = default;
  virtual void _tv_update_item(const QueueItem& item) = 0;
  // While several items encode at once, each running row shows its own percent.
  virtual void show_item_progress(long long /*id*/, double /*percent*/) {}
};

// The outcome of one try: (ok, output path or nothing), with what the try
// learnt of the source and the output for the history entry.
struct EncodeAttempt {  // NOLINT(bugprone-exception-escape): nlohmann::json's moves are noexcept
  bool ok = false;
  std::optional<std::string> output_path;
  std::optional<ProbeInfo> source_info;
  nlohmann::json output_info;          // the output's probe when the try made the output
  bool larger_output_removed = false;  // ok, and skipped: the output was larger than its source
};

// The retry limit as the queue runs go by it. "Max retries:" takes typed
// text; while it holds no whole number, the last whole number a run went by
// stands in (the setting's default, 2, before any). It belongs to whoever
// owns the queue, so that a run does not forget what the one before it read.
class RetryLimit {
 public:
  int last_valid() const { return last_valid_; }
  void remember(int value) { last_valid_ = value; }

 private:
  std::atomic<int> last_valid_{2};  // written by a run's worker, read by the next
};

class QueueRun final : private RunFlavour {
 public:
  // `feed`: what may add items while the run works; the run waits for them
  // until it closes or a stop ends the run.
  QueueRun(const RunContext& context, QueueManager& queue, QueueRows& rows, RetryLimit& retry_limit,
           QueueFeed* feed = nullptr);

  // The run itself, on the calling (worker) thread. How it ended; nothing
  // when it never began (nothing pending, and no feed).
  std::optional<RunEnd> queue_worker();

 private:
  // The retry limit now; the last valid one while the setting holds no whole number.
  int max_retries();
  // `probe`: for an output found already there (a try that is ok has one).
  void apply(const RunContext& ctx, const MediaProbe* probe, const QueueItem& tried, const EncodeAttempt& attempt,
             long long source_size);
  // The items this run takes up: those it has tried and those pending now.
  long long run_total();
  static void say_fatal_error(const RunContext& ctx, std::string_view reason);
  // What the try of `turn` came to, for its item.
  void apply_try(const RunContext& ctx, const MediaProbe* probe, const FileTurn& turn, const EncodeAttempt& attempt);

  // RunFlavour
  RunKind kind() const override { return RunKind::Queue; }
  std::string_view force_stop_before_file() const override { return "💥 Force stop triggered."; }
  std::string_view soft_stop_line() const override { return "🛑 Soft stop: will exit after this item."; }
  void taken(FileTurn& turn) override;
  bool looks_for_files_first() const override { return false; }
  // Every setting is read afresh for each try; the item's plan is for display.
  void read_settings(FileTurn& turn) override;
  bool may_begin(const RunContext& ctx) override;
  void say_failure(const RunContext& ctx, const FileTurn& turn, const std::string& reason) override;
  void check_raised(const RunContext& ctx, const FileTurn& turn, const std::exception& error) override;
  std::optional<PreparedCommand> prepare(const RunContext& ctx, const MediaProbe& probe, const FileTurn& turn,
                                         const ProbeInfo& info) override;
  bool finish(const RunContext& ctx, const MediaProbe& probe, const FileTurn& turn, const FileEnd& end) override;
  bool raised(const RunContext& ctx, const FileTurn& turn, const std::exception& error) override;
  void file_progress(const FileTurn& turn, double percent) override { rows_.show_item_progress(turn.key, percent); }
  void end(const RunContext& ctx, RunEnd how) override;

  // An item taken by this run, and the size of its source when it was taken.
  struct Taken {
    QueueItem item;
    long long source_size = 0;
  };

  RunContext ctx_;
  QueueManager& queue_;
  QueueFeed* feed_;
  QueueSource source_{queue_, feed_};
  QueueRows& rows_;
  std::map<long long, Taken> trying_;    // items on their way, by id
  std::set<long long> taken_;            // items tried in this run
  std::set<long long> counted_sources_;  // items whose source size is counted
  RetryLimit& retry_limit_;
  bool said_retries_invalid_ = false;  // said once per run
};

// The queue's run, as the engine's entry starts it.
class QueueWork final : public QueuedWork {
 public:
  QueueWork(QueueManager& queue, QueueRows& rows, RetryLimit& retry_limit, QueueFeed* feed = nullptr)
      : queue_(queue), rows_(rows), retry_limit_(retry_limit), feed_(feed) {}

  bool any_pending() const override { return queue_.any_pending(); }
  std::optional<RunEnd> run(const RunContext& context) override {
    return QueueRun(context, queue_, rows_, retry_limit_, feed_).queue_worker();
  }

 private:
  QueueManager& queue_;
  QueueRows& rows_;
  RetryLimit& retry_limit_;
  QueueFeed* feed_;
};

}  // namespace qev
