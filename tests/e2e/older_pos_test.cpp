// The older POS generation against the real binary: with DORN_IP and DORN_PORT set, the
// menu load, the login, order creation, order saving and the waiter call go to the message
// server simulator, and nothing to the XML interface.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include "common/socket.h"
#include "dornsim/dorn_sim.h"
#include "e2e/pos_peer.h"
#include "e2e/server_process.h"
#include "tablet/tablet_sim.h"

namespace dinerva::e2e {
namespace {

using tabletsim::Reply;
using tabletsim::TabletOptions;
using tabletsim::TabletSim;

// Keeps the payload up to its first NUL byte; when there is none, find gives npos and substr keeps
// the whole payload.
std::string PayloadText(const dornsim::DornSimRequest& r) {
  return r.payload.substr(0, r.payload.find('\0'));
}

TEST(OlderPosE2E, OrderFlowGoesToTheMessageServerOnly) {
  const std::filesystem::path dir = MakeProgramFolder();
  dornsim::DornSim dorn({});
  PosPeer pos;
  std::string error;
  ASSERT_TRUE(dorn.Start(&error)) << error;
  ASSERT_TRUE(
      pos.Start(std::filesystem::path(DINERVA_SOURCE_DIR) / "demo/restaurant", "pwd", &error))
      << error;
  TabletOptions o;
  // The tablet sends from loopback address 2. The reply port it actually listens on is read back
  // with reply_port() when the ini is written below.
  o.address = LoopbackAddress(2);
  o.reply_port = 0;
  TabletSim tablet(o);
  ASSERT_TRUE(tablet.StartReplyListener(&error)) << error;
  const int port = FreePort();
  // DORN_IP and DORN_PORT point the server at the simulator. ServAddr points it at the POS peer,
  // so any request sent to the XML interface would show up in pos.RequestCount() at the end.
  WriteIni(dir, "[Service]\nTCPPort=" + std::to_string(port) +
                    "\nTabletReplyPort=" + std::to_string(tablet.reply_port()) +
                    "\nAckTimeout=20\nVelkConnect=123\n[VELKSERV]\nServAddr=" + pos.address() +
                    "\nServPWD=pwd\n[VELK6]\nDORN_IP=127.0.0.1\nDORN_PORT=" +
                    std::to_string(dorn.port()) + "\nDornTimeOut=5\n");
  ServerProcess server;
  server.Start(dir, UniqueInstanceName());
  ASSERT_TRUE(server.WaitForLog("TCPServerThread: START.")) << server.ReadLog();
  ASSERT_TRUE(tablet.Connect(LoopbackAddress(1), static_cast<uint16_t>(port), &error)) << error;
  // Waits up to 30 s for a reply. On a timeout it records a failure with the server log and
  // returns an empty Reply, so the comparisons that follow fail instead of crashing.
  auto next = [&] {
    std::optional<Reply> r = tablet.WaitReply(std::chrono::seconds(30));
    EXPECT_TRUE(r) << server.ReadLog();
    return r.value_or(Reply{});
  };

  tablet.Send("2Start:DEV1");
  EXPECT_EQ(next().header, "xmls");
  tablet.Send("Login:DEV1;1111");
  Reply login = next();
  EXPECT_EQ(login.header, "Login");
  EXPECT_EQ(login.text, "OK:1111;9001;Анна Смирнова;Зал 1;Images\\anna.jpg;");
  tablet.Send("MakeOrder:DEV1;3;9001;2");
  EXPECT_EQ(next().text, "OK:6001;7001;Table 3");
  EXPECT_EQ(next().header, "prices");  // the restaurant's price file of this generation
  tablet.Send("SaveOrderAWC:DEV1;6001;7001;1;D:1001,2;!;9001;");
  EXPECT_EQ(next().text, "OK:6001");
  tablet.Send("CallWaiter:DEV1;9002;3;Please come");
  ASSERT_TRUE(server.WaitForLog("Call CmdCallWaiter"));

  std::vector<dornsim::DornSimRequest> requests;
  // Polls every 50 ms, up to 100 times (about 5 s), until six requests have reached the simulator.
  for (int i = 0; i < 100 && requests.size() < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    requests = dorn.requests();
  }
  ASSERT_EQ(requests.size(), 6u) << server.ReadLog();
  EXPECT_EQ(requests[0].command, "BINLD");
  EXPECT_EQ(requests[1].command, "REGIOS");
  EXPECT_EQ(requests[2].command, "CRORD");
  EXPECT_EQ(requests[2].param, "9001");
  // "3;2" is the table 3 and the 2 guests of the MakeOrder sent above.
  EXPECT_EQ(PayloadText(requests[2]), "3;2");
  EXPECT_EQ(requests[3].command, "SVORD");
  EXPECT_EQ(requests[3].param, "9001");
  EXPECT_EQ(PayloadText(requests[3]), ":D:1001,2;!");
  // The saved order's notice and the waiter call, in either order.
  std::set<std::string> messages;
  // The two SNDMSG requests may arrive in either order, so they are compared as a set. Each entry
  // is the param plus the first three payload characters; for example, waiter 9002 called to table
  // 3 gives "9002 #3 ".
  for (int i : {4, 5}) {
    EXPECT_EQ(requests[i].command, "SNDMSG");
    messages.insert(requests[i].param + " " + PayloadText(requests[i]).substr(0, 3));
  }
  EXPECT_EQ(messages, (std::set<std::string>{"9001 #  ", "9002 #3 "}));
  // Zero requests at the POS peer shows that nothing went to the XML interface.
  EXPECT_EQ(pos.RequestCount(), 0u);

  // SIGTERM must end the server with exit status 0.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  dorn.Stop();
  EXPECT_TRUE(dorn.errors().empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dinerva::e2e
