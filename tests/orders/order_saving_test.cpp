/*
 * Covers the SaveOrder command. BuildSaveOrderRequest turns an order line into the SaveOrder XML
 * request, and SaveOrder sends it through the fixture's context and maps the simulator's reply to
 * an optional answer. The first two tests call the builder directly without a fixture; the rest
 * use OrderFixture, whose reply switches and fixed per-command replies shape each answer path. A
 * line holds visit, order ident and session ID, then the item pieces, then the waiter ID and a
 * final semicolon.
 */
#include "orders/order_saving.h"

#include "order_fixture.h"

namespace dinerva::orders_test {
namespace {

// Every expected request begins with this head, with deferred set to 0.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Velk7Query><Velk7CMD CMD=\"SaveOrder\" "
    "deferred=\"0\">";
const std::string kTail = "</Velk7CMD></Velk7Query>";

// One opening Session element exactly as the builder writes it. isDraft is 1 or 0, the station
// code is the '1' the cases pass, and the Course id is the value of a K piece.
std::string Session(const std::string& draft, const std::string& session, const std::string& waiter,
                    const std::string& course) {
  return "<Session isDraft=\"" + draft + "\" sessionID=\"" + session +
         "\"><Station code=\"1\" /><Author id=\"" + waiter + "\" /><Course id=\"" + course + "\"/>";
}

TEST(SaveOrderRequest, ItemSequences) {
  const std::string order = "<Order visit=\"1\" orderIdent=\"2\"/>";
  // A K piece opens a Session and closes the one before. A D piece becomes a Dish and a C piece a
  // Combo, with the quantity after a comma. An M piece becomes a Modi inside the open Dish,
  // otherwise a Component in the open Combo or directly in the Session.
  const struct {
    const char* line;
    // seat adds a seat attribute to each Dish and Combo, taken from a third number and empty when
    // there is none. draft sets isDraft.
    bool seat, draft;
    std::string body;
  } cases[] = {
      {"1;2;3;K:1;D:10,2;M:5;D:11,1;7;", false, true,
       Session("1", "3", "7", "1") +
           "<Dish id=\"10\" quantity=\"2\"><Modi id=\"5\"/></Dish><Dish id=\"11\" "
           "quantity=\"1\"></Dish></Session>"},
      {"1;2;3;K:1;D:10,2;K:2;C:20,1;M:6;7;", false, true,
       Session("1", "3", "7", "1") + "<Dish id=\"10\" quantity=\"2\"></Dish></Session>" +
           Session("1", "3", "7", "2") +
           "<Combo id=\"20\" quantity=\"1\"><Component id=\"6\"/></Combo></Session>"},
      {"1;2;3;K:1;K:2;7;", false, true,
       Session("1", "3", "7", "1") + "</Session>" + Session("1", "3", "7", "2") + "</Session>"},
      {"1;2;3;K:1;M:4;C:20,1;M:5;D:10,1;M:6;7;", false, false,
       Session("0", "3", "7", "1") +
           "<Component id=\"4\"/><Combo id=\"20\" quantity=\"1\"><Component id=\"5\"/></Combo>"
           "<Dish id=\"10\" quantity=\"1\"><Modi id=\"6\"/></Dish></Session>"},
      {"1;2;3;K:1;D:10,2,3;C:20,1;7;", true, true,
       Session("1", "3", "7", "1") +
           "<Dish id=\"10\" quantity=\"2\" seat=\"3\"></Dish><Combo id=\"20\" quantity=\"1\" "
           "seat=\"\"></Combo></Session>"},
      // No K: the items follow the Order element and the open one is closed.
      {"1;2;3;D:10,1;M:5;7;", false, true,
       "<Dish id=\"10\" quantity=\"1\"><Modi id=\"5\"/></Dish>"},
      {"1;2;3;C:20,1;M:6;K:2;D:10,1;7;", false, true,
       "<Combo id=\"20\" quantity=\"1\"><Component id=\"6\"/></Combo>" +
           Session("1", "3", "7", "2") + "<Dish id=\"10\" quantity=\"1\"></Dish></Session>"},
      // The separator is one character, also when it takes two bytes.
      {"1;2;3;K·1;D·10,1;7;", false, true,
       Session("1", "3", "7", "1") + "<Dish id=\"10\" quantity=\"1\"></Dish></Session>"},
      // The scan ends at the first other field and at a last item without its ";"; the
      // waiter ID is the second to last piece whatever it holds.
      {"1;2;3;K:1;D:10,1;7;D:11,1;", false, true,
       Session("1", "3", "D:11,1", "1") + "<Dish id=\"10\" quantity=\"1\"></Dish></Session>"},
      {"1;2;3;K:1;D:10,1", false, true, Session("1", "3", "K:1", "1") + "</Session>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildSaveOrderRequest(c.line, c.seat, c.draft, "1"), kHead + order + c.body + kTail)
        << c.line;
  }
  // With only visit and order ident, the Order element stands alone and no Session is opened.
  EXPECT_EQ(BuildSaveOrderRequest("1;2", false, true, "1"),
            kHead + "<Order visit=\"1\" orderIdent=\"2\"/>" + kTail);
  // The piece before the last is taken, so a line of a single piece gives an empty ID.
  EXPECT_EQ(WaiterIdOfLine("1;2;3;K:1;9001;"), "9001");
  EXPECT_EQ(WaiterIdOfLine("x"), "");
}

// Every value, the station code included, contains XML special characters. Reading each attribute
// from the parsed request shows that each arrives unchanged.
TEST(SaveOrderRequest, ValuesAreEscapedAndTheDocumentCarriesThemExactly) {
  const std::string line = "v&1;o<2;s\"3;K:c>1;D:d'1,2;M:m&<;w\"&<'>;";
  const std::string request = BuildSaveOrderRequest(line, false, true, "st&1");
  DomDocument doc;
  ASSERT_TRUE(doc.LoadText(request)) << request;
  const DomNode cmd = doc.RootElement().Children().Item(0);
  const DomNode order = cmd.Children().Item(0);
  EXPECT_EQ(order.AttrValue("visit"), "v&1");
  EXPECT_EQ(order.AttrValue("orderIdent"), "o<2");
  // The Session's children come in order Station, Author, Course, then the items. This is why the
  // waiter ID is Item(1) and the K value Item(2).
  const DomNode session = cmd.Children().Item(1);
  EXPECT_EQ(session.AttrValue("sessionID"), "s\"3");
  const DomNodeList parts = session.Children();
  EXPECT_EQ(parts.Item(0).AttrValue("code"), "st&1");
  EXPECT_EQ(parts.Item(1).AttrValue("id"), "w\"&<'>");
  EXPECT_EQ(parts.Item(2).AttrValue("id"), "c>1");
  EXPECT_EQ(parts.Item(3).AttrValue("id"), "d'1");
  EXPECT_EQ(parts.Item(3).Children().Item(0).AttrValue("id"), "m&<");
}

using SaveOrderTest = OrderFixture;

// The request sent equals the builder's output with seats off, draft on and station '1', the code
// WriteSettings puts in Dinerva.ini. With the third argument false, no waiter message follows.
TEST_F(SaveOrderTest, SavedSessionAnswersOkAndTellsTheWaiter) {
  const std::string line = "5001;7001;1;K:1;D:1001,2;M:601;D:1003,1;9001;";
  EXPECT_EQ(SaveOrder(Context(), line, false, false).value_or("").substr(0, 3), "OK:");
  EXPECT_EQ(Requests("SaveOrder"),
            (std::vector<std::string>{BuildSaveOrderRequest(line, false, true, "1")}));
  EXPECT_TRUE(Requests("WaiterMessage").empty());

  // With the third argument true, waiter 9001 (the line's waiter ID) gets a message with the clock
  // time and a fixed text.
  const std::string answer = SaveOrder(Context(), line, true, false).value_or("-");
  EXPECT_EQ(answer.substr(0, 3), "OK:");
  ASSERT_EQ(Requests("WaiterMessage").size(), 1u);
  EXPECT_EQ(Requests("WaiterMessage")[0],
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"WaiterMessage\" "
            "EmployeeID=\"9001\" MessageText=\"Стол 2: 09:07:04: added order. \" "
            "TimeToLive=\"300\"/></Velk7Query>");
  // The whole answer is logged after the result marker.
  EXPECT_NE(LogText().find("** SaveOrder: result = " + answer), std::string::npos);
}

// Each case shapes the reply through the switches or a fixed simulator reply and names the exact
// answer. No case sends a waiter message, although the third argument is true, as in the test
// above where it did send one.
TEST_F(SaveOrderTest, AnswerPaths) {
  const std::string line = "5001;7001;1;K:1;D:1001,1;9001;";
  const struct {
    const char* name;
    std::function<void(ReplySwitches&, PosSimulator&)> script;
    std::optional<std::string> answer;  // nullopt: no answer at all
  } cases[] = {
      {"server error",
       [](ReplySwitches& s, PosSimulator&) { s.SetError("SaveOrder", "Стоп-лист"); },
       "ERR:Стоп-лист"},
      {"server error without text",
       [](ReplySwitches& s, PosSimulator&) { s.SetError("SaveOrder", std::nullopt); },
       "ERR:Unknown error"},
      {"Ok with an error text",
       [](ReplySwitches&, PosSimulator& p) {
         // Status Ok with an ErrorText still fails, and the text becomes the answer.
         p.SetCommandReply("SaveOrder",
                           "<Velk7QueryResult Status=\"Ok\" ErrorText=\"warn\"><Session "
                           "sessionID=\"4\"/></Velk7QueryResult>");
       },
       "ERR:warn"},
      {"no sessionID", [](ReplySwitches& s, PosSimulator&) { s.Omit("SaveOrder", "sessionID"); },
       "ERR:Wrong parameter list."},
      {"no Session",
       [](ReplySwitches&, PosSimulator& p) {
         // A well-formed reply without a Session, or with another root element, gives an empty
         // answer, which differs from nullopt.
         p.SetCommandReply("SaveOrder", "<Velk7QueryResult Status=\"Ok\"/>");
       },
       ""},
      {"other root",
       [](ReplySwitches&, PosSimulator& p) { p.SetCommandReply("SaveOrder", "<Other/>"); }, ""},
      // A reply that cannot be parsed ends the command without an answer.
      {"not XML", [](ReplySwitches&, PosSimulator& p) { p.SetCommandReply("SaveOrder", "<"); },
       std::nullopt},
      {"empty reply", [](ReplySwitches&, PosSimulator& p) { p.SetCommandReply("SaveOrder", ""); },
       std::nullopt},
      {"dropped", [](ReplySwitches& s, PosSimulator&) { s.Drop("SaveOrder"); },
       "ERR:Server connection error"},
  };
  // Switches, fixed replies and recorded requests are reset on each pass, so one case's script
  // cannot carry into the next.
  for (const auto& c : cases) {
    switches_.Clear();
    sim_->ClearCommandReplies();
    sim_->ClearRequests();
    c.script(switches_, *sim_);
    EXPECT_EQ(SaveOrder(Context(), line, true, false), c.answer) << c.name;
    EXPECT_TRUE(Requests("WaiterMessage").empty()) << c.name;
  }
}

}  // namespace
}  // namespace dinerva::orders_test
