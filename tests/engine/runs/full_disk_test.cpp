// A destination that fills up during an encode, at every place a file can be
// cut: in the middle of its streams, in its index or trailer, at its last
// bytes; for every container the encoders write; through qev_batch with
// "Delete input file" on and through the queue run. Never a success, never a
// source deleted, nothing left under the output's name. The disk is a real
// tmpfs sized from the same encode made first on this machine (x264's
// output depends on its thread count), so the cut lands where it is meant to.
// Real ffmpeg throughout; heavy, run once in the normal build.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "queue/queue_run.h"
#include "tests/cli/batch_runner.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::BatchRun;
using test::read_file;
using test::TempDir;

constexpr long long kPage = 4096;  // tmpfs counts whole pages

// A tmpfs of `bytes` (whole pages) mounted at `at` for the life of the object.
class SmallDisk {
 public:
  SmallDisk(fs::path at, long long bytes) : at_(std::move(at)) {
    fs::create_directories(at_);
    const std::string size = "size=" + std::to_string(bytes);
    mounted_ = mount("tmpfs", at_.c_str(), "tmpfs", 0, size.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Every regular file under `root`.
std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  return files;
}

// The offset of the second track (the audio) in an mp4 or mov file: its
// boxes are length and type, the index ("moov") holds one "trak" per stream.
std::optional<long long> audio_track_offset(const std::string& bytes) {
  const auto u32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(bytes[at]) << 24U) | (static_cast<unsigned char>(bytes[at + 1]) << 16U) |
           (static_cast<unsigned char>(bytes[at + 2]) << 8U) | static_cast<unsigned char>(bytes[at + 3]);
  };
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    const std::size_t size = u32(at);
    if (size < 8) return std::nullopt;
    if (bytes.compare(at + 4, 4, "moov") == 0) {
      int tracks = 0;
      for (std::size_t in = at + 8; in + 8 <= std::min(bytes.size(), at + size);) {
        const std::size_t inner = u32(in);
        if (inner < 8) return std::nullopt;
        if (bytes.compare(in + 4, 4, "trak") == 0 && ++tracks == 2) return static_cast<long long>(in);
        in += inner;
      }
      return std::nullopt;
    }
    at += size;
  }
  return std::nullopt;
}

struct Format {
  const char* name;
  bool box_index;  // mp4 and mov: the index at the end, a track after another
  // Where the index or trailer begins in a finished output, for the others.
  const char* index_mark;  // nullptr: the last tags (flv has no index)
};

constexpr Format kFormats[] = {
    {"mp4", true, nullptr}, {"mov", true, nullptr},  {"mkv", false, "\x1C\x53\xBB\x6B"},  // Cues
    {"avi", false, "idx1"}, {"flv", false, nullptr},
};

// How deep into the audio track's boxes an mp4 or mov is cut: past its
// header, into the description of its codec, which an index cut there lacks.
constexpr long long kIntoAudioTrack = 240;

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SmallDisk probe(dir_ / "probe-mount", kPage * 4);
    if (!probe.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << probe.error();
    // qev_batch takes the ffmpeg beside it: a copy beside a stand-in that
    // runs the real one and keeps its words about a failed write to itself,
    // as a build that said nothing would.
    fs::create_directories(dir_ / "quiet");
    fs::copy_file(QEV_BATCH, dir_ / "quiet/qev_batch");
    fs::create_symlink("/usr/bin/ffprobe", dir_ / "quiet/ffprobe");
    const fs::path quiet = dir_.write("quiet/ffmpeg",
                                      "#!/bin/bash\n"
                                      "case \" $* \" in *' -xerror '*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                                      "/usr/bin/ffmpeg \"$@\" 2>&1 | grep -a -v -i -e error -e 'no space'\n"
                                      "exit \"${PIPESTATUS[0]}\"\n");
    fs::permissions(quiet, fs::perms::owner_all);
  }

  // A 3 s 320x240 test pattern with a tone in `folder`/clip.mp4; with
  // `caption` characters > 0, also a text subtitle of that length, whose
  // bytes move every later byte of an mp4 output by as many.
  static fs::path make_source(const fs::path& folder, long long caption) {
    fs::create_directories(folder);
    fs::path clip = folder / "clip.mp4";
    ProcessOptions make;
    make.argv = {"ffmpeg",
                 "-v",
                 "error",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc=size=320x240:rate=25:duration=3",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=frequency=440:duration=3"};
    if (caption > 0) {
      const fs::path srt = folder.parent_path() / (folder.filename().string() + ".srt");
      std::ofstream(srt) << "1\n00:00:00,500 --> 00:00:02,500\n" << std::string(caption, 'x') << "\n\n";
      make.argv.insert(make.argv.end(),
                       {"-i", srt.string(), "-map", "0", "-map", "1", "-map", "2", "-c:s", "mov_text"});
    }
    make.argv.insert(make.argv.end(),
                     {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "30", "-c:a", "aac", clip.string()});
    EXPECT_TRUE(run_process(make).exited_with(0));
    return clip;
  }

  static std::vector<std::string> settings_for(const Format& format, bool captions) {
    std::vector<std::string> args{"--set",      "encoder=libx264", "--set",
                                  "quality=16", "--set",           std::string("output_format=") + format.name};
    if (captions) args.insert(args.end(), {"--set", "keep_subtitle_streams=true"});
    return args;
  }

  static BatchRun batch(const std::string& qev_batch, const fs::path& source_folder, const fs::path& dest,
                        const Format& format, bool captions, bool delete_input) {
    std::vector<std::string> args{source_folder.string(), "--dest", dest.string(), "--events"};
    args = test::with(args, settings_for(format, captions));
    if (delete_input) args.insert(args.end(), {"--set", "delete_input_file=true"});
    ProcessOptions options;
    options.argv = test::with({qev_batch}, args);
    options.time_limit = std::chrono::minutes(5);
    return test::finished_run(run_process(options));
  }

  // The queue run over the one source, into `dest`; the item as it ended.
  static QueueItem queue_run(const fs::path& source, const fs::path& dest, const Format& format, bool captions) {
    EncoderSettings settings;
    settings.encoder.set("libx264");
    settings.quality.set(16);
    settings.output_format.set(format.name);
    settings.keep_subtitle_streams.set(captions);
    settings.max_retries.set(0);
    RunControl control;
    RunStats stats;
    test::RecordingReporter reporter;
    QueueManager queue;
    const QueueItem item = queue.add_file(source.string(), dest.string());
    struct NoRows : QueueRows {
      void _tv_update_item(const QueueItem& /*item*/) override {}
    } rows;
    RetryLimit retries;
    QueueRun(RunContext{settings, control, stats, reporter, "/usr/bin/ffmpeg", "/usr/bin/ffprobe"}, queue, rows,
             retries)
        .queue_worker();
    return queue.items().at(0);
  }

  // The output the same encode makes on a disk with room: its bytes.
  std::string reference(bool through_queue, const fs::path& source, const Format& format, bool captions) {
    const fs::path dest = dir_ / ("ref-" + std::to_string(references_++));
    fs::create_directories(dest);
    if (through_queue) {
      const QueueItem item = queue_run(source, dest, format, captions);
      EXPECT_EQ(item.status, QueueStatus::Done) << format.name;
    } else {
      const BatchRun run = batch(QEV_BATCH, source.parent_path(), dest, format, captions, /*delete_input=*/false);
      EXPECT_EQ(run.status, 0) << run.err;
    }
    const std::vector<fs::path> made = files_under(dest);
    EXPECT_EQ(made.size(), 1U) << format.name;
    return made.empty() ? std::string() : read_file(made.front());
  }

  struct Cut {
    std::string where;
    long long disk;         // bytes of the tmpfs: the output is cut there
    bool shows_in_packets;  // enough is lost that the output's own content says so
  };

  // The source to encode and the places to cut its output, for one
  // container and one way of running.
  std::vector<Cut> cuts_for(bool through_queue, const Format& format, fs::path& source) {
    source = make_source(dir_ / ("src-" + std::to_string(sources_++)), format.box_index ? 1 : 0);
    std::string bytes = reference(through_queue, source, format, format.box_index);
    std::vector<Cut> cuts;
    if (format.box_index) {
      // A caption of the right length puts a page's end inside the audio
      // track's first boxes; made again and measured, not assumed.
      const std::optional<long long> track = audio_track_offset(bytes);
      if (!track) {
        ADD_FAILURE() << format.name << ": no audio track in the reference output";
        return {};
      }
      const long long shift = ((kPage - (*track + kIntoAudioTrack) % kPage) % kPage);
      source = make_source(dir_ / ("src-" + std::to_string(sources_++)), 1 + shift);
      bytes = reference(through_queue, source, format, true);
      const std::optional<long long> moved = audio_track_offset(bytes);
      EXPECT_EQ(moved, *track + shift) << format.name;
      if (!moved) return {};
      cuts.push_back({"in the index, in the audio track's codec", *moved + kIntoAudioTrack, true});
    } else {
      const std::size_t mark = format.index_mark != nullptr ? bytes.rfind(format.index_mark)
                                                            : bytes.size() - std::min<std::size_t>(64, bytes.size());
      EXPECT_NE(mark, std::string::npos) << format.name;
      cuts.push_back({"at the index or trailer", static_cast<long long>(mark) / kPage * kPage, false});
    }
    const auto size = static_cast<long long>(bytes.size());
    if (size < 4 * kPage) {
      ADD_FAILURE() << format.name << ": the reference output is only " << size << " bytes";
      return {};
    }
    cuts.insert(cuts.begin(), {"in the middle of the streams", size / 2 / kPage * kPage, true});
    cuts.push_back({"at the last bytes", (size - 1) / kPage * kPage, format.box_index});
    return cuts;
  }

  TempDir dir_;
  int references_ = 0;
  int sources_ = 0;
};

// What must hold after a run onto a disk that filled up: the source as it
// was, and nothing under the output's name or any other.
void expect_nothing_lost(const std::string& what, const fs::path& source, const std::string& source_bytes,
                         const fs::path& disk) {
  ASSERT_TRUE(fs::exists(source)) << what << ": the source was deleted";
  EXPECT_EQ(read_file(source), source_bytes) << what;
  const std::vector<fs::path> left = files_under(disk);
  EXPECT_TRUE(left.empty()) << what << ": left " << (left.empty() ? "" : left.front().string());
}

TEST_F(FullDiskTest, AnOutputCutShortByAFullDiskNeverCountsAndItsSourceStays) {
  for (const Format& format : kFormats) {
    for (const bool through_queue : {false, true}) {
      fs::path source;
      const std::vector<Cut> cuts = cuts_for(through_queue, format, source);
      ASSERT_FALSE(cuts.empty()) << format.name;
      const std::string source_bytes = read_file(source);
      for (const Cut& cut : cuts) {
        // The quiet ffmpeg only where the loss shows in the output itself:
        // a cut in mkv's cues leaves every frame there to play.
        std::vector<std::string> encoders{QEV_BATCH};
        if (!through_queue && cut.shows_in_packets) encoders.push_back((dir_ / "quiet/qev_batch").string());
        for (const std::string& qev_batch : encoders) {
          const std::string what = std::string(format.name) + (through_queue ? ", queue run, " : ", qev_batch, ") +
                                   cut.where + (qev_batch == QEV_BATCH ? "" : ", ffmpeg quiet");
          const fs::path disk = dir_ / "disk";
          SmallDisk small(disk, cut.disk);
          ASSERT_TRUE(small.mounted()) << small.error();
          if (through_queue) {
            const QueueItem item = queue_run(source, disk, format, format.box_index);
            EXPECT_EQ(item.status, QueueStatus::Failed) << what;
          } else {
            const BatchRun run = batch(qev_batch, source.parent_path(), disk, format, format.box_index,
                                       /*delete_input=*/true);
            EXPECT_NE(run.status, 0) << what;
            EXPECT_TRUE(run.events_named("done").empty()) << what << "\n" << run.out;
            const std::vector<nlohmann::json> failed = run.events_named("failed");
            EXPECT_EQ(failed.size(), 1U) << what << "\n" << run.out << run.err;
            const std::string reason = failed.empty() ? "" : failed.front().value("reason", "");
            // The real ffmpeg's own words; the quiet one's output fails its check.
            EXPECT_NE(reason.find(qev_batch == QEV_BATCH ? "No space left on device" : "Output failed verification"),
                      std::string::npos)
                << what << ": " << reason;
          }
          expect_nothing_lost(what, source, source_bytes, disk);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qev
