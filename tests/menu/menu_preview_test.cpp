/*
 * Checks ReadMenuPreview, which reads menuitems.bin, prices.bin, kurses.bin and menu.zip from a
 * folder's XMLS. It reports each item with its price and whether its picture is found in IMAGES,
 * along with the courses, counts of dishes lacking a price or picture, and for each archive entry
 * whether it matches the current file. The decoders DecodeMenuItems and DecodePrices are tested on
 * every cut length. Input files are built with EncodeMenuItem and the menu_test helpers, and the
 * archive with ZipWriter and RawDeflate.
 */
#include "menu/menu_preview.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/zip_writer.h"
#include "menu/menu_items.h"
#include "menu/menu_records.h"
#include "menu/prices.h"
#include "menu_test_util.h"
#include "temp_folder.h"

namespace dinerva {
namespace {

namespace fs = std::filesystem;

// The code is the ident modulo 1000: 1001 gets "1". Only dishes ('F') get one recommendation, the
// next ident.
TVelk7FoodItem Item(char kind, int32_t ident, int32_t parent, std::string title,
                    std::string picture = "") {
  TVelk7FoodItem i;
  i.Kind = kind;
  i.Ident = ident;
  i.ParentIdent = parent;
  i.Code = std::to_string(ident % 1000);
  i.Title = std::move(title);
  i.LargeImagePath = std::move(picture);
  i.ShortComment = "short";
  i.LongComment = "long";
  if (kind == 'F') i.Recommended = {ident + 1};
  return i;
}

// The demo-like menu: a category with three dishes and a combo. Borscht has a price and its
// picture; Pelmeni a price and a picture that is not in Images; Syrniki no price and no
// picture named; the combo a price and a picture whose name would leave Images.
std::string MenuFile() {
  return EncodeMenuItem(Item('G', 1, 0, "Kitchen")) + EncodeMenuItem(Item('T', 10, 1, "Soups")) +
         EncodeMenuItem(Item('F', 1001, 10, "Борщ", "\"borscht.jpg\"")) +
         EncodeMenuItem(Item('F', 1002, 10, "Pelmeni <b>", "pelmeni.jpg")) +
         EncodeMenuItem(Item('F', 1003, 10, "Syrniki")) +
         EncodeMenuItem(Item('C', 1004, 10, "Lunch", "..\\Dinerva.ini"));
}

// One price record: a kind byte, then ident and price as I32.
std::string PriceRecord(int kind, int32_t ident, int32_t price) {
  return menu_test::Byte(kind) + menu_test::I32(ident) + menu_test::I32(price);
}

std::string PriceFile() {
  // The last record is a modifier price for 1003, so Syrniki still counts as a dish without a
  // price: only dish-kind records price dishes.
  return PriceRecord(kPriceKindDish, 1001, 45000) + PriceRecord(kPriceKindDish, 1002, 32000) +
         PriceRecord(kPriceKindDish, 1004, 99000) + PriceRecord(kPriceKindModifier, 1003, 5);
}

std::string CourseFile() {
  using menu_test::I32;
  using menu_test::Txt;
  return menu_test::Byte(kMarkerHead) + I32(1) + I32(1) + Txt("Starters") + I32(2) + I32(2) +
         Txt("Mains");
}

void Write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST(MenuPreview, ShowsDishesWithPricesPicturesCoursesAndTheArchive) {
  const testing_util::TempFolder folder("menu_preview");
  const fs::path dir = folder.path();
  Write(dir / "XMLS" / "menuitems.bin", MenuFile());
  Write(dir / "XMLS" / "prices.bin", PriceFile());
  Write(dir / "XMLS" / "kurses.bin", CourseFile());
  Write(dir / "IMAGES" / "Borscht.JPG", "jpeg");  // names match without regard to case
  Write(dir / "Dinerva.ini", "[Service]\n");
  {
    // An archive built before the prices changed: its prices.bin is not the current one.
    std::string zip;
    // The archive's menuitems.bin equals the current file. Its prices.bin holds a single old
    // record, so the preview must mark that entry as out of date.
    ZipWriter w([&zip](std::string_view b) { zip.append(b); });
    const std::string menu = MenuFile();
    w.Add(ZipEntryInfo{"menuitems.bin",
                       zip::kMethodDeflate,
                       {},
                       Crc32(menu),
                       static_cast<uint32_t>(menu.size())},
          RawDeflate(menu));
    const std::string old_prices = PriceRecord(kPriceKindDish, 1001, 1);
    w.Add(ZipEntryInfo{"prices.bin",
                       zip::kMethodDeflate,
                       {},
                       Crc32(old_prices),
                       static_cast<uint32_t>(old_prices.size())},
          RawDeflate(old_prices));
    w.Finish();
    Write(dir / "XMLS" / "menu.zip", zip);
  }
  const MenuPreview p = ReadMenuPreview(dir);
  EXPECT_TRUE(p.problems.empty()) << p.problems.front();
  ASSERT_EQ(p.items.size(), 6u);
  EXPECT_EQ(p.items[0].item.kind, kKindGroup);
  EXPECT_EQ(p.items[1].item.title, "Soups");
  EXPECT_EQ(p.items[1].item.parent, 1);
  const struct {
    size_t index;
    std::string title;
    std::optional<int32_t> price;
    std::string picture;
    bool found;
  } dishes[] = {
      {2, "Борщ", 45000, "borscht.jpg", true},
      {3, "Pelmeni <b>", 32000, "pelmeni.jpg", false},
      {4, "Syrniki", std::nullopt, "", false},
      {5, "Lunch", 99000, "..\\Dinerva.ini", false},
  };
  for (const auto& d : dishes) {
    const MenuPreview::Dish& got = p.items[d.index];
    EXPECT_EQ(got.item.title, d.title);
    EXPECT_EQ(got.price, d.price) << d.title;
    EXPECT_EQ(got.item.picture, d.picture) << d.title;
    EXPECT_EQ(got.picture_found, d.found) << d.title;
  }
  EXPECT_EQ(p.items[5].item.kind, kKindCombo);
  // Four dishes, the combo included. Only Syrniki lacks a price.
  EXPECT_EQ(p.dishes, 4);
  EXPECT_EQ(p.without_price, 1);
  // Three lack a found picture: Pelmeni's is not in IMAGES, Syrniki names none, and Lunch's path
  // points out of IMAGES.
  EXPECT_EQ(p.without_picture, 3);
  ASSERT_EQ(p.courses.size(), 2u);
  EXPECT_EQ(p.courses[1].name, "Mains");
  EXPECT_EQ(p.courses[1].code, 2);
  ASSERT_EQ(p.archive.size(), 2u);
  EXPECT_EQ(p.archive[0].name, "menuitems.bin");
  EXPECT_TRUE(p.archive[0].current);
  EXPECT_EQ(p.archive[1].name, "prices.bin");
  EXPECT_FALSE(p.archive[1].current);
}

// A missing, cut or damaged file is a problem line naming the file and the byte where it
// went wrong; what came before stays, and nothing throws.
TEST(MenuPreview, EveryTruncationAndMissingFileIsAProblemNotACrash) {
  const std::string menu = MenuFile();
  size_t whole_items = 0;
  // Every prefix of the menu either decodes, ending on a whole item, or throws a RecordError
  // starting with "at byte ". The items decoded before the throw are kept and never shrink.
  for (size_t cut = 0; cut < menu.size(); ++cut) {
    std::vector<MenuPreviewItem> items;
    try {
      DecodeMenuItems(std::string_view(menu).substr(0, cut), items);
      EXPECT_TRUE(cut == 0 || items.size() > whole_items) << cut;  // ends on a whole item
    } catch (const RecordError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("at byte ", 0), 0u) << e.what();
    }
    EXPECT_GE(items.size(), whole_items) << cut;
    whole_items = items.size();
  }
  const std::string prices = PriceFile();
  for (size_t cut = 1; cut < prices.size(); ++cut) {
    std::map<int32_t, int32_t> got;
    // Lengths that are whole multiples of the record size decode. Any other length throws, after
    // keeping the whole records before it.
    if (cut % kPriceRecordSize == 0) {
      EXPECT_NO_THROW(DecodePrices(std::string_view(prices).substr(0, cut), got));
    } else {
      EXPECT_THROW(DecodePrices(std::string_view(prices).substr(0, cut), got), RecordError);
    }
    EXPECT_EQ(got.size(), std::min<size_t>(cut / kPriceRecordSize, 3)) << cut;
  }
  std::map<int32_t, int32_t> got;
  // An unknown kind byte (7) is rejected, as is a menu item file of the single byte 0x05.
  EXPECT_THROW(DecodePrices(PriceRecord(7, 1, 1), got), RecordError);
  std::vector<MenuPreviewItem> items;
  EXPECT_THROW(DecodeMenuItems(std::string(1, '\x05'), items), RecordError);

  const testing_util::TempFolder folder("menu_preview_faults");
  // Cutting the last three bytes leaves five whole items and one problem line naming the byte
  // where decoding stopped.
  Write(folder.path() / "XMLS" / "menuitems.bin", menu.substr(0, menu.size() - 3));
  Write(folder.path() / "XMLS" / "menu.zip", "not a zip");
  const MenuPreview p = ReadMenuPreview(folder.path());
  EXPECT_EQ(p.items.size(), 5u);
  std::string all;
  for (const std::string& line : p.problems) all += line + "\n";
  for (const char* want : {"XMLS\\menuitems.bin: at byte ", "XMLS\\prices.bin: missing",
                           "XMLS\\kurses.bin: missing", "XMLS\\menu.zip: "}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  }
  // Without a price file, no dish has a price.
  EXPECT_EQ(p.without_price, p.dishes);  // no price file: no dish has a price
  // A folder that does not exist gives no items and throws nothing.
  EXPECT_TRUE(ReadMenuPreview(folder.path() / "nowhere").items.empty());
}

}  // namespace
}  // namespace dinerva
