// What a tablet receives of the menu, read back from the files the server built for the
// tablets: "XMLS\menuitems.bin" (the menu tree), "XMLS\prices.bin" (the virtual table's
// prices), "XMLS\kurses.bin" (the courses) and the menu archive "XMLS\menu.zip". An operator
// checks a menu change here before the waiters see it: dishes without a price, and dishes
// whose picture is not named or not in "Images", are flagged.
//
// Reads files only and never changes one; the files are renamed into place when they are
// built, so a read sees a whole old or a whole new file. Pure functions, safe from any
// thread.
#ifndef DINERVA_MENU_MENU_PREVIEW_H_
#define DINERVA_MENU_MENU_PREVIEW_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dinerva {

struct MenuPreviewItem {
  uint8_t kind = 0;  // kKindGroup, kKindCategory, kKindDish or kKindCombo
  int32_t ident = 0;
  int32_t parent = 0;
  int32_t code = 0;
  std::string title;    // as the file holds it (UTF-8)
  std::string picture;  // dishes and combos: the picture's file name, may be empty
};

struct MenuPreviewCourse {
  int32_t ident = 0;
  int32_t code = 0;
  std::string name;
};

struct MenuPreviewArchiveEntry {
  std::string name;
  uint32_t size = 0;
  bool current = false;  // the same bytes as the file of that name in "XMLS"
};

struct MenuPreview {
  struct Dish {
    MenuPreviewItem item;
    std::optional<int32_t> price;  // from prices.bin; nullopt: the file names none
    bool picture_found = false;    // a file of the picture's name is in "Images"
  };
  std::vector<Dish> items;  // every menu item in file order (the tree in pre-order)
  std::vector<MenuPreviewCourse> courses;
  std::vector<MenuPreviewArchiveEntry> archive;  // empty when there is no archive
  // One line per file that is missing or cannot be read whole ("XMLS\prices.bin: ..."). What
  // came before the fault in a file is kept.
  std::vector<std::string> problems;
  int dishes = 0;  // dishes and combos
  int without_price = 0;
  int without_picture = 0;
};

// Reads the preview from `program_folder`. Never throws: every fault is a line of
// `problems`.
MenuPreview ReadMenuPreview(const std::filesystem::path& program_folder);

// The decoders, for the bytes of one file each. They throw RecordError (menu_records.h)
// naming the byte offset of a record that is cut or malformed; `out` then holds the records
// before it.
void DecodeMenuItems(std::string_view bytes, std::vector<MenuPreviewItem>& out);
void DecodePrices(std::string_view bytes, std::map<int32_t, int32_t>& dish_prices);
void DecodeCourses(std::string_view bytes, std::vector<MenuPreviewCourse>& out);

}  // namespace dinerva

#endif  // DINERVA_MENU_MENU_PREVIEW_H_
