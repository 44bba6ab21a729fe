#include "updater/running_encoder.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "base/file_ops.h"
#include "base/unique_fd.h"

namespace qev {
namespace {

constexpr std::string_view kProgramName = "QEV_Encoder_Portable";
// What the kernel appends to a process's executable once its file was
// removed or replaced, as an update in progress does.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<pid_t> pid_from_name(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The real user of the process, from the first field of its "Uid:" line. The
// owner of its folder is not used: that is the effective user, and root for
// a process that made itself undumpable.
std::optional<uid_t> real_uid_of(const std::string& process_dir) {
  const Expected<std::string> status = read_regular_file(process_dir + "/status");
  if (!status) return std::nullopt;
  constexpr std::string_view kUid = "Uid:";
  std::string_view rest(*status);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(kUid)) continue;
    line.remove_prefix(kUid.size());
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    line.remove_prefix(first);
    uid_t uid = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), uid);
    if (ec != std::errc()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<std::string> executable_of(const std::string& process_dir) {
  const std::string link = process_dir + "/exe";
  std::string target(4096, '\0');
  const ssize_t n = readlink(link.c_str(), target.data(), target.size());
  // A longer target is not a path this program could have been started from.
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  if (std::string_view(target).ends_with(kDeletedSuffix)) target.resize(target.size() - kDeletedSuffix.size());
  return target;
}

bool is_main_program(std::string_view executable) {
  const auto slash = executable.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? executable : executable.substr(slash + 1);
  return name == kProgramName;
}

// Through syscall(): older C libraries have no wrappers for these two.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int send_signal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

bool is_users_main_program(const std::string& process_dir, uid_t user) {
  const std::optional<uid_t> owner = real_uid_of(process_dir);
  if (!owner || *owner != user) return false;
  const std::optional<std::string> executable = executable_of(process_dir);
  return executable && is_main_program(*executable);
}

}  // namespace

KillReport kill_running_encoder(const std::string& proc_root) {
  KillReport report;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(proc_root.c_str()), closedir);
  if (!dir) {
    report.error = proc_root + ": " + std::strerror(errno);
    return report;
  }
  const pid_t self = getpid();
  const uid_t user = getuid();
  std::vector<pid_t> found;
  // Any entry that cannot be read is passed over: it is another user's, or a
  // process that ended while we looked.
  while (const dirent* entry = readdir(dir.get())) {
    const std::optional<pid_t> pid = pid_from_name(entry->d_name);
    if (!pid || *pid == self) continue;
    if (is_users_main_program(proc_root + "/" + entry->d_name, user)) found.push_back(*pid);
  }
  std::sort(found.begin(), found.end());
  for (const pid_t pid : found) {
    // The descriptor holds on to whichever process has the number now, which
    // need not be the one the scan saw: that one may have ended and its
    // number been given to another. Checked again once held, then signalled
    // through the descriptor, the signal reaches the process checked or none.
    const UniqueFd pidfd(open_pidfd(pid));
    if (pidfd.ok() && !is_users_main_program(proc_root + "/" + std::to_string(pid), user)) continue;
    if (pidfd.ok() && send_signal(pidfd.get(), SIGKILL) == 0) {
      report.signalled.push_back(pid);
      continue;
    }
    // Gone between the scan and the signal: what we wanted anyway.
    if (errno == ESRCH) continue;
    report.error = std::strerror(errno);
    break;
  }
  return report;
}

}  // namespace qev
