#include "base/file_ops.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qev {

int rename_no_replace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without that flag: a hard link fails just the same on an
  // existing target.
  if (link(from, to) != 0) return -1;
  unlink(from);
  return 0;
}

void replace_file_content(const std::string& given_path, std::string_view content) {
  // Through a link, the file it names is rewritten and the link stays a link.
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(given_path, ec);
  if (ec) throw std::runtime_error(ec.message());
  const std::string path = resolved.string();
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error(std::strerror(errno));
  // A short name of its own: the file's name plus a suffix could be longer
  // than the file system allows.
  std::string temp = (resolved.parent_path() / ".qev-XXXXXX").string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  const auto fail = [&](int error) {
    close(fd);
    unlink(temp.c_str());
    throw std::runtime_error(std::strerror(error));
  };
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    data += n;
    left -= static_cast<size_t>(n);
  }
  // The rewritten file keeps its owner where we may set it, and its permission bits.
  (void)!fchown(fd, info.st_uid, info.st_gid);
  if (fchmod(fd, info.st_mode & 07777) != 0 || fsync(fd) != 0) fail(errno);
  if (close(fd) != 0) {
    unlink(temp.c_str());
    throw std::runtime_error(std::strerror(errno));
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    throw std::runtime_error(std::strerror(error));
  }
}

Existence check_exists(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return Existence{true, ""};
  if (errno == ENOENT || errno == ENOTDIR) return Existence{false, ""};
  return Existence{false, std::strerror(errno)};
}

std::optional<long long> file_size_of(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<long long>(info.st_size);
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino),
                      static_cast<long long>(info.st_size),
                      static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
}

std::size_t longest_name_in(const std::string& folder) {
  const long longest = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return longest > 0 ? static_cast<std::size_t>(longest) : 255;
}

std::string read_regular_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    throw std::runtime_error(std::strerror(error));
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    throw std::runtime_error(S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  }
  std::string content;
  char buffer[16384];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      throw std::runtime_error(std::strerror(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "";
}

}  // namespace qev
