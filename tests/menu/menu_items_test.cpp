/*
 * Checks ConvertMenuItemsXML2, which walks the default selector tree in menuselectorgroups.xml and
 * the items in menuitems.xml, and writes menuitems.bin as a sequence of binary records. Head,
 * Details and Recs build the expected records from menu_test's Byte, I32 and Txt, so each test
 * compares the whole file byte for byte. Every record has a header and ends with a recommendation
 * list; dishes and combos also have details in between. The sample shows kinds 0 for group, 1 for
 * category, 2 for dish and 3 for combo. Log lines, language order, length limits, failure handling
 * and CleanImagePath are checked too.
 */
#include "menu/menu_items.h"

#include <gtest/gtest.h>

#include "menu_test_util.h"

namespace dinerva {
namespace {
using namespace menu_test;

const LanguageList kRuEn = {"0419", "0409"};

// The record header: a leading Byte(1), then the kind, ident, parent ident and numeric code as
// I32, then the title and short comment.
std::string Head(int kind, int ident, int parent, int code, const std::string& title,
                 const std::string& short_comment) {
  return Byte(1) + Byte(kind) + I32(ident) + I32(parent) + I32(code) + Txt(title) +
         Txt(short_comment);
}
// The details: the modifier scheme and a constant I32(0), then the long comment, total weight,
// weight and image path texts.
std::string Details(int scheme, const std::string& long_comment, const std::string& total,
                    const std::string& weight, const std::string& image) {
  return I32(scheme) + I32(0) + Txt(long_comment) + Txt(total) + Txt(weight) + Txt(image);
}
// A count followed by the idents, so an empty list is just a zero count.
std::string Recs(std::vector<int> idents) {
  std::string out = I32(static_cast<int>(idents.size()));
  for (int i : idents) out += I32(i);
  return out;
}

// A selector tree of one group (ident 100) with one category (110) listing `dishes`, and a
// menu items file holding `items` (the inner XML of Items).
void PutSmallMenu(const MenuFolder& f, const std::string& dishes, const std::string& items) {
  // The default selector 1 leads to group 100, then category 110, then the given dishes. The
  // ItemIdent values 7, 11 and 21 become the parent idents of the group, category and dish
  // records.
  f.Put("menuselectorgroups.xml",
        "<Velk7QueryResult><Velk7Reference><Items><Item DefaultSelector=\"1\"><RIChildItems>"
        "<S Ident=\"1\" ItemIdent=\"7\"><Items><R ObjectSifr=\"100\"/></Items></S>"
        "<S Ident=\"100\" ItemIdent=\"11\"><Items><R ObjectSifr=\"110\"/></Items></S>"
        "<S Ident=\"110\" ItemIdent=\"21\"><Items>" +
            dishes +
            "</Items></S></RIChildItems></Item></Items></Velk7Reference>"
            "</Velk7QueryResult>");
  f.Put("menuitems.xml", "<Velk7QueryResult><Velk7Reference><Items>" + items +
                             "</Items></Velk7Reference></Velk7QueryResult>");
}
// Expected group and category records for runs with a language list, where empty texts are written
// as empty strings.
const std::string kGroupAndCategory =
    Head(0, 100, 7, 0, "", "") + Recs({}) + Head(1, 110, 11, 0, "", "") + Recs({});

TEST(ConvertMenuItemsXML2, WritesTheSampleTreeByteForByte) {
  MenuFolder f;
  f.PutFixture("menuselectorgroups.xml");
  f.PutFixture("menuitems.xml");
  ConvertMenuItemsXML2(f.Context(kRuEn), false);

  const std::string expected =
      // Group 100: its categories 110 and 120 are written, 125 (no dish entries) is not.
      Head(0, 100, 7, 5, "<0419|Супы><0409|Soups>", "<0409|hot>") + Recs({}) +
      Head(1, 110, 11, 0, "<0419|Первые>", "") + Recs({}) +
      // A dish: details, image path without quotes and ";", the recommendations of the
      // only list that has a single Items child, 0 and missing identifiers skipped.
      Head(2, 1001, 21, 101, "<0419|Борщ><0409|Borscht>",
           "<0419|с"
           "\xF1"
           "метаной>") +
      Details(9, "<0409|Beetroot & beef>", "", "<0419|350 г>", "Images\\borscht.jpg") +
      Recs({1002, 1003}) +
      // A combo: kind 3, details like a dish; a title in 0409 only is one piece.
      Head(3, 1002, 21, 0, "<0409|Lunch>", "") + Details(0, "", "", "", "lunch.png") + Recs({}) +
      // 1003 (SaleObjectType 1) and 1004 (no menu item) are absent. Category 120 lists only
      // 1003 and is still written, with no dish after it. Group 200 has no included dish
      // and is absent with its category; group 300 has no entry.
      Head(1, 120, 11, 12, "<0409|Cold>", "") + Recs({});
  EXPECT_EQ(f.Bin("menuitems.bin"), expected);
  EXPECT_TRUE(f.LogLines().empty());
  EXPECT_TRUE(f.Leftovers().empty());
}

TEST(ConvertMenuItemsXML2, DetailedLogOnlyWhenAskedFor) {
  MenuFolder f;
  PutSmallMenu(f, "<R ObjectSifr=\"5\"/>",
               "<Item Ident=\"5\" Code=\"1\" genname0419=\"A\" LargeImagePath=\"&quot;a;&quot;\""
               " genWeight0419=\"1\"><RecommendedMenuItems><Items><Item Ident=\"6\"/></Items>"
               "</RecommendedMenuItems></Item>");
  // With true, each record is logged with its kind letter (G, T or F). The image path is logged as
  // written in the XML, quotes and ";" included.
  ConvertMenuItemsXML2(f.Context({"0419"}), true);
  EXPECT_EQ(f.LogLines(), (std::vector<std::string>{
                              "3. Item: name:  | ident: 100 | parentIdent: 7 | dish: G",
                              "3. Item: name:  | ident: 110 | parentIdent: 11 | dish: T",
                              "3. Item: name: <0419|A> | ident: 5 | parentIdent: 21 | dish: F",
                              " 3.1. ModiScheme: 0 | longComment:  | Weight2: <0419|1> | "
                              "LargeImagePath: \"a;\"",
                              "  3.2. recomended: 6",
                          }));
}

TEST(ConvertMenuItemsXML2, LanguageListCases) {
  struct Case {
    LanguageList languages;
    std::string attrs, title;
  } cases[] = {
      {{}, "genname0409=\"B\"", "<0419|>"},
      {{}, "genname0419=\"A\" genname0409=\"B\"", "<0419|A>"},
      {{"0419", "0409"}, "genname0409=\"B\"", "<0409|B>"},
      {{"0419", "0409"}, "genname0419=\"\" genname0409=\"B\"", "<0409|B>"},
      {{"0409", "0419"}, "genname0419=\"A\" genname0409=\"B\"", "<0409|B><0419|A>"},
      {{"0419"}, "genname0409=\"B\"", ""},
  };
  for (const Case& c : cases) {
    MenuFolder f;
    PutSmallMenu(f, "<R ObjectSifr=\"5\"/>", "<Item Ident=\"5\" " + c.attrs + "/>");
    ConvertMenuItemsXML2(f.Context(c.languages), false);
    // With an empty list, the run falls back to 0419, and even an empty text is written as
    // "<0419|>". With a list, missing or empty values are skipped and the pieces follow the list's
    // order.
    const std::string empty = c.languages.empty() ? "<0419|>" : "";
    EXPECT_EQ(f.Bin("menuitems.bin"), Head(0, 100, 7, 0, empty, empty) + Recs({}) +
                                          Head(1, 110, 11, 0, empty, empty) + Recs({}) +
                                          Head(2, 5, 21, 0, c.title, empty) +
                                          Details(0, empty, empty, empty, "") + Recs({}))
        << c.attrs;
  }
}

TEST(ConvertMenuItemsXML2, CutsRecommendationsAndShortTexts) {
  MenuFolder f;
  std::string recs;
  std::vector<int> first_hundred;
  // 150 recommendations, of which only the first hundred are written.
  for (int i = 1; i <= 150; ++i) {
    recs += "<Item Ident=\"" + std::to_string(1000 + i) + "\"/>";
    if (i <= 100) first_hundred.push_back(1000 + i);
  }
  // This invalid ident comes after the hundredth, so it is never parsed and nothing is logged.
  recs += "<Item Ident=\"not a number after the hundredth\"/>";
  // "<0419|" plus 300 characters is 306 bytes, cut to 255 in the record.
  const std::string long_weight(300, 'w');
  PutSmallMenu(f, "<R ObjectSifr=\"5\"/>",
               "<Item Ident=\"5\" genTotalWeight0419=\"" + long_weight + "\" Code=\"" +
                   std::string(254, '0') + "42\"><RecommendedMenuItems><Items>" + recs +
                   "</Items></RecommendedMenuItems></Item>");
  ConvertMenuItemsXML2(f.Context({"0419"}), false);
  // 256 code digits are cut to 255: "000...04" is 4.
  EXPECT_EQ(f.Bin("menuitems.bin"),
            kGroupAndCategory + Head(2, 5, 21, 4, "", "") +
                Details(0, "", ("<0419|" + long_weight).substr(0, 255), "", "") +
                Recs(first_hundred));
  EXPECT_TRUE(f.LogLines().empty());
}

// An item that cannot be encoded ends the file after the previous whole item.
TEST(ConvertMenuItemsXML2, BadItemEndsTheFileAfterTheLastWholeItem) {
  // One code that is not an integer, and one long comment that makes the record too large for its
  // buffer.
  struct Case {
    std::string bad_item, log;
  } cases[] = {
      {"<Item Ident=\"6\" Code=\"12a\"/>",
       "ConvertMenuItemsXML2: Error: \"12a\" is not a valid integer value"},
      {"<Item Ident=\"6\" genlongComment0419=\"" + std::string(5000, 'x') + "\"/>",
       "ConvertMenuItemsXML2: Error: record of 5019 bytes is longer than its buffer of 4096 "
       "bytes"},
  };
  for (const Case& c : cases) {
    MenuFolder f;
    PutSmallMenu(f, "<R ObjectSifr=\"5\"/><R ObjectSifr=\"6\"/><R ObjectSifr=\"7\"/>",
                 "<Item Ident=\"5\" Code=\"\"/>" + c.bad_item + "<Item Ident=\"7\"/>");
    ConvertMenuItemsXML2(f.Context({"0419"}), false);
    EXPECT_EQ(f.Bin("menuitems.bin"), kGroupAndCategory + Head(2, 5, 21, 0, "", "") +
                                          Details(0, "", "", "", "") + Recs({}));
    EXPECT_EQ(f.LogLines(), std::vector<std::string>{c.log});
  }
}

TEST(ConvertMenuItemsXML2, BadStoredFilesGiveAnEmptyFile) {
  const std::string groups_head =
      "<Velk7QueryResult><Velk7Reference><Items><Item DefaultSelector=\"1\"><RIChildItems>";
  const std::string groups_tail =
      "</RIChildItems></Item></Items></Velk7Reference></Velk7QueryResult>";
  const std::string items = "<Velk7QueryResult/>";
  struct Case {
    const char* what;
    std::string groups;  // empty: no file
    std::string log;     // empty: no line
  } cases[] = {
      {"missing file", "", "LoadMenuTree: Error: "},
      {"truncated file", groups_head + "<S Ident=\"1\"><Items><R ObjectSifr=\"1",
       "LoadMenuTree: Error: "},
      {"missing element", "<Velk7QueryResult><Velk7Reference/></Velk7QueryResult>",
       "LoadMenuTree: Error: element \"Items\" not found"},
      {"default selector without children", groups_head + "<S Ident=\"1\"/>" + groups_tail,
       "LoadMenuTree: Error: "},
      {"group entry without children",
       groups_head + "<S Ident=\"1\"><Items><R ObjectSifr=\"2\"/></Items></S><S Ident=\"2\"/>" +
           groups_tail,
       "LoadMenuTree: Error: "},
      {"default selector's first child empty",
       groups_head + "<S Ident=\"1\"><Items/></S>" + groups_tail, ""},
      {"no entry for the default selector", groups_head + groups_tail, ""},
      {"ObjectSifr not a number",
       groups_head + "<S Ident=\"1\"><Items><R ObjectSifr=\"x\"/></Items></S>" + groups_tail,
       "LoadMenuTree: Error: \"x\" is not a valid integer value"},
  };
  // Every case leaves menuitems.bin in place but empty, replacing "old content". An empty log
  // string means no line is expected.
  for (const Case& c : cases) {
    MenuFolder f;
    f.Put("menuitems.bin", "old content");
    f.Put("menuitems.xml", items);
    if (!c.groups.empty()) f.Put("menuselectorgroups.xml", c.groups);
    ConvertMenuItemsXML2(f.Context(kRuEn), false);
    EXPECT_TRUE(f.Exists("menuitems.bin")) << c.what;
    EXPECT_EQ(f.Bin("menuitems.bin"), "") << c.what;
    f.ExpectLogAndNoLeftovers(c.log, c.what);
  }
}

TEST(SetDishParameters, ErrorKeepsWhatWasSetBefore) {
  MenuFolder f;
  PutSmallMenu(f, "<R ObjectSifr=\"5\"/>",
               "<Item Ident=\"5\" Code=\"3\" genname0419=\"A\" ModiScheme=\"z\"/>");
  // The ModiScheme value "z" fails after the code and title are set. The dish is still written,
  // with scheme 0.
  ConvertMenuItemsXML2(f.Context({"0419"}), false);
  // Included, title and code were set before ModiScheme failed.
  EXPECT_EQ(f.Bin("menuitems.bin"), kGroupAndCategory + Head(2, 5, 21, 3, "<0419|A>", "") +
                                        Details(0, "", "", "", "") + Recs({}));
  EXPECT_EQ(f.LogLines(), std::vector<std::string>{
                              "SetDishParameters: Error: \"z\" is not a valid integer value"});
}

// A menu items file without its Velk7QueryResult\Velk7Reference\Items path drops every dish;
// the run says so once, naming the first element missing, however many dishes it drops.
TEST(SetDishParameters, MissingItemsPathIsLoggedOncePerRun) {
  const struct Case {
    const char* items;
    const char* missing;
  } cases[] = {
      {"<Other/>", "Velk7QueryResult"},
      {"<Velk7QueryResult><Items/></Velk7QueryResult>", "Velk7Reference"},
      {"<Velk7QueryResult><Velk7Reference/></Velk7QueryResult>", "Items"},
  };
  for (const Case& c : cases) {
    MenuFolder f;
    PutSmallMenu(f, "<R ObjectSifr=\"5\"/><R ObjectSifr=\"6\"/><R ObjectSifr=\"7\"/>", "");
    f.Put("menuitems.xml", c.items);
    // Two runs give two lines: one per run, not one per dropped dish (there are three).
    ConvertMenuItemsXML2(f.Context({"0419"}), false);
    ConvertMenuItemsXML2(f.Context({"0419"}), false);
    const std::string line = std::string("SetDishParameters: Error: element \"") + c.missing +
                             "\" not found in XMLs\\menuitems.xml";
    EXPECT_EQ(f.LogLines(), (std::vector<std::string>{line, line})) << c.items;
    EXPECT_EQ(f.Bin("menuitems.bin"), "") << c.items;
  }
}

TEST(CleanImagePath, StripsQuotesThenOneSemicolon) {
  // Leading and trailing quotes are stripped, then one trailing ";". A quote in the middle stays,
  // and "\"\"a;;\"" keeps one semicolon.
  const std::pair<const char*, const char*> cases[] = {
      {"\"a\\b.jpg;\"", "a\\b.jpg"},
      {"\"\"a;;\"", "a;"},
      {"a;", "a"},
      {"\"", ""},
      {";", ""},
      {"a\"b", "a\"b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanImagePath(in), out) << in;
}

}  // namespace
}  // namespace dinerva
