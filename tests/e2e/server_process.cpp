/*
 * Sets up end-to-end runs of the server binary. Each test gets program folders below a per-process
 * temp folder, and a gtest listener installed at static initialisation removes them when the test
 * ends. WriteIni passes the INI through LoopbackOnly. ServerProcess forks and execs the binary
 * with its ODBC configuration, messages database and runtime folder pointing into that tree. It
 * then polls Serv.log and waitpid, with every wait bounded. The usual order is MakeProgramFolder,
 * WriteIni, Start, WaitForLog, Signal, WaitExit; the destructor kills and reaps anything still
 * running.
 */
#include "e2e/server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "free_port.h"

namespace dinerva::e2e {
namespace fs = std::filesystem;
namespace {

// Every program folder of this process lives below this one.
fs::path ProcessFolder() {
  // The pid in the name keeps test binaries that run at the same time apart.
  return fs::path(testing::TempDir()) / ("dinerva-e2e-" + std::to_string(::getpid()));
}

std::string TestName(const testing::TestInfo* info) {
  // Outside a running test (null info) the name falls back to "e2e".
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "e2e";
}

// Removes the program folders of each test when it ends, passed or failed (its servers
// have been stopped by then), and the process's folder when the tests end.
class FolderCleaner : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    std::error_code ec;
    const std::string name = TestName(&info);
    for (const fs::directory_entry& e : fs::directory_iterator(ProcessFolder(), ec)) {
      // Matching by prefix also removes tagged folders such as "<test>_served".
      if (e.path().filename().string().rfind(name, 0) == 0) fs::remove_all(e.path(), ec);
    }
  }
  void OnTestProgramEnd(const testing::UnitTest&) override {
    std::error_code ec;
    fs::remove_all(ProcessFolder(), ec);
  }
};

// Registered during static initialisation, so it is in place before any test runs; gtest owns the
// appended listener.
[[maybe_unused]] const bool kCleanerInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FolderCleaner);
  return true;
}();

}  // namespace

fs::path MakeProgramFolder(const std::string& tag) {
  fs::path dir =
      ProcessFolder() / (TestName(testing::UnitTest::GetInstance()->current_test_info()) + tag);
  // Leftovers from an earlier use of the same name are cleared first.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void WriteIni(const fs::path& folder, const std::string& text) {
  std::ofstream(folder / "Dinerva.ini", std::ios::binary) << LoopbackOnly(text);
}

std::string LoopbackOnly(const std::string& text) {
  if (text.find("TabletListenAddress=") != std::string::npos) return text;
  const std::string head = "[Service]";
  const size_t at = text.find(head);
  // With no [Service] section, one is prepended holding only the loopback address.
  if (at == std::string::npos) return head + "\nTabletListenAddress=127.0.0.1\n" + text;
  std::string out = text;
  size_t line_end = out.find('\n', at);
  if (line_end == std::string::npos) {
    out += '\n';
    line_end = out.size();
  } else {
    ++line_end;
  }
  const char* eol = line_end >= 2 && out[line_end - 2] == '\r' ? "\r\n" : "\n";
  return out.insert(line_end, std::string("TabletListenAddress=127.0.0.1") + eol);
}

int FreePort() { return testing_util::FreePort(); }

std::string UniqueInstanceName() {
  // The atomic counter, together with the pid, keeps names distinct across threads and across
  // processes.
  static std::atomic<int> n{0};
  return "dinerva-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

ServerProcess::~ServerProcess() {
  // Reaping after SIGKILL leaves no zombie and no running server behind the test.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ServerProcess::Start(const fs::path& folder, const std::string& instance_name,
                          const std::vector<std::string>& extra) {
  folder_ = folder;
  std::vector<std::string> args = {DINERVA_BIN, "--dir", folder.string(), "--instance-name",
                                   instance_name};
  args.insert(args.end(), extra.begin(), extra.end());
  // The server's ODBC configuration lives in the program folder: the messages database on
  // an SQLite file there, unless the test wrote a configuration of its own.
  const fs::path odbc = folder / "odbc";
  // An existing odbc folder is kept as it is, so a test that wrote its own configuration before
  // Start keeps it.
  if (!fs::exists(odbc)) {
    fs::create_directories(odbc);
    std::ofstream(odbc / "odbcinst.ini")
        << "[DinervaSQLite]\nDriver=" << DINERVA_SQLITE_ODBC_DRIVER << "\n";
    std::ofstream(odbc / "odbc.ini")
        << "[DinervaMsgs]\nDriver=DinervaSQLite\nDatabase=" << (folder / "msgs.db").string()
        << "\nTimeout=5000\nSyncPragma=NORMAL\nJournalMode=WAL\n";
    // The restaurant's message tables, as a customer's database has them (the server
    // creates nothing there by default).
    sqlite3* db = nullptr;
    if (sqlite3_open((folder / "msgs.db").c_str(), &db) == SQLITE_OK) {
      sqlite3_exec(db,
                   "CREATE TABLE IF NOT EXISTS WAITERCOMMENT (MSGDATE TIMESTAMP, WAITERID INTEGER, "
                   "WAITERNAME TEXT, TABLEID TEXT, MSGTEXT TEXT, ISWAITERCOMMENT INTEGER);"
                   "CREATE TABLE IF NOT EXISTS DISHCOMMENT (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "ISDEL INTEGER DEFAULT 0 NOT NULL, MSGDATE TIMESTAMP, WAITERID INTEGER, "
                   "WAITERNAME TEXT, TABLEID TEXT, DISHID INTEGER, DISHNAME TEXT, MSGFROM TEXT, "
                   "MARK INTEGER, MSGTEXT TEXT);"
                   "CREATE TABLE IF NOT EXISTS RESERVATION (DATETIME_ADD TIMESTAMP, TABLE_FROM "
                   "TEXT, WAITER_ID INTEGER, WAITER_NAME TEXT, TABLE_RESERV TEXT, DATETIME_RESERV "
                   "TIMESTAMP, DESCRIPTION TEXT);",
                   nullptr, nullptr, nullptr);
    }
    // Called even when the open failed, so a handle returned by a failed open is released; closing
    // a null handle does nothing.
    sqlite3_close(db);
  }
  // Every string is built before fork, so the child only sets the environment, redirects stderr
  // and execs with ready data.
  const std::string sys_ini = odbc.string();
  const std::string user_ini = (odbc / "odbc.ini").string();
  // The instance locks of this process's servers live in its own folder, which goes with
  // it, instead of the machine's runtime folder, where a killed server leaves its lock file.
  const std::string runtime = ProcessFolder().string();
  const std::string err_file = stderr_file_.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!err_file.empty()) {
      const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // A failed redirect ends the child with 127, the same status as a failed exec.
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
    }
    ::setenv("ODBCSYSINI", sys_ini.c_str(), 1);
    ::setenv("ODBCINI", user_ini.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::vector<char*> argv;
    // `args` is the child's own copy, so its non-const `data()` supplies the `char*` that execv
    // needs.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

std::string ServerProcess::ReadLog() const {
  std::ifstream in(folder_ / "Serv.log", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

bool ServerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Rereads the whole log on each 20 ms poll.
    if (ReadLog().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ServerProcess::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A signal death is reported as 128 plus the signal number, so SIGKILL gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The deadline is checked after waitpid, so even a zero timeout polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached when no child is running, either never started or already reaped.
  return std::nullopt;
}

}  // namespace dinerva::e2e
