/*
 * Manages the temporary file of an encode from choosing its name to renaming or removing it. Each
 * PartialOutput enters its path in a process-wide set, guarded by registry_mutex, and its
 * destructor takes it out again. remove_unfinished_outputs goes through that set to delete
 * whatever is still there.
 */
#include "engine/partial_output.h"

#include "engine/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <random>
#include <set>

namespace qev {
namespace {

namespace fs = std::filesystem;

std::mutex registry_mutex;
std::set<std::string>& unfinished() {
  static std::set<std::string> paths;
  return paths;
}

// Eight hex digits, zero-padded. The generator is shared, so calls take turns on its mutex.
std::string random_tag() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return fmt::format("{:08x}", static_cast<unsigned>(generator() & 0xffffffffU));
}

}  // namespace

PartialOutput::PartialOutput(std::string final_path) : final_path_(std::move(final_path)) {
  const fs::path target(final_path_);
  const std::string stem = target.stem().string();
  const std::string extension = target.extension().string();
  do {
    // For "/v/clip.mp4" this gives a name like "/v/clip.partial-0a1b2c3d.mp4". Staying in the same
    // folder lets commit finish with a rename.
    partial_path_ = (target.parent_path() / (stem + ".partial-" + random_tag() + extension)).string();
  } while (fs::exists(partial_path_));
  std::lock_guard lock(registry_mutex);
  unfinished().insert(partial_path_);
}

PartialOutput::~PartialOutput() {
  if (!committed_) unlink(partial_path_.c_str());
  std::lock_guard lock(registry_mutex);
  unfinished().erase(partial_path_);
}

bool PartialOutput::commit(std::string& error) {
  if (rename_no_replace(partial_path_.c_str(), final_path_.c_str()) != 0) {
    // errno has to be read before unlink, which may overwrite it.
    error = errno == EEXIST ? "the output appeared meanwhile: " + final_path_ : std::string(std::strerror(errno));
    unlink(partial_path_.c_str());
    return false;
  }
  committed_ = true;
  return true;
}

void remove_unfinished_outputs() {
  std::lock_guard lock(registry_mutex);
  for (const std::string& path : unfinished()) unlink(path.c_str());
}

}  // namespace qev
