/*
 * Builds the status page's JSON documents from plain inputs: the tablet grid, the dependency list,
 * the whole status document and the menu preview. Every text value passes through DisplayText,
 * which keeps valid UTF-8 and converts anything else from windows-1251. GridJson and
 * OperationFigures feed StatusJson, and DumpJson turns any finished document into text without
 * throwing on bad bytes.
 */
#include "ui/status_json.h"

#include <cstdio>

#include "common/codepage.h"
#include "common/socket.h"
#include "menu/menu_records.h"

namespace dinerva {
namespace {

using nlohmann::json;

// Checks UTF-8 by hand: a lead byte below 0x80 is one byte, and 110xxxxx, 1110xxxx and 11110xxx
// start sequences of 2, 3 and 4 bytes; any other lead (a stray continuation byte, or 0xF8 and up)
// fails at once.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The n continuation bytes sit at i+1..i+n, so i+n must be a valid index: a 4-byte lead at i =
    // size-4 gives i+n = size-1 and passes, while the same lead at i = size-3 fails.
    if (i + n >= s.size()) return false;  // cut short
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by n. Example: C0 80 decodes to 0, below kMin[1] = 0x80, so it fails as
    // overlong; ED A0 80 decodes to 0xD800 and fails as a surrogate.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Each field is printed with at least two digits, e.g. 9:05:03 becomes "09:05:03".
std::string TimeOfDay(const DateTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

// Only types 1 and 2 have labels; any other type gives an empty Type cell rather than a number.
std::string DevTypeLabel(uint8_t type) {
  switch (type) {
    case 1:
      return "iPad";
    case 2:
      return "iPod-iPhone";
    default:
      return "";
  }
}

// One member per outcome name holds its count, and "total" holds their sum. mean_ms divides summed
// seconds by the latency count: 0.5 s over 4 calls gives 125 ms, and no calls gives 0 instead of a
// division by zero.
json OperationFigures(const Metrics::OperationStats& s) {
  json o;
  uint64_t total = 0;
  for (size_t i = 0; i < kOutcomeNames.size(); ++i) {
    o[std::string(kOutcomeNames[i])] = s.outcomes[i];
    total += s.outcomes[i];
  }
  o["total"] = total;
  o["mean_ms"] = s.latency.count == 0
                     ? 0.0
                     : s.latency.sum_seconds * 1000.0 / static_cast<double>(s.latency.count);
  return o;
}

}  // namespace

std::string StatusCaption(std::string_view file_version, const std::filesystem::path& folder) {
  std::string dir = folder.string();
  // An empty folder becomes "/", and "/opt/app" becomes "/opt/app/", so the caption always shows a
  // trailing separator.
  if (dir.empty() || dir.back() != '/') dir += '/';
  return "Dinerva - ver. " + std::string(file_version) + " [ " + dir + " ]";
}

bool ShowsReloadMenu(std::string_view velk_connect) {
  // A plain substring test: the digits may sit anywhere in the text.
  return velk_connect.find("124") != std::string_view::npos;
}

std::string DisplayText(std::string_view s) {
  // Pure ASCII is valid UTF-8 and passes unchanged; only text with a malformed byte sequence is
  // converted.
  return IsValidUtf8(s) ? std::string(s) : Cp1251ToUtf8(s);
}

json GridJson(const std::vector<TConnection>& entries, std::chrono::steady_clock::time_point now) {
  json grid;
  grid["header"] = json::array();
  for (const char* h : kGridHeader) grid["header"].push_back(h);
  json rows = json::array();
  if (entries.empty()) {
    rows.push_back({{"cells", json::array({"", "", "", "", "", "", ""})}});
  }
  // Row numbers start at 1 and follow the order of the entries as given.
  int number = 0;
  for (const TConnection& c : entries) {
    json cells = json::array();
    cells.push_back(std::to_string(++number));
    cells.push_back(DevTypeLabel(c.DevType));
    cells.push_back(DisplayText(c.DeviceID));
    cells.push_back(DottedAddress(c.IP));
    const std::optional<std::string> label = ConnectionStateLabel(c.FOperation, c.StateText);
    // An empty outcome (nothing recorded yet) counts as not failed, the same as "ok".
    const bool failed = !c.LastOutcome.empty() && c.LastOutcome != "ok";
    // The failure text takes the State cell's place; the state label is used only when the last
    // outcome was ok or absent.
    if (failed) {
      cells.push_back(
          DisplayText("FAILED " + c.LastOperation + " (" + c.LastOutcome + "): " + c.LastError));
    } else {
      cells.push_back(label ? json(DisplayText(*label)) : json(nullptr));
    }
    cells.push_back(c.FOperation == kOperationUndef ? std::string() : TimeOfDay(c.OpTime));
    cells.push_back(DisplayText(c.WaiterName));
    // Clamped at 0, so an entry whose LastSeen is later than `now` shows 0 s rather than a
    // negative age.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - c.LastSeen);
    rows.push_back({{"cells", std::move(cells)},
                    {"app_version", DisplayText(c.AppVersion)},
                    {"last_seen_s", std::max<int64_t>(0, age.count())},
                    {"operation", c.LastOperation},
                    {"outcome", c.LastOutcome},
                    {"error", DisplayText(c.LastError)},
                    {"failures", c.ConsecutiveFailures}});
  }
  grid["rows"] = std::move(rows);
  return grid;
}

json DependenciesJson(const std::vector<DependencyStatus>& all) {
  json out = json::array();
  for (const DependencyStatus& d : all) {
    out.push_back({{"name", d.name},
                   {"target", DisplayText(d.target)},
                   {"up", d.up},
                   {"checked", d.checked},
                   {"since", d.since.Format()},
                   {"error", DisplayText(d.error)},
                   {"detail", DisplayText(d.detail)}});
  }
  return out;
}

json StatusJson(std::string_view caption, bool server_started, bool show_reload_menu,
                const std::vector<TConnection>& entries, std::chrono::steady_clock::time_point now,
                const StatusFigures& f) {
  json doc;
  doc["caption"] = DisplayText(caption);
  doc["status"] = server_started ? kStatusStarted : kStatusNotStarted;
  json commands = json::array();
  for (const StatusCommandInfo& c : kStatusCommands) {
    // reload-menu is left out when the caller says it is not offered; the other four commands
    // always appear.
    if (c.id == "reload-menu" && !show_reload_menu) continue;
    commands.push_back({{"id", c.id}, {"label", c.label}});
  }
  doc["commands"] = std::move(commands);
  doc["grid"] = GridJson(entries, now);

  json figures;
  if (f.pos_last) {
    // The latency becomes fractional milliseconds, e.g. 1500 µs gives 1.5.
    figures["pos"] = {
        {"time", f.pos_last->time.Format()},
        {"ok", f.pos_last->ok},
        {"latency_ms", std::chrono::duration<double, std::milli>(f.pos_last->latency).count()},
        {"error", DisplayText(f.pos_last->error)},
        {"errors", f.pos_errors}};
  } else {
    // Absent figures are written as JSON null, so the key exists either way.
    figures["pos"] = nullptr;
  }
  if (f.download) {
    figures["download"] = {{"time", f.download->time.Format()},
                           {"fetched", f.download->fetched},
                           {"failed", f.download->failed}};
  } else {
    figures["download"] = nullptr;
  }
  figures["archive_bytes"] = f.archive_bytes ? json(*f.archive_bytes) : json(nullptr);
  figures["bytes_pushed"] = f.bytes_pushed;
  json locks = json::array();
  for (const StatusFigures::LoginLock& l : f.login_locks) {
    locks.push_back({{"address", l.address}, {"seconds_left", l.seconds_left}});
  }
  figures["login_locks"] = std::move(locks);
  figures["pictures"] = {{"bundles", OperationFigures(f.picture_bundles)},
                         {"confirms", OperationFigures(f.picture_confirms)}};
  doc["figures"] = std::move(figures);
  return doc;
}

std::string DumpJson(const json& j) {
  // Compact output (indent -1); with error_handler_t::replace, invalid UTF-8 inside a string is
  // replaced by U+FFFD instead of raising a type_error.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json MenuPreviewJson(const MenuPreview& preview) {
  static constexpr const char* kKinds[] = {"group", "category", "dish", "combo"};
  json items = json::array();
  for (const MenuPreview::Dish& d : preview.items) {
    // A kind index of 4 or more is shown as "unknown" rather than reading past kKinds.
    json item = {{"kind", d.item.kind < 4 ? kKinds[d.item.kind] : "unknown"},
                 {"ident", d.item.ident},
                 {"parent", d.item.parent},
                 {"code", d.item.code},
                 {"title", DisplayText(d.item.title)}};
    // Price and picture fields are added for dishes and combos only; groups and categories carry
    // just the five common keys.
    if (d.item.kind == kKindDish || d.item.kind == kKindCombo) {
      item["price"] = d.price ? json(*d.price) : json(nullptr);
      item["picture"] = DisplayText(d.item.picture);
      item["picture_found"] = d.picture_found;
    }
    items.push_back(std::move(item));
  }
  json courses = json::array();
  for (const MenuPreviewCourse& c : preview.courses) {
    courses.push_back({{"ident", c.ident}, {"code", c.code}, {"name", DisplayText(c.name)}});
  }
  json archive = json::array();
  for (const MenuPreviewArchiveEntry& a : preview.archive) {
    archive.push_back({{"name", DisplayText(a.name)}, {"size", a.size}, {"current", a.current}});
  }
  json problems = json::array();
  for (const std::string& p : preview.problems) problems.push_back(DisplayText(p));
  return {{"items", std::move(items)},
          {"courses", std::move(courses)},
          {"archive", std::move(archive)},
          {"problems", std::move(problems)},
          {"dishes", preview.dishes},
          {"without_price", preview.without_price},
          {"without_picture", preview.without_picture}};
}

}  // namespace dinerva
