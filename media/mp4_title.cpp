#include "media/mp4_title.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace qev {
namespace {

struct Box {
  std::uint64_t at = 0;      // of its header
  std::uint64_t size = 0;    // header included
  std::uint64_t header = 8;  // 16 with a 64-bit size
  std::string type;
};

std::uint64_t read_be(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8U) | p[i];
  return value;
}

void put_be32(std::string& out, std::uint64_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFFU));
}

std::string box(std::string_view type, std::string_view content) {
  std::string out;
  put_be32(out, 8 + content.size());
  out.append(type);
  out.append(content);
  return out;
}

// The boxes of `bytes` between `begin` and `end`; nothing when one runs past
// its parent or has a size no box can have.
std::optional<std::vector<Box>> boxes_in(const std::string& bytes, std::uint64_t begin, std::uint64_t end) {
  std::vector<Box> boxes;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::uint64_t at = begin; at < end;) {
    if (end - at < 8) return std::nullopt;
    Box b;
    b.at = at;
    b.size = read_be(data + at, 4);
    b.type.assign(bytes, at + 4, 4);
    if (b.size == 1) {
      if (end - at < 16) return std::nullopt;
      b.size = read_be(data + at + 8, 8);
      b.header = 16;
    } else if (b.size == 0) {
      b.size = end - at;
    }
    if (b.size < b.header || b.size > end - at) return std::nullopt;
    boxes.push_back(b);
    at += b.size;
  }
  return boxes;
}

// Exactly `length` bytes from `at`.
Expected<std::string> read_range(int fd, std::uint64_t at, std::uint64_t length) {
  Expected<std::string> bytes = read_at(fd, at, length);
  if (bytes && bytes->size() != length) return failure("the file ended early");
  return bytes;
}

// The top-level boxes, from their headers alone: a film's mdat is not read.
Expected<std::vector<Box>> top_level_boxes(int fd, std::uint64_t file_size) {
  std::vector<Box> boxes;
  for (std::uint64_t at = 0; at < file_size;) {
    if (file_size - at < 8) return failure("the file ends inside a box header");
    Expected<std::string> head = read_range(fd, at, file_size - at < 16 ? 8 : 16);
    if (!head) return failure(head.error());
    const auto* data = reinterpret_cast<const unsigned char*>(head->data());
    Box b;
    b.at = at;
    b.size = read_be(data, 4);
    b.type = head->substr(4, 4);
    if (b.size == 1) {
      if (head->size() < 16) return failure("the file ends inside a box header");
      b.size = read_be(data + 8, 8);
      b.header = 16;
    } else if (b.size == 0) {
      b.size = file_size - at;
    }
    if (b.size < b.header || b.size > file_size - at) return failure("a box runs past the end of the file");
    boxes.push_back(b);
    at += b.size;
  }
  return boxes;
}

// The handler type of a meta box's content (a full box: version and flags first).
std::string handler_of(const std::string& moov, const Box& meta) {
  const auto children = boxes_in(moov, meta.at + meta.header + 4, meta.at + meta.size);
  if (!children) return {};
  for (const Box& child : *children) {
    // hdlr: version and flags, pre_defined, then the handler type.
    if (child.type == "hdlr" && child.size >= child.header + 12) return moov.substr(child.at + child.header + 8, 4);
  }
  return {};
}

std::string itunes_title_list(const std::string& title) {
  // "data": type 1 (UTF-8 text), locale 0, then the text.
  std::string data_content("\0\0\0\x01\0\0\0\0", 8);
  data_content += title;
  const std::string item = box("\xA9nam", box("data", data_content));
  // hdlr: version and flags, pre_defined, "mdir", the maker "appl" and two
  // reserved words, an empty name.
  const std::string handler = box("hdlr", std::string("\0\0\0\0\0\0\0\0mdirappl\0\0\0\0\0\0\0\0\0", 25));
  return box("meta", std::string(4, '\0') + handler + box("ilst", item));
}

}  // namespace

Expected<bool> add_readable_title(const std::string& path, const std::string& title) {
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.ok()) return failure(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(std::strerror(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  const Expected<std::vector<Box>> top = top_level_boxes(fd.get(), file_size);
  if (!top) return failure(top.error());
  // Only a moov that comes last, after the media, can grow without moving any.
  if (top->empty() || top->back().type != "moov" || top->back().header != 8) return false;
  const Box moov_box = top->back();
  constexpr std::uint64_t kLargestMoov = 512ULL << 20U;
  if (moov_box.size > kLargestMoov) return false;
  Expected<std::string> moov = read_range(fd.get(), moov_box.at, moov_box.size);
  if (!moov) return failure(moov.error());
  // Offsets below are within `moov`.
  const auto children = boxes_in(*moov, 8, moov->size());
  if (!children) return failure("the moov box does not hold boxes");
  std::string kept;  // moov's children but udta
  std::optional<Box> udta;
  for (const Box& child : *children) {
    if (child.type == "udta" && !udta) {
      udta = child;
    } else {
      kept += moov->substr(child.at, child.size);
    }
  }
  if (!udta) return false;
  const auto in_udta = boxes_in(*moov, udta->at + udta->header, udta->at + udta->size);
  if (!in_udta) return failure("the udta box does not hold boxes");
  std::string key_list;
  std::string udta_rest;
  for (const Box& child : *in_udta) {
    const std::string bytes = moov->substr(child.at, child.size);
    if (child.type == "meta" && key_list.empty() && handler_of(*moov, child) == "mdta") {
      key_list = bytes;
    } else if (child.type == "meta") {
      return false;  // an iTunes list already: nothing to add
    } else {
      udta_rest += bytes;
    }
  }
  if (key_list.empty()) return false;
  const std::string rewritten = box("moov", kept + key_list + box("udta", udta_rest + itunes_title_list(title)));

  if (const Expected<void> written = write_all_at(fd.get(), moov_box.at, rewritten); !written) {
    return failure(written.error());
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(moov_box.at + rewritten.size())) != 0) {
    return failure(std::strerror(errno));
  }
  return true;
}

}  // namespace qev
