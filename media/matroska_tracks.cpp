#include "media/matroska_tracks.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace qev {
namespace {

constexpr std::uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kBlockAdditionMapping = 0x41E4;
constexpr std::uint32_t kBlockAddIdType = 0x41E7;
constexpr std::uint32_t kCrc32 = 0xBF;
constexpr std::uint8_t kVoid = 0xEC;
constexpr std::uint64_t kDvcC = 0x64766343;  // "dvcC"
constexpr std::uint64_t kDvvC = 0x64767643;  // "dvvC"
constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

struct Element {
  std::uint32_t id = 0;
  std::size_t header = 0;  // bytes of the id and the size
  std::size_t size_length = 0;
  std::uint64_t size = 0;  // of the data; kUnknownSize for a segment still open
};

// The length of a variable-length integer from its first byte, or 0.
std::size_t vint_length(std::uint8_t first, std::size_t longest) {
  for (std::size_t n = 1; n <= longest; ++n) {
    if ((first & (0x80U >> (n - 1))) != 0) return n;
  }
  return 0;
}

// An element's header at `bytes`, of which `available` may be read.
std::optional<Element> read_header(const std::uint8_t* bytes, std::size_t available) {
  if (available < 2) return std::nullopt;
  const std::size_t id_length = vint_length(bytes[0], 4);
  if (id_length == 0 || id_length >= available) return std::nullopt;
  Element e;
  for (std::size_t i = 0; i < id_length; ++i) e.id = (e.id << 8U) | bytes[i];
  const std::size_t size_length = vint_length(bytes[id_length], 8);
  if (size_length == 0 || id_length + size_length > available) return std::nullopt;
  std::uint64_t size = bytes[id_length] & (0xFFU >> size_length);
  bool all_ones = size == (0xFFU >> size_length);
  for (std::size_t i = 1; i < size_length; ++i) {
    size = (size << 8U) | bytes[id_length + i];
    all_ones = all_ones && bytes[id_length + i] == 0xFF;
  }
  e.header = id_length + size_length;
  e.size_length = size_length;
  e.size = all_ones ? kUnknownSize : size;
  return e;
}

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The offset and header of the segment's Tracks element, or nothing.
Expected<std::optional<std::pair<std::uint64_t, Element>>> find_tracks(int fd) {
  constexpr std::size_t kHeaderBytes = 12;
  std::uint64_t at = 0;
  Expected<std::string> head = read_at(fd, at, kHeaderBytes);
  if (!head) return failure(head.error());
  std::optional<Element> e = read_header(bytes_of(*head), head->size());
  if (!e || e->id != kEbmlHeader || e->size == kUnknownSize) return failure("no Matroska file");
  at += e->header + e->size;
  head = read_at(fd, at, kHeaderBytes);
  if (!head) return failure(head.error());
  e = read_header(bytes_of(*head), head->size());
  if (!e || e->id != kSegment) return failure("no Matroska segment");
  const std::uint64_t segment_end = e->size == kUnknownSize ? kUnknownSize : at + e->header + e->size;
  at += e->header;
  // The level-1 elements ahead of the clusters: the header of each is read,
  // its data skipped.
  while (at < segment_end) {
    head = read_at(fd, at, kHeaderBytes);
    if (!head) return failure(head.error());
    e = read_header(bytes_of(*head), head->size());
    if (!e || e->size == kUnknownSize) return std::nullopt;
    if (e->id == kTracks) return std::optional(std::pair{at, *e});
    at += e->header + e->size;
  }
  return std::nullopt;
}

// The value of an unsigned integer element's data.
std::uint64_t unsigned_value(const std::uint8_t* data, std::uint64_t size) {
  std::uint64_t value = 0;
  for (std::uint64_t i = 0; i < size && i < 8; ++i) value = (value << 8U) | data[i];
  return value;
}

bool is_dolby_vision_mapping(const std::uint8_t* data, std::uint64_t size) {
  for (std::uint64_t at = 0; at < size;) {
    const std::optional<Element> e = read_header(data + at, size - at);
    if (!e || e->size > size - at - e->header) return false;
    if (e->id == kBlockAddIdType) {
      const std::uint64_t type = unsigned_value(data + at + e->header, e->size);
      return type == kDvcC || type == kDvvC;
    }
    at += e->header + e->size;
  }
  return false;
}

// The element at `at` becomes a Void element of the same length: one byte of
// id fewer, one byte of size more.
void make_void(std::uint8_t* at, const Element& e) {
  const std::size_t length = e.size_length + 1;
  at[0] = kVoid;
  std::uint64_t size = e.size;
  for (std::size_t i = length; i > 0; --i) {
    at[i] = static_cast<std::uint8_t>(size & 0xFFU);
    size >>= 8U;
  }
  at[1] |= static_cast<std::uint8_t>(0x80U >> (length - 1));
  std::memset(at + e.header, 0, e.size);
}

// Voids the records among a TrackEntry's children; how many.
int void_in_track(std::uint8_t* data, std::uint64_t size) {
  int voided = 0;
  for (std::uint64_t at = 0; at < size;) {
    const std::optional<Element> e = read_header(data + at, size - at);
    if (!e || e->size > size - at - e->header) break;
    // A size of eight bytes cannot grow by one: ffmpeg writes short ones.
    if (e->id == kBlockAdditionMapping && e->size_length < 8 &&
        is_dolby_vision_mapping(data + at + e->header, e->size)) {
      make_void(data + at, *e);
      ++voided;
    }
    at += e->header + e->size;
  }
  return voided;
}

}  // namespace

Expected<int> void_dolby_vision_records(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.ok()) return failure(std::strerror(errno));
  const auto found = find_tracks(fd.get());
  if (!found) return failure(found.error());
  if (!*found) return 0;
  const auto& [offset, tracks] = **found;
  constexpr std::uint64_t kLargestTracks = 16ULL << 20U;
  if (tracks.size > kLargestTracks) return failure("track headers too large");
  Expected<std::string> read = read_at(fd.get(), offset + tracks.header, tracks.size);
  if (!read) return failure(read.error());
  if (read->size() != tracks.size) return failure("the file ends inside its track headers");
  std::vector<std::uint8_t> data(bytes_of(*read), bytes_of(*read) + read->size());

  int voided = 0;
  std::optional<std::uint64_t> crc_at;  // of the CRC-32's value, within the data
  std::uint64_t crc_from = 0;
  for (std::uint64_t at = 0; at < data.size();) {
    const std::optional<Element> e = read_header(data.data() + at, data.size() - at);
    if (!e || e->size > data.size() - at - e->header) break;
    // The CRC-32, when there is one, is the first child and covers the rest.
    if (at == 0 && e->id == kCrc32 && e->size == 4) {
      crc_at = e->header;
      crc_from = e->header + e->size;
    }
    if (e->id == kTrackEntry) voided += void_in_track(data.data() + at + e->header, e->size);
    at += e->header + e->size;
  }
  if (voided == 0) return 0;
  if (crc_at) {
    const uLong crc =
        ::crc32(::crc32(0L, Z_NULL, 0), data.data() + crc_from, static_cast<uInt>(data.size() - crc_from));
    for (std::size_t i = 0; i < 4; ++i) data[*crc_at + i] = static_cast<std::uint8_t>((crc >> (8 * i)) & 0xFFU);
  }
  const Expected<void> written = write_all_at(
      fd.get(), offset + tracks.header, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!written) return failure(written.error());
  return voided;
}

}  // namespace qev
