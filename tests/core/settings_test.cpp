#include "core/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/file_util.h"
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
      // No port at all: the discovery port one below it must not overflow.
      {"[Service]\nTCPPort=-2147483648", 60, 300, INT_MIN, INT_MIN, true, "RUS"},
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

// Values read on use come from memory while the file keeps the stamp it had well before
// they were read; any change to the file is seen by the next read, however soon after the
// last one and whatever its size.
TEST(Settings, OnUseKeysSeeEveryChangeOfASettledFile) {
  namespace fs = std::filesystem;
  struct Change {
    const char* what;
    void (*apply)(const fs::path& file);
    bool archive_menu;  // read right after the change
  };
  const Change changes[] = {
      {"rewritten in place, same size",
       [](const fs::path& f) { std::ofstream(f) << "[EXPORTDATA]\nArchiveMenu=NO!\n"; }, false},
      {"replaced by a new file",
       [](const fs::path& f) {
         std::ofstream(f.string() + ".new") << "[EXPORTDATA]\nArchiveMenu=NO\n";
         fs::rename(f.string() + ".new", f);
       },
       false},
      {"removed", [](const fs::path& f) { fs::remove(f); }, false},
  };
  // One settled file per change: written, past the settling time of its stamp (two
  // seconds), read twice.
  std::vector<std::unique_ptr<testing_util::TempFolder>> folders;
  for (size_t i = 0; i < std::size(changes); ++i) {
    folders.push_back(
        std::make_unique<testing_util::TempFolder>("settings_settled" + std::to_string(i)));
    std::ofstream(folders.back()->path() / "Dinerva.ini") << "[EXPORTDATA]\nArchiveMenu=YES\n";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (size_t i = 0; i < std::size(changes); ++i) {
    const fs::path& dir = folders[i]->path();
    Settings settings(dir, "dinerva");
    ASSERT_TRUE(settings.ArchiveMenu());
    ASSERT_TRUE(settings.ArchiveMenu());
    changes[i].apply(dir / "Dinerva.ini");
    EXPECT_EQ(settings.ArchiveMenu(), changes[i].archive_menu) << changes[i].what;
  }
}

// With every descriptor in use, a settings file read on use cannot be opened: the values
// last read stay in force (ArchiveMenu stays on) instead of every key reading as its
// default, and the outage is logged once; a missing file still means defaults.
TEST(Settings, OutOfDescriptorsKeepsTheLastValuesReadAndLogsOnce) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The sanitizers' runtime opens a pipe to check a virtual call's object, which fails
  // while every descriptor is taken and reads as a fault of ours.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
#endif
  namespace fs = std::filesystem;
  fs::path dir = fs::path(testing::TempDir()) / "settings_no_descriptors";
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  std::ofstream(dir / "Dinerva.ini")
      << "[EXPORTDATA]\nArchiveMenu=YES\n[Service]\nVirtualTable=7\n";
  FakeClock clock(DateTime{2024, 12, 8, 12, 0, 0, 0});
  Log log(dir / "Serv.log", 1 << 20, clock);
  Settings settings(dir, "dinerva");
  settings.set_log(&log);
  ASSERT_TRUE(settings.ArchiveMenu());

  // Use up the descriptors under a lowered soft limit; everything is given back below.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> held;
  bool exhausted = false;
  {
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int i = 0; i < 100; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        exhausted = errno == EMFILE;
        break;
      }
      held.push_back(fd);
    }
    if (exhausted) {
      EXPECT_TRUE(settings.ArchiveMenu());
      EXPECT_EQ(settings.VirtualTable(), "7");
      EXPECT_TRUE(settings.ArchiveMenu());
    }
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  ASSERT_TRUE(exhausted);
  std::ofstream(dir / "Dinerva.ini") << "[EXPORTDATA]\nArchiveMenu=NO\n";
  EXPECT_FALSE(settings.ArchiveMenu());
  fs::remove(dir / "Dinerva.ini");
  EXPECT_EQ(settings.VirtualTable(), "212");
  const std::optional<std::string> text = ReadWholeFile(dir / "Serv.log");
  ASSERT_TRUE(text);
  size_t lines = 0;
  for (size_t at = 0; (at = text->find("Settings: cannot open ", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << *text;
  EXPECT_NE(text->find("Too many open files; the values last read from it are kept"),
            std::string::npos)
      << *text;
}

}  // namespace
}  // namespace dinerva
