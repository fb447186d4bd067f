// Opening a table: the check that no other waiter serves it, the check that the central
// server lets this waiter work there, the order creation itself, and the lookup of a
// visit's table name (which order saving uses too).
//
// Requests (values XML-escaped; plain values give exactly these texts):
//   GetOrderList   <Velk7CMD CMD="GetOrderList" OnlyOpened="1"/>
//   GetWaiterList  <Velk7CMD CMD="GetWaiterList" TableCode=".." RegisteredOnly="1"/>
//   CreateOrder    <Velk7CMD CMD="CreateOrder"><Order TableCode=".." WaiterID=".."
//                  [GuestTypeID=".."]><Guests><Guest GuestLabel="1" />..</Guests>
//                  [<Station code=".."/>]</Order></Velk7CMD>
//   GetRefData     RefName="Visits" .. RefItemIdent="<visit>"
//
// Threads: any reply thread; nothing here serialises two creations for one table (the
// central server decides).
#ifndef DINERVA_ORDERS_ORDER_CREATION_H_
#define DINERVA_ORDERS_ORDER_CREATION_H_

#include <string>
#include <string_view>

#include "common/dom_document.h"
#include "orders/order_context.h"

namespace dinerva {

// Guest counts above this are refused: a request of that many Guest elements would only
// burden the server.
inline constexpr int kMaxGuests = 500;
inline constexpr std::string_view kReplyTooManyGuests = "ERR:Too many guests";
// The answer for a waiter whom the POS's waiter list does not allow at the table.
inline constexpr std::string_view kWaiterNotAllowedAnswer =
    "ERR:Официант не может работать с выбранным столом";

struct CreatedOrder {
  std::string reply;  // "OK:<visit>;<order>;<table or order name>", "ERR:..." or empty
  std::string visit;  // set only on success
  std::string order;
};

// Opens an order on `table` for `waiter` with `guests` guests.
//  - AddIfOrderExists: an open order at the table answers "OK:" + its visit, order and
//    order name, and nothing but the order list is asked.
//  - a table served by another waiter: "ERR:" + the localised "Table is served by another
//    waiter.".
//  - the waiter list: a failed call answers "ERR: " + the transport's text; a server
//    error "ERR:" + its text ("ERR: Unknown error" without one); a waiter not in the list
//    "ERR:Официант не может работать с выбранным столом"; a reply without a Waiters
//    element, or one that is not a result document, the empty reply.
//  - the creation: "OK:" + visit + ";" + order + ";" + the visit's table name; a failed
//    call "ERR:Server connection error"; a reply without a non-empty VisitID or OrderID
//    "ERR:Wrong parameter list"; a server error "ERR:" + its text.
// Throws std::runtime_error when `guests` is not a number (nothing is created); a count
// above kMaxGuests answers kReplyTooManyGuests. Waits 200 ms before returning an answer
// of the existing order or of the creation.
CreatedOrder CreateOrder(const OrderContext& ctx, const std::string& table,
                         const std::string& waiter, const std::string& guests);

// True when an open order at `table` belongs to a waiter other than `waiter` (finished
// visits never count). Any failure gives false, logged.
bool TestTableServOtherWaiter(const OrderContext& ctx, const std::string& table,
                              const std::string& waiter);

// The table name of a visit: the visit is the `visit` attribute of the first Order child
// of `node` that has one, else `visit_id`. Empty without a visit, when the call fails or
// when the reply is not Velk7Reference/Items/Item/VisitOrders/Items/Item (each the only
// child of its parent).
std::string GetVisitTableName(const OrderContext& ctx, const DomNode& node,
                              const std::string& visit_id);

}  // namespace dinerva

#endif  // DINERVA_ORDERS_ORDER_CREATION_H_
