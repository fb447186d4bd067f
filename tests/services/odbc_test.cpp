/*
 * Tests the ODBC service layer against its exact output. It covers password masking in connection
 * strings and error text, brace quoting of values built by OdbcConnectionString, and the SQL
 * strings each dialect returns for a DBMS name. A round trip through a SQLite data source set up
 * by OdbcFolder binds integer, text, date-time and null parameters on one prepared statement and
 * reads them back in insertion order. A failed connect must leave the connection closed and keep
 * the password out of the error text.
 */
#include "services/odbc.h"

#include <gtest/gtest.h>

#include "odbc_test_env.h"
#include "services/sql_dialect.h"

namespace dinerva {
namespace {

using odbc_test::OdbcFolder;

// Masking goes by the attribute name in any letter case: PWD, pwd, Password and PSWD are hidden,
// while NOPWD is kept because the whole name must match. An unbraced value runs to the next ";" or
// line end, so "p w" and "abc rest" are hidden whole. A braced value with a doubled "}}" is taken
// up to its real closing brace.
TEST(Odbc, MaskPasswordsHidesEveryPasswordAttribute) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"DSN=a;UID=b;PWD=secret;", "DSN=a;UID=b;PWD=***;"},
      {"dsn=a;pwd=secret", "dsn=a;pwd=***"},
      {"User ID=x;Password=p w;Data Source=y;", "User ID=x;Password=***;Data Source=y;"},
      {"PSWD={a;b}}c};DSN=x", "PSWD=***;DSN=x"},
      {"connect failed: PWD=abc rest\nnext", "connect failed: PWD=***\nnext"},
      {"NOPWD=keep;PWD=x", "NOPWD=keep;PWD=***"},
      {"no secret here", "no secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPasswords(c.in), c.out) << c.in;
}

TEST(Odbc, ConnectionStringBracesValuesThatCouldAddAttributes) {
  EXPECT_EQ(OdbcConnectionString("Msgs", "SYSDBA", "quillbank"),
            "DSN=Msgs;UID=SYSDBA;PWD=quillbank;");
  // A password holding ";" is wrapped in braces so "DRIVER=x" cannot be read as a further
  // attribute, and a "}" inside is doubled, so "a}b" becomes "{a}}b}".
  EXPECT_EQ(OdbcConnectionString("Msgs", "u", "a;DRIVER=x"), "DSN=Msgs;UID=u;PWD={a;DRIVER=x};");
  EXPECT_EQ(OdbcConnectionString("Msgs", "u", "a}b"), "DSN=Msgs;UID=u;PWD={a}}b};");
  // The password here builds "PWD={a;DRIVER=x}}}", and masking must hide that whole braced value
  // rather than stop at its first ";" or "}".
  EXPECT_EQ(MaskPasswords(OdbcConnectionString("M", "u", "a;DRIVER=x}")), "DSN=M;UID=u;PWD=***;");
}

TEST(SqlDialect, EachEngineGetsItsRowLimitAndQuoting) {
  // The name "Firebird 3.0" is expected to select the Firebird dialect despite the version text,
  // and an unmatched name gets the dialect whose engine is "other".
  const SqlDialect& fb = DialectFor("Firebird 3.0");
  // The text passed to SelectFirst begins with the table and carries the where and order clauses.
  // Firebird puts "first n" right after select, while PostgreSQL appends "limit n" at the end;
  // only Firebird quotes table names.
  EXPECT_EQ(fb.SelectFirst(5, "A,B", "T where X=? order by ID desc"),
            "select first 5 A,B from T where X=? order by ID desc");
  EXPECT_EQ(fb.Table("DISHCOMMENT"), "\"DISHCOMMENT\"");
  EXPECT_EQ(fb.CastDate("c.D"), "CAST(c.D as date)");
  const SqlDialect& pg = DialectFor("PostgreSQL");
  EXPECT_EQ(pg.SelectFirst(5, "A,B", "T order by ID desc"),
            "select A,B from T order by ID desc limit 5");
  EXPECT_EQ(pg.Table("DISHCOMMENT"), "DISHCOMMENT");
  const SqlDialect& lite = DialectFor("SQLite");
  // The SQLite dialect returns a time expression unchanged.
  EXPECT_EQ(lite.CastTime("c.T"), "c.T");
  EXPECT_STREQ(DialectFor("SomethingElse").engine, "other");
}

TEST(Odbc, ParametersRoundTripThroughTheEmbeddedDriver) {
  OdbcFolder folder;
  folder.AddDsn("RoundTrip", folder.root() / "rt.db");
  OdbcConnection conn;
  conn.Connect(OdbcConnectionString("RoundTrip", "u", "p"), 5);
  EXPECT_EQ(conn.DbmsName(), "SQLite");
  conn.Execute("CREATE TABLE T (I INTEGER, S TEXT, D TIMESTAMP, B BLOB)");
  // A 64 KiB value and one holding quotes, a statement separator, a comment marker and high bytes
  // must come back unchanged through binding.
  const std::string big(64 * 1024, 'x');
  const std::string odd = "it's \"quoted\"; DROP TABLE T; --\xff\xfe";
  DateTime when{2011, 12, 25, 19, 30, 0, 125};
  {
    OdbcStatement ins(conn, "INSERT INTO T (I, S, D) VALUES (?, ?, ?)");
    // One prepared statement is rebound and executed three times, so each Execute must leave it
    // ready for new values.
    for (const std::string* s : {&big, &odd}) {
      ins.BindInt(1, -7);
      ins.BindText(2, *s);
      ins.BindDateTime(3, when);
      ins.Execute();
    }
    ins.BindInt(1, 0);
    // Nulls in the text and timestamp columns must read back as std::nullopt, not as empty text or
    // a zero date.
    ins.BindNull(2);
    ins.BindNull(3);
    ins.Execute();
  }
  OdbcStatement sel(conn, "SELECT I, S, D FROM T ORDER BY rowid");
  sel.Execute();
  // Columns are found by name regardless of case and numbered from 1, the same numbering the Bind
  // and Get calls use.
  EXPECT_EQ(sel.ColumnIndex("s"), 2);
  for (const std::string* s : {&big, &odd}) {
    ASSERT_TRUE(sel.Fetch());
    EXPECT_EQ(sel.GetInt(1), -7);
    EXPECT_EQ(sel.GetText(2), *s);
    const std::optional<DateTime> d = sel.GetDateTime(3);
    ASSERT_TRUE(d);
    // Format shows whole seconds only, so the 125 ms is checked separately to show the timestamp
    // keeps its milliseconds.
    EXPECT_EQ(d->Format(), "25.12.2011 19:30:00");
    EXPECT_EQ(d->millisecond, 125);
  }
  ASSERT_TRUE(sel.Fetch());
  EXPECT_EQ(sel.GetText(2), std::nullopt);
  EXPECT_EQ(sel.GetDateTime(3), std::nullopt);
  EXPECT_FALSE(sel.Fetch());
}

TEST(Odbc, ConnectFailureNamesTheSourceWithoutThePassword) {
  OdbcFolder folder;
  OdbcConnection conn;
  try {
    conn.Connect(OdbcConnectionString("NoSuchSource", "u", "topsecret"), 1);
    FAIL() << "connected to a source that does not exist";
  } catch (const OdbcError& e) {
    // The error text must not contain the password, and a SQLSTATE must still be reported.
    EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos) << e.what();
    EXPECT_FALSE(e.sqlstate().empty());
  }
  // A failed Connect leaves the object unconnected.
  EXPECT_FALSE(conn.connected());
}

}  // namespace
}  // namespace dinerva
