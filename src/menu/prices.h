// The price files for the tablets: the menu files carry no prices, so the central server's
// menu-with-prices command ("GetOrderMenu") gives them.
//
//   "XMLS\prices.bin"                    prices of the virtual table at the current time,
//                                        fetched by every reference download
//   "TMP\prices" + visit + order + ".bin" prices of one order, after its creation
//
// Price file: a sequence of 9-byte records, no header, no count (record conventions of
// menu_records.h):
//
//   byte kind (1 dish, 2 modifier) | int32 Ident | int32 Price
//
// All dish records first, in the order of the reply, then all modifier records. Ident and
// Price are decimal integers; the low 32 bits of their 64-bit value are written.
//
// Expected reply: a root element with exactly two children, "Dishes" then "Modifiers",
// each child of those one dish or modifier with the attributes Ident and Price.
//
// Threads: the functions hold no state; LoadNonOrderPrices runs inside a reference
// download (under the file-preparation flag), LoadPrices on any reply thread, several at
// once for different orders.
#ifndef DINERVA_MENU_PRICES_H_
#define DINERVA_MENU_PRICES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/dom_document.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/working_folders.h"
#include "velk7/transport.h"

namespace dinerva {

inline constexpr uint8_t kPriceKindDish = 1;
inline constexpr uint8_t kPriceKindModifier = 2;
inline constexpr size_t kPriceRecordSize = 9;

// What both price loads need. ServAddr, ServPWD and StationCode come from `service`.
struct PriceContext {
  Velk7Transport& transport;
  const WorkingFolders& folders;
  Log& log;
  const Clock& clock;
  const ServiceSettings& service;
  int pos_generation = 7;
};

// Appends the price records of the reply whose root element is `root` to `out`. A root
// without exactly two children adds nothing; a first child not named "Dishes" (or a second
// not named "Modifiers") adds no records of its kind. A dish without Price is written with
// 0, or left out when `skip_dish_without_price`; a modifier without Price gets 0; a missing
// Ident gives 0. Throws std::runtime_error for an Ident or Price that is not a decimal
// integer; `out` then holds the records before it.
void AppendPriceRecords(const DomNode& root, bool skip_dish_without_price, std::string& out);

// The time text of the price request: "2015-04-01T13:30:00".
std::string PriceRequestTime(const DateTime& t);

// Fetches the prices of the table `table_code` (the setting VirtualTable) at the current
// time into "TMP\prices_" + table code + ".xml" and writes "XMLS\prices.bin" from it. The
// file is written in every case, under a temporary name renamed into place: empty when the
// request fails (nothing logged) or the reply does not load, and with the records before
// the error when a value is malformed ("LoadNonOrderPrices: Error: " + message). A table
// code that cannot name a file gives an empty price file and the error line. Never throws.
void LoadNonOrderPrices(const PriceContext& ctx, std::string_view table_code);

// Fetches the prices of one order and writes "TMP\prices" + visit + order + ".bin" (the
// reply is kept as the same name with ".xml", the request as the dump "LoadPricesXML0").
// Nothing at all for the older POS generation (pos_generation 6). When the request fails
// or the reply does not load, no price file is written and nothing is logged. Identifiers
// that together do not make a plain file name are refused with "LoadPrices: Error: " +
// reason before anything is sent. Never throws.
void LoadPrices(const PriceContext& ctx, std::string_view visit_id, std::string_view order_id);

}  // namespace dinerva

#endif  // DINERVA_MENU_PRICES_H_
