/*
 * Turns a tablet's order line into a SaveOrder request and reads the reply. BuildSaveOrderRequest
 * takes the visit, orderIdent and sessionID from the head of the line. It then walks the lettered
 * fields: K opens a session, C or D opens a combo or dish, and M adds a component or modifier
 * after the most recent item. It fills in the waiter ID from the second-last ";" piece at the end.
 * SaveOrder makes the request well-formed, dumps and sends it, checks the result and, on success
 * with notify set, calls the waiter with the visit's table name. It returns nullopt only for a
 * reply that does not parse; every other path waits 100 ms and returns the reply.
 */
#include "orders/order_saving.h"

#include <vector>

#include "common/codepage.h"
#include "common/strings.h"
#include "orders/order_creation.h"
#include "orders/order_messages.h"
#include "velk7/xml_request.h"

namespace dinerva {
namespace {

constexpr size_t kErrorSize = 65536;
constexpr size_t kUtf8ErrorSize = 2047;
constexpr std::string_view kWaiterMark = "%WaiterID%";

// The value at `index` of `values`, or empty.
std::string_view ValueAt(const std::vector<std::string>& values, size_t index) {
  return index < values.size() ? std::string_view(values[index]) : std::string_view();
}

// Replaces every occurrence of `mark` in `text`, ASCII letters compared without case.
std::string ReplaceIgnoringCase(std::string_view text, std::string_view mark, std::string_view by) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (i + mark.size() <= text.size() && EqualsIgnoreCase(text.substr(i, mark.size()), mark)) {
      out += by;
      i += mark.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

QueryCheckOptions SaveCheck() {
  QueryCheckOptions o;
  // SaveOrder's checking differs from OrderComment's in this flag and in the buffer size.
  o.error_text_rejects = true;
  o.utf8_buffer_size = kUtf8ErrorSize;
  return o;
}

}  // namespace

std::string WaiterIdOfLine(std::string_view line) {
  const std::vector<std::string> pieces = SplitAt(line, ';');
  // The piece before the last one; fewer than two pieces give the empty text.
  return pieces.size() >= 2 ? pieces[pieces.size() - 2] : std::string();
}

std::string BuildSaveOrderRequest(std::string_view line, bool with_seat, bool order_draft,
                                  std::string_view station_code) {
  // visit, orderIdent and sessionID: the texts before the first three ";".
  std::string_view head[3];
  size_t pos = 0;
  bool complete_head = true;
  for (std::string_view& field : head) {
    const size_t semi = line.find(';', pos);
    // With fewer than three ";" in the line, complete_head stays false and no item is read, but
    // the request still carries the Order element.
    if (semi == std::string_view::npos) {
      field = line.substr(std::min(pos, line.size()));
      pos = line.size();
      complete_head = false;
      break;
    }
    field = line.substr(pos, semi - pos);
    pos = semi + 1;
  }
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Velk7Query><Velk7CMD CMD=\"SaveOrder\" "
      "deferred=\"0\"><Order visit=\"" +
      XmlEscape(head[0]) + "\" orderIdent=\"" + XmlEscape(head[1]) + "\"/>";
  enum class Open { kNone, kDish, kCombo };
  bool session_open = false;
  Open open = Open::kNone;
  bool current_is_dish = false;  // the most recent C or D item was a dish
  auto close_item = [&] {
    if (open == Open::kDish) doc += "</Dish>";
    if (open == Open::kCombo) doc += "</Combo>";
    open = Open::kNone;
  };
  // Every item field must end in ";": a last field without one is ignored, an empty field (";;")
  // ends the walk, and so does an unknown letter.
  while (complete_head && pos < line.size()) {
    const size_t semi = line.find(';', pos);
    if (semi == std::string_view::npos) break;
    const std::string_view field = line.substr(pos, semi - pos);
    pos = semi + 1;
    if (field.empty()) break;
    const char kind = field[0];
    // The separator after the letter is one character, which may take several bytes.
    size_t start = 2;
    // Byte 1 is the separator; continuation bytes after it are skipped, so a two-byte separator
    // leaves start at 3.
    while (start < field.size() && (static_cast<unsigned char>(field[start]) & 0xC0) == 0x80) {
      ++start;
    }
    const std::string_view data = start < field.size() ? field.substr(start) : std::string_view();
    if (kind == 'K') {
      // An item open before the first session is closed too, so the document stays
      // well-formed.
      close_item();
      if (session_open) doc += "</Session>";
      session_open = true;
      // The Author id holds the mark because the waiter ID is taken from the end of the line only
      // after the document is built; every session repeats the same sessionID and station.
      doc += "<Session isDraft=\"" + std::string(order_draft ? "1" : "0") + "\" sessionID=\"" +
             XmlEscape(head[2]) + "\"><Station code=\"" + XmlEscape(station_code) +
             "\" /><Author id=\"" + std::string(kWaiterMark) + "\" /><Course id=\"" +
             XmlEscape(data) + "\"/>";
    } else if (kind == 'C' || kind == 'D') {
      close_item();
      current_is_dish = kind == 'D';
      // Data is "id,quantity[,seat]"; missing values give empty attributes, so "D 101,2" with
      // with_seat set yields seat="".
      const std::vector<std::string> v = SplitAt(data, ',');
      doc += std::string(current_is_dish ? "<Dish" : "<Combo") + " id=\"" +
             XmlEscape(ValueAt(v, 0)) + "\" quantity=\"" + XmlEscape(ValueAt(v, 1)) + "\"";
      if (with_seat) doc += " seat=\"" + XmlEscape(ValueAt(v, 2)) + "\"";
      doc += ">";
      open = current_is_dish ? Open::kDish : Open::kCombo;
    } else if (kind == 'M') {
      // An M is not kept open; its element follows the most recent C or D, even after a K has
      // closed that item.
      doc += std::string(current_is_dish ? "<Modi" : "<Component") + " id=\"" + XmlEscape(data) +
             "\"/>";
    } else {
      break;
    }
  }
  // Closes the last open item and session so that every opened element has its end tag.
  close_item();
  if (session_open) doc += "</Session>";
  doc += "</Velk7CMD></Velk7Query>";
  // The waiter ID is escaped like the other values before it replaces every mark.
  return ReplaceIgnoringCase(doc, kWaiterMark, XmlEscape(WaiterIdOfLine(line)));
}

std::optional<std::string> SaveOrder(const OrderContext& ctx, std::string_view line, bool notify,
                                     bool with_seat) {
  ctx.log.WriteLog("sSrcInfo: " + std::string(line));
  std::string request =
      BuildSaveOrderRequest(line, with_seat, ctx.service.OrderDraft, ctx.service.StationCode);
  MakeRequestWellFormed(request, "SaveOrder", ctx.log);
  std::string reply;
  ctx.folders.DumpToTmp("CallSaveOrder", request, 0);
  ctx.log.WriteLog("SaveOrder: CallSaveOrder: " + request);
  const PosReply call = CallPos(ctx, request, kErrorSize);
  if (!call.connected) {
    reply = std::string(kReplyServerConnectionError);
  } else {
    ctx.log.WriteLog("SaveOrder: CallSaveOrderRes: " + call.text);
    DomDocument doc;
    // Both a load failure and an incomplete load end the command here, before any result check.
    if (!doc.LoadText(call.text) || !doc.LoadComplete()) {
      // A reply that cannot be parsed ends the command: the tablet gets no answer.
      ctx.log.WriteLog("Error on SaveOrder: the reply cannot be read; no answer is sent");
      return std::nullopt;
    }
    const DomNode root = LoadQueryResult(doc, call.text);
    if (!root) {
      ctx.log.WriteLog("Error on SaveOrder: the reply is not a result document");
    } else {
      const std::optional<std::string> error_text = root.AttrValue("ErrorText");
      const bool ok = root.AttrValue("Status") == "Ok";
      // An "Ok" status that still carries an ErrorText is only logged; CheckQueryResult below
      // decides whether it is a refusal.
      if (ok && error_text && !error_text->empty()) {
        ctx.log.WriteLog("Error on SaveOrder: Status: Ok | " + Utf8ToCp1251(*error_text));
      }
      if (std::optional<std::string> refused =
              CheckQueryResult(root, "SaveOrder", ctx.log, ctx.error_texts, SaveCheck())) {
        reply = std::move(*refused);
      } else if (const DomNode session = FirstChildNamed(root, "Session")) {
        if (const std::optional<std::string> id = session.AttrValue("sessionID")) {
          reply = "OK:" + *id;
          // The waiter is called only when notify is set and the line has more than two ";"
          // pieces.
          if (notify && SplitAt(line, ';').size() > 2) {
            // An empty visit_id makes GetVisitTableName take the visit from the first Order child
            // of the result that has one.
            const std::string table = GetVisitTableName(ctx, root, "");
            // The waiter call carries UTF-8, as a tablet's does.
            CallWaiter(
                ctx, WaiterIdOfLine(line) + ";" + table + ";" + ClockText(ctx.clock.Now()) + ": " +
                         Cp1251ToUtf8(ctx.LocRes("messages.Table_Added_Order", "added order.")));
          }
        } else {
          reply = "ERR:" + ctx.LocRes("errors.Wrong_Parameter_List", "Wrong parameter list.");
        }
      }
    }
  }
  ctx.log.WriteLog("** SaveOrder: result = " + reply);
  // The pause applies to every returned reply, the connection error included.
  ctx.Pause(std::chrono::milliseconds(100));
  return reply;
}

}  // namespace dinerva
