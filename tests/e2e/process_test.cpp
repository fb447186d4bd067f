// The process as a whole: options, single instance, start and orderly stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cardsim/card_sim.h"
#include "common/socket.h"
#include "e2e/pos_peer.h"
#include "e2e/server_process.h"
#include "tablet/tablet_sim.h"

namespace dinerva::e2e {
namespace {

TEST(Process, StartsLogsAndStopsOnSigterm) {
  auto dir = MakeProgramFolder();
  WriteIni(dir, "[Service]\nTCPPort=" + std::to_string(FreePort()) + "\n");
  ServerProcess server;
  server.Start(dir, UniqueInstanceName());
  ASSERT_TRUE(server.WaitForLog("Start ( ver. ")) << server.ReadLog();
  for (const char* folder : {"Images", "TMP", "XMLS", "Messages", "Reserv", "Localization"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir / folder)) << folder;
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_NE(server.ReadLog().find("Application is about to be normally closed."),
            std::string::npos);
}

// The tablet listener binds the address TabletListenAddress names and no other: on 127.0.0.1
// a connection to 127.0.0.2, another address of this machine, is refused. A value that is
// not an address is logged and tablets are not served, rather than served on every address.
TEST(Process, TabletsAreServedOnTheConfiguredAddressOnly) {
  const struct {
    const char* address;
    bool served;
    const char* logged;
  } cases[] = {
      {"127.0.0.1", true, "TCPServerThread: START."},
      {"not-an-address", false,
       "TabletListenAddress \"not-an-address\" is not a dotted IPv4 address; tablets are not "
       "served"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto dir = MakeProgramFolder(c.served ? "_served" : "_broken");
    const int port = FreePort();
    WriteIni(dir, std::string("[Service]\nTabletListenAddress=") + c.address +
                      "\nTCPPort=" + std::to_string(port) + "\n");
    ServerProcess server;
    server.Start(dir, UniqueInstanceName());
    ASSERT_TRUE(server.WaitForLog(c.logged)) << server.ReadLog();
    ASSERT_TRUE(server.WaitForLog("the server is started")) << server.ReadLog();
    int err = 0;
    const Socket on_it =
        TcpConnect(LoopbackAddress(1), static_cast<uint16_t>(port), std::chrono::seconds(5), &err);
    const Socket elsewhere =
        TcpConnect(LoopbackAddress(2), static_cast<uint16_t>(port), std::chrono::seconds(5), &err);
    EXPECT_EQ(on_it.valid(), c.served);
    EXPECT_FALSE(elsewhere.valid());
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), 0);
  }
}

TEST(Process, SecondInstanceEndsAtOnceAndLeavesTheFirstAlone) {
  auto dir = MakeProgramFolder();
  WriteIni(dir, "[Service]\nTCPPort=" + std::to_string(FreePort()) + "\n");
  const std::string name = UniqueInstanceName();
  ServerProcess first;
  first.Start(dir, name);
  // The last line of start-up (the poster export's first cycle): the log stays as it is
  // from here on.
  ASSERT_TRUE(first.WaitForLog("the server is started"));
  // A file in TMP that the second instance must not clear.
  std::ofstream(dir / "TMP" / "keep.xml") << "x";
  const std::string log_before = first.ReadLog();

  ServerProcess second;
  second.Start(dir, name);
  EXPECT_EQ(second.WaitExit(std::chrono::seconds(10)), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "TMP" / "keep.xml"));
  EXPECT_EQ(first.ReadLog(), log_before);
  EXPECT_EQ(first.WaitExit(std::chrono::milliseconds(100)), std::nullopt) << "first still runs";

  // The lock goes with the process, even after kill -9.
  first.Signal(SIGKILL);
  first.WaitExit();
  std::filesystem::remove(dir / "Serv.log");
  ServerProcess third;
  third.Start(dir, name);
  EXPECT_TRUE(third.WaitForLog("Start ( ver. ", std::chrono::seconds(20)));
  third.Signal(SIGINT);
  EXPECT_EQ(third.WaitExit(), 0);
}

// A second server on the same program folder under another instance name would share the
// log, the message journal and TMP: it ends at once, naming the folder and the first
// server's process id, and leaves the first alone. Once the first has stopped, the folder
// is free again.
TEST(Process, SecondServerOnTheSameFolderEndsAtOnceNamingTheFirst) {
  auto dir = MakeProgramFolder();
  WriteIni(dir, "[Service]\nTCPPort=" + std::to_string(FreePort()) + "\n");
  ServerProcess first;
  first.Start(dir, UniqueInstanceName());
  ASSERT_TRUE(first.WaitForLog("the server is started")) << first.ReadLog();
  std::ofstream(dir / "TMP" / "keep.xml") << "x";
  const std::string log_before = first.ReadLog();

  const std::filesystem::path err = dir / "second.err";
  ServerProcess second;
  second.set_stderr_file(err);
  second.Start(dir, UniqueInstanceName());
  EXPECT_EQ(second.WaitExit(std::chrono::seconds(10)), 1);
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(
      text.str().find("the program folder '" + std::filesystem::canonical(dir).string() +
                      "' is in use by another server (pid " + std::to_string(first.pid()) + ")"),
      std::string::npos)
      << text.str();
  EXPECT_TRUE(std::filesystem::exists(dir / "TMP" / "keep.xml"));
  EXPECT_EQ(first.ReadLog(), log_before);
  EXPECT_EQ(first.WaitExit(std::chrono::milliseconds(100)), std::nullopt) << "first still runs";

  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / ".dinerva.lock"));
  std::filesystem::remove(dir / "Serv.log");
  ServerProcess third;
  third.Start(dir, UniqueInstanceName());
  EXPECT_TRUE(third.WaitForLog("Start ( ver. ", std::chrono::seconds(20))) << third.ReadLog();
  third.Signal(SIGINT);
  EXPECT_EQ(third.WaitExit(), 0);
}

// SIGTERM ends the server promptly whatever its peers do: here the reference download of
// an announcement is receiving from a POS that answers one byte every 2 s (the download
// alone would take hours), and a reply's connect-back waits on a tablet address that
// never answers a connect.
TEST(Process, SigtermCutsPosExchangesAndConnectBacksShort) {
  PosPeer pos;
  std::string error;
  ASSERT_TRUE(
      pos.Start(std::filesystem::path(DINERVA_SOURCE_DIR) / "demo/restaurant", "demo", &error))
      << error;
  pos.Trickle(std::chrono::milliseconds(2000));
  // The reply port of 127.0.0.3 has a full queue: the kernel leaves further connects to it
  // unanswered, as with a tablet that is asleep.
  const uint32_t sleeper = LoopbackAddress(3);
  int err = 0;
  const char* step = "";
  Socket hole = TcpListen(sleeper, 0, 0, &err, &step);
  ASSERT_TRUE(hole.valid()) << step << " " << err;
  const uint16_t reply_port = LocalPort(hole);
  std::vector<Socket> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(OpenTcpSocket(&err));
    ConnectWithin(queued.back(), sleeper, reply_port, std::chrono::milliseconds(300));
  }

  auto dir = MakeProgramFolder();
  const int port = FreePort();
  WriteIni(dir, "[Service]\nTCPPort=" + std::to_string(port) +
                    "\nTabletReplyPort=" + std::to_string(reply_port) +
                    "\nStatusPort=0\n[VELKSERV]\nServAddr=" + pos.address() +
                    "\nServPWD=demo\nUpdateTime=600\n");
  ServerProcess server;
  server.Start(dir, UniqueInstanceName());
  ASSERT_TRUE(server.WaitForLog("the server is started")) << server.ReadLog();

  tabletsim::TabletOptions announcing;
  announcing.address = LoopbackAddress(2);
  tabletsim::TabletOptions asleep;
  asleep.address = sleeper;
  tabletsim::TabletSim a(announcing), b(asleep);
  ASSERT_TRUE(a.Connect(LoopbackAddress(1), static_cast<uint16_t>(port), &error)) << error;
  ASSERT_TRUE(b.Connect(LoopbackAddress(1), static_cast<uint16_t>(port), &error)) << error;
  ASSERT_TRUE(a.Send("2Start:DEV1"));
  for (int i = 0; i < 500 && pos.RequestCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(pos.RequestCount(), 1u) << server.ReadLog();
  ASSERT_TRUE(b.Send("Hello"));
  ASSERT_TRUE(server.WaitForLog("Call Unknow command from 127.0.0.3")) << server.ReadLog();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the reply trickles, the connect waits

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(15)), 0) << server.ReadLog();
  const std::string log = server.ReadLog();
  // The download's failure line gives the reason; a connect cut short is no failure of the
  // tablet's and is not logged as one.
  EXPECT_NE(log.find(": the server is shutting down"), std::string::npos) << log;
  EXPECT_EQ(log.find("connect IP 127.0.0.3"), std::string::npos) << log;
  EXPECT_EQ(pos.RequestCount(), 1u);
}

// SIGTERM also ends a card lookup that waits on a card server which never answers, long
// before the lookup's own 60 s bound; the lookup is not answered as a success.
TEST(Process, SigtermCutsACardLookupOnASilentCardServerShort) {
  cardsim::CardSimOptions co;
  co.mode = cardsim::CardSimMode::kSilent;
  co.term_type = "7";
  cardsim::CardSim cards(co);
  std::string error;
  ASSERT_TRUE(cards.Start(&error)) << error;
  tabletsim::TabletOptions to;
  to.address = LoopbackAddress(2);
  to.reply_port = 0;
  tabletsim::TabletSim tablet(to);
  ASSERT_TRUE(tablet.StartReplyListener(&error)) << error;
  auto dir = MakeProgramFolder();
  const int port = FreePort();
  WriteIni(dir, "[Service]\nTCPPort=" + std::to_string(port) +
                    "\nTabletReplyPort=" + std::to_string(tablet.reply_port()) +
                    "\nStatusPort=0\nVelkConnect=123\n[Bonra]\nBonraServIP=127.0.0.1\n"
                    "BonraServPort=" +
                    std::to_string(cards.port()) +
                    "\nBonraTermType=7\nBonraGlobalType=1\nBonraTimeOut=60\n");
  ServerProcess server;
  server.Start(dir, UniqueInstanceName());
  ASSERT_TRUE(server.WaitForLog("TCPServerThread: START.")) << server.ReadLog();
  ASSERT_TRUE(tablet.Connect(LoopbackAddress(1), static_cast<uint16_t>(port), &error)) << error;
  ASSERT_TRUE(tablet.Send("2Start:DEV1"));
  ASSERT_TRUE(tablet.WaitReply(std::chrono::seconds(20))) << server.ReadLog();
  ASSERT_TRUE(tablet.Send("CardInfo:DEV1;1001?pw"));
  for (int i = 0; i < 500 && cards.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(cards.requests().empty()) << server.ReadLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the lookup waits

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(15)), 0) << server.ReadLog();
  const std::string log = server.ReadLog();
  EXPECT_NE(log.find(": the server is shutting down"), std::string::npos) << log;
  EXPECT_EQ(log.find("GetCardInfo: sClientInfo"), std::string::npos) << log;
  tablet.Stop();
  cards.Stop();
}

TEST(Process, RejectsBadOptionsWithStatus2) {
  auto run = [](const std::string& args) {
    int rc = std::system((std::string(DINERVA_BIN) + " " + args + " >/dev/null 2>&1").c_str());
    return WEXITSTATUS(rc);
  };
  EXPECT_EQ(run("--bogus"), 2);
  EXPECT_EQ(run("--dir /nonexistent/dinerva-folder"), 2);
  EXPECT_EQ(run("--dir"), 2);
  EXPECT_EQ(run("--version"), 0);
  EXPECT_EQ(run("--help"), 0);
}

}  // namespace
}  // namespace dinerva::e2e
