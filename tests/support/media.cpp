#include "tests/support/media.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "engine/process.h"

namespace qev::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=25",
                                         "-f", "lavfi", "-i", "sine=frequency=440:duration=2"};

std::map<std::string, std::vector<std::string>> recipes() {
  const auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  return {
      {"clip.mp4", with(kVideo, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                 "-shortest"})},
      {"clip.mkv", with(kVideo, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                 "-shortest"})},
      {"audio.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac"}},
      {"raw.h264",
       {"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=25", "-c:v", "libx264", "-preset", "ultrafast",
        "-f", "h264"}},
  };
}

void generate(const std::string& name, const fs::path& target) {
  const fs::path partial = target.string() + ".part" + std::to_string(getpid());
  if (name.ends_with(".srt")) {
    std::ofstream out(partial, std::ios::binary);
    if (name == "english.srt") {
      out << "1\n00:00:00,000 --> 00:00:01,500\nHello there\n\n2\n00:00:01,500 --> 00:00:02,000\nBye\n";
    } else {
      out << "\x01\x02garbage \xff\xfe not a subtitle {{{ ]]]\n\x00\x00\x13";
    }
  } else {
    ProcessOptions options;
    options.argv = {"ffmpeg", "-v", "error", "-y"};
    const auto all = recipes();
    for (const auto& a : all.at(name)) options.argv.push_back(a);
    // ffmpeg chooses the container by the extension, so keep it on the partial name.
    const fs::path with_extension = partial.string() + target.extension().string();
    options.argv.push_back(with_extension.string());
    const ProcessResult r = run_process(options);
    if (!r.exited_with(0)) throw std::runtime_error("could not generate " + name + ": " + r.out + r.err);
    fs::rename(with_extension, partial);
  }
  fs::rename(partial, target);  // whole files only, even with tests running in parallel
}

}  // namespace

std::string media(const std::string& name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const fs::path dir = fs::path(QEV_TEST_MEDIA_DIR);
  fs::create_directories(dir);
  const fs::path target = dir / name;
  if (!fs::exists(target)) generate(name, target);
  return target.string();
}

}  // namespace qev::test
