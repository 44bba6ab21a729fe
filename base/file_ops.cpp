/*
 * Reads, replaces and inspects files by path, finds the user's home and XDG folders, and makes
 * private ones. Errors come back as values: a reason where the caller needs one, otherwise an
 * empty optional, false or a default. Path lookups go through stat, so a link is judged by what it
 * points to. Rewriting passes through AtomicFile in a fixed order: create, write, finish, replace.
 * No state is kept between calls, so an answer may be out of date once returned.
 */
#include "base/file_ops.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"

namespace qev {

Expected<void> replace_file_content(const std::string& given_path, std::string_view content) {
  // Through a link, the file it names is rewritten and the link stays a link.
  std::error_code ec;
  // canonical fails when nothing is there, so this only rewrites an existing file and never makes
  // a new one.
  const std::filesystem::path resolved = std::filesystem::canonical(given_path, ec);
  if (ec) return failure(ec.message());
  const std::string path = resolved.string();
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return failure(std::string(std::strerror(errno)));
  // A short name of its own: the file's name plus a suffix could be longer
  // than the file system allows.
  auto file = AtomicFile::create(path, ".qev-");
  if (!file) return failure(file.error());
  // Returning early destroys the AtomicFile, which removes the temporary and leaves the target
  // untouched.
  if (auto written = file->write(content); !written) return written;
  // The rewritten file keeps its owner where we may set it, and its permission bits.
  (void)!fchown(file->fd(), info.st_uid, info.st_gid);
  // The mode is set after fchown, which may clear the set-user-ID and set-group-ID bits. The mask
  // drops the file type: 0100644 becomes 0644.
  if (auto finished = file->finish(info.st_mode & 07777); !finished) return finished;
  return file->replace();
}

Expected<bool> check_exists(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return true;
  // ENOTDIR means a parent in the path is not a folder, so nothing can exist below it. A dangling
  // link also gives false.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return failure(std::string(std::strerror(errno)));
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

std::optional<long long> file_size_of(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<long long>(info.st_size);
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  // Times become one count of nanoseconds: 2 s and 5 ns give 2000000005.
  return FileIdentity{static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino),
                      static_cast<long long>(info.st_size),
                      static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec,
                      static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec};
}

std::size_t longest_name_in(const std::string& folder) {
  const long longest = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both on an error and when there is no fixed limit; 255 stands in for either.
  return longest > 0 ? static_cast<std::size_t>(longest) : 255;
}

Expected<std::string> read_regular_file(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait here for a writer, before fstat could reject it.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return failure(std::string(std::strerror(errno)));
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return failure(std::string(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) {
    return failure(std::string(S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file"));
  }
  std::string content;
  char buffer[16384];
  while (true) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(std::string(std::strerror(errno)));
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // The reentrant call: workers ask for the home at once, each while its encode starts.
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into buffer, so it is copied into the returned string before buffer is freed.
    return found->pw_dir;
  }
  return "";
}

std::optional<std::string> xdg_base_folder(const char* value, const std::string& home, std::string_view fallback) {
  std::string folder;
  // As the XDG base directories are read: a relative path there is ignored.
  if (value != nullptr && value[0] == '/') {
    folder = value;
  } else if (!home.empty()) {
    folder = home + "/" + std::string(fallback);
  } else {
    return std::nullopt;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The size check above keeps a bare "/" whole, while "/data//" becomes "/data".
  return folder;
}

Expected<void> make_private_folders(const std::string& folder) {
  // Starting at 1 skips the root slash. For "/a/b" the parts are "/a", then "/a/b" when find
  // returns npos, which ends the loop.
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return failure("cannot make " + part + ": " + std::strerror(errno));
    }
    if (slash == std::string::npos) return {};
  }
}

}  // namespace qev
