/*
 * Copies a source's cover pictures out with one ffmpeg run each, so that they exist as files for
 * as long as the caller holds the returned handle. Each wanted stream index is looked up in the
 * probed streams, given a file name unlike those already used, and listed in the selection only
 * after its copy succeeded. Failures cost a picture, not the encode: they end in a debug line or a
 * silent skip.
 */
#include "engine/steps/covers.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/process.h"
#include "base/text.h"
#include "engine/probe/media_probe.h"
#include "reporting/reporter.h"

namespace qev {
namespace {

namespace fs = std::filesystem;

// A folder removed with everything in it when the last handle goes.
struct PrivateFolder {
  fs::path path;
  PrivateFolder() = default;
  // Neither copied nor moved: a second object with the same path would remove the folder while the
  // first still needs it.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  PrivateFolder(PrivateFolder&&) = delete;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    std::error_code ignored;
    // The path stays empty when mkdtemp failed, and then there is nothing to remove.
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// Any codec not named here, such as mjpeg, gets ".jpg".
const char* extension_of(const std::string& codec) {
  if (codec == "png") return ".png";
  if (codec == "bmp") return ".bmp";
  if (codec == "gif") return ".gif";
  if (codec == "webp") return ".webp";
  return ".jpg";
}

}  // namespace

std::string cover_file_name(const StreamInfo& cover, std::size_t number) {
  // Only the last part of what the file says: nothing outside the folder.
  std::string named = fs::path(cover.filename).filename().string();
  if (!named.empty() && named != "." && named != "..") return named;
  // `number` counts from 0 and the first picture carries no digit: 0 with png gives "cover.png", 2
  // with mjpeg gives "cover3.jpg".
  return fmt::format("cover{}{}", number == 0 ? "" : std::to_string(number + 1), extension_of(cover.codec));
}

std::string cover_mimetype(const StreamInfo& cover) {
  if (cover.mimetype.starts_with("image/")) return cover.mimetype;
  const std::string extension = extension_of(cover.codec);
  // JPEG is apart because its type is not spelt like its extension; otherwise the dot is dropped,
  // so ".png" gives "image/png".
  return extension == ".jpg" ? "image/jpeg" : "image/" + extension.substr(1);
}

std::shared_ptr<const void> extract_covers(const std::string& ffmpeg_path, const std::string& src_file,
                                           const std::vector<StreamInfo>& streams, StreamSelection& selection,
                                           Reporter& reporter, const std::atomic<bool>* cancel) {
  if (selection.covers_to_attach.empty()) return nullptr;
  auto folder = std::make_shared<PrivateFolder>();
  std::string pattern = (fs::temp_directory_path() / "qev-covers-XXXXXX").string();
  // mkdtemp writes the name it made over the X's, so `pattern` is the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    reporter.debug(fmt::format("ℹ️ No folder for the cover pictures of {}: {}", src_file,
                               std::error_code(errno, std::generic_category()).message()));
    return nullptr;
  }
  folder->path = pattern;
  std::vector<std::string> names;
  for (std::size_t n = 0; n < selection.covers_to_attach.size(); ++n) {
    const long long index = selection.covers_to_attach[n];
    const auto cover = std::ranges::find(streams, index, &StreamInfo::index);
    if (cover == streams.end()) continue;
    std::string name = cover_file_name(*cover, n);
    // Two pictures of one name: the second is numbered.
    if (std::ranges::find(names, name) != names.end()) name = fmt::format("{}-{}", n + 1, name);
    // Noted before the copy, so a picture that fails still keeps its name taken.
    names.push_back(name);
    const fs::path target = folder->path / name;
    ProcessOptions copy;
    // -update 1: the name is a name, never a pattern of numbered files.
    copy.argv = {ffmpeg_path,
                 "-nostdin",
                 "-v",
                 "error",
                 "-y",
                 "-i",
                 path_argument(src_file),
                 "-map",
                 fmt::format("0:{}", index),
                 "-c",
                 "copy",
                 "-frames:v",
                 "1",
                 "-f",
                 "image2",
                 "-update",
                 "1",
                 path_argument(target.string())};
    copy.merge_stderr = true;
    copy.time_limit = probe_answer_limit();
    copy.cancel = cancel;
    const ProcessResult copied = run_process(copy);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(target, ec);
    // An exit code of 0 is not enough: a missing file sets `ec`, and an empty one is refused too.
    if (!copied.exited_with(0) || ec || size == 0) {
      reporter.debug(fmt::format("ℹ️ Could not copy out cover picture {} of {}: {}", index, src_file,
                                 first_line(copied.out.empty() ? copied.error : copied.out)));
      continue;
    }
    selection.cover_files.push_back(CoverFile{target.string(), cover_mimetype(*cover)});
  }
  // The shared pointer still runs PrivateFolder's destructor although the caller sees only `const
  // void`.
  return folder;
}

}  // namespace qev
