// The menu's way from the POS server to a tablet, against the real binary: the POS
// simulator serves the sample restaurant in this process, a tablet announces itself and
// fetches the menu archive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/zip_writer.h"
#include "e2e/tablet_e2e_test.h"

namespace dinerva::e2e {
namespace {

namespace fs = std::filesystem;
using tabletsim::Reply;

// One comment on dish 1001 in a messages database on the SQLite file `db`.
void SeedDishComment(const fs::path& db) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  const char* sql =
      "CREATE TABLE DISHCOMMENT (ID INTEGER PRIMARY KEY AUTOINCREMENT, ISDEL INTEGER DEFAULT 0 "
      "NOT NULL, MSGDATE TIMESTAMP, WAITERID INTEGER, WAITERNAME TEXT, TABLEID TEXT, DISHID "
      "INTEGER, DISHNAME TEXT, MSGFROM TEXT, MARK INTEGER, MSGTEXT TEXT);"
      "INSERT INTO DISHCOMMENT (MSGDATE, DISHID, DISHNAME, MSGFROM, MARK, MSGTEXT) VALUES "
      "('2012-07-31 12:00:00', 1001, 'Soup', 'guest', 5, 'very good');";
  EXPECT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);
}

// What the archive of the sample restaurant holds: the tablets' files, locres.xml, and
// none of the raw reference lists or settings.xml.
const std::set<std::string> kArchiveNames = {"dishcomments.bin", "hallplans.bin", "kurses.bin",
                                             "locres.xml",       "menuitems.bin", "modifiers.bin",
                                             "modischemes.bin",  "prices.bin"};

class MenuDownloadE2E : public PosTabletE2ETest {
 protected:
  void SetUp() override {
    PosTabletE2ETest::SetUp();
    if (HasFatalFailure()) return;
    fs::copy_file(fs::path(DINERVA_SOURCE_DIR) / "demo/XMLS/locres.xml", dir_ / "XMLS/locres.xml");
  }

  void StartServer() { StartServerWithPos("[EXPORTDATA]\nArchiveMenu=YES\n"); }

  // The archive a ZipMenu command brings, by entry name.
  std::map<std::string, ZipReadEntry> FetchArchive() {
    EXPECT_TRUE(tablet_->Send("ZipMenu:DEV1"));
    Reply r = Next();
    EXPECT_EQ(r.header, "zipmenu");
    EXPECT_TRUE(r.complete) << r.error;
    std::map<std::string, ZipReadEntry> out;
    if (r.files.size() != 1) {
      ADD_FAILURE() << "files in the zipmenu reply: " << r.files.size();
      return out;
    }
    EXPECT_EQ(r.files[0].name, "menu.zip");
    for (ZipReadEntry& e : ReadZipArchive(r.files[0].bytes)) out[e.name] = std::move(e);
    return out;
  }

  size_t CountInLog(const std::string& text) const {
    const std::string log = server_.ReadLog();
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

  std::string ReadFile(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(MenuDownloadE2E, AnnouncementDownloadsConvertsAndArchivesTheMenu) {
  // A guest's comment already in the messages database travels in the archive.
  SeedDishComment(dir_ / "msgs.db");
  StartServer();
  Announce();
  // Seven reference lists and the prices without an order.
  EXPECT_EQ(pos_.RequestCount(), 8u);

  const auto archive = FetchArchive();
  std::set<std::string> names;
  for (const auto& [name, entry] : archive) names.insert(name);
  EXPECT_EQ(names, kArchiveNames);
  for (const std::string& name : kArchiveNames) {
    EXPECT_FALSE(archive.at(name).content.empty()) << name;
    EXPECT_EQ(archive.at(name).content, ReadFile(dir_ / "XMLS" / name)) << name;
  }
  EXPECT_EQ(server_.ReadLog().find("Error"), std::string::npos) << server_.ReadLog();

  // A second announcement within UpdateTime fetches nothing; the archive is rebuilt.
  // (Within ten seconds of the first, it does not push the settings again.)
  pos_.ClearRequests();
  ASSERT_TRUE(tablet_->Send("2Start:DEV1"));
  for (int i = 0; i < 200 && CountInLog("LoadXMLs: SecondsBetweenUpdates = ") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(CountInLog("LoadXMLs: SecondsBetweenUpdates = "), 2u);
  EXPECT_EQ(pos_.RequestCount(), 0u);
  EXPECT_EQ(FetchArchive().at("menuitems.bin").content, archive.at("menuitems.bin").content);
}

TEST_F(MenuDownloadE2E, FailedModifierRequestLeavesAnEmptyModifierFileInTheArchive) {
  pos_.FailRequestsWith("RefName=\"ModiGroups\"");
  StartServer();
  Announce();
  const auto archive = FetchArchive();
  ASSERT_TRUE(archive.count("modifiers.bin"));
  EXPECT_EQ(archive.at("modifiers.bin").content, "");
  EXPECT_EQ(archive.at("modifiers.bin").method, 0);
  EXPECT_FALSE(archive.at("menuitems.bin").content.empty());
  EXPECT_EQ(fs::file_size(dir_ / "XMLS" / "modifiers.bin"), 0u);
  EXPECT_NE(
      server_.ReadLog().find(R"(Error: CallVelk7XMLRPC on CMD="GetRefData" RefName="ModiGroups")"),
      std::string::npos);
}

}  // namespace
}  // namespace dinerva::e2e
