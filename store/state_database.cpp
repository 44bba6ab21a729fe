#include "store/state_database.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/file_io.h"
#include "base/file_ops.h"
#include "base/unique_fd.h"

namespace qev {
namespace {

// Not in linux/magic.h: SMB2/3 and FUSE.
constexpr long kSmb2Magic = 0xFE534D42;
constexpr long kCifsMagic = 0xFF534D42;
constexpr long kFuseMagic = 0x65735546;

constexpr int kBusyTimeoutMs = 5000;

// The whole schema. Each window's items are its own (`instance`), in the order
// of `position`; `results` keeps one row per finished file of any run
// (store/results_log.h), the identity columns empty when the source could
// not be read.
constexpr const char* kSchema = R"sql(
  CREATE TABLE IF NOT EXISTS instances(
    id TEXT PRIMARY KEY,
    started INTEGER NOT NULL
  );
  CREATE TABLE IF NOT EXISTS queue_items(
    instance TEXT NOT NULL,
    item INTEGER NOT NULL,
    position INTEGER NOT NULL,
    src_path BLOB NOT NULL,
    dest_folder BLOB NOT NULL,
    status TEXT NOT NULL,
    attempts INTEGER NOT NULL,
    last_error TEXT,
    output_path BLOB,
    src_info TEXT,
    plan_info TEXT,
    PRIMARY KEY(instance, item)
  ) WITHOUT ROWID;
  CREATE INDEX IF NOT EXISTS queue_items_in_order ON queue_items(instance, position);
  CREATE TABLE IF NOT EXISTS results(
    id INTEGER PRIMARY KEY,
    source BLOB NOT NULL,
    device INTEGER,
    inode INTEGER,
    size INTEGER,
    modified_ns INTEGER,
    changed_ns INTEGER,
    output BLOB,
    source_size INTEGER,
    output_size INTEGER,
    outcome TEXT NOT NULL,
    run TEXT NOT NULL,
    program TEXT NOT NULL,
    ended_at INTEGER NOT NULL
  );
  CREATE INDEX IF NOT EXISTS results_of_source ON results(source, id);
  CREATE INDEX IF NOT EXISTS results_in_time ON results(ended_at);
  CREATE INDEX IF NOT EXISTS results_of_output ON results(output);
)sql";

StateOpening prepare(const std::string& path);

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void apply_connection_settings(SQLite::Database& db, const std::string& path) {
  db.setBusyTimeout(kBusyTimeoutMs);
  db.exec(folder_takes_write_ahead_log(folder_of(path)) ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
  db.exec("PRAGMA synchronous=NORMAL");
}

// Another process holds the database for longer than the busy timeout: it
// is in use, which says nothing of its health.
bool is_busy(const SQLite::Exception& e) {
  const int code = e.getErrorCode() & 0xFF;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// Why the file at `path` is no usable state database, or nothing when it is
// one; `newer` is set for a database of a newer program, `busy` for one
// another process held too long to tell.
std::optional<std::string> unusable_reason(const std::string& path, bool& newer, bool& busy) {
  try {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    apply_connection_settings(db, path);
    SQLite::Statement check(db, "PRAGMA quick_check");
    if (!check.executeStep()) return "the check said nothing";
    const std::string verdict = check.getColumn(0).getString();
    if (verdict != "ok") return "damaged: " + verdict;
    const int version = db.execAndGet("PRAGMA user_version").getInt();
    newer = version > kStateSchemaVersion;
    return std::nullopt;
  } catch (const SQLite::Exception& e) {
    busy = is_busy(e);
    return std::string(e.what());
  }
}

// Moves the file and its journals under a name nothing has; the name taken.
Expected<std::string> set_aside(const std::string& path) {
  Expected<std::string> aside = rename_aside(path, ".unreadable-", std::time(nullptr));
  if (!aside) return aside;
  // The journals hold what the file lacks; they stay beside it.
  for (const char* companion : {"-wal", "-journal"}) {
    (void)rename_no_replace(path + companion, *aside + companion);
  }
  (void)::unlink((path + "-shm").c_str());
  return aside;
}

// A new empty file, private from the start (SQLite would give it the umask's mode).
// One that appeared since the caller looked is another process of the
// program's, starting at the same time (the workers of a farm): it is used.
Expected<void> create_private_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
  if (fd.get() < 0 && errno != EEXIST) return failure(std::string(std::strerror(errno)));
  return {};
}

Expected<void> create_tables(const std::string& path) {
  try {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    apply_connection_settings(db, path);
    db.exec(kSchema);
    db.exec(fmt::format("PRAGMA user_version={}", kStateSchemaVersion));
    return {};
  } catch (const SQLite::Exception& e) {
    return failure(std::string(e.what()));
  }
}

std::string not_kept(const std::string& what, const std::string& reason) {
  return fmt::format("⚠️ The queue and the records of finished files cannot be kept this session: {}: {}", what,
                     reason);
}

std::string could_not_read(const std::string& reason, const std::string& aside) {
  return fmt::format("⚠️ The saved queue could not be read ({}): set aside as {}.", reason, aside);
}

// The file at `path` exists: whether it is the database, set aside when it is not.
StateOpening check_existing(const std::string& path) {
  StateOpening opening;
  const UniqueFd readable(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  std::optional<std::string> reason;
  bool newer = false;
  bool busy = false;
  if (readable.get() < 0) {
    reason = std::strerror(errno);
  } else {
    reason = unusable_reason(path, newer, busy);
  }
  if (reason && busy) {
    opening.notices.push_back(not_kept(path, *reason));
    return opening;
  }
  if (!reason && newer) {
    opening.notices.push_back(not_kept(path, "it was written by a newer version of the program and is left as it is"));
    return opening;
  }
  if (!reason) {
    opening.path = path;
    return opening;
  }
  const Expected<std::string> aside = set_aside(path);
  if (!aside) {
    opening.notices.push_back(
        not_kept(path, fmt::format("it cannot be read ({}) nor set aside ({})", *reason, aside.error())));
    return opening;
  }
  opening.notices.push_back(could_not_read(*reason, *aside));
  opening.path = path;  // made anew by the caller
  return opening;
}

}  // namespace

std::optional<std::string> state_database_path(const char* xdg_state_home, const std::string& home) {
  const std::optional<std::string> state = xdg_base_folder(xdg_state_home, home, ".local/state");
  if (!state) return std::nullopt;
  return *state + "/qev_encoder/qev_encoder.sqlite3";
}

std::optional<std::string> state_database_path() {
  return state_database_path(std::getenv("XDG_STATE_HOME"), home_directory());
}

bool folder_takes_write_ahead_log(const std::string& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return true;
  const auto type = static_cast<long>(info.f_type);
  return type != NFS_SUPER_MAGIC && type != SMB_SUPER_MAGIC && type != kSmb2Magic && type != kCifsMagic &&
         type != kFuseMagic;
}

StateOpening prepare_state_database(const std::string& path) { return prepare(path); }

namespace {

// A notice alone: the database cannot be used.
StateOpening refused(std::string notice) {
  StateOpening opening;
  opening.notices.push_back(std::move(notice));
  return opening;
}

// The tables in the file at `path` (new, or one that lacks those of a later schema).
StateOpening with_tables(const std::string& path, std::vector<std::string> notices) {
  StateOpening opening;
  opening.notices = std::move(notices);
  if (auto tables = create_tables(path); !tables) {
    opening.notices.push_back(not_kept(path, tables.error()));
  } else {
    opening.path = path;
  }
  return opening;
}

StateOpening prepare(const std::string& path) {
  const std::string folder = folder_of(path);
  if (auto made = make_private_folders(folder); !made) return refused(not_kept(folder, made.error()));
  // Processes that start together (the workers of a farm) prepare one at a
  // time: else one finds the file another is making, and takes it for damaged.
  // The lock is the folder's own, so it leaves nothing behind; where the file
  // system has no locks, they go on without.
  const UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.get() >= 0) {
    while (::flock(folder_fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  struct stat info {};
  std::vector<std::string> notices;
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return refused(not_kept(path, "something that is not a file has its name"));
    StateOpening existing = check_existing(path);
    if (!existing.path) return existing;
    // Still there: the database itself.
    if (::access(path.c_str(), F_OK) == 0) return with_tables(path, std::move(existing.notices));
    notices = std::move(existing.notices);
  } else if (errno != ENOENT) {
    return refused(not_kept(path, std::strerror(errno)));
  }
  // No file (or it was set aside): a new one.
  if (auto created = create_private_file(path); !created) {
    notices.push_back(not_kept(path, created.error()));
    StateOpening opening;
    opening.notices = std::move(notices);
    return opening;
  }
  return with_tables(path, std::move(notices));
}

}  // namespace

Expected<std::unique_ptr<SQLite::Database>> connect_state_database(const std::string& path) {
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE);
    apply_connection_settings(*db, path);
    return db;
  } catch (const SQLite::Exception& e) {
    return failure(std::string(e.what()));
  }
}

}  // namespace qev
