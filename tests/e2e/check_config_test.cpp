// `dinerva --check-config` on broken program folders, and what a start says about them:
// the real binary, its exit status and the lines it prints.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/socket.h"
#include "e2e/pos_peer.h"
#include "e2e/server_process.h"

namespace dinerva::e2e {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  // Stays -1 when popen fails, so such a run never matches an expected status.
  int status = -1;
  std::string output;  // stdout and stderr
};

// Runs dinerva in `folder` with its ODBC configuration and its runtime folder (for the
// instance lock) in the program folder; killed after 60 s so that a server that starts
// when it should not cannot hold the test.
Outcome RunDinerva(const fs::path& folder, const std::string& args) {
  const fs::path odbc = folder / "odbc";
  // The ODBC files are written only on the first run in a folder. They point the DinervaMsgs DSN
  // at a SQLite file inside the folder, so the messages database check has a database to open.
  if (!fs::exists(odbc)) {
    fs::create_directories(odbc);
    std::ofstream(odbc / "odbcinst.ini")
        << "[DinervaSQLite]\nDriver=" << DINERVA_SQLITE_ODBC_DRIVER << "\n";
    std::ofstream(odbc / "odbc.ini")
        << "[DinervaMsgs]\nDriver=DinervaSQLite\nDatabase=" << (folder / "msgs.db").string()
        << "\n";
  }
  // Each path is single-quoted to keep spaces intact. timeout sends SIGKILL after 60 s, and 2>&1
  // merges stderr into the captured output.
  const std::string cmd = "env XDG_RUNTIME_DIR='" + folder.string() + "' ODBCSYSINI='" +
                          odbc.string() + "' ODBCINI='" + (odbc / "odbc.ini").string() +
                          "' timeout -s KILL 60 '" + DINERVA_BIN + "' --dir '" + folder.string() +
                          "' " + args + " 2>&1";
  Outcome run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  const int rc = ::pclose(p);
  // A normal exit gives its status. A kill is reported as 128 plus the signal, as a shell does, so
  // the 60 s SIGKILL shows up as 137.
  run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
  return run;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

const char* const kGoodIni =
    "[Service]\nTCPPort=%TCP%\nStatusPort=%STATUS%\nLang=rus\n"
    "[VELKSERV]\nServAddr=%POS%\nServPWD=demo\nUpdateTime=60\n"
    "[MESSAGESDB]\nDSN=DinervaMsgs\n";

class CheckConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The POS simulator serves the demo restaurant, so ServAddr can answer the handshake.
    ASSERT_TRUE(pos_.Start(fs::path(DINERVA_SOURCE_DIR) / "demo/restaurant", "demo", &error))
        << error;
    folder_ = MakeProgramFolder();
    fs::create_directories(folder_ / "Localization");
    // Only rus.xml is copied, so Lang=rus passes and any other language has no file.
    fs::copy_file(fs::path(DINERVA_SOURCE_DIR) / "demo/Localization/rus.xml",
                  folder_ / "Localization" / "rus.xml");
    // Both ports are free when chosen, so the "is free" checks pass unless a case takes one.
    tcp_ = FreePort();
    status_ = FreePort();
  }
  // The expected lines go through Fill as well, so they can quote the same ports and address as
  // the file.
  std::string Fill(const std::string& ini) const {
    std::string text = Replace(ini, "%TCP%", std::to_string(tcp_));
    text = Replace(text, "%STATUS%", std::to_string(status_));
    return Replace(text, "%POS%", pos_.address());
  }

  PosPeer pos_;
  fs::path folder_;
  int tcp_ = 0;
  int status_ = 0;
};

TEST_F(CheckConfigTest, NamesEveryBrokenSettingAndFailsOnlyWhenACheckFails) {
  struct Case {
    const char* what;
    std::string ini;
    // Breaks the folder further; what it returns is held while dinerva runs.
    std::function<Socket(const fs::path& folder, int tcp_port)> setup;
    // 1 whenever any check prints FAIL. WARN findings alone, as in the out-of-range case, still
    // give 0.
    int status;
    std::vector<std::string> lines;   // each is in the output
    std::vector<std::string> absent;  // none is
  };
  // A std::string copy, so cases can append sections with +.
  const std::string good = kGoodIni;
  // The good case must report "0 FAIL" and must never print the password itself.
  const std::vector<Case> cases = {
      {"good settings",
       good,
       nullptr,
       0,
       {"OK   POS 127.0.0.1:", "answers the handshake",
        "OK   [Service] TCPPort: 127.0.0.1:%TCP% is free", "OK   language 'rus'",
        "OK   messages database (DSN DinervaMsgs", "[VELKSERV] ServPWD = ********",
        "[Service] TCPPort = %TCP%\n", "[Service] AckTimeout = 30 (default)", "0 FAIL"},
       {"ServPWD = demo", "FAIL "}},
      {"misspelt section",
       good + "[Bonus]\nBonraServIP=127.0.0.1\nBonraServPort=2600\n",
       nullptr,
       1,
       {"FAIL Dinerva.ini line 12: [Bonus] is not a section Dinerva reads; did you mean [Bonra]? "
        "(its 2 keys are ignored)"},
       {}},
      {"value with a unit",
       Replace(good, "UpdateTime=60", "UpdateTime=60s"),
       nullptr,
       1,
       {"FAIL Dinerva.ini line 9: [VELKSERV] UpdateTime=60s is not a whole number; 60 is used "
        "instead"},
       {}},
      {"misspelt key and a key in the wrong section",
       good + "UpdatTime=30\nTCPPort=1\n",
       nullptr,
       1,
       {"UpdatTime is not a key of [MESSAGESDB]; it is ignored; did you mean [VELKSERV] "
        "UpdateTime?",
        "TCPPort is not a key of [MESSAGESDB]; it is ignored; it belongs in section [Service]"},
       {}},
      {"out of range, replaced",
       Replace(good, "UpdateTime=60", "UpdateTime=90000"),
       nullptr,
       0,
       {"WARN Dinerva.ini line 9: [VELKSERV] UpdateTime=90000 is above 86398; 86398 is used "
        "instead",
        "[VELKSERV] UpdateTime = 86398\n"},
       {"FAIL "}},
      {"byte order mark",
       "\xEF\xBB\xBF" + good,
       nullptr,
       0,
       {"the UTF-8 byte order mark at its start is skipped", "[Service] TCPPort = %TCP%\n"},
       {"FAIL ", "(its "}},
      {"settings file unreadable",
       "",
       [](const fs::path& folder, int) {
         // A folder where the file belongs makes the read fail with "Is a directory". The case's
         // ini is empty, so nothing is written over it.
         fs::create_directories(folder / "Dinerva.ini");
         return Socket();
       },
       1,
       {"FAIL cannot read ", "Is a directory"},
       {}},
      {"tablet port taken",
       good,
       [](const fs::path&, int tcp) {
         // A listening socket on the tablet port, on every address, makes the checker's bind fail.
         // It stays open in `held` until the end of that loop pass.
         int err = 0;
         const char* step = nullptr;
         return TcpListen(kAnyAddress, static_cast<uint16_t>(tcp), 1, &err, &step);
       },
       1,
       {"FAIL [Service] TCPPort: 127.0.0.1:%TCP% for the tablet commands cannot be bound: bind: "},
       {}},
      {"language file missing",
       Replace(good, "Lang=rus", "Lang=deu"),
       nullptr,
       1,
       {"FAIL language 'deu' ([Service] Lang): no file in ", "names it (found: rus)"},
       {}},
      {"POS unreachable",
       Replace(good, "ServAddr=%POS%", "ServAddr=127.0.0.1:%FREE%"),
       nullptr,
       1,
       {"FAIL POS 127.0.0.1:%FREE% ([VELKSERV] ServAddr): connect 127.0.0.1",
        "check that the POS server runs"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh free port for each case fills %FREE%. Nothing listens there, so the unreachable-POS
    // case gets a refused connect.
    const std::string free_port = std::to_string(FreePort());
    auto fill = [&](const std::string& s) { return Replace(Fill(s), "%FREE%", free_port); };
    std::error_code ec;
    // remove_all with an error code clears either a file or the folder left by the unreadable
    // case, and it tolerates neither being there.
    fs::remove_all(folder_ / "Dinerva.ini", ec);
    if (!c.ini.empty()) WriteIni(folder_, fill(c.ini));
    Socket held = c.setup ? c.setup(folder_, tcp_) : Socket();
    // A unique instance name keeps each run's lock apart from other runs.
    const Outcome run =
        RunDinerva(folder_, "--instance-name " + UniqueInstanceName() + " --check-config");
    EXPECT_EQ(run.status, c.status) << run.output;
    // Expected and forbidden lines pass through the same filling as the ini, so they match the
    // ports actually used.
    for (const std::string& line : c.lines) {
      EXPECT_NE(run.output.find(fill(line)), std::string::npos) << fill(line) << "\n" << run.output;
    }
    for (const std::string& line : c.absent) {
      EXPECT_EQ(run.output.find(fill(line)), std::string::npos) << fill(line) << "\n" << run.output;
    }
  }
}

// A start on a file it cannot read stops with its own status, before anything is made;
// one on a file with mistakes starts, and says what is wrong on stderr and in the log.
TEST_F(CheckConfigTest, StartStopsOnAnUnreadableFileAndReportsMistakes) {
  // A folder in place of Dinerva.ini makes the file unreadable. The start must then refuse with
  // status 3.
  fs::create_directories(folder_ / "Dinerva.ini");
  const Outcome refused = RunDinerva(folder_, "--instance-name " + UniqueInstanceName());
  EXPECT_EQ(refused.status, 3) << refused.output;
  EXPECT_NE(
      refused.output.find("cannot read the settings file " + (folder_ / "Dinerva.ini").string() +
                          ": Is a directory; the server does not start on default settings"),
      std::string::npos)
      << refused.output;
  // Neither the log nor TMP may exist, which shows the refusal happens before any setup.
  EXPECT_FALSE(fs::exists(folder_ / "Serv.log"));
  EXPECT_FALSE(fs::exists(folder_ / "TMP"));
  fs::remove(folder_ / "Dinerva.ini");

  // A byte order mark, Lang given a second time, and an unknown section are not enough to stop a
  // start. Each finding must appear in the log behind "Settings check:".
  WriteIni(folder_,
           "\xEF\xBB\xBF" + Fill(kGoodIni) + "[Service]\nLang=rus\n[Bonus]\nBonraServIP=1\n");
  ServerProcess server;
  server.Start(folder_, UniqueInstanceName());
  ASSERT_TRUE(server.WaitForLog("the server is started")) << server.ReadLog();
  const std::string log = server.ReadLog();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  for (const std::string& line :
       {std::string("Settings check: FAIL Dinerva.ini line 14: [Bonus] is not a section"),
        std::string("Settings check: WARN Dinerva.ini line 13: Lang is given again; the value of "
                    "line 5 is used"),
        std::string("Settings check:   [Service] TCPPort = ") + std::to_string(tcp_),
        std::string("Settings check:   [VELKSERV] ServPWD = ********")}) {
    // The masked password line must appear, and the plain value must not appear anywhere in the
    // log.
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("ServPWD = demo"), std::string::npos) << log;
}

TEST_F(CheckConfigTest, MissingLanguageFileIsLoggedOnceWithItsName) {
  // Lang=deu has no file among the copied language files, but the server still starts.
  WriteIni(folder_, Fill(Replace(kGoodIni, "Lang=rus", "Lang=deu")));
  ServerProcess server;
  server.Start(folder_, UniqueInstanceName());
  ASSERT_TRUE(server.WaitForLog("the server is started")) << server.ReadLog();
  const std::string log = server.ReadLog();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  const std::string line = "LocResList.LoadItems: no language file in " +
                           (folder_ / "Localization").string() +
                           " (such as deu.xml) names the language 'deu' (found: rus)";
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from just after the first match must find nothing, so the line is logged
  // exactly once.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

// The lock file cannot be made (here a folder stands where it goes): the start says which
// file and why, and exits with its own status instead of claiming a server runs.
TEST_F(CheckConfigTest, LockFileThatCannotBeMadeIsNamedWithItsError) {
  WriteIni(folder_, Fill(kGoodIni));
  const std::string name = UniqueInstanceName();
  const fs::path lock = folder_ / ("dinerva-" + name + ".lock");
  // A folder at the lock file's path makes the lock impossible to create.
  fs::create_directories(lock);
  const Outcome run = RunDinerva(folder_, "--instance-name " + name);
  // Status 4 is kept apart from the refusal for an unreadable settings file (3) and from a check
  // failure (1).
  EXPECT_EQ(run.status, 4) << run.output;
  EXPECT_NE(run.output.find("cannot make the single-instance lock file " + lock.string() +
                            ": Is a directory"),
            std::string::npos)
      << run.output;
  // The start must not claim that a server is running.
  EXPECT_EQ(run.output.find("Dinerva is running."), std::string::npos) << run.output;
  // --check-config reports the same lock problem as a FAIL and exits with 1.
  const Outcome check = RunDinerva(folder_, "--instance-name " + name + " --check-config");
  EXPECT_EQ(check.status, 1) << check.output;
  EXPECT_NE(check.output.find("FAIL the single-instance lock file " + lock.string() +
                              " cannot be made: Is a directory"),
            std::string::npos)
      << check.output;
}

}  // namespace
}  // namespace dinerva::e2e
