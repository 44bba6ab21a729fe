/*
 * Keeps a queue's items in an SQLite database, one set of rows per running instance, and tells a
 * live instance from an ended one by whether an flock on its lock file can be taken. The store
 * opens with a locked name of its own, claims what ended instances left, and writes changes chunk
 * by chunk in one transaction. The writer below it runs a thread that sleeps until its schedule
 * says a write is due, then lets the store pull the changes out of the queue. Two mutexes divide
 * the work: one guards the schedule and the stop and write flags, the other ties restored items to
 * the instances they came from. The database is written with the first one released, so reporting
 * a change does not wait for the disk.
 */
#include "queue/queue_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/file_ops.h"
#include "base/uuid.h"
#include "store/state_database.h"

namespace qev {
namespace {

// A name read from the database becomes part of a path only when it is one
// this program could have made.
bool is_instance_name(const std::string& name) {
  // The allowed characters leave out the slash and the dot, so a name such as "../x" can't lead
  // out of the instances folder. Only length and characters are checked, not where the dashes
  // stand.
  return name.size() == 36 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

// The lock of an instance, taken without waiting; nothing while another
// process holds it (that instance runs) or the file cannot be opened.
UniqueFd take_lock(const std::string& path) {
  // O_CLOEXEC keeps a started child process from inheriting the descriptor, which would hold the
  // lock after this process has gone. O_NOFOLLOW makes the open fail when the name is a symbolic
  // link.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
  if (fd.get() < 0) return UniqueFd();
  // The lock belongs to the open descriptor, so the system drops it when the process ends, even by
  // a crash. A second open of the same file conflicts too, also within one process.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return fd;
}

// Binds a blob rather than text: a file path need not be valid UTF-8 and has to come back byte for
// byte.
void bind_bytes(SQLite::Statement& statement, int index, const std::string& bytes) {
  statement.bind(index, bytes.data(), static_cast<int>(bytes.size()));
}

void bind_optional_bytes(SQLite::Statement& statement, int index, const std::optional<std::string>& bytes) {
  if (bytes) {
    bind_bytes(statement, index, *bytes);
  } else {
    // Binding without a value stores NULL, which keeps "no path" apart from an empty one when it
    // is read back.
    statement.bind(index);
  }
}

std::string bytes_of(const SQLite::Column& column) {
  return std::string(static_cast<const char*>(column.getBlob()), static_cast<size_t>(column.getBytes()));
}

std::optional<std::string> optional_bytes_of(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return bytes_of(column);
}

// Compares with the same status_text() that insert_item() writes, so the two directions can't
// drift apart. An unknown word gives nothing, and the row is then left out.
std::optional<QueueStatus> status_of(const std::string& text) {
  for (const QueueStatus status :
       {QueueStatus::Pending, QueueStatus::Running, QueueStatus::Done, QueueStatus::Skipped, QueueStatus::Failed}) {
    if (status_text(status) == text) return status;
  }
  return std::nullopt;
}

// Reads the rows of one instance. Items added together share their plan and
// summary texts, so each text is read once, not once per row.
class RowReader {
 public:
  // Column numbers follow the SELECT in items_of(); change both together. The stored id is not
  // read, so the item keeps its default one.
  std::optional<QueueItem> item(SQLite::Statement& row) {
    QueueItem item;
    item.src_path = bytes_of(row.getColumn(0));
    item.dest_folder = bytes_of(row.getColumn(1));
    const std::optional<QueueStatus> status = status_of(row.getColumn(2).getString());
    if (!status || item.src_path.empty()) return std::nullopt;
    item.status = *status;
    item.attempts = std::max(0, row.getColumn(3).getInt());
    if (!row.getColumn(4).isNull()) item.last_error = row.getColumn(4).getString();
    item.output_path = optional_bytes_of(row.getColumn(5));
    if (!row.getColumn(6).isNull()) {
      // A summary that can't be parsed only leaves src_info unset; the item itself is still
      // restored. The plan below is treated the same way.
      const Expected<SourceSummary>* info = cached(summaries_, row.getColumn(6).getString(), src_info_from_text);
      if (*info) item.src_info = **info;
    }
    if (!row.getColumn(7).isNull()) {
      const Expected<PlanSnapshot>* plan = cached(plans_, row.getColumn(7).getString(), plan_info_from_text);
      if (*plan) item.plan_info = **plan;
    }
    return item;
  }

 private:
  // Failed reads are cached as well, so a bad text shared by many rows is parsed once. The
  // returned pointer stays valid while the map grows, because unordered_map doesn't move its
  // elements.
  template <typename Value, typename Read>
  static const Expected<Value>* cached(std::unordered_map<std::string, Expected<Value>>& cache, std::string text,
                                       Read read) {
    auto at = cache.find(text);
    if (at == cache.end()) {
      Expected<Value> value = read(text);
      at = cache.emplace(std::move(text), std::move(value)).first;
    }
    return &at->second;
  }

  std::unordered_map<std::string, Expected<SourceSummary>> summaries_;
  std::unordered_map<std::string, Expected<PlanSnapshot>> plans_;
};

std::vector<QueueItem> items_of(SQLite::Database& db, const std::string& instance) {
  SQLite::Statement rows(db,
                         "SELECT src_path, dest_folder, status, attempts, last_error, output_path, src_info, plan_info "
                         "FROM queue_items WHERE instance = ? ORDER BY position");
  rows.bind(1, instance);
  RowReader reader;
  std::vector<QueueItem> items;
  while (rows.executeStep()) {
    // A row that does not read is left out, not guessed at.
    if (std::optional<QueueItem> item = reader.item(rows)) items.push_back(std::move(*item));
  }
  return items;
}

void insert_item(SQLite::Statement& insert, const std::string& instance, const QueueItem& item, long long order) {
  // The statement is reused for row after row. Without clearing, an item with no error, summary or
  // plan would inherit those of the row before, since the optional binds below are skipped when
  // there is no value.
  insert.reset();
  insert.clearBindings();
  insert.bind(1, instance);
  insert.bind(2, static_cast<int64_t>(item.id));
  insert.bind(3, static_cast<int64_t>(order));
  bind_bytes(insert, 4, item.src_path);
  bind_bytes(insert, 5, item.dest_folder);
  insert.bind(6, std::string(status_text(item.status)));
  insert.bind(7, item.attempts);
  if (item.last_error) insert.bind(8, *item.last_error);
  bind_optional_bytes(insert, 9, item.output_path);
  if (item.src_info) insert.bind(10, src_info_text(*item.src_info));
  if (item.plan_info) insert.bind(11, plan_info_text(*item.plan_info));
  insert.exec();
}

// The order of the placeholders is the order of the bind numbers 1 to 11 in insert_item(). OR
// REPLACE lets a row that collides on a unique key take the old one's place instead of failing.
constexpr const char* kInsertItem =
    "INSERT OR REPLACE INTO queue_items(instance, item, position, src_path, dest_folder, status, attempts, "
    "last_error, output_path, src_info, plan_info) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Opens no transaction itself: both callers already have one, so the items and the instance record
// go together or not at all.
void delete_instance_rows(SQLite::Database& db, const std::string& instance) {
  SQLite::Statement items(db, "DELETE FROM queue_items WHERE instance = ?");
  items.bind(1, instance);
  items.exec();
  SQLite::Statement record(db, "DELETE FROM instances WHERE id = ?");
  record.bind(1, instance);
  record.exec();
}

}  // namespace

Expected<std::unique_ptr<QueueStore>> QueueStore::open(const std::string& path, long long now) {
  const size_t slash = path.rfind('/');
  // For "/a/b/state.db" the folder is "/a/b"; a bare "state.db" gives ".".
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (auto made = make_private_folders(folder + "/instances"); !made) return failure(made.error());
  const std::string instance = new_uuid();
  // The lock comes before the instance's record. The other way round, another window could list
  // the new name, find it unlocked and claim or remove it.
  UniqueFd lock = take_lock(folder + "/instances/" + instance + ".lock");
  if (lock.get() < 0) return failure(fmt::format("cannot lock {}/instances: {}", folder, std::strerror(errno)));
  Expected<std::unique_ptr<SQLite::Database>> db = connect_state_database(path);
  if (!db) return failure(db.error());
  try {
    SQLite::Statement record(**db, "INSERT INTO instances(id, started) VALUES(?, ?)");
    record.bind(1, instance);
    record.bind(2, static_cast<int64_t>(now));
    record.exec();
  } catch (const SQLite::Exception& e) {
    return failure(std::string(e.what()));
  }
  return std::unique_ptr<QueueStore>(new QueueStore(folder, std::move(*db), instance, std::move(lock)));
}

QueueStore::QueueStore(std::string folder, std::unique_ptr<SQLite::Database> db, std::string instance, UniqueFd lock)
    : folder_(std::move(folder)), db_(std::move(db)), instance_(std::move(instance)), lock_(std::move(lock)) {}

QueueStore::~QueueStore() {
  // An exception must not leave a destructor, as that would end the program. If items remain, the
  // rows and lock file stay, and closing the descriptors afterwards makes this instance and those
  // it had claimed available to other windows.
  try {
    SQLite::Statement kept(*db_, "SELECT count(*) FROM queue_items WHERE instance = ?");
    kept.bind(1, instance_);
    if (kept.executeStep() && kept.getColumn(0).getInt64() == 0) remove_instance(instance_);
  } catch (const SQLite::Exception&) {
    // The rows stay; the next start finds an instance that left nothing.
  }
}

std::string QueueStore::lock_path(const std::string& instance) const {
  return folder_ + "/instances/" + instance + ".lock";
}

void QueueStore::remove_instance(const std::string& instance) {
  SQLite::Transaction transaction(*db_);
  delete_instance_rows(*db_, instance);
  transaction.commit();
  // Unlinked while its lock is held: whoever opens the name later finds no rows.
  ::unlink(lock_path(instance).c_str());
}

Expected<QueueStore::Leftovers> QueueStore::claim_leftovers() {
  Leftovers leftovers;
  try {
    // The names are gathered before anything is removed, so the listing is not still being read
    // while its table changes.
    std::vector<std::string> others;
    SQLite::Statement list(*db_, "SELECT id FROM instances WHERE id != ? ORDER BY started, rowid");
    list.bind(1, instance_);
    while (list.executeStep()) others.push_back(list.getColumn(0).getString());
    for (const std::string& other : others) {
      if (!is_instance_name(other)) continue;
      UniqueFd lock = take_lock(lock_path(other));
      if (lock.get() < 0) continue;  // running, or claimed by a window that runs
      std::vector<QueueItem> items = restorable_items(items_of(*db_, other));
      if (items.empty()) {
        remove_instance(other);
        continue;
      }
      std::move(items.begin(), items.end(), std::back_inserter(leftovers.items));
      leftovers.instances.push_back(other);
      // Moving the lock into claimed_ keeps it held past this round of the loop. A later call then
      // fails to lock the same instance and doesn't offer its items twice.
      claimed_.emplace_back(other, std::move(lock));
    }
  } catch (const SQLite::Exception& e) {
    return failure(std::string(e.what()));
  }
  return leftovers;
}

Expected<void> QueueStore::import_items(const std::vector<QueueItem>& items, long long now) {
  try {
    // No lock is taken for this name. claim_leftovers() creates the file when it tries the lock,
    // gets it, and treats the items like those of an ended instance.
    const std::string instance = new_uuid();
    SQLite::Transaction transaction(*db_);
    SQLite::Statement record(*db_, "INSERT INTO instances(id, started) VALUES(?, ?)");
    record.bind(1, instance);
    record.bind(2, static_cast<int64_t>(now));
    record.exec();
    SQLite::Statement insert(*db_, kInsertItem);
    long long order = 0;
    for (QueueItem item : items) {
      // Items are renumbered from 1 in the order given, so ids that were duplicated or unset can't
      // make one row replace another.
      item.id = ++order;
      insert_item(insert, instance, item, order);
    }
    transaction.commit();
    return {};
  } catch (const SQLite::Exception& e) {
    return failure(std::string(e.what()));
  }
}

Expected<void> QueueStore::write(const TakeChanges& take) {
  std::vector<std::string> forget;
  try {
    SQLite::Transaction transaction(*db_);
    SQLite::Statement clear(*db_, "DELETE FROM queue_items WHERE instance = ?");
    SQLite::Statement remove(*db_, "DELETE FROM queue_items WHERE instance = ? AND item = ?");
    SQLite::Statement insert(*db_, kInsertItem);
    while (true) {
      // A chunk that isn't full ends the loop: 4500 written items come as 2000, 2000 and 500,
      // while exactly 2000 need a second, empty round.
      const QueueChanges changes = take(forget);
      if (changes.everything) {
        clear.reset();
        clear.bind(1, instance_);
        clear.exec();
      }
      // Removals go before writes, so an id found in both lists ends up stored.
      for (const long long id : changes.removed) {
        remove.reset();
        remove.bind(1, instance_);
        remove.bind(2, static_cast<int64_t>(id));
        remove.exec();
      }
      for (const QueueChanges::Written& written : changes.written) {
        insert_item(insert, instance_, written.item, written.order);
      }
      if (changes.written.size() < kChunk) break;
    }
    for (const std::string& instance : forget) delete_instance_rows(*db_, instance);
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    return failure(std::string(e.what()));
  }
  // Lock files are let go only after the commit. If the transaction fails, the old rows are still
  // there and their locks stay held, so no other window can offer them.
  for (const std::string& instance : forget) {
    const auto at = std::find_if(claimed_.begin(), claimed_.end(), [&](const auto& c) { return c.first == instance; });
    if (at == claimed_.end()) continue;
    ::unlink(lock_path(instance).c_str());
    claimed_.erase(at);
  }
  return {};
}

// ---------------------------------------------------------------------------

QueueStoreWriter::QueueStoreWriter(QueueManager& queue, QueueStore& store, Say say,
                                   std::chrono::milliseconds retry_spacing)
    : queue_(queue), store_(store), say_(std::move(say)), retry_spacing_(retry_spacing) {
  // Tracking starts before the thread does, so its first write already has changes to take.
  queue_.track_changes();
  thread_ = std::thread([this] { loop(); });
}

QueueStoreWriter::~QueueStoreWriter() {
  save_now_and_stop();
  thread_.join();
}

void QueueStoreWriter::changed() {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    schedule_.changed(SaveSchedule::Clock::now());
  }
  wake_.notify_all();
}

void QueueStoreWriter::restore(const std::function<void()>& restore, std::vector<std::string> from_instances) {
  {
    // Released before changed() takes the other mutex, and write_locked() likewise drops that one
    // before taking this, so neither waits for the other in a circle.
    std::lock_guard batch(batch_mutex_);
    restore();
    forget_.insert(forget_.end(), from_instances.begin(), from_instances.end());
  }
  changed();
}

void QueueStoreWriter::save_now_and_stop() {
  {
    std::unique_lock lock(mutex_);
    if (stop_) return;
    // Set before the wait below, which releases the mutex: from here changed() is ignored and the
    // loop starts no further write.
    stop_ = true;
    // A write under way would otherwise be followed by nothing of what came after it.
    written_.wait(lock, [&] { return !writing_; });
    if (schedule_.dirty()) write_locked(lock);
  }
  wake_.notify_all();
}

std::size_t QueueStoreWriter::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void QueueStoreWriter::loop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // The write waits for the later of the due time and the retry time. After a failure at second
    // 100 with a spacing of 10 s, a change due at 101 is written at 110. Every wake-up, even a
    // spurious one, works this out afresh.
    const std::optional<SaveSchedule::Clock::time_point> due = schedule_.due();
    if (!due) {
      wake_.wait(lock);
    } else if (const auto when = std::max(*due, retry_at_.value_or(*due)); SaveSchedule::Clock::now() < when) {
      wake_.wait_until(lock, when);
    } else {
      write_locked(lock);
    }
  }
}

void QueueStoreWriter::write_locked(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  // Changes from here on come after what this write takes: they make the next one.
  schedule_.wrote(SaveSchedule::Clock::now());
  lock.unlock();
  // Each chunk is taken with the instances to forget that came with it: a
  // restore's items and the removal of their old rows share the transaction.
  std::vector<std::string> taken_forget;
  const Expected<void> written = store_.write([&](std::vector<std::string>& forget) {
    std::lock_guard batch(batch_mutex_);
    forget.insert(forget.end(), forget_.begin(), forget_.end());
    taken_forget.insert(taken_forget.end(), forget_.begin(), forget_.end());
    forget_.clear();
    return queue_.take_changes(QueueStore::kChunk);
  });
  if (!written) {
    // The rolled-back changes had already been handed out, so the queue is told to offer
    // everything again, and the instances to forget go back on the list for the next try.
    queue_.forget_taken_changes();
    std::lock_guard batch(batch_mutex_);
    forget_.insert(forget_.end(), taken_forget.begin(), taken_forget.end());
  }
  // Said once, not once a second, until a write succeeds again.
  if (!written && !said_failure_ && say_) say_(written.error());
  said_failure_ = !written;
  lock.lock();
  writing_ = false;
  ++writes_;
  // What was taken is written again whole, after the spacing.
  if (written) {
    retry_at_.reset();
  } else {
    retry_at_ = SaveSchedule::Clock::now() + retry_spacing_;
    // The schedule was marked as written before the try, so it has to be marked changed again or
    // nothing would bring on the retry.
    if (!stop_) schedule_.changed(SaveSchedule::Clock::now());
  }
  written_.notify_all();
}

}  // namespace qev
