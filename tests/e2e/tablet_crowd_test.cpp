// The one-thread crowd of simulated tablets the load driver uses: against the real binary,
// each of its tablets gets what a TabletSim alone gets, replies of every kind; a server
// that never answers costs it the time limit and shows as lost replies.
#include "tablet/tablet_crowd.h"

#include <gtest/gtest.h>

#include <thread>

#include "e2e/tablet_e2e_test.h"

namespace dinerva::e2e {
namespace {

using std::chrono::milliseconds;
using tabletsim::CrowdCommand;
using tabletsim::Reply;
using tabletsim::TabletCrowd;

// The menu comes as one archive, so that a menu fetch is one reply.
class TabletCrowdE2E : public PosTabletE2ETest {
 protected:
  void SetUp() override {
    PosTabletE2ETest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::copy_file(std::filesystem::path(DINERVA_SOURCE_DIR) / "demo/XMLS/locres.xml",
                               dir_ / "XMLS/locres.xml");
  }
};

std::vector<uint32_t> CrowdAddresses(int n) {
  std::vector<uint32_t> a;
  for (int i = 0; i < n; ++i) a.push_back(LoopbackAddress(static_cast<uint8_t>(20 + i)));
  return a;
}

TEST_F(TabletCrowdE2E, EveryTabletGetsWhatOneTabletAloneGets) {
  StartServerWithPos("[EXPORTDATA]\nArchiveMenu=YES\n");
  // What one tablet gets: the settings push, the menu, a login's long text and a saving's
  // short text.
  Announce();
  ASSERT_TRUE(tablet_->Send("ZipMenu:DEV1"));
  const Reply menu = Next();
  ASSERT_TRUE(menu.complete) << menu.error;
  ASSERT_FALSE(menu.files.empty());
  ASSERT_TRUE(tablet_->Send("Login:DEV1;1111"));
  const Reply login = Next();
  ASSERT_TRUE(tablet_->Send("SaveOrder:DEV1;1;2;1;K:1;D:1001,1;9001;"));
  const Reply saved = Next();
  ASSERT_EQ(login.header, "Login");
  ASSERT_EQ(saved.header, "SaveOrder");

  constexpr int kTablets = 12;
  TabletCrowd crowd(CrowdAddresses(kTablets), tablet_->reply_port());
  std::string error;
  ASSERT_TRUE(crowd.Listen(&error)) << error;
  ASSERT_TRUE(
      crowd.Connect(LoopbackAddress(1), static_cast<uint16_t>(port_), milliseconds(10000), &error))
      << error;
  std::vector<std::vector<CrowdCommand>> scripts;
  for (int i = 0; i < kTablets; ++i) {
    const std::string d = std::to_string(i);
    scripts.push_back(
        {{std::string("2Start:C").append(d), 1},
         {std::string("ZipMenu:C").append(d), 1},
         {std::string("Login:C").append(d).append(";1111"), 1},
         {std::string("SaveOrder:C").append(d).append(";1;2;1;K:1;D:1001,1;9001;"), 1}});
  }
  const auto outcomes = crowd.Run(scripts, milliseconds(60000));
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(kTablets));
  for (int i = 0; i < kTablets; ++i) {
    SCOPED_TRACE("tablet " + std::to_string(i));
    const auto& o = outcomes[static_cast<size_t>(i)];
    ASSERT_EQ(o.size(), 4u);
    for (const auto& c : o) {
      EXPECT_TRUE(c.was_sent);
      EXPECT_EQ(c.lost, 0);
      ASSERT_EQ(c.replies.size(), 1u);
      EXPECT_TRUE(c.replies[0].complete) << c.replies[0].error;
      EXPECT_GE(c.replies[0].first_frame, c.sent);
      EXPECT_NE(c.replies[0].first_frame_arrived.time_since_epoch().count(), 0);
    }
    EXPECT_EQ(o[0].replies[0].header, "xmls");
    const Reply& m = o[1].replies[0];
    EXPECT_EQ(m.header, menu.header);
    ASSERT_EQ(m.files.size(), menu.files.size());
    for (size_t f = 0; f < m.files.size(); ++f) {
      EXPECT_EQ(m.files[f].name, menu.files[f].name);
      EXPECT_TRUE(m.files[f].bytes == menu.files[f].bytes) << m.files[f].name;
    }
    EXPECT_EQ(o[2].replies[0].header, "Login");
    EXPECT_EQ(o[2].replies[0].text, login.text);
    EXPECT_EQ(o[3].replies[0].header, "SaveOrder");
    EXPECT_EQ(o[3].replies[0].text, saved.text);
  }
}

TEST(TabletCrowd, RepliesThatNeverComeAreLostAtTheTimeLimit) {
  // A server that greets and never answers.
  int err = 0;
  const char* step = "";
  Socket listener = TcpListen(LoopbackAddress(1), 0, 16, &err, &step);
  ASSERT_TRUE(listener.valid()) << step << " " << err;
  constexpr int kTablets = 3;
  std::vector<Socket> accepted;
  std::thread server([&] {
    for (int i = 0; i < kTablets; ++i) {
      Socket s;
      if (TcpAccept(listener, milliseconds(10000), &s, nullptr, &err) != IoStatus::kOk) return;
      SendAll(s, std::string_view("Connected\0", 10), milliseconds(5000));
      accepted.push_back(std::move(s));
    }
  });
  TabletCrowd crowd(CrowdAddresses(kTablets), 0);
  std::string error;
  const bool listening = crowd.Listen(&error);
  const bool connected = listening && crowd.Connect(LoopbackAddress(1), LocalPort(listener),
                                                    milliseconds(10000), &error);
  server.join();
  ASSERT_TRUE(connected) << error;
  std::vector<std::vector<CrowdCommand>> scripts(kTablets, {{"2Start:X", 1}, {"ZipMenu:X", 2}});
  const auto start = std::chrono::steady_clock::now();
  const milliseconds limit(300);
  const auto outcomes = crowd.Run(scripts, limit);
  // Ruled out: waiting without end for replies that never come; the run ends within a few
  // time limits however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30 * limit);
  for (const auto& o : outcomes) {
    ASSERT_EQ(o.size(), 2u);
    EXPECT_TRUE(o[0].was_sent);
    EXPECT_EQ(o[0].lost, 1);
    EXPECT_FALSE(o[1].was_sent);  // its turn never came
    EXPECT_EQ(o[1].lost, 2);
    EXPECT_TRUE(o[0].replies.empty());
  }
}

}  // namespace
}  // namespace dinerva::e2e
