#pragma once
// The program's state database: `{state}/qev_encoder/qev_encoder.sqlite3`
// ({state}: $XDG_STATE_HOME when absolute, else ~/.local/state), the folder
// 0700 and the file 0600. Every process of the program on this machine (each
// window, qev_batch, the workers of a farm that run here) opens it for
// itself; SQLite's locks keep their writes apart.
//
// A local disk gets write-ahead logging, so a reader never waits for a
// writer; NFS, SMB and FUSE cannot share the memory index that needs, so
// there the rollback journal is used. `synchronous=NORMAL` with either:
// a crash may lose the last transactions, never leave one half-written.
//
// A file that is not such a database, or fails SQLite's check, is set aside
// under a name of its own (never over an earlier one) and a new one made;
// nothing the user kept is deleted.

#include <SQLiteCpp/Database.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"

namespace qev {

// The database's own version (PRAGMA user_version); a newer one belongs to
// a newer program and is left alone.
inline constexpr int kStateSchemaVersion = 1;

// `{state}/qev_encoder/qev_encoder.sqlite3` for these variables; nothing
// without an absolute $XDG_STATE_HOME or a home.
std::optional<std::string> state_database_path(const char* xdg_state_home, const std::string& home);
// The same for this process's environment.
std::optional<std::string> state_database_path();

// Which journal a database in `folder` gets: false on NFS, SMB/CIFS and FUSE.
bool folder_takes_write_ahead_log(const std::string& folder);

struct StateOpening {
  // Nothing when the database cannot be used this session: `notices` say why.
  std::optional<std::string> path;
  // What the user must learn, each said once: in the window's status log, on
  // qev_batch's standard error.
  std::vector<std::string> notices;
};

// Makes the database at `path` ready for connections: its folders, a file
// that is one, set aside when it is not, the tables. Called once at a
// process's start, before connect().
StateOpening prepare_state_database(const std::string& path);

// A connection of its own for the calling part of the program, with the
// journal, synchronous mode and busy timeout above. SQLite::Database is used
// by one thread at a time.
Expected<std::unique_ptr<SQLite::Database>> connect_state_database(const std::string& path);

}  // namespace qev
