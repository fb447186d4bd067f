// A thin object layer over the system SQLite 3 library: one connection object that runs
// statements and transaction commands, one result object that steps through the rows of a
// query, and a reusable statement with bound values for statements run many times. Every
// failure is raised as an ESQLiteException whose message is one text in a fixed form:
//
//   <heading>.\r\nError [<code>]: <code text>.\r\n"<sql>": <SQLite's own message>
//
// or the heading alone when the connection reports no error code. Nothing is logged here;
// the caller decides.
//
// Threads: the layer has no lock. A connection may be shared by threads only as far as
// SQLite's own threading mode allows (Debian builds it serialized); transactions belong to
// the connection, not to a thread, so callers that use transactions serialise themselves.
// Every statement and query result is finalized by its owner's destructor.
#ifndef DINERVA_SERVICES_SQLITE_WRAP_H_
#define DINERVA_SERVICES_SQLITE_WRAP_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace dinerva {

class ESQLiteException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of an SQLite result code as the error report writes it ("The database file is
// locked" for 5); an unknown code gives "Unknown SQLite Error Code \"<code>\"".
std::string SQLiteErrorCodeText(int code);

// `text` as an SQL string literal: in single quotes, inner single quotes doubled, so any
// byte sequence (a file name with "'" or "%") round-trips.
std::string QuotedSql(std::string_view text);

// Initialises the SQLite library once for the process (safe to call again, from any
// thread). Throws ESQLiteException when the library cannot start.
void InitializeSQLiteLibrary();

// Shuts the SQLite library down; called once at the end of the process, after every
// connection (the picture database, the message journal, SQLite data sources) is closed.
// False when SQLite reports a failure.
bool ShutdownSQLiteLibrary();

class TSQLiteTable;
class TSQLiteStatement;

// One open database connection.
class TSQLiteDatabase {
 public:
  TSQLiteDatabase() = default;
  ~TSQLiteDatabase();  // closes the connection
  TSQLiteDatabase(const TSQLiteDatabase&) = delete;
  TSQLiteDatabase& operator=(const TSQLiteDatabase&) = delete;

  // Opens `file`, creating it when absent; a relative name is taken from the working
  // directory. Throws "Failed to open database \"<file>\" : <SQLite's message>" (or
  // "Unknown error" when SQLite gave no connection to ask); the object stays closed then.
  // Lock waits of later statements are bounded by `busy_timeout_ms`.
  void Open(const std::filesystem::path& file, int busy_timeout_ms = 5000);
  bool IsOpen() const { return db_ != nullptr; }
  // Closes the connection (nothing when it is closed). Results and statements of this
  // connection must have been destroyed.
  void Close();

  // Runs one statement that returns no rows. Throws with the heading "Error executing SQL"
  // when it cannot be prepared, "Could not prepare SQL statement" when the text holds no
  // statement, "Error executing SQL statement" when stepping does not end at "done" (a
  // SELECT that returns a row included).
  void Execute(std::string_view sql);

  // Prepares a query and returns its result positioned on the first row (AtEnd() when
  // there is none). Throws as Execute does for preparing, and as TSQLiteTable::Next.
  std::unique_ptr<TSQLiteTable> Query(std::string_view sql);

  // Prepares a statement with "?" parameters to be bound and run many times. Throws as
  // Execute does for preparing.
  TSQLiteStatement Prepare(std::string_view sql);

  void BeginTransaction() { Execute("BEGIN"); }
  void Commit() { Execute("COMMIT"); }
  void Rollback() { Execute("ROLLBACK"); }
  // True when the connection is not in autocommit mode.
  bool InTransaction() const;
  // Rows inserted, updated or deleted by the last such statement (0 when closed).
  int64_t Changes() const;

 private:
  friend class TSQLiteTable;
  friend class TSQLiteStatement;
  // Prepares one statement; raises with the two preparing headings above.
  sqlite3_stmt* PrepareOrRaise(std::string_view sql);
  [[noreturn]] void RaiseError(std::string_view heading, std::string_view sql) const;
  void RequireOpen() const;

  sqlite3* db_ = nullptr;
};

// The result of one query: a statement stepped row by row, columns read by position or by
// name (names compare upper-cased).
class TSQLiteTable {
 public:
  ~TSQLiteTable();  // finalizes the statement
  TSQLiteTable(const TSQLiteTable&) = delete;
  TSQLiteTable& operator=(const TSQLiteTable&) = delete;

  // Steps to the next row; true when one is available. On an error the statement is reset,
  // the table stays at its end and ESQLiteException "Could not retrieve data" is raised.
  bool Next();
  bool AtEnd() const { return at_end_; }
  // Rows stepped onto so far; 0 after Query means the result is empty.
  int32_t RowsFetched() const { return rows_fetched_; }
  int32_t ColumnCount() const { return column_count_; }

  // The value at position `column` (from 0) as a 64-bit integer; null reads 0.
  int64_t ColumnAsInt64(int column) const;
  // The text of the named column, the bytes as SQLite holds them; null reads "".
  std::string ColumnAsText(std::string_view name) const;
  // The position of the column whose upper-cased name equals the upper-cased `name`.
  // Throws "Field not found in dataset: <name>", or "Field <name> Not found. Empty
  // dataset" when the result has no columns.
  int ColumnIndex(std::string_view name) const;

 private:
  friend class TSQLiteDatabase;
  TSQLiteTable(TSQLiteDatabase& db, std::string sql, sqlite3_stmt* stmt);

  TSQLiteDatabase& db_;
  const std::string sql_;
  sqlite3_stmt* stmt_;  // owned
  int32_t column_count_ = 0;
  std::vector<std::string> column_names_;  // upper-cased, in column order
  bool at_end_ = true;
  int32_t rows_fetched_ = 0;
};

// A prepared statement that returns no rows, run many times with values bound to its "?"
// parameters (from 1). Bound values travel apart from the SQL text, so no value can change
// what the statement does. Error reports show the statement with its values written in
// as literals, which is the text an unbound statement would have had.
class TSQLiteStatement {
 public:
  TSQLiteStatement(TSQLiteStatement&& other) noexcept;
  TSQLiteStatement& operator=(TSQLiteStatement&&) = delete;
  TSQLiteStatement(const TSQLiteStatement&) = delete;
  ~TSQLiteStatement();  // finalizes

  void Bind(int index, int64_t value);
  void Bind(int index, std::string_view text);
  // Steps once and resets, keeping the bindings. Throws "Error executing SQL statement"
  // unless the step ends at "done".
  void Execute();
  // The statement text with the current values written in as literals.
  std::string ExpandedSql() const;

 private:
  friend class TSQLiteDatabase;
  TSQLiteStatement(TSQLiteDatabase& db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  TSQLiteDatabase& db_;
  sqlite3_stmt* stmt_;  // owned
};

}  // namespace dinerva

#endif  // DINERVA_SERVICES_SQLITE_WRAP_H_
