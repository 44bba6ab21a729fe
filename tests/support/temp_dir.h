#pragma once
// A fresh temporary directory per test, removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qev::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qev-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes a file (creating its folders) and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view content) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// A whole file's bytes.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A small shell script made executable, for fake tools.
inline std::filesystem::path write_script(const TempDir& dir, std::string_view name, std::string_view body) {
  auto file = dir.write(name, "#!/bin/sh\n" + std::string(body) + "\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return file;
}

// The first line of a fake ffmpeg that stands in for encodes only: the
// program asks ffmpeg for its encoder listings at every start.
inline constexpr std::string_view kListingsFromRealFfmpeg =
    "case \"$1 $2\" in \"-hide_banner -encoders\"|\"-hide_banner -hwaccels\") exec /usr/bin/ffmpeg \"$@\";; esac\n";

// The real ffmpeg reading its input no faster than it plays (-re), so that an
// encode lasts as long as its clip; the listings at start-up go through as
// they are.
inline std::filesystem::path paced_ffmpeg(const TempDir& dir, std::string_view name) {
  return write_script(dir, name, std::string(kListingsFromRealFfmpeg) + "exec /usr/bin/ffmpeg -re \"$@\"");
}

}  // namespace qev::test
