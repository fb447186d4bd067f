/*
 * Turns the stored selector groups and menu items into the menu tree file. LoadMenuTree walks the
 * default selector's groups, their categories and their dishes into one flat pre-order list.
 * SetDishParameters fills each dish from its menu item and decides whether it is kept.
 * EncodeMenuItem turns each node into a record. ConvertMenuItemsXML2 appends those records to a
 * TabletFile and commits it even when the tree could not be loaded, so the file is then committed
 * without records.
 */
#include "menu/menu_items.h"

#include <exception>

#include "common/strings.h"
#include "menu/menu_records.h"
#include "menu/tablet_file.h"

namespace dinerva {
namespace {

// The child `name` of `node`; a missing element on a required path ends the step.
TXmlNode RequireChild(TXmlNode node, std::string_view name) {
  TXmlNode child = node.FindChild(name);
  if (!child) throw XmlError("element \"" + std::string(name) + "\" not found", 0);
  return child;
}

// The first child of a selector entry; an entry without children ends the build with the
// reader's index error.
TXmlNode FirstChild(TXmlNode entry) { return entry.Children().Item(0); }

// Every letter other than G, T and F maps to the combo code, including 'C' set by
// SetDishParameters.
uint8_t KindCode(char kind) {
  switch (kind) {
    case 'G':
      return kKindGroup;
    case 'T':
      return kKindCategory;
    case 'F':
      return kKindDish;
    default:
      return kKindCombo;
  }
}

int32_t CodeNumber(std::string_view code) {
  // An empty Code encodes as 0. A non-numeric one such as "12a" throws RecordError, which stops
  // ConvertMenuItemsXML2's record loop with the earlier records kept.
  if (code.empty()) return 0;
  std::optional<int> n = ParseInt(code);
  if (!n) throw RecordError("\"" + std::string(code) + "\" is not a valid integer value");
  return *n;
}

// The texts and Code that groups and categories take from their selector entry.
void FillFromEntry(TVelk7FoodItem& item, TXmlNode entry, const ConversionContext& ctx) {
  item.Title = GetUTF8LocalValue(ctx.languages, ctx.log, "genname", entry);
  item.ShortComment = GetUTF8LocalValue(ctx.languages, ctx.log, "genshortComment", entry);
  item.LongComment = GetUTF8LocalValue(ctx.languages, ctx.log, "genlongComment", entry);
  // Code is cut to kShortTextMax bytes, as it is for dishes.
  item.Code = std::string(CutBytes(entry.AttrText("Code", ""), kShortTextMax));
}

TVelk7FoodItem NewItem(TXmlNode listed, int32_t parent, char kind) {
  TVelk7FoodItem item;
  // A listed entry without ObjectSifr gets Ident 0.
  item.Ident = listed.AttrInt("ObjectSifr", 0);
  item.ParentIdent = parent;
  item.Kind = kind;
  return item;
}

}  // namespace

// Strips all quotes from both ends, then one trailing semicolon. For example, ""pic.jpg;"" becomes
// pic.jpg, while "pic.jpg"; becomes pic.jpg" because the semicolon blocks the end quote from being
// stripped.
std::string CleanImagePath(std::string_view path) {
  size_t begin = 0;
  size_t end = path.size();
  while (begin < end && path[begin] == '"') ++begin;
  while (end > begin && path[end - 1] == '"') --end;
  if (end > begin && path[end - 1] == ';') --end;
  return std::string(path.substr(begin, end - begin));
}

void SetDishParameters(TVelk7FoodItem& d, const IdentIndex& menu_items,
                       const ConversionContext& ctx) {
  TXmlNode item = FindNodeByIdent(menu_items, d.Ident, ctx.log);
  // Without a menu item, the function returns without setting Included, so LoadMenuTree does not
  // add the dish.
  if (!item) return;
  try {
    const int type = item.AttrInt("SaleObjectType", 0);
    // SaleObjectType 1 leaves the dish out. Type 2 turns it into a combo 'C'. Any other value,
    // including a missing one, keeps it as a dish 'F'.
    if (type == 1) return;
    if (type == 2) d.Kind = 'C';
    // Included is set before the remaining fields are read. An exception further down therefore
    // keeps the dish with whatever fields were filled so far.
    d.Included = true;
    const LanguageList& langs = ctx.languages;
    d.Title = GetUTF8LocalValue(langs, ctx.log, "genname", item);
    d.Code = std::string(CutBytes(item.AttrText("Code", ""), kShortTextMax));
    d.ShortComment = GetUTF8LocalValue(langs, ctx.log, "genshortComment", item);
    d.LongComment = GetUTF8LocalValue(langs, ctx.log, "genlongComment", item);
    // The cut applies to the whole joined multi-language string, so with several languages it can
    // end inside a piece.
    d.TotalWeight = std::string(
        CutBytes(GetUTF8LocalValue(langs, ctx.log, "genTotalWeight", item), kShortTextMax));
    d.Weight =
        std::string(CutBytes(GetUTF8LocalValue(langs, ctx.log, "genWeight", item), kShortTextMax));
    d.LargeImagePath = item.AttrText("LargeImagePath", "");
    // The scheme stays 0 when the attribute is missing or 0.
    d.ModiScheme = 0;
    if (item.AttrValue("ModiScheme")) {
      const int scheme = item.AttrInt("ModiScheme", 0);
      if (scheme != 0) d.ModiScheme = scheme;
    }
    TXmlNodeList kids = item.Children();
    // Gathers at most kMaxRecommended idents across every RecommendedMenuItems child. A list
    // counts only when its sole child is an Items element. Item entries with Ident 0 or no Ident
    // are skipped.
    for (int i = 0; i < kids.Count() && d.Recommended.size() < kMaxRecommended; ++i) {
      TXmlNode list = kids.Item(i);
      if (!list.IsElement() || list.Name() != "RecommendedMenuItems") continue;
      TXmlNodeList inner = list.Children();
      if (inner.Count() != 1 || !inner.Item(0).IsElement() || inner.Item(0).Name() != "Items") {
        continue;
      }
      TXmlNodeList recs = inner.Item(0).Children();
      for (int j = 0; j < recs.Count() && d.Recommended.size() < kMaxRecommended; ++j) {
        TXmlNode rec = recs.Item(j);
        if (!rec.IsElement() || rec.Name() != "Item") continue;
        const int ident = rec.AttrInt("Ident", 0);
        if (ident != 0) d.Recommended.push_back(ident);
      }
    }
  } catch (const std::exception& e) {
    ctx.log.WriteLog(std::string("SetDishParameters: Error: ") + e.what());
  }
}

std::optional<TVelk7FoodList> LoadMenuTree(const ConversionContext& ctx) {
  try {
    TXmlDocument selectors;
    selectors.LoadFile(ctx.folders.Resolve("XMLs\\menuselectorgroups.xml"));
    TXmlDocument items;
    items.LoadFile(ctx.folders.Resolve("XMLs\\menuitems.xml"));

    // Any missing element on this path throws. The outer handler logs it under LoadMenuTree and
    // returns nullopt.
    TXmlNode reference = RequireChild(
        RequireChild(RequireChild(FindChild(selectors, "Velk7QueryResult"), "Velk7Reference"),
                     "Items"),
        "Item");
    const int32_t default_selector = reference.AttrInt("DefaultSelector", 0);
    const IdentIndex entries(reference.FindChild("RIChildItems"), "Ident");
    // The menu items file without Velk7QueryResult\Velk7Reference\Items drops every dish;
    // that is said once for the run instead of once per dish, or not at all.
    std::string missing;
    TXmlNode items_list = items.Document();
    // Only the first missing element name is kept for the message.
    for (const char* name : {"Velk7QueryResult", "Velk7Reference", "Items"}) {
      items_list = items_list.FindChild(name);
      if (!items_list && missing.empty()) {
        missing = std::string("element \"") + name + "\" not found in XMLs\\menuitems.xml";
      }
    }
    bool missing_reported = false;
    const IdentIndex menu_items(items_list, "Ident");
    auto entry_of = [&](int32_t ident) { return FindNodeByIdent(entries, ident, ctx.log); };
    // Both counts serve only to size the reserve below.
    const size_t selector_count =
        static_cast<size_t>(reference.FindChild("RIChildItems").Children().Count());
    const size_t item_count = static_cast<size_t>(FindChild(items, "Velk7QueryResult")
                                                      .FindChild("Velk7Reference")
                                                      .FindChild("Items")
                                                      .Children()
                                                      .Count());

    // Groups: the children of the default selector's first child.
    TVelk7FoodList out;
    TXmlNode root = entry_of(default_selector);
    // A missing default selector entry gives an empty list, while a selector without groups gives
    // nullopt. Either way no records are written.
    if (!root) return out;
    const int32_t root_parent = root.AttrInt("ItemIdent", 0);
    TXmlNodeList listed_groups = FirstChild(root).Children();
    if (listed_groups.Count() == 0) return std::nullopt;
    std::vector<int32_t> group_idents;
    group_idents.reserve(static_cast<size_t>(listed_groups.Count()));
    for (int i = 0; i < listed_groups.Count(); ++i) {
      group_idents.push_back(listed_groups.Item(i).AttrInt("ObjectSifr", 0));
    }

    // The tree is built straight into its pre-order, and a node that turns out not to be
    // written is dropped as soon as that is known: a category without dish entries at
    // once, an excluded dish before it is added, a group without an included dish or
    // combo together with its categories. An upper bound of the node count is reserved;
    // pages that are never used cost no memory.
    out.reserve(static_cast<size_t>(listed_groups.Count()) + selector_count + item_count);
    for (int32_t group_ident : group_idents) {
      // group_at lets the whole subtree be removed with one resize. It also lets the group be
      // reached by index after later pushes may have reallocated out and invalidated the reference
      // `group`.
      const size_t group_at = out.size();
      TVelk7FoodItem& group = out.emplace_back();
      group.Ident = group_ident;
      group.ParentIdent = root_parent;
      group.Kind = 'G';
      TXmlNode entry = entry_of(group_ident);
      if (!entry) {
        out.pop_back();
        continue;
      }
      FillFromEntry(group, entry, ctx);
      // Categories take their parent from the group entry's ItemIdent, not from the group's Ident.
      const int32_t parent = entry.AttrInt("ItemIdent", 0);
      TXmlNodeList listed = FirstChild(entry).Children();
      bool any_dish = false;
      for (int i = 0; i < listed.Count(); ++i) {
        TVelk7FoodItem& category = out.emplace_back(NewItem(listed.Item(i), parent, 'T'));
        TXmlNode category_entry = entry_of(category.Ident);
        if (!category_entry) {
          out.pop_back();
          continue;
        }
        FillFromEntry(category, category_entry, ctx);
        const int32_t dish_parent = category_entry.AttrInt("ItemIdent", 0);
        TXmlNodeList dishes = FirstChild(category_entry).Children();
        // A category without dish entries is dropped before any of its dishes are looked at.
        if (dishes.Count() == 0) {
          out.pop_back();
          continue;
        }
        // A category stays marked even if all its dishes are then excluded. For example, with
        // category A whose dishes are all excluded and category B with one kept dish, A is written
        // with no dishes after it.
        category.Included = true;
        for (int j = 0; j < dishes.Count(); ++j) {
          TVelk7FoodItem dish = NewItem(dishes.Item(j), dish_parent, 'F');
          // The missing-items message is logged once per run, before the first dish lookup, under
          // the SetDishParameters prefix.
          if (!missing.empty() && !missing_reported) {
            ctx.log.WriteLog("SetDishParameters: Error: " + missing);
            missing_reported = true;
          }
          SetDishParameters(dish, menu_items, ctx);
          if (!dish.Included) continue;
          any_dish = true;
          out.push_back(std::move(dish));
        }
      }
      if (any_dish) {
        out[group_at].Included = true;
      } else {
        // Drops the group together with every category and dish pushed after it.
        out.resize(group_at);
      }
    }
    return out;
  } catch (const std::exception& e) {
    ctx.log.WriteLog(std::string("LoadMenuTree: Error: ") + e.what());
    return std::nullopt;
  }
}

// Record layout: the marker, kind code, ident, parent ident, code number, title and short comment;
// then a detail block for dishes and combos only; then the count of recommended idents followed by
// each ident.
std::string EncodeMenuItem(const TVelk7FoodItem& item) {
  RecordWriter head;
  head.PutByte(kMarkerHead);
  head.PutByte(KindCode(item.Kind));
  head.PutInt32(item.Ident);
  head.PutInt32(item.ParentIdent);
  head.PutInt32(CodeNumber(item.Code));
  head.PutText(item.Title);
  head.PutText(item.ShortComment);
  std::string out = head.bytes();
  if (item.Kind == 'F' || item.Kind == 'C') {
    RecordWriter details;
    details.PutInt32(item.ModiScheme);
    details.PutInt32(item.Reserved);
    details.PutText(item.LongComment);
    details.PutText(item.TotalWeight);
    details.PutText(item.Weight);
    // Only the record gets the cleaned image path; the detailed log shows the path as stored.
    details.PutText(CleanImagePath(item.LargeImagePath));
    out += details.bytes();
  }
  // The count is always written, even when it is 0.
  out += EncodeInt32(static_cast<int32_t>(item.Recommended.size()));
  for (int32_t ident : item.Recommended) out += EncodeInt32(ident);
  return out;
}

void ConvertMenuItemsXML2(const ConversionContext& ctx, bool detailed_log) {
  try {
    std::optional<TVelk7FoodList> list = LoadMenuTree(ctx);
    // The output is created before the list is checked, so a failed load still commits a file.
    TabletFile out(ctx.folders.Resolve("XMLs\\menuitems.bin"));
    if (list) {
      try {
        for (const TVelk7FoodItem& item : *list) {
          out.Append(EncodeMenuItem(item));
          if (!detailed_log) continue;
          ctx.log.WriteLog(
              "3. Item: name: " + item.Title + " | ident: " + std::to_string(item.Ident) +
              " | parentIdent: " + std::to_string(item.ParentIdent) + " | dish: " + item.Kind);
          if (item.Kind == 'F' || item.Kind == 'C') {
            ctx.log.WriteLog(" 3.1. ModiScheme: " + std::to_string(item.ModiScheme) +
                             " | longComment: " + item.LongComment + " | Weight2: " + item.Weight +
                             " | LargeImagePath: " + item.LargeImagePath);
          }
          for (int32_t ident : item.Recommended) {
            ctx.log.WriteLog("  3.2. recomended: " + std::to_string(ident));
          }
        }
      } catch (const RecordError& e) {
        ctx.log.WriteLog(std::string("ConvertMenuItemsXML2: Error: ") + e.what());
      }
    }
    out.Commit();
  } catch (const std::exception& e) {
    ctx.log.WriteLog(std::string("ConvertMenuItemsXML2: Error: ") + e.what());
  }
}

void ConvertMenuItemsXML2(const ConversionContext& ctx, const Settings& settings) {
  // Detailed logging is on only when VelkConnect is exactly "125".
  ConvertMenuItemsXML2(ctx, settings.VelkConnect() == "125");
}

}  // namespace dinerva
