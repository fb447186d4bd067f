// The card lookup and the bill preview from a tablet, against the real binary with the card
// server and POS simulators on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "cardsim/card_sim.h"
#include "common/socket.h"
#include "e2e/pos_peer.h"
#include "e2e/tablet_e2e_test.h"

namespace dinerva::e2e {
namespace {

using tabletsim::Reply;

class SideServicesE2E : public TabletE2ETest {
 protected:
  // Starts the server with `more` and announces the tablet.
  void StartServer(const std::string& more) {
    TabletE2ETest::StartServer(more);
    if (HasFatalFailure()) return;
    tablet_->Send("2Start:DEV1");
    ASSERT_EQ(Next().header, "xmls");
  }
};

TEST_F(SideServicesE2E, CardLookupAnswersWithHolderOrError) {
  cardsim::CardSimOptions o;
  o.term_type = "7";
  cardsim::CardSim cards(o);
  std::string error;
  ASSERT_TRUE(cards.Start(&error)) << error;
  StartServer("[Bonra]\nBonraServIP=127.0.0.1\nBonraServPort=" + std::to_string(cards.port()) +
              "\nBonraTermType=7\nBonraGlobalType=1\nBonraTimeOut=5\n");
  tablet_->Send("CardInfo:DEV1;1001?pass");
  Reply r = Next();
  EXPECT_EQ(r.header, "CardInfo");
  EXPECT_EQ(r.text, "OK: <Anna Petrova|+7 900 111-22-33|anna@example.org>");
  tablet_->Send("CardInfo:DEV1;1002?pass");
  EXPECT_EQ(Next().text, "ERR:The card can not be used");
  // An unregistered tablet gets the authorisation error and no lookup is made.
  tablet_->Send("CardInfo:DEV9;1001?pass");
  EXPECT_EQ(Next().text, "ERR:Unable to authorize client");
  EXPECT_EQ(cards.requests().size(), 4u);
  EXPECT_TRUE(server_.WaitForLog("Send CardInfo responce to 127.0.0.2"));
  EXPECT_EQ(server_.ReadLog().find("pass"), std::string::npos);
  cards.Stop();
  EXPECT_TRUE(cards.errors().empty());
}

TEST_F(SideServicesE2E, BillPreviewSendsTheBillOfAnOpenOrder) {
  PosPeer pos;
  std::string error;
  ASSERT_TRUE(
      pos.Start(std::filesystem::path(DINERVA_SOURCE_DIR) / "demo/restaurant", "pwd", &error))
      << error;
  // VelkConnect 123: the announcement downloads nothing, so the preview is the only request.
  StartServer("VelkConnect=123\n[VELKSERV]\nServAddr=" + pos.address() +
              "\nServPWD=pwd\n[VELK7SERV]\nBillPreviewCode=1\n");
  pos.ClearRequests();
  tablet_->Send("BillPreview:DEV1;5001;7001;");
  Reply r = Next();
  EXPECT_EQ(r.header, "bill") << server_.ReadLog();
  EXPECT_TRUE(r.complete) << r.error;
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].header, "bill:bill.dat");
  const std::string& bill = r.files[0].bytes;
  EXPECT_EQ(bill.substr(bill.size() - 2), "\r\n");
  EXPECT_NE(bill.find("Total: "), std::string::npos) << bill;
  EXPECT_TRUE(server_.WaitForLog(" bytes in 1 bill preview to 127.0.0.2")) << server_.ReadLog();

  // An order the POS does not know: a connection closed without a frame, no earlier bill.
  tablet_->Send("BillPreview:DEV1;5001;9999;");
  Reply none = Next();
  EXPECT_EQ(none.header, "");
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(pos.RequestCount(), 2u);
}

}  // namespace
}  // namespace dinerva::e2e
