// A thin RAII layer over unixODBC: one environment per connection, a connection opened by
// a connection string ("DSN=...;UID=...;PWD=..."), and statements with bound parameters
// and typed column reads. Values always travel as bound parameters, never inside SQL text.
//
// Errors: every failing ODBC call throws OdbcError, whose message names the operation and
// carries the driver's diagnostics (SQLSTATE and text) with any password masked.
//
// Threads: an OdbcConnection and its statements belong to one thread at a time; callers
// that share a connection serialise their use of it.
#ifndef DINERVA_SERVICES_ODBC_H_
#define DINERVA_SERVICES_ODBC_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace dinerva {

class OdbcError : public std::runtime_error {
 public:
  OdbcError(const std::string& message, std::string sqlstate)
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)) {}
  // The first diagnostic record's SQLSTATE ("08S01", "23505"...), empty when none.
  const std::string& sqlstate() const { return sqlstate_; }
  // True when the state says the connection itself failed (class 08).
  bool IsConnectionError() const { return sqlstate_.rfind("08", 0) == 0; }

 private:
  std::string sqlstate_;
};

// "DSN=<dsn>;UID=<user>;PWD=<password>;", each value braced when it holds a character
// that would otherwise end or change the attribute (";", "{", "}", "=", leading or trailing
// blanks), so a setting can never add attributes of its own.
std::string OdbcConnectionString(std::string_view dsn, std::string_view user,
                                 std::string_view password);

// `text` with the value of every PWD=, PSWD= and Password= attribute replaced by "***"
// (attribute names matched without regard to case; an unbraced value runs to ";" or the
// end of the line). For anything that is logged.
std::string MaskPasswords(std::string_view text);

class OdbcStatement;

class OdbcConnection {
 public:
  OdbcConnection();
  ~OdbcConnection();
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  // Connects without a prompt; `login_timeout_s` bounds the wait where the driver honours
  // it. Throws OdbcError (the message never holds the password).
  void Connect(const std::string& connection_string, int login_timeout_s);
  void Disconnect();
  bool connected() const { return connected_; }

  // The DBMS name the driver reports (SQL_DBMS_NAME), e.g. "PostgreSQL", "SQLite".
  std::string DbmsName();

  // Autocommit is on after Connect. With it off, Commit or Rollback end each transaction.
  void SetAutoCommit(bool on);
  void Commit();
  void Rollback();  // never throws

  // True when the driver says the connection is dead (SQL_ATTR_CONNECTION_DEAD); false
  // when it cannot tell.
  bool IsDead();

  // Runs a statement without parameters or results.
  void Execute(const std::string& sql);

  void* handle() { return dbc_; }

  // Texts bound and read as characters travel as UTF-16 by default; a driver that takes no
  // wide characters (the ANSI PostgreSQL driver, which talks UTF-8) gets them as UTF-8
  // bytes once this is set. Statements prepared afterwards follow it.
  void set_characters_as_utf8(bool on) { characters_as_utf8_ = on; }
  bool characters_as_utf8() const { return characters_as_utf8_; }

 private:
  void* env_ = nullptr;
  bool characters_as_utf8_ = false;
  void* dbc_ = nullptr;
  bool connected_ = false;
};

// One prepared statement. Parameters are bound by position (1-based) and copied, so the
// values need not outlive the call; columns are read by position (1-based) after Fetch.
class OdbcStatement {
 public:
  OdbcStatement(OdbcConnection& conn, const std::string& sql);
  ~OdbcStatement();
  OdbcStatement(const OdbcStatement&) = delete;
  OdbcStatement& operator=(const OdbcStatement&) = delete;

  void BindInt(int index, int32_t value);
  void BindText(int index, std::string_view value);  // bytes as they are (SQL_C_CHAR)
  // The characters of windows-1251 text, handed to the driver as UTF-16 (SQL_C_WCHAR), so
  // the database stores them in its own encoding whatever the client encoding is.
  void BindCharacters(int index, std::string_view cp1251);
  void BindDateTime(int index, const DateTime& value);
  void BindDate(int index, const DateTime& value);  // the date part only
  void BindNull(int index);

  // Bounds the wait of each Execute where the driver honours it (0: no bound).
  void SetQueryTimeout(int seconds);
  // Executes with the bound parameters; any open result set is closed first.
  void Execute();
  // Rows changed by the last Execute (-1 when unknown).
  long RowCount();
  // Moves to the next row; false at the end.
  bool Fetch();
  void CloseCursor();

  // Column values of the current row; nullopt for NULL.
  std::optional<int64_t> GetInt(int column);
  std::optional<std::string> GetText(int column);  // also binary columns, byte for byte
  // A text column read as characters (SQL_C_WCHAR) and returned in windows-1251; a
  // character the code page lacks becomes "?".
  std::optional<std::string> GetCharacters(int column);
  std::optional<DateTime> GetDateTime(int column);
  int ColumnCount();
  // Column number of `name` (without regard to case), 0 when absent.
  int ColumnIndex(std::string_view name);

 private:
  struct Param;
  void BindParam(int index, Param p);

  void* stmt_ = nullptr;
  bool characters_as_utf8_ = false;             // the connection's choice when this was prepared
  std::vector<std::unique_ptr<Param>> params_;  // stable addresses for the driver
};

}  // namespace dinerva

#endif  // DINERVA_SERVICES_ODBC_H_
