#include "core/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_folder.h"

namespace dinerva {
namespace {

ServiceSettings ReadService(const std::string& ini) {
  return ServiceSettings::Read(SettingsReader(IniFile::Parse(ini), false));
}

TEST(ServiceSettings, NormalisesAsDocumented) {
  struct Case {
    const char* ini;
    int update_time, time_to_live, tcp, udp;
    bool order_draft;
    const char* lang;
  } cases[] = {
      {"", 60, 300, 2525, 2524, true, "RUS"},
      {"[VELKSERV]\nUpdateTime=-5\nTimeToLive=10\nOrderDraft=0", 60, 60, 2525, 2524, false, "RUS"},
      {"[VELKSERV]\nUpdateTime=90000\nOrderDraft=7", 86398, 300, 2525, 2524, true, "RUS"},
      {"[velkserv]\nupdatetime=86398\nTIMETOLIVE=61", 86398, 61, 2525, 2524, true, "RUS"},
      {"[SERVICE]\nTCPPort=3000\nLang=eng", 60, 300, 3000, 2999, true, "ENG"},
      {"[Service]\nTCPPort=30x0\n[VELKSERV]\nUpdateTime=abc", 60, 300, 2525, 2524, true, "RUS"},
  };
  for (const Case& c : cases) {
    ServiceSettings s = ReadService(c.ini);
    EXPECT_EQ(s.UpdateTime, c.update_time) << c.ini;
    EXPECT_EQ(s.TimeToLive, c.time_to_live) << c.ini;
    EXPECT_EQ(s.TCPPort, c.tcp) << c.ini;
    EXPECT_EQ(s.UDPPort, c.udp) << c.ini;
    EXPECT_EQ(s.OrderDraft, c.order_draft) << c.ini;
    EXPECT_EQ(s.Lang, c.lang) << c.ini;
  }
}

TEST(StartSettings, OlderGenerationNeedsAddressAndPort) {
  struct Case {
    const char* ini;
    int generation;
    int dorn_timeout;
  };
  const Case cases[] = {
      {"", 7, 30},
      {"[VELK6]\nDORN_IP=127.0.0.1\nDORN_PORT=0\n", 7, 30},
      {"[VELK6]\nDORN_PORT=2700\n", 7, 30},
      {"[velk6]\ndorn_ip=127.0.0.1\nDORN_PORT=2700\nDornTimeOut=5\n", 6, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    const StartSettings s = StartSettings::Read(SettingsReader(IniFile::Parse(c.ini), false),
                                                SettingsReader(IniFile::Parse(""), true));
    EXPECT_EQ(s.PosGeneration(), c.generation);
    EXPECT_EQ(s.DornTimeOut, c.dorn_timeout);
  }
}

TEST(Settings, OwnFileTreatsEmptyAsDefaultAndOnUseKeysSeeEdits) {
  namespace fs = std::filesystem;
  const testing_util::TempFolder folder("settings");
  const fs::path& dir = folder.path();
  std::ofstream(dir / "Dinerva.ini")
      << "[POSTER]\nDSN=\nUserID=bob\n[EXPORTDATA]\nArchiveMenu=yes\n";
  // The executable "dinerva" reads "dinerva.ini", which matches "Dinerva.ini".
  Settings settings(dir, "dinerva");
  EXPECT_EQ(settings.PosterDSN(), "DinervaPoster_FB");
  EXPECT_EQ(settings.PosterUserID(), "bob");
  EXPECT_TRUE(settings.ArchiveMenu());
  EXPECT_TRUE(settings.ArchiveImages());
  std::ofstream(dir / "Dinerva.ini") << "[EXPORTDATA]\nArchiveMenu=NO\nArchiveImages=1\n";
  EXPECT_FALSE(settings.ArchiveMenu());
  EXPECT_FALSE(settings.ArchiveImages());
  fs::remove(dir / "Dinerva.ini");
  EXPECT_FALSE(settings.ArchiveMenu());
  EXPECT_EQ(settings.KeepAliveTimeout(), 30);
}

}  // namespace
}  // namespace dinerva
