#include "tests/support/media.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "engine/process.h"

namespace qev::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const Args kClip = {"-f",       "lavfi",   "-i",      "testsrc=duration=2:size=160x120:rate=25",
                    "-f",       "lavfi",   "-i",      "sine=frequency=440:duration=2",
                    "-c:v",     "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", "-c:a",    "aac",
                    "-shortest"};

// The ffmpeg arguments (before the output) that make a file.
Args recipe(const std::string& name) {
  if (name == "clip.mp4" || name == "clip.mkv") return kClip;
  if (name == "wide.mp4") {
    return {"-f",       "lavfi",   "-i",      "testsrc=duration=2:size=320x240:rate=25",
            "-f",       "lavfi",   "-i",      "sine=frequency=440:duration=2",
            "-c:v",     "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", "-c:a",    "aac",
            "-shortest"};
  }
  if (name == "short.mp4") {
    return {"-f",        "lavfi",    "-i",     "testsrc=duration=1:size=160x120:rate=25", "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p"};
  }
  if (name == "with_subs.mkv") {
    return {"-i", media("clip.mkv"), "-i", media("english.srt"), "-map", "0", "-map", "1", "-c", "copy", "-c:s", "srt"};
  }
  if (name == "audio.m4a") return {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac"};
  if (name == "raw.h264") {
    return {"-f",        "lavfi", "-i",  "testsrc=duration=2:size=160x120:rate=25", "-c:v", "libx264", "-preset",
            "ultrafast", "-f",    "h264"};
  }
  if (name == "grows.mp4") {
    // As poor as a file gets: any encode at the run's settings makes it larger.
    return {"-f",       "lavfi",   "-i",       "testsrc=duration=1:size=64x64:rate=25",
            "-f",       "lavfi",   "-i",       "sine=frequency=440:duration=1",
            "-c:v",     "libx264", "-preset",  "ultrafast",
            "-crf",     "51",      "-pix_fmt", "yuv420p",
            "-c:a",     "aac",     "-b:a",     "8k",
            "-ac",      "1",       "-ar",      "8000",
            "-shortest"};
  }
  throw std::runtime_error("no recipe for test media " + name);
}

void generate(const std::string& name, const fs::path& target) {
  // Made under a temporary name (with the extension, which ffmpeg needs), then
  // renamed: a test never sees half a file, even with tests running in parallel.
  const fs::path partial = target.parent_path() / (".part" + std::to_string(getpid()) + "-" + name);
  if (name.ends_with(".srt")) {
    std::ofstream out(partial, std::ios::binary);
    if (name == "english.srt") {
      out << "1\n00:00:00,000 --> 00:00:01,500\nHello there\n\n2\n00:00:01,500 --> 00:00:02,000\nBye\n";
    } else {
      static constexpr char kGarbage[] = "\x01\x02garbage \xff\xfe not a subtitle {{{ ]]]\n\x00\x00\x13";
      out.write(kGarbage, sizeof kGarbage - 1);  // with its NUL bytes
    }
  } else {
    ProcessOptions options;
    options.argv = {"ffmpeg", "-v", "error", "-y"};
    for (const auto& a : recipe(name)) options.argv.push_back(a);
    options.argv.push_back(partial.string());
    const ProcessResult r = run_process(options);
    if (!r.exited_with(0)) throw std::runtime_error("could not generate " + name + ": " + r.out + r.err);
  }
  fs::rename(partial, target);
}

}  // namespace

std::string media(const std::string& name) {
  static std::recursive_mutex mutex;  // with_subs.mkv is made from other media
  std::lock_guard lock(mutex);
  const fs::path dir = fs::path(QEV_TEST_MEDIA_DIR);
  fs::create_directories(dir);
  const fs::path target = dir / name;
  if (!fs::exists(target)) generate(name, target);
  return target.string();
}

}  // namespace qev::test
