/*
 * Tests CardClient against a local card simulator. A lookup takes "code?password" data and sends
 * two requests, for contact types and then for card info, with consecutive Message-IDs. Its result
 * is the holder's name and contacts joined as <name|contact|...>. The fixture starts the simulator
 * and builds clients with a chosen port, timeout and personal-data logging. The tests cover exact
 * request bytes, escaping, log masking, each failure's error text and request count, timeouts,
 * Stop during a wait, concurrency and oversized answers. Plain tests check the document reader,
 * XML extraction, result cutting and masking helpers without a network.
 */
#include "services/card_client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cardsim/card_sim.h"
#include "services/card_protocol.h"
#include "services/services_fixture.h"

namespace dinerva {
namespace {

using cardsim::CardSim;
using cardsim::CardSimMode;
using cardsim::CardSimOptions;
using std::chrono::milliseconds;

class CardClientTest : public testing_util::ProgramFolderTest {
 protected:
  void StartSim(CardSimOptions o = {}) {
    // The term type is forced to match the one Client() gives every client, whatever options the
    // caller passes.
    o.term_type = "TT";
    sim_ = std::make_unique<CardSim>(o);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }
  // A port of -1 means the running simulator's port. The failure table passes 0 to stand for a
  // server that is not configured.
  std::unique_ptr<CardClient> Client(int port = -1, milliseconds timeout = milliseconds(5000),
                                     bool log_personal_data = false) {
    CardClientOptions o;
    o.log_personal_data = log_personal_data;
    o.server_ip = "127.0.0.1";
    o.server_port = port >= 0 ? port : sim_->port();
    o.timeout = timeout;
    o.term_type = "TT";
    o.global_type = "GT";
    // The fixture clock is fixed, so the Time header in the expected request bytes is a constant.
    return std::make_unique<CardClient>(o, *log_, clock_, *folders_, nullptr);
  }
  void TearDown() override {
    if (sim_) {
      sim_->Stop();
      // The streamed front() is evaluated only when the expectation fails, that is, only when
      // errors() is not empty.
      EXPECT_TRUE(sim_->errors().empty()) << sim_->errors().front();
    }
    ProgramFolderTest::TearDown();
  }
  std::unique_ptr<CardSim> sim_;
};

TEST_F(CardClientTest, SendsBothRequestsByteForByteWithConsecutiveNumbers) {
  StartSim();
  auto client = Client();
  // Text before '?' is the card code and text after it is the password. Only the code goes into
  // the request body, and the log shows the password as six asterisks.
  const CardLookup r = client->CardInfo("1001?secret");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.info, "<Anna Petrova|+7 900 111-22-33|anna@example.org>");
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string types_body =
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?><Message Action=\"Get "
      "contacts types info\" Terminal_Type=\"TT\" Global_Type=\"GT\"></Message>";
  // The header block ends with an empty line, and Content-Length counts only the body bytes. The
  // trailing space after "Request" is part of the expected bytes.
  EXPECT_EQ(requests[0].bytes,
            "Message-ID: 1\r\nMessage-Type: Request \r\n"
            "Time: 13.12.2026 10:20:30\r\nTerminal-Type: TT\r\n"
            "Content-Length: " +
                std::to_string(types_body.size()) + "\r\n\r\n" + types_body);
  const std::string card_body =
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?><Message Action=\"Get card "
      "info\" Terminal_Type=\"TT\" Global_Type=\"GT\"><Card_Code>1001</Card_Code>"
      "<Include>Holder, Holder_Contact, Holder_Address</Include></Message>";
  EXPECT_EQ(requests[1].bytes,
            "Message-ID: 2\r\nMessage-Type: Request \r\n"
            "Time: 13.12.2026 10:20:30\r\nTerminal-Type: TT\r\n"
            "Content-Length: " +
                std::to_string(card_body.size()) + "\r\n\r\n" + card_body);
  // The answer is kept for diagnosis; the password appears nowhere.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "TMP" / "PSSResponce0.xml"));
  EXPECT_EQ(LogText().find("secret"), std::string::npos);
  EXPECT_NE(LogText().find("strCard: 1001 || strPswd: ******"), std::string::npos);
}

// The holder's name, phone and e-mail reach the log only when LogPersonalData is on; the
// exchange itself is logged either way.
TEST_F(CardClientTest, HolderDataIsMaskedInTheLogUnlessAllowed) {
  StartSim();
  const std::string personal[] = {"Anna Petrova", "+7 900 111-22-33", "anna@example.org"};
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "LogPersonalData=1" : "LogPersonalData=0");
    // Only the log written after this offset is searched, so the first pass's lines cannot satisfy
    // the second pass.
    const size_t before = LogText().size();
    const CardLookup r = Client(-1, milliseconds(5000), allowed)->CardInfo("1001?secret");
    EXPECT_EQ(r.info, "<Anna Petrova|+7 900 111-22-33|anna@example.org>");
    const std::string log = LogText().substr(before);
    for (const std::string& p : personal) {
      // Each personal value must appear in this lookup's log exactly when logging is allowed, and
      // never otherwise.
      EXPECT_EQ(log.find(p) != std::string::npos, allowed) << p << "\n" << log;
    }
    EXPECT_NE(
        log.find("<Full_Name>" + std::string(allowed ? "Anna Petrova" : "***") + "</Full_Name>"),
        std::string::npos)
        << log;
    // The masked summary, with every field replaced by asterisks, appears only when personal data
    // may not be logged.
    EXPECT_EQ(log.find("GetCardInfo: sClientInfo: <***|***|***>") != std::string::npos, !allowed)
        << log;
  }
}

TEST_F(CardClientTest, CardCodeIsEscapedInTheBody) {
  StartSim();
  auto client = Client();
  // The code before '?' contains XML-special characters. The simulator receives them unchanged,
  // while the body carries them as entities.
  client->CardInfo("a<b&\"c?pw");
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].card_code, "a<b&\"c");
  EXPECT_NE(requests[1].bytes.find("<Card_Code>a&lt;b&amp;&quot;c</Card_Code>"), std::string::npos);
}

// Each row of the failure table, against the simulator in the matching mode.
TEST_F(CardClientTest, FailuresGiveTheirErrorTexts) {
  const std::string kNotParams = "ERR:Do not set your server settings Bonra.";
  const std::string kNoNumber = "ERR:Not specified card code or password.";
  const std::string kNoInfo = "ERR:Unable to get information on the map.";
  const std::string kNotUse = "ERR:The card can not be used";
  struct Case {
    const char* name;
    CardSimMode mode;
    bool configured;
    std::string data;
    std::string error;
    size_t requests;  // how many reached the server
  };
  // Input that fails checks on the client side sends no request, including a 4000-character code.
  // Every server-side failure happens after both requests, hence 2. A port of 0 gives the "not
  // set" error.
  const Case cases[] = {
      {"port 0", CardSimMode::kNormal, false, "1001?pw", kNotParams, 0},
      {"no ?", CardSimMode::kNormal, true, "1001", kNoNumber, 0},
      {"empty password", CardSimMode::kNormal, true, "1001?", kNoNumber, 0},
      {"empty code", CardSimMode::kNormal, true, "?pw", kNoNumber, 0},
      {"code too long", CardSimMode::kNormal, true, std::string(4000, '7') + "?pw", kNoNumber, 0},
      {"blocked", CardSimMode::kNormal, true, "1002?pw", kNotUse, 2},
      {"nothing collected", CardSimMode::kNormal, true, "1003?pw", kNoInfo, 2},
      {"unknown card", CardSimMode::kNormal, true, "9999?pw", kNoInfo, 2},
      {"no XML", CardSimMode::kNoXml, true, "1001?pw", kNoInfo, 2},
      {"closes", CardSimMode::kClose, true, "1001?pw", kNoInfo, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardSimOptions o;
    o.mode = c.mode;
    StartSim(o);
    auto client = Client(c.configured ? -1 : 0);
    const CardLookup r = client->CardInfo(c.data);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(sim_->requests().size(), c.requests);
    // Every error text is also logged with a "Bonra: " prefix.
    EXPECT_NE(LogText().find("Bonra: " + c.error), std::string::npos);
    // Each case starts its own simulator in its mode, so the previous one is stopped here.
    sim_->Stop();
  }
}

TEST_F(CardClientTest, SilentServerEndsWithinTheTimeout) {
  CardSimOptions o;
  o.mode = CardSimMode::kSilent;
  StartSim(o);
  auto client = Client(-1, milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  const CardLookup r = client->CardInfo("1001?pw");
  // Ruled out: a wait without end, or one started again by every byte; it ends within a
  // few timeouts however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30 * milliseconds(300));
  EXPECT_EQ(r.error, "ERR:Unable to get information on the map.");
}

// Shutdown cuts a lookup waiting on a silent server short, long before its own timeout,
// and the lookup fails; a lookup started afterwards fails at once.
TEST_F(CardClientTest, StopEndsALookupWaitingOnASilentServer) {
  CardSimOptions o;
  o.mode = CardSimMode::kSilent;
  StartSim(o);
  const milliseconds timeout(60000);
  auto client = Client(-1, timeout);
  const auto start = std::chrono::steady_clock::now();
  // Stop runs on a second thread 300 ms in, while CardInfo blocks on this thread waiting for the
  // silent server.
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(300));
    client->Stop();
  });
  const CardLookup r = client->CardInfo("1001?pw");
  stopper.join();
  // One third of the 60-second timeout is 20 seconds, far more than the 300 ms before Stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, timeout / 3);  // cut short
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "ERR:Unable to get information on the map.");
  EXPECT_NE(LogText().find("SendMessage: Error: waiting for the answer of 127.0.0.1:" +
                           std::to_string(sim_->port()) + ": the server is shutting down"),
            std::string::npos)
      << LogText();
  // A cut-short wait must log no response data.
  EXPECT_EQ(LogText().find("SendMessage: responseData"), std::string::npos);
  const auto again = std::chrono::steady_clock::now();
  // After Stop, a new lookup fails without waiting.
  EXPECT_FALSE(client->CardInfo("1001?pw").ok);
  EXPECT_LT(std::chrono::steady_clock::now() - again, timeout / 3);  // no wait at all
}

TEST_F(CardClientTest, UnreachableServerGivesNoInformation) {
  StartSim();
  const int port = sim_->port();
  // Stopping and resetting the simulator leaves nothing listening on the remembered port. With
  // sim_ null, TearDown also skips its error check.
  sim_->Stop();
  sim_.reset();
  auto client = Client(port);
  EXPECT_EQ(client->CardInfo("1001?pw").error, "ERR:Unable to get information on the map.");
  EXPECT_NE(LogText().find("SendMessage: Error: cannot connect"), std::string::npos);
}

TEST_F(CardClientTest, OverlongAnswerIsCutAndReportedAsBadXml) {
  CardSimOptions o;
  o.mode = CardSimMode::kOverlong;
  StartSim(o);
  auto client = Client();
  const CardLookup r = client->CardInfo("1001?pw");
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.error.rfind("ERR:", 0), 0u);
  EXPECT_NE(LogText().find("GetCardInfo: Exception: "), std::string::npos);
  const auto dump = ReadWholeFile(dir_ / "TMP" / "PSSResponce0.xml");
  ASSERT_TRUE(dump);
  // The dumped answer is shorter than the card buffer, so the overlong reply was cut before being
  // parsed and failing as bad XML.
  EXPECT_LT(dump->size(), kCardBufferSize);
}

TEST_F(CardClientTest, ConcurrentLookupsAllAnswerWithDistinctNumbers) {
  StartSim();
  auto client = Client();
  constexpr int kLookups = 100;
  std::vector<CardLookup> results(kLookups);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLookups; ++i) {
    // Each thread writes only its own slot i, so results needs no lock while all the threads share
    // one client.
    threads.emplace_back([&, i] { results[i] = client->CardInfo("1001?pw"); });
  }
  for (auto& t : threads) t.join();
  for (const CardLookup& r : results) {
    EXPECT_EQ(r.info, "<Anna Petrova|+7 900 111-22-33|anna@example.org>");
  }
  std::set<uint64_t> ids;
  for (const auto& req : sim_->requests()) ids.insert(req.message_id);
  // Two requests per lookup, all with distinct Message-IDs, show that the numbering holds no
  // duplicates under concurrent use.
  EXPECT_EQ(ids.size(), 2u * kLookups);
}

struct DocCase {
  const char* name;
  std::string xml;
  bool not_active;
  std::string result;
};

TEST(CardDocument, ReadsNameAndContactsAsTheClientMust) {
  const std::string d = "<?xml version=\"1.0\"?>";
  // A Status other than Active rejects the card wherever it appears. A contact counts only when
  // Type_ID precedes Value, and type 5 is ignored. Only the first Holder is read but every
  // Holder_Contact is, with each Value kept. The document element must be Cards, and only the
  // first Card counts.
  const DocCase cases[] = {
      {"holder and two contacts",
       d + "<Cards><Card><Status>Active</Status><Holders><Holder><Full_Name>Ann</Full_Name>"
           "</Holder></Holders><Holders_Contacts><Holder_Contact><Contact><Type_ID>3</Type_ID>"
           "<Value>123</Value></Contact><Contact><Type_ID>4</Type_ID><Value>456</Value>"
           "</Contact></Holder_Contact></Holders_Contacts></Card></Cards>",
       false, "<Ann|123|456>"},
      {"status after the holder still rejects",
       d + "<Cards><Card><Holders><Holder><Full_Name>Ann</Full_Name></Holder></Holders>"
           "<Status>Blocked</Status></Card></Cards>",
       true, ""},
      {"value before type, and type 5, give nothing",
       d + "<Cards><Card><Holders_Contacts><Holder_Contact><Contact><Value>1</Value>"
           "<Type_ID>3</Type_ID></Contact><Contact><Type_ID>5</Type_ID><Value>2</Value>"
           "</Contact></Holder_Contact></Holders_Contacts></Card></Cards>",
       false, ""},
      {"second Holder ignored, second Holder_Contact read",
       d + "<Cards><Card><Holders><Holder><Full_Name>A</Full_Name></Holder><Holder>"
           "<Full_Name>B</Full_Name></Holder></Holders><Holders_Contacts><Holder_Contact>"
           "<Contact><Type_ID>3</Type_ID><Value>1</Value></Contact></Holder_Contact>"
           "<Holder_Contact><Contact><Type_ID>4</Type_ID><Value>2</Value><Value>3</Value>"
           "</Contact></Holder_Contact></Holders_Contacts></Card></Cards>",
       false, "<A|1|2|3>"},
      {"other document element", d + "<Card><Status>Active</Status></Card>", false, ""},
      {"only the first card",
       d + "<Cards><Card/><Card><Holders><Holder><Full_Name>X</Full_Name>"
           "</Holder></Holders></Card></Cards>",
       false, ""},
  };
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CardDocument doc = ReadCardDocument(c.xml);
    // Each of these documents is well-formed, so it loads even when the result is empty.
    EXPECT_TRUE(doc.loaded) << doc.error;
    EXPECT_EQ(doc.not_active, c.not_active);
    EXPECT_EQ(CardResultText(doc.texts), c.result);
  }
}

TEST(CardDocument, XmlIsTakenFromTheFirstDeclarationAndResultIsCutOnACharacter) {
  // Everything from the first XML declaration to the end is kept. Without a declaration the result
  // is empty.
  EXPECT_EQ(AnswerXml("Status: 200 OK\r\n\r\n<?xml version=\"1.0\"?><a/>"),
            "<?xml version=\"1.0\"?><a/>");
  EXPECT_EQ(AnswerXml("200 OK only"), "");
  // 600 two-byte characters: the text is cut to 1022 bytes without splitting one.
  std::string name;
  for (int i = 0; i < 600; ++i) name += "\xD0\x96";
  const std::string text = CardResultText({name});
  // '<' plus 510 two-byte sequences is 1021 bytes; a 511th would reach byte 1023, past 1022. So
  // the cut stops at 1021, and the closing '>' is lost too.
  EXPECT_EQ(text.size(), 1021u);
  EXPECT_EQ(text.substr(0, 3), "<\xD0\x96");
  // Elements left unclosed make the document fail to load.
  EXPECT_FALSE(ReadCardDocument("<?xml version=\"1.0\"?><Cards><Card>").loaded);
}

TEST(CardDocument, PersonalDataIsMaskedInWholeCutAndMalformedAnswers) {
  // Masking replaces element content with *** and keeps attributes. A whole address collapses to
  // ***, and an empty Full_Name still gets ***. A self-closing Value and a Values element are
  // untouched. A cut answer is masked to its end, a tag cut inside an attribute is masked from its
  // '<', and text with no tag is left unchanged.
  const struct Case {
    std::string_view text;
    std::string_view masked;
  } cases[] = {
      {"<Holder><Full_Name>Ann</Full_Name></Holder>",
       "<Holder><Full_Name>***</Full_Name></Holder>"},
      {"<Contact><Type_ID>3</Type_ID><Value type=\"p\">123</Value></Contact>",
       "<Contact><Type_ID>3</Type_ID><Value type=\"p\">***</Value></Contact>"},
      {"<Holder_Address><City>X</City><Street>Y</Street></Holder_Address><Status>Active</Status>",
       "<Holder_Address>***</Holder_Address><Status>Active</Status>"},
      {"<Value/><Values>kept</Values><Full_Name></Full_Name>",
       "<Value/><Values>kept</Values><Full_Name>***</Full_Name>"},
      {"HTTP 200 OK\r\n<Full_Name>Ann Pe", "HTTP 200 OK\r\n<Full_Name>***"},
      {"<Full_Name attr=\"Ann", "<***"},
      {"<Value>1</Value><Value>2", "<Value>***</Value><Value>***"},
      {"no xml at all <", "no xml at all <"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskCardPersonalData(c.text), c.masked) << c.text;
  }
  // Every '|'-separated field is masked on its own, and a single field is handled the same way.
  EXPECT_EQ(MaskCardResultText("<Ann|123|a@b>"), "<***|***|***>");
  EXPECT_EQ(MaskCardResultText("<Ann>"), "<***>");
  EXPECT_EQ(MaskCardResultText(""), "");
}

}  // namespace
}  // namespace dinerva
