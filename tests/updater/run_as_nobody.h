#pragma once
// Runs a piece of the updater as the user "nobody" in a forked child, for
// what a user without root meets (tests run as root, which no permission
// stops). Header only, for the updater's tests.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/support/in_child.h"

namespace qev::test {

struct Nobody {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Nobody's ids, or nothing when this process may not become another user or
// the system has no such user.
inline std::optional<Nobody> find_nobody() {
  if (geteuid() != 0) return std::nullopt;
  const passwd* user = getpwnam("nobody");
  const group* group = getgrnam("nogroup");
  if (user == nullptr || group == nullptr) return std::nullopt;
  return Nobody{user->pw_uid, group->gr_gid};
}

// What `work` returned, or "threw: " and the exception's text, as computed
// in a child that dropped to nobody for good. Nothing when the child could
// not change user or ended otherwise.
inline std::optional<std::string> run_as_nobody(const std::function<std::string()>& work) {
  const std::optional<Nobody> nobody = find_nobody();
  if (!nobody) return std::nullopt;
  return run_in_child(
      [&] {
        return setgroups(0, nullptr) == 0 && setresgid(nobody->gid, nobody->gid, nobody->gid) == 0 &&
               setresuid(nobody->uid, nobody->uid, nobody->uid) == 0 && geteuid() != 0;
      },
      work);
}

}  // namespace qev::test
