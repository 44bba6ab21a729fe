#pragma once
// A call into a file system that no longer answers (a dead network share)
// blocks in the kernel, where no signal reaches it. Work that must not hold
// a run for ever on such a call (removing an unfinished output, releasing a
// claim) runs through run_within.

#include <chrono>
#include <functional>

namespace qev {

// Runs `work` on a thread of its own and waits at most `limit` for it.
// Returns whether it ended in time; if not, it goes on alone and ends
// whenever the system lets it. `work` must own what it uses.
bool run_within(std::chrono::milliseconds limit, std::function<void()> work);

}  // namespace qev
