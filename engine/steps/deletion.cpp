#include "engine/steps/deletion.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "engine/probe/discovery.h"
#include "reporting/reporter.h"
#include "settings/encoder_settings.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

bool is_disc_folder_name(const std::string& name) {
  const std::string lower = to_lower_ascii(name);
  return lower == "video_ts" || lower == "bdmv" || lower == "avchd";
}

// The disc or camera folder a path lies in (or is), else nothing: players and
// camera software read such a tree as a whole, so converting a file of it is
// fine but removing any part of it breaks the rest.
std::optional<std::string> disc_folder_of(const std::string& path) {
  fs::path so_far;
  for (const fs::path& part : fs::path(normalised_absolute(path))) {
    so_far /= part;
    if (is_disc_folder_name(part.string())) return so_far.string();
  }
  return std::nullopt;
}

}  // namespace

void SourceDeletion::after_success(const std::string& folder, const std::string& src_file,
                                   const std::string& output_file, const std::optional<std::string>& check_failure,
                                   const std::optional<std::string>& lacking,
                                   const std::optional<FileIdentity>& probed_as) {
  const bool delete_input_file = settings_.delete_input_file.get();
  const bool delete_original = settings_.delete_original.get();
  if (!delete_input_file && !delete_original) return;
  Reporter& r = reporter_;
  const int left = --left_in_folder_[folder];
  if (check_failure) {
    r.log(fmt::format("⚠️ Kept {}: {} ({}), so nothing of it is deleted", src_file, *check_failure, output_file));
    return;
  }
  // A source the output does not stand for stays, and so, being a video not
  // checked, does its folder.
  bool keep_source = true;
  if (lacking) {
    r.log(fmt::format("⚠️ Kept input file {}: the output lacks {}.", src_file, *lacking));
  } else if (!kept_as_changed(src_file, probed_as)) {
    keep_source = false;
    verified_sources_.insert(src_file);
  }

  if (delete_input_file && !keep_source) {
    if (const auto disc = disc_folder_of(src_file)) {
      r.log(fmt::format("⚠️ Kept input file {}: it is part of a disc or camera folder ({}).", src_file, *disc));
      keep_source = true;
    }
  }
  if (delete_input_file && !keep_source) {
    std::error_code ec;
    if (fs::remove(src_file, ec)) {
      r.log("🗑️ Deleted input file: " + src_file);
    } else {
      r.log(fmt::format("⚠️ Could not delete input file: {} — {}", src_file, ec ? ec.message() : "it is gone"));
    }
  }
  if (left != 0 || !delete_original) return;
  if (must_wait(folder)) {
    if (std::ranges::find(waiting_folders_, folder) == waiting_folders_.end()) waiting_folders_.push_back(folder);
    return;
  }
  std::erase(waiting_folders_, folder);
  delete_folder_tree(folder);
}

bool SourceDeletion::must_wait(const std::string& folder) const {
  return (busy_ && busy_(folder)) || (more_ && more_(folder));
}

void SourceDeletion::delete_waiting_folders() {
  std::vector<std::string> waiting;
  waiting.swap(waiting_folders_);
  for (const std::string& folder : waiting) {
    const auto left = left_in_folder_.find(folder);
    // A file of it taken since is not converted yet: its own success brings the folder back.
    if (left != left_in_folder_.end() && left->second != 0) continue;
    if (must_wait(folder)) {
      waiting_folders_.push_back(folder);
    } else {
      delete_folder_tree(folder);
    }
  }
}

bool SourceDeletion::kept_as_changed(const std::string& src_file, const std::optional<FileIdentity>& probed_as) {
  const std::optional<FileIdentity> now = identity_of(src_file);
  // A source that is gone is left to the deletion to tell.
  if (probed_as && (!now || *now == *probed_as)) return false;
  reporter_.log(fmt::format("⚠️ Kept input file {}: it changed while it was being converted.", src_file));
  return true;
}

void SourceDeletion::delete_folder_tree(const std::string& folder) {
  Reporter& r = reporter_;
  if (const auto disc = disc_folder_of(folder)) {
    r.log(fmt::format("⚠️ Kept folder {}: it is part of a disc or camera folder ({}).", folder, *disc));
    return;
  }
  // Look before removing anything: the tree must hold no output of this run,
  // no disc or camera folder and no video that this run has not converted
  // and checked.
  std::error_code ec;
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path path = it->path();
    const std::string normal = normalised_path(path.string());
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      if (is_disc_folder_name(path.filename().string())) {
        r.log(fmt::format("⚠️ Kept folder {}: it holds a disc or camera folder ({}).", folder, normal));
        return;
      }
      folders.push_back(path);
      continue;
    }
    if (outputs_written_.contains(normal)) {
      r.log(fmt::format("⚠️ Kept folder {}: it holds {}, written by this run", folder, normal));
      return;
    }
    // Any type a run could take counts, whether or not this one takes it.
    if (is_video(path.filename().string(), true) && !verified_sources_.contains(normal)) {
      r.log(fmt::format("⚠️ Kept folder {}: {} has not been converted and checked by this run", folder, normal));
      return;
    }
    files.push_back(path);
  }
  if (ec) {
    r.log(fmt::format("⚠️ Could not delete folder: {}", ec.message()));
    return;
  }
  // Every file, then every subfolder, deepest first, then the folder itself.
  const auto fail = [&](const fs::path& path) {
    r.log(fmt::format("⚠️ Could not delete folder: {}: {}", path.string(), std::strerror(errno)));
  };
  for (const fs::path& file : files) {
    if (unlink(file.c_str()) != 0 && errno != ENOENT) return fail(file);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (rmdir(it->c_str()) != 0) return fail(*it);
  }
  if (rmdir(folder.c_str()) != 0) return fail(folder);
  r.log("🧹 Deleted original folder (manually cleaned): " + folder);
}

}  // namespace qev
