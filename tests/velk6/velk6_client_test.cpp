/*
 * Checks the velk6 client in two layers: first the byte layout of requests built by the Dorn
 * message helpers and the line parsing of answers, then whole exchanges against a DornSim started
 * on a local port. StartSim must run before client_ is used; it replaces both the simulator and a
 * client pointed at its port. TearDown stops the last simulator and fails the test if it recorded
 * errors. Most tests script answers or misbehaviour through DornSimOptions, call one client
 * method, and compare its result with the requests the simulator recorded.
 */
#include "velk6/velk6_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "dornsim/dorn_sim.h"
#include "velk6/dorn_message.h"

namespace dinerva {
namespace {

using dornsim::DornSim;
using dornsim::DornSimMode;
using dornsim::DornSimOptions;
using std::chrono::milliseconds;

// Turns each int into one byte of the string, so zeros and high values can be written where a
// string literal would end early or need escapes.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// The header of a request: L, four zeros, 104, the command and the parameter fields.
std::string Head(uint32_t length, std::string command, std::string param) {
  // Pads each field with NULs, or cuts it, to exactly 8 bytes, so the header is always 10 + 8 + 8
  // = 26 bytes; for BINLD below, 26 + 9 bytes of path + 4 zeros gives the 39 passed in.
  command.resize(8, '\0');
  param.resize(8, '\0');
  // The length goes in as two bytes, low byte first; only its low 16 bits survive the casts to
  // char.
  return Bytes({static_cast<int>(length & 0xFF), static_cast<int>(length >> 8), 0, 0, 0, 0, 0, 0,
                104, 0}) +
         command + param;
}

TEST(DornMessage, RequestsByteForByte) {
  struct Case {
    const char* name;
    std::optional<std::string> built;
    std::string expected;
  };
  // Every expected length is the full size of the request: REGIOS is 26 + "61111" + 2 + 4 = 37,
  // and CRORD is 26 + "3;2" + 7 = 36.
  const Case cases[] = {
      {"BINLD", DornLoadBinsRequest("/srv/XMLS"),
       Head(39, "BINLD", "") + "/srv/XMLS" + std::string(4, '\0')},
      {"REGIOS", DornLoginRequest("1111"),
       Head(37, "REGIOS", "") + "61111" + Bytes({0, 2}) + std::string(4, '\0')},
      {"CRORD", DornCreateOrderRequest("3", "9001", "2"),
       Head(36, "CRORD", "9001") + "3;2" + std::string(7, '\0')},
      {"SVORD", DornSaveOrderRequest("9001", "x:D:1;!"),
       Head(38, "SVORD", "9001") + "x:D:1;!" + std::string(5, '\0')},
      {"SNDMSG", DornSendMessageRequest("9001", "#2  hi"),
       Head(39, "SNDMSG", "9001") + "#2  hi" + std::string(7, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.built);
    EXPECT_EQ(*c.built, c.expected);
    // DornLength reads the length field back, so it must equal the real size of each built
    // request.
    EXPECT_EQ(DornLength(*c.built), c.built->size());
  }
  // A parameter of 8 characters never spills into the payload; nor is a request sent that
  // would not fit the request buffer.
  EXPECT_FALSE(DornSendMessageRequest("12345678", "hi"));
  // Seven characters is the longest parameter that is still built.
  EXPECT_TRUE(DornSendMessageRequest("1234567", "hi"));
  EXPECT_FALSE(DornSendMessageRequest("1", std::string(kDornRequestBufferSize, 'x')));
}

TEST(DornMessage, AnswerLines) {
  // AnswerLine counts from 1 and returns a line only when a line feed ends it; 0, or a number past
  // the last such line, gives nullopt.
  const std::string p = "1\n17\n\r";
  EXPECT_EQ(AnswerLine(p, 1), "1");
  EXPECT_EQ(AnswerLine(p, 2), "17");
  EXPECT_EQ(AnswerLine(p, 3), std::nullopt);
  EXPECT_EQ(AnswerLine(p, 0), std::nullopt);
  // The last line ends with the carriage return, not a line feed: it does not count.
  EXPECT_EQ(AnswerLine("0\nlast\r", 2), std::nullopt);
  // Text after the carriage return is not reached either, even when it holds complete lines.
  EXPECT_EQ(AnswerLine("0\nlast\r\nafter\n", 2), std::nullopt);
  // A line longer than 255 characters comes back cut to its first 255.
  EXPECT_EQ(AnswerLine(std::string(300, 'a') + "\n\r", 1), std::string(255, 'a'));
  // BuildDornAnswer wraps a payload in a header whose length field covers the whole answer, and
  // DornPayload strips that header again.
  const std::string answer = BuildDornAnswer("REGIOS", p);
  EXPECT_EQ(DornLength(answer), answer.size());
  EXPECT_EQ(DornPayload(answer), p);
}

class Velk6ClientTest : public ::testing::Test {
 protected:
  // Replaces any earlier simulator and client, so a test may call it once per case; the client
  // gets the fixture's fake clock and the simulator's port.
  void StartSim(DornSimOptions o = {}) {
    sim_ = std::make_unique<DornSim>(o);
    std::string error;
    // An ASSERT here returns only from StartSim, so the caller goes on with client_ unchanged.
    ASSERT_TRUE(sim_->Start(&error)) << error;
    Velk6Options v;
    v.dorn_ip = "127.0.0.1";
    v.dorn_port = sim_->port();
    // The 2 s answer time is also the unit of the bound checked in BadServersFailTheExchange.
    v.timeout = milliseconds(2000);
    // LoadBins sends this folder in its BINLD request.
    v.xmls_folder = "/srv/dinerva/XMLS";
    client_ = std::make_unique<Velk6Client>(v, clock_);
  }
  void TearDown() override {
    if (sim_) {
      sim_->Stop();
      // The message is built only when the check fails, so front() is reached only on a non-empty
      // list.
      EXPECT_TRUE(sim_->errors().empty()) << sim_->errors().front();
    }
  }
  // A fixed instant; its time of day, 09:05:07, is what the save notice in
  // SaveOrderRepliesAndNotice carries.
  FakeClock clock_{DateTime{2026, 12, 13, 9, 5, 7, 0}};
  std::unique_ptr<DornSim> sim_;
  std::unique_ptr<Velk6Client> client_;
};

TEST_F(Velk6ClientTest, LoginTakesIdNameInfoAndImageFromTheAnswer) {
  StartSim();
  const OlderPosLogin l = client_->Login("1111");
  EXPECT_TRUE(l.ok);
  EXPECT_EQ(l.waiter_id, 9001);
  EXPECT_EQ(l.name, "Анна Смирнова");  // sent in cp866, given in UTF-8
  EXPECT_EQ(l.info, "Зал 1");
  EXPECT_EQ(l.image_path, "Images\\anna.jpg");
  // The default simulator refuses this code, but the request is still sent and recorded.
  EXPECT_FALSE(client_->Login("4444").ok);
  ASSERT_EQ(sim_->requests().size(), 2u);
  // The request on the wire is exactly what DornLoginRequest builds.
  EXPECT_EQ(sim_->requests()[0].bytes, *DornLoginRequest("1111"));
}

TEST_F(Velk6ClientTest, LoginAnswers) {
  struct Case {
    std::string payload;
    bool ok;
    int64_t id;
    std::string name;
  };
  // Traced: a first line other than 1, a non-numeric id or no complete line fails with id 0 and no
  // name; a missing id gives 0; a third line that is absent or not ended by a line feed leaves the
  // name "no found".
  const Case cases[] = {
      {"1\n17\n\r", true, 17, "no found"},    {"1\n\r", true, 0, "no found"},
      {"0\n17\nAnn\n\r", false, 0, ""},       {"1\n17x\nAnn\n\r", false, 0, ""},
      {"1\n17\nAnn\r", true, 17, "no found"}, {"\r", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    DornSimOptions o;
    o.replies["REGIOS"] = c.payload;
    // Each round starts a fresh simulator with its scripted REGIOS answer, and a fresh client.
    StartSim(o);
    const OlderPosLogin l = client_->Login("1");
    EXPECT_EQ(l.ok, c.ok);
    EXPECT_EQ(l.waiter_id, c.id);
    EXPECT_EQ(l.name, c.name);
    sim_->Stop();
  }
}

TEST_F(Velk6ClientTest, CreateOrderRepliesWithVisitOrderAndThirdLine) {
  StartSim();
  const OlderPosOrder o = client_->CreateOrder("3", "9001", "2");
  // The reply joins the visit and order ids with the answer's third line; visit and order are also
  // split out.
  EXPECT_EQ(o.reply, "OK:6001;7001;Table 3");
  EXPECT_EQ(o.visit, "6001");
  EXPECT_EQ(o.order, "7001");
  // A table unknown to the simulator gets the generic error reply.
  EXPECT_EQ(client_->CreateOrder("99", "9001", "2").reply, "ERR:Unknown error");
  // A waiter field of 8 characters is refused before anything is sent.
  EXPECT_EQ(client_->CreateOrder("3", "12345678", "2").reply, "ERR:Unknown error");
  // Only the two accepted calls reached the simulator.
  EXPECT_EQ(sim_->requests().size(), 2u);
}

TEST_F(Velk6ClientTest, SaveOrderRepliesAndNotice) {
  const std::string kFirst = "ERR:Ошибка сохранения заказа";
  struct Case {
    std::string line1;
    std::string reply;
  };
  // Each save_error value becomes the first answer line; known codes map to their own text, and
  // any other, such as 5, maps to kFirst.
  const Case cases[] = {
      {"100", "ERR:Нет связи с кассовым сервером"},
      {"12", "ERR:Заказ заблокирован на кассе"},
      {"2", "ERR:Уже сделан пречек"},
      {"3", "ERR:Заказ закрыт"},
      {"5", kFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line1);
    DornSimOptions o;
    o.save_error = c.line1;
    StartSim(o);
    EXPECT_EQ(client_->SaveOrder("5001;7001;1;D:1001,2;!;9001;"), c.reply);
    EXPECT_EQ(sim_->requests().size(), 1u) << "no notice after a refused save";
    sim_->Stop();
  }

  StartSim();
  // Only the part after the third field, up to the first "!", is sent, with a leading colon;
  // "extra;!" is dropped, the waiter parameter is 9001, and the reply echoes the first field,
  // 5001.
  EXPECT_EQ(client_->SaveOrder("5001;7001;1;K:1;D:1001,2;!;extra;!;9001;"), "OK:5001");
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bytes, *DornSaveOrderRequest("9001", ":K:1;D:1001,2;!"));
  EXPECT_EQ(requests[1].command, "SNDMSG");
  EXPECT_EQ(requests[1].param, "9001");
  // The notice payload is padded with zeros, so only the text before the first NUL is compared.
  EXPECT_EQ(requests[1].payload.substr(0, requests[1].payload.find('\0')),
            "#  09:05:07: added order.");

  // Fewer than two fields, or a waiter field over 7 characters: the first reply, unsent.
  EXPECT_EQ(client_->SaveOrder("5001"), kFirst);
  EXPECT_EQ(client_->SaveOrder("5001;7001;1;D:1;!;123456789;"), kFirst);
  // Still two requests: neither rejected save was sent.
  EXPECT_EQ(sim_->requests().size(), 2u);
}

TEST_F(Velk6ClientTest, LoadBinsAndSendMessage) {
  struct Case {
    std::string payload;
    bool ok;
    std::string status;
  };
  // An OK answer returns true with the raw payload as its status; ERR:100 maps to a message, and
  // an unknown ERR code fails with an empty status.
  const Case cases[] = {
      {"OK\n\r", true, "OK\n\r"},
      {"ERR:100\n\r", false, "ERR:Нет соединения с кассовым сервером"},
      {"ERR:7\n\r", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    DornSimOptions o;
    o.replies["BINLD"] = c.payload;
    StartSim(o);
    std::string status;
    EXPECT_EQ(client_->LoadBins(status), c.ok);
    EXPECT_EQ(status, c.status);
    ASSERT_EQ(sim_->requests().size(), 1u);
    // Each BINLD request carries the folder from Velk6Options.
    EXPECT_EQ(sim_->requests()[0].bytes, *DornLoadBinsRequest("/srv/dinerva/XMLS"));
    sim_->Stop();
  }
  StartSim();
  EXPECT_TRUE(client_->SendMessage("9001", "#2  hello"));
  // A nine-character waiter is over the 7-character limit, so the call fails.
  EXPECT_FALSE(client_->SendMessage("123456789", "hello"));
}

// Misbehaving servers: each ends the exchange as a failure, within its bound.
TEST_F(Velk6ClientTest, BadServersFailTheExchange) {
  struct Case {
    const char* name;
    DornSimOptions options;
    std::string status;
  };
  // Builds one DornSimOptions by applying a setter, so each case's options can be written inline
  // in the array.
  auto with = [](auto f) {
    DornSimOptions o;
    f(o);
    return o;
  };
  // A late greeting, or one with a line break, fails the connection. One without its zero lets the
  // exchange succeed. Silence times out, and bad answer lengths are answer errors.
  const Case cases[] = {
      {"late greeting", with([](DornSimOptions& o) { o.greeting_delay = milliseconds(200); }),
       "Dorn begin connection error"},
      {"greeting with a line break", with([](DornSimOptions& o) { o.greeting = "Connected\r\n"; }),
       "Dorn begin connection error"},
      {"greeting without zero", with([](DornSimOptions& o) { o.greeting = "Connected"; }), ""},
      {"silent", with([](DornSimOptions& o) { o.mode = DornSimMode::kSilent; }),
       "Dorn answer timeout"},
      {"over-long answer", with([](DornSimOptions& o) { o.mode = DornSimMode::kOverlong; }),
       "Dorn answer error"},
      {"length beyond the buffers",
       with([](DornSimOptions& o) { o.mode = DornSimMode::kHugeLength; }), "Dorn answer error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSim(c.options);
    const auto start = std::chrono::steady_clock::now();
    const DornExchangeResult r = client_->DornExchange(*DornSendMessageRequest("1", "x"));
    // What this rules out is a wait that never ends or starts again with every byte: each
    // case ends within a few answer times (2 s each), loaded machine or not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * milliseconds(2000));
    // An empty status marks a case that is expected to succeed.
    if (c.status.empty()) {
      EXPECT_TRUE(r.ok) << r.status;
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.status, c.status);
    }
    if (!c.status.empty()) {
      // A login against the same misbehaving simulator fails as well.
      EXPECT_FALSE(client_->Login("1111").ok);
    }
    sim_->Stop();
  }
  // Nothing listening.
  StartSim();
  sim_->Stop();
  EXPECT_EQ(client_->DornExchange(*DornSendMessageRequest("1", "x")).status,
            "Dorn connection error");
}

// A silent message server holds an exchange no longer than shutdown or the exchange's own
// bound allows, however long DornTimeOut is; either way the exchange fails and says why.
TEST_F(Velk6ClientTest, StopOrTheExchangeBoundEndsAWaitOnASilentServer) {
  struct Case {
    const char* name;
    milliseconds exchange_timeout;
    bool stop;
    std::string status;
  };
  // The stop case allows the exchange ten minutes, so only Stop can end it early; the bound case
  // calls no Stop and uses a 1 s bound.
  const Case cases[] = {
      {"stop", milliseconds(600000), true, "Dorn answer timeout: the server is shutting down"},
      {"exchange bound", milliseconds(1000), false,
       "Dorn answer timeout: the exchange took longer than 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DornSimOptions o;
    o.mode = DornSimMode::kSilent;
    StartSim(o);
    Velk6Options v;
    v.dorn_ip = "127.0.0.1";
    v.dorn_port = sim_->port();
    v.timeout = milliseconds(60000);
    v.exchange_timeout = c.exchange_timeout;
    // A client of its own, since these cases need a 60 s answer time and their own exchange bound.
    Velk6Client client(v, clock_);
    const auto start = std::chrono::steady_clock::now();
    // Started in both cases so that the join below is the same; in the bound case the thread
    // returns at once.
    std::thread stopper([&] {
      if (!c.stop) return;
      // Gives DornExchange 300 ms to reach its wait before Stop is called.
      std::this_thread::sleep_for(milliseconds(300));
      client.Stop();
    });
    const DornExchangeResult r = client.DornExchange(*DornSendMessageRequest("1", "x"));
    stopper.join();
    // Cut short: well before the 60 s answer time would have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, v.timeout / 3);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (c.stop) {
      // Later calls fail at once, and a save is not reported as done.
      EXPECT_EQ(client.DornExchange(*DornSendMessageRequest("1", "x")).status,
                "Dorn connection error: the server is shutting down");
      // The stopped state lasts: the save gives the generic error instead of an OK.
      EXPECT_EQ(client.SaveOrder("1;2;3;a;!;4;5"), "ERR:Ошибка сохранения заказа");
    }
    sim_->Stop();
  }
}

TEST_F(Velk6ClientTest, ConcurrentSavesAllAnswer) {
  StartSim();
  constexpr int kSaves = 100;
  std::vector<std::string> replies(kSaves);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSaves; ++i) {
    // Each thread writes only its own slot, so the vector needs no lock; i is copied into the
    // lambda.
    threads.emplace_back([&, i] {
      replies[i] = client_->SaveOrder(std::to_string(i) + ";7001;1;D:1001,1;!;9001;");
    });
  }
  for (auto& t : threads) t.join();
  // Each reply echoes its own first field, so no answer went to the wrong caller.
  for (int i = 0; i < kSaves; ++i) EXPECT_EQ(replies[i], "OK:" + std::to_string(i));
  // Each save sends the save and then the notice: 2 × 100 requests.
  EXPECT_EQ(sim_->requests().size(), 2u * kSaves);
}

}  // namespace
}  // namespace dinerva
