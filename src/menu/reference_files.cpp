/*
 * Converts stored reference replies into the tablets' binary record files for modifiers, modifier
 * schemes, hall plans and courses. The first three go through RunStep: it opens the output file,
 * loads the XML, locates Items with ReferenceItems, lets a body lambda append records, and
 * commits. Courses take their own path through a fixed Velk7QueryResult root and write a single
 * record. Records are built with RecordWriter using the head and child markers. Integer attributes
 * go through IntField, where a missing attribute reads 0 and non-integer text throws XmlError.
 */
#include "menu/reference_files.h"

#include <exception>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/strings.h"
#include "menu/menu_records.h"
#include "menu/tablet_file.h"

namespace dinerva {
namespace {

// The error code is 0, and the message quotes the offending text.
[[noreturn]] void NotANumber(std::string_view text) {
  throw XmlError("\"" + std::string(text) + "\" is not a valid integer value", 0);
}

// An integer field: 0 when the attribute is missing.
int32_t IntField(TXmlNode e, std::string_view name) {
  std::optional<std::string_view> v = e.AttrValue(name);
  if (!v) return 0;
  std::optional<int> n = ParseInt(*v);
  if (!n) NotANumber(*v);
  return *n;
}

// A missing Status passes; otherwise only the exact text "3" does, so Status="2" or " 3" is
// skipped.
bool PassesStatus(TXmlNode e) {
  std::optional<std::string_view> status = e.AttrValue("Status");
  return !status || *status == "3";
}

// Text and other non-element nodes never match, whatever their name.
bool IsNamed(TXmlNode node, std::string_view name) {
  return node.IsElement() && node.Name() == name;
}

// The only child of `e` when it is an element named `name`, otherwise none.
TXmlNode OnlyChildNamed(TXmlNode e, std::string_view name) {
  TXmlNodeList kids = e.Children();
  if (kids.Count() != 1 || !IsNamed(kids.Item(0), name)) return TXmlNode();
  return kids.Item(0);
}

// Root element -> its only child (-> that child's first child when it is Velk7Reference)
// -> must be "Items"; none otherwise.
TXmlNode ReferenceItems(const TXmlDocument& doc) {
  // The root must have exactly one child; any other count gives a null node, and the callers then
  // write no records.
  TXmlNodeList top = doc.RootElement().Children();
  if (top.Count() != 1) return TXmlNode();
  TXmlNode node = top.Item(0);
  // Takes the first child of Velk7Reference whatever its name; it must then be Items.
  if (IsNamed(node, "Velk7Reference")) node = node.Children().Item(0);
  return IsNamed(node, "Items") ? node : TXmlNode();
}

// Runs one conversion step into `bin`: the body reads `xml` and appends whole records.
// Errors of the body are logged and end the file after its last whole record; a failure
// of the output file itself is logged once and leaves the old file in place.
void RunStep(const ConversionContext& ctx, std::string_view step, std::string_view xml,
             std::string_view bin, const std::function<void(TXmlNode, TabletFile&)>& body) {
  try {
    // Opened before the XML is loaded, so a missing or malformed XML is caught below and still
    // commits an empty file.
    TabletFile out(ctx.folders.Resolve(bin));
    try {
      TXmlDocument doc;
      doc.LoadFile(ctx.folders.Resolve(xml));
      TXmlNode items = ReferenceItems(doc);
      // No Items node found: the body is skipped and an empty file is committed.
      if (items) body(items, out);
    } catch (const std::exception& e) {
      // The output itself broke: rethrow past Commit, so the old file stays.
      if (out.failed()) throw;
      ctx.log.WriteLog(std::string(step) + ": Error: " + e.what());
    }
    out.Commit();
  } catch (const std::exception& e) {
    ctx.log.WriteLog(std::string(step) + ": Error: " + e.what());
  }
}

// "genLargeImagePath" as an image name: its file-name part (after the last "\" or ":")
// without the first occurrence of its extension, in UTF-8, cut on a whole character.
std::string ImageName(TXmlNode e) {
  // Cut in UTF-8: "\", ":" and "." are single bytes there too, so the cuts fall on the
  // same characters as in the code page.
  std::string path = e.AttrUtf8("genLargeImagePath", "");
  if (path.empty()) return path;
  // ":" also cuts names such as "C:table.png"; with neither separator, the whole path is used.
  const size_t slash = path.find_last_of("\\:");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    const std::string ext = name.substr(dot);
    // Erases the first occurrence of the last extension: "a.png.png" gives ext ".png", found at
    // index 1, leaving "a.png"; "table.big.png" gives "table.big".
    name.erase(name.find(ext), ext.size());
  }
  return std::string(CutUtf8(name, kHallTextMax));
}

// The RIChildItems children of a hall plan by ItemIdent text (present, not empty, not
// "0"), each list in document order.
using TableDetails = std::unordered_map<std::string_view, std::vector<TXmlNode>>;

// Entries from every RIChildItems list of the hall are merged, and several entries with the same
// ItemIdent are all kept.
TableDetails IndexTableDetails(TXmlNode hall) {
  TableDetails index;
  TXmlNodeList kids = hall.Children();
  for (int i = 0; i < kids.Count(); ++i) {
    TXmlNode list = kids.Item(i);
    if (!IsNamed(list, "RIChildItems")) continue;
    TXmlNodeList entries = list.Children();
    for (int j = 0; j < entries.Count(); ++j) {
      TXmlNode entry = entries.Item(j);
      std::optional<std::string_view> ident = entry.AttrValue("ItemIdent");
      if (ident && !ident->empty() && *ident != "0") index[*ident].push_back(entry);
    }
  }
  return index;
}

// Only Items children with ClassName THallPlanItems whose sole child is Items hold elements. The
// detail index is built once per hall, at the first such list.
void WriteHallElements(const ConversionContext& ctx, TXmlNode hall, TabletFile& out) {
  std::optional<TableDetails> details;
  TXmlNodeList kids = hall.Children();
  for (int i = 0; i < kids.Count(); ++i) {
    TXmlNode list = kids.Item(i);
    // A missing ClassName compares as unequal, so that list is skipped.
    if (!IsNamed(list, "Items") || list.AttrValue("ClassName") != "THallPlanItems") continue;
    TXmlNode inner = OnlyChildNamed(list, "Items");
    if (!inner) continue;
    if (!details) details = IndexTableDetails(hall);
    TXmlNodeList elements = inner.Children();
    for (int j = 0; j < elements.Count(); ++j) {
      TXmlNode element = elements.Item(j);
      RecordWriter head(kHallElementHeadBuffer);
      head.PutByte(kMarkerChild);
      head.PutInt32(IntField(element, "Ident"));
      head.PutInt32(IntField(element, "Left"));
      head.PutInt32(IntField(element, "Top"));
      head.PutText(CutUtf8(element.AttrUtf8("Text", ""), kHallTextMax));
      head.PutInt32(IntField(element, "TouchRange"));
      std::string record = head.bytes();
      std::optional<std::string_view> ident = element.AttrValue("Ident");
      // Matched as text, not as number: Ident "07" does not find ItemIdent "7".
      if (ident && !ident->empty() && *ident != "0") {
        auto it = details->find(*ident);
        if (it != details->end()) {
          // One detail block per matching table entry, in document order, all after the element's
          // head.
          for (TXmlNode table : it->second) {
            RecordWriter detail(kHallDetailBuffer);
            detail.PutInt32(IntField(table, "MaxGuests"));
            detail.PutText(GetUTF8LocalValue(ctx.languages, ctx.log, "genhallComment", table));
            detail.PutText(ImageName(table));
            record += detail.bytes();
          }
        }
      }
      // Appended as one piece: if IntField throws while building an element, none of that
      // element's record is written.
      out.Append(record);
    }
  }
}

}  // namespace

void ConvertModifiersXML(const ConversionContext& ctx, std::string_view client_version) {
  // With version "1", names come only from the attribute genname0419 and child records carry no
  // image path.
  const bool old_layout = client_version == "1";
  auto name = [&](TXmlNode e) {
    return old_layout ? e.AttrText("genname0419", "") : GetLocalValueOrName(ctx.languages, e);
  };
  RunStep(ctx, "ConvertModifiersXML", "XMLs\\modifiers.xml", "XMLs\\modifiers.bin",
          [&](TXmlNode items, TabletFile& out) {
            TXmlNodeList groups = items.Children();
            for (int i = 0; i < groups.Count(); ++i) {
              TXmlNode group = groups.Item(i);
              if (!PassesStatus(group)) continue;
              const int32_t ident = IntField(group, "Ident");
              // A group with a missing or zero Ident is skipped together with all its modifiers.
              if (ident == 0) continue;
              RecordWriter record;
              record.PutByte(kMarkerHead);
              record.PutInt32(ident);
              record.PutInt32(IntField(group, "Code"));
              record.PutInt32(IntField(group, "CommonModifier"));
              record.PutText(name(group));
              out.Append(record.bytes());
              // Modifiers are read only when the group's sole child is RIChildItems.
              TXmlNodeList modifiers = OnlyChildNamed(group, "RIChildItems").Children();
              for (int j = 0; j < modifiers.Count(); ++j) {
                TXmlNode modifier = modifiers.Item(j);
                if (!PassesStatus(modifier)) continue;
                const int32_t item_ident = IntField(modifier, "ItemIdent");
                if (item_ident == 0) continue;
                // The writer is reused for each child, so it is cleared before each one.
                record.Clear();
                record.PutByte(kMarkerChild);
                record.PutInt32(item_ident);
                record.PutInt32(IntField(modifier, "Dish"));
                record.PutInt32(IntField(modifier, "Code"));
                record.PutText(name(modifier));
                if (!old_layout) record.PutText(modifier.AttrText("LargeImagePath", ""));
                out.Append(record.bytes());
              }
            }
          });
}

void ConvertModischemesXML(const ConversionContext& ctx) {
  RunStep(ctx, "ConvertModischemesXML", "XMLs\\modischemes.xml", "XMLs\\modischemes.bin",
          [&](TXmlNode items, TabletFile& out) {
            TXmlNodeList schemes = items.Children();
            for (int i = 0; i < schemes.Count(); ++i) {
              TXmlNode scheme = schemes.Item(i);
              if (!PassesStatus(scheme)) continue;
              const int32_t ident = IntField(scheme, "Ident");
              if (ident == 0) continue;
              RecordWriter record;
              record.PutByte(kMarkerHead);
              record.PutInt32(ident);
              out.Append(record.bytes());
              // Scheme lines have no Status filter, unlike the schemes themselves.
              TXmlNodeList lines = OnlyChildNamed(scheme, "RIChildItems").Children();
              for (int j = 0; j < lines.Count(); ++j) {
                TXmlNode line = lines.Item(j);
                const int32_t group = IntField(line, "ModiGroup");
                if (group == 0) continue;
                record.Clear();
                record.PutByte(kMarkerChild);
                record.PutInt32(group);
                record.PutInt32(IntField(line, "SortNum"));
                record.PutInt32(IntField(line, "DownLimit"));
                record.PutInt32(IntField(line, "UpLimit"));
                out.Append(record.bytes());
              }
            }
          });
}

void ConvertHallPlansXML(const ConversionContext& ctx, std::string_view hall_codes) {
  // An empty code list still commits an empty hallplans.bin, so tablets get no halls rather than a
  // stale plan.
  if (hall_codes.empty()) {
    ctx.log.WriteLog("ConvertHallPlansXML: hall_codes is empty, no hall plan is written");
    try {
      TabletFile(ctx.folders.Resolve("XMLs\\hallplans.bin")).Commit();
    } catch (const std::exception& e) {
      ctx.log.WriteLog(std::string("ConvertHallPlansXML: Error: ") + e.what());
    }
    return;
  }
  const std::vector<std::string> codes = SplitAt(hall_codes, ',');
  RunStep(ctx, "ConvertHallPlansXML", "XMLs\\hallplans.xml", "XMLs\\hallplans.bin",
          [&](TXmlNode items, TabletFile& out) {
            TXmlNodeList halls = items.Children();
            // The outer loop over codes makes records follow the setting's order, not the
            // document's: "2,1" writes hall 2 first, and a code listed twice writes its hall
            // twice.
            for (const std::string& code : codes) {
              for (int i = 0; i < halls.Count(); ++i) {
                TXmlNode hall = halls.Item(i);
                // Code is compared as text, so "01" does not match a hall with Code "1".
                if (!IsNamed(hall, "Item") || hall.AttrValue("Code") != code) continue;
                const int32_t ident = IntField(hall, "Ident");
                if (ident == 0) continue;
                RecordWriter record;
                record.PutByte(kMarkerHead);
                record.PutInt32(ident);
                record.PutInt32(IntField(hall, "Code"));
                record.PutText(GetUTF8LocalValue(ctx.languages, ctx.log, "genname", hall));
                out.Append(record.bytes());
                WriteHallElements(ctx, hall, out);
              }
            }
          });
}

void ConvertHallPlansXML(const ConversionContext& ctx, const Settings& settings) {
  ConvertHallPlansXML(ctx, settings.HallCodes());
}

void ConvertKursesXML(const ConversionContext& ctx, std::string_view course_code) {
  const char* kStep = "ConvertKursesXML: Error: ";
  try {
    TXmlDocument doc;
    doc.LoadFile(ctx.folders.Resolve("XMLS\\kurses.xml"));
    TXmlNode items =
        FindChild(doc, "Velk7QueryResult").FindChild("Velk7Reference").FindChild("Items");
    TXmlNodeList courses = items.Children();
    // No courses: returns before opening the output, so the old kurses.bin stays.
    if (courses.Count() == 0) return;
    TabletFile out(ctx.folders.Resolve("XMLs\\kurses.bin"));
    try {
      // A single record: one head marker followed by Ident, Code and name for each course written,
      // with no count.
      RecordWriter record(kCourseRecordBuffer);
      record.PutByte(kMarkerHead);
      auto put_course = [&](TXmlNode course) {
        record.PutInt32(IntField(course, "Ident"));
        record.PutInt32(IntField(course, "Code"));
        record.PutText(GetUTF8LocalValue(ctx.languages, ctx.log, "genname", course));
      };
      TXmlNode default_course;
      bool any = false;
      for (int i = 0; i < courses.Count(); ++i) {
        TXmlNode course = courses.Item(i);
        // Parsed for each course: a non-integer code throws on the first one. That exception is
        // caught below, and an empty file is committed.
        std::optional<int> wanted = ParseInt(course_code);
        if (!wanted) NotANumber(course_code);
        // When several courses match, the last one wins as the default.
        if (course.AttrInt("Code", 0) == *wanted) default_course = course;
        // A course is offered only when both genforClient and Manually are exactly "1".
        if (course.AttrValue("genforClient") == "1" && course.AttrValue("Manually") == "1") {
          put_course(course);
          any = true;
        }
      }
      // No course was offered, so the default course is written alone. If there is no default, the
      // error is logged and the file is committed empty.
      if (!any) {
        if (!default_course) {
          throw XmlError("no course is offered and there is no default course with Code " +
                             std::string(course_code),
                         0);
        }
        put_course(default_course);
      }
      out.Append(record.bytes());
    } catch (const std::exception& e) {
      if (out.failed()) throw;
      ctx.log.WriteLog(kStep + std::string(e.what()));
    }
    out.Commit();
  } catch (const std::exception& e) {
    ctx.log.WriteLog(kStep + std::string(e.what()));
  }
}

void ConvertKursesXML(const ConversionContext& ctx, const ServiceSettings& service) {
  ConvertKursesXML(ctx, service.CourseCode);
}

}  // namespace dinerva
