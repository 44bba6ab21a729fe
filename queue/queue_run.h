#pragma once
// The queue run: takes the first pending item, tries to encode it, sets its
// status from the outcome and tries a failed item again up to the retry
// limit, keeping the counters, the total bar, the history and the statistics.

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "engine/probe/media_probe.h"
#include "engine/steps/probe_ahead.h"
#include "engine/steps/run_context.h"
#include "queue/queue_model.h"
#include "reporting/run_report.h"

namespace qev {

// What the window shows of the queue: the run refreshes an item's rows after
// each change (carried out on the UI thread); an item without rows is passed
// over.
class QueueRows {
 public:
  virtual ~QueueRows() = default;
  virtual void _tv_update_item(const QueueItem& item) = 0;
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

class QueueRun {
 public:
  QueueRun(const RunContext& context, QueueManager& queue, QueueRows& rows, RetryLimit& retry_limit);

  // The run itself, on the calling (worker) thread.
  void queue_worker();

  // One try of one source into its destination base. `item_id`: the queue
  // item it is tried for, which a probe made ahead must have been made for.
  EncodeAttempt encode_one_file(const std::string& src_file, const std::string& dest_base, long long item_id = -1);

 private:
  // The retry limit now; the last valid one while the setting holds no whole number.
  int max_retries();
  void apply(const QueueItem& tried, const EncodeAttempt& attempt, long long source_size);
  // The items this run takes up: those it has tried and those pending now.
  long long run_total();

  RunContext ctx_;
  QueueManager& queue_;
  QueueRows& rows_;
  MediaProbe probe_;
  ProbeAhead probe_ahead_;  // the next pending item's source, while this one encodes
  RunReport report_;
  std::set<long long> taken_;            // items tried in this run
  std::set<long long> counted_sources_;  // items whose source size is counted
  RetryLimit& retry_limit_;
  bool said_retries_invalid_ = false;  // said once per run
};

}  // namespace qev
