// A waiter's work against the real binary: the POS simulator serves the sample restaurant
// in this process and a simulated tablet logs in, opens a table, saves dishes and calls a
// waiter.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/tablet_e2e_test.h"

namespace dinerva::e2e {
namespace {

namespace fs = std::filesystem;
using tabletsim::Reply;

class OrderFlowE2E : public PosTabletE2ETest {
 protected:
  void StartServer(const std::string& more = "") { StartServerWithPos(more); }

  // Sends `command` and returns the reply with `header`.
  Reply Ask(const std::string& command, const std::string& header) {
    EXPECT_TRUE(tablet_->Send(command));
    Reply r = Next();
    EXPECT_EQ(r.header, header) << command;
    EXPECT_TRUE(r.complete) << command << ": " << r.error;
    return r;
  }
};

TEST_F(OrderFlowE2E, WaiterLogsInFromTheDownloadedEmployeeList) {
  StartServer();
  Announce();
  EXPECT_EQ(Ask("Login:DEV1;1111", "Login").text,
            "OK:1111;9001;Анна Смирнова;Старший официант;anna.jpg;");
  EXPECT_EQ(Ask("Login:DEV1;3333", "Login").text, "NO");  // not an active employee
}

// Wrong codes from one address lock that address's logins for a while: they are answered
// as a wrong code without a lookup, the lock is logged once and shown on the status page;
// another address logs in meanwhile, and the right code works again once the time is over.
TEST_F(OrderFlowE2E, GuessingWaiterCodesLocksTheAddressForAWhile) {
  const int status_port = FreePort();
  StartServerWithPos("", "LoginFailuresAllowed=3\nLoginLockSeconds=2\nStatusPort=" +
                             std::to_string(status_port) + "\n");
  Announce();
  for (const char* code : {"0000", "0001", "0002"}) {
    EXPECT_EQ(Ask(std::string("Login:DEV1;") + code, "Login").text, "NO") << code;
  }
  EXPECT_EQ(Ask("Login:DEV1;1111", "Login").text, "NO");
  EXPECT_EQ(Ask("Login:DEV1;0003", "Login").text, "NO");
  std::string log = server_.ReadLog();
  EXPECT_EQ(log.find("Login for code 1111"), std::string::npos) << log;
  size_t locks = 0;
  for (size_t at = log.find("wrong codes from 127.0.0.2"); at != std::string::npos;
       at = log.find("wrong codes from 127.0.0.2", at + 1)) {
    ++locks;
  }
  EXPECT_EQ(locks, 1u) << log;

  ASSERT_TRUE(server_.WaitForLog("StatusPage: START.")) << server_.ReadLog();
  httplib::Client page("127.0.0.1", status_port);
  page.set_read_timeout(5, 0);
  auto r = page.Get("/api/status");
  ASSERT_TRUE(r);
  const auto doc = nlohmann::json::parse(r->body);
  ASSERT_EQ(doc["figures"]["login_locks"].size(), 1u) << r->body;
  EXPECT_EQ(doc["figures"]["login_locks"][0]["address"], "127.0.0.2");

  tabletsim::TabletOptions o;
  o.address = LoopbackAddress(3);
  o.reply_port = tablet_->reply_port();
  tabletsim::TabletSim other(o);
  std::string error;
  ASSERT_TRUE(other.StartReplyListener(&error)) << error;
  ASSERT_TRUE(other.Connect(LoopbackAddress(1), static_cast<uint16_t>(port_), &error)) << error;
  ASSERT_TRUE(other.Send("2Start:DEV2"));
  EXPECT_EQ(other.WaitReply(std::chrono::seconds(30)).value_or(Reply{}).header, "xmls");
  ASSERT_TRUE(other.Send("Login:DEV2;1111"));
  EXPECT_EQ(other.WaitReply(std::chrono::seconds(30)).value_or(Reply{}).text.substr(0, 8),
            "OK:1111;");
  other.Stop();

  std::string answer;
  for (int i = 0; i < 40 && answer.substr(0, 3) != "OK:"; ++i) {
    answer = Ask("Login:DEV1;1111", "Login").text;
    if (answer.substr(0, 3) != "OK:") std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(answer.substr(0, 8), "OK:1111;") << server_.ReadLog();
}

TEST_F(OrderFlowE2E, OpenedTableGetsItsPricesOnASecondConnection) {
  StartServer();
  Announce();
  const Reply created = Ask("MakeOrder:DEV1;3;9001;2", "OrderCreated");
  ASSERT_EQ(created.text.substr(0, 3), "OK:") << created.text << server_.ReadLog();
  const std::string fields = created.text.substr(3);
  const size_t a = fields.find(';');
  const size_t b = fields.find(';', a + 1);
  ASSERT_NE(b, std::string::npos);
  // The table name is server text on a short frame: windows-1251 bytes on the wire.
  EXPECT_EQ(fields.substr(b + 1), "\xD1\xF2\xEE\xEB 3");
  const std::string visit = fields.substr(0, a);
  const std::string order = fields.substr(a + 1, b - a - 1);
  const Reply prices = Next();
  EXPECT_EQ(prices.header, "prices");
  EXPECT_TRUE(prices.complete) << prices.error;
  ASSERT_EQ(prices.files.size(), 1u);
  EXPECT_EQ(prices.files[0].name, "prices" + visit + order + ".bin");
  EXPECT_GT(prices.files[0].bytes.size(), 0u);
  EXPECT_EQ(prices.files[0].bytes.size() % 9, 0u);
  EXPECT_EQ(tablet_->connections(), 3);                 // settings, creation, prices
  EXPECT_EQ(pos_.Requests("GetOrderMenu").size(), 2u);  // the restaurant's and the order's

  // Refusals answer at once and push no prices.
  EXPECT_EQ(Ask("MakeOrder:DEV1;2;9002;2", "OrderCreated").text,
            "ERR:Table is served by another waiter.");
  // A guest count that is not a number gets no answer at all, and nothing is created.
  const size_t created_before = pos_.Requests("CreateOrder").size();
  ASSERT_TRUE(tablet_->Send("MakeOrder:DEV1;4;9001;many"));
  EXPECT_TRUE(server_.WaitForLog("Exception: fsCommandData := CreateOrder"));
  EXPECT_FALSE(tablet_->WaitReply(std::chrono::milliseconds(1500)));
  EXPECT_EQ(pos_.Requests("CreateOrder").size(), created_before);
}

TEST_F(OrderFlowE2E, SavedOrderReachesThePosAndMessagesAreNotAnswered) {
  StartServer();
  Announce();
  EXPECT_EQ(Ask("SaveOrder:DEV1;5001;7001;1;K:1;D:1001,2;M:601;D:1003,1;9001;", "SaveOrder")
                .text.substr(0, 3),
            "OK:");
  EXPECT_EQ(
      Ask("SaveOrderAWCS:DEV1;5001;7001;2;K:1;D:1002,1,2;9001;", "SaveOrder").text.substr(0, 3),
      "OK:");
  ASSERT_EQ(pos_.Requests("SaveOrder").size(), 2u);
  EXPECT_NE(pos_.Requests("SaveOrder")[1].find("<Dish id=\"1002\" quantity=\"1\" seat=\"2\">"),
            std::string::npos);
  ASSERT_EQ(pos_.Requests("WaiterMessage").size(), 1u);  // only the notifying saving
  EXPECT_NE(pos_.Requests("WaiterMessage")[0].find("MessageText=\"Стол 2: "), std::string::npos);
  // A server error comes back as the answer.
  EXPECT_EQ(Ask("SaveOrder:DEV1;1;2;1;K:1;D:1001,1;9001;", "SaveOrder").text,
            "ERR:Order not found");

  // Calls, comments and messages get no reply connection.
  const int connections = tablet_->connections();
  ASSERT_TRUE(tablet_->Send("CallWaiter:DEV1;9002;2;Please come"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(tablet_->Send("WaiterComment:DEV1;9001;Анна;2;0;Гости просят счёт"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(tablet_->Send("OrderComment:DEV1;5001;7001;без лука"));
  EXPECT_TRUE(server_.WaitForLog("Call for waiter 9002 for table 2 sent"));
  EXPECT_TRUE(server_.WaitForLog("OrderComment: CallUpdateOrderRes: "));
  EXPECT_FALSE(tablet_->WaitReply(std::chrono::milliseconds(500)));
  EXPECT_EQ(tablet_->connections(), connections);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "Messages")) {
    EXPECT_EQ(e.path().filename().string().substr(0, 11), "WtMsg_9001_");
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// With a Russian language file, the texts a short frame carries reach the tablet in
// windows-1251; a waiter call without a message still reaches the POS; a save whose reply
// cannot be read is not answered.
TEST_F(OrderFlowE2E, ShortFramesCarryTheSingleByteCodePage) {
  fs::copy(fs::path(DINERVA_SOURCE_DIR) / "demo" / "Localization", dir_ / "Localization");
  StartServerWithPos("", "Lang=rus\n");
  Announce();
  // "Стол обслуживает другой официант." in windows-1251.
  EXPECT_EQ(Ask("MakeOrder:DEV1;2;9002;2", "OrderCreated").text,
            "ERR:\xD1\xF2\xEE\xEB \xEE\xE1\xF1\xEB\xF3\xE6\xE8\xE2\xE0\xE5\xF2 "
            "\xE4\xF0\xF3\xE3\xEE\xE9 \xEE\xF4\xE8\xF6\xE8\xE0\xED\xF2.");

  ASSERT_TRUE(tablet_->Send("CallWaiter:DEV1;9001;4"));
  EXPECT_TRUE(server_.WaitForLog("Call for waiter 9001 for table 4 sent")) << server_.ReadLog();
  ASSERT_EQ(pos_.Requests("WaiterMessage").size(), 1u);
  EXPECT_NE(pos_.Requests("WaiterMessage")[0].find("MessageText=\"4:  \""), std::string::npos);

  pos_.SetCommandReply("SaveOrder", "<Velk7QueryResult");
  const int connections = tablet_->connections();
  ASSERT_TRUE(tablet_->Send("SaveOrder:DEV1;5001;7001;1;K:1;D:1001,2;9001;"));
  EXPECT_TRUE(server_.WaitForLog("Error on SaveOrder: the reply cannot be read"));
  EXPECT_FALSE(tablet_->WaitReply(std::chrono::milliseconds(500)));
  EXPECT_EQ(tablet_->connections(), connections);
}

// Control bytes and byte sequences that are not UTF-8 from a tablet never make a request the
// POS cannot read: what XML cannot carry is dropped, what is not UTF-8 becomes U+FFFD, one
// line names the command, and the save, the comment and the waiter call all go through.
TEST_F(OrderFlowE2E, StrayBytesFromATabletStillMakeWellFormedRequests) {
  StartServer();
  Announce();
  EXPECT_EQ(
      Ask("SaveOrderAWC:DEV1;5001;7001;2;K:1;D:1002\x01,1;9001;", "SaveOrder").text.substr(0, 3),
      "OK:")
      << server_.ReadLog();
  ASSERT_EQ(pos_.Requests("SaveOrder").size(), 1u);
  EXPECT_NE(pos_.Requests("SaveOrder")[0].find("<Dish id=\"1002\" quantity=\"1\""),
            std::string::npos);
  EXPECT_TRUE(server_.WaitForLog(
      "SaveOrder: the request held characters XML cannot carry: 1 dropped, 0 sequences"));

  ASSERT_TRUE(tablet_->Send("CallWaiter:DEV1;9002;2;Please\x02 come\xFF"));
  EXPECT_TRUE(server_.WaitForLog("Call for waiter 9002 for table 2 sent")) << server_.ReadLog();
  EXPECT_TRUE(server_.WaitForLog(
      "CallWaiter: the request held characters XML cannot carry: 1 dropped, 1 sequences"));
  ASSERT_TRUE(tablet_->Send("OrderComment:DEV1;5001;7001;без\x1F лука\xD0"));
  EXPECT_TRUE(server_.WaitForLog("OrderComment: CallUpdateOrderRes: "));
  EXPECT_TRUE(server_.WaitForLog(
      "OrderComment: the request held characters XML cannot carry: 1 dropped, 1 sequences"));

  const std::vector<std::string> calls = pos_.Requests("WaiterMessage");
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().find(": Please come\xEF\xBF\xBD \""), std::string::npos) << calls.back();
  const std::vector<std::string> comments = pos_.Requests("UpdateOrder");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_NE(comments[0].find("NonPersistentComment=\"без лука\xEF\xBF\xBD\""), std::string::npos)
      << comments[0];
  const std::string log = server_.ReadLog();
  EXPECT_EQ(log.find("Malformed request"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error on CallWaiter"), std::string::npos) << log;
}

}  // namespace
}  // namespace dinerva::e2e
