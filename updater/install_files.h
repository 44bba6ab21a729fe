#pragma once
// Putting a new program's files in place so that a crash or a full disk at any
// moment leaves each file either old or new, never half written.

#include <string>
#include <string_view>

namespace qev {

// Copies the contents of folder `source` into folder `target` (created when
// missing), recursively, merging with folders already there and replacing
// files of the same names; nothing in `target` is deleted. Each file is
// written beside its target under a temporary name and renamed over it, so a
// target that is a symbolic link is replaced as a link, never written
// through. Copied files keep the source's modification time and permission
// bits. Throws std::runtime_error naming the file that failed.
void copy_tree_replacing(const std::string& source, const std::string& target);

// Writes `content` to `path` through a temporary file and a rename.
void write_file_replacing(const std::string& path, std::string_view content);

// Mode 0755 for each of "QEV_Encoder_Portable", "ffmpeg" and "ffprobe" that is
// a regular file in `folder` (a link has no mode of its own to set). Throws
// std::runtime_error when one cannot be set.
void make_program_files_executable(const std::string& folder);

}  // namespace qev
