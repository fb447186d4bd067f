/*
 * Tests TDM, the component that writes waiter messages, dish comments and reservations to a SQLite
 * file reached through the ODBC data source "Msgs". The fixture builds a program folder with
 * Dinerva.ini, a real log and a FakeClock that the tests advance by hand. MakeTdm registers the
 * data source and starts a TDM. A message that cannot be written waits in the local journal
 * msgjournal.db and is written later, in order, by FlushJournal or by the next start. Keys in
 * DINERVA_JOURNAL let that replay skip rows that already reached the database. The tests check
 * results by reading the database with SqliteRows and the log with CountLog.
 */
#include "services/message_database.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "common/codepage.h"
#include "odbc_test_env.h"

namespace dinerva {
namespace {

using odbc_test::OdbcFolder;
using odbc_test::Slurp;
using odbc_test::SqliteExec;
using odbc_test::SqliteRows;
namespace fs = std::filesystem;

// Encodes v as four little-endian bytes, the integer layout the expected dishcomments.bin is built
// from. For example, 10 gives 0A 00 00 00, and -1 gives FF FF FF FF through the unsigned cast.
std::string I32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
          static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
}
// Builds a length-prefixed text: the byte count as I32, then the raw bytes. Txt("c") is 01 00 00
// 00 'c', and Txt("") is four zero bytes.
std::string Txt(const std::string& s) { return I32(static_cast<int32_t>(s.size())) + s; }

// Serves both as the message time and as the clock's start, and is read back from the database as
// "2011-12-25 19:30:05".
const DateTime kWhen{2011, 12, 25, 19, 30, 5, 0};
const std::string kIvan = "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd";  // "Ivan" in Cyrillic, UTF-8

// A program folder with a messages data source "Msgs" on msgs.db, a real log and a clock
// the test moves.
class MessageDbTest : public testing::Test {
 protected:
  // Construction order matters: the log needs the clock, and WorkingFolders needs both the log and
  // the clock.
  MessageDbTest() : clock_(kWhen) {
    prog_ = folder_.root() / "prog";
    // LoadDishComments writes dishcomments.bin into XMLS.
    fs::create_directories(prog_ / "XMLS");
    // Count=2 under DISHCOMMENT caps the dish-comment file at two comments per dish, as the
    // dish-comment test expects.
    std::ofstream(prog_ / "Dinerva.ini") << "[DISHCOMMENT]\nCount=2\n";
    log_ = std::make_unique<Log>(prog_ / "Serv.log", 100000000, clock_);
    folders_ = std::make_unique<WorkingFolders>(prog_, *log_, clock_);
    settings_ = std::make_unique<Settings>(prog_, "dinerva");
  }

  // A data source whose file lies in `dir` (below the test folder), reachable once `dir`
  // exists.
  std::unique_ptr<TDM> MakeTdm(const std::string& dir = "db", bool create_tables = true) {
    // db_ is set on every call, so that queries target the file the latest TDM uses. If `dir` does
    // not exist yet, the TDM starts unconnected.
    db_ = folder_.root() / dir / "msgs.db";
    // The data source is added only once per fixture. Later calls, such as the restart in the
    // replay test or each loop pass, keep the path from the first call.
    if (!dsn_added_) folder_.AddDsn("Msgs", db_);
    dsn_added_ = true;
    MessageDatabaseConfig c;
    c.dsn = "Msgs";
    c.user = "SYSDBA";
    c.password = "quillbank";
    // The outage test advances the clock by exactly this interval to allow the next connection
    // attempt.
    c.retry_interval = std::chrono::milliseconds(1000);
    // When false, TDM must create neither the message tables nor the key table, as a restricted
    // customer database requires.
    c.create_tables = create_tables;
    auto tdm = std::make_unique<TDM>(c, *folders_, *settings_, *log_, clock_);
    // Start tries to connect at once and replays a journal left by an earlier TDM: after a
    // restart, JournalCount is 0 as soon as MakeTdm returns.
    tdm->Start();
    return tdm;
  }

  // Strips each log line's prefix (digits, two spaces, two fields) and any trailing CR, and skips
  // lines that do not match. "12  a b text\r" yields "text".
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    static const std::regex line(R"(^\d+  \S+ \S+ (.*?)\r?$)");
    std::istringstream in(Slurp(prog_ / "Serv.log"));
    std::string s;
    std::smatch m;
    while (std::getline(in, s)) {
      if (std::regex_match(s, m, line)) out.push_back(m[1]);
    }
    return out;
  }
  int CountLog(const std::string& part) const {
    int n = 0;
    // Counts lines containing `part`, not occurrences: the bool adds 0 or 1 per line.
    for (const std::string& l : LogLines()) n += l.find(part) != std::string::npos;
    return n;
  }

  static WaiterMessageRow Waiter(const std::string& text, int flag = 0) {
    // A fixed waiter (7, table T12, kIvan, kWhen). The flag reaches ISWAITERCOMMENT, stored as 1
    // only when it is 1, otherwise NULL.
    return WaiterMessageRow{7, "T12", kWhen, kIvan, text, flag};
  }

  OdbcFolder folder_;
  FakeClock clock_;
  fs::path prog_;
  fs::path db_;
  bool dsn_added_ = false;
  std::unique_ptr<Log> log_;
  std::unique_ptr<WorkingFolders> folders_;
  std::unique_ptr<Settings> settings_;
};

TEST_F(MessageDbTest, AppendsStoreEveryColumnAsBoundValues) {
  fs::create_directories(folder_.root() / "db");
  auto tdm = MakeTdm();
  ASSERT_TRUE(tdm->connected());
  // Quotes and SQL text that come back byte for byte only if values are bound rather than spliced
  // into the statement.
  const std::string hostile = "it's \"x\"'); DROP TABLE WAITERCOMMENT; --";
  // 64 KiB of text; its stored length is checked below as 65536.
  const std::string big(64 * 1024, 'm');
  tdm->InsertWaiterMsg(Waiter(hostile, 0));
  tdm->InsertWaiterMsg(Waiter(big, 1));
  tdm->InsertWaiterMsg(Waiter("bad \xff\xfe bytes", 2));
  // Cyrillic in every text column; the database stores characters (SQLite: UTF-8).
  const std::string ru = "\xd0\xa1\xd1\x82\xd0\xbe\xd0\xbb";  // "Stol" in Cyrillic
  tdm->InsertWaiterMsg(WaiterMessageRow{7, ru, kWhen, ru + "1", ru + "2", 0});
  tdm->InsertDishComment(
      DishCommentRow{7, ru, kWhen, 42, 5, ru + "1", ru + "2", ru + "3", ru + "4"});
  tdm->InsertReservMsg(
      ReservationRow{7, ru + "1", kWhen, ru + "2", ru + "3", "25/12/2011", "19:30:00", ru + "4"});
  tdm->InsertDishComment(DishCommentRow{7, "T12", kWhen, 42, 5, kIvan, "Borsch", "guest", "good"});
  tdm->InsertReservMsg(
      ReservationRow{7, kIvan, kWhen, "T1", "T9", "25/12/2011", "19:30:00", "window seat"});
  // Every insert succeeded at once, so nothing waits in the journal.
  EXPECT_EQ(tdm->JournalCount(), 0u);
  EXPECT_EQ(
      SqliteRows(db_, "SELECT WAITERNAME, TABLEID, MSGTEXT FROM WAITERCOMMENT WHERE rowid = 4"),
      (std::vector<std::string>{ru + "1|" + ru + "|" + ru + "2"}));
  EXPECT_EQ(SqliteRows(db_,
                       "SELECT WAITERNAME, TABLEID, DISHNAME, MSGFROM, MSGTEXT FROM "
                       "DISHCOMMENT WHERE ID = 1"),
            (std::vector<std::string>{ru + "1|" + ru + "|" + ru + "2|" + ru + "3|" + ru + "4"}));
  EXPECT_EQ(SqliteRows(db_,
                       "SELECT WAITER_NAME, TABLE_FROM, TABLE_RESERV, DESCRIPTION FROM "
                       "RESERVATION WHERE rowid = 1"),
            (std::vector<std::string>{ru + "1|" + ru + "2|" + ru + "3|" + ru + "4"}));
  // Removes the Cyrillic rows so the next queries see only the kIvan rows. That is why the dish
  // comment checked next has ID 2.
  SqliteExec(db_,
             "DELETE FROM WAITERCOMMENT WHERE rowid = 4; DELETE FROM DISHCOMMENT WHERE ID = 1;"
             " DELETE FROM RESERVATION WHERE rowid = 1");

  // substr keeps the timestamp only down to whole seconds.
  EXPECT_EQ(SqliteRows(db_,
                       "SELECT substr(MSGDATE,1,19), WAITERID, WAITERNAME, TABLEID, "
                       "length(MSGTEXT), ISWAITERCOMMENT FROM WAITERCOMMENT ORDER BY rowid"),
            (std::vector<std::string>{"2011-12-25 19:30:05|7|" + kIvan + "|T12|" +
                                          std::to_string(hostile.size()) + "|NULL",
                                      "2011-12-25 19:30:05|7|" + kIvan + "|T12|65536|1",
                                      // A flag other than 1 leaves the column alone; bytes that are
                                      // no character of the host's code page become "?".
                                      "2011-12-25 19:30:05|7|" + kIvan + "|T12|12|NULL"}));
  EXPECT_EQ(SqliteRows(db_, "SELECT MSGTEXT FROM WAITERCOMMENT WHERE rowid IN (1, 3)"),
            (std::vector<std::string>{hostile, "bad ?? bytes"}));
  EXPECT_EQ(SqliteRows(db_,
                       "SELECT ID, ISDEL, substr(MSGDATE,1,19), WAITERID, WAITERNAME, "
                       "TABLEID, DISHID, DISHNAME, MSGFROM, MARK, MSGTEXT FROM DISHCOMMENT"),
            (std::vector<std::string>{"2|0|2011-12-25 19:30:05|7|" + kIvan +
                                      "|T12|42|Borsch|guest|5|good"}));
  // The reservation's date "25/12/2011" and time "19:30:00" are combined into DATETIME_RESERV.
  EXPECT_EQ(SqliteRows(db_,
                       "SELECT substr(DATETIME_ADD,1,19), TABLE_FROM, WAITER_ID, "
                       "WAITER_NAME, TABLE_RESERV, substr(DATETIME_RESERV,1,19), "
                       "DESCRIPTION FROM RESERVATION"),
            (std::vector<std::string>{"2011-12-25 19:30:05|T1|7|" + kIvan +
                                      "|T9|2011-12-25 19:30:00|window seat"}));
  // Expects four creation lines, since the tables were made by this TDM in an empty database.
  EXPECT_EQ(CountLog("created in database Msgs"), 4);
}

// ParseReservationDateTime reads the day first and prints dd.mm.yyyy hh:mm:ss. Single digits are
// padded and missing seconds become :00. 29 February passes only in a leap year. A month of 25,
// hour 24, a missing time and trailing characters are rejected.
TEST(ReservationDate, DayFirstWhateverTheLocale) {
  const struct {
    const char* in;
    const char* out;  // nullptr: rejected
  } cases[] = {
      {"25/12/2011 19:30:00", "25.12.2011 19:30:00"},
      {"5/1/2012 9:05", "05.01.2012 09:05:00"},
      {"29/02/2012 00:00:00", "29.02.2012 00:00:00"},
      {"29/02/2011 00:00:00", nullptr},
      {"12/25/2011 19:30:00", nullptr},
      {"25/12/2011 24:00:00", nullptr},
      {"25/12/2011", nullptr},
      {"25/12/2011 19:30:00x", nullptr},
      {" / ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto d = ParseReservationDateTime(c.in);
    if (c.out == nullptr) {
      // A nullptr `out` means an empty result is expected. The input is streamed so a failure
      // names its case.
      EXPECT_FALSE(d) << c.in;
    } else {
      // ASSERT stops the case before d is dereferenced.
      ASSERT_TRUE(d) << c.in;
      EXPECT_EQ(d->Format(), c.out);
    }
  }
}

TEST_F(MessageDbTest, BadReservationDateIsLoggedAndTheRequestStillStored) {
  fs::create_directories(folder_.root() / "db");
  auto tdm = MakeTdm();
  // 31 February 2011 does not exist: the row is still inserted, with DATETIME_RESERV NULL.
  tdm->InsertReservMsg(ReservationRow{7, "w", kWhen, "T1", "T9", "31/02/2011", "19:30", "d"});
  EXPECT_EQ(SqliteRows(db_, "SELECT TABLE_RESERV, DATETIME_RESERV, DESCRIPTION FROM RESERVATION"),
            (std::vector<std::string>{"T9|NULL|d"}));
  EXPECT_EQ(CountLog("InsertReservMsg: Exception: '31/02/2011 19:30' is not a valid date"), 1);
}

TEST_F(MessageDbTest, OutageKeepsMessagesInTheJournalAndWritesThemInOrderLater) {
  // The folder "db" is missing, so the connection fails and every message goes to the journal.
  auto tdm = MakeTdm();  // the database's folder does not exist yet
  EXPECT_FALSE(tdm->connected());
  for (int i = 0; i < 5; ++i) tdm->InsertWaiterMsg(Waiter("m" + std::to_string(i)));
  // Without a connection no dish-comment file is written.
  tdm->LoadDishComments();
  EXPECT_EQ(tdm->JournalCount(), 5u);
  EXPECT_FALSE(fs::exists(prog_ / "XMLS" / "dishcomments.bin"));
  // One line for the whole outage, naming the source and never the password.
  EXPECT_EQ(CountLog("Error create connect to database Msgs. "), 1);
  EXPECT_EQ(Slurp(prog_ / "Serv.log").find("quillbank"), std::string::npos);

  fs::create_directories(folder_.root() / "db");
  // The clock has not moved, so even though the folder now exists nothing is retried.
  tdm->FlushJournal();  // within the retry interval: no new attempt
  EXPECT_EQ(tdm->JournalCount(), 5u);
  // Advancing by exactly retry_interval lets the next flush reconnect and write the backlog in
  // journal order.
  clock_.Advance(std::chrono::milliseconds(1000));
  tdm->FlushJournal();
  EXPECT_EQ(tdm->JournalCount(), 0u);
  EXPECT_EQ(SqliteRows(db_, "SELECT MSGTEXT FROM WAITERCOMMENT ORDER BY rowid"),
            (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_EQ(CountLog("Connect: connected to database Msgs again"), 1);
  // Reconnecting adds no second error line.
  EXPECT_EQ(CountLog("Error create connect"), 1);
}

TEST_F(MessageDbTest, JournalIsReplayedAtStartAndNeverWritesARowTwice) {
  {
    // There is no database folder yet, so both comments stay journaled when `first` is destroyed.
    auto first = MakeTdm();
    first->InsertDishComment(DishCommentRow{1, "T1", kWhen, 5, 4, "w", "d", "f", "one"});
    first->InsertDishComment(DishCommentRow{1, "T1", kWhen, 5, 4, "w", "d", "f", "two"});
    EXPECT_EQ(first->JournalCount(), 2u);
  }  // the process ends with both messages unwritten
  std::vector<MessageJournal::Entry> kept;
  {
    // Opened only after `first` is gone, to read the entries it left behind.
    MessageJournal j(prog_ / "msgjournal.db");
    kept = j.After(0, 10);
  }
  ASSERT_EQ(kept.size(), 2u);
  // The first one reached the database with its key, and the process died before the
  // journal learnt it: the state a kill -9 between the commit and the removal leaves.
  fs::create_directories(folder_.root() / "db");
  // Simulates a crash after the commit: "one" and its journal key are already in the database,
  // while "two" is not.
  SqliteExec(folder_.root() / "db" / "msgs.db",
             "CREATE TABLE DISHCOMMENT (ID INTEGER PRIMARY KEY AUTOINCREMENT, ISDEL INTEGER "
             "DEFAULT 0 NOT NULL, MSGDATE TIMESTAMP, WAITERID INTEGER, WAITERNAME TEXT, TABLEID "
             "TEXT, DISHID INTEGER, DISHNAME TEXT, MSGFROM TEXT, MARK INTEGER, MSGTEXT TEXT);"
             "CREATE TABLE DINERVA_JOURNAL (JOURNALKEY VARCHAR(40) NOT NULL PRIMARY KEY);"
             "INSERT INTO DISHCOMMENT (DISHID, MSGTEXT) VALUES (5, 'one');"
             "INSERT INTO DINERVA_JOURNAL VALUES ('" +
                 kept[0].key + "');");
  // Start replays the journal. The entry whose key is found is dropped without a second insert,
  // and "two" is written.
  auto second = MakeTdm();
  EXPECT_EQ(second->JournalCount(), 0u);
  EXPECT_EQ(SqliteRows(db_, "SELECT MSGTEXT FROM DISHCOMMENT ORDER BY ID"),
            (std::vector<std::string>{"one", "two"}));
  // The keys are not needed any more once the journal is empty.
  EXPECT_EQ(SqliteRows(db_, "SELECT COUNT(*) FROM DINERVA_JOURNAL"),
            (std::vector<std::string>{"0"}));
}

TEST_F(MessageDbTest, RefusedRowIsKeptAndLoggedOnceWhileLaterMessagesGoOn) {
  fs::create_directories(folder_.root() / "db");
  // The CHECK refuses every reservation, since the waiter ID is 7. TDM uses this existing table as
  // it is.
  SqliteExec(folder_.root() / "db" / "msgs.db",
             "CREATE TABLE RESERVATION (DATETIME_ADD TIMESTAMP, TABLE_FROM TEXT, WAITER_ID "
             "INTEGER CHECK (WAITER_ID < 0), WAITER_NAME TEXT, TABLE_RESERV TEXT, "
             "DATETIME_RESERV TIMESTAMP, DESCRIPTION TEXT)");
  auto tdm = MakeTdm();
  tdm->InsertReservMsg(ReservationRow{7, "w", kWhen, "T1", "T9", "25/12/2011", "19:30:00", "d"});
  // A later message is still written even though the refused row is kept.
  tdm->InsertWaiterMsg(Waiter("after"));
  // The refused row is tried again and refused again, yet the exception is logged only once.
  tdm->FlushJournal();
  EXPECT_EQ(tdm->JournalCount(), 1u);
  EXPECT_EQ(SqliteRows(db_, "SELECT MSGTEXT FROM WAITERCOMMENT"),
            (std::vector<std::string>{"after"}));
  EXPECT_EQ(CountLog("InsertReservMsg: Exception: "), 1);
  EXPECT_EQ(CountLog("kept in the journal"), 1);

  // Replaces the table with one without the CHECK, so the next flush can write the kept
  // reservation.
  SqliteExec(db_,
             "DROP TABLE RESERVATION; CREATE TABLE RESERVATION (DATETIME_ADD TIMESTAMP, "
             "TABLE_FROM TEXT, WAITER_ID INTEGER, WAITER_NAME TEXT, TABLE_RESERV TEXT, "
             "DATETIME_RESERV TIMESTAMP, DESCRIPTION TEXT)");
  tdm->FlushJournal();
  EXPECT_EQ(tdm->JournalCount(), 0u);
  EXPECT_EQ(SqliteRows(db_, "SELECT TABLE_RESERV FROM RESERVATION"),
            (std::vector<std::string>{"T9"}));
}

TEST_F(MessageDbTest, DishCommentFileHoldsTheNewestCommentsPerDish) {
  fs::create_directories(folder_.root() / "db");
  auto tdm = MakeTdm();
  const std::string soup = "\xd0\xa1\xd1\x83\xd0\xbf";  // "Soup" in Cyrillic, as stored
  // Rows are inserted directly. Dish 10 has three comments; dish 20 has only a deleted one; dish
  // 30 has NULL date, sender and mark.
  SqliteExec(db_,
             "INSERT INTO DISHCOMMENT (ID, ISDEL, MSGDATE, DISHID, DISHNAME, MSGFROM, MARK, "
             "MSGTEXT) VALUES "
             "(1, 0, '2011-12-25 19:30:00', 10, 'Tea', 'a', 3, 'first'),"
             "(2, 0, '2011-12-26 08:00:01', 10, 'Tea', 'b', 4, 'second'),"
             "(3, 1, '2011-12-27 09:10:11', 10, 'Tea', 'c', 5, 'third, deleted'),"
             "(4, 1, '2011-12-27 09:10:11', 20, 'Gone', 'd', 5, 'all deleted'),"
             "(5, 0, NULL, 30, '" +
                 soup + "', NULL, NULL, 'x')");
  tdm->LoadDishComments();
  // Each record is 0x01, the date (dd.mm.yyyy), MSGFROM, MSGTEXT, DISHID, DISHNAME, then MARK.
  // Dish 20 does not appear.
  const std::string expected =
      // Dish 10: the two highest IDs, highest first, the deleted one included.
      "\x01" + Txt("27.12.2011 09:10:11") + Txt("c") + Txt("third, deleted") + I32(10) +
      Txt("Tea") + I32(5) +  //
      "\x01" + Txt("26.12.2011 08:00:01") + Txt("b") + Txt("second") + I32(10) + Txt("Tea") +
      I32(4) +
      // Dish 30: nulls become empty texts and 0; the name comes back as UTF-8.
      "\x01" + Txt("") + Txt("") + Txt("x") + I32(30) + Txt("\xd0\xa1\xd1\x83\xd0\xbf") + I32(0);
  EXPECT_EQ(Slurp(prog_ / "XMLS" / "dishcomments.bin"), expected);
}

TEST_F(MessageDbTest, PasswordNeverReachesTheLog) {
  // The folder "missing" is never created, so the connection fails.
  auto tdm = MakeTdm("missing");
  tdm->InsertWaiterMsg(Waiter("x"));
  const std::string log = Slurp(prog_ / "Serv.log");
  EXPECT_NE(log.find("Error create connect to database Msgs."), std::string::npos);
  EXPECT_EQ(log.find("quillbank"), std::string::npos);
}

// The customer's database may allow no more than inserting into the three tables: without
// the key table (absent and not to be created, or not writable) every message is still
// stored once, nothing is created, and one line says so.
TEST_F(MessageDbTest, RestrictedDatabaseStoresEveryMessageOnceWithoutTheKeyTable) {
  // The customer's three message tables without DINERVA_JOURNAL.
  const char* kTables =
      "CREATE TABLE WAITERCOMMENT (MSGDATE TIMESTAMP, WAITERID INTEGER, WAITERNAME TEXT, "
      "TABLEID TEXT, MSGTEXT TEXT, ISWAITERCOMMENT INTEGER);"
      "CREATE TABLE DISHCOMMENT (ID INTEGER PRIMARY KEY AUTOINCREMENT, ISDEL INTEGER DEFAULT 0 "
      "NOT NULL, MSGDATE TIMESTAMP, WAITERID INTEGER, WAITERNAME TEXT, TABLEID TEXT, DISHID "
      "INTEGER, DISHNAME TEXT, MSGFROM TEXT, MARK INTEGER, MSGTEXT TEXT);"
      "CREATE TABLE RESERVATION (DATETIME_ADD TIMESTAMP, TABLE_FROM TEXT, WAITER_ID INTEGER, "
      "WAITER_NAME TEXT, TABLE_RESERV TEXT, DATETIME_RESERV TIMESTAMP, DESCRIPTION TEXT);";
  const struct {
    const char* name;
    const char* extra;  // more of the customer's schema
    const char* logged;
  } cases[] = {
      {"no key table", "", "OpenTables: no table DINERVA_JOURNAL in database Msgs"},
      {"read-only key table", "CREATE VIEW DINERVA_JOURNAL AS SELECT 'k' AS JOURNALKEY;",
       "OpenTables: table DINERVA_JOURNAL in database Msgs cannot be written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh database and an empty local journal.
    fs::remove_all(folder_.root() / "db");
    fs::remove(prog_ / "msgjournal.db");
    fs::create_directories(folder_.root() / "db");
    SqliteExec(folder_.root() / "db" / "msgs.db", std::string(kTables) + c.extra);
    // A snapshot of the schema, to prove afterwards that nothing was added.
    const std::vector<std::string> schema = SqliteRows(
        folder_.root() / "db" / "msgs.db", "SELECT name FROM sqlite_master ORDER BY name");
    // The log accumulates across cases, so only this case's new lines are counted.
    const int logged_before = CountLog(c.logged);
    auto tdm = MakeTdm("db", /*create_tables=*/false);
    ASSERT_TRUE(tdm->connected()) << Slurp(prog_ / "Serv.log");
    for (int i = 0; i < 3; ++i) tdm->InsertWaiterMsg(Waiter("m" + std::to_string(i)));
    tdm->InsertDishComment(DishCommentRow{1, "T1", kWhen, 5, 4, "w", "d", "f", "dish"});
    tdm->InsertReservMsg(ReservationRow{7, "w", kWhen, "T1", "T9", "25/12/2011", "19:30", "r"});
    // Every message was already written directly, so the flush finds nothing left.
    tdm->FlushJournal();
    EXPECT_EQ(tdm->JournalCount(), 0u);
    EXPECT_EQ(SqliteRows(db_, "SELECT MSGTEXT FROM WAITERCOMMENT ORDER BY rowid"),
              (std::vector<std::string>{"m0", "m1", "m2"}));
    EXPECT_EQ(SqliteRows(db_, "SELECT MSGTEXT FROM DISHCOMMENT"),
              (std::vector<std::string>{"dish"}));
    EXPECT_EQ(SqliteRows(db_, "SELECT DESCRIPTION FROM RESERVATION"),
              (std::vector<std::string>{"r"}));
    // Nothing was created in the customer's database.
    EXPECT_EQ(SqliteRows(db_, "SELECT name FROM sqlite_master ORDER BY name"), schema);
    EXPECT_EQ(CountLog(c.logged) - logged_before, 1);
  }
  // Over both cases, no table was created and no row had to be kept.
  EXPECT_EQ(CountLog("created in database"), 0);
  EXPECT_EQ(CountLog("kept in the journal"), 0);
}

// While older messages wait, a new one joins them in the journal and the timer writes them
// all, in order; the keys of written messages do not stay in the key table.
TEST_F(MessageDbTest, BacklogIsWrittenByTheTimerAndUsedKeysArePruned) {
  fs::create_directories(folder_.root() / "db");
  // The CHECK refuses the reservation, so it stays journaled across flushes.
  SqliteExec(folder_.root() / "db" / "msgs.db",
             "CREATE TABLE RESERVATION (DATETIME_ADD TIMESTAMP, TABLE_FROM TEXT, WAITER_ID "
             "INTEGER CHECK (WAITER_ID < 0), WAITER_NAME TEXT, TABLE_RESERV TEXT, "
             "DATETIME_RESERV TIMESTAMP, DESCRIPTION TEXT)");
  auto tdm = MakeTdm();
  // The journal is empty, so the message is written at once.
  tdm->InsertWaiterMsg(Waiter("first"));
  EXPECT_EQ(SqliteRows(db_, "SELECT MSGTEXT FROM WAITERCOMMENT"),
            (std::vector<std::string>{"first"}));
  tdm->InsertReservMsg(ReservationRow{7, "w", kWhen, "T1", "T9", "25/12/2011", "19:30:00", "d"});
  // With the refused reservation waiting, new messages join the journal rather than going straight
  // to the database.
  tdm->InsertWaiterMsg(Waiter("second"));
  tdm->InsertWaiterMsg(Waiter("third"));
  // Not written in the path of the new messages.
  EXPECT_EQ(SqliteRows(db_, "SELECT MSGTEXT FROM WAITERCOMMENT"),
            (std::vector<std::string>{"first"}));
  EXPECT_EQ(tdm->JournalCount(), 3u);
  // The flush writes the two waiting messages in order behind "first", while the reservation
  // remains.
  tdm->FlushJournal();
  EXPECT_EQ(SqliteRows(db_, "SELECT MSGTEXT FROM WAITERCOMMENT ORDER BY rowid"),
            (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(tdm->JournalCount(), 1u);  // the refused reservation
  // Only the key of the message still in the journal may remain.
  tdm->FlushJournal();
  // After the second flush no keys remain, since the reservation never reached the database.
  EXPECT_EQ(SqliteRows(db_, "SELECT COUNT(*) FROM DINERVA_JOURNAL"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(CountLog("InsertReservMsg: Exception: "), 1);
}

}  // namespace
}  // namespace dinerva
