#include "core/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/version.h"
#include "temp_folder.h"

namespace dinerva {
namespace {
namespace fs = std::filesystem;

const DateTime kDec8{2024, 12, 8, 21, 43, 0, 5};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Log, NewFileStartsWithBannerAndLineTwo) {
  const testing_util::TempFolder folder("log_new");
  fs::path dir = folder.path();
  FakeClock clock(kDec8);
  {
    Log log(dir / "Serv.log", 1000000, clock);
    log.WriteLog("TCPServerThread: START. Port: 2525");
    log.WriteLog("two\r\nlines");
  }
  EXPECT_EQ(Slurp(dir / "Serv.log"),
            "\r\n//-- 08.12.2024 21:43:00  --- Dinerva ver." + VersionText() +
                " --------------------------\r\n\r\n"
                "2  08.12.2024 21:43:00.005 TCPServerThread: START. Port: 2525\r\n"
                "3  08.12.2024 21:43:00.005 two\r\nlines\r\n");
}

TEST(Log, AppendsAfterOldContentWithANewBanner) {
  const testing_util::TempFolder folder("log_append");
  fs::path dir = folder.path();
  std::ofstream(dir / "Serv.log", std::ios::binary) << "old\r\n";
  FakeClock clock(kDec8);
  {
    Log log(dir / "Serv.log", 1000000, clock);
    log.WriteLog("x");
  }
  std::string text = Slurp(dir / "Serv.log");
  EXPECT_EQ(text.rfind("old\r\n\r\n//-- ", 0), 0u) << text;
  EXPECT_NE(text.find("\r\n2  08.12.2024"), std::string::npos);
}

TEST(Log, RotatesIntoDatedBackupAndKeepsNumbering) {
  const testing_util::TempFolder folder("log_rotate");
  fs::path dir = folder.path();
  FakeClock clock(kDec8);
  EXPECT_EQ(Log::BackupName(kDec8), "Serv45634904.log");
  Log log(dir / "Serv.log", 100, clock);
  log.WriteLog("first");
  const std::string before = Slurp(dir / "Serv.log");
  ASSERT_GT(before.size(), 100u);
  log.WriteLog("second");
  EXPECT_EQ(Slurp(dir / "Serv45634904.log"), before);
  EXPECT_EQ(Slurp(dir / "Serv.log"), "3  08.12.2024 21:43:00.005 second\r\n");
  // Another rotation in the same 86.4-second window replaces the backup.
  log.WriteLog(std::string(120, 'x'));
  log.WriteLog("fifth");
  EXPECT_NE(Slurp(dir / "Serv45634904.log").find(std::string(120, 'x')), std::string::npos);
  EXPECT_EQ(Slurp(dir / "Serv.log"), "5  08.12.2024 21:43:00.005 fifth\r\n");
}

TEST(Log, IsOffWhenTheFileCannotBeOpenedOrIsHeld) {
  const testing_util::TempFolder folder("log_off");
  fs::path dir = folder.path();
  FakeClock clock(kDec8);
  Log missing_dir(dir / "nope" / "Serv.log", 100, clock);
  EXPECT_FALSE(missing_dir.enabled());
  missing_dir.WriteLog("lost");  // does nothing, does not crash
  Log first(dir / "Serv.log", 1000, clock);
  Log second(dir / "Serv.log", 1000, clock, false);
  EXPECT_TRUE(first.enabled());
  EXPECT_FALSE(second.enabled());
}

}  // namespace
}  // namespace dinerva
