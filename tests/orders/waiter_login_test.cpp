/*
 * Checks the waiter login lookup. GetWaiterInfoFromXML reads XMLS/personal.xml through the working
 * folders, LoginAnswer turns the result into the answer line, and Login adds the POS generation
 * check from the context. Only entries with Status 3 and a nonzero Ident match, and among those
 * the first with the code wins.
 */
#include "orders/waiter_login.h"

#include "order_fixture.h"

namespace dinerva::orders_test {
namespace {

// Each entry exercises one case: inactive status, Ident 0, no Ident, missing texts, a 9-digit
// Ident, and two entries sharing code 1111.
const char kPersonal[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7QueryResult Status=\"Ok\"><Velk7Reference>"
    "<Items>"
    "<Item Ident=\"5\" Status=\"2\" Code=\"77\" Name=\"Inactive\"/>"
    "<Item Ident=\"0\" Status=\"3\" Code=\"88\" Name=\"Zero\"/>"
    "<Item Status=\"3\" Code=\"99\" Name=\"NoIdent\"/>"
    "<Item Ident=\"9001\" Status=\"3\" Code=\"1111\" Name=\"Анна\" LargeImagePath=\"a.jpg\" "
    "genInfoWaite=\"Senior\"/>"
    "<Item Ident=\"9002\" Status=\"3\" Code=\"1111\" Name=\"Second\"/>"
    "<Item Ident=\"12\" Status=\"3\" Code=\"12\"/>"
    "<Item Ident=\"123456789\" Status=\"3\" Code=\"big\" Name=\"Big\"/>"
    "<Item Ident=\"5\" Status=\"2\" Code=\"77\"/>"
    "</Items></Velk7Reference></Velk7QueryResult>";

using WaiterLoginTest = OrderFixture;

// The answer is 'OK:' followed by code, ID, name, the genInfoWaite text and the image path, each
// ended by ';', or else 'NO'.
TEST_F(WaiterLoginTest, AnswersFollowTheEmployeeList) {
  Write("XMLS/personal.xml", kPersonal);
  const struct {
    const char* code;
    const char* answer;
  } cases[] = {
      {"1111", "OK:1111;9001;Анна;Senior;a.jpg;"},  // the first match wins
      {"77", "NO"},                                 // Status is not 3
      {"88", "NO"},                                 // Ident 0
      {"99", "NO"},                                 // no Ident
      {"0012", "NO"},                               // exact comparison
      {"12", "OK:12;12;;;;"},                       // absent texts are empty
      {"big", "OK:big;;Big;;;"},                    // a 9-digit identifier is left out
      {"", "NO"},
  };
  for (const auto& c : cases) {
    const WaiterInfo w = GetWaiterInfoFromXML(*folders_, *log_, c.code);
    EXPECT_EQ(LoginAnswer(c.code, w), c.answer) << c.code;
  }
  EXPECT_NE(LogText().find("OK Login for code 1111: ID 9001"), std::string::npos);
}

TEST_F(WaiterLoginTest, FilesOfAnotherShapeFindNobody) {
  const struct {
    const char* text;
    bool logged;
  } cases[] = {
      {"<Items><Item Ident=\"1\" Status=\"3\" Code=\"1\"/></Items>", false},  // Items as root
      {"<R><Items><Item Ident=\"1\" Status=\"3\" Code=\"1\"/></Items><X/></R>", false},
      {"<R><Items><Item Ident=\"x1\" Status=\"3\" Code=\"1\"/></Items></R>", true},
      {"<R><Items><Item", true},  // not well-formed
  };
  // Only a well-formed file whose Items sits below the root with a non-numeric Ident, or a file
  // that is not well-formed, is logged as an error. After each case the log and working folders
  // are rebuilt on a fresh Serv.log, so the check sees only that case's lines.
  for (const auto& c : cases) {
    Write("XMLS/personal.xml", c.text);
    EXPECT_FALSE(GetWaiterInfoFromXML(*folders_, *log_, "1").found) << c.text;
    EXPECT_EQ(LogText().find("GetWaiterInfoFromXML: Error: ") != std::string::npos, c.logged)
        << c.text;
    fs::remove(root_ / "Serv.log");
    log_ = std::make_unique<Log>(root_ / "Serv.log", 100000000, clock_);
    folders_ = std::make_unique<WorkingFolders>(root_, *log_, clock_);
  }
  // Items directly below the root element is the accepted short form.
  Write("XMLS/personal.xml", "<R><Items><Item Ident=\"1\" Status=\"3\" Code=\"1\"/></Items></R>");
  EXPECT_TRUE(GetWaiterInfoFromXML(*folders_, *log_, "1").found);
  // Without the file, nobody is found.
  fs::remove(root_ / "XMLS/personal.xml");
  EXPECT_FALSE(GetWaiterInfoFromXML(*folders_, *log_, "1").found);
}

// With the fixture's UnavailableOlderPos, generation 6 reports the login as not available and
// finds nobody, while generation 7 finds the waiter.
TEST_F(WaiterLoginTest, OlderGenerationWithoutClientIsNotAvailable) {
  Write("XMLS/personal.xml", kPersonal);
  const LoginResult r = Login(Context(6), "1111");
  EXPECT_FALSE(r.available);
  EXPECT_FALSE(r.waiter.found);
  EXPECT_TRUE(Login(Context(7), "1111").waiter.found);
}

}  // namespace
}  // namespace dinerva::orders_test
