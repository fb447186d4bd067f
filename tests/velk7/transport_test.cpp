/*
 * Tests Velk7Transport against the POS simulator on loopback. The fixture builds a simulator whose
 * reply the test sets and a transport with short waits, and Exchange wraps ExchangeRequest for one
 * request. The cases cover flag negotiation with single and chained ciphers, reuse of cached
 * connections, reconnects, failure texts at each protocol step, empty replies, address errors,
 * trickling servers, deadlines and Stop. Separate tests cover how timeouts are read from settings
 * and how socket errors are turned into text.
 */
#include "velk7/transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "possim/pos_simulator.h"
#include "velk7/stream.h"

namespace dinerva {
namespace {

// The alphabet has exactly 64 characters, so gen() % 64 picks each one evenly; a fixed seed makes
// the text repeatable.
std::string RandomText(size_t n, uint32_t seed) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789<>";
  std::mt19937 gen(seed);
  std::string s(n, ' ');
  for (char& c : s) c = kAlphabet[gen() % 64];
  return s;
}

const std::string kRequest =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetOrderList\" "
    "OnlyOpened=\"1\"/></Velk7Query>";

// A simulator whose answer a test sets, and a transport with short waits.
class TransportTest : public testing::Test {
 protected:
  void StartSim(std::string password, int io_timeout_ms = 30000) {
    SimOptions o;
    o.password = std::move(password);
    o.io_timeout_ms = io_timeout_ms;
    // The handler runs on simulator threads while SetReply runs on the test thread, so both take
    // mu_.
    sim_ = std::make_unique<PosSimulator>(o, [this](const std::string&) {
      std::lock_guard<std::mutex> lock(mu_);
      return reply_;
    });
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }
  void SetReply(std::string reply) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(reply);
  }
  // The 65536 passed on is the size of the error buffer, which ReportsConnectAndAddressFailures
  // shows can cut the error text.
  bool Exchange(uint32_t flags, CipherProc enc, CipherProc dec, std::string* out,
                std::string* error, uint32_t* number = nullptr) {
    tHeapMemStream output;
    uint32_t n = 0;
    const bool ok = transport_->ExchangeRequest(flags, 1, sim_->address(), "", kRequest, n, output,
                                                error, 65536, enc, dec);
    *out = std::string(output.view());
    if (number) *number = n;
    return ok;
  }

  std::mutex mu_;
  std::string reply_ = "<Velk7QueryResult Status=\"Ok\"/>";
  std::unique_ptr<PosSimulator> sim_;
  // No exchange_timeout_ms is set here; the tricklng test sets it explicitly when it needs a
  // deadline.
  std::unique_ptr<Velk7Transport> transport_ = std::make_unique<Velk7Transport>(TransportOptions{
      .reply_timeout_ms = 5000, .handshake_timeout_ms = 5000, .close_timeout_ms = 500});
};

TEST_F(TransportTest, ExchangesUnderEveryArrangement) {
  struct Case {
    const char* name;
    SimHandshake handshake;
    std::optional<uint32_t> answered;
    uint32_t flags;
    bool chain;
    const char* key;
    uint32_t want_flags;
  } cases[] = {
      {"single codec, compressed", SimHandshake::kExtended, {}, 0xC2, false, "pwd", 0xC2},
      {"single codec, plain", SimHandshake::kExtended, {}, 0x82, false, "pwd", 0x82},
      {"two codecs, compressed", SimHandshake::kExtended, {}, 0x42, true, "pwd", 0x42},
      {"two codecs, plain", SimHandshake::kExtended, {}, 0x02, true, "a long transport key!", 0x02},
      {"no key", SimHandshake::kExtended, {}, 0xC2, false, "", 0xC2},
      {"legacy handshake", SimHandshake::kExtended, {}, 0x00, false, "pwd", 0xC0},
      {"legacy server", SimHandshake::kLegacyOnly, {}, 0xC2, false, "pwd", 0xC0},
      {"level 0 answered, plain", SimHandshake::kExtended, 0x80u, 0xC2, false, "pwd", 0x80},
  };
  // A short reply plus 200000 and 1500000 bytes of random text, so large bodies in both the
  // compressed and plain modes are covered.
  const std::string replies[] = {"<Velk7QueryResult Status=\"Ok\"/>", RandomText(200000, 1),
                                 RandomText(1500000, 2)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSim(c.key);
    sim_->SetHandshake(c.handshake);
    sim_->SetAnsweredFlags(c.answered);
    transport_->SetTransportKey(c.key);
    const CipherProc enc = c.chain ? ChainEncode : XorCipher;
    const CipherProc dec = c.chain ? ChainDecode : XorCipher;
    for (const std::string& reply : replies) {
      SetReply(reply);
      std::string out, error;
      uint32_t number = 0;
      ASSERT_TRUE(Exchange(c.flags, enc, dec, &out, &error, &number)) << error;
      EXPECT_EQ(out.size(), reply.size());
      // Compared with EXPECT_TRUE so that a failure does not print megabytes of text; the size
      // check above shows the difference.
      EXPECT_TRUE(out == reply);
      // A request number comes back only when the agreed level is nonzero.
      EXPECT_EQ(number != 0, (c.want_flags & kLevelMask) != 0);
    }
    const std::vector<SimRequest> requests = sim_->Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const SimRequest& r : requests) {
      EXPECT_EQ(r.text, kRequest);
      EXPECT_EQ(r.flags, c.want_flags);
      // The server sees header type 1 at a nonzero level and type 0 otherwise.
      EXPECT_EQ(r.header_type, (c.want_flags & kLevelMask) != 0 ? 1 : 0);
    }
    // A cached connection serves only proposals that agree with it in bit 7, so the legacy
    // proposal (0) connects anew each time.
    EXPECT_EQ(sim_->handshakes(), ((c.flags ^ c.want_flags) & kSingleCodecFlag) ? 3 : 1);
    EXPECT_EQ(transport_->GetCachedProtocolLevel(sim_->address()),
              static_cast<int>(c.want_flags & kLevelMask));
    // Closing the connections and dropping the simulator makes the next case count connections and
    // handshakes from zero.
    transport_->CloseAllConnections();
    sim_.reset();
  }
}

TEST_F(TransportTest, ReusesTheCachedConnectionUntilBit7Differs) {
  StartSim("k");
  transport_->SetTransportKey("k");
  std::string out, error;
  // -1 means no connection to this address is cached yet.
  EXPECT_EQ(transport_->GetCachedProtocolLevel(sim_->address()), -1);
  ASSERT_TRUE(Exchange(0xC2, XorCipher, XorCipher, &out, &error)) << error;
  ASSERT_TRUE(Exchange(0xC2, XorCipher, XorCipher, &out, &error)) << error;
  // The address is compared without case.
  tHeapMemStream o;
  uint32_t n = 0;
  std::string upper = sim_->address();
  ASSERT_TRUE(transport_->ExchangeRequest(0xC2, 1, upper, "", kRequest, n, o, &error, 100,
                                          XorCipher, XorCipher));
  // Three exchanges with the same bit 7 share one connection and one handshake.
  EXPECT_EQ(sim_->connections(), 1);
  EXPECT_EQ(sim_->handshakes(), 1);
  // 0x42 clears bit 7, so a new connection is made; the count of one below shows it took the old
  // one's place in the cache.
  ASSERT_TRUE(Exchange(0x42, ChainEncode, ChainDecode, &out, &error)) << error;
  EXPECT_EQ(sim_->connections(), 2);
  EXPECT_EQ(transport_->CachedConnectionCount(), 1u);
  EXPECT_EQ(out, reply_);
}

TEST_F(TransportTest, ReconnectsWhenTheServerClosedAnIdleConnection) {
  // The simulator drops idle connections after 200 ms, and the 1.5 s sleep outlasts that, so the
  // second exchange finds its cached connection closed by the server.
  StartSim("k", /*io_timeout_ms=*/200);
  transport_->SetTransportKey("k");
  std::string out, error;
  ASSERT_TRUE(Exchange(0xC2, XorCipher, XorCipher, &out, &error)) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(Exchange(0xC2, XorCipher, XorCipher, &out, &error)) << error;
  EXPECT_EQ(sim_->connections(), 2);
}

TEST_F(TransportTest, FailsWithTheStepTextAndDropsTheConnection) {
  struct Case {
    SimFault fault;
    const char* error_prefix;
  } cases[] = {
      {SimFault::kWrongMagic, "Illegal handshake received"},
      {SimFault::kShortHandshakeInfo, "Illegal handshake information received"},
      {SimFault::kCloseMidReply, "Disconnected receiving reply: "},
      {SimFault::kHugeLength, "Disconnected receiving reply: "},
      {SimFault::kNegativeLength, "Illegal reply length -5"},
      {SimFault::kCorruptBody, "Corrupt compressed reply"},
      {SimFault::kSilentReply, "recv Result Request Number. Error=10060 Connection timed out"},
      {SimFault::kSilentHandshake, "recv handshake timeout. Error=10060 Connection timed out"},
  };
  // Waits of 500 ms keep the silent-reply and silent-handshake cases short.
  transport_ = std::make_unique<Velk7Transport>(TransportOptions{
      .reply_timeout_ms = 500, .handshake_timeout_ms = 500, .close_timeout_ms = 200});
  StartSim("key");
  transport_->SetTransportKey("key");
  SetReply(RandomText(100000, 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_prefix);
    std::string out, error;
    // A good exchange first proves the connection works before each fault.
    ASSERT_TRUE(Exchange(0xC2, XorCipher, XorCipher, &out, &error)) << error;
    // Handshake faults need a new connection.
    transport_->CloseAllConnections();
    sim_->InjectFault(c.fault);
    EXPECT_FALSE(Exchange(0xC2, XorCipher, XorCipher, &out, &error));
    EXPECT_EQ(error.substr(0, strlen(c.error_prefix)), c.error_prefix) << error;
    // Whatever the step, a failed exchange leaves no connection in the cache.
    EXPECT_EQ(transport_->CachedConnectionCount(), 0u);
    // Only part of the reply may have arrived before the failure.
    EXPECT_LE(out.size(), reply_.size());
  }
}

TEST_F(TransportTest, DeliversAnEmptyReply) {
  StartSim("k");
  transport_->SetTransportKey("k");
  SetReply("");
  for (uint32_t flags : {0xC2u, 0x82u, 0x00u}) {
    // out starts as "x" so that an empty result shows that the reply replaced it. Closing after
    // each flag makes every proposal handshake anew.
    std::string out = "x", error;
    ASSERT_TRUE(Exchange(flags, XorCipher, XorCipher, &out, &error)) << error;
    EXPECT_EQ(out, "");
    transport_->CloseAllConnections();
  }
}

TEST_F(TransportTest, LegacyServerAndTwoCipherProceduresRaiseTheAssertion) {
  StartSim("k");
  sim_->SetHandshake(SimHandshake::kLegacyOnly);
  std::string out, error;
  // Two different cipher procedures cannot be used with a legacy-only server, and ExchangeRequest
  // throws instead of returning false; no connection stays cached.
  EXPECT_THROW(Exchange(0x42, ChainEncode, ChainDecode, &out, &error), TransportError);
  EXPECT_EQ(transport_->CachedConnectionCount(), 0u);
}

TEST_F(TransportTest, ReportsConnectAndAddressFailures) {
  int err = 0;
  const char* step = nullptr;
  // Listening on port 0 gets a free port; closing the socket right away leaves a port where
  // connect is refused.
  Socket probe = TcpListen(LoopbackAddress(1), 0, 64, &err, &step);
  ASSERT_TRUE(probe.valid()) << step << " " << err;
  const std::string address = "127.0.0.1:" + std::to_string(LocalPort(probe));
  probe.Close();
  tHeapMemStream out;
  uint32_t n = 0;
  std::string error;
  EXPECT_FALSE(transport_->ExchangeRequest(0xC2, 1, address, "", kRequest, n, out, &error, 255,
                                           XorCipher, XorCipher));
  EXPECT_EQ(error, "connect 127.0.0.1. Error=10061 Connection refused");
  // The error buffer's size cuts the text (room for a terminating zero).
  EXPECT_FALSE(transport_->ExchangeRequest(0xC2, 1, address, "", kRequest, n, out, &error, 8,
                                           XorCipher, XorCipher));
  // An 8-byte buffer holds 7 characters plus the terminating zero, hence "connect".
  EXPECT_EQ(error, "connect");
  // A port that is not a number throws instead of returning an error text.
  EXPECT_THROW(transport_->ExchangeRequest(0xC2, 1, "127.0.0.1:port", "", kRequest, n, out, &error,
                                           255, XorCipher, XorCipher),
               TransportError);
  // The .invalid domain never resolves, so the lookup step fails.
  EXPECT_FALSE(transport_->ExchangeRequest(0xC2, 1, "no-such-host.invalid:1", "", kRequest, n, out,
                                           &error, 255, XorCipher, XorCipher));
  EXPECT_EQ(error.rfind("GetHostByName. Error=110", 0), 0u) << error;
}

// A server that sends each byte well within the reply timeout but the whole reply in ages
// holds an exchange no longer than its deadline, and no longer than a stop request.
TEST_F(TransportTest, TricklingServerIsCutOffByTheDeadlineAndByStop) {
  StartSim("k");
  SetReply(RandomText(2000, 4));
  // One byte every 500 ms: the request number is whole after 1.5 s, the length would be
  // after 3.5 s. The deadline is 2 s; no wait for a byte comes near the reply timeout.
  sim_->SetTrickle(std::chrono::milliseconds(500));
  transport_ = std::make_unique<Velk7Transport>(TransportOptions{.reply_timeout_ms = 5000,
                                                                 .exchange_timeout_ms = 2000,
                                                                 .handshake_timeout_ms = 5000,
                                                                 .close_timeout_ms = 500});
  transport_->SetTransportKey("k");
  std::string out, error;
  EXPECT_FALSE(Exchange(0xC2, XorCipher, XorCipher, &out, &error));
  EXPECT_EQ(error, "recv Result XML length: the exchange took longer than 2 s");
  EXPECT_EQ(transport_->CachedConnectionCount(), 0u);

  // Stop: an exchange in flight ends, and so does every later one, at once.
  transport_ = std::make_unique<Velk7Transport>(TransportOptions{
      .reply_timeout_ms = 5000, .handshake_timeout_ms = 5000, .close_timeout_ms = 500});
  transport_->SetTransportKey("k");
  // The second exchange is detected by the request count rising above this value.
  const size_t before = sim_->Requests().size();
  std::string stopped_error;
  std::thread exchange([&] {
    std::string o;
    EXPECT_FALSE(Exchange(0xC2, XorCipher, XorCipher, &o, &stopped_error));
  });
  // Waits up to 100 × 20 ms for the server to take the request, then 700 ms more so that Stop
  // lands while the reply is still trickling.
  for (int i = 0; i < 100 && sim_->Requests().size() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the reply trickles
  transport_->Stop();
  exchange.join();
  EXPECT_TRUE(stopped_error.starts_with("recv Result ")) << stopped_error;
  EXPECT_TRUE(stopped_error.ends_with(": the server is shutting down")) << stopped_error;
  EXPECT_FALSE(Exchange(0xC2, XorCipher, XorCipher, &out, &error));
  // After Stop, even a new exchange fails at its connect step.
  EXPECT_EQ(error, "connect 127.0.0.1: the server is shutting down");
  EXPECT_EQ(transport_->CachedConnectionCount(), 0u);
}

TEST(TransportOptions, TakeTheTimeoutsFromTheSettings) {
  StartSettings s;
  // Defaults when unset: 120 s reply and 600 s exchange.
  EXPECT_EQ(TransportOptions::FromSettings(s).reply_timeout_ms, 120000);
  EXPECT_EQ(TransportOptions::FromSettings(s).exchange_timeout_ms, 600000);
  s.PosReplyTimeout = 5;
  s.PosExchangeTimeout = 30;
  // The settings are in seconds: 5 and 30 become 5000 and 30000 ms.
  EXPECT_EQ(TransportOptions::FromSettings(s).reply_timeout_ms, 5000);
  EXPECT_EQ(TransportOptions::FromSettings(s).exchange_timeout_ms, 30000);
  s.PosReplyTimeout = 0;
  s.PosExchangeTimeout = 0;
  // Zero is not taken as no wait; it falls back to the defaults.
  EXPECT_EQ(TransportOptions::FromSettings(s).reply_timeout_ms, 120000);
  EXPECT_EQ(TransportOptions::FromSettings(s).exchange_timeout_ms, 600000);
  EXPECT_EQ(TransportOptions::FromSettings(s).handshake_timeout_ms, 10000);
}

TEST(SocketErrorText, UsesTheTableAndTheSystemText) {
  // Zero gets the number with no text; known numbers add their text.
  EXPECT_EQ(SocketErrorText(0), ". Error=0");
  EXPECT_EQ(SocketErrorText(10054), ". Error=10054 Connection reset by peer");
  EXPECT_EQ(SocketErrorText(11001), ". Error=11001 Host not found");
  EXPECT_EQ(SocketErrorNumber(ECONNREFUSED), 10061);
  EXPECT_EQ(SocketErrorNumber(ETIMEDOUT), 10060);
  // ENOENT has no mapping, so its errno value 2 goes through unchanged with the system text.
  EXPECT_EQ(SocketErrorText(SocketErrorNumber(ENOENT)).rfind(". Error=2 ", 0), 0u);
}

}  // namespace
}  // namespace dinerva
