#include "common/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace dinerva {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kLong(5000);  // a wait that must not run out
constexpr milliseconds kShort(150);  // a wait that is meant to run out

// A connected loopback pair: `client` from TcpConnect, `server` from TcpAccept.
class SocketPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int err = 0;
    const char* step = nullptr;
    listener = TcpListen(LoopbackAddress(1), 0, 4, &err, &step);
    ASSERT_TRUE(listener.valid()) << step << " " << err;
    client = TcpConnect(LoopbackAddress(1), LocalPort(listener), kLong, &err);
    ASSERT_TRUE(client.valid()) << err;
    uint32_t peer = 0;
    ASSERT_EQ(TcpAccept(listener, kLong, &server, &peer, &err), IoStatus::kOk);
    EXPECT_EQ(peer, LoopbackAddress(1));
  }

  Socket listener, client, server;
};

TEST_F(SocketPairTest, RecvExactReportsWhatCameBeforeTimeOutOrEnd) {
  char buf[8] = {};
  int err = -1;
  size_t got = 99;
  ASSERT_EQ(SendAll(client, "abc", kLong), IoStatus::kOk);
  EXPECT_EQ(RecvExact(server, buf, 5, kShort, &err, &got), IoStatus::kTimeout);
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_EQ(got, 3u);

  ASSERT_EQ(SendAll(client, "defgh", kLong), IoStatus::kOk);
  EXPECT_EQ(RecvExact(server, buf, 5, kLong, &err, &got), IoStatus::kOk);
  EXPECT_EQ(std::string(buf, 5), "defgh");

  ASSERT_EQ(SendAll(client, "ij", kLong), IoStatus::kOk);
  client.Close();
  err = -1;
  EXPECT_EQ(RecvExact(server, buf, 5, kLong, &err, &got), IoStatus::kClosed);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(got, 2u);
}

TEST_F(SocketPairTest, WaitReadableAndPendingInputSeeDataAndTheEnd) {
  int err = 0;
  EXPECT_FALSE(HasPendingInput(server));
  EXPECT_EQ(WaitReadable(server, kShort, &err), IoStatus::kTimeout);
  EXPECT_EQ(err, ETIMEDOUT);
  ASSERT_EQ(SendAll(client, "x", kLong), IoStatus::kOk);
  EXPECT_EQ(WaitReadable(server, kLong, &err), IoStatus::kOk);
  EXPECT_TRUE(HasPendingInput(server));
  char c;
  ASSERT_EQ(RecvExact(server, &c, 1, kLong), IoStatus::kOk);
  client.Close();
  EXPECT_EQ(WaitReadable(server, kLong, &err), IoStatus::kOk);
  EXPECT_TRUE(HasPendingInput(server));  // an idle connection the peer closed
}

// Pieces flagged MSG_MORE and a last piece held for more still deliver every byte in order.
TEST_F(SocketPairTest, SendAllInPiecesDeliversEveryByte) {
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::string received(data.size() + 1, '\0');
  IoStatus recv_status = IoStatus::kError;
  std::thread reader(
      [&] { recv_status = RecvExact(server, received.data(), received.size(), kLong); });
  SendOptions options;
  options.timeout_per_wait = true;
  options.piece = 2048;
  options.more_follows = true;
  int err = -1;
  EXPECT_EQ(SendAll(client, data, kLong, &err, options), IoStatus::kOk);
  EXPECT_EQ(err, 0);
  options.more_follows = false;
  EXPECT_EQ(SendAll(client, "!", kLong, &err, options), IoStatus::kOk);
  reader.join();
  ASSERT_EQ(recv_status, IoStatus::kOk);
  EXPECT_EQ(received, data + "!");
}

// A peer that never reads: the whole send is bounded by the timeout, and a stop request
// ends it even when the timeout is long.
TEST_F(SocketPairTest, SendAllToAPeerThatDoesNotReadEndsOnTimeoutOrStop) {
  const std::string big(32 << 20, 'z');
  int err = 0;
  EXPECT_EQ(SendAll(client, big, milliseconds(300), &err, SendOptions{}), IoStatus::kTimeout);
  EXPECT_EQ(err, ETIMEDOUT);

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    stop = true;
  });
  EXPECT_EQ(SendAll(client, big, milliseconds(60000), &stop), IoStatus::kStopped);
  stopper.join();
}

TEST_F(SocketPairTest, GracefulCloseEndsTheStreamAndClosesTheSocket) {
  ASSERT_EQ(SendAll(server, "late", kLong), IoStatus::kOk);
  std::thread closer([&] { GracefulClose(client, kLong); });
  char buf[4];
  int err = -1;
  EXPECT_EQ(RecvExact(server, buf, 1, kLong, &err), IoStatus::kClosed);
  EXPECT_EQ(err, 0);
  server.Close();  // GracefulClose returns once the peer has closed too
  closer.join();
  EXPECT_FALSE(client.valid());
}

TEST(Socket, ConnectToAClosedPortIsRefused) {
  int err = 0;
  const char* step = nullptr;
  Socket probe = TcpListen(LoopbackAddress(1), 0, 1, &err, &step);
  ASSERT_TRUE(probe.valid());
  const uint16_t port = LocalPort(probe);
  probe.Close();
  Socket s = OpenTcpSocket(&err);
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(ConnectWithin(s, LoopbackAddress(1), port, kLong), ECONNREFUSED);
  err = 0;
  EXPECT_FALSE(TcpConnect(LoopbackAddress(1), port, kLong, &err).valid());
  EXPECT_EQ(err, ECONNREFUSED);
}

// (A failed look-up of a name is covered by the exchange's transport tests.)
TEST(Socket, ResolveIPv4TakesDottedAddressesWithoutALookUp) {
  uint32_t ip = 0;
  bool dotted = false;
  int sys_err = 0;
  EXPECT_EQ(ResolveIPv4("127.0.0.3", &ip, &dotted, &sys_err), 0);
  EXPECT_TRUE(dotted);
  EXPECT_EQ(ip, LoopbackAddress(3));
}

}  // namespace
}  // namespace dinerva
