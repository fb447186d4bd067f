// The guest message database on its embedded default (the SQLite ODBC driver on a file in
// the program folder), each figure beside an anchor measured in the same run:
//
//   appends          N messages through TDM (journal first, then ODBC, one transaction
//                    per message, as the server does), alternating waiter messages and
//                    dish comments; goal 2,000 rows/s
//                    anchor: the sqlite3 tool running the same N inserts, each its own
//                    transaction, on a database with the same WAL settings
//   dish comments    LoadDishComments over 10,000 dishes x 5 comments; goal under 0.5 s
//                    anchor: the sqlite3 tool selecting the same 50,000 rows, newest first
//                    per dish, to /dev/null
//
// Every figure is the median of several rounds with the spread (min..max); every round's
// result is checked (rows stored once each, journal empty, the file's records) and the
// program fails when one is wrong. Both sides start from a fresh database file.
//
// Usage: bench_message_db [messages, default 5000] [rounds, default 5]
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/file_util.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/working_folders.h"
#include "services/dish_comment_file.h"
#include "services/message_database.h"

namespace {
namespace fs = std::filesystem;
using namespace dinerva;

// One figure in milliseconds: the median round time, the fastest and the slowest.
struct Figure {
  double median_ms, min_ms, max_ms;
};

// Each round runs setup, times only run, then checks the result; a wrong result fails through
// bench::Check before that round's time is kept.
Figure Measure(int rounds, const std::function<void()>& setup, const std::function<void()>& run,
               const std::function<bool()>& check) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    setup();
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const auto t1 = std::chrono::steady_clock::now();
    bench::Check(check(), "message_db: round " + std::to_string(r) + " gave a wrong result");
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  // Sorting puts the median in the middle; with an even count such as 4 rounds, it takes the upper
  // middle one, at index 2. Run keeps rounds at 1 or more, so ms is never empty.
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms.back()};
}

// Runs a command through the shell; the callers do not look at its exit status.
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Opens the file read-only, runs one query and returns the first column of the first row. It
// returns -1 when the open, the prepare or the step gives no row, and -1 fails every count
// compared below.
int64_t Scalar(const fs::path& db, const char* sql) {
  sqlite3* h = nullptr;
  int64_t v = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return v;
}

// Returns the first of these driver paths that exists, or an empty string, which Run treats as a
// missing driver.
std::string Driver() {
  for (const char* p :
       {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
        "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so", "/usr/lib/odbc/libsqlite3odbc.so"}) {
    if (fs::exists(p)) return p;
  }
  return "";
}

// Prints one aligned table row, then the same fields again in the ROW| form.
void Row(const char* work, const std::string& anchor, const std::string& ours, double ratio,
         const char* goal, bool met) {
  std::printf("%-16s | %-30s | %-30s | %6.2f | %-18s | %s\n", work, anchor.c_str(), ours.c_str(),
              ratio, goal, met ? "yes" : "NO");
  // The line bench/run_all.sh collects.
  std::printf("ROW|%s|%s|%s|%.2f (anchor / ours)|%s|%s\n", work, anchor.c_str(), ours.c_str(),
              ratio, goal, met ? "yes" : "NO");
}

// Formats the median with the min..max spread, one decimal each.
std::string Ms(const Figure& f) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f ms (%.1f..%.1f)", f.median_ms, f.min_ms, f.max_ms);
  return buf;
}

}  // namespace

int Run(int argc, char** argv) {
  // At least 10 messages and one round; a non-number for messages makes atoi return 0, which
  // becomes 10.
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 5000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string driver = Driver();
  bench::Check(!driver.empty(), "message_db: the SQLite ODBC driver is not installed");
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the created folder's path.
  std::string tmpl = (fs::temp_directory_path() / "dinerva-bench-msg-XXXXXX").string();
  bench::Check(::mkdtemp(tmpl.data()) != nullptr, "message_db: cannot make a temporary folder");
  const fs::path root = tmpl;
  const bench::ScopedFolder cleanup(root);

  const fs::path prog = root / "prog";
  fs::create_directories(prog / "XMLS");
  fs::create_directories(root / "odbc");
  const fs::path db = prog / "msgs.db";
  std::ofstream(root / "odbc" / "odbcinst.ini") << "[S]\nDriver=" << driver << "\n";
  std::ofstream(root / "odbc" / "odbc.ini") << "[Msgs]\nDriver=S\nDatabase=" << db.string()
                                            << "\nTimeout=5000\nSyncPragma=NORMAL\nJournalMode="
                                               "WAL\n";
  // Points unixODBC at these two files instead of the system ones; this must happen before the
  // first connection.
  setenv("ODBCSYSINI", (root / "odbc").c_str(), 1);
  setenv("ODBCINI", (root / "odbc" / "odbc.ini").c_str(), 1);
  // Count=5 matches the five comments per dish that the anchor query keeps and the file check
  // expects.
  std::ofstream(prog / "Dinerva.ini") << "[DISHCOMMENT]\nCount=5\n";

  SystemClock clock;
  Log log(prog / "Serv.log", 1 << 30, clock);
  WorkingFolders folders(prog, log, clock);
  Settings settings(prog, "dinerva");
  MessageDatabaseConfig config;
  config.dsn = "Msgs";
  config.password = "x";
  config.create_tables = true;
  // Deletes the message database and the journal, each with its WAL and shared-memory files, so
  // every round starts empty.
  auto fresh = [&] {
    for (const char* f : {"msgs.db", "msgs.db-wal", "msgs.db-shm", "msgjournal.db",
                          "msgjournal.db-wal", "msgjournal.db-shm"}) {
      fs::remove(prog / f);
    }
  };

  // Appends.
  const DateTime when{2012, 7, 31, 12, 0, 0, 0};
  Figure ours = Measure(
      rounds, fresh,
      [&] {
        // Creates and starts a fresh TDM inside the timed part of each round, so its start-up
        // counts toward the appends.
        TDM tdm(config, folders, settings, log, clock);
        tdm.Start();
        for (int i = 0; i < n; ++i) {
          const std::string text = "message " + std::to_string(i);
          // Even indexes are waiter messages and odd ones are dish comments, so 5,000 messages
          // give 2,500 of each.
          if (i % 2 == 0) {
            tdm.InsertWaiterMsg(WaiterMessageRow{7, "T1", when, "Anna", text, 0});
          } else {
            tdm.InsertDishComment(
                DishCommentRow{7, "T1", when, 1000 + i % 100, 5, "Anna", "Soup", "guest", text});
          }
        }
      },
      [&] {
        // Every message must be stored once across the two tables, and the journal must hold no
        // rows.
        return Scalar(db,
                      "SELECT (SELECT COUNT(*) FROM WAITERCOMMENT) + (SELECT COUNT(*) FROM "
                      "DISHCOMMENT)") == n &&
               Scalar(prog / "msgjournal.db", "SELECT COUNT(*) FROM journal") == 0;
      });
  const fs::path script = root / "inserts.sql";
  {
    std::ofstream s(script);
    s << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\nCREATE TABLE DISHCOMMENT (ID "
         "INTEGER PRIMARY KEY AUTOINCREMENT, ISDEL INTEGER DEFAULT 0, MSGDATE TIMESTAMP, "
         "WAITERID INTEGER, WAITERNAME TEXT, TABLEID TEXT, DISHID INTEGER, DISHNAME TEXT, "
         "MSGFROM TEXT, MARK INTEGER, MSGTEXT TEXT);\n";
    for (int i = 0; i < n; ++i) {
      s << "INSERT INTO DISHCOMMENT (MSGDATE, WAITERID, WAITERNAME, TABLEID, DISHID, DISHNAME, "
           "MSGFROM, MARK, MSGTEXT) VALUES ('2012-07-31 12:00:00.000', 7, 'Anna', 'T1', "
        << 1000 + i % 100 << ", 'Soup', 'guest', 5, 'message " << i << "');\n";
    }
  }
  const fs::path anchor_db = root / "anchor.db";
  Figure anchor = Measure(
      rounds,
      [&] {
        // Removes the anchor database and its WAL files before each round.
        for (const char* f : {"anchor.db", "anchor.db-wal", "anchor.db-shm"}) fs::remove(root / f);
      },
      [&] { Sh("sqlite3 " + anchor_db.string() + " < " + script.string() + " > /dev/null"); },
      [&] { return Scalar(anchor_db, "SELECT COUNT(*) FROM DISHCOMMENT") == n; });
  // Rows per second from the median: 5,000 rows in 1,250 ms give 4,000 rows/s.
  const double ours_rate = n / (ours.median_ms / 1000.0);
  const double anchor_rate = n / (anchor.median_ms / 1000.0);
  char a[96], o[96];
  std::snprintf(a, sizeof a, "%.0f rows/s, %s", anchor_rate, Ms(anchor).c_str());
  std::snprintf(o, sizeof o, "%.0f rows/s, %s", ours_rate, Ms(ours).c_str());
  std::printf("%-16s | %-30s | %-30s | %6s | %-18s | %s\n", "work", "anchor (sqlite3 tool)", "ours",
              "ratio", "goal", "met");
  // The ratio is anchor time over ours, so a value above 1 means faster than the sqlite3 tool.
  Row("appends", a, o, anchor.median_ms / ours.median_ms, ">= 2000 rows/s", ours_rate >= 2000);

  // The dish-comment file over 10,000 dishes x 5 comments.
  const int dishes = 10000, per_dish = 5;
  // Starts the dish-comment part from an empty database.
  fresh();
  {
    TDM tdm(config, folders, settings, log, clock);
    tdm.Start();  // creates the tables
  }
  {
    // Fills the table straight through SQLite in one transaction, outside TDM, so only the load is
    // measured.
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h,
                       "INSERT INTO DISHCOMMENT (MSGDATE, WAITERID, WAITERNAME, TABLEID, DISHID, "
                       "DISHNAME, MSGFROM, MARK, MSGTEXT) VALUES ('2012-07-31 12:00:00.000', 7, "
                       "'Anna', 'T1', ?, 'Soup', 'guest', 5, ?)",
                       -1, &st, nullptr);
    // Writes six comments per dish, one more than the five kept, round by round, so each dish's
    // highest ID and newest comment is the k = 5 one.
    for (int k = 0; k < per_dish + 1; ++k) {
      for (int d = 0; d < dishes; ++d) {
        sqlite3_bind_int(st, 1, d);
        const std::string text = "comment " + std::to_string(k) + " on " + std::to_string(d);
        sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
      }
    }
    sqlite3_finalize(st);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }
  // One started TDM serves every round here, so only LoadDishComments is timed.
  TDM tdm(config, folders, settings, log, clock);
  tdm.Start();
  const fs::path file = prog / "XMLS" / "dishcomments.bin";
  Figure ours_file = Measure(
      rounds, [&] { fs::remove(file); }, [&] { tdm.LoadDishComments(); },
      [&] {
        const auto bytes = ReadWholeFile(file);
        if (!bytes) return false;
        const auto records = DecodeDishCommentFile(*bytes);
        // 50,000 records out of 60,000 rows show one comment per dish was dropped; a first record
        // starting with "comment 5 on " shows the newest comes first.
        return records && records->size() == static_cast<size_t>(dishes * per_dish) &&
               records->front().msg_text.rfind("comment 5 on ", 0) == 0;
      });
  const fs::path out = root / "anchor.txt";
  // No setup is needed, because the shell redirect overwrites anchor.txt each round.
  Figure anchor_file = Measure(
      rounds, [] {},
      [&] {
        // row_number per dish by descending ID keeps each dish's five newest rows, in the order
        // the check expects of ours.
        Sh("sqlite3 " + db.string() +
           " \"select MSGDATE,MSGFROM,MSGTEXT,DISHID,DISHNAME,MARK from (select *, row_number() "
           "over (partition by DISHID order by ID desc) n from DISHCOMMENT) where n <= 5 "
           "order by DISHID, ID desc\" > " +
           out.string());
      },
      [&] {
        const auto text = ReadWholeFile(out);
        // Expects one line per row, 50,000 newlines in all.
        return text && std::count(text->begin(), text->end(), '\n') == dishes * per_dish;
      });
  Row("dish comments", Ms(anchor_file), Ms(ours_file), anchor_file.median_ms / ours_file.median_ms,
      "< 500 ms", ours_file.median_ms < 500);
  return 0;
}

int main(int argc, char** argv) {
  int status = 0;
  // Every object of Run, the temporary folder among them, is gone before a failure is told.
  const int failed = bench::Main([&] { status = Run(argc, argv); });
  // A failure reported by bench::Main takes precedence over Run's own status.
  return failed != 0 ? failed : status;
}
