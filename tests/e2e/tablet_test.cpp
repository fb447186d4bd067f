// The tablet protocol against the real binary: simulated tablets on 127.0.0.2 and up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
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
  TabletSim& AddTablet(AckMode ack = AckMode::kNormal,
                       const std::function<void(TabletOptions&)>& tune = nullptr) {
    TabletOptions o;
    o.address = LoopbackAddress(static_cast<uint8_t>(2 + tablets_.size()));
    o.reply_port = reply_port_;
    o.ack = ack;
    if (tune) tune(o);
    tablets_.push_back(std::make_unique<TabletSim>(o));
    std::string error;
    EXPECT_TRUE(tablets_.back()->StartReplyListener(&error)) << error;
    reply_port_ = tablets_.back()->reply_port();
    return *tablets_.back();
  }

  void StartServer(const std::string& extra_ini = "") {
    const bool own_ack = extra_ini.find("AckTimeout") != std::string::npos;
    WriteIni(dir_, "[Service]\nTCPPort=" + std::to_string(port_) +
                       "\nTabletReplyPort=" + std::to_string(reply_port_) + "\n" +
                       (own_ack ? "" : "AckTimeout=20\n") + extra_ini);
    server_.Start(dir_, UniqueInstanceName());
    ASSERT_TRUE(server_.WaitForLog("TCPServerThread: START.")) << server_.ReadLog();
  }

  // A command connection from 127.0.0.<host>: the socket once the greeting has arrived, or
  // an invalid one when the server closed it without greeting.
  Socket OpenCommand(uint8_t host) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = LoopbackAddress(host);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = LoopbackAddress(1);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(s.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return Socket();
    }
    char greeting[10];
    if (RecvExact(s, greeting, sizeof greeting, milliseconds(5000)) != IoStatus::kOk) {
      return Socket();
    }
    return s;
  }

  // True when the server closes `s` within `within` (nothing may arrive first).
  static bool ClosedByServer(const Socket& s, milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      char c;
      size_t got = 0;
      const IoStatus st = RecvSome(s, &c, 1, milliseconds(100), &got);
      if (st == IoStatus::kClosed || st == IoStatus::kError) return true;
      if (st == IoStatus::kOk) return false;
    }
    return false;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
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

// With TabletNetworks, a connection from another address is closed before the greeting
// (logged once per address) and discovery does not answer it; the listed ones are served.
TEST_F(TabletE2E, OnlyTheTabletNetworksAreServed) {
  AddTablet();
  StartServer("TabletNetworks=127.0.0.2/32, 10.0.0.0/8\n");
  EXPECT_TRUE(OpenCommand(2).valid());
  EXPECT_FALSE(OpenCommand(3).valid());
  EXPECT_FALSE(OpenCommand(3).valid());
  EXPECT_TRUE(OpenCommand(2).valid());
  EXPECT_EQ(Count(server_.ReadLog(),
                  "connection from 127.0.0.3 closed: the address is not in TabletNetworks"),
            1u)
      << server_.ReadLog();

  int err = 0;
  Socket outside = UdpBind(LoopbackAddress(3), 0, &err);
  Socket inside = UdpBind(LoopbackAddress(2), 0, &err);
  ASSERT_TRUE(outside.valid() && inside.valid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = LoopbackAddress(1);
  to.sin_port = htons(static_cast<uint16_t>(port_ - 1));
  bool answered = false;
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    // The responder takes datagrams in order: once the inside one is answered, the outside
    // one, sent first, has been looked at.
    ::sendto(outside.fd(), "?", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::sendto(inside.fd(), "?", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{inside.fd(), POLLIN, 0};
    answered = ::poll(&p, 1, 2000) > 0;
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(HasPendingInput(outside));
}

// One connection flooding one-word commands at a tablet that never acknowledges: at most
// 16 operations of that address run at once, the refusal is logged once, and another
// tablet is still served.
TEST_F(TabletE2E, OneAddressCannotStartUnlimitedReplies) {
  TabletSim& flood = AddTablet(AckMode::kWithhold);
  TabletSim& other = AddTablet();
  StartServer();
  Connect(flood);
  Connect(other);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(flood.Send("Hello"));
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One command more: its connection's reader decides on each command before it reads the
  // next, so once this one is logged every command of the flood has been let in or refused.
  std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(flood.Send("Hello after the flood"));
  ASSERT_TRUE(server_.WaitForLog("Hello after the flood")) << server_.ReadLog();
  ASSERT_TRUE(server_.WaitForLog("operations of this address are running; commands refused"))
      << server_.ReadLog();
  // 16 operations of 127.0.0.2 (33554559 as the log writes it) were let in, no more, and
  // each connected back once.
  EXPECT_EQ(Count(server_.ReadLog(), ". IP: 33554559 DeviceID"), 16u) << server_.ReadLog();
  for (int i = 0; i < 200 && flood.connections() < 16; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(flood.connections(), 16);
  EXPECT_EQ(Count(server_.ReadLog(), "commands refused"), 1u);
  other.Send("Hello");
  Reply r = Next(other);
  EXPECT_EQ(r.text, "Unknow command.");
}

// A tablet reading at 300 KB/s receives a 1.5 MB file whole although that takes longer
// than AckTimeout; one that stops reading is dropped after AckTimeout without progress.
TEST_F(TabletE2E, SlowTabletReceivesALargeFileAndAStalledOneIsDropped) {
  std::string big(1536 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4099) & 0xFF);
  Put(dir_ / "XMLS" / "big.zip", big);
  TabletSim& slow = AddTablet(AckMode::kNormal, [](TabletOptions& o) {
    o.read_rate = 300 * 1024;
    o.receive_buffer = 32 * 1024;
  });
  TabletSim& stalled = AddTablet(AckMode::kNormal, [](TabletOptions& o) {
    o.receive_buffer = 32 * 1024;
    o.stall_after = 100 * 1024;
    // The server's close waits behind the data it could not deliver; stop looking sooner.
    o.timeout = milliseconds(5000);
  });
  StartServer("AckTimeout=2\n");
  Connect(slow);
  Connect(stalled);
  slow.Send("2Start:SLOW");
  ASSERT_EQ(Next(slow).header, "xmls");
  stalled.Send("2Start:STALLED");
  ASSERT_EQ(Next(stalled).header, "xmls");

  slow.Send("DemoMenu:SLOW");
  stalled.Send("DemoMenu:STALLED");
  Reply s = Next(slow);
  EXPECT_TRUE(s.complete) << s.error << server_.ReadLog();
  ASSERT_FALSE(s.files.empty());
  EXPECT_EQ(s.files[0].name, "big.zip");
  EXPECT_TRUE(s.files[0].bytes == big) << "the file arrived changed";
  Reply t = Next(stalled);
  EXPECT_FALSE(t.complete);
  EXPECT_TRUE(server_.WaitForLog("127.0.0.3 within 2 s; reply given up") ||
              server_.WaitForLog("the tablet took nothing for 2 s; reply given up"))
      << server_.ReadLog();
}

// Eight command connections from one address at most, whatever the slots left; a command
// connection that sends nothing for CommandIdleTimeout is closed. Both are logged.
TEST_F(TabletE2E, OneAddressCannotHoldEveryCommandSlot) {
  AddTablet();
  StartServer("CommandIdleTimeout=3\n");
  std::vector<Socket> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(OpenCommand(2));
    ASSERT_TRUE(held.back().valid()) << i;
  }
  EXPECT_FALSE(OpenCommand(2).valid());
  EXPECT_FALSE(OpenCommand(2).valid());
  Socket other = OpenCommand(3);
  EXPECT_TRUE(other.valid());
  EXPECT_EQ(Count(server_.ReadLog(), "command connections open from 127.0.0.2"), 1u)
      << server_.ReadLog();

  for (const Socket& s : held) EXPECT_TRUE(ClosedByServer(s, milliseconds(8000)));
  EXPECT_TRUE(server_.WaitForLog("connection from 127.0.0.2 sent nothing for 3 s; closed"));
  Socket again;
  for (int i = 0; i < 20 && !again.valid(); ++i) {
    again = OpenCommand(2);
    if (!again.valid()) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(again.valid());
}

// The command port is taken by another program at start: "Error bin", then the bind is
// tried again every 5 s (logged once) and tablets are served once the port is free.
TEST_F(TabletE2E, CommandPortIsBoundOnceItIsFree) {
  TabletSim& t = AddTablet();
  int err = 0;
  const char* step = "";
  Socket blocker = TcpListen(LoopbackAddress(1), static_cast<uint16_t>(port_), 4, &err, &step);
  ASSERT_TRUE(blocker.valid()) << step << " " << err;
  WriteIni(dir_, "[Service]\nTCPPort=" + std::to_string(port_) +
                     "\nTabletReplyPort=" + std::to_string(reply_port_) + "\n");
  server_.Start(dir_, UniqueInstanceName());
  ASSERT_TRUE(server_.WaitForLog("Error bin")) << server_.ReadLog();
  std::this_thread::sleep_for(milliseconds(5500));  // one retry fails while the port is held
  blocker.Close();
  ASSERT_TRUE(server_.WaitForLog("TCPServerThread: START. Port: " + std::to_string(port_)))
      << server_.ReadLog();
  const std::string log = server_.ReadLog();
  EXPECT_EQ(Count(log, "Error bin"), 1u) << log;
  EXPECT_EQ(Count(log, "tried again every 5 s"), 1u) << log;
  Connect(t);
  t.Send("Hello");
  EXPECT_EQ(Next(t).text, "Unknow command.");
}

// UpdateDeviceListTime of 0 or less turns the reaper off instead of running it every
// second (which dropped tablets in the middle of their announcement).
TEST_F(TabletE2E, ReaperIsOffWhenItsPeriodIsNotPositive) {
  TabletSim& t = AddTablet();
  StartServer("[VELKSERV]\nUpdateDeviceListTime=0\n");
  EXPECT_TRUE(server_.WaitForLog("UpdateDeviceListTime = 0; tablets are not dropped"))
      << server_.ReadLog();
  Connect(t);
  t.Send("2Start:DEV1");
  EXPECT_TRUE(Next(t).complete);
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(server_.ReadLog().find("incTime:"), std::string::npos) << server_.ReadLog();
}

}  // namespace
}  // namespace dinerva::e2e
