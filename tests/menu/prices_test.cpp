/*
 * Drives the two price loads against the simulated POS: LoadNonOrderPrices writes the
 * restaurant-wide XMLS/prices.bin, and LoadPrices writes files under TMP named after visit and
 * order. Each reply's Dishes and Modifiers items become 9-byte records of kind byte (1 dish, 2
 * modifier), ident and price. The tests pin these bytes, the request texts, the copies kept beside
 * them, and what each load leaves after a failed request, an unloadable reply, an older POS
 * generation or an identifier that is not a plain file name.
 */
#include "menu/prices.h"

#include <gtest/gtest.h>

#include "menu/menu_test_util.h"
#include "menu/pos_fixture.h"

namespace dinerva {
namespace {

using menu_test::Byte;
using menu_test::I32;
using menu_test::PosFixture;
namespace fs = std::filesystem;

// Kind byte, then ident and price as little-endian int32: 1 + 4 + 4 = 9 bytes.
std::string Rec(int kind, int32_t ident, int32_t price) {
  return Byte(kind) + I32(ident) + I32(price);
}

// The success envelope around a GetOrderMenu reply body.
std::string Reply(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7QueryResult Status=\"Ok\">" + body +
         "</Velk7QueryResult>";
}

class PricesTest : public PosFixture {};

// The same reply through both loads: what XMLS\prices.bin and an order's file hold.
TEST_F(PricesTest, RepliesGiveTheirRecordsInBothFiles) {
  // One reply body with the bytes expected in the non-order file and in an order's file; they
  // differ only where a dish lacks Price.
  struct Case {
    const char* what;
    std::string body;
    std::string non_order;
    std::string order;
  } cases[] = {
      {"dish and modifier",
       R"(<Dishes><Item Ident="1001" Price="45000"/><Item Ident="7" Price="-1"/></Dishes>)"
       R"(<Modifiers><Item Ident="601" Price="250"/></Modifiers>)",
       Rec(1, 1001, 45000) + Rec(1, 7, -1) + Rec(2, 601, 250),
       Rec(1, 1001, 45000) + Rec(1, 7, -1) + Rec(2, 601, 250)},
      {"dish without Price: 0 without an order, left out of an order's file",
       R"(<Dishes><Item Ident="1"/><Item Ident="2" Price="5"/></Dishes>)"
       R"(<Modifiers><Item Ident="3"/></Modifiers>)",
       Rec(1, 1, 0) + Rec(1, 2, 5) + Rec(2, 3, 0), Rec(1, 2, 5) + Rec(2, 3, 0)},
      {"three root children", "<Dishes><Item Ident=\"1\" Price=\"2\"/></Dishes><Modifiers/><X/>",
       "", ""},
      {"first child not Dishes: modifiers only",
       R"(<Food><Item Ident="1" Price="2"/></Food><Modifiers><Item Ident="9" Price="4"/></Modifiers>)",
       Rec(2, 9, 4), Rec(2, 9, 4)},
      {"64-bit values keep their low 32 bits",
       R"(<Dishes><Item Ident="4294967297" Price=" 4294967295 "/></Dishes><Modifiers/>)",
       Rec(1, 1, -1), Rec(1, 1, -1)},
  };
  // In the last case 4294967297 = 2^32 + 1 keeps 1 and 4294967295 = 2^32 - 1 becomes -1, with the
  // blanks around the price accepted.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->SetCommandReply("GetOrderMenu", Reply(c.body));
    LoadNonOrderPrices(Prices(), "212");
    EXPECT_EQ(Read("XMLS/prices.bin"), c.non_order);
    // A new order number per case gives each case a file of its own, so no bytes of an earlier
    // case can show.
    const std::string order = std::to_string(++n);
    LoadPrices(Prices(), "V", order);
    EXPECT_EQ(Read("TMP/pricesV" + order + ".bin"), c.order);
  }
  EXPECT_EQ(LogText().find("Error"), std::string::npos) << LogText();
}

// The dish "x1" stops the conversion: the record before it stays, the modifier after it is
// dropped, and each load logs the bad value under its own name.
TEST_F(PricesTest, MalformedValueKeepsTheRecordsBeforeIt) {
  sim_->SetCommandReply("GetOrderMenu",
                        Reply(R"(<Dishes><Item Ident="1" Price="2"/><Item Ident="x1" Price="3"/>)"
                              R"(</Dishes><Modifiers><Item Ident="4" Price="5"/></Modifiers>)"));
  LoadNonOrderPrices(Prices(), "212");
  EXPECT_EQ(Read("XMLS/prices.bin"), Rec(1, 1, 2));
  EXPECT_NE(LogText().find("LoadNonOrderPrices: Error: 'x1' is not a valid integer value"),
            std::string::npos);
  LoadPrices(Prices(), "1", "2");
  EXPECT_EQ(Read("TMP/prices12.bin"), Rec(1, 1, 2));
  EXPECT_NE(LogText().find("LoadPrices: Error: 'x1'"), std::string::npos);
}

TEST_F(PricesTest, NonOrderRequestAndFiles) {
  // The & shows that attributes are escaped in the request, and the set clock fixes its DateTime
  // attribute.
  service_.StationCode = "1&2";
  clock_.Set(DateTime{2015, 4, 1, 9, 5, 7, 0});
  LoadNonOrderPrices(Prices(), "212");
  ASSERT_EQ(RequestTexts().size(), 1u);
  EXPECT_EQ(RequestTexts()[0],
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Velk7Query><Velk7CMD "
            "CMD=\"GetOrderMenu\" TableCode=\"212\" StationCode=\"1&amp;2\" "
            "DateTime=\"2015-04-01T09:05:07\" /></Velk7Query>");
  // The raw reply is kept under TMP as prices_ plus the table code.
  EXPECT_NE(Read("TMP/prices_212.xml").find("<Dishes>"), std::string::npos);
  // The sample restaurant's prices, first dish and all in 9-byte records.
  const std::string bin = Read("XMLS/prices.bin");
  ASSERT_FALSE(bin.empty());
  EXPECT_EQ(bin.size() % kPriceRecordSize, 0u);
  EXPECT_EQ(bin.substr(0, 9), Rec(1, 1001, 45000));
}

TEST_F(PricesTest, FailedNonOrderRequestLeavesAnEmptyPriceFile) {
  // A stale record beforehand shows that the failed load truncates the file; the failure itself
  // logs no Error line.
  Write("XMLS/prices.bin", Rec(1, 1, 1));
  FailRequests("GetOrderMenu");
  LoadNonOrderPrices(Prices(), "212");
  EXPECT_TRUE(fs::exists(Path("XMLS/prices.bin")));
  EXPECT_EQ(fs::file_size(Path("XMLS/prices.bin")), 0u);
  EXPECT_EQ(LogText().find("Error"), std::string::npos) << LogText();

  // A reply that does not load gives an empty file too.
  HealRequests();
  Write("XMLS/prices.bin", Rec(1, 1, 1));
  sim_->SetCommandReply("GetOrderMenu", "<Velk7QueryResult><Dishes>");
  LoadNonOrderPrices(Prices(), "212");
  EXPECT_EQ(fs::file_size(Path("XMLS/prices.bin")), 0u);
}

TEST_F(PricesTest, OrderPricesNameTheirFilesAfterVisitAndOrder) {
  // The quote must come out as &quot; in the request.
  service_.StationCode = "S\"1";
  LoadPrices(Prices(), "12", "345");
  ASSERT_EQ(RequestTexts().size(), 1u);
  const std::string request =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Velk7Query><Velk7CMD CMD=\"GetOrderMenu\" "
      "VisitID=\"12\" OrderID=\"345\" StationCode=\"S&quot;1\"/></Velk7Query>";
  EXPECT_EQ(RequestTexts()[0], request);
  // The request text is kept under TMP as well.
  EXPECT_EQ(Read("TMP/LoadPricesXML0.xml"), request);
  EXPECT_NE(Read("TMP/prices12345.xml").find("<Dishes>"), std::string::npos);
  const std::string bin = Read("TMP/prices12345.bin");
  EXPECT_FALSE(bin.empty());
  EXPECT_EQ(bin.size() % kPriceRecordSize, 0u);
  // Only the order's files: nothing in XMLS.
  EXPECT_FALSE(fs::exists(Path("XMLS/prices.bin")));
}

TEST_F(PricesTest, OrderPricesWriteNothingWhenTheyCannot) {
  // Older generation: no request, no file.
  LoadPrices(Prices(6), "1", "2");
  // A failed request: no file.
  FailRequests("GetOrderMenu");
  LoadPrices(Prices(), "3", "4");
  HealRequests();
  // A reply that does not load: its copy is kept, no price file.
  sim_->SetCommandReply("GetOrderMenu", "<Velk7QueryResult><Dishes>");
  LoadPrices(Prices(), "5", "6");
  // An unloadable reply is still saved under its visit and order name.
  EXPECT_TRUE(fs::exists(Path("TMP/prices56.xml")));

  for (const char* f : {"TMP/prices12.bin", "TMP/prices34.bin", "TMP/prices56.bin"}) {
    EXPECT_FALSE(fs::exists(Path(f))) << f;
  }
  EXPECT_EQ(sim_->Requests().size(), 2u);  // none for the older generation
  EXPECT_EQ(LogText().find("Error"), std::string::npos) << LogText();
}

// Each pair puts a path separator, a wildcard or ".." into the visit or order; none may reach the
// POS or name a file, and the table code "../212" is refused the same way, leaving an empty
// XMLS/prices.bin.
TEST_F(PricesTest, IdentifiersThatAreNotPlainFileNamesAreRefused) {
  const std::pair<const char*, const char*> bad[] = {{"../../x", "1"}, {"1", "/etc"}, {"a\\b", "1"},
                                                     {"*", "1"},       {"1", "?"},    {"..", ""}};
  for (const auto& [visit, order] : bad) {
    LoadPrices(Prices(), visit, order);
  }
  LoadNonOrderPrices(Prices(), "../212");
  EXPECT_TRUE(sim_->Requests().empty());
  EXPECT_EQ(fs::file_size(Path("XMLS/prices.bin")), 0u);
  const std::string log = LogText();
  EXPECT_NE(log.find("LoadPrices: Error: visit \"../../x\""), std::string::npos) << log;
  EXPECT_NE(log.find("LoadNonOrderPrices: Error: table code \"../212\""), std::string::npos);
  EXPECT_FALSE(fs::exists(Path("x.bin")));
}

}  // namespace
}  // namespace dinerva
