// A waiter's work against the real binary: the POS simulator serves the sample restaurant
// in this process and a simulated tablet logs in, opens a table, saves dishes and calls a
// waiter.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "e2e/pos_peer.h"
#include "e2e/server_process.h"
#include "tablet/tablet_sim.h"

namespace dinerva::e2e {
namespace {

namespace fs = std::filesystem;
using tabletsim::Reply;
using tabletsim::TabletOptions;
using tabletsim::TabletSim;

class OrderFlowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pos_.Start(fs::path(DINERVA_SOURCE_DIR) / "demo/restaurant", "demo", &error))
        << error;
    dir_ = MakeProgramFolder();
    fs::create_directories(dir_ / "XMLS");
    fs::copy_file(fs::path(DINERVA_SOURCE_DIR) / "demo/XMLS/settings.xml",
                  dir_ / "XMLS/settings.xml");
    port_ = FreePort();
    TabletOptions o;
    o.reply_port = 0;
    tablet_ = std::make_unique<TabletSim>(o);
    ASSERT_TRUE(tablet_->StartReplyListener(&error)) << error;
  }

  void StartServer(const std::string& extra_ini = "") {
    WriteIni(dir_, "[Service]\nTCPPort=" + std::to_string(port_) +
                       "\nTabletReplyPort=" + std::to_string(tablet_->reply_port()) +
                       "\nAckTimeout=20\nPosReplyTimeout=20\n"
                       "[VELKSERV]\nServAddr=" +
                       pos_.address() +
                       "\nServPWD=demo\nUpdateTime=600\nStationCode=1\nCourseCode=1\n"
                       "[HALLPLAN]\nhall_codes=1,2\n" +
                       extra_ini);
    server_.Start(dir_, UniqueInstanceName());
    ASSERT_TRUE(server_.WaitForLog("TCPServerThread: START.")) << server_.ReadLog();
    std::string error;
    ASSERT_TRUE(tablet_->Connect(LoopbackAddress(1), static_cast<uint16_t>(port_), &error))
        << error;
  }

  Reply Next() {
    std::optional<Reply> r = tablet_->WaitReply(std::chrono::seconds(30));
    EXPECT_TRUE(r) << server_.ReadLog();
    return r.value_or(Reply{});
  }

  // Announces the tablet (the reference download stores the employee list) and takes the
  // settings push.
  void Announce() {
    ASSERT_TRUE(tablet_->Send("2Start:DEV1"));
    EXPECT_EQ(Next().header, "xmls");
  }

  // Sends `command` and returns the reply with `header`.
  Reply Ask(const std::string& command, const std::string& header) {
    EXPECT_TRUE(tablet_->Send(command));
    Reply r = Next();
    EXPECT_EQ(r.header, header) << command;
    EXPECT_TRUE(r.complete) << command << ": " << r.error;
    return r;
  }

  void TearDown() override {
    tablet_->Stop();
    server_.Signal(SIGTERM);
    EXPECT_EQ(server_.WaitExit(), 0);
    fs::remove_all(dir_);
  }

  PosPeer pos_;
  std::unique_ptr<TabletSim> tablet_;
  fs::path dir_;
  int port_ = 0;
  ServerProcess server_;
};

TEST_F(OrderFlowE2E, WaiterLogsInFromTheDownloadedEmployeeList) {
  StartServer();
  Announce();
  EXPECT_EQ(Ask("Login:DEV1;1111", "Login").text,
            "OK:1111;9001;Анна Смирнова;Старший официант;anna.jpg;");
  EXPECT_EQ(Ask("Login:DEV1;3333", "Login").text, "NO");  // not an active employee
}

}  // namespace
}  // namespace dinerva::e2e
