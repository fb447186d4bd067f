// The guest message database against a real PostgreSQL server, through the real binary:
// twenty tablets send waiter messages and dish comments while the database is stopped for
// ten seconds and started again, then the server is killed with messages still waiting
// and restarted. Every message must reach the database exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <fstream>
#include <optional>
#include <thread>

#include "e2e/pg_cluster.h"
#include "e2e/server_process.h"
#include "tablet/tablet_sim.h"

namespace dinerva::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tabletsim::TabletOptions;
using tabletsim::TabletSim;

constexpr int kTablets = 20;
constexpr int kPerTablet = 50;  // 1,000 in all: waiter messages and dish comments alternate

// Messages still in the server's journal (0 when it cannot be read).
int JournalCount(const fs::path& file) {
  sqlite3* h = nullptr;
  int n = 0;
  if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM journal", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

class MessagesPostgresE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PgCluster::BinDir().empty()) GTEST_SKIP() << "PostgreSQL is not installed";
    std::string error;
    ASSERT_TRUE(pg_.Create("msgs", &error)) << error;
    dir_ = MakeProgramFolder();
    port_ = FreePort();
    fs::create_directories(dir_ / "XMLS");
    std::ofstream(dir_ / "XMLS" / "settings.xml") << "<settings/>";
    UseDatabase("msgs", DINERVA_PG_ODBC_DRIVER);
  }

  // The server's own ODBC configuration: the messages source on database `db` of the
  // cluster, through the ODBC driver `driver`.
  void UseDatabase(const std::string& db, const std::string& driver) {
    fs::create_directories(dir_ / "odbc");
    std::ofstream(dir_ / "odbc" / "odbcinst.ini") << "[DinervaPG]\nDriver=" << driver << "\n";
    std::ofstream(dir_ / "odbc" / "odbc.ini")
        << "[DinervaMsgs]\nDriver=DinervaPG\nServername=127.0.0.1\nPort=" << pg_.port()
        << "\nDatabase=" << db << "\n";
  }

  void TearDown() override {
    for (auto& t : tablets_) t->Stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The database account is the cluster's owner, who may create the tables, unless `user`
  // names another one.
  void StartServer(ServerProcess& server, const std::string& user = "") {
    WriteIni(dir_, "[Service]\nTCPPort=" + std::to_string(port_) + "\nTabletReplyPort=" +
                       std::to_string(reply_port_) + "\nStatusPort=0\n[MESSAGESDB]\nUserID=" +
                       (user.empty() ? "dinerva\nCreateTables=1" : user) + "\nPWD=not-used\n");
    server.Start(dir_, UniqueInstanceName());
    ASSERT_TRUE(server.WaitForLog("TCPServerThread: START.")) << server.ReadLog();
  }

  // Tablets 127.0.0.2 ... with one reply port, announced as DEV<n>.
  void ConnectTablets() {
    for (auto& t : tablets_) t->Stop();
    tablets_.clear();
    for (int i = 0; i < tablets_count_; ++i) {
      TabletOptions o;
      o.address = LoopbackAddress(static_cast<uint8_t>(2 + i));
      o.reply_port = reply_port_;
      auto t = std::make_unique<TabletSim>(o);
      std::string error;
      ASSERT_TRUE(t->StartReplyListener(&error)) << error;
      reply_port_ = t->reply_port();
      tablets_.push_back(std::move(t));
    }
  }

  // Each tablet announces itself and, as a real one does, waits for its settings before it
  // sends anything else: a receive is one command, so two commands sent back to back could
  // reach the server as one.
  void Announce() {
    for (int i = 0; i < tablets_count_; ++i) {
      std::string error;
      ASSERT_TRUE(tablets_[i]->Connect(LoopbackAddress(1), static_cast<uint16_t>(port_), &error))
          << error;
      ASSERT_TRUE(tablets_[i]->Send("2Start:DEV" + std::to_string(i)));
    }
    for (int i = 0; i < tablets_count_; ++i) {
      const std::optional<tabletsim::Reply> r = tablets_[i]->WaitReply(30s);
      ASSERT_TRUE(r) << "DEV" << i << " got no settings";
      EXPECT_EQ(r->header, "xmls");
    }
  }

  // Message `n` of tablet `i`: even ones are waiter messages, odd ones dish comments; the
  // text is unique, so duplicates show.
  bool SendMessage(int i, int n) {
    const std::string dev = "DEV" + std::to_string(i);
    const std::string text = "m-" + std::to_string(i) + "-" + std::to_string(n);
    if (n % 2 == 0)
      return tablets_[i]->Send("WaiterComment:" + dev + ";7;Anna;T" + std::to_string(i) + ";0;" +
                               text);
    return tablets_[i]->Send("DishComment:" + dev + ";7;Anna;1001;Soup;5;T" + std::to_string(i) +
                             ";guest;" + text);
  }

  // Sends messages [from, to) of every tablet, all tablets at once, `pause` apart.
  void SendAll(int from, int to, std::chrono::milliseconds pause) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kTablets; ++i) {
      threads.emplace_back([this, i, from, to, pause] {
        for (int n = from; n < to; ++n) {
          EXPECT_TRUE(SendMessage(i, n));
          std::this_thread::sleep_for(pause);
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  // "rows|distinct texts" over both tables.
  std::string Stored() {
    std::string s =
        pg_.Query("msgs",
                  "select count(*) || '|' || count(distinct t) from (select msgtext as t from "
                  "waitercomment union all select msgtext from dishcomment) x");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  // Waits (bounded) until the database holds `n` rows.
  bool WaitStored(int n, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string want = std::to_string(n) + "|" + std::to_string(n);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stored() == want) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  PgCluster pg_;
  int tablets_count_ = kTablets;
  fs::path dir_;
  int port_ = 0;
  uint16_t reply_port_ = 0;
  std::vector<std::unique_ptr<TabletSim>> tablets_;
};

TEST_F(MessagesPostgresE2E, NoMessageLostOrDoubledThroughAnOutageAndAKill) {
  ServerProcess server;
  ConnectTablets();
  StartServer(server);
  Announce();

  // 1,000 messages over about 12 s; the database is down for 10 s of them.
  std::thread outage([this] {
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(pg_.Stop());
    std::this_thread::sleep_for(10s);
    EXPECT_TRUE(pg_.Start());
  });
  SendAll(0, kPerTablet, 240ms);
  outage.join();
  EXPECT_TRUE(WaitStored(kTablets * kPerTablet, 90s)) << Stored() << "\n" << server.ReadLog();
  EXPECT_EQ(JournalCount(dir_ / "msgjournal.db"), 0);
  // The outage was seen, and logged once, not once per message.
  const std::string log = server.ReadLog();
  auto count = [&log](const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // A stop under load may cut the connection twice (a reconnect while the server shuts
  // down); never once per message.
  const size_t outages = count("Connect: connection to database DinervaMsgs lost: ") +
                         count("Error create connect to database DinervaMsgs.");
  EXPECT_GE(outages, 1u) << log;
  EXPECT_LE(outages, 2u) << log;
  EXPECT_EQ(count("Connect: connected to database DinervaMsgs again"), outages) << log;

  // With the database down again, 100 more messages wait in the journal; the server is
  // killed, the database comes back, and the restarted server writes them.
  ASSERT_TRUE(pg_.Stop());
  SendAll(kPerTablet, kPerTablet + 5, 240ms);
  const int more = kTablets * 5;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (JournalCount(dir_ / "msgjournal.db") < more &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(JournalCount(dir_ / "msgjournal.db"), more);
  server.Signal(SIGKILL);
  server.WaitExit();
  for (auto& t : tablets_) t->Stop();
  ASSERT_TRUE(pg_.Start());
  ServerProcess again;
  StartServer(again);
  EXPECT_TRUE(WaitStored(kTablets * (kPerTablet + 5), 90s)) << Stored() << "\n" << again.ReadLog();
  EXPECT_EQ(JournalCount(dir_ / "msgjournal.db"), 0);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.WaitExit(), 0);
}

// An account that may only insert into the three message tables, as restaurants hand out
// for a shared database: no key table is needed or created, and Cyrillic reaches every
// text column, whatever the database's encoding and with either driver.
TEST_F(MessagesPostgresE2E, InsertOnlyAccountStoresCyrillicInEveryColumnOnce) {
  const std::string ru = "\xD0\xA1\xD1\x82\xD0\xBE\xD0\xBB";  // "Stol" in Cyrillic, UTF-8
  // The hex of the UTF-8 of `text`, as the database's convert_to gives it.
  auto hex = [](const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out;
  };
  auto utf8 = [](const std::string& column) {
    return "encode(convert_to(" + column + ", 'UTF8'), 'hex')";
  };
  auto trimmed = [this](const std::string& db, const std::string& sql) {
    std::string s = pg_.Query(db, sql);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  };
  pg_.Query("postgres", "CREATE ROLE waiters LOGIN");
  const struct {
    const char* encoding;
    const char* driver;
  } cases[] = {
      {"WIN1251", DINERVA_PG_ODBC_DRIVER},
      {"WIN1251", DINERVA_PG_ODBCW_DRIVER},
      {"UTF8", DINERVA_PG_ODBC_DRIVER},
      {"UTF8", DINERVA_PG_ODBCW_DRIVER},
  };
  tablets_count_ = 2;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + c.driver);
    const std::string db = "restricted" + std::to_string(n++);
    pg_.Query("postgres",
              "CREATE DATABASE " + db + " ENCODING '" + c.encoding + "' TEMPLATE template0");
    pg_.Query(db,
              "CREATE TABLE WAITERCOMMENT (MSGDATE TIMESTAMP, WAITERID INTEGER, WAITERNAME TEXT, "
              "TABLEID TEXT, MSGTEXT TEXT, ISWAITERCOMMENT INTEGER);"
              "CREATE TABLE DISHCOMMENT (ID INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
              "ISDEL INTEGER DEFAULT 0 NOT NULL, MSGDATE TIMESTAMP, WAITERID INTEGER, WAITERNAME "
              "TEXT, TABLEID TEXT, DISHID INTEGER, DISHNAME TEXT, MSGFROM TEXT, MARK INTEGER, "
              "MSGTEXT TEXT);"
              "CREATE TABLE RESERVATION (DATETIME_ADD TIMESTAMP, TABLE_FROM TEXT, WAITER_ID "
              "INTEGER, WAITER_NAME TEXT, TABLE_RESERV TEXT, DATETIME_RESERV TIMESTAMP, "
              "DESCRIPTION TEXT);"
              "GRANT INSERT ON WAITERCOMMENT, DISHCOMMENT, RESERVATION TO waiters");
    UseDatabase(db, c.driver);
    fs::remove(dir_ / "msgjournal.db");
    fs::remove(dir_ / "Serv.log");  // each round waits for its own start line
    // Fresh ports for each round: the last round's may still be held by the system.
    port_ = FreePort();
    reply_port_ = 0;
    ServerProcess server;
    ConnectTablets();
    if (HasFatalFailure()) return;
    StartServer(server, "waiters");
    Announce();
    if (HasFatalFailure()) return;
    for (int i = 0; i < tablets_count_; ++i) {
      const std::string dev = "DEV" + std::to_string(i);
      for (int k = 0; k < 5; ++k) {
        const std::string tag = std::to_string(i) + "-" + std::to_string(k);
        EXPECT_TRUE(tablets_[i]->Send("WaiterComment:" + dev + ";7;" + ru + "1;" + ru + "2;0;" +
                                      ru + "3 " + tag));
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(tablets_[i]->Send("DishComment:" + dev + ";7;" + ru + "1;1001;" + ru + "4;5;" +
                                      ru + "2;" + ru + "5;" + ru + "6 " + tag));
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_TRUE(tablets_[i]->Send("CallWaiter:" + dev + ";7;" + ru + "2;reserv:wn=" + ru +
                                    "1&rtb=" + ru + "7&rd=25/12/2011&rt=19:30:00&ds=" + ru + "8"));
      std::this_thread::sleep_for(100ms);
    }
    const std::string want = std::to_string(tablets_count_ * 5) + "|" +
                             std::to_string(tablets_count_ * 5) + "|" +
                             std::to_string(tablets_count_);
    const std::string counts =
        "select (select count(distinct msgtext) from waitercomment) || '|' || "
        "(select count(*) from dishcomment) || '|' || (select count(*) from reservation)";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (trimmed(db, counts) != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(trimmed(db, counts), want) << server.ReadLog();
    // Each message once.
    EXPECT_EQ(trimmed(db, "select count(*) from waitercomment"),
              std::to_string(tablets_count_ * 5));
    EXPECT_EQ(trimmed(db, "select count(distinct msgtext) from dishcomment"),
              std::to_string(tablets_count_ * 5));
    // Every text column holds the Cyrillic text.
    EXPECT_EQ(
        trimmed(db, "select distinct " + utf8("waitername") + " || '|' || " + utf8("tableid") +
                        " || '|' || " + utf8("substr(msgtext, 1, 5)") + " from waitercomment"),
        hex(ru + "1") + "|" + hex(ru + "2") + "|" + hex(ru + "3"));
    EXPECT_EQ(
        trimmed(db, "select distinct " + utf8("waitername") + " || '|' || " + utf8("tableid") +
                        " || '|' || " + utf8("dishname") + " || '|' || " + utf8("msgfrom") +
                        " || '|' || " + utf8("substr(msgtext, 1, 5)") + " from dishcomment"),
        hex(ru + "1") + "|" + hex(ru + "2") + "|" + hex(ru + "4") + "|" + hex(ru + "5") + "|" +
            hex(ru + "6"));
    EXPECT_EQ(trimmed(db, "select distinct " + utf8("waiter_name") + " || '|' || " +
                              utf8("table_from") + " || '|' || " + utf8("table_reserv") +
                              " || '|' || " + utf8("description") + " from reservation"),
              hex(ru + "1") + "|" + hex(ru + "2") + "|" + hex(ru + "7") + "|" + hex(ru + "8"));
    // Nothing was created in the customer's database, and nothing waits.
    EXPECT_EQ(trimmed(db, "select count(*) from pg_tables where schemaname = 'public'"), "3");
    EXPECT_EQ(JournalCount(dir_ / "msgjournal.db"), 0);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), 0);
    const std::string log = server.ReadLog();
    EXPECT_NE(log.find("OpenTables: no table DINERVA_JOURNAL in database DinervaMsgs"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("kept in the journal"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace dinerva::e2e
