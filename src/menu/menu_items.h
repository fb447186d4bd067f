// The menu file "XMLs\menuitems.bin": the tablet's menu tree (groups, their categories,
// the categories' dishes and combos), joined from the stored selector groups (the tree)
// and the stored menu items (each dish's details), flattened in pre-order. Layout in
// menu_records.h. See menu_conversion.h for what all conversions share.
#ifndef DINERVA_MENU_MENU_ITEMS_H_
#define DINERVA_MENU_MENU_ITEMS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/xml_document.h"
#include "core/settings.h"
#include "menu/menu_conversion.h"
#include "menu/node_index.h"

namespace dinerva {

// Most recommendations kept per dish; further ones are ignored.
inline constexpr size_t kMaxRecommended = 100;
// Bytes kept of Code, TotalWeight and Weight.
inline constexpr size_t kShortTextMax = 255;

// One node of the menu tree.
struct TVelk7FoodItem {
  int32_t Ident = 0;           // ObjectSifr of the node's entry in its parent's list
  std::string Code;            // at most kShortTextMax bytes
  std::string Title;           // multi-language "genname"
  int32_t ParentIdent = 0;     // ItemIdent of the selector entry that lists the node
  char Kind = 'G';             // 'G' group, 'T' category, 'F' dish, 'C' combo
  bool Included = false;       // whether the node goes into the file
  std::string ShortComment;    // multi-language "genshortComment"
  std::string LongComment;     // multi-language "genlongComment"
  std::string TotalWeight;     // multi-language "genTotalWeight", cut to kShortTextMax
  std::string Weight;          // multi-language "genWeight", cut to kShortTextMax
  std::string LargeImagePath;  // as stored
  int32_t ModiScheme = 0;      // 0 = none
  int32_t Reserved = 0;
  std::vector<int32_t> Recommended;  // at most kMaxRecommended identifiers
};

// The output of LoadMenuTree: the nodes written, in file order (the tree in pre-order).
using TVelk7FoodList = std::vector<TVelk7FoodItem>;

// Fills dish `d` from its menu item, found by Ident in `menu_items` (the children of
// Velk7QueryResult/Velk7Reference/Items of "menuitems.xml"). No item, or SaleObjectType 1:
// d stays excluded. SaleObjectType 2 makes it a combo. An error is logged as
// "SetDishParameters: Error: <message>"; d keeps what was set before it.
void SetDishParameters(TVelk7FoodItem& d, const IdentIndex& menu_items,
                       const ConversionContext& ctx);

// Builds the output list from "XMLs\menuselectorgroups.xml" and "XMLs\menuitems.xml".
// Returns the included groups, categories and dishes/combos in pre-order; an empty list
// when the default selector has no entry; nullopt when the tree is not built (the default
// selector's first child has no children, or an error, logged as
// "LoadMenuTree: Error: <message>": a file missing or malformed, a missing element on the
// path, a selector entry without children).
std::optional<TVelk7FoodList> LoadMenuTree(const ConversionContext& ctx);

// The bytes of one item of menuitems.bin (head, details for dishes and combos, count and
// recommendations). Throws RecordError when a part does not fit its buffer and
// RecordError for a Code that is not a decimal integer.
std::string EncodeMenuItem(const TVelk7FoodItem& item);

// LargeImagePath as written: double quotation marks removed from both ends, then one
// final ";".
std::string CleanImagePath(std::string_view path);

// Writes "XMLs\menuitems.bin" from the tree. When `detailed_log` (the setting VelkConnect
// is exactly "125") each item adds its lines to the log. A tree that is not built gives an
// empty file; an item that cannot be encoded ends the file after the previous item
// ("ConvertMenuItemsXML2: Error: <message>"). Never throws.
void ConvertMenuItemsXML2(const ConversionContext& ctx, bool detailed_log);
// The same with detailed_log read from `settings` on use.
void ConvertMenuItemsXML2(const ConversionContext& ctx, const Settings& settings);

}  // namespace dinerva

#endif  // DINERVA_MENU_MENU_ITEMS_H_
