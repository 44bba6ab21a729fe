#pragma once
// File operations that must never lose what is already there.

#include <string>
#include <string_view>

namespace qev {

// rename() that fails (errno EEXIST) instead of replacing an existing target.
int rename_no_replace(const char* from, const char* to);

// Replaces a file's content through a temporary file in the same folder and a
// rename, so a crash or a full disk leaves either the old or the new content.
// The file's permission bits are kept. Throws std::runtime_error.
void replace_file_content(const std::string& path, std::string_view content);

}  // namespace qev
