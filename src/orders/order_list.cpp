/*
 * Turns the central server's list of open orders into a TBufOrderList. LoadOrderList sends the
 * fixed OnlyOpened request and keeps a copy of the raw reply in the temporary folder. It parses
 * the reply and, for a Velk7QueryResult root with Status "Ok", hands the root to AppendOrders.
 * AppendOrders walks the Visit and Order elements and reads each attribute through IntAttr,
 * BoolAttr or TextAttr. A value that does not convert throws, and only LoadOrderList catches it:
 * the walk stops there and the orders read before it stay in the list.
 */
#include "orders/order_list.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "common/codepage.h"
#include "common/strings.h"
#include "velk7/stream.h"

namespace dinerva {
namespace {

constexpr std::string_view kOrderListRequest =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetOrderList\" "
    "OnlyOpened=\"1\"/></Velk7Query>";
constexpr size_t kErrorSize = 10000000;
constexpr size_t kMaxTextChars = 255;

// An absent attribute gives 0, but a present one that ParseInt rejects throws and ends the whole
// AppendOrders walk.
int32_t IntAttr(const DomNode& n, std::string_view name) {
  const std::optional<std::string> v = n.AttrValue(name);
  if (!v) return 0;
  const std::optional<int> i = ParseInt(*v);
  if (!i) throw std::runtime_error("'" + *v + "' is not a valid integer value");
  return *i;
}

// Blanks are trimmed and ASCII case is ignored, so " TRUE " gives true; any integer also works,
// non-zero meaning true ("2" true, "0" false), and "yes" throws.
bool BoolAttr(const DomNode& n, std::string_view name) {
  const std::optional<std::string> v = n.AttrValue(name);
  if (!v) return false;
  const std::string lower = AsciiLower(TrimBlanks(*v));
  if (lower == "true") return true;
  if (lower == "false") return false;
  if (const std::optional<int> i = ParseInt(lower)) return *i != 0;
  throw std::runtime_error("'" + *v + "' is not a valid boolean value");
}

// At most kMaxTextChars UTF-8 characters.
std::string TextAttr(const DomNode& n, std::string_view name) {
  std::string v = n.AttrValue(name).value_or("");
  size_t chars = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // Any byte not of the form 10xxxxxx starts a character, and the string is cut just before the
    // 256th start, so a multi-byte character is never split: 300 two-byte letters keep 255
    // letters, 510 bytes.
    if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80 && ++chars > kMaxTextChars) {
      v.resize(i);
      break;
    }
  }
  return v;
}

}  // namespace

// A linear search in insertion order, so with two open orders on one table the earlier one in the
// reply wins.
const TBufOrder* TBufOrderList::FindByTable(std::string_view table_code) const {
  for (const TBufOrder& o : items_) {
    if (o.TableCode == table_code) return &o;
  }
  return nullptr;
}

void AppendOrders(const DomNode& root, TBufOrderList& list) {
  const DomNodeList visits = root.Children();
  for (int i = 0; i < visits.Count(); ++i) {
    const DomNode visit = visits.Item(i);
    // An absent Finished attribute does not equal "1", so such a visit counts as open.
    if (visit.Name() != "Visit" || visit.AttrValue("Finished") == "1") continue;
    // Checked here because IntAttr would turn a missing VisitID into 0 instead of skipping the
    // visit.
    if (!visit.AttrValue("VisitID")) continue;
    const int32_t visit_id = IntAttr(visit, "VisitID");
    const DomNodeList orders = FirstChildNamed(visit, "Orders").Children();
    for (int j = 0; j < orders.Count(); ++j) {
      const DomNode o = orders.Item(j);
      if (o.Name() != "Order") continue;
      TBufOrder b;
      b.VisitID = visit_id;
      b.OrderID = IntAttr(o, "OrderID");
      b.WaiterID = IntAttr(o, "WaiterID");
      b.WaiterCode = TextAttr(o, "WaiterCode");
      b.TableID = IntAttr(o, "TableID");
      b.TableCode = TextAttr(o, "TableCode");
      // Server text, in the host's code page (a character it lacks becomes "?").
      b.OrderName = Utf8ToCp1251(TextAttr(o, "OrderName"));
      b.Bill = BoolAttr(o, "Bill");
      b.ToPaySum = IntAttr(o, "ToPaySum");
      b.Version = IntAttr(o, "Version");
      list.Add(std::move(b));
    }
  }
}

void LoadOrderList(const OrderContext& ctx, TBufOrderList& list) {
  try {
    ctx.transport.SetTransportKey(ctx.service.ServPWD);
    tHeapMemStream reply;
    std::string error;
    if (!CallVelk7XMLRPCToStream(ctx.transport, ctx.service.ServAddr, kOrderListRequest, reply,
                                 &error, kErrorSize)) {
      ctx.log.WriteLog("Error on call CallVelk7XMLRPCToStream for GetOrderList");
      return;
    }
    const std::string_view all = reply.view();
    // The text ends at the first NUL byte, so any bytes after it are neither dumped nor parsed.
    const std::string_view text = all.substr(0, all.find('\0'));
    const DateTime now = ctx.clock.Now();
    char stamp[32];
    // Hours, minutes and seconds, two digits each plus a trailing blank, e.g. "09_05_07 ".
    std::snprintf(stamp, sizeof stamp, "%02d_%02d_%02d ", now.hour, now.minute, now.second);
    ctx.folders.DumpToTmp(std::string("GetOrderListRes") + stamp, text, 0);
    DomDocument doc;
    if (!doc.LoadText(text)) {
      ctx.log.WriteLog("XML Loaded error");
      return;
    }
    const DomNode root = doc.RootElement();
    // Any other root is dropped without a log line, and the list stays empty.
    if (root.Name() != "Velk7QueryResult") return;
    if (root.AttrValue("Status") != "Ok") {
      const std::optional<std::string> error_text = root.AttrValue("ErrorText");
      ctx.log.WriteLog("Error on GetOrderList: " +
                       Utf8ToCp1251(error_text.value_or("Unknown error")));
      return;
    }
    // Conversion errors thrown here end up in the catch below.
    AppendOrders(root, list);
  } catch (const std::exception& e) {
    ctx.log.WriteLog("LoadOrderList: Error: " + std::string(e.what()));
  }
}

}  // namespace dinerva
