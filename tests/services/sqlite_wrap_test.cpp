/*
 * Tests the SQLite wrapper's exception messages, its error-code text table, result-set end and row
 * counting, and case-insensitive column lookup. It also covers transactions and bound statements.
 * Each test opens a fresh test.db holding a two-column checks table in a folder named after the
 * test. MessageOf turns a throwing call into its message text so expected messages can be compared
 * whole.
 */
#include "services/sqlite_wrap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace dinerva {
namespace {
namespace fs = std::filesystem;

class SQLiteWrapTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("sqlite_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    InitializeSQLiteLibrary();
    db_.Open(dir_ / "test.db");
    db_.Execute("CREATE TABLE checks (CheckID INTEGER, CheckDate INTEGER)");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The message of the ESQLiteException `fn` throws ("" when it throws none).
  template <typename Fn>
  static std::string MessageOf(Fn fn) {
    // Only ESQLiteException is caught; any other exception leaves MessageOf and fails the test,
    // and "" means the call threw nothing.
    try {
      fn();
    } catch (const ESQLiteException& e) {
      return e.what();
    }
    return "";
  }

  fs::path dir_;
  TSQLiteDatabase db_;
};

TEST_F(SQLiteWrapTest, ErrorReportsFollowTheFixedForm) {
  struct Case {
    const char* what;
    std::function<void()> fn;
    std::string message;
  };
  // A full message is a heading, then "Error [code]: text." from the code table, then the quoted
  // SQL with SQLite's own message, joined by CRLF. When the connection has no error to report,
  // only the heading is left.
  const Case cases[] = {
      {"missing table", [&] { db_.Execute("select * from nope"); },
       "Error executing SQL.\r\nError [1]: SQL error or missing database.\r\n"
       "\"select * from nope\": no such table: nope"},
      // After the reset the connection reports no error, so the heading stands alone.
      {"select returning a row", [&] { db_.Execute("select 1"); }, "Error executing SQL statement"},
      {"no statement", [&] { db_.Execute("  -- nothing"); }, "Could not prepare SQL statement"},
      {"query of a missing table", [&] { db_.Query("select x from nope"); },
       "Error executing SQL.\r\nError [1]: SQL error or missing database.\r\n"
       "\"select x from nope\": no such table: nope"},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageOf(c.fn), c.message) << c.what;
}

TEST_F(SQLiteWrapTest, CodeTextsCoverTheTableAndNameUnknownCodes) {
  // A code without an entry in the table, such as 27 or -1, yields a message quoting the number.
  EXPECT_EQ(SQLiteErrorCodeText(0), "Successful result");
  EXPECT_EQ(SQLiteErrorCodeText(5), "The database file is locked");
  EXPECT_EQ(SQLiteErrorCodeText(19), "Abort due to contraint violation");
  EXPECT_EQ(SQLiteErrorCodeText(26), "File opened that is not a database file");
  EXPECT_EQ(SQLiteErrorCodeText(101), "sqlite3_step() has finished executing");
  EXPECT_EQ(SQLiteErrorCodeText(27), "Unknown SQLite Error Code \"27\"");
  EXPECT_EQ(SQLiteErrorCodeText(-1), "Unknown SQLite Error Code \"-1\"");
}

// An aggregate over an empty table still returns one row, holding null. ColumnAsInt64 reads it as
// 0 and ColumnAsText as "", and Next then moves past it while RowsFetched stays 1.
TEST_F(SQLiteWrapTest, MaxOfEmptyTableIsOneRowReadingZero) {
  auto t = db_.Query("select max(checkid) as checkid from checks");
  // Query has already stepped onto the first row when it returns, which is why RowsFetched is 1
  // before any Next.
  EXPECT_FALSE(t->AtEnd());
  EXPECT_EQ(t->RowsFetched(), 1);
  EXPECT_EQ(t->ColumnAsInt64(0), 0);
  EXPECT_EQ(t->ColumnAsText("CHECKID"), "");
  EXPECT_FALSE(t->Next());
  EXPECT_TRUE(t->AtEnd());
  EXPECT_EQ(t->RowsFetched(), 1);
}

TEST_F(SQLiteWrapTest, EmptyResultIsAtEndWithNoRowsFetched) {
  auto t = db_.Query("select * from checks");
  EXPECT_TRUE(t->AtEnd());
  EXPECT_EQ(t->RowsFetched(), 0);
  // The column count is known even when no row came back.
  EXPECT_EQ(t->ColumnCount(), 2);
}

TEST_F(SQLiteWrapTest, ColumnsAreFoundByNameWithoutRegardToCase) {
  db_.Execute("INSERT INTO checks (CheckID, CheckDate) VALUES (7, 133000000000000000)");
  auto t = db_.Query("select * from checks");
  // Column indexes here start at 0.
  EXPECT_EQ(t->ColumnIndex("checkID"), 0);
  EXPECT_EQ(t->ColumnAsText("checkID"), "7");
  EXPECT_EQ(t->ColumnAsInt64(t->ColumnIndex("checkdate")), 133000000000000000);
  // An unknown name throws a message that names the field.
  EXPECT_EQ(MessageOf([&] { t->ColumnAsText("UDID"); }), "Field not found in dataset: UDID");
  auto none = db_.Query("pragma user_version = 3");
  EXPECT_EQ(MessageOf([&] { none->ColumnIndex("x"); }), "Field x Not found. Empty dataset");
}

TEST_F(SQLiteWrapTest, FailedNextResetsAndLeavesTheTableAtItsEnd) {
  // The second row overflows abs() only when it is stepped onto.
  auto t = db_.Query("select abs(x) from (select 1 as x union all select -9223372036854775807-1)");
  ASSERT_FALSE(t->AtEnd());
  const std::string message = MessageOf([&] { t->Next(); });
  // rfind at position 0 tests only that the message starts with this prefix, since SQLite's own
  // text follows it.
  EXPECT_EQ(message.rfind("Could not retrieve data.\r\nError [1]: ", 0), 0u) << message;
  // After a failed step the table reports its end, and RowsFetched counts only the row read before
  // the failure.
  EXPECT_TRUE(t->AtEnd());
  EXPECT_EQ(t->RowsFetched(), 1);
}

TEST_F(SQLiteWrapTest, TransactionsFollowTheConnectionsAutocommitState) {
  // InTransaction follows the connection's autocommit state, so it is false on a fresh connection
  // and again after Rollback or Commit.
  EXPECT_FALSE(db_.InTransaction());
  db_.BeginTransaction();
  EXPECT_TRUE(db_.InTransaction());
  db_.Execute("INSERT INTO checks (CheckID) VALUES (1)");
  db_.Rollback();
  EXPECT_FALSE(db_.InTransaction());
  // The rolled-back insert left no row.
  EXPECT_EQ(db_.Query("select count(*) from checks")->ColumnAsInt64(0), 0);
  db_.BeginTransaction();
  db_.Execute("INSERT INTO checks (CheckID) VALUES (2)");
  db_.Commit();
  EXPECT_EQ(db_.Query("select count(*) from checks")->ColumnAsInt64(0), 1);
}

// Text written in as a quoted literal and text bound as a value both come back byte for
// byte, and the bound statement reports the same text the literal one has.
TEST_F(SQLiteWrapTest, QuotedAndBoundTextRoundTrips) {
  db_.Execute("CREATE TABLE files (filename TEXT, filedate INTEGER)");
  const std::string names[] = {"it's.jpg", "100%.png",
                               "a b.jpg",  "\xD0\xB1\xD0\xBE\xD1\x80\xD1\x89.JPG",
                               "''.jpg",   "%s%d.jpg"};
  TSQLiteStatement insert = db_.Prepare("INSERT INTO files (filename, filedate) VALUES (?,?)");
  for (const std::string& name : names) {
    // The literal insert stores filedate 1 and the bound insert 2. The query must find both rows,
    // in that order, for the name to have matched byte for byte both ways.
    db_.Execute("INSERT INTO files (filename, filedate) VALUES (" + QuotedSql(name) + ", 1)");
    insert.Bind(1, name);
    insert.Bind(2, int64_t{2});
    // ExpandedSql writes each bound value as a literal, text quoted as QuotedSql does, with no
    // space after the comma, just as in the prepared text.
    EXPECT_EQ(insert.ExpandedSql(),
              "INSERT INTO files (filename, filedate) VALUES (" + QuotedSql(name) + ",2)");
    insert.Execute();
    auto t = db_.Query("select filedate from files where filename=" + QuotedSql(name) +
                       " order by filedate");
    ASSERT_EQ(t->ColumnAsInt64(0), 1) << name;
    ASSERT_TRUE(t->Next()) << name;
    EXPECT_EQ(t->ColumnAsInt64(0), 2) << name;
  }
  // Each single quote is doubled and the whole value is wrapped in single quotes.
  EXPECT_EQ(QuotedSql("it's"), "'it''s'");
}

TEST_F(SQLiteWrapTest, FailedBoundStatementReportsItsValues) {
  db_.Execute("CREATE TABLE u (name TEXT UNIQUE)");
  TSQLiteStatement insert = db_.Prepare("INSERT INTO u (name) VALUES (?)");
  insert.Bind(1, "o'k");
  insert.Execute();
  // The repeated insert breaks the UNIQUE constraint, code 19. The message uses the statement
  // heading and shows the SQL with the bound "o'k" expanded and its quote doubled.
  EXPECT_EQ(MessageOf([&] { insert.Execute(); }),
            "Error executing SQL statement.\r\nError [19]: Abort due to contraint violation.\r\n"
            "\"INSERT INTO u (name) VALUES ('o''k')\": UNIQUE constraint failed: u.name");
  insert.Bind(1, "fine");
  insert.Execute();  // a failure leaves the statement usable
}

TEST_F(SQLiteWrapTest, OpenFailuresAndForeignFilesAreReported) {
  TSQLiteDatabase db;
  const fs::path missing = dir_ / "no" / "such" / "x.db";
  // A failed Open names the path and SQLite's message, and leaves the database closed, so later
  // calls throw "Database is not open".
  EXPECT_EQ(MessageOf([&] { db.Open(missing); }),
            "Failed to open database \"" + missing.string() + "\" : unable to open database file");
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(MessageOf([&] { db.Execute("select 1"); }), "Database is not open");

  // A 4096-byte file of 'x' opens without error; the first query then fails with code 26.
  std::ofstream(dir_ / "junk.db") << std::string(4096, 'x');
  db.Open(dir_ / "junk.db");
  EXPECT_EQ(MessageOf([&] { db.Query("select * from sqlite_master"); }),
            "Error executing SQL.\r\nError [26]: File opened that is not a database file.\r\n"
            "\"select * from sqlite_master\": file is not a database");
}

}  // namespace
}  // namespace dinerva
