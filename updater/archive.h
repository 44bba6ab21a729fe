#pragma once
// Unpacking an update archive (zip) into a private temporary folder.

#include <cstdint>
#include <string>
#include <vector>

namespace qev {

// Bounds on what an archive may unpack to, so a small download cannot fill
// the disk (a zip bomb). The program's own archives stay far below them.
struct ExtractLimits {
  uint64_t max_members = 10000;
  uint64_t max_total_size = uint64_t{2} << 30;  // bytes, all members together
};

struct ExtractReport {
  std::vector<std::string> skipped;  // member names not written, with the reason
};

// Unpacks every member of the zip archive `archive` into the existing folder
// `folder`. Members whose name begins with "/" or contains ".." are skipped;
// so is a member stored as a symbolic link, which is never created as a link.
// Files are written only as new regular files inside `folder`, never through a
// link, with the default mode for new files (the archive's modes are not
// applied). Of members that name the same file ("a/b", "a//b", "./a/b") the
// first is kept. Each member not written is listed as "name: reason". Throws
// std::runtime_error for a damaged or unreadable archive, also when a
// member's data proves damaged or shorter or longer than declared once read.
// An archive with more members or a larger declared total than `limits`
// allow is refused, saying so, before anything is written.
ExtractReport extract_zip(const std::string& archive, const std::string& folder, const ExtractLimits& limits = {});

}  // namespace qev
