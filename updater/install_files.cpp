#include "updater/install_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

#include "engine/unique_fd.h"

namespace qev {
namespace {

[[noreturn]] void fail(const std::string& path, int error) {
  throw std::runtime_error(path + ": " + std::strerror(error));
}

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// A short name of its own rather than the file's name plus a suffix, which
// could be longer than the file system allows.
std::string temporary_name() {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = ".qev-update-";
  for (int i = 0; i < 10; ++i) name += kLetters[random() % kLetters.size()];
  return name;
}

// Puts a new file under `name` in the folder `dir`: written by `fill` under a
// temporary name beside it, given its mode and times, flushed to the disk and
// renamed over whatever had the name, so the name holds the old file or the
// new one at every moment. The temporary file is removed on any failure.
void replace_in_folder(int dir, const std::string& name, const std::string& shown, mode_t mode, const timespec* times,
                       const std::function<void(int out)>& fill) {
  std::string temp;
  UniqueFd out;
  for (int attempt = 0; attempt < 100 && !out.ok(); ++attempt) {
    temp = temporary_name();
    out = UniqueFd(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok() && errno != EEXIST) fail(shown, errno);
  }
  if (!out.ok()) fail(shown, EEXIST);
  try {
    fill(out.get());
    // After the writes: a write may clear set-user-ID bits.
    if (fchmod(out.get(), mode) != 0) fail(shown, errno);
    if (times != nullptr && futimens(out.get(), times) != 0) fail(shown, errno);
    if (fsync(out.get()) != 0 || out.close() != 0) fail(shown, errno);
    if (renameat(dir, temp.c_str(), dir, name.c_str()) != 0) fail(shown, errno);
  } catch (...) {
    unlinkat(dir, temp.c_str(), 0);
    throw;
  }
}

void write_all(int fd, const char* data, size_t size, const std::string& shown) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(shown, errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void copy_bytes(int in, int out, const std::string& source, const std::string& shown) {
  char buffer[65536];
  while (true) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(source, errno);
    if (n == 0) return;
    write_all(out, buffer, static_cast<size_t>(n), shown);
  }
}

std::vector<std::string> names_in(int dir, const std::string& shown) {
  const int listing = dup(dir);
  if (listing < 0) fail(shown, errno);
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(fdopendir(listing), closedir);
  if (!stream) {
    const int error = errno;
    ::close(listing);
    fail(shown, error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) fail(shown, errno);
  std::sort(names.begin(), names.end());
  return names;
}

// Opens a folder as a folder only, never through a link.
UniqueFd open_folder_at(int dir, const std::string& name, const std::string& shown) {
  UniqueFd folder(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok()) fail(shown, errno);
  return folder;
}

struct TreeCopy {
  std::vector<std::string> left_out;

  void copy_folder(int source, int target, const std::string& source_path, const std::string& target_path,
                   const std::string& relative) {
    for (const std::string& name : names_in(source, source_path)) {
      const std::string from = join(source_path, name);
      const std::string to = join(target_path, name);
      const std::string inner = relative.empty() ? name : join(relative, name);
      struct stat info {};
      if (fstatat(source, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) fail(from, errno);
      struct stat there {};
      const bool exists = fstatat(target, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
      if (!exists && errno != ENOENT) fail(to, errno);
      if (S_ISDIR(info.st_mode)) {
        if (exists && !S_ISDIR(there.st_mode)) {
          throw std::runtime_error(to + ": not a folder, where the update has a folder");
        }
        // Made private and given its own mode only when filled, so a folder
        // without write permission can still be filled.
        if (!exists && mkdirat(target, name.c_str(), 0700) != 0) fail(to, errno);
        const UniqueFd inner_source = open_folder_at(source, name, from);
        const UniqueFd inner_target = open_folder_at(target, name, to);
        copy_folder(inner_source.get(), inner_target.get(), from, to, inner);
        if (!exists && fchmod(inner_target.get(), info.st_mode & 07777) != 0) fail(to, errno);
      } else if (S_ISREG(info.st_mode)) {
        if (exists && S_ISDIR(there.st_mode)) {
          throw std::runtime_error(to + ": a folder, where the update has a file");
        }
        const UniqueFd in(openat(source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in.ok()) fail(from, errno);
        const timespec times[2] = {info.st_atim, info.st_mtim};
        replace_in_folder(target, name, to, info.st_mode & 07777, times,
                          [&](int out) { copy_bytes(in.get(), out, from, to); });
      } else {
        left_out.push_back(inner);
      }
    }
    // The renames are done either way; this only hastens them to the disk.
    (void)fsync(target);
  }
};

}  // namespace

std::vector<std::string> copy_tree_replacing(const std::string& source, const std::string& target) {
  const UniqueFd source_dir(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source_dir.ok()) fail(source, errno);
  struct stat source_info {};
  if (fstat(source_dir.get(), &source_info) != 0) fail(source, errno);
  std::error_code ec;
  const bool made = std::filesystem::create_directories(target, ec);
  if (ec) throw std::runtime_error(target + ": " + ec.message());
  const UniqueFd target_dir(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_dir.ok()) fail(target, errno);
  TreeCopy copy;
  copy.copy_folder(source_dir.get(), target_dir.get(), source, target, "");
  if (made && fchmod(target_dir.get(), source_info.st_mode & 07777) != 0) fail(target, errno);
  return std::move(copy.left_out);
}

void write_file_replacing(const std::string& path, std::string_view content) {
  const std::filesystem::path whole(path);
  const std::string folder = whole.has_parent_path() ? whole.parent_path().string() : ".";
  const std::string name = whole.filename().string();
  if (name.empty()) throw std::runtime_error(path + ": not a file name");
  const UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) fail(path, errno);
  mode_t mode = 0644;
  struct stat there {};
  if (fstatat(dir.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode)) {
    mode = there.st_mode & 07777;
  }
  replace_in_folder(dir.get(), name, path, mode, nullptr,
                    [&](int out) { write_all(out, content.data(), content.size(), path); });
  (void)fsync(dir.get());
}

void make_program_files_executable(const std::string& folder) {
  for (const char* name : {"QEV_Encoder_Portable", "QEV_Encoder_Updater", "qev_batch", "ffmpeg", "ffprobe"}) {
    const std::string path = join(folder, name);
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      fail(path, errno);
    }
    if (!S_ISREG(info.st_mode)) continue;
    if (chmod(path.c_str(), 0755) != 0) fail(path, errno);
  }
}

}  // namespace qev
