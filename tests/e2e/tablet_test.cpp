// The tablet protocol against the real binary: simulated tablets on 127.0.0.2 and up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <set>

#include "common/socket.h"
#include "common/zip_writer.h"
#include "e2e/server_process.h"
#include "tablet/tablet_sim.h"

namespace dinerva::e2e {
namespace {

using std::chrono::milliseconds;
using tabletsim::AckMode;
using tabletsim::Reply;
using tabletsim::TabletOptions;
using tabletsim::TabletSim;

void Put(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// A server in a fresh program folder and tablets that share one reply port.
class TabletE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeProgramFolder();
    Put(dir_ / "XMLS" / "settings.xml", "<settings lang=\"rus\"/>");
    Put(dir_ / "XMLS" / "locres.xml", "<locres/>");
    Put(dir_ / "XMLS" / "menuitems.bin", std::string("\x01\x00\x00\x00", 4));
    Put(dir_ / "XMLS" / "menu.zip", "PK-demo");
    port_ = FreePort();
  }

  // The first tablet picks a free reply port; the others use the same one.
  TabletSim& AddTablet(AckMode ack = AckMode::kNormal) {
    TabletOptions o;
    o.address = LoopbackAddress(static_cast<uint8_t>(2 + tablets_.size()));
    o.reply_port = reply_port_;
    o.ack = ack;
    tablets_.push_back(std::make_unique<TabletSim>(o));
    std::string error;
    EXPECT_TRUE(tablets_.back()->StartReplyListener(&error)) << error;
    reply_port_ = tablets_.back()->reply_port();
    return *tablets_.back();
  }

  void StartServer(const std::string& extra_ini = "") {
    WriteIni(dir_, "[Service]\nTCPPort=" + std::to_string(port_) + "\nTabletReplyPort=" +
                       std::to_string(reply_port_) + "\nAckTimeout=20\n" + extra_ini);
    server_.Start(dir_, UniqueInstanceName());
    ASSERT_TRUE(server_.WaitForLog("TCPServerThread: START.")) << server_.ReadLog();
  }

  void Connect(TabletSim& t) {
    std::string error;
    ASSERT_TRUE(t.Connect(LoopbackAddress(1), static_cast<uint16_t>(port_), &error)) << error;
  }

  Reply Next(TabletSim& t) {
    std::optional<Reply> r = t.WaitReply(std::chrono::seconds(30));
    EXPECT_TRUE(r) << server_.ReadLog();
    return r.value_or(Reply{});
  }

  void TearDown() override {
    server_.Signal(SIGTERM);
    EXPECT_EQ(server_.WaitExit(), 0);
  }

  std::filesystem::path dir_;
  int port_ = 0;
  uint16_t reply_port_ = 0;
  std::vector<std::unique_ptr<TabletSim>> tablets_;
  ServerProcess server_;
};

TEST_F(TabletE2E, AnnouncementPushesTheSettingsFile) {
  TabletSim& t = AddTablet();
  StartServer();
  Connect(t);
  t.Send("2Start:DEV1");
  Reply r = Next(t);
  EXPECT_EQ(r.header, "xmls");
  EXPECT_TRUE(r.complete) << r.error;
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].header, "xml:settings.xml");
  EXPECT_EQ(r.files[0].bytes, "<settings lang=\"rus\"/>");
  EXPECT_TRUE(server_.WaitForLog("Finish sent 26 bytes in 1 settings.xml to 127.0.0.2"))
      << server_.ReadLog();
}

TEST_F(TabletE2E, ZipMenuFollowsArchiveMenuReadOnUse) {
  TabletSim& t = AddTablet();
  StartServer();
  Connect(t);
  t.Send("1Start:DEV1");  // version "1": file headers carry count and position
  ASSERT_EQ(Next(t).header, "xmls");
  t.Send("ZipMenu:DEV1");
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    Reply r = Next(t);
    EXPECT_TRUE(r.complete) << r.error;
    for (const auto& f : r.files) got.insert(r.header + " " + f.header);
  }
  // The announcement's reference download found no POS server (no ServAddr): every menu
  // file is empty, none stale, and the archive was rebuilt from them. The dish comments
  // come from the (empty) messages database.
  EXPECT_EQ(got,
            (std::set<std::string>{"bins bin:7;1;dishcomments.bin", "bins bin:7;2;hallplans.bin",
                                   "bins bin:7;3;kurses.bin", "bins bin:7;4;menuitems.bin",
                                   "bins bin:7;5;modifiers.bin", "bins bin:7;6;modischemes.bin",
                                   "bins bin:7;7;prices.bin", "xmls xml:1;1;locres.xml"}));

  WriteIni(dir_, "[Service]\nTCPPort=" + std::to_string(port_) + "\nTabletReplyPort=" +
                     std::to_string(reply_port_) + "\n[EXPORTDATA]\nArchiveMenu=yes\n");
  t.Send("ZipMenu:DEV1");
  Reply z = Next(t);
  EXPECT_EQ(z.header, "zipmenu");
  ASSERT_EQ(z.files.size(), 1u);
  std::set<std::string> names;
  for (const ZipReadEntry& e : ReadZipArchive(z.files[0].bytes)) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"dishcomments.bin", "hallplans.bin", "kurses.bin",
                                          "locres.xml", "menuitems.bin", "modifiers.bin",
                                          "modischemes.bin", "prices.bin"}));
  EXPECT_FALSE(t.WaitReply(milliseconds(1500))) << "no second reply with the archive";
}

TEST_F(TabletE2E, UnknownCommandIsAnswered) {
  TabletSim& t = AddTablet();
  StartServer();
  Connect(t);
  t.Send("Hello");
  Reply r = Next(t);
  EXPECT_EQ(r.header, "Message");
  EXPECT_EQ(r.text, "Unknow command.");
  EXPECT_TRUE(r.complete);
}

TEST_F(TabletE2E, SilentTabletDoesNotDelayAnother) {
  TabletSim& silent = AddTablet(AckMode::kWithhold);
  TabletSim& other = AddTablet();
  StartServer();
  Connect(silent);
  Connect(other);
  silent.Send("2Start:SILENT");
  // Wait until the server is inside the silent tablet's reply.
  for (int i = 0; i < 100 && silent.connections() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_EQ(silent.connections(), 1);
  other.Send("2Start:OTHER");
  Reply r = Next(other);
  EXPECT_TRUE(r.complete) << r.error;
  ASSERT_EQ(r.files.size(), 1u);
  // The silent tablet's reply is still held (AckTimeout is 20 s), yet the other was served.
  EXPECT_FALSE(silent.WaitReply(milliseconds(10)));
}

TEST_F(TabletE2E, DiscoveryAnswersOneByte) {
  AddTablet();
  StartServer();
  int err = 0;
  Socket s = UdpBind(LoopbackAddress(2), 0, &err);
  ASSERT_TRUE(s.valid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = LoopbackAddress(1);
  to.sin_port = htons(static_cast<uint16_t>(port_ - 1));
  std::string answer;
  for (int attempt = 0; attempt < 5 && answer.empty(); ++attempt) {
    ::sendto(s.fd(), "?", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 2000) > 0) {
      char buf[8];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(s.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) answer.assign(buf, static_cast<size_t>(n));
      EXPECT_EQ(from.sin_addr.s_addr, LoopbackAddress(1));
    }
  }
  EXPECT_EQ(answer, std::string("\x06\x00", 2));
}

}  // namespace
}  // namespace dinerva::e2e
