/*
 * Checks TXmlDocument, the windows-1251 XML reader, through its node tree. Dump turns a tree into
 * a compact string so each parse case is one comparison. Other tests cover the exact error texts,
 * lookups on null nodes, attribute conversions, UTF-8 recovery of character references, file
 * loading, very deep or wide input, child indexing and parallel parsing. Every XmlError text is
 * windows-1251, so the tests convert with Cp or Cp1251ToUtf8 to compare or print it.
 */
#include "common/xml_document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/codepage.h"
#include "common/file_util.h"

namespace dinerva {
namespace {

// The tree below `node` as text: element name{attr=value,...}(children), text "t",
// CDATA C"t", comment !"t", processing instruction ?target{attrs}"data".
std::string Dump(TXmlNode node) {
  std::string out;
  // Appends "{name=value,...}" only when the node has attributes, so a bare element prints as just
  // its name.
  auto attrs = [&](TXmlNode n) {
    if (n.AttrCount() == 0) return;
    out += '{';
    for (int i = 0; i < n.AttrCount(); ++i) {
      if (i) out += ',';
      out += std::string(n.Attr(i).first) + "=" + std::string(n.Attr(i).second);
    }
    out += '}';
  };
  switch (node.Kind()) {
    case XmlNodeKind::kText:
      return "\"" + std::string(node.Text()) + "\"";
    case XmlNodeKind::kCData:
      return "C\"" + std::string(node.Text()) + "\"";
    case XmlNodeKind::kComment:
      return "!\"" + std::string(node.Text()) + "\"";
    case XmlNodeKind::kProcessingInstruction:
      out = "?" + std::string(node.Name());
      attrs(node);
      // Processing-instruction data is quoted only when present, so "<?xml ...?>" prints with
      // attributes alone.
      if (!node.Text().empty()) out += "\"" + std::string(node.Text()) + "\"";
      return out;
    case XmlNodeKind::kElement:
      out = std::string(node.Name());
      attrs(node);
      break;
    case XmlNodeKind::kDocument:
      break;
  }
  TXmlNodeList kids = node.Children();
  // The document node is always wrapped in parentheses, so an empty load dumps as "()". An element
  // gets parentheses only when it has children.
  if (kids.Count() > 0 || node.Kind() == XmlNodeKind::kDocument) {
    out += '(';
    for (int i = 0; i < kids.Count(); ++i) {
      if (i) out += ',';
      out += Dump(kids.Item(i));
    }
    out += ')';
  }
  return out;
}

// Expected error texts are written in UTF-8 in the source; this converts them to the windows-1251
// bytes that XmlError::what() holds.
std::string Cp(const char* utf8) { return Utf8ToCp1251(utf8); }

TEST(TXmlDocument, ParsesWellFormedInputsIntoTheirTrees) {
  struct Case {
    std::string text;
    std::string tree;
  } cases[] = {
      {"<a x=\"1\" y=\"0\" x='2'/>", "(a{x=2,y=0})"},
      {"<a>\r\n   <b/>\r\n  </a>", "(a(b))"},
      {"<a><b/>  two  <c/></a>", "(a(b,\"two\",c))"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- c -->\n<r/>\n",
       "(?xml{version=1.0,encoding=utf-8},!\" c \",r)"},
      {"<a>&amp;&quot;&lt;&gt;&apos;&#65;&#x42;</a>", "(a(\"&\"<>'AB\"))"},
      {"<a v=\"&lt;b&gt; &amp; &#x41;\"/>", "(a{v=<b> & A})"},
      {"<a><![CDATA[ <x> &amp; ]]></a>", "(a(C\" <x> &amp; \"))"},
      {"<!DOCTYPE a SYSTEM \"a.dtd\"><a/>", "(a)"},
      {"<?app  some data ?><a/>", "(?app\"some data \",a)"},
      {"<a></a  >", "(a)"},
      {"<a/></b>trailing <garbage", "(a)"},
      {"<_x-1.y:z/>", "(_x-1.y:z)"},
      {"", "()"},
      {"  just text  ", "(\"just text\")"},
      // Bytes from 0x80 up are letters and come back unchanged, in names and values.
      {"<\xD0\x91 n=\"\xD0\x91\xD0\xB0\">\xC1</\xD0\x91>",
       "(\xD0\x91{n=\xD0\x91\xD0\xB0}(\"\xC1\"))"},
      // A character reference yields its character in windows-1251, "?" when it has none.
      {"<a>&#1041;&#x451;&#x20AC;&#xC0;</a>", "(a(\"\xC1\xB8\x88?\"))"},
      {"<a>&#32;x&#9;</a>", "(a(\"x\"))"},
      {"<r><i/><i/><i/></r>", "(r(i,i,i))"},
  };
  // Each case gets a fresh document, and a thrown XmlError is reported with its text in UTF-8
  // instead of aborting the loop.
  for (const Case& c : cases) {
    TXmlDocument doc;
    try {
      doc.LoadText(c.text);
    } catch (const XmlError& e) {
      ADD_FAILURE() << c.text << ": " << Cp1251ToUtf8(e.what());
      continue;
    }
    EXPECT_EQ(Dump(doc.Document()), c.tree) << c.text;
  }
}

// The texts are compared byte for byte after conversion, so any change to the reader's wording,
// spelling included, fails these cases.
TEST(TXmlDocument, MalformedInputsGiveTheirExactErrorTexts) {
  struct Case {
    std::string text;
    std::string error;  // UTF-8 here; the reader hands it out in windows-1251
  } cases[] = {
      {"<a v=\"&nbsp;\"/>", "Некорректное имя управляющего символа"},
      {"<a>&nbsp;</a>", "Некорректное имя управляющего символа"},
      {"<a v=\"x<y\"/>", "Символ \"<\" не может использоваться в значениях атрибутов"},
      {"<1a/>", "Имя должно начинаться с буквы или \"_\""},
      {"<a><1/></a>", "Имя должно начинаться с буквы или \"_\""},
      {"<", "Имя должно начинаться с буквы или \"_\""},
      {"<a><b></b>", "Ожидается \"/\""},
      {"<a><b></a>", "Ожидается \"b\""},
      {"<a></a", "Ожидается \">\""},
      {"<a x=\"1\"", "Ожидается \">\""},
      {"<a\"x\"/>", "Некорретный символ в имени элемента"},
      {"<a", "Не завершено определение элемента"},
      {"<a x=", "Ожидается значение атрибута"},
      {"<a x=1/>", "Ожидается строковая константа"},
      {"<a x \"1\"/>", "Ожидается \"=\""},
      {"<a x=\"1/>", "Ожидается \"\"\""},
      {"<a x='1/>", "Ожидается \"'\""},
      {"<a>&", "Ожидается \"#\" или имя упрамляющего символа"},
      {"<a>&#;</a>", "Ожидается число"},
      {"<a>&#x;</a>", "Ожидается шестнадцатеричное число"},
      {"<a>&#12</a>", "Ожидается \";\""},
      {"<a>&amp</a>", "Ожидается \";\""},
      {"<a>&;</a>", "Некорректное имя управляющего символа"},
      {"<!-x-->", "Ожидается \"--\""},
      {"<!-- open", "Ожидается \"-->\""},
      {"<![CDAT[x]]>", "Ожидается \"[CDATA[\""},
      {"<a><![CDATA[x</a>", "Ожидается \"]]>\""},
      {"<!ELEMENT a>", "Ожидается \"DOCTYPE\""},
      {"<!DOCTYPE a", "Ожидается \">\""},
      {"<?xml version=\"1.0\"><a/>", "Ожидается \"?>\""},
      {"<?pi data", "Ожидается \"?>\""},
      {"<a/ >", "Ожидается \">\""},
  };
  for (const Case& c : cases) {
    TXmlDocument doc;
    try {
      doc.LoadText(c.text);
      ADD_FAILURE() << c.text << ": parsed";
    } catch (const XmlError& e) {
      EXPECT_EQ(e.what(), Cp(c.error.c_str()))
          << c.text << ": got " << Cp1251ToUtf8(e.what()) << ", want " << c.error;
    }
    // A failed load leaves the document empty, and lookups still work.
    EXPECT_FALSE(doc.RootElement());
    EXPECT_EQ(doc.Document().Children().Count(), 0);
  }
}

TEST(TXmlDocument, LookupsOnMissingNodesNeverCrash) {
  TXmlDocument doc;
  // FindChild on the document matches "Items" but not "items", because the element names are
  // compared with case.
  doc.LoadText("<Items><Item Ident=\"1\"/><items/></Items>");
  TXmlNode items = FindChild(doc, "Items");
  ASSERT_TRUE(items);
  EXPECT_FALSE(FindChild(doc, "items"));  // names compare case included
  EXPECT_EQ(items.FindChild("Item").AttrText("Ident", ""), "1");
  // FindChild on a null node returns another null node, so a chain of lookups can be written
  // without checking each step.
  TXmlNode none = items.FindChild("Missing").FindChild("Deeper");
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Name(), "");
  EXPECT_EQ(none.Children().Count(), 0);
  EXPECT_EQ(none.AttrText("x", "def"), "def");
  EXPECT_EQ(none.AttrInt("x", 7), 7);
  EXPECT_EQ(none.AttrValue("x"), std::nullopt);
  // Item(0) on an empty list throws rather than returning a null node, unlike the other accessors.
  EXPECT_THROW(none.Children().Item(0), XmlError);
  // The requested name is checked as an XML name even when the node exists, so a name starting
  // with a digit throws.
  EXPECT_THROW(items.FindChild("1bad"), XmlError);
}

TEST(TXmlDocument, AttributeAccessorsTellMissingFromEmptyAndConvertNumbers) {
  TXmlDocument doc;
  doc.LoadText("<a e=\"\" n=\" -42 \" t=\"abc\" big=\"99999999999\"/>");
  TXmlNode a = doc.RootElement();
  // AttrValue tells an empty attribute (an empty view) from a missing one (nullopt); AttrText only
  // falls back to its default when the attribute is missing.
  EXPECT_EQ(a.AttrValue("e"), std::optional<std::string_view>(""));
  EXPECT_EQ(a.AttrValue("missing"), std::nullopt);
  EXPECT_EQ(a.AttrText("missing", "dflt"), "dflt");
  EXPECT_EQ(a.AttrText("e", "dflt"), "");
  EXPECT_EQ(a.AttrInt("n", 0), -42);
  EXPECT_EQ(a.AttrInt("missing", 5), 5);
  // Non-numeric text, a value beyond int and an empty value all throw instead of returning the
  // default; the default is used only for a missing attribute.
  EXPECT_THROW(a.AttrInt("t", 0), XmlError);
  EXPECT_THROW(a.AttrInt("big", 0), XmlError);
  EXPECT_THROW(a.AttrInt("e", 0), XmlError);
}

// A UTF-8 reader gets each byte as its windows-1251 character and every character
// reference whole, also one that windows-1251 lacks; a code-page reader gets "?" for it.
TEST(TXmlDocument, AttrUtf8KeepsCharacterReferencesTheCodePageLacks) {
  TXmlDocument doc;
  doc.LoadText(
      "<r><a t=\"x&#x4E2D;y&#1041;z\xC0\x98&#x1F600;&#xD800;&#63;\" u=\"&#x4E2D;\" "
      "plain=\"\xC1\"/><b v=\"&#x4E2D;&#x4E2D;\">&#x4E2D;</b></r>");
  TXmlNode a = doc.RootElement().FindChild("a");
  // In attribute t, the references and raw bytes come out in this order: x, "?" for the reference
  // windows-1251 lacks, y, the byte for &#1041;, z, the two raw bytes unchanged, then "?" for
  // &#x1F600;, &#xD800; and the literal &#63;.
  EXPECT_EQ(a.AttrText("t", ""),
            "x?y\xC1z\xC0\x98??"
            "?");
  // Here the lacking references come back as their full UTF-8 sequences, and raw bytes are
  // converted as windows-1251 characters. The surrogate reference still gives "?".
  EXPECT_EQ(a.AttrUtf8("t", ""), "x\xE4\xB8\xADy\xD0\x91z\xD0\x90\xC2\x98\xF0\x9F\x98\x80??");
  EXPECT_EQ(a.AttrUtf8("u", ""), "\xE4\xB8\xAD");
  EXPECT_EQ(a.AttrUtf8("plain", ""), "\xD0\x91");
  EXPECT_EQ(a.AttrUtf8("missing", "dflt"), "dflt");
  // Two identical references in one value must both be restored, not just the first.
  EXPECT_EQ(doc.RootElement().FindChild("b").AttrUtf8("v", ""), "\xE4\xB8\xAD\xE4\xB8\xAD");
  // A new load forgets the old document's characters.
  doc.LoadText("<a t=\"??\"/>");
  // The attribute holds two literal question marks, so a character left over from the previous
  // load would show up here.
  EXPECT_EQ(doc.RootElement().AttrUtf8("t", ""), "??");
}

TEST(TXmlDocument, ItemOutsideTheListIsAnError) {
  TXmlDocument doc;
  doc.LoadText("<a><b/><c/></a>");
  TXmlNodeList kids = doc.RootElement().Children();
  ASSERT_EQ(kids.Count(), 2);
  // -1, 2 and 100 cover an index below the list, the first one past it, and one far past it.
  for (int index : {-1, 2, 100}) {
    try {
      kids.Item(index);
      ADD_FAILURE() << index;
    } catch (const XmlError& e) {
      EXPECT_EQ(e.what(), Cp("Ошибка получения элемента списка: индекс выходит за пределы"));
    }
  }
}

TEST(TXmlDocument, NewXmlDocumentHoldsDeclarationAndEmptyRoot) {
  TXmlDocument doc = NewXmlDocument("dinerva", "1.0");
  EXPECT_EQ(Dump(doc.Document()), "(?xml{version=1.0,encoding=windows-1251},dinerva)");
  // The root name is checked like any element name, so "9x" throws.
  EXPECT_THROW(NewXmlDocument("9x"), XmlError);
}

TEST(TXmlDocument, LoadFileKeepsUtf8BytesAndReportsMissingFile) {
  std::filesystem::path dir = std::filesystem::path(DINERVA_BINARY_DIR) / "xml_document_test";
  std::filesystem::create_directories(dir);
  const std::string be = "\xD0\x91";  // Cyrillic capital Be in UTF-8
  WriteWholeFile(dir / "u.xml",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<r n=\"" + be + "\"/>\r\n");
  // The document starts with content so that the failed loads below can show they empty it.
  TXmlDocument doc = NewXmlDocument("r");
  doc.LoadFile(dir / "u.xml");
  // The file declares utf-8, yet the attribute comes back as the same raw bytes and is not
  // converted.
  EXPECT_EQ(doc.RootElement().AttrText("n", ""), be);
  EXPECT_THROW(doc.LoadFile(dir / "missing.xml"), FileError);
  // After the missing-file error the earlier tree is gone too.
  EXPECT_FALSE(doc.RootElement());
  // A directory is refused with FileError as well.
  EXPECT_THROW(doc.LoadFile(dir), FileError);
  // A FIFO is refused at once instead of waiting for a writer.
  std::filesystem::remove(dir / "fifo");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(doc.LoadFile(dir / "fifo"), FileError);
}

TEST(TXmlDocument, DeepNestingAndManyAttributesStayLinear) {
  std::string deep;
  // 200000 nested elements; the load must finish, which a reader recursing once per level could
  // fail to do.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  TXmlDocument doc;
  doc.LoadText(deep);
  EXPECT_EQ(doc.RootElement().Children().Item(0).Name(), "a");

  std::string wide = "<a";
  for (int i = 0; i < 50000; ++i)
    wide += " x" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  // Repeats x7 after 50000 attributes, so the duplicate must be found among many earlier names.
  wide += " x7=\"seven\"/>";
  doc.LoadText(wide);
  TXmlNode a = doc.RootElement();
  EXPECT_EQ(a.AttrCount(), 50000);
  EXPECT_EQ(a.Attr(7).second, "seven");  // the repeat keeps the first place, last value

  // Long names that differ only inside, repeated after the element passed 16 attributes.
  std::string similar = "<a";
  // The second round repeats all 26 names with values ending in "1", so the count stays 26 and
  // each value is the last one given.
  for (int round = 0; round < 2; ++round) {
    for (char c = 'a'; c <= 'z'; ++c) {
      similar += std::string(" genname") + c + "Comment0419=\"" + c + std::to_string(round) + "\"";
    }
  }
  doc.LoadText(similar + "/>");
  a = doc.RootElement();
  ASSERT_EQ(a.AttrCount(), 26);
  for (int i = 0; i < 26; ++i) {
    EXPECT_EQ(a.Attr(i).first, std::string("genname") + char('a' + i) + "Comment0419");
    EXPECT_EQ(a.Attr(i).second, std::string(1, char('a' + i)) + "1");
  }
}

TEST(IndexChildrenByAttr, MapsEachValueToItsFirstElement) {
  TXmlDocument doc;
  doc.LoadText(
      "<Items><Item Ident=\"1\" n=\"first\"/><Other Ident=\"2\"/><!--c--><Item Ident=\"1\" "
      "n=\"second\"/><Item n=\"noident\"/><Item Ident=\"3\"/></Items>");
  TXmlNode items = doc.RootElement();
  // The filter on element name leaves out "Other". The comment node is passed over, and the Item
  // without Ident adds no key. That leaves keys "1" and "3".
  XmlAttrIndex only_items = IndexChildrenByAttr(items, "Ident", "Item");
  EXPECT_EQ(only_items.size(), 2u);
  // The duplicate Ident "1" keeps the first element, not the later "second".
  EXPECT_EQ(only_items.at("1").AttrText("n", ""), "first");
  EXPECT_EQ(only_items.count("2"), 0u);
  XmlAttrIndex any = IndexChildrenByAttr(items, "Ident");
  EXPECT_EQ(any.at("2").Name(), "Other");
  // A null node gives an empty index rather than throwing.
  EXPECT_TRUE(IndexChildrenByAttr(TXmlNode(), "Ident").empty());
}

TEST(TXmlDocument, ParsesOnManyThreadsAtOnce) {
  std::string text = "<r>";
  // Each item holds a character reference, so every thread also exercises the conversion to
  // windows-1251.
  for (int i = 0; i < 500; ++i) text += "<i n=\"" + std::to_string(i) + "\">&#1041;</i>";
  text += "</r>";
  std::vector<std::thread> threads;
  // One counter per thread; each thread writes only its own slot, so the counters need no lock.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread parses into its own document; only the input text is shared, read-only.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        TXmlDocument doc;
        doc.LoadText(text);
        TXmlNodeList items = doc.RootElement().Children();
        if (items.Count() == 500 && items.Item(499).AttrInt("n", -1) == 499 &&
            items.Item(0).Children().Item(0).Text() == "\xC1") {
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
