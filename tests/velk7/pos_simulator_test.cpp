/*
 * Runs the demo restaurant from the source tree behind a PosSimulator and drives it through a
 * Velk7Transport with CallCommand, as a client would. The fixture's SetUp loads the restaurant and
 * starts the simulator with a handler that passes each request text to the restaurant's Answer.
 * Ask sends one request, parses the reply into the caller's DomDocument and expects it to be
 * accepted. The tests read the reference lists and walk one order from creation through saving,
 * updating, listing and printing. They also check the error replies for bad requests, and one
 * error scripted on the simulator with SetCommandError.
 */
#include "possim/pos_simulator.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/dom_document.h"
#include "possim/restaurant.h"
#include "velk7/request_helpers.h"
#include "velk7/xml_request.h"

namespace dinerva {
namespace {

// The demo restaurant served through the real exchange, as the server's operations ask.
class DemoRestaurantTest : public testing::Test {
 protected:
  // The restaurant must load before the simulator is built, since the handler reads restaurant_
  // through this. A fatal ASSERT here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    std::string error;
    restaurant_ = Restaurant::Load(DINERVA_SOURCE_DIR "/demo/restaurant", &error);
    ASSERT_TRUE(restaurant_) << error;
    SimOptions o;
    // The same string is passed to CallCommand in every exchange of these tests.
    o.password = "demo";
    sim_ = std::make_unique<PosSimulator>(
        o, [this](const std::string& request) { return restaurant_->Answer(request); });
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }

  // The reply root of `request`, checked to be accepted.
  DomNode Ask(const std::string& request, DomDocument& doc) {
    // The checks here are EXPECT, not ASSERT, so Ask still returns the root, possibly empty, and
    // the caller's own checks then report on it.
    const CommandCall call = CallCommand(transport_, sim_->address(), "demo", request);
    EXPECT_TRUE(call.connected) << call.error;
    // The node comes from doc, which is why the caller passes its own document in and keeps it
    // alive while it uses the root.
    const DomNode root = LoadQueryResult(doc, call.reply_text);
    EXPECT_TRUE(root) << call.reply_text;
    // A nullopt from CheckQueryResult means the reply was accepted. An error reply comes back as
    // its text and is printed together with the raw reply.
    EXPECT_EQ(CheckQueryResult(root, "Test", Log::Null(), nullptr), std::nullopt)
        << call.reply_text;
    return root;
  }

  // Searches only one level and returns the first direct child with the given name, or a default
  // DomNode when there is none.
  static DomNode Child(const DomNode& n, std::string_view name) {
    const DomNodeList list = n.Children();
    for (int i = 0; i < list.Count(); ++i) {
      if (list.Item(i).Name() == name) return list.Item(i);
    }
    return DomNode();
  }

  std::unique_ptr<Restaurant> restaurant_;
  std::unique_ptr<PosSimulator> sim_;
  Velk7Transport transport_;
};

TEST_F(DemoRestaurantTest, ServesTheReferenceLists) {
  struct Case {
    const char* request;
    int items;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
       "RefName=\"MenuItems\" IgnoreEnums=\"1\" OnlyActive=\"1\" WithMacroProp=\"1\" "
       "/></Velk7Query>",
       10},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
       "RefName=\"SelectorGroups\" RefItemIdent=\"40\" WithChildItems=\"2\" IgnoreEnums=\"1\" "
       "OnlyActive=\"1\" WithMacroProp=\"1\"/></Velk7Query>",
       1},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
       "RefName=\"ModiGroups\" IgnoreEnums=\"1\" WithChildItems=\"2\" PropMask=\"items.(Ident,"
       "Code)\"WithMacroProp=\"1\" /></Velk7Query>",
       3},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
       "RefName=\"ModiSchemes\" IgnoreEnums=\"1\" WithChildItems=\"2\"/></Velk7Query>",
       2},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
       "RefName=\"Employees\" IgnoreEnums=\"1\" WithChildItems=\"0\"/></Velk7Query>",
       3},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetRefData\" "
       "RefName=\"HallPlans\" IgnoreEnums=\"1\" WithChildItems=\"2\" WithMacroProp=\"1\"/>"
       "</Velk7Query>",
       2},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?> <Velk7Query><Velk7CMD CMD=\"GetRefData\" "
       "RefName=\"Kurses\" IgnoreEnums=\"1\" WithMacroProp=\"1\" OnlyActive = \"1\"/></Velk7Query>",
       4},
  };
  // Each request gets a fresh document, so nodes from one reply never mix with the next.
  for (const Case& c : cases) {
    DomDocument doc;
    const DomNode root = Ask(c.request, doc);
    // Exactly one child, the reference, as the converters require.
    ASSERT_EQ(root.Children().Count(), 1) << c.request;
    // The expected count is the number of children of Items under Velk7Reference, and it is fixed
    // for each case by the demo data.
    EXPECT_EQ(Child(Child(root, "Velk7Reference"), "Items").Children().Count(), c.items)
        << c.request;
  }
  // The simulator records one request per exchange, in order. So one entry per case shows no call
  // was repeated, and the first entry keeps the text exactly as it was sent.
  EXPECT_EQ(sim_->Requests().size(), std::size(cases));
  EXPECT_EQ(sim_->Requests().front().text, cases[0].request);
}

TEST_F(DemoRestaurantTest, CreatesSavesAndDescribesAnOrder) {
  DomDocument doc;
  // In the demo data, table 3 has two registered waiters.
  DomNode root = Ask(FormatRequest("<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query>"
                                   "<Velk7CMD CMD=\"GetWaiterList\" TableCode=\"%s\" "
                                   "RegisteredOnly=\"1\"/></Velk7Query>",
                                   {"3"}),
                     doc);
  EXPECT_EQ(Child(root, "Waiters").Children().Count(), 2);

  root = Ask(FormatRequest("<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD "
                           "CMD=\"CreateOrder\"><Order TableCode=\"%s\" WaiterID=\"%s\">"
                           "</Order></Velk7CMD></Velk7Query>",
                           {"3", "9001"}),
             doc);
  // VisitID and OrderID from the CreateOrder reply identify the order in every later request.
  // value_or("") turns a missing attribute into an empty string that the ASSERTs below catch.
  const std::string visit = root.AttrValue("VisitID").value_or("");
  const std::string order = root.AttrValue("OrderID").value_or("");
  ASSERT_FALSE(visit.empty());
  ASSERT_FALSE(order.empty());

  DomDocument visits;
  root = Ask(FormatRequest("<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD "
                           "CMD=\"GetRefData\" RefName=\"Visits\" IgnoreEnums=\"1\" "
                           "PropMask=\"VisitOrders.(Items.(TableName))\" RefItemIdent=\"%s\" "
                           "WithMacroProp=\"1\" /></Velk7Query>",
                           {visit}),
             visits);
  // Walks Velk7Reference, Items, Item, VisitOrders, Items and Item, down to the order entry that
  // PropMask asked to carry TableName.
  const DomNode item = Child(
      Child(Child(Child(Child(Child(root, "Velk7Reference"), "Items"), "Item"), "VisitOrders"),
            "Items"),
      "Item");
  EXPECT_EQ(item.AttrValue("TableName"), "\xD0\xA1\xD1\x82\xD0\xBE\xD0\xBB 3");  // "Стол 3"

  // Saves a draft session by waiter 9001 holding two of dish 1003 with modifier 611. The reply
  // must carry a sessionID on its Session child.
  root =
      Ask(FormatRequest("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Velk7Query><Velk7CMD "
                        "CMD=\"SaveOrder\" deferred=\"0\"><Order visit=\"%s\" orderIdent=\"%s\"/>"
                        "<Session isDraft=\"1\" sessionID=\"1\"><Station code=\"1\" /><Author "
                        "id=\"9001\" /><Course id=\"901\"/><Dish id=\"1003\" quantity=\"2\"><Modi "
                        "id=\"611\"/></Dish></Session></Velk7CMD></Velk7Query>",
                        {visit, order}),
          doc);
  EXPECT_TRUE(Child(root, "Session").AttrValue("sessionID"));

  // The comment value holds markup characters. FormatRequest escapes them, so the request stays a
  // single well-formed command.
  root = Ask(FormatRequest("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Velk7Query><Velk7CMD "
                           "CMD=\"UpdateOrder\" Visit=\"%s\" OrderIdent=\"%s\" "
                           "NonPersistentComment=\"%s\"></Velk7CMD></Velk7Query>",
                           {visit, order, "no onion <please>"}),
             doc);
  // After UpdateOrder the attribute is spelled SessionID, while after SaveOrder it is sessionID.
  EXPECT_TRUE(Child(root, "Session").AttrValue("SessionID"));

  root =
      Ask("<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD "
          "CMD=\"GetOrderList\" OnlyOpened=\"1\"/></Velk7Query>",
          doc);
  // OnlyOpened is set, so no listed entry may be finished, and the created order must appear among
  // them with its table and sum.
  bool found = false;
  const DomNodeList list = root.Children();
  for (int i = 0; i < list.Count(); ++i) {
    const DomNode o = Child(Child(list.Item(i), "Orders"), "Order");
    if (o.AttrValue("OrderID") == order) {
      found = true;
      EXPECT_EQ(o.AttrValue("TableCode"), "3");
      EXPECT_EQ(o.AttrValue("ToPaySum"), "388000");  // 2 x (189000 + 5000), in kopecks
    }
    EXPECT_NE(list.Item(i).AttrValue("Finished"), "1");
  }
  EXPECT_TRUE(found);

  root = Ask(FormatRequest("<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD "
                           "CMD=\"GetDocByLayout\" LayoutCode=\"%s\" visit=\"%s\" "
                           "orderIdent=\"%s\" TextReport=\"1\"/></Velk7Query>",
                           {"1", visit, order}),
             doc);
  // The text report shows the same sum as ToPaySum: 388000 / 100 = 3880.00.
  EXPECT_NE(Child(root, "LayoutResult").InnerText().find("Total: 3880.00"), std::string::npos);

  // For WaiterMessage only acceptance is checked, inside Ask.
  root =
      Ask("<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD "
          "CMD=\"WaiterMessage\" EmployeeID=\"9002\" MessageText=\"3: call \" "
          "TimeToLive=\"300\"/></Velk7Query>",
          doc);
  root =
      Ask("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Velk7Query><Velk7CMD "
          "CMD=\"GetOrderMenu\" TableCode=\"212\" StationCode=\"1\" DateTime=\"x\" />"
          "</Velk7Query>",
          doc);
  // GetOrderMenu must answer with exactly two children, Dishes and then Modifiers, even for table
  // 212 and a DateTime of x.
  ASSERT_EQ(root.Children().Count(), 2);
  EXPECT_EQ(root.Children().Item(0).Name(), "Dishes");
  EXPECT_EQ(root.Children().Item(1).Name(), "Modifiers");
}

TEST_F(DemoRestaurantTest, AnswersErrorsAsScriptedOrForBadRequests) {
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {"<Velk7Query><Velk7CMD CMD=\"Teleport\"/></Velk7Query>", "ERR:Unknown command Teleport"},
      {"<Velk7Query><Velk7CMD CMD=\"CreateOrder\"><Order TableCode=\"99\" WaiterID=\"9001\"/>"
       "</Velk7CMD></Velk7Query>",
       "ERR:Table 99 not found"},
      {"<Velk7Query><Velk7CMD CMD=\"SaveOrder\"><Order visit=\"1\" orderIdent=\"2\"/>"
       "</Velk7CMD></Velk7Query>",
       "ERR:Order not found"},
      {"not xml", "ERR:Malformed request"},
  };
  // A bad request still connects. CheckQueryResult turns the error into text starting with ERR:,
  // and only the length of want is compared, so any detail after it passes.
  for (const Case& c : cases) {
    const CommandCall call = CallCommand(transport_, sim_->address(), "demo", c.request);
    ASSERT_TRUE(call.connected) << call.error;
    DomDocument doc;
    const std::optional<std::string> reply =
        CheckQueryResult(LoadQueryResult(doc, call.reply_text), "Test", Log::Null(), nullptr);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->substr(0, c.want.size()), c.want);
  }
  // The scripted error has no text and no number, so CheckQueryResult falls back to Unknown error.
  sim_->SetCommandError("WaiterMessage", "Error", std::nullopt, std::nullopt);
  const CommandCall call =
      CallCommand(transport_, sim_->address(), "demo",
                  "<Velk7Query><Velk7CMD CMD=\"WaiterMessage\" EmployeeID=\"9001\"/></Velk7Query>");
  DomDocument doc;
  EXPECT_EQ(CheckQueryResult(LoadQueryResult(doc, call.reply_text), "Test", Log::Null(), nullptr),
            "ERR:Unknown error");
}

}  // namespace
}  // namespace dinerva
