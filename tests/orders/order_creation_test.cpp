/*
 * Tests order creation against a simulated server. OrderFixture supplies Context, the simulator
 * sim_, the reply switches switches_ and the recorded requests. CreateOrder sends GetOrderList,
 * GetWaiterList, CreateOrder and GetRefData for the table name, then answers "OK:visit;order;name"
 * or "ERR:" with a reason; each case changes one reply to follow a different path. Later tests
 * read orders with AppendOrders, LoadOrderList and TestTableServOtherWaiter, and fetch a table
 * name with GetVisitTableName.
 */
#include "orders/order_creation.h"

#include "common/codepage.h"
#include "order_fixture.h"
#include "orders/order_list.h"

namespace dinerva::orders_test {
namespace {

using OrderCreationTest = OrderFixture;
using Strings = std::vector<std::string>;

const char kStol3[] = "\xD0\xA1\xD1\x82\xD0\xBE\xD0\xBB 3";  // "Стол 3"

TEST_F(OrderCreationTest, SendsTheExactRequestsAndAnswersWithTheTableName) {
  // A guest count of "3" becomes three Guest elements labelled 1 to 3 in the CreateOrder request.
  const CreatedOrder o = CreateOrder(Context(), "3", "9001", "3");
  ASSERT_EQ(o.reply.substr(0, 3), "OK:") << o.reply << LogText();
  // The table name is server text on a short frame: windows-1251.
  EXPECT_EQ(o.reply, "OK:" + o.visit + ";" + o.order + ";" + Utf8ToCp1251(kStol3));
  EXPECT_EQ(Commands(), (Strings{"GetOrderList", "GetWaiterList", "CreateOrder", "GetRefData"}));
  EXPECT_EQ(Requests("GetOrderList")[0],
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetOrderList\" "
            "OnlyOpened=\"1\"/></Velk7Query>");
  EXPECT_EQ(Requests("GetWaiterList")[0],
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetWaiterList\" "
            "TableCode=\"3\" RegisteredOnly=\"1\"/></Velk7Query>");
  EXPECT_EQ(Requests("CreateOrder")[0],
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"CreateOrder\">"
            "<Order TableCode=\"3\" WaiterID=\"9001\"><Guests><Guest GuestLabel=\"1\" /><Guest "
            "GuestLabel=\"2\" /><Guest GuestLabel=\"3\" /></Guests><Station code=\"1\"/></Order>"
            "</Velk7CMD></Velk7Query>");
  EXPECT_EQ(Requests("GetRefData")[0],
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
            "RefName=\"Visits\" IgnoreEnums=\"1\" PropMask=\"VisitOrders.(Items.(TableName))\" "
            "RefItemIdent=\"" +
                o.visit + "\" WithMacroProp=\"1\" /></Velk7Query>");
  EXPECT_NE(LogText().find("Create order for table 3 finished: " + o.reply), std::string::npos);
  // The CreateOrder request is also stored byte for byte in TMP/CallCreateOrder0.xml.
  EXPECT_EQ(Read("TMP/CallCreateOrder0.xml"), Requests("CreateOrder")[0]);
}

TEST_F(OrderCreationTest, GuestTypeWithoutStationAndNoGuests) {
  // DefGuestType adds GuestTypeID to the Order. With an empty second settings text no Station
  // element is written, and "0" guests gives an empty Guests element.
  WriteSettings("[VELK7SERV]\nDefGuestType=4\n", "");
  ASSERT_EQ(CreateOrder(Context(), "3", "9001", "0").reply.substr(0, 3), "OK:");
  EXPECT_NE(Requests("CreateOrder")[0].find("<Order TableCode=\"3\" WaiterID=\"9001\" "
                                            "GuestTypeID=\"4\"><Guests></Guests></Order>"),
            std::string::npos)
      << Requests("CreateOrder")[0];
}

TEST_F(OrderCreationTest, AnswerPaths) {
  const std::string kTransportText = "ERR: ";
  struct Case {
    const char* name;
    std::function<void(ReplySwitches&, PosSimulator&)> script;
    std::string table, waiter;
    std::string reply;  // a prefix when it ends with "*"
    bool created;       // a CreateOrder request was sent
  };
  // Refusals found while checking the order list or the waiter list send no CreateOrder. A waiter
  // list that has no Waiters element or is not XML gives an empty reply. Errors after the request
  // is sent carry the server text or a fixed one.
  const Case cases[] = {
      {"served by another", {}, "2", "9002", "ERR:Table is served by another waiter.", false},
      {"own table", {}, "2", "9001", "OK:*", true},
      {"finished visit", {}, "1", "9001", "OK:*", true},
      {"not in the waiter list",
       {},
       "22",
       "9001",
       "ERR:Официант не может работать с выбранным столом",
       false},
      {"waiter list error",
       [](ReplySwitches& s, PosSimulator&) { s.SetError("GetWaiterList", "Busy"); }, "3", "9001",
       "ERR:Busy", false},
      {"waiter list error without text",
       [](ReplySwitches& s, PosSimulator&) { s.SetError("GetWaiterList", std::nullopt); }, "3",
       "9001", "ERR: Unknown error", false},
      {"no Waiters element",
       [](ReplySwitches&, PosSimulator& p) {
         p.SetCommandReply("GetWaiterList", "<Velk7QueryResult Status=\"Ok\"/>");
       },
       "3", "9001", "", false},
      {"waiter list not XML",
       [](ReplySwitches&, PosSimulator& p) { p.SetCommandReply("GetWaiterList", "oops"); }, "3",
       "9001", "", false},
      {"waiter list dropped", [](ReplySwitches& s, PosSimulator&) { s.Drop("GetWaiterList"); }, "3",
       "9001", "ERR: *", false},
      {"no VisitID", [](ReplySwitches& s, PosSimulator&) { s.Omit("CreateOrder", "VisitID"); }, "3",
       "9001", "ERR:Wrong parameter list", true},
      {"no OrderID", [](ReplySwitches& s, PosSimulator&) { s.Omit("CreateOrder", "OrderID"); }, "3",
       "9001", "ERR:Wrong parameter list", true},
      {"empty VisitID",
       [](ReplySwitches&, PosSimulator& p) {
         p.SetCommandReply("CreateOrder",
                           "<Velk7QueryResult Status=\"Ok\" VisitID=\"\" OrderID=\"5\"/>");
       },
       "3", "9001", "ERR:Wrong parameter list", true},
      {"creation error",
       [](ReplySwitches& s, PosSimulator&) { s.SetError("CreateOrder", "Кухня закрыта"); }, "3",
       "9001", "ERR:Кухня закрыта", true},
      {"creation error without text",
       [](ReplySwitches& s, PosSimulator&) { s.SetError("CreateOrder", std::nullopt); }, "3",
       "9001", "ERR:Unknown error", true},
      {"creation dropped", [](ReplySwitches& s, PosSimulator&) { s.Drop("CreateOrder"); }, "3",
       "9001", "ERR:Server connection error", true},
      {"creation not XML",
       [](ReplySwitches&, PosSimulator& p) { p.SetCommandReply("CreateOrder", ""); }, "3", "9001",
       "ERR:Unknown error", true},
  };
  // Switches, replies and recorded requests are cleared for each case, so one case's script cannot
  // leak into the next.
  for (const Case& c : cases) {
    switches_.Clear();
    sim_->ClearCommandReplies();
    sim_->ClearRequests();
    if (c.script) c.script(switches_, *sim_);
    const CreatedOrder o = CreateOrder(Context(), c.table, c.waiter, "2");
    // A trailing "*" makes the expected reply a prefix: "OK:*" needs "OK:" followed by at least
    // one more character.
    if (!c.reply.empty() && c.reply.back() == '*') {
      EXPECT_EQ(o.reply.substr(0, c.reply.size() - 1), c.reply.substr(0, c.reply.size() - 1))
          << c.name;
      EXPECT_GT(o.reply.size(), c.reply.size() - 1) << c.name;
    } else {
      EXPECT_EQ(o.reply, c.reply) << c.name;
    }
    EXPECT_EQ(Requests("CreateOrder").size(), c.created ? 1u : 0u) << c.name;
    // A visit is returned exactly when the reply starts with "OK:".
    EXPECT_EQ(!o.visit.empty(), o.reply.substr(0, 3) == "OK:") << c.name;
  }
}

TEST_F(OrderCreationTest, GuestCountThatIsNotANumberOrTooLargeCreatesNothing) {
  // "two" throws before any request is sent. 501 and the largest int are refused by the guest
  // limit, and 500 is accepted.
  EXPECT_THROW(CreateOrder(Context(), "3", "9001", "two"), std::runtime_error);
  EXPECT_EQ(CreateOrder(Context(), "3", "9001", "501").reply, "ERR:Too many guests");
  EXPECT_EQ(CreateOrder(Context(), "3", "9001", "2147483647").reply, "ERR:Too many guests");
  EXPECT_TRUE(Requests("CreateOrder").empty());
  EXPECT_EQ(CreateOrder(Context(), "3", "9001", "500").reply.substr(0, 3), "OK:");
}

TEST_F(OrderCreationTest, ExistingOrderIsAnsweredFromTheOrderListAlone) {
  // With AddIfOrderExists=1, table 2 already has an open order (visit 5001, order 7001), so it is
  // answered after GetOrderList with no other request.
  WriteSettings("[VELK7SERV]\nAddIfOrderExists=1\n");
  const CreatedOrder o = CreateOrder(Context(), "2", "9002", "2");
  EXPECT_EQ(o.reply, "OK:5001;7001;" + Utf8ToCp1251("Стол 2 / 1"));
  EXPECT_EQ(o.visit, "5001");
  EXPECT_EQ(o.order, "7001");
  EXPECT_EQ(Commands(), (Strings{"GetOrderList"}));
  // A table without an open order goes on to the checks and the creation.
  sim_->ClearRequests();
  EXPECT_EQ(CreateOrder(Context(), "3", "9001", "1").reply.substr(0, 3), "OK:");
  EXPECT_EQ(Commands(), (Strings{"GetOrderList", "GetOrderList", "GetWaiterList", "CreateOrder",
                                 "GetRefData"}));
  // An order list the server refuses is empty: the creation goes on past it.
  sim_->ClearRequests();
  // A refused order list counts as empty, so table 2 is not found as another waiter's table and
  // the creation goes ahead. LoadOrderList then holds no orders and logs the server text.
  switches_.SetError("GetOrderList", "busy");
  EXPECT_EQ(CreateOrder(Context(), "2", "9001", "1").reply.substr(0, 3), "OK:");
  EXPECT_EQ(Requests("CreateOrder").size(), 1u);
  TBufOrderList list;
  LoadOrderList(Context(), list);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_NE(LogText().find("Error on GetOrderList: busy"), std::string::npos);
}

// A list long enough to be cut by a fixed reply buffer still finds the other waiter's
// order at its end.
TEST_F(OrderCreationTest, LongOrderListIsReadWhole) {
  std::string list = "<Velk7QueryResult Status=\"Ok\">";
  // Grows the reply past 100000 bytes with open orders of waiter 9001 on tables "t0", "t1" and so
  // on. The order of waiter 9002 on table 3 is appended last.
  for (int i = 0; list.size() < 100000; ++i) {
    list += "<Visit VisitID=\"" + std::to_string(i) +
            "\" Finished=\"0\"><Orders><Order OrderID=\"1\" WaiterID=\"9001\" TableCode=\"t" +
            std::to_string(i) + "\"/></Orders></Visit>";
  }
  list +=
      "<Visit VisitID=\"1\"><Orders><Order WaiterID=\"9002\" TableCode=\"3\"/></Orders>"
      "</Visit></Velk7QueryResult>";
  sim_->SetCommandReply("GetOrderList", list);
  // For waiter 9001, table 3 is served by someone else (9002); for 9002 it is its own table.
  EXPECT_TRUE(TestTableServOtherWaiter(Context(), "3", "9001"));
  EXPECT_FALSE(TestTableServOtherWaiter(Context(), "3", "9002"));
  TBufOrderList orders;
  LoadOrderList(Context(), orders);
  ASSERT_NE(orders.FindByTable("3"), nullptr);
  EXPECT_EQ(orders.FindByTable("3")->WaiterID, 9002);
}

TEST_F(OrderCreationTest, TableCheckFailuresDoNotRefuse) {
  // A failed or dropped GetOrderList gives false, so the check never refuses a table it could not
  // read. With normal replies, table 2 belongs to waiter 9001 and is refused to 9002.
  switches_.SetError("GetOrderList", "down");
  EXPECT_FALSE(TestTableServOtherWaiter(Context(), "2", "9002"));
  switches_.Clear();
  switches_.Drop("GetOrderList");
  EXPECT_FALSE(TestTableServOtherWaiter(Context(), "2", "9002"));
  EXPECT_NE(LogText().find("Error on GetOrderList: down"), std::string::npos);
  switches_.Clear();
  EXPECT_TRUE(TestTableServOtherWaiter(Context(), "2", "9002"));
}

TEST_F(OrderCreationTest, OrderListKeepsOpenVisitsInOrder) {
  DomDocument doc;
  ASSERT_TRUE(doc.LoadText(
      "<Velk7QueryResult Status=\"Ok\">"
      "<Visit VisitID=\"1\" Finished=\"1\"><Orders><Order OrderID=\"10\" TableCode=\"A\"/>"
      "</Orders></Visit>"
      "<Visit><Orders><Order OrderID=\"11\" TableCode=\"A\"/></Orders></Visit>"
      "<Visit VisitID=\"2\"><Orders><Order OrderID=\"12\" TableCode=\"A\" OrderName=\"first\" "
      "Bill=\"true\" ToPaySum=\"150\" Version=\"3\" WaiterID=\"7\" WaiterCode=\"w\" "
      "TableID=\"99\"/><Order OrderID=\"13\" TableCode=\"A\"/><Order OrderID=\"14\"/></Orders>"
      "<Orders><Order OrderID=\"15\" TableCode=\"B\"/></Orders></Visit>"
      "</Velk7QueryResult>"));
  TBufOrderList list;
  AppendOrders(doc.RootElement(), list);
  // Visit 1 is finished and the next visit has no VisitID, so neither adds an order. Visit 2 gives
  // orders 12, 13 and 14, and its second Orders element is not read.
  ASSERT_EQ(list.Count(), 3);
  // Orders 12 and 13 both have table A; the lookup returns 12, the first.
  const TBufOrder* a = list.FindByTable("A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->OrderID, 12);
  EXPECT_EQ(a->VisitID, 2);
  EXPECT_EQ(a->OrderName, "first");
  // The order name in windows-1251, cut to 255 characters.
  ASSERT_TRUE(doc.LoadText("<R><Visit VisitID=\"1\"><Orders><Order OrderID=\"1\" OrderName=\"" +
                           std::string(300, 'x') + "\"/><Order OrderID=\"2\" OrderName=\"" +
                           [] {
                             std::string ya;
                             for (int i = 0; i < 300; ++i) ya += "\xD0\xAF";  // "Ya", Cyrillic
                             return ya;
                           }() +
                           "\"/></Orders></Visit></R>"));
  TBufOrderList names;
  AppendOrders(doc.RootElement(), names);
  ASSERT_EQ(names.Count(), 2);
  EXPECT_EQ(names.Item(0).OrderName, std::string(255, 'x'));
  // 300 two-byte UTF-8 letters become single windows-1251 bytes 0xDF, cut to 255.
  EXPECT_EQ(names.Item(1).OrderName, std::string(255, '\xDF'));
  EXPECT_TRUE(a->Bill);
  EXPECT_EQ(a->ToPaySum, 150);
  EXPECT_EQ(a->Version, 3);
  EXPECT_EQ(a->WaiterID, 7);
  EXPECT_EQ(a->WaiterCode, "w");
  EXPECT_EQ(a->TableID, 99);
  EXPECT_EQ(list.Item(2).TableCode, "");
  EXPECT_EQ(list.FindByTable("B"), nullptr);  // only the first Orders element counts

  // A bad number stops the list; the orders before it stay.
  ASSERT_TRUE(
      doc.LoadText("<R><Visit VisitID=\"1\"><Orders><Order OrderID=\"1\"/>"
                   "<Order OrderID=\"x\"/></Orders></Visit></R>"));
  TBufOrderList partial;
  // The bad OrderID throws after order 1 is already appended, and that order stays in the list.
  EXPECT_THROW(AppendOrders(doc.RootElement(), partial), std::runtime_error);
  EXPECT_EQ(partial.Count(), 1);
}

TEST_F(OrderCreationTest, VisitTableNameNeedsTheWholePath) {
  const struct {
    const char* reply;
    const char* name;
  } cases[] = {
      {"<R><Velk7Reference><Items><Item><VisitOrders><Items><Item TableName=\"T\"/></Items>"
       "</VisitOrders></Item></Items></Velk7Reference></R>",
       "T"},
      {"<R><Velk7Reference><Items><Item/><Item/></Items></Velk7Reference></R>", ""},
      {"<R><Other/></R>", ""},
      {"<R><Velk7Reference><Items><Item><VisitOrders><Items><Item/></Items></VisitOrders>"
       "</Item></Items></Velk7Reference></R>",
       ""},
      {"nonsense", ""},
  };
  // Only the full Velk7Reference, Items, Item, VisitOrders, Items, Item path with a TableName
  // gives a name. Any break in it, or a reply that is not XML, gives an empty name.
  for (const auto& c : cases) {
    sim_->SetCommandReply("GetRefData", c.reply);
    EXPECT_EQ(GetVisitTableName(Context(), DomNode(), "5"), c.name) << c.reply;
  }
  sim_->ClearRequests();
  // An empty visit sends no request at all.
  EXPECT_EQ(GetVisitTableName(Context(), DomNode(), ""), "");
  EXPECT_TRUE(Commands().empty());
  // The visit of an Order child in the given node wins over the given visit.
  DomDocument doc;
  ASSERT_TRUE(doc.LoadText("<R><Order/><Order visit=\"5001\"/></R>"));
  // The first Order child has no visit, so the second one's "5001" is used instead of "9". With
  // the replies cleared, the simulator answers from its own data.
  sim_->ClearCommandReplies();
  EXPECT_EQ(GetVisitTableName(Context(), doc.RootElement(), "9"),
            "\xD0\xA1\xD1\x82\xD0\xBE\xD0\xBB 2");  // "Стол 2"
}

}  // namespace
}  // namespace dinerva::orders_test
