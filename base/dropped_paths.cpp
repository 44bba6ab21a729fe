#include "base/dropped_paths.h"

#include <sys/stat.h>

#include <cstdint>

namespace qev {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" as "A"; a '%' that starts no escape stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

// The bytes whose UTF-8 text, read one byte per character, `text` is: the
// characters of "Ã©" are the bytes of "é". Nothing when a character lies
// beyond U+00FF or none beyond ASCII, where there is nothing to undo.
std::optional<std::string> bytes_of_byte_characters(std::string_view text) {
  std::string bytes;
  bool beyond_ascii = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      bytes.push_back(static_cast<char>(lead));
    } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      bytes.push_back(static_cast<char>(((lead & 0x03U) << 6U) | (next & 0x3FU)));
      beyond_ascii = true;
      ++i;
    } else {
      return std::nullopt;
    }
  }
  if (!beyond_ascii) return std::nullopt;
  return bytes;
}

enum class Kind : std::uint8_t { Missing, Folder, File, Other };

Kind kind_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Kind::Missing;
  if (S_ISDIR(info.st_mode)) return Kind::Folder;
  if (S_ISREG(info.st_mode)) return Kind::File;
  return Kind::Other;
}

}  // namespace

std::optional<std::string> local_path_of_dropped(std::string_view item) {
  if (item.starts_with('/')) return std::string(item);
  if (!starts_with_ci(item, "file:")) return std::nullopt;
  std::string_view rest = item.substr(5);
  if (rest.starts_with("//")) {
    // file://HOST/PATH: only this machine's files, by an empty host or "localhost".
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !(host.size() == 9 && starts_with_ci(host, "localhost"))) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  // A query or a fragment is no part of a file's name: such bytes are escaped in it.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path = percent_decoded(rest);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

DroppedPaths sort_dropped(const std::vector<std::string>& items) {
  DroppedPaths sorted;
  for (const std::string& item : items) {
    std::optional<std::string> path = local_path_of_dropped(item);
    Kind kind = path ? kind_of(*path) : Kind::Missing;
    if (path && kind == Kind::Missing) {
      if (auto bytes = bytes_of_byte_characters(*path)) {
        if (const Kind mended = kind_of(*bytes); mended != Kind::Missing) {
          kind = mended;
          path = std::move(bytes);
        }
      }
    }
    switch (kind) {
      case Kind::Folder:
        sorted.folders.push_back(std::move(*path));
        break;
      case Kind::File:
        sorted.files.push_back(std::move(*path));
        break;
      case Kind::Missing:
      case Kind::Other:
        sorted.others.push_back(item);
        break;
    }
  }
  return sorted;
}

}  // namespace qev
