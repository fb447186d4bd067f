/*
 * Fetches prices from the Velk7 server with GetOrderMenu requests and writes them as fixed records
 * of kind byte, ident and price into tablet price files. LoadNonOrderPrices asks by table code and
 * always rewrites "XMLS\prices.bin". LoadPrices asks by visit and order and writes
 * "TMP\prices<visit><order>.bin". Both turn the reply's two lists, Dishes then Modifiers, into
 * records through AppendPriceRecords. Both log errors instead of throwing them.
 */
#include "menu/prices.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "common/file_util.h"
#include "common/strings.h"
#include "menu/menu_records.h"
#include "menu/tablet_file.h"
#include "velk7/request_helpers.h"
#include "velk7/stream.h"
#include "velk7/xml_request.h"

namespace dinerva {
namespace {

constexpr size_t kErrorBufferSize = 256;  // an error text of at most 255 characters

// FormatRequest fills the %s fields in order.
constexpr std::string_view kNonOrderPricesRequest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Velk7Query><Velk7CMD CMD=\"GetOrderMenu\" "
    "TableCode=\"%s\" StationCode=\"%s\" DateTime=\"%s\" /></Velk7Query>";
constexpr std::string_view kOrderPricesRequest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Velk7Query><Velk7CMD CMD=\"GetOrderMenu\" "
    "VisitID=\"%s\" OrderID=\"%s\" StationCode=\"%s\"/></Velk7Query>";

// The low 32 bits of the decimal 64-bit integer `text` (blanks around it allowed).
int32_t PriceValue(const std::optional<std::string>& text) {
  // A missing attribute gives 0. A present attribute that is blank or not an integer throws.
  if (!text) return 0;
  const std::string_view s = TrimBlanks(*text);
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // from_chars does not accept a leading '+', so one is skipped here. A lone "+" then fails to
  // parse.
  if (begin != end && *begin == '+') ++begin;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, v);
  if (s.empty() || ec != std::errc() || ptr != end) {
    throw std::runtime_error("'" + *text + "' is not a valid integer value");
  }
  // Keeps the low 32 bits. For example, 4294967297 gives 1 and 2147483648 gives -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

void AppendRecord(uint8_t kind, const DomNode& item, std::string& out) {
  // The record is a byte followed by two int32s, the layout DecodePrices reads back. A bad value
  // throws before out changes, so out only ever gains whole records.
  RecordWriter r(kPriceRecordSize);
  r.PutByte(kind);
  r.PutInt32(PriceValue(item.AttrValue("Ident")));
  r.PutInt32(PriceValue(item.AttrValue("Price")));
  out += r.bytes();
}

// A price file name made of outside values: a plain name without wildcards, so the file
// stays in its folder and a push of it by mask matches it alone.
bool IsPriceFileName(std::string_view name) {
  // Adds a ban on wildcard characters to the plain-name check.
  return IsPlainFileName(name) && name.find_first_of("*?[") == std::string_view::npos;
}

void WritePriceFile(const std::filesystem::path& file, std::string_view records) {
  TabletFile out(file);
  out.Append(records);
  out.Commit();
}

}  // namespace

void AppendPriceRecords(const DomNode& root, bool skip_dish_without_price, std::string& out) {
  // A root without exactly two children gives no records. Each list is used only when it sits in
  // its expected place under its expected name.
  const DomNodeList lists = root.Children();
  if (lists.Count() != 2) return;
  const DomNode dishes = lists.Item(0);
  if (dishes.Name() == "Dishes") {
    const DomNodeList items = dishes.Children();
    for (int i = 0; i < items.Count(); ++i) {
      const DomNode item = items.Item(i);
      // When skipping is off, a dish without Price becomes a record with price 0.
      if (skip_dish_without_price && !item.AttrValue("Price")) continue;
      AppendRecord(kPriceKindDish, item, out);
    }
  }
  const DomNode modifiers = lists.Item(1);
  if (modifiers.Name() == "Modifiers") {
    const DomNodeList items = modifiers.Children();
    for (int i = 0; i < items.Count(); ++i) AppendRecord(kPriceKindModifier, items.Item(i), out);
  }
}

std::string PriceRequestTime(const DateTime& t) {
  char buf[64];
  // Zero-padded year-month-dayThour:minute:second, as the request's DateTime expects.
  std::snprintf(buf, sizeof buf, "%d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

void LoadNonOrderPrices(const PriceContext& ctx, std::string_view table_code) {
  std::string records;
  std::filesystem::path price_file;
  try {
    // Resolved first so that a later failure still leaves a file to rewrite. If resolving itself
    // fails, nothing is written.
    price_file = ctx.folders.Resolve("XMLS\\prices.bin");
    const std::string reply_name = "prices_" + std::string(table_code) + ".xml";
    // The table code becomes part of a TMP file name, so it is checked before any request is sent.
    if (!IsPriceFileName(reply_name)) {
      throw std::runtime_error("table code \"" + std::string(table_code) + "\" cannot name a file");
    }
    ctx.transport.SetTransportKey(ctx.service.ServPWD);
    std::string request =
        FormatRequest(kNonOrderPricesRequest,
                      {table_code, ctx.service.StationCode, PriceRequestTime(ctx.clock.Now())});
    MakeRequestWellFormed(request, "LoadNonOrderPrices", ctx.log);
    const std::filesystem::path reply_file = ctx.folders.Resolve("TMP") / reply_name;
    std::string error;
    if (CallVelk7XMLRPC(ctx.transport, ctx.service.ServAddr, request, reply_file, &error,
                        kErrorBufferSize)) {
      DomDocument doc;
      // A failed call or an unloadable reply leaves records empty, and the empty list is still
      // written below.
      if (doc.LoadFile(reply_file)) AppendPriceRecords(doc.RootElement(), false, records);
    }
  } catch (const std::exception& e) {
    ctx.log.WriteLog("LoadNonOrderPrices: Error: " + std::string(e.what()));
  }
  // Written in every case: a failed request leaves an empty price list, never a stale one.
  if (price_file.empty()) return;
  try {
    WritePriceFile(price_file, records);
  } catch (const std::exception& e) {
    ctx.log.WriteLog("LoadNonOrderPrices: Error: " + std::string(e.what()));
  }
}

void LoadPrices(const PriceContext& ctx, std::string_view visit_id, std::string_view order_id) {
  // Does nothing at all when pos_generation is 6.
  if (ctx.pos_generation == 6) return;
  try {
    const std::string name = "prices" + std::string(visit_id) + std::string(order_id);
    // The ".xml" reply file differs only in its extension, so checking the ".bin" name covers
    // both.
    if (!IsPriceFileName(name + ".bin")) {
      throw std::runtime_error("visit \"" + std::string(visit_id) + "\" and order \"" +
                               std::string(order_id) + "\" cannot name a price file");
    }
    ctx.transport.SetTransportKey(ctx.service.ServPWD);
    std::string request =
        FormatRequest(kOrderPricesRequest, {visit_id, order_id, ctx.service.StationCode});
    MakeRequestWellFormed(request, "LoadPrices", ctx.log);
    ctx.folders.DumpToTmp("LoadPricesXML", request, 0);
    tHeapMemStream reply;
    uint32_t number = 0;
    std::string error;
    if (!CallVelk7XMLRPC2(ctx.transport, ctx.service.ServAddr, "", request, number, reply, &error,
                          kErrorBufferSize)) {
      return;
    }
    const std::filesystem::path tmp = ctx.folders.Resolve("TMP");
    const std::filesystem::path reply_file = tmp / (name + ".xml");
    // The reply is saved to "TMP\<name>.xml" and then parsed from that file.
    WriteWholeFile(reply_file, reply.view());
    DomDocument doc;
    if (!doc.LoadFile(reply_file)) return;
    std::string records;
    try {
      AppendPriceRecords(doc.RootElement(), true, records);
    } catch (const std::exception&) {
      // On a bad value the whole records made so far are still written. The error is then passed
      // on to the log line below.
      WritePriceFile(tmp / (name + ".bin"), records);
      throw;
    }
    WritePriceFile(tmp / (name + ".bin"), records);
  } catch (const std::exception& e) {
    ctx.log.WriteLog("LoadPrices: Error: " + std::string(e.what()));
  }
}

}  // namespace dinerva
