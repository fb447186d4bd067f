// Saving dishes into an order: the tablet's line becomes the central server's "SaveOrder"
// document, and the server's session number (or its error) becomes the answer.
//
// The line: visit ; orderIdent ; sessionID ; item ; item ; ... ; waiterID ;
// An item is a letter, one character that is not looked at, and its data:
//   K<c>course               starts a session with this course
//   C<c>id,quantity[,seat]   a combo          (the seat only in the seat format)
//   D<c>id,quantity[,seat]   a dish
//   M<c>id                   a modifier of the current dish, or a component of the
//                            current combo (also before any C or D)
// The scan stops at the first field that does not begin with K, C, D or M, or at a last
// field without its ";".
//
// The document (values XML-escaped; plain values give exactly this text):
//   <?xml version="1.0" encoding="UTF-8"?><Velk7Query><Velk7CMD CMD="SaveOrder"
//   deferred="0"><Order visit=".." orderIdent=".."/>
//   <Session isDraft="1" sessionID=".."><Station code=".." /><Author id="<waiter>" />
//   <Course id=".."/><Dish id=".." quantity=".."><Modi id=".."/></Dish>...</Session>...
//   </Velk7CMD></Velk7Query>
//
// Threads: any reply thread.
#ifndef DINERVA_ORDERS_ORDER_SAVING_H_
#define DINERVA_ORDERS_ORDER_SAVING_H_

#include <optional>
#include <string>
#include <string_view>

#include "orders/order_context.h"

namespace dinerva {

// The SaveOrder document for `line`. Items before the first K stand after the Order
// element without a session; an item still open when the first session starts, or at the
// end, is closed, so the document is always well-formed. Missing values of
// a C or D item are empty.
std::string BuildSaveOrderRequest(std::string_view line, bool with_seat, bool order_draft,
                                  std::string_view station_code);

// The waiter ID of a line: its second to last ";"-separated piece (the line ends with the
// ID and a ";"), empty for a line of fewer than 2 pieces.
std::string WaiterIdOfLine(std::string_view line);

// Sends the order saving and answers:
//   "OK:" + sessionID                         the session was saved
//   "ERR:" + the localised "Wrong parameter list."   accepted without a sessionID
//   ""                                        accepted without a Session, or a document
//                                             whose root is not a query result
//   "ERR:Server connection error"             the call failed
//   "ERR:" + the server's text / "ERR:Unknown error"  a server error (also Status "Ok"
//                                             with a non-empty ErrorText)
//   nullopt                                   the reply is not well-formed XML: the
//                                             command ends and the tablet gets no answer
// When `notify` and the session was saved, the waiter is sent "<table>: <hh:mm:ss>: added
// order." through CallWaiter before the answer. Waits 100 ms before returning (not after
// an unreadable reply).
std::optional<std::string> SaveOrder(const OrderContext& ctx, std::string_view line, bool notify,
                                     bool with_seat);

}  // namespace dinerva

#endif  // DINERVA_ORDERS_ORDER_SAVING_H_
