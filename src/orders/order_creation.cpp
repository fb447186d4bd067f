/*
 * Opens an order for a table on the POS, in the order CreateOrder runs its steps. It reuses an
 * open order on the table when AddIfOrderExists is set, refuses when another waiter serves the
 * table or the waiter is not registered for it, checks the guest count, then sends CreateOrder and
 * reads the new visit's table name. Each step is one CallPos exchange, mostly dumped to the tmp
 * folder and logged. The tablet gets "OK:<visit>;<order>;<table name>" on success, or an error or
 * fixed answer text otherwise.
 */
#include "orders/order_creation.h"

#include <optional>
#include <stdexcept>

#include "common/codepage.h"
#include "common/strings.h"
#include "orders/order_list.h"
#include "velk7/xml_request.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kOrderListRequest =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetOrderList\" "
    "OnlyOpened=\"1\"/></Velk7Query>";
constexpr std::string_view kWaiterListRequest =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetWaiterList\" "
    "TableCode=\"%s\" RegisteredOnly=\"1\"/></Velk7Query>";
constexpr std::string_view kTableNameRequest =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
    "RefName=\"Visits\" IgnoreEnums=\"1\" PropMask=\"VisitOrders.(Items.(TableName))\" "
    "RefItemIdent=\"%s\" WithMacroProp=\"1\" /></Velk7Query>";
constexpr std::string_view kWaiterNotAllowed = kWaiterNotAllowedAnswer;

// Error buffer sizes passed to CallPos; the transport text is cut to one byte less than each.
constexpr size_t kOrderListErrorSize = 40961;
constexpr size_t kErrorSize = 65536;
constexpr size_t kUtf8ErrorSize = 4092;

// The only child of `node`, when it is named `name`; none otherwise.
DomNode OnlyChild(const DomNode& node, std::string_view name) {
  const DomNodeList children = node.Children();
  // No child, or more than one, ends the walk even when one of them has the wanted name.
  if (children.Count() != 1) return DomNode();
  const DomNode child = children.Item(0);
  return child.Name() == name ? child : DomNode();
}

QueryCheckOptions CreateCheck() {
  QueryCheckOptions o;
  o.utf8_buffer_size = kUtf8ErrorSize;
  return o;
}

// The waiter-list step: nullopt when the waiter may work at the table, else the answer
// (possibly empty).
std::optional<std::string> CheckWaiterList(const OrderContext& ctx, const std::string& table,
                                           const std::string& waiter) {
  std::string request = FormatRequest(kWaiterListRequest, {table});
  // This runs on the filled request before it is dumped and logged, so the dump shows what is
  // sent.
  MakeRequestWellFormed(request, "CreateOrder", ctx.log);
  ctx.folders.DumpToTmp("CallWaiterList", request, 0);
  ctx.log.WriteLog("CreateOrder: CallWaiterList: " + request);
  ctx.log.WriteLog("Read table list for table " + table);
  const PosReply call = CallPos(ctx, request, kErrorSize);
  if (!call.connected) {
    ctx.log.WriteLog("CreateOrder: CallWaiterList failed");
    ctx.log.WriteLog("ERR: " + call.error);
    return "ERR: " + call.error;
  }
  ctx.folders.DumpToTmp("CallWaiterListRes", call.text, 0);
  ctx.log.WriteLog("CreateOrder: CallWaiterListRes: " + call.text);
  DomDocument doc;
  if (!doc.LoadText(call.text)) {
    ctx.log.WriteLog("XML Loaded error");
    // An unreadable reply gives an empty answer, and the caller treats any value, even an empty
    // one, as a refusal.
    return std::string();
  }
  ctx.log.WriteLog("XML Loaded");
  const DomNode root = doc.RootElement();
  if (root.Name() != "Velk7QueryResult") return std::string();
  if (root.AttrValue("Status") != "Ok") {
    std::string answer =
        CheckQueryResult(root, "CreateOrder", ctx.log, ctx.error_texts, CreateCheck())
            .value_or(std::string(kReplyUnknownError));
    // Without an ErrorText attribute the answer becomes "ERR: Unknown error", whatever
    // CheckQueryResult returned.
    if (!root.AttrValue("ErrorText")) answer = "ERR: Unknown error";
    return answer;
  }
  const DomNode waiters = FirstChildNamed(root, "Waiters");
  // Without a Waiters element the waiter is refused with an empty answer.
  if (!waiters) return std::string();
  const DomNodeList ids = waiters.Children();
  for (int i = 0; i < ids.Count(); ++i) {
    // The waiter passes when any child of Waiters has an ID equal to it as text, so "7" does not
    // match "07".
    if (ids.Item(i).AttrValue("ID") == waiter) return std::nullopt;
  }
  ctx.log.WriteLog("Waiter " + waiter + " was not found in waiter table list for table " + table);
  return std::string(kWaiterNotAllowed);
}

std::string CreationRequest(const OrderContext& ctx, const std::string& table,
                            const std::string& waiter, int guests) {
  std::string request =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"CreateOrder\">" +
      FormatRequest("<Order TableCode=\"%s\" WaiterID=\"%s", {table, waiter});
  if (!ctx.service.DefGuestType.empty()) {
    request += FormatRequest("\" GuestTypeID=\"%s", {ctx.service.DefGuestType});
  }
  request += "\"><Guests>";
  for (int i = 1; i <= guests; ++i) {
    request += "<Guest GuestLabel=\"" + std::to_string(i) + "\" />";
  }
  request += "</Guests>";
  if (!ctx.service.StationCode.empty()) {
    request += FormatRequest("<Station code=\"%s\"/>", {ctx.service.StationCode});
  }
  return request + "</Order></Velk7CMD></Velk7Query>";
}

}  // namespace

// True only when an unfinished Visit holds an Order for this table whose WaiterID is present and
// differs from `waiter`. Every failure, parse error or exception gives false, which lets the
// creation go on.
bool TestTableServOtherWaiter(const OrderContext& ctx, const std::string& table,
                              const std::string& waiter) {
  try {
    ctx.folders.DumpToTmp("GetOrderList", kOrderListRequest, 0);
    ctx.log.WriteLog("TestTableServOtherWaiter: GetOrderList: " + std::string(kOrderListRequest));
    ctx.log.WriteLog("Test table " + table + " serv. non " + waiter + " waiter.");
    const PosReply call = CallPos(ctx, kOrderListRequest, kOrderListErrorSize);
    if (!call.connected) {
      ctx.log.WriteLog("TestTableServOtherWaiter: GetOrderList failed");
      ctx.log.WriteLog("ERR: " + call.error);
      return false;
    }
    ctx.folders.DumpToTmp("CallOrderListRes", call.text, 0);
    DomDocument doc;
    if (!doc.LoadText(call.text)) {
      ctx.log.WriteLog("XML Loaded error");
      return false;
    }
    ctx.log.WriteLog("XML Loaded");
    const DomNode root = doc.RootElement();
    if (root.Name() != "Velk7QueryResult") return false;
    if (root.AttrValue("Status") != "Ok") {
      ctx.log.WriteLog("Error on GetOrderList: " +
                       Utf8ToCp1251(root.AttrValue("ErrorText").value_or("Unknown error")));
      return false;
    }
    const DomNodeList visits = root.Children();
    for (int i = 0; i < visits.Count(); ++i) {
      const DomNode visit = visits.Item(i);
      // Root children not named Visit are ignored, and visits with Finished="1" are skipped.
      if (visit.Name() != "Visit" || visit.AttrValue("Finished") == "1") continue;
      const DomNodeList orders = FirstChildNamed(visit, "Orders").Children();
      for (int j = 0; j < orders.Count(); ++j) {
        const DomNode o = orders.Item(j);
        if (o.Name() != "Order") continue;
        const std::optional<std::string> w = o.AttrValue("WaiterID");
        const std::optional<std::string> t = o.AttrValue("TableCode");
        // An order missing WaiterID or TableCode never counts.
        if (w && *w != waiter && t && *t == table) return true;
      }
    }
  } catch (const std::exception& e) {
    ctx.log.WriteLog("Error on call TestTableServOtherWaiter for GetOrderList.");
    ctx.log.WriteLog("Exception: " + std::string(e.what()));
  }
  return false;
}

std::string GetVisitTableName(const OrderContext& ctx, const DomNode& node,
                              const std::string& visit_id) {
  // visit_id is used unless a child Order of `node` carries a "visit" attribute. The first such
  // attribute wins, even an empty one, and an empty visit ends with an empty name.
  std::string visit = visit_id;
  const DomNodeList children = node.Children();
  for (int i = 0; i < children.Count(); ++i) {
    const DomNode c = children.Item(i);
    if (c.Name() != "Order") continue;
    if (const std::optional<std::string> v = c.AttrValue("visit")) {
      visit = *v;
      break;
    }
  }
  if (visit.empty()) return std::string();
  const PosReply call = CallPos(ctx, FormatRequest(kTableNameRequest, {visit}), kErrorSize);
  if (!call.connected) return std::string();
  DomDocument doc;
  if (!doc.LoadText(call.text)) return std::string();
  const DomNodeList top = doc.RootElement().Children();
  // The path is Velk7Reference/Items/Item/VisitOrders/Items/Item. The first root child must be
  // Velk7Reference, and below it each level must have exactly one child with the listed name;
  // otherwise the name is empty.
  if (top.Count() == 0 || top.Item(0).Name() != "Velk7Reference") return std::string();
  DomNode n = top.Item(0);
  for (const char* name : {"Items", "Item", "VisitOrders", "Items", "Item"}) {
    n = OnlyChild(n, name);
    if (!n) return std::string();
  }
  return n.AttrValue("TableName").value_or("");
}

CreatedOrder CreateOrder(const OrderContext& ctx, const std::string& table,
                         const std::string& waiter, const std::string& guests) {
  CreatedOrder r;
  // With AddIfOrderExists, an open order already on the table is returned as it is, skipping every
  // check. Like a normal creation, it ends with a 200 ms pause.
  if (ctx.service.AddIfOrderExists) {
    TBufOrderList list;
    LoadOrderList(ctx, list);
    if (const TBufOrder* o = list.FindByTable(table)) {
      r.visit = std::to_string(o->VisitID);
      r.order = std::to_string(o->OrderID);
      r.reply = "OK:" + r.visit + ";" + r.order + ";" + o->OrderName;
      ctx.Pause(milliseconds(200));
      return r;
    }
  }
  if (TestTableServOtherWaiter(ctx, table, waiter)) {
    r.reply = "ERR:" + ctx.LocRes("errors.Table_Is_Served_By_Another_Waiter",
                                  "Table is served by another waiter.");
    return r;
  }
  // Any returned text, including an empty one, is the refusal sent back.
  if (std::optional<std::string> refused = CheckWaiterList(ctx, table, waiter)) {
    r.reply = std::move(*refused);
    return r;
  }
  const std::optional<int> count = ParseInt(guests);
  // A guest count that is not an integer throws out of CreateOrder after the earlier exchanges
  // have already run.
  if (!count) throw std::runtime_error("'" + guests + "' is not a valid integer value");
  // Above kMaxGuests no request is sent, and the reply carries no visit or order.
  if (*count > kMaxGuests) {
    ctx.log.WriteLog("CreateOrder: " + guests + " guests refused for table " + table);
    return CreatedOrder{std::string(kReplyTooManyGuests), {}, {}};
  }
  // Default reply, kept when the reply is not a result document or an exception is caught.
  r.reply = std::string(kReplyUnknownError);
  std::string request = CreationRequest(ctx, table, waiter, *count);
  MakeRequestWellFormed(request, "CreateOrder", ctx.log);
  ctx.folders.DumpToTmp("CallCreateOrder", request, 0);
  ctx.log.WriteLog("CreateOrder: CallCreateOrder: " + request);
  ctx.log.WriteLog("Create order for table " + table);
  try {
    const PosReply call = CallPos(ctx, request, kErrorSize);
    if (!call.connected) {
      r.reply = std::string(kReplyServerConnectionError);
    } else {
      ctx.log.WriteLog("CreateOrder: CallCreateOrderRes: " + call.text);
      DomDocument doc;
      const DomNode root = LoadQueryResult(doc, call.text);
      if (root && root.AttrValue("Status") == "Ok") {
        const std::string visit = root.AttrValue("VisitID").value_or("");
        const std::string order = root.AttrValue("OrderID").value_or("");
        // A success missing VisitID or OrderID is answered as a wrong parameter list, with visit
        // and order left empty.
        if (visit.empty() || order.empty()) {
          r.reply = std::string(kReplyWrongParameterList);
        } else {
          r.visit = visit;
          r.order = order;
          // The table name is server text: the host's code page on the short frame.
          r.reply = "OK:" + visit + ";" + order + ";" +
                    Utf8ToCp1251(GetVisitTableName(ctx, DomNode(), visit));
        }
      } else if (root) {
        r.reply = CheckQueryResult(root, "CreateOrder", ctx.log, ctx.error_texts, CreateCheck())
                      .value_or(std::string(kReplyUnknownError));
      } else {
        ctx.log.WriteLog("Error on CreateOrder: the reply is not a result document");
      }
    }
  } catch (const std::exception& e) {
    ctx.log.WriteLog("Error on CreateOrder: " + std::string(e.what()));
  }
  // This pause runs on every path past the guest check, whether the exchange succeeded, failed or
  // threw.
  ctx.Pause(milliseconds(200));
  ctx.log.WriteLog("Create order for table " + table + " finished: " + r.reply);
  return r;
}

}  // namespace dinerva
