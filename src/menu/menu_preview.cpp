/*
 * Reads back the tablet files menuitems.bin, prices.bin and kurses.bin from the "XMLS" folder,
 * plus the menu.zip archive, and joins them into one MenuPreview. Each file goes through
 * ReadXmlsFile and then its own decoder. A fault in one file becomes a line of problems and does
 * not stop the others, and records decoded before the fault are kept. Menu items are then paired
 * with their dish price by ident and with a picture check under "Images". Each archive entry is
 * compared byte for byte with the loose "XMLS" file of the same name.
 */
#include "menu/menu_preview.h"

#include <exception>
#include <system_error>

#include "common/file_util.h"
#include "common/zip_writer.h"
#include "menu/menu_records.h"
#include "menu/prices.h"

namespace dinerva {
namespace fs = std::filesystem;
namespace {

// More than any menu holds; a count beyond it is a damaged file, not a list to allocate.
constexpr int32_t kMaxRecommended = 100;

// Every decoder error starts with "at byte N: ", where N is the first byte of the record.
// DecodeMenuItems relies on this prefix to tell its own errors from the reader's.
[[noreturn]] void Malformed(size_t at, const std::string& what) {
  throw RecordError("at byte " + std::to_string(at) + ": " + what);
}

// The whole file, or nullopt with a line in `problems`.
std::optional<std::string> ReadXmlsFile(const fs::path& folder, std::string_view name,
                                        std::vector<std::string>& problems) {
  // The label is both the path resolved below the folder and the prefix of the problem line. An
  // exception from resolving or reading becomes a problem line as well.
  const std::string label = "XMLS\\" + std::string(name);
  try {
    const fs::path path = ResolveBelow(folder, label);
    std::optional<std::string> bytes = ReadWholeFile(path);
    if (!bytes) problems.push_back(label + ": missing or unreadable");
    return bytes;
  } catch (const std::exception& e) {
    problems.push_back(label + ": " + e.what());
    return std::nullopt;
  }
}

bool PictureInImages(const fs::path& folder, const std::string& picture) {
  // An empty name counts as not found, so a dish with no named picture is counted in
  // without_picture. The error_code overload turns filesystem errors into false.
  if (picture.empty()) return false;
  try {
    std::error_code ec;
    return fs::is_regular_file(ResolveBelow(folder, "Images\\" + picture), ec);
  } catch (const std::exception&) {
    return false;  // a name that leaves "Images" names no picture of it
  }
}

}  // namespace

void DecodeMenuItems(std::string_view bytes, std::vector<MenuPreviewItem>& out) {
  RecordReader r(bytes);
  while (!r.AtEnd()) {
    // Taken before anything is read, so every error names the record's first byte, not the byte
    // where reading failed.
    const size_t at = r.position();
    try {
      if (r.GetByte() != kMarkerHead) Malformed(at, "no item marker");
      MenuPreviewItem item;
      item.kind = r.GetByte();
      // The kind byte is unsigned, so only 0 to 3 pass.
      if (item.kind > kKindCombo) Malformed(at, "unknown kind " + std::to_string(item.kind));
      item.ident = r.GetInt32();
      item.parent = r.GetInt32();
      item.code = r.GetInt32();
      item.title = r.GetText();
      r.GetText();  // short comment
      // Only dishes and combos carry the details part, and the picture is its last text.
      if (item.kind == kKindDish || item.kind == kKindCombo) {
        r.GetInt32();  // modifier scheme
        r.GetInt32();  // reserved
        r.GetText();   // long comment
        r.GetText();   // total weight
        r.GetText();   // weight
        item.picture = r.GetText();
      }
      const int32_t recommended = r.GetInt32();
      // The count is checked before any identifier is read. A damaged count is reported as such
      // instead of being read as a long run of identifiers.
      if (recommended < 0 || recommended > kMaxRecommended) {
        Malformed(at, "recommended count " + std::to_string(recommended));
      }
      for (int32_t i = 0; i < recommended; ++i) r.GetInt32();
      out.push_back(std::move(item));
    } catch (const RecordError& e) {
      const std::string what = e.what();
      // An error already starting "at byte " came from Malformed and is passed on unchanged.
      // Reader errors ("record cut short...", "text at byte...") are wrapped with the record's
      // offset. The half-read item is never pushed.
      if (what.starts_with("at byte ")) throw;
      Malformed(at, "item cut short (" + what + ")");
    }
  }
}

void DecodePrices(std::string_view bytes, std::map<int32_t, int32_t>& dish_prices) {
  RecordReader r(bytes);
  while (!r.AtEnd()) {
    const size_t at = r.position();
    // Price records have a fixed size, so a short tail is found before any field is read.
    if (bytes.size() - at < kPriceRecordSize) Malformed(at, "price record cut short");
    const uint8_t kind = r.GetByte();
    const int32_t ident = r.GetInt32();
    const int32_t price = r.GetInt32();
    if (kind == kPriceKindDish) {
      dish_prices.emplace(ident, price);  // the first price of a dish is the one tablets use
    } else if (kind != kPriceKindModifier) {
      Malformed(at, "unknown price kind " + std::to_string(kind));
    }
  }
}

void DecodeCourses(std::string_view bytes, std::vector<MenuPreviewCourse>& out) {
  // An empty file means no courses, not an error. Otherwise it is one marker byte followed by
  // ident, code, name triples up to the end.
  if (bytes.empty()) return;
  RecordReader r(bytes);
  if (r.GetByte() != kMarkerHead) Malformed(0, "no course record marker");
  while (!r.AtEnd()) {
    const size_t at = r.position();
    try {
      MenuPreviewCourse c;
      c.ident = r.GetInt32();
      c.code = r.GetInt32();
      c.name = r.GetText();
      out.push_back(std::move(c));
    } catch (const RecordError& e) {
      Malformed(at, std::string("course cut short (") + e.what() + ")");
    }
  }
}

MenuPreview ReadMenuPreview(const fs::path& program_folder) {
  MenuPreview p;
  std::vector<MenuPreviewItem> items;
  if (auto bytes = ReadXmlsFile(program_folder, "menuitems.bin", p.problems)) {
    try {
      DecodeMenuItems(*bytes, items);
    } catch (const RecordError& e) {
      p.problems.push_back(std::string("XMLS\\menuitems.bin: ") + e.what());
    }
  }
  std::map<int32_t, int32_t> prices;
  if (auto bytes = ReadXmlsFile(program_folder, "prices.bin", p.problems)) {
    try {
      DecodePrices(*bytes, prices);
    } catch (const RecordError& e) {
      p.problems.push_back(std::string("XMLS\\prices.bin: ") + e.what());
    }
  }
  if (auto bytes = ReadXmlsFile(program_folder, "kurses.bin", p.problems)) {
    try {
      DecodeCourses(*bytes, p.courses);
    } catch (const RecordError& e) {
      p.problems.push_back(std::string("XMLS\\kurses.bin: ") + e.what());
    }
  }
  // Groups and categories pass through with no price and picture_found false; only dishes and
  // combos are counted.
  for (MenuPreviewItem& item : items) {
    MenuPreview::Dish d;
    const bool dish = item.kind == kKindDish || item.kind == kKindCombo;
    if (dish) {
      ++p.dishes;
      if (auto it = prices.find(item.ident); it != prices.end()) d.price = it->second;
      d.picture_found = PictureInImages(program_folder, item.picture);
      // A price of 0 is still a price; only a dish with no price record is counted here.
      if (!d.price) ++p.without_price;
      if (!d.picture_found) ++p.without_picture;
    }
    d.item = std::move(item);
    p.items.push_back(std::move(d));
  }
  // The archive is optional (ArchiveImages may be off); when it is there it must be whole.
  std::error_code ec;
  // If resolving fails, the path stays empty and the existence check below skips the archive.
  fs::path archive_path;
  try {
    archive_path = ResolveBelow(program_folder, "XMLS\\menu.zip");
  } catch (const std::exception& e) {
    p.problems.push_back(std::string("XMLS\\menu.zip: ") + e.what());
  }
  // An error while checking existence is treated as no archive, so archive stays empty.
  if (!archive_path.empty() && fs::exists(archive_path, ec)) {
    try {
      const std::optional<std::string> zip = ReadWholeFile(archive_path);
      if (!zip) throw ZipError("unreadable");
      for (const ZipReadEntry& e : ReadZipArchive(*zip)) {
        MenuPreviewArchiveEntry a;
        a.name = e.name;
        a.size = static_cast<uint32_t>(e.content.size());
        std::vector<std::string> ignored;
        // Problems from reading the loose file go to a discarded list. A missing or unreadable
        // loose file only makes current false.
        const std::optional<std::string> loose = ReadXmlsFile(program_folder, e.name, ignored);
        a.current = loose && *loose == e.content;
        p.archive.push_back(std::move(a));
      }
    } catch (const std::exception& e) {
      // Entries listed before the fault stay in archive.
      p.problems.push_back(std::string("XMLS\\menu.zip: ") + e.what());
    }
  }
  return p;
}

}  // namespace dinerva
