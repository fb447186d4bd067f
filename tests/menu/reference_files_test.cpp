/*
 * Tests the menu conversions that turn reference XML files in a folder into the binary files the
 * tablet reads: modifiers, modifier schemes, hall plans and courses. Each test builds a
 * MenuFolder, stores a fixture or a composed XML file, calls one Convert function with a Context
 * made from a language list, and compares the written .bin bytes with a string built from the
 * Byte, I32 and Txt helpers. In these expectations a Byte(1) tag opens a top-level record and a
 * Byte(2) tag opens a child record inside it. Bad-input tests first store an "old" .bin to show
 * whether it is replaced, cut short or left as it was, and they check the log line and that no
 * extra files remain.
 */
#include "menu/reference_files.h"

#include <gtest/gtest.h>

#include "common/codepage.h"
#include "menu_test_util.h"

namespace dinerva {
namespace {
using namespace menu_test;

// The order of codes in this list is the order of the <code|text> pairs in a written name, as the
// last LocalValueOrName case shows with "<0409|B><0419|A>".
const LanguageList kRuEn = {"0419", "0409"};

// Wraps Item markup in the root, Velk7Reference and Items path the converters read, so a test only
// has to write its Item elements.
std::string Reference(const std::string& items) {
  return "<?xml version=\"1.0\"?><Velk7QueryResult><Velk7Reference><Items>" + items +
         "</Items></Velk7Reference></Velk7QueryResult>";
}

// Version "1" writes one plain text per record and no image path, so the group name is "Соусы"
// rather than pairs. Version "2" writes localised <code|text> names and, for each modifier, a
// second text with the image path after the name.
TEST(ConvertModifiersXML, NameRuleAndLayoutFollowTheClientVersion) {
  struct Case {
    const char* version;
    std::string expected;
  } cases[] = {
      {"2",
       // Group 20 (Status 2) is absent with its modifiers, the group without Ident too;
       // modifiers with ItemIdent 0 or Status 1 are absent. An empty genname0419 takes the
       // Name. Group 40 has a second child beside RIChildItems: no modifiers.
       Byte(1) + I32(10) + I32(1) + I32(1) + Txt("<0419|Соусы><0409|Sauces>") + Byte(2) + I32(101) +
           I32(501) + I32(11) + Txt("<0419|Ketchup><0409|Ketchup>") + Txt("Images\\ketchup.png") +
           Byte(2) + I32(104) + I32(0) + I32(14) + Txt("") + Txt("") + Byte(1) + I32(40) + I32(4) +
           I32(0) + Txt("<0419|Без>")},
      {"1", Byte(1) + I32(10) + I32(1) + I32(1) + Txt("Соусы") + Byte(2) + I32(101) + I32(501) +
                I32(11) + Txt("") + Byte(2) + I32(104) + I32(0) + I32(14) + Txt("") + Byte(1) +
                I32(40) + I32(4) + I32(0) + Txt("Без")},
  };
  // Every version gets a fresh folder with the same fixture, so the output of one case cannot
  // stand in for the next.
  for (const Case& c : cases) {
    MenuFolder f;
    f.PutFixture("modifiers.xml");
    ConvertModifiersXML(f.Context(kRuEn), c.version);
    EXPECT_EQ(f.Bin("modifiers.bin"), c.expected) << "client version " << c.version;
    // A conversion that succeeds writes no log line.
    EXPECT_TRUE(f.LogLines().empty());
  }
}

// Traces of the cases: with list {"0419"} an empty genname0419 takes Name "N" and gives
// "<0419|N>", and with both empty the pair is still written as "<0419|>". With list {"0409"} the
// same Name and empty genname0419 give an empty text. A non-empty genname0419 is written even when
// "0419" is missing from the list or the list is empty.
TEST(ConvertModifiersXML, LocalValueOrNameCases) {
  struct Case {
    LanguageList languages;
    std::string attrs, name;
  } cases[] = {
      {{"0419"}, "Name=\"N\" genname0419=\"\"", "<0419|N>"},
      {{"0419"}, "Name=\"\" genname0419=\"\"", "<0419|>"},
      {{"0409"}, "genname0419=\"A\"", "<0419|A>"},
      {{"0409"}, "Name=\"N\" genname0419=\"\"", ""},
      {{}, "genname0419=\"A\"", "<0419|A>"},
      {{"0409", "0419"}, "genname0419=\"A\" genname0409=\"B\"", "<0409|B><0419|A>"},
  };
  for (const Case& c : cases) {
    MenuFolder f;
    f.Put("modifiers.xml", Reference("<Item Ident=\"1\" " + c.attrs + "/>"));
    ConvertModifiersXML(f.Context(c.languages), "2");
    // The item has only Ident 1 and name attributes, so its record is Ident 1, the integers 0 and
    // 0, and the name text under test.
    EXPECT_EQ(f.Bin("modifiers.bin"), Byte(1) + I32(1) + I32(0) + I32(0) + Txt(c.name)) << c.attrs;
  }
}

TEST(ConvertModischemesXML, WritesSchemesAndTheirLines) {
  MenuFolder f;
  f.PutFixture("modischemes.xml");
  ConvertModischemesXML(f.Context(kRuEn));
  // Scheme 7 is followed by its two lines as Byte(2) records. Scheme 8 follows as a Byte(1) record
  // with nothing after it.
  EXPECT_EQ(f.Bin("modischemes.bin"),
            // Lines have no Status filter; the line without ModiGroup is absent. Scheme 8
            // has no lines; scheme 9 has Status 1.
            Byte(1) + I32(7) + Byte(2) + I32(10) + I32(1) + I32(0) + I32(2) + Byte(2) + I32(40) +
                I32(3) + I32(0) + I32(-1) + Byte(1) + I32(8));
}

// What every one of the three reference-path conversions does with bad input.
TEST(ReferenceFiles, BadInputGivesTheFileUpToTheLastWholeRecord) {
  // Read failures ("missing file", "truncated file", "empty Velk7Reference") log an error and
  // leave an empty file. A wrong structure ("root with two children", lowercase "items", no root
  // element) writes an empty file silently. Items directly below the root are still read.
  struct Case {
    const char* what;
    std::string xml;  // empty: no stored file
    std::string bin;
    std::string log;  // prefix; empty: no line
  } cases[] = {
      {"missing file", "", "", "ConvertModischemesXML: Error: "},
      {"truncated file", "<Velk7QueryResult><Velk7Reference><Items><Item Ident=\"1\"", "",
       "ConvertModischemesXML: Error: "},
      {"root with two children", "<R><Items><Item Ident=\"1\"/></Items><X/></R>", "", ""},
      {"Items directly below the root", "<R><Items><Item Ident=\"1\"/></Items></R>",
       Byte(1) + I32(1), ""},
      {"not Items", "<R><Velk7Reference><items><Item Ident=\"1\"/></items></Velk7Reference></R>",
       "", ""},
      {"empty Velk7Reference", "<R><Velk7Reference/></R>", "", "ConvertModischemesXML: Error: "},
      {"no root element", "<?xml version=\"1.0\"?>", "", ""},
      {"a value that is not a number",
       Reference("<Item Ident=\"1\"><RIChildItems><L ModiGroup=\"2\"/><L ModiGroup=\"3\" "
                 "UpLimit=\"9x\"/></RIChildItems></Item><Item Ident=\"4\"/>"),
       Byte(1) + I32(1) + Byte(2) + I32(2) + I32(0) + I32(0) + I32(0),
       "ConvertModischemesXML: Error: \"9x\" is not a valid integer value"},
  };
  // In the last case, scheme 1 and its first line (ModiGroup 2) are kept. The second line fails on
  // UpLimit "9x", so the scheme with Ident 4 is never reached and the file ends after the last
  // whole record.
  for (const Case& c : cases) {
    MenuFolder f;
    // The "old" content makes a file that was kept distinguishable from one that was rewritten as
    // empty. Every case here expects it to be replaced.
    f.Put("modischemes.bin", "old");
    // An empty xml skips storing the file, which is how the "missing file" case is built.
    if (!c.xml.empty()) f.Put("modischemes.xml", c.xml);
    ConvertModischemesXML(f.Context(kRuEn));
    EXPECT_EQ(f.Bin("modischemes.bin"), c.bin) << c.what;
    f.ExpectLogAndNoLeftovers(c.log, c.what);
  }
}

TEST(ConvertHallPlansXML, HallsInTheOrderOfTheCodeList) {
  MenuFolder f;
  f.PutFixture("hallplans.xml");
  // Halls are written in the order of the code list, not of the file: every hall with Code 3 comes
  // first, then every hall with Code 1 (halls 1 and 5).
  ConvertHallPlansXML(f.Context({"0419"}), "3,1");
  // Each byte of Text is a windows-1251 character: the UTF-8 of the file is encoded again.
  const std::string table_text = Cp1251ToUtf8("Стол 1");
  EXPECT_EQ(f.Bin("hallplans.bin"),
            // Code 3: hall 3 (the one with Ident 0 and the non-Item are absent).
            Byte(1) + I32(3) + I32(3) + Txt("") +
                // Code 1: hall 1 with its THallPlanItems elements, then hall 5. Hall 2 is
                // not listed.
                Byte(1) + I32(1) + I32(1) + Txt("<0419|Зал>") +
                // Table 11 matches an entry in each RIChildItems list.
                Byte(2) + I32(11) + I32(10) + I32(20) + Txt(table_text) + I32(5) + I32(4) +
                Txt("<0419|У окна>") + Txt("table.one") + I32(2) + Txt("") + Txt("x.png") +
                Byte(2) + I32(12) + I32(30) + I32(40) + Txt("") + I32(6) + Byte(2) + I32(0) +
                I32(1) + I32(2) + Txt("Bar") + I32(0) + Byte(1) + I32(5) + I32(1) +
                Txt("<0419|Второй зал>"));
  EXPECT_TRUE(f.LogLines().empty());
}

// Codes are split on commas without trimming, so " 3" matches no hall. A repeated code writes its
// hall again, and an unknown code writes nothing.
TEST(ConvertHallPlansXML, CodeListCases) {
  struct Case {
    const char* codes;
    std::vector<int> halls;
  } cases[] = {
      {"2", {2}},
      {"1, 3", {1}},  // " 3" matches nothing
      {"2,2", {2, 2}},
      {"9", {}},
  };
  for (const Case& c : cases) {
    MenuFolder f;
    f.Put("hallplans.xml", Reference("<Item Ident=\"1\" Code=\"1\"/><Item Ident=\"2\" Code=\"2\"/>"
                                     "<Item Ident=\"3\" Code=\"3\"/>"));
    ConvertHallPlansXML(f.Context({"0419"}), c.codes);
    std::string expected;
    // Ident and Code are equal in this input, so each hall record repeats h, and its name is empty
    // because the items carry no name attributes.
    for (int h : c.halls) expected += Byte(1) + I32(h) + I32(h) + Txt("");
    EXPECT_EQ(f.Bin("hallplans.bin"), expected) << c.codes;
  }
}

TEST(ConvertHallPlansXML, EmptyCodeListGivesAnEmptyFileAndALogLine) {
  MenuFolder f;
  f.PutFixture("hallplans.xml");
  f.Put("hallplans.bin", "old");
  ConvertHallPlansXML(f.Context({"0419"}), "");
  // With no codes the old file is replaced by an empty one, not removed.
  EXPECT_TRUE(f.Exists("hallplans.bin"));
  EXPECT_EQ(f.Bin("hallplans.bin"), "");
  EXPECT_EQ(f.LogLines(), std::vector<std::string>{
                              "ConvertHallPlansXML: hall_codes is empty, no hall plan is written"});
}

// Each windows-1251 byte 0xC0 becomes two UTF-8 bytes, so 3000 characters would need 6000 bytes.
// Both texts are cut at 4090 bytes (2045 whole characters) rather than 4091, which would leave
// half a character. The cut comes before ".jpg", so the image path loses that ending.
TEST(ConvertHallPlansXML, LongTextsEndOnAWholeCharacter) {
  MenuFolder f;
  const std::string cp1251_a(3000, '\xC0');  // 3000 times the letter А
  f.Put("hallplans.xml",
        Reference("<Item Ident=\"1\" Code=\"1\"><Items ClassName=\"THallPlanItems\"><Items>"
                  "<T Ident=\"7\" Text=\"" +
                  cp1251_a +
                  "\"/></Items></Items>"
                  "<RIChildItems><E ItemIdent=\"7\" genLargeImagePath=\"" +
                  cp1251_a + ".jpg\"/></RIChildItems></Item>"));
  ConvertHallPlansXML(f.Context({"0419"}), "1");
  std::string utf8_a;
  for (int i = 0; i < 2045; ++i) utf8_a += "\xD0\x90";  // 4090 bytes: 4091 would split one
  const std::string expected = Byte(1) + I32(1) + I32(1) + Txt("") + Byte(2) + I32(7) + I32(0) +
                               I32(0) + Txt(utf8_a) + I32(0) + I32(0) + Txt("") + Txt(utf8_a);
  const std::string bin = f.Bin("hallplans.bin");
  // EXPECT_TRUE with only the sizes keeps a failure from printing kilobytes of bytes.
  EXPECT_TRUE(bin == expected) << bin.size() << " bytes instead of " << expected.size();
  EXPECT_TRUE(f.LogLines().empty());
}

// Text and image name reach the tablet with every byte of the file: "Стол И1" stored in
// UTF-8 holds byte 0x98, which the Windows code page maps to U+0098; and a character
// reference that windows-1251 lacks arrives as its own character, not "?".
TEST(ConvertHallPlansXML, TextsKeepEveryByteAndCharacterReferencesWhole) {
  MenuFolder f;
  f.Put("hallplans.xml",
        Reference("<Item Ident=\"1\" Code=\"1\"><Items ClassName=\"THallPlanItems\"><Items>"
                  "<T Ident=\"7\" Text=\"\xD0\xA1\xD1\x82\xD0\xBE\xD0\xBB \xD0\x98"
                  "1\"/>"
                  "</Items></Items><RIChildItems><E ItemIdent=\"7\" "
                  "genLargeImagePath=\"C:\\pics\\&#x4E2D;&#1041;&#x1F600;&#xD800;.jpg\"/>"
                  "</RIChildItems></Item>"));
  ConvertHallPlansXML(f.Context({"0419"}), "1");
  const std::string text =
      "\xD0\xA0\xD0\x8E\xD0\xA1\xE2\x80\x9A\xD0\xA0\xD1\x95\xD0\xA0\xC2\xBB"
      "\x20\xD0\xA0\xC2\x98\x31";
  const std::string image = "\xE4\xB8\xAD\xD0\x91\xF0\x9F\x98\x80?";
  EXPECT_EQ(f.Bin("hallplans.bin"), Byte(1) + I32(1) + I32(1) + Txt("") + Byte(2) + I32(7) +
                                        I32(0) + I32(0) + Txt(text) + I32(0) + I32(0) + Txt("") +
                                        Txt(image));
  EXPECT_TRUE(f.LogLines().empty());
}

TEST(ConvertKursesXML, OfferedCoursesOrTheDefaultOne) {
  MenuFolder f;
  // Courses 1 and 3 of the fixture are written in one Byte(1) record as pairs of integers followed
  // by a name. Course code "4" is not used because courses are offered.
  f.PutFixture("kurses.xml");
  ConvertKursesXML(f.Context({"0419"}), "4");
  EXPECT_EQ(f.Bin("kurses.bin"), Byte(1) + I32(1) + I32(1) + Txt("<0419|Первое>") + I32(3) +
                                     I32(3) + Txt("<0419|Десерт>"));

  // No course is offered: the last course with the default Code, alone.
  f.Put("kurses.xml", Reference("<Item Ident=\"1\" Code=\"5\" genforClient=\"1\"/>"
                                "<Item Ident=\"2\" Code=\"5\" Manually=\"1\"/>"
                                "<Item Ident=\"3\" Code=\"6\"/>"));
  // Items 1 and 2 each have only one of genforClient and Manually, so no course is offered. Of the
  // two items with default Code 5, the later one (Ident 2) is written alone.
  ConvertKursesXML(f.Context({"0419"}), "5");
  EXPECT_EQ(f.Bin("kurses.bin"), Byte(1) + I32(2) + I32(5) + Txt(""));
  EXPECT_TRUE(f.LogLines().empty());
}

TEST(ConvertKursesXML, BadInput) {
  std::string long_names;
  // Twenty offered courses, each with a name of about thirty characters, all go into the single
  // course record and take it past 512 bytes.
  for (int i = 1; i <= 20; ++i) {
    long_names += "<Item Ident=\"" + std::to_string(i) + "\" Code=\"" + std::to_string(i) +
                  "\" genname0419=\"Course name number " + std::to_string(i) +
                  "\" genforClient=\"1\" Manually=\"1\"/>";
  }
  // A missing file, a missing Items element or an empty Items element keeps the "old" bytes, and
  // only the missing file logs. A bad course code, a missing default course or an oversized record
  // replaces the file with an empty one and logs the reason.
  struct Case {
    const char* what;
    std::string xml;  // empty: no stored file
    const char* course_code;
    std::string bin;
    std::string log;  // prefix; empty: no line
  } cases[] = {
      {"missing file", "", "1", "old", "ConvertKursesXML: Error: "},
      {"no Items", "<Velk7QueryResult><Velk7Reference/></Velk7QueryResult>", "1", "old", ""},
      {"empty Items", Reference(""), "1", "old", ""},
      {"CourseCode not a number", Reference("<Item Ident=\"1\" Code=\"1\"/>"), "x", "",
       "ConvertKursesXML: Error: \"x\" is not a valid integer value"},
      {"CourseCode empty", Reference("<Item Ident=\"1\" Code=\"1\"/>"), "", "",
       "ConvertKursesXML: Error: \"\" is not a valid integer value"},
      {"no default course", Reference("<Item Ident=\"1\" Code=\"1\"/>"), "2", "",
       "ConvertKursesXML: Error: no course is offered and there is no default course"},
      {"record longer than 512 bytes", Reference(long_names), "1", "",
       "ConvertKursesXML: Error: record of "},
  };
  for (const Case& c : cases) {
    MenuFolder f;
    f.Put("kurses.bin", "old");
    if (!c.xml.empty()) f.Put("kurses.xml", c.xml);
    ConvertKursesXML(f.Context({"0419"}), c.course_code);
    EXPECT_EQ(f.Bin("kurses.bin"), c.bin) << c.what;
    f.ExpectLogAndNoLeftovers(c.log, c.what);
  }
}

}  // namespace
}  // namespace dinerva
