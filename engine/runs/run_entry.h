#pragma once
// The one way a front end runs a run: it lends what it owns (a RunContext)
// and says what it asks for (RunRequest); the engine chooses the run and
// runs it on the calling thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/probe/discovery.h"
#include "engine/runs/file_source.h"
#include "engine/runs/run_skeleton.h"
#include "engine/steps/run_context.h"
#include "engine/steps/run_state.h"
#include "settings/encoder_settings.h"

namespace qev {

// The queue's run, which lives above the engine: it goes first whenever
// items are pending.
class QueuedWork {
 public:
  virtual ~QueuedWork() = default;
  virtual bool any_pending() const = 0;
  // How it ended; nothing when it never began.
  virtual std::optional<RunEnd> run(const RunContext& context) = 0;
};

struct RunRequest {
  QueuedWork* queue = nullptr;
  bool queue_only = false;  // the queue's run, pending items or not ("Start Queue")
  // The folder scan over exactly these files, in this order; without them, over the Source folder.
  const std::vector<FoundVideo>* files = nullptr;
  // The folder scan over the files this source gives as they come (a watch); before `files`.
  FileSource* source = nullptr;
  bool announced_skip_word = false;  // the front end said already that the Source folder lies under a skip word
  // A run follows this one and closes both (the window's watch after its
  // folder scan): the folder scan then ends without its "🎉" line.
  bool another_run_follows = false;
};

// `context`: all of it outlives the run. `chosen` hears which run it is
// before it begins. How the run ended;
// nothing when it never began.
std::optional<RunEnd> run_encoding(const RunContext& context, const RunRequest& request,
                                   const std::function<void(RunKind)>& chosen = {});

}  // namespace qev
