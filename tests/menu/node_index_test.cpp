/*
 * Checks that IdentIndex answers a lookup of an integer attribute exactly as a first-match walk
 * over the container's children does, down to the XmlError text for a malformed value, and that
 * FindNodeByIdent turns such errors and an empty node into no result.
 */
#include "menu/node_index.h"

#include <gtest/gtest.h>

#include "menu_test_util.h"

namespace dinerva {
namespace {
using namespace menu_test;

// The index must give exactly the answer of the walk, errors included.
TEST(IdentIndex, AgreesWithTheWalkInOrder) {
  const char* lists[] = {
      "<L><a Ident=\"5\"/><b Ident=\"5\"/><c/><d Ident=\" 7\"/><e Ident=\"0\"/></L>",
      "<L><a Ident=\"1\"/><b Ident=\"x\"/><c Ident=\"2\"/></L>",
      "<L><b Ident=\"\"/><c Ident=\"2\"/>text<!-- c --></L>",
      "<L/>",
  };
  for (const char* list : lists) {
    TXmlDocument doc;
    doc.LoadText(list);
    TXmlNode container = doc.RootElement();
    IdentIndex index(container, "Ident");
    for (int value : {0, 1, 2, 5, 7, 9}) {
      std::string walk_error, index_error;
      TXmlNode walked, found;
      try {
        TXmlNodeList kids = container.Children();
        for (int i = 0; i < kids.Count() && !walked; ++i) {
          // The walk stops at the first match: of the two 5s the first wins, a child without the
          // attribute reads as 0 (so 0 finds c, not e), and a bad value throws only when it comes
          // before the match, as "x" does for 2 but not for 1.
          if (kids.Item(i).AttrInt("Ident", 0) == value) walked = kids.Item(i);
        }
      } catch (const XmlError& e) {
        walk_error = e.what();
      }
      try {
        found = index.Find(value);
      } catch (const XmlError& e) {
        index_error = e.what();
      }
      EXPECT_EQ(index_error, walk_error) << list << " " << value;
      EXPECT_TRUE(found == walked) << list << " " << value;
    }
  }
}

TEST(FindNodeByIdent, LogsErrorsAndGivesNone) {
  MenuFolder f;
  TXmlDocument doc;
  doc.LoadText("<L><a Ident=\"x\"/><b Ident=\"3\"/></L>");
  ConversionContext ctx = f.Context({});
  // Both forms meet "x" before the 3 and log it, while the empty node gives none without a log
  // line, hence exactly two lines.
  EXPECT_FALSE(FindNodeByIdent(doc.RootElement(), "Ident", 3, ctx.log));
  EXPECT_FALSE(FindNodeByIdent(IdentIndex(doc.RootElement(), "Ident"), 3, ctx.log));
  EXPECT_FALSE(FindNodeByIdent(TXmlNode(), "Ident", 0, ctx.log));
  EXPECT_EQ(f.LogLines(), (std::vector<std::string>{
                              "FindNodeByIdent: Error: \"x\" is not a valid integer value",
                              "FindNodeByIdent: Error: \"x\" is not a valid integer value"}));
}

}  // namespace
}  // namespace dinerva
