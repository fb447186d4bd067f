// The four free-text commands of a tablet, none of which is answered:
//
//   OrderComment   visit;orderIdent;comment;        "UpdateOrder" with the comment
//   CallWaiter     waiterID;table;message           "WaiterMessage" to the waiter (with
//                                                   "reserv:" in the message, a table
//                                                   reservation first)
//   WaiterComment  waiterID;name;table;flag;message  a file in "Messages" and a stored row
//   DishComment    waiterID;name;dishID;dishName;mark;table;from;message
//                                                   a file in "Messages" and a stored row
//
// The last field is everything after the separator before it (the comment of
// OrderComment ends at its first ";"). Fields missing at the end of a line are empty, so
// a waiter call without a message still goes out. Texts typed on the tablet arrive in
// UTF-8; in the files, lines marked "via ANSI" below pass through windows-1251 (characters
// it lacks become "?") and the others are written as received.
//
// Threads: any reply thread.
#ifndef DINERVA_ORDERS_ORDER_MESSAGES_H_
#define DINERVA_ORDERS_ORDER_MESSAGES_H_

#include <string>
#include <string_view>
#include <vector>

#include "orders/order_context.h"

namespace dinerva {

// The first `n` - 1 ";"-separated fields of `line` and, as the n-th, everything after
// them: always `n` fields, those missing at the end empty (so a waiter call without a
// message still goes out).
std::vector<std::string> SplitFields(std::string_view line, size_t n);

// Sets the order's comment. Returns "OK:" + the server's SessionID, or the "ERR:" text
// (for the log only; the tablet gets no answer).
std::string OrderComment(const OrderContext& ctx, std::string_view line);

// Sends the message "<table>: <message> " to the waiter (or, for the older generation,
// "#<table>  <message>" through its client). A message containing "reserv:" first runs
// the reservation: a file "Reserv\ReservMsg_..." with the values wn, rtb, rd, rt and ds of
// the "&"-separated name=value pairs after "reserv:", a formatted message to the waiter,
// and a stored reservation; the message itself, without "reserv:", follows. A failed
// call is only logged.
void CallWaiter(const OrderContext& ctx, std::string_view line);

// A waiter's message: the file "Messages\WtMsg_..." and a stored row with every ";" of the
// message turned into a line feed. An empty message does nothing. A waiter ID or flag
// that is not a number skips the stored row (logged); the file is written anyway.
void WaiterComment(const OrderContext& ctx, std::string_view line);

// A guest's comment on a dish: the file "Messages\DishCmnt_..." and a stored row. An
// empty message does nothing. A waiter ID, dish ID or mark that is not a number skips the
// stored row (logged).
void DishComment(const OrderContext& ctx, std::string_view line);

}  // namespace dinerva

#endif  // DINERVA_ORDERS_ORDER_MESSAGES_H_
