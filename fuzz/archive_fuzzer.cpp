// Update archives as they come from the network: whatever a zip holds, the
// unpacking writes only new regular files and folders inside its folder.

#include <filesystem>
#include <fstream>
#include <set>

#include "fuzz/fuzz_support.h"
#include "updater/archive.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qev;
  using fuzz::require;
  const fs::path work = fuzz::private_folder("qev-archive-fuzz");
  const fs::path archive = work / "update.zip";
  const fs::path out = work / "out";
  fs::remove_all(out);
  fs::create_directory(out);
  std::ofstream(archive, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  try {
    extract_zip(archive.string(), out.string());
  } catch (const std::runtime_error&) {
    // A damaged archive is refused; what it wrote before is checked all the same.
  }
  std::set<std::string> beside;
  for (const auto& entry : fs::directory_iterator(work)) beside.insert(entry.path().filename().string());
  require(beside == std::set<std::string>{"update.zip", "out"}, "nothing is written beside the folder");
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    const fs::file_status status = entry.symlink_status();
    require(fs::is_regular_file(status) || fs::is_directory(status), "only regular files and folders are made");
  }
  return 0;
}
