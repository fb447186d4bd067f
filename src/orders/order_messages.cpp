/*
 * Handles the tablet's free-text commands. Each public function splits its line with SplitFields,
 * then does one of two things. OrderComment and CallWaiter build an UpdateOrder or WaiterMessage
 * request that is made well-formed, dumped, logged and sent with CallPos. WaiterComment and
 * DishComment write a file through WriteMessageFile and store a row through ctx.store. CallWaiter
 * first runs Reservation when the message holds "reserv:", and both end in SendWaiterMessage. For
 * pos_generation 6, SendWaiterMessage goes through ctx.older_pos instead of an XML call. Failures
 * go to ctx.log and ctx.Fail; only OrderComment returns a result text.
 */
#include "orders/order_messages.h"

#include <optional>

#include "common/codepage.h"
#include "common/strings.h"
#include "orders/message_files.h"
#include "velk7/xml_request.h"

namespace dinerva {
namespace {

// An attribute value that keeps its line breaks and tabs: an XML reader turns a raw CR, LF
// or tab inside an attribute into a blank, so they travel as character references.
std::string AttrText(std::string_view value) {
  std::string out;
  // Escaping comes first, so the "&" of the character references added below is not escaped again
  // into "&amp;#13;".
  for (char c : XmlEscape(value)) {
    if (c == '\r') {
      out += "&#13;";
    } else if (c == '\n') {
      out += "&#10;";
    } else if (c == '\t') {
      out += "&#9;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string UpdateOrderRequest(std::string_view visit, std::string_view order,
                               std::string_view comment) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Velk7Query><Velk7CMD CMD=\"UpdateOrder\" "
         "Visit=\"" +
         AttrText(visit) + "\" OrderIdent=\"" + AttrText(order) + "\" NonPersistentComment=\"" +
         AttrText(comment) + "\"></Velk7CMD></Velk7Query>";
}

std::string WaiterMessageRequest(std::string_view waiter, std::string_view table,
                                 std::string_view message, int time_to_live) {
  // The attribute carries "<table>: <message> " with a trailing blank, and TimeToLive is the
  // service setting written in decimal.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"WaiterMessage\" "
         "EmployeeID=\"" +
         AttrText(waiter) + "\" MessageText=\"" + AttrText(table) + ": " + AttrText(message) +
         " \" TimeToLive=\"" + std::to_string(time_to_live) + "\"/></Velk7Query>";
}
// Only the first occurrence is removed (see CallWaiter); a second "reserv:" stays in the text.
constexpr std::string_view kReservMark = "reserv:";

constexpr size_t kCommentErrorSize = 4097;
constexpr size_t kCommentUtf8Size = 2048;
constexpr size_t kCallErrorSize = 2049;

// A number for a stored row, or nullopt after a log line naming the field.
std::optional<int> RowNumber(const OrderContext& ctx, std::string_view operation,
                             std::string_view field, const std::string& text) {
  // Failure is logged with the operation and field name so the caller can skip the row; the caller
  // still decides whether the file was already written.
  const std::optional<int> n = ParseInt(text);
  if (!n) {
    ctx.log.WriteLog(std::string(operation) + ": Error: the " + std::string(field) + " '" + text +
                     "' is not a number; the row is not stored");
  }
  return n;
}

// The value of `name` among the "&"-separated name=value pairs of `text` (the first
// one), or empty.
std::string PairValue(const std::vector<std::string>& pairs, std::string_view name) {
  for (const std::string& p : pairs) {
    // A pair without "=" never matches, and only the first "=" splits, so "ds=a=b" gives "a=b";
    // with duplicate names the first pair wins.
    const size_t eq = p.find('=');
    if (eq != std::string::npos && std::string_view(p).substr(0, eq) == name) {
      return p.substr(eq + 1);
    }
  }
  return std::string();
}

// The waiter message itself (steps after the reservation check).
void SendWaiterMessage(const OrderContext& ctx, const std::string& waiter, const std::string& table,
                       const std::string& message) {
  // Generation 6 skips building, dumping and logging the XML request; the text sent is "#<table>
  // <message>" with two blanks.
  if (ctx.pos_generation == 6) {
    if (!ctx.older_pos.available()) {
      ctx.log.WriteLog("CallWaiter: not available");
      ctx.Fail(OperationOutcome::kRefused, "the operation is not available");
      return;
    }
    // A refused message is logged and reported as a peer error; the function returns either way,
    // so the XML path below never runs for this generation.
    if (!ctx.older_pos.SendMessage(waiter, "#" + table + "  " + message)) {
      ctx.log.WriteLog("CallWaiter: the message for waiter " + waiter + " was not sent");
      ctx.Fail(OperationOutcome::kPeerError,
               "the older POS's message server did not take the message for waiter " + waiter);
    }
    return;
  }
  std::string request = WaiterMessageRequest(waiter, table, message, ctx.service.TimeToLive);
  MakeRequestWellFormed(request, "CallWaiter", ctx.log);
  ctx.folders.DumpToTmp("CallWaiter", request, 0);
  ctx.log.WriteLog("CallWaiter: " + request);
  const PosReply call = CallPos(ctx, request, kCallErrorSize);
  if (call.connected) {
    ctx.log.WriteLog("Call for waiter " + waiter + " for table " + table + " sent");
  }
  // The transport's error text is logged whether or not the call connected.
  ctx.log.WriteLog("CallWaiter: CallWaiterRes: " + call.error);
  if (call.connected) {
    // The message counts as sent; a server that refused it is worth a line.
    DomDocument doc;
    // A reply that is not a result document gives a null root and nothing is reported, since the
    // message already counts as sent.
    const DomNode root = LoadQueryResult(doc, call.text);
    // An absent Status also differs from "Ok", so such a reply is treated as a refusal with
    // "Unknown error" unless ErrorText is given.
    if (root && root.AttrValue("Status") != "Ok") {
      const std::string text = root.AttrValue("ErrorText").value_or("Unknown error");
      ctx.log.WriteLog("Error on CallWaiter: " + Utf8ToCp1251(text));
      // The log line gets the code-page text, while Fail receives the server's UTF-8 text
      // unchanged.
      ctx.Fail(OperationOutcome::kPosError, text);
    }
  }
}

void Reservation(const OrderContext& ctx, const std::string& waiter, const std::string& table,
                 const std::string& text) {
  // An empty remainder after "reserv:" writes no file, sends no summary and stores no row.
  if (text.empty()) return;
  const std::vector<std::string> pairs = SplitAt(text, '&');
  const std::string wn = PairValue(pairs, "wn");
  const std::string rtb = PairValue(pairs, "rtb");
  const std::string rd = PairValue(pairs, "rd");
  const std::string rt = PairValue(pairs, "rt");
  const std::string ds = PairValue(pairs, "ds");
  const DateTime now = ctx.clock.Now();
  // Each line ends in CRLF; the label and the value pass through Utf8ViaAnsi together.
  const std::string to_reserve = Utf8ViaAnsi("Резервируется стол: " + rtb + "\r\n");
  const std::string date = Utf8ViaAnsi("На дату: " + rd + " " + rt + "\r\n");
  const std::string comment = Utf8ViaAnsi("Комментарий: " + ds + "\r\n");
  WriteMessageFile(ctx.folders, ctx.log, "CallWaiter", "Reserv", "ReservMsg", waiter, table, now,
                   FirstLine(now) + Utf8ViaAnsi("Официант: " + wn + " (" + waiter + ")\r\n") +
                       Utf8ViaAnsi("От стола: " + table + "\r\n") + to_reserve + date + comment);
  // The file always has the comment line, but the waiter's summary leaves it out when ds is empty.
  const std::string summary = to_reserve + date + (ds.empty() ? std::string() : comment);
  // This summary is a separate message; CallWaiter still sends the raw pair text afterwards.
  SendWaiterMessage(ctx, waiter, table, ClockText(now) + ": " + summary);
  // The file and the message are already out, so a non-numeric waiter ID only skips the stored
  // reservation.
  const std::optional<int> id = RowNumber(ctx, "CallWaiter", "waiter ID", waiter);
  if (!id) return;
  ReservationRow row;
  row.waiter_id = *id;
  row.waiter_name = wn;
  row.added_at = now;
  row.table_from = table;
  row.table_to_reserve = rtb;
  row.reserve_date = rd;
  row.reserve_time = rt;
  row.description = ds;
  ctx.store.InsertReservMsg(row);
}

}  // namespace

// The loop takes at most n - 1 fields, and the last field keeps any further ";". With n = 3,
// "7;12;hi;there" gives {"7","12","hi;there"} and "7" gives {"7","",""}.
std::vector<std::string> SplitFields(std::string_view line, size_t n) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (out.size() + 1 < n) {
    const size_t semi = line.find(';', pos);
    if (semi == std::string_view::npos) break;
    out.emplace_back(line.substr(pos, semi - pos));
    pos = semi + 1;
  }
  out.emplace_back(pos <= line.size() ? line.substr(pos) : std::string_view());
  // This also covers a line with fewer separators than n - 1.
  out.resize(n);  // missing trailing fields are empty
  return out;
}

std::string OrderComment(const OrderContext& ctx, std::string_view line) {
  const std::vector<std::string> f = SplitFields(line, 3);
  const std::string& visit = f[0];
  const std::string& order = f[1];
  // The comment stops at its first ";", which drops the trailing ";" of
  // "visit;orderIdent;comment;".
  const std::string comment = f[2].substr(0, f[2].find(';'));
  std::string request = UpdateOrderRequest(visit, order, comment);
  MakeRequestWellFormed(request, "OrderComment", ctx.log);
  ctx.log.WriteLog("OrderComment: " + comment);
  ctx.folders.DumpToTmp("CallUpdateOrder", request, 0);
  ctx.log.WriteLog("OrderComment: CallUpdateOrder: " + request);
  const PosReply call = CallPos(ctx, request, kCommentErrorSize);
  if (!call.connected) return std::string(kReplyServerConnectionError);
  ctx.log.WriteLog("OrderComment: CallUpdateOrderRes: " + call.text);
  DomDocument doc;
  const DomNode root = LoadQueryResult(doc, call.text);
  // A reply that is not a result document yields the empty text, unlike a failed call.
  if (!root) return std::string();
  QueryCheckOptions check;
  check.utf8_buffer_size = kCommentUtf8Size;
  // A refusal found by CheckQueryResult is returned as its "ERR:" text; nullopt means the result
  // is accepted.
  if (std::optional<std::string> refused =
          CheckQueryResult(root, "OrderComment", ctx.log, ctx.error_texts, check)) {
    return *refused;
  }
  const DomNode session = FirstChildNamed(root, "Session");
  if (!session) return std::string();
  const std::optional<std::string> id = session.AttrValue("SessionID");
  // A Session with a SessionID gives "OK:<id>"; a Session without one gives the wrong-parameter
  // text; no Session at all gives the empty text.
  return id ? "OK:" + *id : std::string(kReplyWrongParameterList);
}

void CallWaiter(const OrderContext& ctx, std::string_view line) {
  const std::vector<std::string> f = SplitFields(line, 3);
  const std::string& waiter = f[0];
  const std::string& table = f[1];
  std::string message = f[2];
  // The mark may sit anywhere in the message, and only the mark is removed: "reserv:wn=W&rtb=5"
  // passes "wn=W&rtb=5" both to Reservation and to the waiter message below.
  if (const size_t at = message.find(kReservMark); at != std::string::npos) {
    message.erase(at, kReservMark.size());
    Reservation(ctx, waiter, table, message);
  }
  SendWaiterMessage(ctx, waiter, table, message);
}

void WaiterComment(const OrderContext& ctx, std::string_view line) {
  const std::vector<std::string> f = SplitFields(line, 5);
  const std::string& waiter = f[0];
  // Only the name is trimmed of blanks; the other fields are used as received.
  const std::string name(TrimBlanks(f[1]));
  const std::string& table = f[2];
  const std::string& flag = f[3];
  std::string message = f[4];
  // Returns before any file is written or row stored.
  if (message.empty()) return;
  const DateTime now = ctx.clock.Now();
  WriteMessageFile(ctx.folders, ctx.log, "WaiterComment", "Messages", "WtMsg", waiter, table, now,
                   FirstLine(now) + Utf8ViaAnsi("Официант(ID): " + waiter + "\r\n") +
                       "Официант: " + name + "\r\n" + Utf8ViaAnsi("От стола: " + table + "\r\n") +
                       "Сообщение:\r\n" + message);
  // The conversion runs after the file is written, so the file keeps the ";" and only the row gets
  // line feeds: "a;b" is stored as "a\nb".
  for (char& c : message) {
    if (c == ';') c = '\n';
  }
  const std::optional<int> id = RowNumber(ctx, "WaiterComment", "waiter ID", waiter);
  // Both fields are parsed before the check, so each bad field gets its own log line.
  const std::optional<int> comment_flag = RowNumber(ctx, "WaiterComment", "comment flag", flag);
  if (!id || !comment_flag) return;
  WaiterMessageRow row;
  row.waiter_id = *id;
  row.table_id = table;
  row.message_date = now;
  row.waiter_name = name;
  row.message_text = message;
  row.comment_flag = *comment_flag;
  ctx.store.InsertWaiterMsg(row);
}

void DishComment(const OrderContext& ctx, std::string_view line) {
  const std::vector<std::string> f = SplitFields(line, 8);
  const std::string& waiter = f[0];
  const std::string name(TrimBlanks(f[1]));
  const std::string& dish = f[2];
  const std::string& dish_name = f[3];
  const std::string& mark = f[4];
  const std::string& table = f[5];
  const std::string& from = f[6];
  const std::string& message = f[7];
  // Returns before the file, as in WaiterComment.
  if (message.empty()) return;
  const DateTime now = ctx.clock.Now();
  WriteMessageFile(ctx.folders, ctx.log, "DishComment", "Messages", "DishCmnt", waiter, table, now,
                   FirstLine(now) + Utf8ViaAnsi("Официант(ID): " + waiter + "\r\n") +
                       "Официант: " + name + "\r\n" + "От: " + from + "\r\n" +
                       Utf8ViaAnsi("От стола: " + table + "\r\n") +
                       Utf8ViaAnsi("Блюдо(ID): " + dish + "\r\n") + "Блюдо: " + dish_name + "\r\n" +
                       Utf8ViaAnsi("Рейтинг: " + mark + "\r\n") + "Сообщение:\r\n" + message);
  // All three numbers are parsed before the check so that every bad field is logged; the file has
  // already been written either way.
  const std::optional<int> id = RowNumber(ctx, "DishComment", "waiter ID", waiter);
  const std::optional<int> dish_id = RowNumber(ctx, "DishComment", "dish ID", dish);
  const std::optional<int> rating = RowNumber(ctx, "DishComment", "mark", mark);
  if (!id || !dish_id || !rating) return;
  DishCommentRow row;
  row.waiter_id = *id;
  row.table_id = table;
  row.message_date = now;
  row.dish_id = *dish_id;
  row.mark = *rating;
  row.waiter_name = name;
  row.dish_name = dish_name;
  row.message_from = from;
  row.message_text = message;
  ctx.store.InsertDishComment(row);
}

}  // namespace dinerva
