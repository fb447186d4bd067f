/*
 * Wraps the SQLite C calls behind exceptions. TSQLiteDatabase opens the file with a busy timeout
 * and prepares each statement through PrepareOrRaise. It either runs the statement at once or
 * hands it to a TSQLiteTable (Query) or a TSQLiteStatement (Prepare), which then own and finalize
 * it. Each failure in these classes goes through the database's RaiseError, which reads the
 * connection's latest error code and message, so each caller raises before another SQLite call can
 * replace them. Result-code texts come from a table indexed by the primary code.
 */
#include "services/sqlite_wrap.h"

#include <sqlite3.h>

#include "common/strings.h"

namespace dinerva {
namespace {

// Texts of the primary result codes 0..26, in code order.
constexpr const char* kCodeTexts[] = {
    "Successful result",
    "SQL error or missing database",
    "An internal logic error in SQLite",
    "Access permission denied",
    "Callback routine requested an abort",
    "The database file is locked",
    "A table in the database is locked",
    "A malloc() failed",
    "Attempt to write a readonly database",
    "Operation terminated by sqlite3_interrupt()",
    "Some kind of disk I/O error occurred",
    "The database disk image is malformed",
    "(Internal Only) Table or record not found",
    "Insertion failed because database is full",
    "Unable to open the database file",
    "Database lock protocol error",
    "Database is empty",
    "The database schema changed",
    "Too much data for one row of a table",
    "Abort due to contraint violation",
    "Data type mismatch",
    "Library used incorrectly",
    "Uses OS features not supported on host",
    "Authorization denied",
    "Auxiliary database format error",
    "2nd parameter to sqlite3_bind out of range",
    "File opened that is not a database file",
};

// Prefers the text with bound values written in as literals, which SQLite allocates and this
// function frees after copying; when SQLite cannot build it, the plain statement text is used, or
// an empty string.
std::string ExpandedText(sqlite3_stmt* stmt) {
  char* expanded = sqlite3_expanded_sql(stmt);
  if (expanded == nullptr) {
    const char* plain = sqlite3_sql(stmt);
    return plain ? plain : "";
  }
  std::string text(expanded);
  sqlite3_free(expanded);
  return text;
}

}  // namespace

// Codes 0..26 index the table (5 gives "The database file is locked"); 100 and 101 are the two
// stepping results; any other number, negative or extended, gets the unknown-code text with that
// number.
std::string SQLiteErrorCodeText(int code) {
  if (code >= 0 && code < static_cast<int>(std::size(kCodeTexts))) return kCodeTexts[code];
  if (code == SQLITE_ROW) return "sqlite3_step() has another row ready";
  if (code == SQLITE_DONE) return "sqlite3_step() has finished executing";
  return "Unknown SQLite Error Code \"" + std::to_string(code) + "\"";
}

// Each quote is doubled, so O'Brien becomes 'O''Brien'; the reserve covers the two enclosing
// quotes.
std::string QuotedSql(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

void InitializeSQLiteLibrary() {
  const int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) {
    throw ESQLiteException("Failed to initialise SQLite: " + SQLiteErrorCodeText(rc));
  }
}

bool ShutdownSQLiteLibrary() { return sqlite3_shutdown() == SQLITE_OK; }

// ---- TSQLiteDatabase

TSQLiteDatabase::~TSQLiteDatabase() { Close(); }

void TSQLiteDatabase::Close() {
  // sqlite3_close_v2 closes once the last statement is finalized; every statement is
  // owned by an object that finalizes it, so none is leaked.
  if (db_) sqlite3_close_v2(db_);
  // Cleared in every case, so Close and the destructor may both run.
  db_ = nullptr;
}

void TSQLiteDatabase::Open(const std::filesystem::path& file, int busy_timeout_ms) {
  Close();
  sqlite3* db = nullptr;
  // File names are bytes on this system, already in the encoding SQLite expects.
  const int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can return a connection even on failure; its message is read before that
    // connection is closed.
    const std::string message = db ? sqlite3_errmsg(db) : "Unknown error";
    if (db) sqlite3_close_v2(db);
    throw ESQLiteException("Failed to open database \"" + file.string() + "\" : " + message);
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  // Stored only after success, so a failed Open leaves the object closed.
  db_ = db;
}

void TSQLiteDatabase::RequireOpen() const {
  if (!db_) throw ESQLiteException("Database is not open");
}

void TSQLiteDatabase::RaiseError(std::string_view heading, std::string_view sql) const {
  // Code 0, on a closed object or after a successful call, reduces the message to the heading
  // alone.
  const int code = db_ ? sqlite3_errcode(db_) : 0;
  std::string message(heading);
  if (code != 0) {
    message += ".\r\nError [" + std::to_string(code) + "]: " + SQLiteErrorCodeText(code) +
               ".\r\n\"" + std::string(sql) + "\": " + sqlite3_errmsg(db_);
  }
  throw ESQLiteException(message);
}

sqlite3_stmt* TSQLiteDatabase::PrepareOrRaise(std::string_view sql) {
  RequireOpen();
  sqlite3_stmt* stmt = nullptr;
  // Passing the byte length means the view need not be zero-terminated; only the first statement
  // in the text is prepared.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    RaiseError("Error executing SQL", sql);
  }
  // Preparing succeeds without a statement when the text is empty or holds only blanks and
  // comments.
  if (stmt == nullptr) RaiseError("Could not prepare SQL statement", sql);
  return stmt;
}

void TSQLiteDatabase::Execute(std::string_view sql) {
  sqlite3_stmt* stmt = PrepareOrRaise(sql);
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) {
    sqlite3_reset(stmt);
    // The message is read before finalizing, which would clear it.
    try {
      RaiseError("Error executing SQL statement", sql);
    } catch (...) {
      sqlite3_finalize(stmt);
      throw;
    }
  }
  sqlite3_finalize(stmt);
}

std::unique_ptr<TSQLiteTable> TSQLiteDatabase::Query(std::string_view sql) {
  sqlite3_stmt* stmt = PrepareOrRaise(sql);
  // new rather than std::make_unique, because the constructor is private and open only to this
  // friend class.
  std::unique_ptr<TSQLiteTable> table(new TSQLiteTable(*this, std::string(sql), stmt));
  table->Next();
  return table;
}

TSQLiteStatement TSQLiteDatabase::Prepare(std::string_view sql) {
  return TSQLiteStatement(*this, PrepareOrRaise(sql));
}

bool TSQLiteDatabase::InTransaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

int64_t TSQLiteDatabase::Changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

// ---- TSQLiteTable

TSQLiteTable::TSQLiteTable(TSQLiteDatabase& db, std::string sql, sqlite3_stmt* stmt)
    : db_(db), sql_(std::move(sql)), stmt_(stmt) {
  // Upper-cased once here so ColumnIndex needs no case folding per call; a missing name becomes an
  // empty string so positions still match the columns.
  column_count_ = sqlite3_column_count(stmt_);
  column_names_.reserve(static_cast<size_t>(column_count_));
  for (int i = 0; i < column_count_; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    column_names_.push_back(AsciiUpper(name ? name : ""));
  }
}

TSQLiteTable::~TSQLiteTable() { sqlite3_finalize(stmt_); }

bool TSQLiteTable::Next() {
  // Set before stepping, so a finished or failed step leaves the table at its end.
  at_end_ = true;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    at_end_ = false;
    ++rows_fetched_;
  } else if (rc != SQLITE_DONE) {
    sqlite3_reset(stmt_);
    db_.RaiseError("Could not retrieve data", sql_);
  }
  return !at_end_;
}

int64_t TSQLiteTable::ColumnAsInt64(int column) const {
  if (at_end_) return 0;
  return sqlite3_column_int64(stmt_, column);
}

std::string TSQLiteTable::ColumnAsText(std::string_view name) const {
  const int i = ColumnIndex(name);
  if (at_end_) return std::string();
  // Null for a NULL value; the byte count is read after the text, so both describe the converted
  // bytes and embedded zero bytes survive.
  const unsigned char* text = sqlite3_column_text(stmt_, i);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

int TSQLiteTable::ColumnIndex(std::string_view name) const {
  if (column_names_.empty()) {
    throw ESQLiteException("Field " + std::string(name) + " Not found. Empty dataset");
  }
  // Linear search: with duplicate names the first column wins.
  const std::string upper = AsciiUpper(name);
  for (size_t i = 0; i < column_names_.size(); ++i) {
    if (column_names_[i] == upper) return static_cast<int>(i);
  }
  throw ESQLiteException("Field not found in dataset: " + std::string(name));
}

// ---- TSQLiteStatement

TSQLiteStatement::TSQLiteStatement(TSQLiteStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_) {
  // The moved-from object holds null, so its destructor's finalize does nothing.
  other.stmt_ = nullptr;
}

TSQLiteStatement::~TSQLiteStatement() { sqlite3_finalize(stmt_); }

void TSQLiteStatement::Bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    db_.RaiseError("Could not bind SQL parameter", ExpandedSql());
  }
}

void TSQLiteStatement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end once Bind
  // returns.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    db_.RaiseError("Could not bind SQL parameter", ExpandedSql());
  }
}

void TSQLiteStatement::Execute() {
  const int rc = sqlite3_step(stmt_);
  if (rc != SQLITE_DONE) {
    const std::string sql = ExpandedSql();
    sqlite3_reset(stmt_);
    db_.RaiseError("Error executing SQL statement", sql);
  }
  // sqlite3_reset keeps the bindings, so the same values run again unless rebound.
  sqlite3_reset(stmt_);
}

std::string TSQLiteStatement::ExpandedSql() const { return ExpandedText(stmt_); }

}  // namespace dinerva
