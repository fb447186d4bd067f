/*
 * Wraps the ODBC C API for the messages database. An OdbcConnection owns an environment handle and
 * a connection handle, and an OdbcStatement prepared on it binds parameters, executes and reads
 * columns. Every failing call goes through Check, which reads up to five diagnostic records, masks
 * passwords in them and throws OdbcError with the first SQLSTATE. On this side text is cp1251; the
 * driver gets UTF-8 or UTF-16, as the connection's characters_as_utf8 chooses. Bound parameter
 * buffers stay at fixed addresses for as long as the statement holds them.
 */
#include "services/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/codepage.h"
#include "common/strings.h"

namespace dinerva {
namespace {

// The diagnostics of `handle` as "SQLSTATE: text; ..." with passwords masked, and the
// first record's SQLSTATE.
std::pair<std::string, std::string> Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string text;
  std::string first_state;
  // At most five records are read. A null handle gives none, so the text falls back to the generic
  // message below.
  for (SQLSMALLINT i = 1; i <= 5 && handle != nullptr; ++i) {
    // A SQLSTATE is five characters plus the terminator.
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN rc =
        SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length);
    if (!SQL_SUCCEEDED(rc)) break;
    const std::string s(reinterpret_cast<const char*>(state));
    if (first_state.empty()) first_state = s;
    if (!text.empty()) text += "; ";
    text += s + ": " + reinterpret_cast<const char*>(message);
  }
  if (text.empty()) text = "unknown ODBC error";
  // Masking covers every record's text, so any PWD=, PSWD= or PASSWORD= attribute that a driver
  // message contains reaches the caller as ***.
  return {MaskPasswords(text), first_state};
}

void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, std::string_view what) {
  // SQL_SUCCEEDED also accepts SQL_SUCCESS_WITH_INFO, so warnings do not throw.
  if (SQL_SUCCEEDED(rc)) return;
  auto [text, state] = Diagnostics(type, handle);
  throw OdbcError(std::string(what) + ": " + text, state);
}

// A value needs braces when it has a leading or trailing blank or any of ; { } =. An empty value
// stays unbraced.
bool NeedsBraces(std::string_view v) {
  if (v.empty()) return false;
  if (v.front() == ' ' || v.back() == ' ') return true;
  return v.find_first_of(";{}=") != std::string_view::npos;
}

std::string Attribute(std::string_view name, std::string_view value) {
  std::string out(name);
  out += '=';
  if (NeedsBraces(value)) {
    out += '{';
    // Inside braces each } is doubled, so the password a}b is written as PWD={a}}b};.
    for (char c : value) {
      out += c;
      if (c == '}') out += '}';
    }
    out += '}';
  } else {
    out += value;
  }
  out += ';';
  return out;
}

}  // namespace

std::string OdbcConnectionString(std::string_view dsn, std::string_view user,
                                 std::string_view password) {
  // Every attribute ends in ;, e.g. dsn Msgs, user u and password "p w;" give
  // DSN=Msgs;UID=u;PWD={p w;};.
  return Attribute("DSN", dsn) + Attribute("UID", user) + Attribute("PWD", password);
}

std::string MaskPasswords(std::string_view text) {
  std::string out;
  size_t i = 0;
  // Matching runs on a lowercased copy, so PWD= and Pwd= are found alike. Output is copied from
  // the original text at the same offsets, since ASCII lowering keeps the length.
  const std::string lower = AsciiLower(text);
  while (i < text.size()) {
    size_t best = std::string::npos;
    size_t name_len = 0;
    // Of the three names, the one found earliest from i wins. A name preceded by a letter or
    // digit, as in xpwd=, is skipped as part of a longer word.
    for (std::string_view name : {"pwd=", "pswd=", "password="}) {
      size_t at = lower.find(name, i);
      // Only a whole attribute name: at the start or after a separator.
      while (at != std::string::npos && at > 0 &&
             std::isalnum(static_cast<unsigned char>(lower[at - 1]))) {
        at = lower.find(name, at + 1);
      }
      // npos is the largest value, so a name that is not found never wins.
      if (at < best) {
        best = at;
        name_len = name.size();
      }
    }
    if (best == std::string::npos) {
      out.append(text.substr(i));
      break;
    }
    // The attribute name is kept; only its value becomes ***.
    const size_t value = best + name_len;
    out.append(text.substr(i, value - i));
    size_t end = value;
    // e.g. PWD={a;b}}};UID=u becomes PWD=***;UID=u: the doubled }} is skipped and the next } ends
    // the value.
    if (end < text.size() && text[end] == '{') {
      // A braced value ends at a "}" not doubled.
      ++end;
      while (end < text.size()) {
        if (text[end] == '}') {
          if (end + 1 < text.size() && text[end + 1] == '}') {
            end += 2;
            continue;
          }
          ++end;
          break;
        }
        ++end;
      }
    } else {
      // An unbraced value may hold blanks: it ends only at ";" or the end of the line.
      while (end < text.size() && text[end] != ';' && text[end] != '\n' && text[end] != '\r') {
        ++end;
      }
    }
    out += "***";
    // Scanning resumes after the value, so the ; that follows it is kept.
    i = end;
  }
  return out;
}

OdbcConnection::OdbcConnection() {
  SQLHENV env = nullptr;
  // Without an environment handle there are no diagnostics to read, hence the empty SQLSTATE.
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    throw OdbcError("SQLAllocHandle(ENV) failed", "");
  }
  env_ = env;
  // The ODBC 3 version must be declared on the environment before any connection handle is
  // allocated from it.
  Check(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
        SQL_HANDLE_ENV, env, "SQLSetEnvAttr");
}

OdbcConnection::~OdbcConnection() {
  Disconnect();
  if (env_ != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

void OdbcConnection::Connect(const std::string& connection_string, int login_timeout_s) {
  // Any earlier connection is closed first, so Connect also serves as a reconnect on the same
  // object.
  Disconnect();
  SQLHDBC dbc = nullptr;
  Check(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc), SQL_HANDLE_ENV, env_, "SQLAllocHandle(DBC)");
  dbc_ = dbc;
  // Zero or less leaves the driver's default login wait. The result is not checked, so a driver
  // that refuses the attribute still connects.
  if (login_timeout_s > 0) {
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(login_timeout_s)), 0);
  }
  SQLCHAR out[1024];
  SQLSMALLINT out_len = 0;
  // SQLDriverConnect and SQLPrepare take non-const buffers, hence the copies.
  std::string in = connection_string;
  // NOPROMPT makes a missing or wrong attribute fail instead of opening a login dialog.
  const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()),
                                        static_cast<SQLSMALLINT>(in.size()), out, sizeof out,
                                        &out_len, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    // Diagnostics live on the handle, so they are read before it is freed. dbc_ is cleared so that
    // Disconnect has nothing left to free.
    auto [text, state] = Diagnostics(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    dbc_ = nullptr;
    throw OdbcError(text, state);
  }
  connected_ = true;
}

void OdbcConnection::Disconnect() {
  if (dbc_ == nullptr) return;
  // SQLDisconnect runs only after a successful connect; a handle that never connected is just
  // freed.
  if (connected_) SQLDisconnect(dbc_);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  dbc_ = nullptr;
  connected_ = false;
}

std::string OdbcConnection::DbmsName() {
  SQLCHAR name[256] = {};
  SQLSMALLINT len = 0;
  Check(SQLGetInfo(dbc_, SQL_DBMS_NAME, name, sizeof name, &len), SQL_HANDLE_DBC, dbc_,
        "SQLGetInfo(SQL_DBMS_NAME)");
  return reinterpret_cast<const char*>(name);
}

void OdbcConnection::SetAutoCommit(bool on) {
  Check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(
                              static_cast<SQLULEN>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)),
                          0),
        SQL_HANDLE_DBC, dbc_, "SQLSetConnectAttr(AUTOCOMMIT)");
}

void OdbcConnection::Commit() {
  Check(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT), SQL_HANDLE_DBC, dbc_, "Commit");
}

void OdbcConnection::Rollback() {
  // The result is ignored, and without a handle nothing happens, so it can run on cleanup paths.
  if (dbc_ != nullptr) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
}

// A missing handle or a failed connect counts as dead. Otherwise the driver's
// SQL_ATTR_CONNECTION_DEAD decides, and a driver that cannot answer is reported alive.
bool OdbcConnection::IsDead() {
  if (dbc_ == nullptr || !connected_) return true;
  SQLUINTEGER dead = SQL_CD_FALSE;
  const SQLRETURN rc = SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
}

void OdbcConnection::Execute(const std::string& sql) {
  OdbcStatement stmt(*this, sql);
  stmt.Execute();
}

// Holds one parameter's value and length indicator. SQLBindParameter keeps pointers to both until
// execution, so each Param lives behind its own unique_ptr, whose target does not move when
// params_ grows.
struct OdbcStatement::Param {
  SQLSMALLINT c_type = SQL_C_CHAR;
  SQLSMALLINT sql_type = SQL_VARCHAR;
  SQLULEN column_size = 1;
  SQLSMALLINT digits = 0;
  SQLLEN indicator = 0;
  int32_t int_value = 0;
  SQL_TIMESTAMP_STRUCT ts{};
  SQL_DATE_STRUCT date{};
  std::string text;  // bytes, or UTF-16 code units for SQL_C_WCHAR
};

OdbcStatement::OdbcStatement(OdbcConnection& conn, const std::string& sql)
    : characters_as_utf8_(conn.characters_as_utf8()) {
  SQLHSTMT stmt = nullptr;
  Check(SQLAllocHandle(SQL_HANDLE_STMT, conn.handle(), &stmt), SQL_HANDLE_DBC, conn.handle(),
        "SQLAllocHandle(STMT)");
  stmt_ = stmt;
  std::string text = sql;
  Check(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(text.data()),
                   static_cast<SQLINTEGER>(text.size())),
        SQL_HANDLE_STMT, stmt, "SQLPrepare");
}

OdbcStatement::~OdbcStatement() {
  if (stmt_ != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
}

void OdbcStatement::BindParam(int index, Param p) {
  if (index < 1) throw OdbcError("parameter index below 1", "");
  // Indexes start at 1. params_ grows to the highest index bound, leaving null slots for indexes
  // not bound.
  if (params_.size() < static_cast<size_t>(index)) params_.resize(static_cast<size_t>(index));
  auto& slot = params_[static_cast<size_t>(index - 1)];
  slot = std::make_unique<Param>(std::move(p));
  Param& q = *slot;
  SQLPOINTER value = nullptr;
  SQLLEN buffer_len = 0;
  // Fixed-size C types need no buffer length; text and wide text give the byte length of text.
  switch (q.c_type) {
    case SQL_C_SLONG:
      value = &q.int_value;
      break;
    case SQL_C_TYPE_TIMESTAMP:
      value = &q.ts;
      buffer_len = sizeof q.ts;
      break;
    case SQL_C_TYPE_DATE:
      value = &q.date;
      buffer_len = sizeof q.date;
      break;
    default:
      value = q.text.data();
      buffer_len = static_cast<SQLLEN>(q.text.size());
      break;
  }
  Check(SQLBindParameter(stmt_, static_cast<SQLUSMALLINT>(index), SQL_PARAM_INPUT, q.c_type,
                         q.sql_type, q.column_size, q.digits, value, buffer_len, &q.indicator),
        SQL_HANDLE_STMT, stmt_, "SQLBindParameter");
}

void OdbcStatement::BindInt(int index, int32_t value) {
  Param p;
  p.c_type = SQL_C_SLONG;
  p.sql_type = SQL_INTEGER;
  p.column_size = 10;
  p.int_value = value;
  BindParam(index, std::move(p));
}

void OdbcStatement::BindText(int index, std::string_view value) {
  Param p;
  p.c_type = SQL_C_CHAR;
  p.text.assign(value);
  // Text over 4000 bytes is bound as a long type. column_size is at least 1 even for empty text,
  // and the indicator gives the exact byte count.
  p.sql_type = p.text.size() > 4000 ? SQL_LONGVARCHAR : SQL_VARCHAR;
  p.column_size = std::max<SQLULEN>(1, p.text.size());
  p.indicator = static_cast<SQLLEN>(p.text.size());
  BindParam(index, std::move(p));
}

void OdbcStatement::BindCharacters(int index, std::string_view cp1251) {
  if (characters_as_utf8_) {
    BindText(index, Cp1251ToUtf8(cp1251));
    return;
  }
  const std::u16string units = Cp1251ToUtf16(cp1251);
  Param p;
  p.c_type = SQL_C_WCHAR;
  // e.g. three cp1251 letters give 3 UTF-16 units: column_size 3, and 6 bytes in text and in the
  // indicator.
  p.text.assign(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t));
  p.sql_type = units.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
  p.column_size = std::max<SQLULEN>(1, units.size());
  p.indicator = static_cast<SQLLEN>(p.text.size());
  BindParam(index, std::move(p));
}

void OdbcStatement::BindDateTime(int index, const DateTime& v) {
  Param p;
  p.c_type = SQL_C_TYPE_TIMESTAMP;
  p.sql_type = SQL_TYPE_TIMESTAMP;
  // 23 is the length of yyyy-mm-dd hh:mm:ss.fff, and 3 fractional digits carry the milliseconds.
  p.column_size = 23;
  p.digits = 3;
  p.ts.year = static_cast<SQLSMALLINT>(v.year);
  p.ts.month = static_cast<SQLUSMALLINT>(v.month);
  p.ts.day = static_cast<SQLUSMALLINT>(v.day);
  p.ts.hour = static_cast<SQLUSMALLINT>(v.hour);
  p.ts.minute = static_cast<SQLUSMALLINT>(v.minute);
  p.ts.second = static_cast<SQLUSMALLINT>(v.second);
  // The fraction is in nanoseconds: 250 ms becomes 250000000.
  p.ts.fraction = static_cast<SQLUINTEGER>(v.millisecond) * 1000000u;
  p.indicator = sizeof p.ts;
  BindParam(index, std::move(p));
}

void OdbcStatement::BindDate(int index, const DateTime& v) {
  Param p;
  p.c_type = SQL_C_TYPE_DATE;
  p.sql_type = SQL_TYPE_DATE;
  p.column_size = 10;
  p.date.year = static_cast<SQLSMALLINT>(v.year);
  p.date.month = static_cast<SQLUSMALLINT>(v.month);
  p.date.day = static_cast<SQLUSMALLINT>(v.day);
  p.indicator = sizeof p.date;
  BindParam(index, std::move(p));
}

void OdbcStatement::BindNull(int index) {
  Param p;
  // Only the indicator matters for NULL; the type stays the default VARCHAR with an empty buffer.
  p.indicator = SQL_NULL_DATA;
  BindParam(index, std::move(p));
}

void OdbcStatement::SetQueryTimeout(int seconds) {
  // Negative seconds become 0. The result is not checked.
  SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT,
                 reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds < 0 ? 0 : seconds)), 0);
}

void OdbcStatement::Execute() {
  // Closing any open cursor first lets a prepared statement run again after its results were read
  // or abandoned.
  SQLFreeStmt(stmt_, SQL_CLOSE);
  const SQLRETURN rc = SQLExecute(stmt_);
  if (rc == SQL_NO_DATA) return;  // a searched UPDATE or DELETE that touched no row
  Check(rc, SQL_HANDLE_STMT, stmt_, "SQLExecute");
}

long OdbcStatement::RowCount() {
  SQLLEN n = -1;
  // Returns -1 when the driver cannot tell.
  if (!SQL_SUCCEEDED(SQLRowCount(stmt_, &n))) return -1;
  return static_cast<long>(n);
}

bool OdbcStatement::Fetch() {
  const SQLRETURN rc = SQLFetch(stmt_);
  // Returns false at the end of the result set.
  if (rc == SQL_NO_DATA) return false;
  Check(rc, SQL_HANDLE_STMT, stmt_, "SQLFetch");
  return true;
}

void OdbcStatement::CloseCursor() { SQLFreeStmt(stmt_, SQL_CLOSE); }

std::optional<int64_t> OdbcStatement::GetInt(int column) {
  SQLBIGINT v = 0;
  SQLLEN ind = 0;
  // Reads a 64-bit integer whatever the column's SQL type; NULL gives nullopt.
  Check(SQLGetData(stmt_, static_cast<SQLUSMALLINT>(column), SQL_C_SBIGINT, &v, sizeof v, &ind),
        SQL_HANDLE_STMT, stmt_, "SQLGetData");
  if (ind == SQL_NULL_DATA) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<std::string> OdbcStatement::GetText(int column) {
  SQLSMALLINT type = 0;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  SQLSMALLINT nullable = 0;
  // The name is not used. A short buffer is enough, since truncation returns
  // SQL_SUCCESS_WITH_INFO, which passes Check.
  SQLCHAR name[8];
  SQLSMALLINT name_len = 0;
  Check(SQLDescribeCol(stmt_, static_cast<SQLUSMALLINT>(column), name, sizeof name, &name_len,
                       &type, &size, &digits, &nullable),
        SQL_HANDLE_STMT, stmt_, "SQLDescribeCol");
  // Binary columns arrive as raw bytes with no terminator. Other columns arrive as characters that
  // the driver ends with a zero byte, which room leaves out.
  const bool binary = type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
  const SQLSMALLINT c_type = binary ? SQL_C_BINARY : SQL_C_CHAR;
  const size_t terminator = binary ? 0 : 1;
  std::string out;
  std::vector<char> buf(64 * 1024);
  // Long values arrive in pieces: e.g. 100000 characters with the 65536-byte buffer give 65535
  // with SQL_SUCCESS_WITH_INFO, then 34465 with SQL_SUCCESS.
  for (;;) {
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(column), c_type, buf.data(),
                                    static_cast<SQLLEN>(buf.size()), &ind);
    if (rc == SQL_NO_DATA) break;
    Check(rc, SQL_HANDLE_STMT, stmt_, "SQLGetData");
    if (ind == SQL_NULL_DATA) return std::nullopt;
    const size_t room = buf.size() - terminator;
    size_t got = room;
    // ind gives the bytes left before this call. SQL_NO_TOTAL or a value above room means the
    // buffer was filled.
    if (ind != SQL_NO_TOTAL && static_cast<size_t>(ind) <= room) got = static_cast<size_t>(ind);
    out.append(buf.data(), got);
    if (rc == SQL_SUCCESS) break;  // the last piece
  }
  return out;
}

std::optional<std::string> OdbcStatement::GetCharacters(int column) {
  if (characters_as_utf8_) {
    std::optional<std::string> text = GetText(column);
    if (text) *text = Utf8ToCp1251(*text);
    return text;
  }
  static_assert(sizeof(SQLWCHAR) == sizeof(char16_t),
                "the driver manager's wide characters are UTF-16");
  std::u16string out;
  std::vector<char16_t> buf(32 * 1024);
  const size_t bytes = buf.size() * sizeof(char16_t);
  for (;;) {
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(column), SQL_C_WCHAR,
                                    buf.data(), static_cast<SQLLEN>(bytes), &ind);
    if (rc == SQL_NO_DATA) break;
    Check(rc, SQL_HANDLE_STMT, stmt_, "SQLGetData");
    if (ind == SQL_NULL_DATA) return std::nullopt;
    const size_t room = bytes - sizeof(char16_t);  // the driver ends each piece with a zero
    size_t got = room;
    if (ind != SQL_NO_TOTAL && static_cast<size_t>(ind) <= room) got = static_cast<size_t>(ind);
    // ind counts bytes, so the byte count is divided into UTF-16 units.
    out.append(buf.data(), got / sizeof(char16_t));
    if (rc == SQL_SUCCESS) break;  // the last piece
  }
  return Utf16ToCp1251(out);
}

std::optional<DateTime> OdbcStatement::GetDateTime(int column) {
  SQL_TIMESTAMP_STRUCT ts{};
  SQLLEN ind = 0;
  Check(SQLGetData(stmt_, static_cast<SQLUSMALLINT>(column), SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts,
                   &ind),
        SQL_HANDLE_STMT, stmt_, "SQLGetData");
  if (ind == SQL_NULL_DATA) return std::nullopt;
  DateTime d;
  d.year = ts.year;
  d.month = ts.month;
  d.day = ts.day;
  d.hour = ts.hour;
  d.minute = ts.minute;
  d.second = ts.second;
  // Nanoseconds become whole milliseconds, truncating: 999999999 gives 999.
  d.millisecond = static_cast<int>(ts.fraction / 1000000u);
  return d;
}

int OdbcStatement::ColumnCount() {
  SQLSMALLINT n = 0;
  Check(SQLNumResultCols(stmt_, &n), SQL_HANDLE_STMT, stmt_, "SQLNumResultCols");
  return n;
}

// Compares labels without regard to ASCII case and returns the 1-based index of the first match,
// or 0 when none matches. Columns whose label cannot be read are skipped.
int OdbcStatement::ColumnIndex(std::string_view wanted) {
  const int n = ColumnCount();
  const std::string lw = AsciiLower(wanted);
  for (int i = 1; i <= n; ++i) {
    SQLCHAR name[256] = {};
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLColAttribute(stmt_, static_cast<SQLUSMALLINT>(i), SQL_DESC_LABEL, name,
                                       sizeof name, &len, nullptr))) {
      continue;
    }
    if (AsciiLower(reinterpret_cast<const char*>(name)) == lw) return i;
  }
  return 0;
}

}  // namespace dinerva
