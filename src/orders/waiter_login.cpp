/*
 * Finds a waiter by personal code and turns the result into the tablet's answer. Login picks the
 * source: when pos_generation is 6 it asks ctx.older_pos, otherwise it scans the employee list
 * file through GetWaiterInfoFromXML. LoginAnswer then formats the WaiterInfo that either path
 * fills.
 */
#include "orders/waiter_login.h"

#include <stdexcept>

#include "common/dom_document.h"
#include "common/strings.h"

namespace dinerva {

WaiterInfo GetWaiterInfoFromXML(const WorkingFolders& folders, Log& log, std::string_view code) {
  WaiterInfo w;
  try {
    const std::filesystem::path file = folders.Resolve("XMLs\\personal.xml");
    DomDocument doc;
    // A failed load is split by whether the file exists, so list_error tells a missing download
    // apart from an unreadable file; only the unreadable case is logged.
    if (!doc.LoadFile(file)) {
      std::error_code ec;
      if (std::filesystem::exists(file, ec)) {
        log.WriteLog("GetWaiterInfoFromXML: Error: " + doc.error());
        w.list_error = "XMLs\\personal.xml cannot be read: " + doc.error();
      } else {
        w.list_error =
            "XMLs\\personal.xml is missing: the reference download from the POS has not "
            "got it";
      }
      return w;
    }
    const std::string other_shape = "XMLs\\personal.xml holds no employee list";
    const DomNodeList top = doc.RootElement().Children();
    // A root with no child, or with several, is not taken as a list, so no employee is searched.
    if (top.Count() != 1) {
      w.list_error = other_shape;
      return w;
    }
    DomNode items = top.Item(0);
    if (items.Name() == "Velk7Reference") {
      const DomNodeList inner = items.Children();
      items = inner.Count() > 0 ? inner.Item(0) : DomNode();
    }
    if (items.Name() != "Items") {
      w.list_error = other_shape;
      return w;
    }
    const DomNodeList employees = items.Children();
    for (int i = 0; i < employees.Count(); ++i) {
      const DomNode e = employees.Item(i);
      // A missing Status attribute compares unequal to "3" and skips the employee like any other
      // status.
      if (e.AttrValue("Status") != "3") continue;
      const std::optional<std::string> ident = e.AttrValue("Ident");
      if (!ident) continue;
      // The Ident is parsed before the Code is compared, so one non-integer Ident ends the whole
      // scan through the catch below, even when that employee's Code differs.
      const std::optional<int> id = ParseInt(*ident);
      if (!id) throw std::runtime_error("'" + *ident + "' is not a valid integer value");
      if (*id == 0) continue;
      if (e.AttrValue("Code") != std::string(code)) continue;
      w.id = *id;
      w.name = e.AttrValue("Name").value_or("");
      w.image_path = e.AttrValue("LargeImagePath").value_or("");
      w.info = e.AttrValue("genInfoWaite").value_or("");
      w.found = true;
      log.WriteLog("OK Login for code " + std::string(code) + ": ID " + std::to_string(w.id));
      break;
    }
  } catch (const std::exception& e) {
    log.WriteLog("GetWaiterInfoFromXML: Error: " + std::string(e.what()));
    // list_error stays empty when the waiter had already been found before the exception.
    if (!w.found) w.list_error = "XMLs\\personal.xml cannot be read: " + std::string(e.what());
  }
  return w;
}

LoginResult Login(const OrderContext& ctx, std::string_view code) {
  LoginResult r;
  if (ctx.pos_generation == 6) {
    // available=false tells the caller that the configured source cannot serve; the waiter stays
    // not found.
    if (!ctx.older_pos.available()) {
      r.available = false;
      return r;
    }
    const OlderPosLogin l = ctx.older_pos.Login(std::string(code));
    r.waiter.found = l.ok;
    if (l.ok) {
      r.waiter.id = l.waiter_id;
      r.waiter.name = l.name;
      r.waiter.info = l.info;
      r.waiter.image_path = l.image_path;
    }
    return r;
  }
  r.waiter = GetWaiterInfoFromXML(ctx.folders, ctx.log, code);
  return r;
}

std::string LoginAnswer(std::string_view code, const WaiterInfo& w) {
  if (!w.found) return "NO";
  std::string id = std::to_string(w.id);
  // An id of 9 or more characters, counting a minus sign, leaves the field empty: 123456789 gives
  // "OK:<code>;;<name>;...".
  if (id.size() > 8) id.clear();
  return "OK:" + std::string(code) + ";" + id + ";" + w.name + ";" + w.info + ";" + w.image_path +
         ";";
}

}  // namespace dinerva
