/*
 * Tests DomDocument on text and files. It checks that whitespace-only text between elements is
 * dropped while comments stay, that attribute lookup tells an absent attribute from an empty one,
 * and that a declared encoding comes out as UTF-8. It also covers inner text gathered from text
 * and CDATA, refusal of malformed input and of any DOCTYPE, which leaves a null root whose
 * accessors return empty values, and parsing on several threads at once.
 */
#include "common/dom_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/file_util.h"

namespace dinerva {
namespace {

TEST(DomDocument, IndentedChildrenHoldNoBlankTextNodes) {
  DomDocument doc;
  ASSERT_TRUE(
      doc.LoadText("<?xml version=\"1.0\"?>\r\n<Velk7QueryResult Status=\"Ok\">\r\n"
                   "  <Order a=\"1\"/>\n\t<!-- note -->\n  <Session>  x  </Session>\n"
                   "</Velk7QueryResult>\r\n"))
      << doc.error();
  ASSERT_TRUE(doc.LoadComplete());
  DomNode root = doc.RootElement();
  EXPECT_EQ(root.Name(), "Velk7QueryResult");
  DomNodeList kids = root.Children();
  // Three children: the blank text between elements is dropped and the comment stays. Item outside
  // 0 to Count-1 throws DomError.
  ASSERT_EQ(kids.Count(), 3);
  EXPECT_EQ(kids.Item(0).Name(), "Order");
  EXPECT_EQ(kids.Item(1).Name(), "#comment");
  EXPECT_EQ(kids.Item(2).Name(), "Session");
  // Whitespace around the text of an element is kept, and that text is its single child.
  EXPECT_EQ(kids.Item(2).InnerText(), "  x  ");
  EXPECT_EQ(kids.Item(2).Children().Count(), 1);
  EXPECT_THROW(kids.Item(3), DomError);
  EXPECT_THROW(kids.Item(-1), DomError);
}

TEST(DomDocument, AttrValueTellsAbsentFromEmpty) {
  DomDocument doc;
  ASSERT_TRUE(doc.LoadText("<a x=\"\" y='5' z=\"&lt;&amp;&#65;\"/>"));
  DomNode a = doc.RootElement();
  EXPECT_EQ(a.AttrValue("x"), std::optional<std::string>(""));
  EXPECT_EQ(a.AttrValue("y"), std::optional<std::string>("5"));
  EXPECT_EQ(a.AttrValue("z"), std::optional<std::string>("<&A"));
  // Lookup is case-sensitive: "X" does not find "x".
  EXPECT_EQ(a.AttrValue("X"), std::nullopt);
  EXPECT_EQ(a.AttrValue("w"), std::nullopt);
}

TEST(DomDocument, DecodesDeclaredEncodingToUtf8) {
  // "Борщ" in windows-1251 and in UTF-8.
  const std::string cp1251 = "\xC1\xEE\xF0\xF9";
  const std::string utf8 = "\xD0\x91\xD0\xBE\xD1\x80\xD1\x89";
  struct Case {
    std::string text;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><a n=\"" + cp1251 + "\">" + cp1251 +
       "</a>"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a n=\"" + utf8 + "\">" + utf8 + "</a>"},
      {"<a n=\"" + utf8 + "\">" + utf8 + "</a>"},
  };
  for (const Case& c : cases) {
    DomDocument doc;
    ASSERT_TRUE(doc.LoadText(c.text)) << doc.error();
    // Whether the encoding is declared as windows-1251, declared as utf-8 or not declared at all,
    // attribute and text values both come out as the same UTF-8 bytes.
    EXPECT_EQ(doc.RootElement().AttrValue("n"), utf8);
    EXPECT_EQ(doc.RootElement().InnerText(), utf8);
  }
}

TEST(DomDocument, InnerTextJoinsTextAndCdataBelow) {
  DomDocument doc;
  ASSERT_TRUE(doc.LoadText("<a>x<b>y<![CDATA[<z>]]></b><!--c--></a>"));
  // Text and CDATA from every level below are joined in document order, and the comment adds
  // nothing.
  EXPECT_EQ(doc.RootElement().InnerText(), "xy<z>");
}

TEST(DomDocument, RejectsMalformedAndDoctypeWithoutCrashing) {
  const char* cases[] = {
      "",
      "<a>",
      "<a></b>",
      "not xml",
      "<a x=1/>",
      // An entity bomb and an external entity: both refused, nothing is read or expanded.
      "<!DOCTYPE a [<!ENTITY x \"xxxxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;&x;\">]><a>&y;</a>",
      "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
      "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/x.dtd\"><a/>",
  };
  for (const char* text : cases) {
    DomDocument doc;
    EXPECT_FALSE(doc.LoadText(text)) << text;
    // A failed load leaves LoadComplete false and a non-empty error. RootElement is then a null
    // node whose Children, AttrValue and InnerText return empty results rather than throwing.
    EXPECT_FALSE(doc.LoadComplete());
    EXPECT_FALSE(doc.error().empty());
    DomNode none = doc.RootElement();
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Children().Count(), 0);
    EXPECT_EQ(none.AttrValue("a"), std::nullopt);
    EXPECT_EQ(none.InnerText(), "");
  }
}

TEST(DomDocument, LoadFileReadsAndReportsMissingFile) {
  std::filesystem::path dir = std::filesystem::path(DINERVA_BINARY_DIR) / "dom_document_test";
  std::filesystem::create_directories(dir);
  WriteWholeFile(dir / "r.xml", "<r><i v=\"1\"/><i v=\"2\"/></r>");
  DomDocument doc;
  ASSERT_TRUE(doc.LoadFile(dir / "r.xml"));
  EXPECT_EQ(doc.RootElement().Children().Item(1).AttrValue("v"), "2");
  // A failed load after a successful one turns LoadComplete false, so the earlier document no
  // longer counts as loaded.
  EXPECT_FALSE(doc.LoadFile(dir / "missing.xml"));
  EXPECT_FALSE(doc.LoadComplete());
}

// Four threads each parse the same windows-1251 document twenty times. A round counts only if all
// 200 items, the last attribute and the decoded text come out right, so any interference between
// parsers leaves a count below 20.
TEST(DomDocument, ParsesOnManyThreadsAtOnce) {
  std::string text = "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r>";
  for (int i = 0; i < 200; ++i) text += "<i n=\"" + std::to_string(i) + "\">\xC0</i>";
  text += "</r>";
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        DomDocument doc;
        // A failed load ends the thread early, which leaves its count short of 20.
        if (!doc.LoadText(text)) return;
        DomNodeList items = doc.RootElement().Children();
        if (items.Count() == 200 && items.Item(199).AttrValue("n") == "199" &&
            items.Item(0).InnerText() == "\xD0\x90") {
          ++ok[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 20);
}

}  // namespace
}  // namespace dinerva
