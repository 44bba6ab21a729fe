#pragma once
// Runs the qev_batch executable the way a user or a job runner does, and
// reads back what it said: its exit status, its streams and its JSON events.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/stuck_processes.h"
#include "tests/support/temp_dir.h"

namespace qev::test {

// Encodes that take a fraction of a second each.
inline const std::vector<std::string> kQuickEncode{"--set", "encoder=libx264", "--set", "preset=ultrafast"};

struct BatchRun {
  int status = -1;
  std::string out;
  std::string err;

  // The JSON lines of standard output; a line that is not JSON fails the test.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> all;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(event.is_discarded()) << "not a JSON line: " << line;
      if (!event.is_discarded()) all.push_back(event);
    }
    return all;
  }
  std::vector<nlohmann::json> events_named(std::string_view name) const {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& event : events()) {
      if (event.value("event", "") == name) found.push_back(event);
    }
    return found;
  }
};

inline std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline BatchRun finished_run(const ProcessResult& result) {
  BatchRun run;
  run.status = result.outcome == ProcessResult::Outcome::Exited ? result.exit_code : -1;
  run.out = result.out;
  run.err = result.err;
  return run;
}

// qev_batch with `args`, to its end.
inline BatchRun run_batch(const std::vector<std::string>& args, const std::string& working_directory = "") {
  ProcessOptions options;
  options.argv = with({QEV_BATCH}, args);
  options.working_directory = working_directory;
  options.time_limit = std::chrono::minutes(5);
  return finished_run(run_process(options));
}

// The same through a shell, for standard input and pipelines.
inline BatchRun run_batch_shell(const std::string& script) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.set_env = {{"QEV_BATCH", QEV_BATCH}};
  options.time_limit = std::chrono::minutes(5);
  return finished_run(run_process(options));
}

// A statistics line of an ffmpeg whose input gives nothing.
inline constexpr std::string_view kStalledStatistics =
    "frame=   10 fps=0.0 q=28.0 size=  256kB time=00:00:00.40 bitrate=N/A speed=0.8x";

// The environment that makes a minute of "stall_minutes" last a second and
// the wait after a kill two, for the programs a test starts.
inline const std::string kShortStalls = "QEV_TEST_SECONDS_PER_MINUTE=1 QEV_TEST_KILL_WAIT_SECONDS=2";

// A copy of qev_batch (which takes the ffmpeg beside it) beside an ffmpeg
// that stalls on the source named `stalls` as on a share that stopped
// answering: one statistics line, then nothing, its number added to
// `dir`/stalled-pids. With `holder`, a descendant in a session of its own
// keeps the encoder's pipe open and writes its number there. Every other
// encode is the real ffmpeg's.
inline std::filesystem::path batch_with_stalling_ffmpeg(const TempDir& dir, const std::string& stalls,
                                                        const std::filesystem::path& holder = {}) {
  const std::filesystem::path program = dir / "program";
  std::filesystem::create_directories(program);
  std::filesystem::copy_file(QEV_BATCH, program / "qev_batch");
  std::filesystem::create_symlink("/usr/bin/ffprobe", program / "ffprobe");
  const std::string keep_pipe =
      holder.empty() ? "" : "setsid sh -c 'echo $$ > \"$1\"; exec sleep 3600' sh '" + holder.string() + "' & ";
  write_script(dir, "program/ffmpeg",
               "case \"$*\" in *'/" + stalls + " '*) printf '%s\\n' '" + std::string(kStalledStatistics) +
                   "' >&2; echo $$ >> '" + (dir / "stalled-pids").string() + "'; " + keep_pipe +
                   "exec sleep 3600;; esac\nexec /usr/bin/ffmpeg \"$@\"");
  return program / "qev_batch";
}

// Every file under `root` whose name contains `part`.
inline std::vector<std::filesystem::path> files_named_like(const std::filesystem::path& root, std::string_view part) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find(part) != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// The duration ffprobe reads from a file, or -1.
inline double probed_duration(const std::string& path) {
  ProcessOptions options;
  options.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path};
  const ProcessResult result = run_process(options);
  try {
    return result.exited_with(0) ? std::stod(result.out) : -1.0;
  } catch (const std::exception&) {
    return -1.0;
  }
}

// A source that takes a few seconds to encode, for stopping a run mid-file.
inline std::filesystem::path make_long_clip(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  ProcessOptions options;
  options.argv = {"ffmpeg",   "-v",      "error",      "-y",
                  "-f",       "lavfi",   "-i",         "testsrc2=size=640x360:rate=25:duration=30",
                  "-c:v",     "libx264", "-preset",    "ultrafast",
                  "-pix_fmt", "yuv420p", path.string()};
  const ProcessResult result = run_process(options);
  if (!result.exited_with(0)) throw std::runtime_error("cannot make " + path.string() + ": " + result.err);
  return path;
}

// The children of a running process (all its threads').
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream list(read_file(task.path() / "children"));
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

// Whether a process still runs (a zombie has ended).
inline bool process_runs(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

}  // namespace qev::test
