/*
 * Tests Localization, which scans a program folder's "Localization" folder for XML language
 * descriptors, loads the texts of one chosen language and hands each out by a "section.item" key,
 * falling back to the caller's default. Each fixture test builds its own folder and Log, writes
 * files with Write, then calls ReadLanguages, LoadTexts and GetLocRes in that order. Problems are
 * checked through LogMessages, which reads back what the Log wrote. Error texts come from an INI
 * section through ReadErrors and GetErrorText.
 */
#include "core/localization.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/codepage.h"
#include "common/file_util.h"
#include "common/ini_file.h"
#include "common/strings.h"

namespace dinerva {
namespace {

namespace fs = std::filesystem;

// A fresh program folder with a "Localization" folder and a log in it.
class LocalizationTest : public ::testing::Test {
 protected:
  // Each test gets a folder under the build tree named after it, wiped and recreated so that files
  // from an earlier run cannot change the result.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(DINERVA_BINARY_DIR) / "localization_test" / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Localization");
    // The log is opened only once the folder exists; clock_ is declared before log_, so the log is
    // destroyed first and never outlives the clock it was given.
    log_ = std::make_unique<Log>(dir_ / "Serv.log", 1 << 20, clock_);
  }

  void Write(const std::string& name, const std::string& text) {
    WriteWholeFile(dir_ / "Localization" / name, text);
  }

  // The messages of the log lines, without number and time stamp.
  std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    std::string text = ReadWholeFile(dir_ / "Serv.log").value_or("");
    for (const std::string& line : SplitAt(text, '\n')) {
      // "<n>  dd.mm.yyyy hh:mm:ss.zzz <message>\r"
      size_t stamp = line.find(" 30.12.1899 ");
      // The banner line carries the date too, so lines starting with "//" are dropped by this
      // prefix test.
      if (stamp == std::string::npos || line.rfind("//", 0) == 0) continue;  // banner
      std::string msg = line.substr(stamp + 25);
      // Lines are split at '\n' only, so the CR of each CRLF is trimmed here.
      if (!msg.empty() && msg.back() == '\r') msg.pop_back();
      out.push_back(msg);
    }
    return out;
  }

  FakeClock clock_{DateTime{}};
  fs::path dir_;
  std::unique_ptr<Log> log_;
};

// Mixes cases on purpose: an upper-case ITEM tag, a duplicate item name, a comment and an empty
// Messages element inside Errors, all read as the assertions below expect.
const char kRus[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<dinerva>\r\n"
    "  <lang shortname=\"rus\" filename=\"rus.xml\">\r\n"
    "    <Errors>\r\n"
    "      <!-- shown to the waiter -->\r\n"
    "      <item name=\"Wrong_Parameter_List\" val=\"\xD0\x9D\xD0\xB5\xD0\xB2\xD0\xB5\xD1\x80"
    "\xD0\xBD\xD0\xBE\"/>\r\n"
    "      <ITEM name=\"Table_Is_Served_By_Another_Waiter\" val=\"first\"/>\r\n"
    "      <item name=\"Table_Is_Served_By_Another_Waiter\" val=\"second\"/>\r\n"
    "      <Messages/>\r\n"
    "      <item name=\"Table_Added_Order\" val=\"added\"/>\r\n"
    "    </Errors>\r\n"
    "  </lang>\r\n"
    "</dinerva>\r\n";

TEST_F(LocalizationTest, LangFindsLowerCaseShortnameAndKeysKeepItemCase) {
  Write("rus.xml", kRus);
  Localization loc(dir_, *log_);
  loc.ReadLanguages();
  loc.LoadTexts("RUS");
  // Section names are lower-cased, item names are kept and compared exactly.
  // Handed out in windows-1251, converted from the UTF-8 of the file.
  EXPECT_EQ(loc.GetLocRes("errors.Wrong_Parameter_List", "dflt"), "\xCD\xE5\xE2\xE5\xF0\xED\xEE");
  EXPECT_EQ(loc.GetLocRes("errors.wrong_parameter_list", "dflt"), "dflt");
  EXPECT_EQ(loc.GetLocRes("Errors.Wrong_Parameter_List", "dflt"), "dflt");
  // Both the ITEM and the item carry this name; the first in the file wins.
  EXPECT_EQ(loc.GetLocRes("errors.Table_Is_Served_By_Another_Waiter", ""), "first");
  // A node other than an item or a comment starts a new prefix for the items after it.
  EXPECT_EQ(loc.GetLocRes("messages.Table_Added_Order", "dflt"), "added");
  EXPECT_EQ(loc.GetLocRes("errors.Table_Added_Order", "dflt"), "dflt");
  EXPECT_TRUE(LogMessages().empty());
}

// The descriptor is listed as "RUS", but the request is lower-cased to 'rus' and compared exactly,
// so nothing matches and every key falls back to its default.
TEST_F(LocalizationTest, UpperCaseShortnameIsNeverFound) {
  Write("rus.xml",
        "<dinerva><lang shortname=\"RUS\" filename=\"rus.xml\"><errors>"
        "<item name=\"A\" val=\"x\"/></errors></lang></dinerva>");
  Localization loc(dir_, *log_);
  loc.ReadLanguages();
  ASSERT_EQ(loc.Languages().size(), 1u);
  loc.LoadTexts("RUS");
  EXPECT_EQ(loc.GetLocRes("errors.A", "dflt"), "dflt");
  // Said once, with the folder, the file expected and the languages there are.
  EXPECT_EQ(LogMessages(),
            std::vector<std::string>{"LocResList.LoadItems: no language file in " +
                                     (dir_ / "Localization").string() +
                                     " (such as rus.xml) names the language 'rus' (found: RUS); "
                                     "tablets get the built-in texts"});
}

// Only two descriptors count: an empty shortname, a missing filename, a top element other than
// dinerva, a leading comment, a name starting with a dot and a folder ending in .xml are each
// passed over.
TEST_F(LocalizationTest, LanguageListTakesOnlyUsableDescriptors) {
  // A descriptor may name another file for its texts.
  Write("a_eng.xml", "<dinerva><lang shortname=\"eng\" filename=\"texts_eng.xml\"/></dinerva>");
  Write("texts_eng.xml",
        "<dinerva><Lang shortname=\"other\" filename=\"x\"><errors><item name=\"A\" val=\"en\"/>"
        "</errors></Lang></dinerva>");
  // A comment before the first element: the first child node is the comment.
  Write("b_comment.xml",
        "<dinerva><!-- rus --><lang shortname=\"rus\" filename=\"b_comment.xml\"/></dinerva>");
  Write("c_empty.xml", "<dinerva><lang shortname=\"\" filename=\"c_empty.xml\"/></dinerva>");
  Write("d_nofile.xml", "<dinerva><lang shortname=\"deu\"/></dinerva>");
  Write("e_other_top.xml", "<root><lang shortname=\"fra\" filename=\"e_other_top.xml\"/></root>");
  Write(".hidden.xml", "<dinerva><lang shortname=\"hid\" filename=\".hidden.xml\"/></dinerva>");
  fs::create_directories(dir_ / "Localization" / "sub.xml");
  Localization loc(dir_, *log_);
  loc.ReadLanguages();
  TLanguagesList langs = loc.Languages();
  // Listed in file name order: a_eng.xml before texts_eng.xml, which is itself a descriptor (its
  // Lang tag accepted despite the case) and so adds "other".
  ASSERT_EQ(langs.size(), 2u);
  EXPECT_EQ(langs[0].shortname, "eng");
  EXPECT_EQ(langs[0].filename, "texts_eng.xml");
  EXPECT_EQ(langs[1].shortname, "other");
  // "Eng" finds "eng" because the request is lower-cased; the texts come from texts_eng.xml
  // whatever that file's own shortname says.
  loc.LoadTexts("Eng");
  EXPECT_EQ(loc.GetLocRes("errors.A", "dflt"), "en");
  loc.LoadTexts("RUS");
  EXPECT_EQ(loc.GetLocRes("errors.A", "dflt"), "dflt");
  // No descriptor names "rus" (the one in a comment's shadow does not count).
  EXPECT_EQ(LogMessages(),
            std::vector<std::string>{"LocResList.LoadItems: no language file in " +
                                     (dir_ / "Localization").string() +
                                     " (such as rus.xml) names the language 'rus' (found: eng, "
                                     "other); tablets get the built-in texts"});
}

// Each broken file is logged and skipped, so of the four .xml descriptors only c_rus and d_escape
// are listed.
TEST_F(LocalizationTest, BadFilesAreLoggedAndTheRestStillCounts) {
  Write("a_bad.xml", "<dinerva><lang shortname=\"x\" filename=\"&nbsp;\"/></dinerva>");
  Write("b_childless.xml", "<dinerva/>");
  Write("c_rus.xml", "<dinerva><lang shortname=\"rus\" filename=\"zz_texts.bad\"/></dinerva>");
  Write("d_escape.xml", "<dinerva><lang shortname=\"esc\" filename=\"../../x.xml\"/></dinerva>");
  Write("zz_texts.bad",
        "<dinerva><lang><errors><item name=\"A\" val=\"x\"/><item name=\"B\" val=\"&nbsp;\"/>"
        "</errors></lang></dinerva>");
  Localization loc(dir_, *log_);
  loc.ReadLanguages();
  ASSERT_EQ(loc.Languages().size(), 2u);
  // The texts file of rus holds an undefined entity, so the whole file is refused and even the
  // well-formed item A falls back to its default.
  loc.LoadTexts("rus");
  EXPECT_EQ(loc.GetLocRes("errors.A", "dflt"), "dflt");
  loc.LoadTexts("esc");  // a file name that would leave the folder is refused
  EXPECT_EQ(loc.GetLocRes("errors.A", "dflt"), "dflt");

  const std::string bad_name = Utf8ToCp1251("Некорректное имя управляющего символа");
  std::vector<std::string> log = LogMessages();
  // Five errors: the bad entity and the childless file while listing, a third ReadLanguageParams
  // failure with the same message, the bad texts file, and the refused file name of esc.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], "ReadLanguageParams: Error: " + bad_name);
  EXPECT_EQ(log[1],
            "ReadLanguageParams: Error: " +
                Utf8ToCp1251("Ошибка получения элемента списка: индекс выходит за пределы"));
  EXPECT_EQ(log[2], "ReadLanguageParams: Error: " + bad_name);
  EXPECT_EQ(log[3], "LocResList.LoadItems: Error: " + bad_name);
  EXPECT_EQ(log[4].rfind("LocResList.LoadItems: Error: ", 0), 0u) << log[4];
}

// Texts are handed out in windows-1251 whatever the file's encoding; a default (written
// in UTF-8 in the source) too.
TEST_F(LocalizationTest, TextsComeInTheSingleByteCodePageWhateverTheFileEncoding) {
  const std::string ansi = "\xD1\xF2\xEE\xEB 3";  // "Stol 3" in Cyrillic, windows-1251
  // UTF-8 is assumed when the declaration says so, when it is missing and when a BOM leads; only
  // the windows-1251 declaration takes the bytes as they stand.
  const struct {
    const char* declaration;
    std::string val;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", Cp1251ToUtf8(ansi)},
      {"<?xml version='1.0' encoding='UTF-8'?>", Cp1251ToUtf8(ansi)},
      {"", Cp1251ToUtf8(ansi)},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>", Cp1251ToUtf8(ansi)},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?>", ansi},
  };
  for (const auto& c : cases) {
    // Each case overwrites rus.xml and builds a new Localization, so nothing loaded for an earlier
    // case carries over.
    Write("rus.xml", std::string(c.declaration) +
                         "<dinerva><lang shortname=\"rus\" filename=\"rus.xml\"><errors>"
                         "<item name=\"A\" val=\"" +
                         c.val + "\"/></errors></lang></dinerva>");
    Localization loc(dir_, *log_);
    loc.ReadLanguages();
    loc.LoadTexts("rus");
    EXPECT_EQ(loc.GetLocRes("errors.A", "dflt"), ansi) << c.declaration;
    // errors.B is absent, so the UTF-8 default comes back converted to the same windows-1251 bytes
    // as ansi.
    EXPECT_EQ(loc.GetLocRes("errors.B", "\xD0\xA1\xD1\x82\xD0\xBE\xD0\xBB 3"), ansi)
        << c.declaration;
  }
  // None of the five encodings produces a log line.
  EXPECT_TRUE(LogMessages().empty());
}

// Without the folder ReadLanguages finds nothing and every key falls back to its default.
TEST_F(LocalizationTest, MissingFolderGivesDefaults) {
  fs::remove_all(dir_ / "Localization");
  Localization loc(dir_, *log_);
  loc.ReadLanguages();
  loc.LoadTexts("RUS");
  EXPECT_TRUE(loc.Languages().empty());
  EXPECT_EQ(loc.GetLocRes("errors.Bonra_Not_Connect", "Bonra: Not connect."),
            "Bonra: Not connect.");
}

// ErrNum=5 bounds the entries read: code 0 is skipped, the second 1010 loses to the first, 1030
// has an empty text and entry 6 lies past ErrNum; a number not kept gives "".
TEST(Localization, ErrorTableSkipsBadEntriesAndKeepsTheFirstPerNumber) {
  SettingsReader ini(IniFile::Parse("[Errors]\r\n"
                                    "ErrNum=5\r\n"
                                    "ErrCode1=1010\r\nErrComm1=Busy table\r\n"
                                    "ErrCode2=0\r\nErrComm2=never\r\n"
                                    "ErrCode3=1020\r\nErrComm3=Closed\r\n"
                                    "ErrCode4=1010\r\nErrComm4=second\r\n"
                                    "ErrCode5=1030\r\nErrComm5=\r\n"
                                    "ErrCode6=1040\r\nErrComm6=beyond ErrNum\r\n"),
                     false);
  Localization loc(".", Log::Null());
  loc.ReadErrors(ini);
  EXPECT_EQ(loc.GetErrorText(1010), "Busy table");
  EXPECT_EQ(loc.GetErrorText(1020), "Closed");
  EXPECT_EQ(loc.GetErrorText(0), "");
  EXPECT_EQ(loc.GetErrorText(1030), "");
  EXPECT_EQ(loc.GetErrorText(1040), "");
}

// Reads the demo folder of the source tree: eng and rus are listed in that order, and upper-case
// requests still find their texts, handed out in windows-1251.
TEST(Localization, DemoLanguageFilesLoad) {
  Localization loc(fs::path(DINERVA_SOURCE_DIR) / "demo", Log::Null());
  loc.ReadLanguages();
  TLanguagesList langs = loc.Languages();
  ASSERT_EQ(langs.size(), 2u);
  EXPECT_EQ(langs[0].shortname, "eng");
  EXPECT_EQ(langs[1].shortname, "rus");
  loc.LoadTexts("RUS");
  EXPECT_EQ(loc.GetLocRes("errors.Table_Is_Served_By_Another_Waiter", ""),
            Utf8ToCp1251("Стол обслуживает другой официант."));
  loc.LoadTexts("ENG");
  EXPECT_EQ(loc.GetLocRes("messages.Table_Added_Order", ""), "added order.");
}

}  // namespace
}  // namespace dinerva
