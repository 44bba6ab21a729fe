#pragma once
// A child in which chosen system calls fail as a file system without them
// makes them fail (no hard links, no rename without replacing), with the real
// kernel doing everything else.

#include <seccomp.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/in_child.h"

namespace qev::test {

// A call the kernel answers with an error, as a file system without it does.
struct Refusal {
  int syscall;
  int error;
};

// `work` in a child in which every call of `refusals` fails with its error.
inline std::optional<std::string> with_calls_refused(const std::vector<Refusal>& refusals,
                                                     const std::function<std::string()>& work) {
  return run_in_child(
      [&] {
        scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
        if (filter == nullptr) return false;
        bool ok = true;
        for (const Refusal& r : refusals)
          ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(r.error), r.syscall, 0) == 0;
        ok = ok && seccomp_load(filter) == 0;
        seccomp_release(filter);
        return ok;
      },
      work);
}

}  // namespace qev::test
