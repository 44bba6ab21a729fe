#pragma once
// Processes that do not go away as they should: waiting for what a process
// does, and holding one stuck in the kernel, where SIGKILL does not end it,
// as a read from a share that stopped answering does.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qev::test {

// Waits for `condition`, looking every 20 ms, for `deadline` at most.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The state letter of a process (R, S, D, T, Z…); nothing once it is reaped.
inline std::optional<char> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 2 >= stat.size()) return std::nullopt;
  return stat[end + 2];
}

// The process number a stand-in wrote into `file` ("echo $$ > file"), once
// it is there; 0 when it never came.
inline pid_t pid_written_to(const std::filesystem::path& file) {
  pid_t pid = 0;
  eventually([&] {
    std::ifstream(file) >> pid;
    return pid > 0;
  });
  return pid;
}

// The numbers stand-ins wrote into `file` ("echo $$ >> file"), one a line.
inline std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// A freezer cgroup of version 1: a process in it, once frozen, sleeps in the
// kernel and ends on SIGKILL only when thawed. Needs root and the freezer
// hierarchy; the group is thawed and removed at the end.
class Freezer {
 public:
  // Nothing, with the reason in `why`, where no freezer can be made.
  static std::optional<Freezer> make(std::string& why) {
    const std::filesystem::path root = "/sys/fs/cgroup/freezer";
    if (geteuid() != 0) {
      why = "freezing a process needs root";
      return std::nullopt;
    }
    if (!std::filesystem::exists(root / "freezer.state") && !std::filesystem::exists(root / "tasks")) {
      why = "no freezer cgroup (version 1) at " + root.string();
      return std::nullopt;
    }
    Freezer freezer(root / ("qev-test-" + std::to_string(getpid()) + "-" + std::to_string(next_number())));
    std::error_code ec;
    if (!std::filesystem::create_directory(freezer.group_, ec)) {
      why = "cannot make " + freezer.group_.string() + ": " + ec.message();
      freezer.group_.clear();
      return std::nullopt;
    }
    return freezer;
  }
  Freezer(Freezer&& other) noexcept : group_(std::move(other.group_)) { other.group_.clear(); }
  Freezer& operator=(Freezer&&) = delete;
  Freezer(const Freezer&) = delete;
  ~Freezer() {
    if (group_.empty()) return;
    thaw();
    // Its processes go back to the root group, and the group goes.
    std::ifstream tasks(group_ / "tasks");
    for (pid_t pid = 0; tasks >> pid;) std::ofstream("/sys/fs/cgroup/freezer/tasks") << pid;
    std::error_code ec;
    std::filesystem::remove(group_, ec);
  }

  // Moves `pid` into the group and freezes it; false when it did not freeze.
  bool freeze(pid_t pid) {
    std::ofstream(group_ / "tasks") << pid;
    std::ofstream(group_ / "freezer.state") << "FROZEN";
    return eventually([&] { return state() == "FROZEN"; });
  }
  void thaw() { std::ofstream(group_ / "freezer.state") << "THAWED"; }

 private:
  explicit Freezer(std::filesystem::path group) : group_(std::move(group)) {}
  std::string state() const {
    std::string text;
    std::ifstream(group_ / "freezer.state") >> text;
    return text;
  }
  static int next_number() {
    static int number = 0;
    return ++number;
  }

  std::filesystem::path group_;
};

}  // namespace qev::test
