/*
 * Checks ConvertStoredMenuFiles on fixture XML files in a MenuFolder with two languages. One
 * Settings object serves both runs while Dinerva.ini is rewritten between them, so the different
 * results of the two runs show the settings are read on each call.
 */
#include "menu/menu_conversion.h"

#include <gtest/gtest.h>

#include <fstream>

#include "menu_test_util.h"

namespace dinerva {
namespace {
using namespace menu_test;

// The stored-files run reads its settings on use and leaves the courses alone.
TEST(ConvertStoredMenuFiles, ConvertsFourFilesWithSettingsReadOnUse) {
  MenuFolder f;
  for (const char* name : {"menuselectorgroups.xml", "menuitems.xml", "modifiers.xml",
                           "modischemes.xml", "hallplans.xml", "kurses.xml"}) {
    f.PutFixture(name);
  }
  f.Put("kurses.bin", "old");
  Settings settings(f.root(), "dinerva");
  const LanguageList languages = {"0419", "0409"};

  // An empty hall_codes leaves hallplans.bin empty and logs one line. kurses.bin keeps "old"
  // because courses are not converted.
  std::ofstream(f.root() / "Dinerva.ini") << "[Service]\nVelkConnect=12\n[HALLPLAN]\nhall_codes=\n";
  ConvertStoredMenuFiles(f.Context(languages), settings, "2");
  const std::string menu = f.Bin("menuitems.bin");
  EXPECT_FALSE(menu.empty());
  EXPECT_FALSE(f.Bin("modifiers.bin").empty());
  EXPECT_FALSE(f.Bin("modischemes.bin").empty());
  EXPECT_EQ(f.Bin("hallplans.bin"), "");
  EXPECT_EQ(f.Bin("kurses.bin"), "old");
  EXPECT_EQ(f.LogLines(), std::vector<std::string>{
                              "ConvertHallPlansXML: hall_codes is empty, no hall plan is written"});

  std::ofstream(f.root() / "Dinerva.ini")
      << "[Service]\nVelkConnect=125\n[HALLPLAN]\nhall_codes=1\n";
  ConvertStoredMenuFiles(f.Context(languages), settings, "1");
  // The same inputs give the same menuitems.bin in the second run.
  EXPECT_EQ(f.Bin("menuitems.bin"), menu);
  EXPECT_FALSE(f.Bin("hallplans.bin").empty());
  const std::vector<std::string> lines = f.LogLines();
  ASSERT_GE(lines.size(), 2u);
  // Only this run logs item lines, and the second line is the first group's record.
  EXPECT_EQ(lines[1],
            "3. Item: name: <0419|Супы><0409|Soups> | ident: 100 | parentIdent: 7 | "
            "dish: G");
  EXPECT_TRUE(f.Leftovers().empty());
}

}  // namespace
}  // namespace dinerva
