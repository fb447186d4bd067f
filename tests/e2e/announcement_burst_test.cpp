// Many tablets announcing themselves at once, against the real binary and the POS
// simulator in this process: announcements that arrive while a reference refresh runs wait
// for that run, which serves them all, and each then gets its settings push.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "e2e/pos_peer.h"
#include "e2e/server_process.h"
#include "tablet/tablet_sim.h"

namespace dinerva::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using tabletsim::Reply;
using tabletsim::TabletOptions;
using tabletsim::TabletSim;

class AnnouncementBurstE2E : public ::testing::Test {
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
  }

  // A tablet on 127.0.0.<2 + n>, all answering on one reply port, connected to the server.
  TabletSim& AddTablet() {
    TabletOptions o;
    o.address = LoopbackAddress(static_cast<uint8_t>(2 + tablets_.size()));
    o.reply_port = reply_port_;
    tablets_.push_back(std::make_unique<TabletSim>(o));
    std::string error;
    EXPECT_TRUE(tablets_.back()->StartReplyListener(&error)) << error;
    reply_port_ = tablets_.back()->reply_port();
    return *tablets_.back();
  }

  void Connect(TabletSim& t) {
    std::string error;
    ASSERT_TRUE(t.Connect(LoopbackAddress(1), static_cast<uint16_t>(port_), &error)) << error;
  }

  void StartServer() {
    WriteIni(dir_, "[Service]\nTCPPort=" + std::to_string(port_) +
                       "\nTabletReplyPort=" + std::to_string(reply_port_) +
                       "\nAckTimeout=20\nPosReplyTimeout=60\n"
                       "[VELKSERV]\nServAddr=" +
                       pos_.address() +
                       "\nServPWD=demo\nUpdateTime=600\nStationCode=1\nCourseCode=1\n"
                       "[HALLPLAN]\nhall_codes=1,2\n");
    server_.Start(dir_, UniqueInstanceName());
    ASSERT_TRUE(server_.WaitForLog("TCPServerThread: START.")) << server_.ReadLog();
  }

  size_t CountInLog(const std::string& text) const {
    const std::string log = server_.ReadLog();
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

  // Waits (bounded) until the log holds `text` `n` times.
  bool WaitForCount(const std::string& text, size_t n) const {
    for (int i = 0; i < 300 && CountInLog(text) < n; ++i) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    return CountInLog(text) == n;
  }

  void ExpectSettingsPush(TabletSim& t) {
    const std::optional<Reply> r = t.WaitReply(std::chrono::seconds(30));
    ASSERT_TRUE(r) << server_.ReadLog();
    EXPECT_EQ(r->header, "xmls");
    EXPECT_TRUE(r->complete) << r->error;
    ASSERT_EQ(r->files.size(), 1u);
    EXPECT_EQ(r->files[0].name, "settings.xml");
  }

  void TearDown() override {
    pos_.Release();
    for (auto& t : tablets_) t->Stop();
    server_.Signal(SIGTERM);
    EXPECT_EQ(server_.WaitExit(), 0);
  }

  PosPeer pos_;
  fs::path dir_;
  int port_ = 0;
  uint16_t reply_port_ = 0;
  std::vector<std::unique_ptr<TabletSim>> tablets_;
  ServerProcess server_;
};

TEST_F(AnnouncementBurstE2E, AnnouncementsDuringARefreshWaitForItAndEachGetsItsSettings) {
  constexpr size_t kTablets = 8;
  for (size_t i = 0; i < kTablets + 1; ++i) AddTablet();
  StartServer();
  for (size_t i = 0; i < kTablets + 1; ++i) Connect(*tablets_[i]);

  // The first announcement's refresh stops at its first POS request until released.
  pos_.HoldRequestWith("RefName=\"MenuItems\"");
  ASSERT_TRUE(tablets_[0]->Send("2Start:DEV0"));
  ASSERT_TRUE(pos_.WaitHeld(std::chrono::seconds(20))) << server_.ReadLog();
  for (size_t i = 1; i < kTablets; ++i) {
    ASSERT_TRUE(tablets_[i]->Send("2Start:DEV" + std::to_string(i)));
  }
  const std::string announced = "Application Version Velk-Order: 2";
  ASSERT_TRUE(WaitForCount(announced, kTablets)) << server_.ReadLog();
  // Every announcement waits for the running refresh: no settings go out before it ends.
  for (size_t i = 0; i < kTablets; ++i) {
    EXPECT_FALSE(tablets_[i]->WaitReply(milliseconds(i == 0 ? 1000 : 50))) << i;
  }

  pos_.Release();
  for (size_t i = 0; i < kTablets; ++i) {
    SCOPED_TRACE(i);
    ExpectSettingsPush(*tablets_[i]);
  }
  // One refresh served them all: one download (seven lists and the prices), one run.
  EXPECT_EQ(pos_.RequestCount(), 8u);
  EXPECT_EQ(CountInLog("LoadXMLs: SecondsBetweenUpdates = "), 1u);

  // An announcement after the refresh has ended starts a run of its own (within
  // UpdateTime: no download, the archive is checked) and gets its settings.
  ASSERT_TRUE(tablets_[kTablets]->Send("2Start:DEV" + std::to_string(kTablets)));
  ExpectSettingsPush(*tablets_[kTablets]);
  EXPECT_EQ(CountInLog("LoadXMLs: SecondsBetweenUpdates = "), 2u);
  EXPECT_EQ(pos_.RequestCount(), 8u);
  EXPECT_EQ(server_.ReadLog().find("Error"), std::string::npos) << server_.ReadLog();
}

}  // namespace
}  // namespace dinerva::e2e
