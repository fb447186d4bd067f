// The process as a whole: options, single instance, start and orderly stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "e2e/server_process.h"

namespace dinerva::e2e {
namespace {

TEST(Process, StartsLogsAndStopsOnSigterm) {
  auto dir = MakeProgramFolder();
  WriteIni(dir, "[Service]\nTCPPort=" + std::to_string(FreePort()) + "\n");
  ServerProcess server;
  server.Start(dir, UniqueInstanceName());
  ASSERT_TRUE(server.WaitForLog("Start ( ver. ")) << server.ReadLog();
  for (const char* folder : {"Images", "TMP", "XMLS", "Messages", "Reserv", "Localization"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir / folder)) << folder;
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_NE(server.ReadLog().find("Application is about to be normally closed."),
            std::string::npos);
}

TEST(Process, SecondInstanceEndsAtOnceAndLeavesTheFirstAlone) {
  auto dir = MakeProgramFolder();
  WriteIni(dir, "[Service]\nTCPPort=" + std::to_string(FreePort()) + "\n");
  const std::string name = UniqueInstanceName();
  ServerProcess first;
  first.Start(dir, name);
  // The last line of start-up (the poster export's first cycle): the log stays as it is
  // from here on.
  ASSERT_TRUE(first.WaitForLog("the server is started"));
  // A file in TMP that the second instance must not clear.
  std::ofstream(dir / "TMP" / "keep.xml") << "x";
  const std::string log_before = first.ReadLog();

  ServerProcess second;
  second.Start(dir, name);
  EXPECT_EQ(second.WaitExit(std::chrono::seconds(10)), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "TMP" / "keep.xml"));
  EXPECT_EQ(first.ReadLog(), log_before);
  EXPECT_EQ(first.WaitExit(std::chrono::milliseconds(100)), std::nullopt) << "first still runs";

  // The lock goes with the process, even after kill -9.
  first.Signal(SIGKILL);
  first.WaitExit();
  std::filesystem::remove(dir / "Serv.log");
  ServerProcess third;
  third.Start(dir, name);
  EXPECT_TRUE(third.WaitForLog("Start ( ver. ", std::chrono::seconds(20)));
  third.Signal(SIGINT);
  EXPECT_EQ(third.WaitExit(), 0);
}

TEST(Process, RejectsBadOptionsWithStatus2) {
  auto run = [](const std::string& args) {
    int rc = std::system((std::string(DINERVA_BIN) + " " + args + " >/dev/null 2>&1").c_str());
    return WEXITSTATUS(rc);
  };
  EXPECT_EQ(run("--bogus"), 2);
  EXPECT_EQ(run("--dir /nonexistent/dinerva-folder"), 2);
  EXPECT_EQ(run("--dir"), 2);
  EXPECT_EQ(run("--version"), 0);
  EXPECT_EQ(run("--help"), 0);
}

}  // namespace
}  // namespace dinerva::e2e
