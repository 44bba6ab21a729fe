#pragma once
// What a drop from a file manager names. A drop arrives as a list of items,
// each a path or a file URI; the names come from outside and are only ever
// data here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qev {

// The absolute local path an item names: a path as it stands, or a file URI
// ("file:///a%20b", "file://localhost/a", "file:/a") decoded. Nothing for a
// file on another host, another scheme ("https://…", "smb://…") or a
// relative name, which no drop from this machine's file manager gives.
std::optional<std::string> local_path_of_dropped(std::string_view item);

// The items of one drop by kind, each kind in the drop's order.
struct DroppedPaths {
  std::vector<std::string> folders;
  std::vector<std::string> files;   // regular files, or links to them
  std::vector<std::string> others;  // the items as given: no local file or folder
};

// Sorts the items of a drop, looking at the file system. tkdnd decodes each
// percent-escaped byte of a file URI as one character, so a name that is not
// ASCII reaches it one character per UTF-8 byte ("é" as "Ã©"); where the
// item names nothing as given, the path whose bytes those characters are is
// tried too.
DroppedPaths sort_dropped(const std::vector<std::string>& items);

}  // namespace qev
