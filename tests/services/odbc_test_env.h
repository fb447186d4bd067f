// A throw-away ODBC configuration for tests: odbcinst.ini and odbc.ini in a temporary
// folder that unixODBC is pointed to (ODBCSYSINI, ODBCINI), so the machine's own ODBC
// configuration is neither read nor written. Data sources are SQLite files through the
// SQLite ODBC driver.
#ifndef DINERVA_TESTS_SERVICES_ODBC_TEST_ENV_H_
#define DINERVA_TESTS_SERVICES_ODBC_TEST_ENV_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace dinerva::odbc_test {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary folder with its own ODBC configuration; removed on destruction. Each test
// gets a fresh one and its own data source names.
class OdbcFolder {
 public:
  OdbcFolder() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(testing::TempDir()) /
            ("odbc_" + std::string(info->test_suite_name()) + "_" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "odbc");
    std::ofstream(root_ / "odbc" / "odbcinst.ini")
        << "[DinervaSQLite]\nDriver=" << DINERVA_SQLITE_ODBC_DRIVER << "\n";
    setenv("ODBCSYSINI", (root_ / "odbc").c_str(), 1);
    setenv("ODBCINI", (root_ / "odbc" / "odbc.ini").c_str(), 1);
    std::ofstream(root_ / "odbc" / "odbc.ini");
  }
  ~OdbcFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  OdbcFolder(const OdbcFolder&) = delete;
  OdbcFolder& operator=(const OdbcFolder&) = delete;

  const fs::path& root() const { return root_; }

  // Adds a data source `dsn` on the SQLite file `db` (its folder need not exist: then the
  // data source cannot be reached).
  void AddDsn(const std::string& dsn, const fs::path& db) {
    std::ofstream(root_ / "odbc" / "odbc.ini", std::ios::app)
        << "[" << dsn << "]\nDriver=DinervaSQLite\nDatabase=" << db.string()
        << "\nTimeout=5000\nSyncPragma=NORMAL\nJournalMode=WAL\n";
  }

 private:
  fs::path root_;
};

// Rows of a query on an SQLite file, each column as text ("NULL" for null), joined by "|".
inline std::vector<std::string> SqliteRows(const fs::path& db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    ADD_FAILURE() << "cannot open " << db;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(h) << " in " << sql;
    sqlite3_close(h);
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i > 0) row += "|";
      if (sqlite3_column_type(st, i) == SQLITE_NULL) {
        row += "NULL";
      } else {
        const void* b = sqlite3_column_blob(st, i);
        row.append(static_cast<const char*>(b), static_cast<size_t>(sqlite3_column_bytes(st, i)));
      }
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

inline void SqliteExec(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
  sqlite3_free(err);
  sqlite3_close(h);
}

}  // namespace dinerva::odbc_test

#endif  // DINERVA_TESTS_SERVICES_ODBC_TEST_ENV_H_
