#pragma once
// Zip archives made at test time with libzip: ordinary ones and the hostile
// ones a download might bring (absolute names, "..", stored links, modes).

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qev::test {

struct ZipMember {
  std::string name;     // a trailing "/" makes a folder
  std::string content;  // for a link: its target
  unsigned mode = 0644;
  bool link = false;
};

inline void write_zip(const std::string& path, const std::vector<ZipMember>& members) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const ZipMember& m : members) {
    zip_int64_t index = -1;
    if (!m.name.empty() && m.name.back() == '/') {
      index = zip_dir_add(archive, m.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(archive, m.content.data(), m.content.size(), 0);
      index = zip_file_add(archive, m.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error(std::string("cannot add ") + m.name + ": " + zip_strerror(archive));
    const unsigned type = m.link ? S_IFLNK : (m.name.back() == '/' ? S_IFDIR : S_IFREG);
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>((type | m.mode) << 16));
  }
  if (zip_close(archive) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(archive));
}

}  // namespace qev::test
