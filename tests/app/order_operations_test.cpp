// The order operations as the server installs them, for the older POS generation: a
// server in this process with a scripted older-generation client, and a simulated tablet.
#include "app/order_operations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "app/server.h"
#include "common/file_util.h"
#include "tablet/tablet_sim.h"

namespace dinerva {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using tabletsim::Reply;
using tabletsim::TabletOptions;
using tabletsim::TabletSim;

// Answers every call from a script and records what it was asked.
struct ScriptedOlderPos : OlderPos {
  // Reports itself available, and LoadBins always fails with an empty status.
  bool available() const override { return true; }
  bool LoadBins(std::string& status) override {
    status.clear();
    return false;
  }
  // Each call is recorded before it is answered. Only code "77" logs in; any other code gets a
  // default OlderPosLogin, which the server answers with "NO".
  OlderPosLogin Login(const std::string& code) override {
    Record("Login " + code);
    if (code != "77") return {};
    return {true, 5, "Fake", "info", "img.jpg"};
  }
  OlderPosOrder CreateOrder(const std::string& a, const std::string& b,
                            const std::string& c) override {
    // Records the three fields joined by "|" and always returns the same result, whose first field
    // the tablet receives as the text "OK:1;2;T".
    Record("CreateOrder " + a + "|" + b + "|" + c);
    return {"OK:1;2;T", "1", "2"};
  }
  std::string SaveOrder(const std::string& command) override {
    Record("SaveOrder " + command);
    return "OK:9";
  }
  bool SendMessage(const std::string& addressee, const std::string& text) override {
    Record("SendMessage " + addressee + "|" + text);
    return true;
  }
  // Calls come from server threads while the test thread reads them, so both sides take the mutex,
  // and Calls returns a copy made under it.
  void Record(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Drops every message, so the server needs no messages database.
struct NoStore : MessageStore {
  void InsertWaiterMsg(const WaiterMessageRow&) override {}
  void InsertDishComment(const DishCommentRow&) override {}
  void InsertReservMsg(const ReservationRow&) override {}
};

class OlderGenerationOrders : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) / ("app_" + std::string(info->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "XMLS");
    WriteWholeFile(dir_ / "XMLS" / "settings.xml", "<settings/>");
    // The nine bytes are the restaurant's price file, which the test expects the tablet to receive
    // as "prices.bin" after an order is created.
    WriteWholeFile(dir_ / "XMLS" / "prices.bin", std::string(9, '\1'));
    TabletOptions o;
    // With reply_port 0 the listener gets a free port, which is read back through reply_port() and
    // written into the settings file below.
    o.address = LoopbackAddress(2);
    o.reply_port = 0;
    o.timeout = milliseconds(10000);
    tablet_ = std::make_unique<TabletSim>(o);
    std::string error;
    ASSERT_TRUE(tablet_->StartReplyListener(&error)) << error;
    // The POS address points at a closed port: the XML interface is never reached.
    std::ofstream(dir_ / "Dinerva.ini")
        << "[Service]\nTCPPort=0\nTabletReplyPort=" << tablet_->reply_port()
        << "\nPosReplyTimeout=2\n[VELKSERV]\nServAddr=127.0.0.1:1\n"
           "[VELK6]\nDORN_IP=127.0.0.1\nDORN_PORT=1\n";
    ServerOptions options;
    options.program_folder = dir_;
    options.instance_name = "dinerva-app-test-" + std::string(info->name());
    options.tablet_bind_address = LoopbackAddress(1);
    options.tablet_pacing = ReplyPacing::None();
    // The scripted client, the store that drops messages and an XML loader that does nothing are
    // set between construction and Start. The generation check after Start expects 6, which is the
    // older POS.
    server_ = std::make_unique<Server>(options, clock_);
    auto pos = std::make_unique<ScriptedOlderPos>();
    pos_ = pos.get();
    server_->set_older_pos(std::move(pos));
    server_->set_message_store(std::make_unique<NoStore>());
    server_->set_load_xmls([] {});
    ASSERT_EQ(server_->Start(), Server::StartResult::kStarted);
    ASSERT_EQ(server_->pos_generation(), 6);
    ASSERT_TRUE(tablet_->Connect(LoopbackAddress(1), server_->tablet()->tcp_port(), &error))
        << error;
  }

  void TearDown() override {
    // The tablet stops before the server, and the server is stopped and destroyed before its
    // folder is removed.
    tablet_->Stop();
    server_->Stop();
    server_.reset();
    fs::remove_all(dir_);
  }

  // Waits up to 15 seconds. A missing reply fails the test but still returns an empty Reply, so
  // the comparisons that follow fail rather than throw.
  Reply Next() {
    std::optional<Reply> r = tablet_->WaitReply(milliseconds(15000));
    EXPECT_TRUE(r);
    return r.value_or(Reply{});
  }
  Reply Ask(const std::string& command) {
    EXPECT_TRUE(tablet_->Send(command));
    return Next();
  }

  SystemClock clock_;
  fs::path dir_;
  std::unique_ptr<TabletSim> tablet_;
  std::unique_ptr<Server> server_;
  ScriptedOlderPos* pos_ = nullptr;
};

TEST_F(OlderGenerationOrders, LoginCreationSavingAndCallsGoThroughTheOlderClient) {
  // Not announced yet: no work, the refusal texts.
  EXPECT_EQ(Ask("Login:DEV1;77").text, "");
  EXPECT_EQ(Ask("MakeOrder:DEV1;3;5;2").text, "ERR:Unable to authorize client");
  EXPECT_TRUE(pos_->Calls().empty());

  // "2Start" announces the device and is answered with the "xmls" header. From then on, logins and
  // orders reach the older client.
  EXPECT_EQ(Ask("2Start:DEV1").header, "xmls");
  EXPECT_EQ(Ask("Login:DEV1;77").text, "OK:77;5;Fake;info;img.jpg;");
  EXPECT_EQ(Ask("Login:DEV1;78").text, "NO");
  // Creating an order brings two replies: "OrderCreated" carrying the client's result, then the
  // price file unasked.
  const Reply created = Ask("MakeOrder:DEV1;3;5;2");
  EXPECT_EQ(created.header, "OrderCreated");
  EXPECT_EQ(created.text, "OK:1;2;T");
  // The older generation's prices are the restaurant's price file.
  const Reply prices = Next();
  EXPECT_EQ(prices.header, "prices");
  ASSERT_EQ(prices.files.size(), 1u);
  EXPECT_EQ(prices.files[0].name, "prices.bin");
  // Both the AWC and AWCS forms pass everything after "DEV1;" to SaveOrder unchanged, as the
  // recorded calls show.
  EXPECT_EQ(Ask("SaveOrderAWC:DEV1;1;2;3;K:1;D:10,1;5;").text, "OK:9");
  EXPECT_EQ(Ask("SaveOrderAWCS:DEV1;1;2;3;K:1;D:10,1,2;5;").text, "OK:9");
  // "SaveOrder:" stays with the XML interface, which is not reachable here.
  EXPECT_EQ(Ask("SaveOrder:DEV1;1;2;3;K:1;D:10,1;5;").text, "ERR:Server connection error");
  // CallWaiter gets no reply, so the test polls the recorded calls until the sixth arrives, for up
  // to five seconds (100 waits of 50 ms).
  ASSERT_TRUE(tablet_->Send("CallWaiter:DEV1;5;3;hello"));
  for (int i = 0; i < 100 && pos_->Calls().size() < 6; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  // Addressee 5 comes from the call, and the text is "#", then the 3, two spaces and the words.
  EXPECT_EQ(pos_->Calls(),
            (std::vector<std::string>{
                "Login 77", "Login 78", "CreateOrder 3|5|2", "SaveOrder 1;2;3;K:1;D:10,1;5;",
                "SaveOrder 1;2;3;K:1;D:10,1,2;5;", "SendMessage 5|#3  hello"}));
}

}  // namespace
}  // namespace dinerva
