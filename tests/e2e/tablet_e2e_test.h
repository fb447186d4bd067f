// The base of the end-to-end tests that talk to the real binary as one tablet: a program
// folder, a free command port, a simulated tablet with its reply listener, and the server
// process, signalled and awaited when the test ends (passed or failed).
#ifndef DINERVA_TESTS_E2E_TABLET_E2E_TEST_H_
#define DINERVA_TESTS_E2E_TABLET_E2E_TEST_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "e2e/pos_peer.h"
#include "e2e/server_process.h"
#include "tablet/tablet_sim.h"

namespace dinerva::e2e {

class TabletE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeProgramFolder();
    port_ = FreePort();
    tabletsim::TabletOptions o;
    o.reply_port = 0;
    tablet_ = std::make_unique<tabletsim::TabletSim>(o);
    std::string error;
    ASSERT_TRUE(tablet_->StartReplyListener(&error)) << error;
  }

  // Writes Dinerva.ini (the command and reply ports, AckTimeout=20, then `more`: further
  // [Service] lines and other sections), starts the server and connects the tablet.
  void StartServer(const std::string& more) {
    WriteIni(dir_, "[Service]\nTCPPort=" + std::to_string(port_) + "\nTabletReplyPort=" +
                       std::to_string(tablet_->reply_port()) + "\nAckTimeout=20\n" + more);
    server_.Start(dir_, UniqueInstanceName());
    ASSERT_TRUE(server_.WaitForLog("TCPServerThread: START.")) << server_.ReadLog();
    std::string error;
    ASSERT_TRUE(tablet_->Connect(LoopbackAddress(1), static_cast<uint16_t>(port_), &error))
        << error;
  }

  // The next reply; an empty one (and a failure) after 30 s.
  tabletsim::Reply Next() {
    std::optional<tabletsim::Reply> r = tablet_->WaitReply(std::chrono::seconds(30));
    EXPECT_TRUE(r) << server_.ReadLog();
    return r.value_or(tabletsim::Reply{});
  }

  // Announces the tablet (which runs the reference refresh) and takes the settings push.
  void Announce() {
    ASSERT_TRUE(tablet_->Send("2Start:DEV1"));
    EXPECT_EQ(Next().header, "xmls");
  }

  void TearDown() override {
    tablet_->Stop();
    server_.Signal(SIGTERM);
    EXPECT_EQ(server_.WaitExit(), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<tabletsim::TabletSim> tablet_;
  ServerProcess server_;
};

// The same with the POS simulator serving the sample restaurant in this process and the
// sample XMLS/settings.xml in the program folder.
class PosTabletE2ETest : public TabletE2ETest {
 protected:
  void SetUp() override {
    TabletE2ETest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(
        pos_.Start(std::filesystem::path(DINERVA_SOURCE_DIR) / "demo/restaurant", "demo", &error))
        << error;
    std::filesystem::create_directories(dir_ / "XMLS");
    std::filesystem::copy_file(std::filesystem::path(DINERVA_SOURCE_DIR) / "demo/XMLS/settings.xml",
                               dir_ / "XMLS/settings.xml");
  }

  // StartServer with the simulator's address and the sample settings, plus `more` (lines of
  // further sections) and `service` (further lines of section Service).
  void StartServerWithPos(const std::string& more = "", const std::string& service = "") {
    StartServer(service + "PosReplyTimeout=20\n[VELKSERV]\nServAddr=" + pos_.address() +
                "\nServPWD=demo\nUpdateTime=600\nStationCode=1\nCourseCode=1\n"
                "[HALLPLAN]\nhall_codes=1,2\n" +
                more);
  }

  PosPeer pos_;
};

}  // namespace dinerva::e2e

#endif  // DINERVA_TESTS_E2E_TABLET_E2E_TEST_H_
