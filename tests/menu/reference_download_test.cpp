/*
 * Runs ReferenceDownload against the simulated POS: a LoadXMLs or ReloadMenu run sends the seven
 * reference requests and the prices request, stores each reply in XMLS, converts the replies into
 * the tablet .bin files and packs those into XMLS/menu.zip. The tests pin the request texts, the
 * UpdateTime window in which a run only rebuilds the archive, what a failed request leaves behind,
 * the stored-file mode VelkConnect=123 with both POS generations, the preparation flag shared
 * through ServerState, and how concurrent calls join a running download. The fixture builds one
 * ReferenceDownload on first use, so all calls in a test share its state.
 */
#include "menu/reference_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/zip_writer.h"
#include "menu/menu_test_util.h"
#include "menu/pos_fixture.h"

namespace dinerva {
namespace {

using menu_test::PosFixture;
namespace fs = std::filesystem;

// The seven reference requests, spelled out here independently of the code.
const std::vector<std::string> kReferenceRequests = {
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
    "RefName=\"MenuItems\" IgnoreEnums=\"1\" OnlyActive=\"1\" WithMacroProp=\"1\" "
    "/></Velk7Query>",
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
    "RefName=\"SelectorGroups\" RefItemIdent=\"40\" WithChildItems=\"2\" IgnoreEnums=\"1\" "
    "OnlyActive=\"1\" WithMacroProp=\"1\"/></Velk7Query>",
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
    "RefName=\"ModiGroups\" IgnoreEnums=\"1\" WithChildItems=\"2\" "
    "PropMask=\"items.(Ident,Code,Prompt,Flags,CommonModifier,ModiGroupType,Status,genprompt*,"
    "genname*,RIChildItems.(ItemIdent,Dish,Code,Name,AltName,Status,Flags,genname*,"
    "genshortcomment*,genlongcomment*,LargeImagePath))\"WithMacroProp=\"1\" /></Velk7Query>",
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
    "RefName=\"ModiSchemes\" IgnoreEnums=\"1\" WithChildItems=\"2\" "
    "PropMask=\"items.(Code,Status,ModiSchemeType,RIChildItems.(*))\"/></Velk7Query>",
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
    "RefName=\"Employees\" IgnoreEnums=\"1\" WithChildItems=\"0\" WithMacroProp=\"1\" "
    "PropMask=\"items.(Ident,Status,Name,AltName,Code,LargeImagePath,genInfoWaite)\"/>"
    "</Velk7Query>",
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
    "RefName=\"HallPlans\" IgnoreEnums=\"1\" WithChildItems=\"2\" WithMacroProp=\"1\"/>"
    "</Velk7Query>",
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?> <Velk7Query><Velk7CMD CMD=\"GetRefData\" "
    "RefName=\"Kurses\" IgnoreEnums=\"1\" WithMacroProp=\"1\" OnlyActive = \"1\" "
    "PropMask=\"Items.(Ident,Code,Name,AltName,MinutesToNext,Draft,Manually,gen*)\"/>"
    "</Velk7Query>",
};

// The sample table 212 at the fixture clock's start time; it goes out after the seven reference
// requests.
const char kPricesRequest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Velk7Query><Velk7CMD CMD=\"GetOrderMenu\" "
    "TableCode=\"212\" StationCode=\"1\" DateTime=\"2024-12-08T12:00:00\" /></Velk7Query>";

// The files a full run writes for the tablets and packs into the archive.
const char* const kBinFiles[] = {"menuitems.bin", "modifiers.bin", "modischemes.bin",
                                 "hallplans.bin", "kurses.bin",    "prices.bin"};

// Resuming one past each hit counts overlapping matches, so "aa" in "aaa" counts 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ReferenceDownloadTest : public PosFixture {
 protected:
  // Built with the first call's arguments only; later calls return the same object and ignore
  // theirs, so generation 6 or an OlderPos must be passed on the first call.
  ReferenceDownload& Download(int pos_generation = 7, OlderPos* older_pos = nullptr) {
    if (!download_) {
      download_ = std::make_unique<ReferenceDownload>(
          ReferenceDownloadDeps{*folders_, *log_, clock_, state_, *settings_, service_, *transport_,
                                pos_generation, older_pos});
    }
    return *download_;
  }

  // Carries overflowing seconds into minutes, e.g. 12:00:30 plus 45 gives 12:01:15.
  void AdvanceSeconds(int s) {
    DateTime t = clock_.Now();
    t.second += s;
    while (t.second >= 60) {
      t.second -= 60;
      ++t.minute;
    }
    clock_.Set(t);
  }

  // Keyed by entry name, a repeated name would keep the last entry.
  std::map<std::string, ZipReadEntry> Archive() const {
    std::map<std::string, ZipReadEntry> out;
    for (ZipReadEntry& e : ReadZipArchive(Read("XMLS/menu.zip"))) out[e.name] = std::move(e);
    return out;
  }

  std::unique_ptr<ReferenceDownload> download_;
};

TEST_F(ReferenceDownloadTest, FirstRunFetchesConvertsPricesAndArchives) {
  Download().LoadXMLs();

  std::vector<std::string> expected = kReferenceRequests;
  expected.push_back(kPricesRequest);
  EXPECT_EQ(RequestTexts(), expected);
  EXPECT_FALSE(state_.file_preparation());
  EXPECT_EQ(Download().languages(), (LanguageList{"0419", "0409"}));
  // The first run logs 86399 seconds since the last update against the 60-second UpdateTime, and
  // so fetches.
  EXPECT_NE(LogText().find("LoadXMLs: SecondsBetweenUpdates = 86399 >> RefrUpdateTime = 60"),
            std::string::npos);

  // Every stored reply and every file for the tablets; the archive carries the tablet files
  // as they are on disk, and none of the raw reference lists.
  for (const char* xml : {"menuitems.xml", "menuselectorgroups.xml", "modifiers.xml",
                          "modischemes.xml", "personal.xml", "hallplans.xml", "kurses.xml"}) {
    EXPECT_NE(Read(std::string("XMLS/") + xml).find("Velk7QueryResult"), std::string::npos) << xml;
  }
  const auto archive = Archive();
  for (const char* bin : kBinFiles) {
    const std::string bytes = Read(std::string("XMLS/") + bin);
    EXPECT_FALSE(bytes.empty()) << bin;
    ASSERT_TRUE(archive.count(bin)) << bin;
    EXPECT_EQ(archive.at(bin).content, bytes) << bin;
  }
  EXPECT_EQ(Read("XMLS/prices.bin").size() % kPriceRecordSize, 0u);
  // The archive carries the .bin files, so stored replies must be absent from it.
  EXPECT_EQ(archive.count("menuitems.xml") + archive.count("personal.xml"), 0u);
  EXPECT_EQ(LogText().find("Error"), std::string::npos) << LogText();
}

TEST_F(ReferenceDownloadTest, RunWithinUpdateTimeOnlyRebuildsArchive) {
  Download().LoadXMLs();
  const std::string menu = Read("XMLS/menuitems.bin");
  sim_->ClearRequests();
  // With the archive removed, the next run must rebuild it without fetching.
  fs::remove(Path("XMLS/menu.zip"));

  AdvanceSeconds(30);
  Download().LoadXMLs();
  EXPECT_TRUE(RequestTexts().empty());
  // 30 seconds is under UpdateTime 60, so no request goes out.
  EXPECT_NE(LogText().find("SecondsBetweenUpdates = 30 >> RefrUpdateTime = 60"), std::string::npos);
  EXPECT_EQ(Archive().at("menuitems.bin").content, menu);
  EXPECT_FALSE(state_.file_preparation());

  // 60 seconds after the download the next run fetches again.
  AdvanceSeconds(30);
  Download().LoadXMLs();
  // At 60 seconds the run fetches again, all eight requests.
  EXPECT_EQ(RequestTexts().size(), 8u);

  // ReloadMenu fetches at once, however recent the download.
  sim_->ClearRequests();
  AdvanceSeconds(1);
  Download().ReloadMenu();
  EXPECT_EQ(RequestTexts().size(), 8u);
}

TEST_F(ReferenceDownloadTest, FailedRequestsEmptyTheirBinaryFilesWhichStayInTheArchive) {
  Download().LoadXMLs();
  for (const char* bin : kBinFiles) ASSERT_FALSE(Read(std::string("XMLS/") + bin).empty());

  std::map<std::string, std::string> stored;
  for (const char* xml : {"modifiers.xml", "kurses.xml", "personal.xml"}) {
    stored[xml] = Read(std::string("XMLS/") + xml);
    ASSERT_FALSE(stored[xml].empty()) << xml;
  }
  // Each marker fails only the request containing it, by closing the connection mid-reply.
  FailRequests("RefName=\"ModiGroups\"");
  FailRequests("RefName=\"Kurses\"");
  FailRequests("RefName=\"Employees\"");
  FailRequests("CMD=\"GetOrderMenu\"");
  Download().ReloadMenu();

  // Each failure line carries the transport's reason.
  const std::string log = LogText();
  for (const char* line : {R"(Error: CallVelk7XMLRPC on CMD="GetRefData" RefName="ModiGroups")",
                           R"(Error: CallVelk7XMLRPC on CMD="Kurses" RefName="Kurses")",
                           R"(Error: CallVelk7XMLRPC on CMD="Employees" RefName="Employees")"}) {
    // The log puts the transport's reason after the request's name.
    EXPECT_NE(log.find(std::string(line) + ": Disconnected receiving reply"), std::string::npos)
        << line << "\n"
        << log;
  }
  // The stored replies keep the last good reference data (the waiter login reads
  // personal.xml), and no temporary file is left beside them.
  for (const auto& [xml, bytes] : stored) {
    EXPECT_EQ(Read(std::string("XMLS/") + xml), bytes) << xml;
  }
  // A leading dot marks a temporary file, and none may stay after a failed write.
  for (const fs::directory_entry& e : fs::directory_iterator(Path("XMLS"))) {
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
  const auto archive = Archive();
  for (const char* bin : {"modifiers.bin", "kurses.bin", "prices.bin"}) {
    EXPECT_TRUE(fs::exists(Path(std::string("XMLS/") + bin))) << bin;
    EXPECT_EQ(fs::file_size(Path(std::string("XMLS/") + bin)), 0u) << bin;
    ASSERT_TRUE(archive.count(bin)) << bin;
    EXPECT_EQ(archive.at(bin).method, 0) << bin;  // an empty file is stored
    EXPECT_EQ(archive.at(bin).content, "") << bin;
  }
  // The others were fetched and converted again.
  EXPECT_FALSE(Read("XMLS/menuitems.bin").empty());
  EXPECT_FALSE(Read("XMLS/hallplans.bin").empty());
  EXPECT_FALSE(state_.file_preparation());

  // Every failure line and its empty file, for the references that have one.
  HealRequests();
  // The second round fails the requests whose binary files are checked below, the SelectorGroups
  // failure emptying menuitems.bin.
  FailRequests("RefName=\"SelectorGroups\"");
  FailRequests("RefName=\"ModiSchemes\"");
  FailRequests("RefName=\"HallPlans\"");
  Download().ReloadMenu();
  for (const char* bin : {"menuitems.bin", "modischemes.bin", "hallplans.bin"}) {
    EXPECT_EQ(fs::file_size(Path(std::string("XMLS/") + bin)), 0u) << bin;
  }
  // Modifiers are fetched again after HealRequests, so their file is full once more.
  EXPECT_FALSE(Read("XMLS/modifiers.bin").empty());
  EXPECT_NE(LogText().find(R"(Error: CallVelk7XMLRPC on CMD="HallPlans" RefName="HallPlans")"),
            std::string::npos);
}

TEST_F(ReferenceDownloadTest, FailedMenuItemsRequestKeepsThePreviousLanguageList) {
  Download().LoadXMLs();
  const std::string menu = Read("XMLS/menuitems.bin");
  // A stored file without languages would empty the list if it were read again.
  Write("XMLS/menuitems.xml", "<Velk7QueryResult/>");
  FailRequests("RefName=\"MenuItems\"");
  Download().ReloadMenu();

  EXPECT_NE(LogText().find(R"(Error: CallVelk7XMLRPC on CMD="GetRefData" RefName="MenuItems")"),
            std::string::npos);
  EXPECT_EQ(Download().languages(), (LanguageList{"0419", "0409"}));
  EXPECT_EQ(LogText().find("List of Lang Idents is EMPTY"), std::string::npos);
}

TEST_F(ReferenceDownloadTest, Mode123ConvertsStoredFilesWithoutReferenceRequests) {
  // Mode 123 converts the replies already stored in XMLS instead of requesting references; only
  // the prices request goes out.
  WriteSettings("[Service]\nVelkConnect=123\n");
  for (const char* xml : {"menuitems.xml", "menuselectorgroups.xml", "modifiers.xml",
                          "modischemes.xml", "hallplans.xml"}) {
    Write(std::string("XMLS/") + xml,
          menu_test::Slurp(fs::path(DINERVA_SOURCE_DIR) / "demo/restaurant" / xml));
  }
  // With no stored kurses.xml, the old kurses.bin stays as it is and is still archived.
  Write("XMLS/kurses.bin", "old courses");
  Download().LoadXMLs();

  EXPECT_EQ(RequestTexts(), std::vector<std::string>{kPricesRequest});
  EXPECT_EQ(Read("XMLS/kurses.bin"), "old courses");
  EXPECT_EQ(Download().languages(), (LanguageList{"0419", "0409"}));
  for (const char* bin :
       {"menuitems.bin", "modifiers.bin", "modischemes.bin", "hallplans.bin", "prices.bin"}) {
    EXPECT_FALSE(Read(std::string("XMLS/") + bin).empty()) << bin;
  }
  EXPECT_TRUE(Archive().count("kurses.bin"));
}

TEST_F(ReferenceDownloadTest, Mode123WithMissingStoredFilesLogsAndEnds) {
  WriteSettings("[Service]\nVelkConnect=123\n");
  Download().LoadXMLs();
  // Without stored files the language scan fails and logs; the run still writes an empty
  // menuitems.bin, clears the flag and builds the archive.
  EXPECT_NE(LogText().find("GetUnicLangIdentList: Error: "), std::string::npos);
  EXPECT_TRUE(Download().languages().empty());
  EXPECT_EQ(fs::file_size(Path("XMLS/menuitems.bin")), 0u);
  EXPECT_FALSE(state_.file_preparation());
  EXPECT_TRUE(fs::exists(Path("XMLS/menu.zip")));
}

TEST_F(ReferenceDownloadTest, Mode123WithOlderGenerationEndsWithoutArchive) {
  WriteSettings("[Service]\nVelkConnect=123\n");
  // Generation 6 with no OlderPos sends nothing and builds no archive.
  Download(6).LoadXMLs();
  EXPECT_TRUE(RequestTexts().empty());
  EXPECT_FALSE(fs::exists(Path("XMLS/menu.zip")));
  EXPECT_NE(LogText().find("LoadXMLs: the menu load of the older POS generation is not available"),
            std::string::npos);
  EXPECT_FALSE(state_.file_preparation());
}

// The older generation's menu load stands in for the download: its success leads to the
// archive, its failure ends the run with its status logged.
TEST_F(ReferenceDownloadTest, Mode123WithOlderGenerationRunsItsMenuLoad) {
  // Only LoadBins matters here: it counts its calls and reports a status the run logs on failure.
  struct FakeOlderPos final : OlderPos {
    bool available() const override { return true; }
    OlderPosLogin Login(const std::string&) override { return {}; }
    OlderPosOrder CreateOrder(const std::string&, const std::string&, const std::string&) override {
      return {};
    }
    std::string SaveOrder(const std::string&) override { return {}; }
    bool SendMessage(const std::string&, const std::string&) override { return false; }
    bool LoadBins(std::string& status) override {
      ++calls;
      status = ok ? "OK" : "ERR:Нет соединения с кассовым сервером";
      return ok;
    }
    bool ok = true;
    int calls = 0;
  };
  WriteSettings("[Service]\nVelkConnect=123\n");
  FakeOlderPos pos;
  pos.ok = false;
  // A failed load ends the run before the archive is built.
  Download(6, &pos).LoadXMLs();
  EXPECT_EQ(pos.calls, 1);
  EXPECT_FALSE(fs::exists(Path("XMLS/menu.zip")));
  EXPECT_NE(LogText().find("Velk6LoadBins: Error: ERR:\xCD\xE5\xF2 "), std::string::npos);
  EXPECT_FALSE(state_.file_preparation());

  pos.ok = true;
  // The download already exists, so ReloadMenu reuses the OlderPos given on the first call.
  download_->ReloadMenu();
  EXPECT_EQ(pos.calls, 2);
  EXPECT_TRUE(RequestTexts().empty());
  EXPECT_TRUE(fs::exists(Path("XMLS/menu.zip")));
}

TEST_F(ReferenceDownloadTest, OlderGenerationStillDownloadsWithoutMode123) {
  // Without mode 123, generation 6 sends the same eight requests.
  Download(6).LoadXMLs();
  EXPECT_EQ(RequestTexts().size(), 8u);
}

TEST_F(ReferenceDownloadTest, SetPreparationFlagSkipsTheRunAndStaysSet) {
  // Taking the flag first stands for another preparation already running; the run returns without
  // a log line and leaves the flag to its owner.
  ASSERT_TRUE(state_.TryBeginPreparation());
  Download().LoadXMLs();
  EXPECT_TRUE(RequestTexts().empty());
  EXPECT_FALSE(fs::exists(Path("XMLS/menu.zip")));
  EXPECT_EQ(LogText().find("LoadXMLs"), std::string::npos);
  EXPECT_TRUE(state_.file_preparation());

  // Once the other preparation ends, the next run fetches.
  state_.EndPreparation();
  Download().LoadXMLs();
  EXPECT_EQ(RequestTexts().size(), 8u);
}

// Calls that arrive while a run is going (announcements of many tablets at once) wait for
// that run and start none of their own; a call after it has ended runs again.
TEST_F(ReferenceDownloadTest, CallsDuringARunWaitForItAndStartNoOther) {
  constexpr size_t kWaiting = 6;
  ReferenceDownload& download = Download();
  // The first run stops inside its MenuItems request until released, so the later callers arrive
  // while it is going.
  HoldRequest("RefName=\"MenuItems\"");
  std::atomic<size_t> returned{0};
  {
    std::vector<std::jthread> calls;
    // Declared after the threads, so that it releases the POS before they are joined.
    const auto release_held = [this] { ReleaseHeld(); };
    // Its destructor runs the release on any exit from the block, an ASSERT failure's return
    // included, so the joins never wait on a held request.
    struct Release {
      decltype(release_held)& fn;
      ~Release() { fn(); }
    } release{release_held};
    calls.emplace_back([&] { download.LoadXMLs(); });
    ASSERT_TRUE(WaitHeld(std::chrono::seconds(10)));
    for (size_t i = 0; i < kWaiting; ++i) {
      calls.emplace_back([&] {
        download.LoadXMLs();
        ++returned;
      });
    }
    // Polls for up to 10 s until all six callers are counted as waiting.
    for (int i = 0; i < 1000 && download.waiting() < kWaiting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(download.waiting(), kWaiting);
    EXPECT_EQ(returned.load(), 0u);
    // No caller returns while the run is held, and the run holds the flag throughout.
    EXPECT_TRUE(state_.file_preparation());
  }
  // Leaving the block releases the run and joins every thread; the six returned without runs of
  // their own, as one logged run and eight requests show.
  EXPECT_EQ(returned.load(), kWaiting);
  EXPECT_EQ(download.waiting(), 0u);
  EXPECT_FALSE(state_.file_preparation());
  EXPECT_EQ(RequestTexts().size(), 8u);
  const auto runs = [this] { return Count(LogText(), "LoadXMLs: SecondsBetweenUpdates"); };
  EXPECT_EQ(runs(), 1u);

  // After the run, the next call starts a run of its own (the archive only, within
  // UpdateTime), and so does one UpdateTime later, which fetches again.
  download.LoadXMLs();
  EXPECT_EQ(runs(), 2u);
  AdvanceSeconds(60);
  download.LoadXMLs();
  EXPECT_EQ(runs(), 3u);
  EXPECT_EQ(RequestTexts().size(), 16u);
}

TEST_F(ReferenceDownloadTest, ShutdownSendsNoFurtherRequest) {
  // With stopping set the run sends nothing and still clears the flag.
  state_.set_stopping();
  Download().LoadXMLs();
  EXPECT_TRUE(RequestTexts().empty());
  EXPECT_FALSE(state_.file_preparation());
}

TEST_F(ReferenceDownloadTest, UnreachableServerFailsEveryRequestAndClearsTheFlag) {
  // With the simulator stopped every request fails; every bin file is emptied, yet the archive is
  // built and the flag cleared.
  sim_->Stop();
  Download().LoadXMLs();
  EXPECT_NE(LogText().find(R"(Error: CallVelk7XMLRPC on CMD="Kurses" RefName="Kurses")"),
            std::string::npos);
  for (const char* bin : kBinFiles) {
    EXPECT_EQ(fs::file_size(Path(std::string("XMLS/") + bin)), 0u) << bin;
  }
  EXPECT_TRUE(fs::exists(Path("XMLS/menu.zip")));
  EXPECT_FALSE(state_.file_preparation());
}

// An identifier is the four digits right after a lowercase genname, kept once in order of first
// appearance: 12345 yields 1234, while 04x9 and a text ending after 041 yield nothing.
TEST(GetUnicLangIdentList, FindsEachIdentifierOnceInOrderOfFirstAppearance) {
  struct Case {
    std::string text;
    LanguageList expected;
  } cases[] = {
      {R"(<Item genname0419="a" x="genname0409" genname0419="b"/>)", {"0419", "0409"}},
      {"genname0409genname0419", {"0409", "0419"}},
      {"gennamegenname0419", {"0419"}},  // the search goes on after a near miss
      {"genname041", {}},                // too few digits at the end
      {"genname04x9 genname12345", {"1234"}},
      {"GENNAME0419 genName0409", {}},  // case matters
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(GetUnicLangIdentList(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace dinerva
