#pragma once
// The name-suffix cleanup: strips suffixes such as "_converted" from the names
// of files and folders throughout a tree the user picks. It only renames within
// the same folder, and never over an existing entry: a name that is taken is a
// failed rename, reported, and the pass goes on.
//
// No widgets here: the window reads the settings, shows the folder chooser and
// hands both to a CleanupWorker, which runs run_manual_cleanup off the
// window's thread.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "reporting/reporter.h"
#include "settings/encoder_settings.h"

namespace qev {

// The suffixes of a comma-separated text: each piece without its surrounding
// blanks, empty pieces dropped; order, duplicates and letter case as typed.
std::vector<std::string> parse_suffix_list(std::string_view text);

// The list as the status log shows it: ['_converted', '_x265'], or [] when
// empty. An entry holding a quote or a backslash is written the way a Python
// list literal would hold it.
std::string format_suffix_list(const std::vector<std::string>& suffixes);

// How the cleanup renames: the program's rename that never replaces, which
// says when the file system refused it. Tests stand in with a slow one.
struct RenameCalls {
  Expected<NoReplaceWay, NoReplaceFailure> (*rename_no_replace)(const std::string& from, const std::string& to);
};
const RenameCalls& system_rename_calls();

// Renames every file below `folder_path` (at any depth) whose stem ends with
// one of `suffixes`: the first that matches is cut once, the extension stays.
// Folders are walked top-down in the order the file system lists them; links
// to folders are not followed, and a folder that cannot be listed is skipped.
// Returns how many renames the file system refused outright (no rename that
// cannot replace, and no hard link to make one of).
std::size_t clean_filenames(const std::string& folder_path, const std::vector<std::string>& suffixes,
                            Reporter& reporter, const RenameCalls& calls = system_rename_calls());

// Renames every folder below `parent_folder` whose name ends with one of
// `suffixes`, deepest first, so a rename never changes a path still to be
// handled. `parent_folder` itself keeps its name. A link to a folder is
// renamed like a folder but not followed. Returns how many renames the file
// system refused outright: a folder has no hard link to fall back on.
std::size_t clean_folders(const std::string& parent_folder, const std::vector<std::string>& suffixes,
                          Reporter& reporter, const RenameCalls& calls = system_rename_calls());

// What the cleanup is asked to do, read from the settings when it starts.
struct CleanupRequest {
  bool rename_files = false;
  std::vector<std::string> file_suffixes;
  bool rename_folders = false;
  std::vector<std::string> folder_suffixes;
};

// The request the current settings make; read before the folder chooser opens.
CleanupRequest cleanup_request_from(const EncoderSettings& settings);

// Everything of "Run Cleanup Now" after the folder chooser: `chosen_folder` is
// what it returned, empty when the user cancelled. The file pass runs in full
// before the folder pass. Renames the file system refused are counted in one
// status line before the closing one.
void run_manual_cleanup(const CleanupRequest& request, const std::string& chosen_folder, Reporter& reporter,
                        const RenameCalls& calls = system_rename_calls());

// Runs the cleanup on a thread of its own: on a large tree or a slow share it
// would otherwise freeze the window. One cleanup at a time; it counts as at
// work until its last line is shown.
class CleanupWorker {
 public:
  CleanupWorker() = default;
  ~CleanupWorker() { join(); }
  CleanupWorker(const CleanupWorker&) = delete;
  CleanupWorker& operator=(const CleanupWorker&) = delete;

  // True, with a status line, while a cleanup is at work.
  bool refuse_if_active(Reporter& reporter);
  // run_manual_cleanup on a new thread; `reporter` must take lines from any
  // thread and outlive the cleanup. Refused (false) while one is at work.
  bool start(CleanupRequest request, std::string chosen_folder, Reporter& reporter,
             const RenameCalls& calls = system_rename_calls());
  bool active() const { return active_; }
  // Waits for the thread of a cleanup that has ended or is ending.
  void join();

 private:
  std::atomic<bool> active_{false};
  std::thread worker_;
};

}  // namespace qev
