// The open orders as the central server lists them ("GetOrderList" with OnlyOpened "1"),
// held for one order creation: it asks whether a table already has an open order.
//
//   <Velk7QueryResult Status="Ok">
//     <Visit VisitID="5001" Finished="0">          Finished "1" and no VisitID: skipped
//       <Orders>                                  only the first Orders is read
//         <Order OrderID=".." WaiterID=".." WaiterCode=".." TableID=".." TableCode=".."
//                OrderName=".." Bill=".." ToPaySum=".." Version=".."/>
//
// Threads: a list belongs to the one operation that loads it.
#ifndef DINERVA_ORDERS_ORDER_LIST_H_
#define DINERVA_ORDERS_ORDER_LIST_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/dom_document.h"
#include "orders/order_context.h"

namespace dinerva {

// One open order. Texts are cut to 255 characters; an absent attribute gives 0, false or
// the empty text. The order name, which goes back to the tablet on a short frame, is in
// the host's code page (windows-1251); the codes stay UTF-8, as the tablet sends the
// table code it is compared with.
struct TBufOrder {
  int32_t VisitID = 0;
  int32_t OrderID = 0;
  int32_t WaiterID = 0;
  std::string WaiterCode;
  int32_t TableID = 0;
  std::string TableCode;
  std::string OrderName;
  bool Bill = false;
  int32_t ToPaySum = 0;
  int32_t Version = 0;
};

class TBufOrderList {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  const TBufOrder& Item(int index) const { return items_.at(static_cast<size_t>(index)); }
  void Add(TBufOrder order) { items_.push_back(std::move(order)); }
  // The first order whose TableCode equals `table_code` exactly, or nullptr.
  const TBufOrder* FindByTable(std::string_view table_code) const;

 private:
  std::vector<TBufOrder> items_;
};

// Appends the open orders of a GetOrderList result whose root is `root` (Status "Ok"
// assumed). Throws std::runtime_error for a number or boolean that does not convert; the
// orders before it stay in `list`.
void AppendOrders(const DomNode& root, TBufOrderList& list);

// Asks the server for its open orders and fills `list`. Reports nothing: a failed call
// ("Error on call CallVelk7XMLRPCToStream for GetOrderList"), a reply that does not load
// ("XML Loaded error"), a server error ("Error on GetOrderList: <text>") or a bad value
// ("LoadOrderList: Error: <message>") is logged and leaves the list empty or partly filled.
// Each reply is kept as "TMP\GetOrderListRes<hh_mm_ss> 0.xml".
void LoadOrderList(const OrderContext& ctx, TBufOrderList& list);

}  // namespace dinerva

#endif  // DINERVA_ORDERS_ORDER_LIST_H_
