/*
 * Keeps guest messages in a SQLite file: a journal table of entries whose ids rise with arrival,
 * and a retired table of keys whose entries have left. Every call prepares its statement, runs it
 * and finalizes it through Stmt. Any SQLite failure becomes a JournalError carrying the file name
 * and SQLite's message. Remove moves an entry's key into retired atomically, Retired and Forget
 * then drain that table, and After lets the owner walk entries in id order.
 */
#include "services/message_journal.h"

#include <sqlite3.h>

#include <memory>

namespace dinerva {
namespace {

// Lets unique_ptr finalize a prepared statement on every path out of a call, including the throws
// of Fail.
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

}  // namespace

MessageJournal::MessageJournal(const std::filesystem::path& file) : file_(file.string()) {
  if (sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    Fail("open");
  }
  // Waits up to 5000 ms for a lock held by another connection to the file instead of failing at
  // once with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=NORMAL");
  // AUTOINCREMENT stops SQLite from reusing the id of a removed newest entry, so ids keep rising
  // with arrival across removals and restarts.
  Exec(
      "CREATE TABLE IF NOT EXISTS journal (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "key TEXT NOT NULL, kind INTEGER NOT NULL, payload BLOB NOT NULL)");
  // The key is the primary key, so a key is retired at most once.
  Exec("CREATE TABLE IF NOT EXISTS retired (key TEXT PRIMARY KEY)");
}

MessageJournal::~MessageJournal() { sqlite3_close(db_); }

void MessageJournal::Fail(std::string_view what) {
  // db_ is null only when open could not allocate a handle, and SQLite then has no message to
  // give.
  const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
  throw JournalError("Message journal " + file_ + ": " + std::string(what) + ": " + message);
}

void MessageJournal::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw JournalError("Message journal " + file_ + ": " + sql + ": " + message);
  }
}

MessageJournal::Entry MessageJournal::Append(std::string_view key, int kind,
                                             std::string_view payload) {
  Entry e;
  e.key.assign(key);
  e.kind = kind;
  e.payload.assign(payload);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT INTO journal(key, kind, payload) VALUES(?, ?, ?)", -1, &raw,
                         nullptr) != SQLITE_OK) {
    Fail("prepare append");
  }
  Stmt stmt(raw);
  // SQLITE_STATIC needs the bytes to stay unchanged until the step; they belong to e, which
  // outlives the statement.
  sqlite3_bind_text(raw, 1, e.key.data(), static_cast<int>(e.key.size()), SQLITE_STATIC);
  sqlite3_bind_int(raw, 2, kind);
  sqlite3_bind_blob(raw, 3, e.payload.data(), static_cast<int>(e.payload.size()), SQLITE_STATIC);
  if (sqlite3_step(raw) != SQLITE_DONE) Fail("append");
  e.id = sqlite3_last_insert_rowid(db_);
  return e;
}

std::vector<MessageJournal::Entry> MessageJournal::After(int64_t after_id, size_t limit) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT id, key, kind, payload FROM journal WHERE id > ? ORDER BY id "
                         "LIMIT ?",
                         -1, &raw, nullptr) != SQLITE_OK) {
    Fail("prepare read");
  }
  Stmt stmt(raw);
  sqlite3_bind_int64(raw, 1, after_id);
  sqlite3_bind_int64(raw, 2, static_cast<sqlite3_int64>(limit));
  std::vector<Entry> out;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    Entry e;
    e.id = sqlite3_column_int64(raw, 0);
    const auto* key = sqlite3_column_text(raw, 1);
    e.key.assign(key != nullptr ? reinterpret_cast<const char*>(key) : "");
    e.kind = sqlite3_column_int(raw, 2);
    const void* blob = sqlite3_column_blob(raw, 3);
    const int size = sqlite3_column_bytes(raw, 3);
    // sqlite3_column_blob gives null for an empty blob, which leaves the payload empty.
    if (blob != nullptr)
      e.payload.assign(static_cast<const char*>(blob), static_cast<size_t>(size));
    out.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) Fail("read");
  return out;
}

void MessageJournal::Remove(int64_t id) {
  // BEGIN IMMEDIATE takes the write lock before any statement, so the retire and the delete commit
  // together or not at all: either the entry is still here or its key is retired.
  Exec("BEGIN IMMEDIATE");
  try {
    sqlite3_stmt* raw = nullptr;
    // OR IGNORE tolerates a key that is already retired. For an id that is gone, both statements
    // touch no row, so Remove does nothing.
    if (sqlite3_prepare_v2(
            db_, "INSERT OR IGNORE INTO retired(key) SELECT key FROM journal WHERE id = ?", -1,
            &raw, nullptr) != SQLITE_OK) {
      Fail("prepare remove");
    }
    Stmt retire(raw);
    sqlite3_bind_int64(raw, 1, id);
    if (sqlite3_step(raw) != SQLITE_DONE) Fail("remove");
    if (sqlite3_prepare_v2(db_, "DELETE FROM journal WHERE id = ?", -1, &raw, nullptr) !=
        SQLITE_OK) {
      Fail("prepare remove");
    }
    Stmt remove(raw);
    sqlite3_bind_int64(raw, 1, id);
    if (sqlite3_step(raw) != SQLITE_DONE) Fail("remove");
    Exec("COMMIT");
  } catch (const JournalError&) {
    // The rollback's own result is ignored, so the first error is the one rethrown.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::vector<std::string> MessageJournal::Retired(size_t limit) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT key FROM retired LIMIT ?", -1, &raw, nullptr) != SQLITE_OK) {
    Fail("prepare retired");
  }
  Stmt stmt(raw);
  sqlite3_bind_int64(raw, 1, static_cast<sqlite3_int64>(limit));
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto* key = sqlite3_column_text(raw, 0);
    out.emplace_back(key != nullptr ? reinterpret_cast<const char*>(key) : "");
  }
  if (rc != SQLITE_DONE) Fail("retired");
  return out;
}

void MessageJournal::Forget(const std::vector<std::string>& keys) {
  // Returns before opening a transaction, so an empty batch costs nothing.
  if (keys.empty()) return;
  Exec("BEGIN IMMEDIATE");
  try {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM retired WHERE key = ?", -1, &raw, nullptr) !=
        SQLITE_OK) {
      Fail("prepare forget");
    }
    Stmt stmt(raw);
    for (const std::string& key : keys) {
      // Resetting lets one prepared statement run once per key.
      sqlite3_reset(raw);
      sqlite3_bind_text(raw, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      if (sqlite3_step(raw) != SQLITE_DONE) Fail("forget");
    }
    Exec("COMMIT");
  } catch (const JournalError&) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

size_t MessageJournal::Count() {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM journal", -1, &raw, nullptr) != SQLITE_OK) {
    Fail("prepare count");
  }
  Stmt stmt(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) Fail("count");
  return static_cast<size_t>(sqlite3_column_int64(raw, 0));
}

}  // namespace dinerva
