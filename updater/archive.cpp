#include "updater/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/file_io.h"
#include "base/unique_fd.h"

namespace qev {
namespace {

std::string zip_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The name's parts without empty and "." ones, so "a//b" and "./a/b" name the
// same file as "a/b" (and a second member of that name is a duplicate).
std::vector<std::string> parts_of(std::string_view name) {
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  }
  return parts;
}

// Why a member is not unpacked at all, or nothing when it may be.
const char* refusal(std::string_view name, zip_uint8_t opsys, zip_uint32_t attributes) {
  if (name.starts_with('/')) return "absolute name";
  if (name.find("..") != std::string_view::npos) return "name contains \"..\"";
  if (opsys == ZIP_OPSYS_UNIX) {
    const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
    if (type == S_IFLNK) return "symbolic link";
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return "not a regular file or folder";
  }
  if (parts_of(name).empty()) return "empty name";
  return nullptr;
}

// Opens (creating when missing) each folder of `parts` below `root`. A folder
// is opened only as a folder and never through a link, so nothing that stands
// in the way (a link, a file of an earlier member) leads outside `root`.
// Fails with the reason when one cannot be opened.
Expected<UniqueFd> open_folders(int root, const std::vector<std::string>& parts, size_t count) {
  UniqueFd current(dup(root));
  if (!current.ok()) return failure(std::string(std::strerror(errno)));
  for (size_t i = 0; i < count; ++i) {
    const char* part = parts[i].c_str();
    if (mkdirat(current.get(), part, 0777) != 0 && errno != EEXIST) {
      return failure(std::string(part) + ": " + std::strerror(errno));
    }
    UniqueFd next(openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return failure(std::string(part) + ": " + std::strerror(errno));
    current = std::move(next);
  }
  return current;
}

// Copies the member's bytes into `out`. Throws with libzip's reason for a
// damaged member: a CRC mismatch or data that ends early is only known once
// it has been read.
void unpack_member(zip_t* archive, zip_uint64_t index, const std::string& name, zip_uint64_t declared, int out) {
  const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(zip_fopen_index(archive, index, 0), zip_fclose);
  if (!member) throw std::runtime_error(name + ": " + zip_error_strerror(zip_get_error(archive)));
  char buffer[65536];
  zip_uint64_t written = 0;
  while (true) {
    const zip_int64_t n = zip_fread(member.get(), buffer, sizeof buffer);
    if (n < 0) throw std::runtime_error(name + ": " + zip_error_strerror(zip_file_get_error(member.get())));
    if (n == 0) break;
    // Never more than declared, whatever the data says: the bounds rest on
    // the declared sizes.
    if (static_cast<zip_uint64_t>(n) > declared - written) {
      throw std::runtime_error(name + ": more data than the " + std::to_string(declared) + " bytes declared");
    }
    if (const auto done = write_all(out, std::string_view(buffer, static_cast<size_t>(n))); !done) {
      throw std::runtime_error(name + ": " + done.error());
    }
    written += static_cast<zip_uint64_t>(n);
  }
  if (written != declared) {
    throw std::runtime_error(name + ": " + std::to_string(written) + " bytes unpacked, " + std::to_string(declared) +
                             " declared");
  }
  // Flushed now, where a full disk shows on some file systems.
  if (fsync(out) != 0) throw std::runtime_error(name + ": " + std::strerror(errno));
}

// Refuses, before a byte is written, an archive that would unpack to more
// than the limits allow.
void check_bounds(zip_t* archive, const std::string& archive_path, const ExtractLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.max_members) {
    throw std::runtime_error(archive_path + ": more than " + std::to_string(limits.max_members) +
                             " members, more than an update holds");
  }
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
      throw std::runtime_error(archive_path + ": " + zip_error_strerror(zip_get_error(archive)));
    }
    const uint64_t size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
    if (size > limits.max_total_size - total) {
      throw std::runtime_error(archive_path + ": unpacks to more than " + std::to_string(limits.max_total_size) +
                               " bytes, more than an update holds");
    }
    total += size;
  }
}

}  // namespace

ExtractReport extract_zip(const std::string& archive_path, const std::string& folder, const ExtractLimits& limits) {
  int code = 0;
  const std::unique_ptr<zip_t, void (*)(zip_t*)> archive(
      zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code), zip_discard);
  if (!archive) throw std::runtime_error(archive_path + ": " + zip_text(code));
  check_bounds(archive.get(), archive_path, limits);
  const UniqueFd root(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) throw std::runtime_error(folder + ": " + std::strerror(errno));

  ExtractReport report;
  const auto skip = [&](const std::string& name, const std::string& why) {
    report.skipped.push_back(name + ": " + why);
  };
  std::set<std::vector<std::string>> unpacked;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) {
      throw std::runtime_error(archive_path + ": " + zip_error_strerror(zip_get_error(archive.get())));
    }
    const std::string name = stat.name != nullptr ? stat.name : "";
    zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) != 0) {
      throw std::runtime_error(name + ": " + zip_error_strerror(zip_get_error(archive.get())));
    }
    if (const char* why = refusal(name, opsys, attributes)) {
      skip(name, why);
      continue;
    }
    const std::vector<std::string> parts = parts_of(name);
    const bool is_folder = name.ends_with('/');
    const Expected<UniqueFd> opened = open_folders(root.get(), parts, is_folder ? parts.size() : parts.size() - 1);
    if (!opened) {
      skip(name, opened.error());
      continue;
    }
    const UniqueFd& parent = *opened;
    if (is_folder) continue;
    if (unpacked.contains(parts)) {
      skip(name, "a second member of the same name");
      continue;
    }
    // A new file only: whatever already has the name (a link above all) is
    // left as it is. Mode 0666 lets the user's umask decide, as for any new
    // file; the archive's modes are not applied.
    const char* file_name = parts.back().c_str();
    const UniqueFd out(openat(parent.get(), file_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.ok()) {
      skip(name, std::strerror(errno));
      continue;
    }
    unpacked.insert(parts);
    try {
      unpack_member(archive.get(), index, name, stat.size, out.get());
    } catch (...) {
      unlinkat(parent.get(), file_name, 0);
      throw;
    }
  }
  return report;
}

}  // namespace qev
