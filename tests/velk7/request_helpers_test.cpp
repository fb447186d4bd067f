/*
 * Tests the helpers that send Velk7 requests and read their replies: the XML-RPC calls through a
 * Velk7Transport to a PosSimulator, the check that turns a query result into error text, and the
 * text utilities that build requests and make them valid XML. The fixture starts a simulator with
 * password secret that answers every request with kOk, and gives the transport the same value as
 * its key. Handshake modes, injected faults and scripted command errors set on the simulator then
 * steer each call. Tests without the fixture work on documents, streams and strings alone, and two
 * of them read back the log file the helpers write.
 */
#include "velk7/request_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "common/codepage.h"
#include "common/file_util.h"
#include "core/clock.h"
#include "possim/pos_simulator.h"
#include "temp_folder.h"
#include "velk7/xml_request.h"

namespace dinerva {
namespace {

namespace fs = std::filesystem;

// This is the only reply the fixture's simulator gives. Files and streams are compared with it
// byte for byte.
const std::string kOk =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7QueryResult Status=\"Ok\"/>";

class RequestHelpersTest : public testing::Test {
 protected:
  void SetUp() override {
    SimOptions o;
    o.password = "secret";
    sim_ = std::make_unique<PosSimulator>(o, [](const std::string&) { return kOk; });
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    // Set to the same value as the simulator's password above.
    transport_.SetTransportKey("secret");
  }
  std::unique_ptr<PosSimulator> sim_;
  // Timeouts in milliseconds: five seconds each for the reply and the handshake, half a second for
  // closing.
  Velk7Transport transport_{TransportOptions{
      .reply_timeout_ms = 5000, .handshake_timeout_ms = 5000, .close_timeout_ms = 500}};
};

TEST_F(RequestHelpersTest, FallsBackToTheLegacyHandshakeWhenTheExtendedOneIsRefused) {
  sim_->SetHandshake(SimHandshake::kRefuseExtended);
  const testing_util::TempFolder folder("request_helpers");
  const fs::path file = folder.path() / "fallback_reply.xml";
  std::string error;
  // The extended handshake is refused, so this one call connects twice, the second time with the
  // legacy handshake. The transport then caches protocol level 0 for the address.
  ASSERT_TRUE(CallVelk7XMLRPC(transport_, sim_->address(), "<Velk7Query/>", file, &error, 255))
      << error;
  EXPECT_EQ(ReadWholeFile(file), kOk);
  EXPECT_EQ(sim_->connections(), 2);
  EXPECT_EQ(transport_.GetCachedProtocolLevel(sim_->address()), 0);
  // With a legacy connection cached the next call goes straight to the legacy handshake.
  tHeapMemStream out;
  ASSERT_TRUE(
      CallVelk7XMLRPCToStream(transport_, sim_->address(), "<Velk7Query/>", out, &error, 255))
      << error;
  EXPECT_EQ(out.view(), kOk);
  // The second call adds only one connection, and its request is sent with kLegacyConnectionFlags.
  EXPECT_EQ(sim_->connections(), 3);
  EXPECT_EQ(sim_->Requests().back().flags, kLegacyConnectionFlags);
}

TEST_F(RequestHelpersTest, UsesTheExtendedHandshakeWhenTheServerSpeaksIt) {
  tHeapMemStream out;
  std::string error;
  ASSERT_TRUE(
      CallVelk7XMLRPCToStream(transport_, sim_->address(), "<Velk7Query/>", out, &error, 255));
  ASSERT_TRUE(
      CallVelk7XMLRPCToStream(transport_, sim_->address(), "<Velk7Query/>", out, &error, 255));
  // Two calls but one connection counted, so the extended connection was reused between calls, and
  // its request carries kDefaultFlags.
  EXPECT_EQ(sim_->connections(), 1);
  EXPECT_EQ(sim_->Requests().back().flags, kDefaultFlags);
}

TEST_F(RequestHelpersTest, ReportsAReplyFileThatCannotBeCreated) {
  const testing_util::TempFolder folder("request_helpers");
  const fs::path file = folder.path() / "missing-dir" / "reply.xml";
  std::string error;
  // The reply folder does not exist. The call fails with an error that names the path, and the
  // simulator sees no connection at all.
  EXPECT_FALSE(CallVelk7XMLRPC(transport_, sim_->address(), "<Velk7Query/>", file, &error, 255));
  EXPECT_EQ(error, "Cannot create file " + file.string());
  EXPECT_EQ(sim_->connections(), 0);
}

// A stored reply is replaced only by a whole one: a failed exchange leaves the last good
// file as it was, and nothing beside it.
TEST_F(RequestHelpersTest, FailedExchangeKeepsTheStoredReply) {
  // A fixed folder under the test temp dir. It is emptied first, so files left there earlier
  // cannot change the entry count checked at the end.
  const fs::path dir = fs::path(testing::TempDir()) / "request_helpers_keep";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Removes the folder when the test ends, also when an ASSERT returns early.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  const fs::path file = dir / "personal.xml";
  WriteWholeFile(file, "last good");
  std::string error;
  // One fault breaks each exchange: the connection closes partway through the reply, or the reply
  // has a negative length. In both cases the call fails with an error, and the file keeps its old
  // content.
  for (SimFault fault : {SimFault::kCloseMidReply, SimFault::kNegativeLength}) {
    sim_->InjectFault(fault);
    EXPECT_FALSE(CallVelk7XMLRPC(transport_, sim_->address(), "<Velk7Query/>", file, &error, 255));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ReadWholeFile(file), "last good");
  }
  ASSERT_TRUE(CallVelk7XMLRPC(transport_, sim_->address(), "<Velk7Query/>", file, &error, 255))
      << error;
  EXPECT_EQ(ReadWholeFile(file), kOk);
  // Exactly one entry remains, so the exchanges left no partial or temporary file beside the
  // reply.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(RequestHelpersTest, OrderCallsUseTwoProceduresAndReportTheServerError) {
  // The scripted error has number 7 and text with an ampersand, which must come back unescaped.
  sim_->SetCommandError("SaveOrder", "Error", std::string("Order is locked & closed"), 7);
  const std::string request = FormatRequest(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Velk7Query><Velk7CMD CMD=\"SaveOrder\" "
      "deferred=\"0\"><Order visit=\"%s\" orderIdent=\"%s\"/></Velk7CMD></Velk7Query>",
      {"12", "34"});
  CommandCall call = CallCommand(transport_, sim_->address(), "secret", request);
  ASSERT_TRUE(call.connected) << call.error;
  EXPECT_EQ(sim_->Requests().back().flags, 0x42u);
  EXPECT_EQ(sim_->Requests().back().text, request);
  DomDocument doc;
  const DomNode root = LoadQueryResult(doc, call.reply_text);
  ASSERT_TRUE(root);
  const std::string mapped = Utf8ToCp1251("\xD0\x97\xD0\xB0\xD0\xBA\xD0\xB0\xD0\xB7");  // "Заказ"
  // With a lookup, number 7 maps to cp1251 text, which is returned converted to UTF-8. Without a
  // lookup, the server's ErrorText is used.
  EXPECT_EQ(CheckQueryResult(root, "SaveOrder", Log::Null(),
                             [&](int n) { return n == 7 ? mapped : std::string(); }),
            "ERR:\xD0\x97\xD0\xB0\xD0\xBA\xD0\xB0\xD0\xB7");
  EXPECT_EQ(CheckQueryResult(root, "SaveOrder", Log::Null(), nullptr),
            "ERR:Order is locked & closed");

  // Stopping the simulator and closing the cached connections make the next call open a new
  // connection, which is refused. The error text must start with the connect message.
  sim_->Stop();
  transport_.CloseAllConnections();
  call = CallCommand(transport_, sim_->address(), "secret", request);
  EXPECT_FALSE(call.connected);
  EXPECT_EQ(call.error.rfind("connect 127.0.0.1. Error=10061", 0), 0u) << call.error;
}

TEST_F(RequestHelpersTest, LegacyServerFailsTheTwoProcedureVariant) {
  sim_->SetHandshake(SimHandshake::kLegacyOnly);
  tHeapMemStream out;
  uint32_t number = 0;
  std::string error;
  // A legacy-only server cannot take the two-procedure call, and CallVelk7XMLRPC2 throws
  // TransportError rather than returning false.
  EXPECT_THROW(
      CallVelk7XMLRPC2(transport_, sim_->address(), "", "<Velk7Query/>", number, out, &error, 255),
      TransportError);
}

TEST(CheckQueryResult, AcceptsOkAndTurnsErrorsIntoReplies) {
  // The lookup knows only number 5, and returns cp1251 text for it. Any other number, or one that
  // is not a number, gives an empty string, and ErrorText is kept.
  auto lookup = [](int n) { return n == 5 ? std::string("Table \xCF busy") : std::string(); };
  struct Case {
    const char* reply;
    bool error_text_rejects;
    std::optional<std::string> want;
  } cases[] = {
      {"<Velk7QueryResult Status=\"Ok\"/>", false, std::nullopt},
      {"<Velk7QueryResult Status=\"Ok\" ErrorText=\"warn\"><Session sessionID=\"1\"/>"
       "</Velk7QueryResult>",
       false, std::nullopt},
      {"<Velk7QueryResult Status=\"Ok\" ErrorText=\"warn\"/>", true, "ERR:warn"},
      {"<Velk7QueryResult Status=\"Ok\" ErrorText=\"\"/>", true, std::nullopt},
      {"<Velk7QueryResult Status=\"Error\" ErrorText=\"No table\"/>", false, "ERR:No table"},
      {"<Velk7QueryResult Status=\"Error\" ErrorText=\"No table\" Velk7ErrorN=\"5\"/>", false,
       "ERR:Table \xD0\x9F busy"},
      {"<Velk7QueryResult Status=\"Error\" ErrorText=\"No table\" Velk7ErrorN=\"6\"/>", false,
       "ERR:No table"},
      {"<Velk7QueryResult Status=\"Error\" ErrorText=\"No table\" Velk7ErrorN=\"x\"/>", false,
       "ERR:No table"},
      {"<Velk7QueryResult Status=\"Error\"/>", false, "ERR:Unknown error"},
      {"<Velk7QueryResult Status=\"ok\"/>", false, "ERR:Unknown error"},
  };
  // With error_text_rejects false, ErrorText on an Ok reply is ignored. With it true, a non-empty
  // ErrorText makes the reply an error and an empty one does not. Status is matched by case, so ok
  // gives Unknown error.
  for (const Case& c : cases) {
    DomDocument doc;
    const DomNode root = LoadQueryResult(doc, c.reply);
    ASSERT_TRUE(root) << c.reply;
    EXPECT_EQ(CheckQueryResult(root, "SaveOrder", Log::Null(), lookup,
                               {.error_text_rejects = c.error_text_rejects}),
              c.want)
        << c.reply;
  }
}

TEST(CheckQueryResult, CutsAtAWholeCharacterAndLogsTheServerText) {
  const testing_util::TempFolder folder("check_query_log");
  const fs::path& dir = folder.path();
  SystemClock clock;
  std::string long_text;
  for (int i = 0; i < 1500; ++i) long_text += "\xD0\x96";  // "Ж", two bytes each
  {
    Log log(dir / "Serv.log", 1 << 20, clock);
    DomDocument doc;
    const DomNode root = LoadQueryResult(
        doc, "<Velk7QueryResult Status=\"Error\" ErrorText=\"" + long_text + "\"/>");
    ASSERT_TRUE(root);
    // A buffer size of 6 yields two whole characters, 4 bytes, rather than part of a third.
    EXPECT_EQ(CheckQueryResult(root, "SaveOrder", log, nullptr, {.utf8_buffer_size = 6}),
              "ERR:\xD0\x96\xD0\x96");
    // 2049 bytes at most, never half a character.
    EXPECT_EQ(CheckQueryResult(root, "SaveOrder", log, nullptr)->size(), 4u + 2048u);
    DomDocument doc2;
    CheckQueryResult(LoadQueryResult(doc2, "<Velk7QueryResult Status=\"Error\"/>"), "CreateOrder",
                     log, nullptr);
  }
  // The log is read only after its scope has ended and the Log object is gone. Each two-byte
  // character appears in it as the single byte \xC6, and a reply with no ErrorText is logged as
  // Unknown error.
  const std::string text = ReadWholeFile(dir / "Serv.log").value_or("");
  EXPECT_NE(text.find("Error on SaveOrder: \xC6\xC6\xC6"), std::string::npos);
  EXPECT_NE(text.find("Error on CreateOrder: Unknown error"), std::string::npos);
}

TEST(LoadQueryResult, NeedsACompleteDocumentWithTheResultRoot) {
  DomDocument doc;
  EXPECT_TRUE(LoadQueryResult(doc, "<Velk7QueryResult Status=\"Ok\"/>"));
  EXPECT_FALSE(LoadQueryResult(doc, "<Other/>"));
  // An unclosed root also fails, so a reply that is cut short is rejected.
  EXPECT_FALSE(LoadQueryResult(doc, "<Velk7QueryResult Status=\"Ok\">"));
}

TEST(ReadReplyText, StopsAtTheFirstZeroByteOrTheBufferSize) {
  tHeapMemStream s;
  s.WriteAll(std::string("abc\0def", 7));
  EXPECT_EQ(ReadReplyText(s, 100), "abc");
  tHeapMemStream t;
  t.WriteAll("abcdef");
  EXPECT_EQ(ReadReplyText(t, 4), "abcd");
  // There is no Seek after WriteAll, and the second read returns all six bytes, so each read takes
  // the text from the start of the stream.
  EXPECT_EQ(ReadReplyText(t, 6), "abcdef");
}

TEST(FormatRequest, EscapesValuesAndKeepsPlainOnesExact) {
  const char* format =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetWaiterList\" "
      "TableCode=\"%s\" RegisteredOnly=\"1\"/></Velk7Query>";
  EXPECT_EQ(FormatRequest(format, {"12"}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetWaiterList\" "
            "TableCode=\"12\" RegisteredOnly=\"1\"/></Velk7Query>");
  // This value tries to close the attribute and add a second command. It is escaped, so the parsed
  // document still has one child under its root.
  const std::string hostile = FormatRequest(format, {"1\"/><Velk7CMD CMD=\"X' & <"});
  EXPECT_NE(hostile.find("TableCode=\"1&quot;/&gt;&lt;Velk7CMD CMD=&quot;X&apos; &amp; &lt;\""),
            std::string::npos);
  DomDocument doc;
  ASSERT_TRUE(doc.LoadText(hostile));
  EXPECT_EQ(doc.RootElement().Children().Count(), 1);
  // %% yields a literal percent sign, and values are inserted byte for byte, with no change of
  // code page.
  EXPECT_EQ(FormatRequest("100%% %s", {"\xCF"}), "100% \xCF");
  // Too few values, too many values, or any specifier other than %s all throw invalid_argument.
  EXPECT_THROW(FormatRequest("%s %s", {"a"}), std::invalid_argument);
  EXPECT_THROW(FormatRequest("%s", {"a", "b"}), std::invalid_argument);
  EXPECT_THROW(FormatRequest("%d", {}), std::invalid_argument);
}

// Text from a tablet may hold anything; what goes to the POS must be a document an XML
// reader accepts. Fit text keeps every byte; each control character XML cannot carry is
// dropped, and each maximal ill-formed UTF-8 part becomes one U+FFFD.
TEST(MakeXmlCharactersValid, DropsWhatXmlCannotCarryAndReplacesWhatIsNotUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    size_t dropped, replaced;
  } cases[] = {
      {"", "", 0, 0},
      {"plain & \t\r\n text", "plain & \t\r\n text", 0, 0},
      {"без лука \xE2\x82\xAC \xF0\x9F\x8D\xB2 \x7F \xC2\x85 \xEF\xBF\xBD \xF4\x8F\xBF\xBF",
       "без лука \xE2\x82\xAC \xF0\x9F\x8D\xB2 \x7F \xC2\x85 \xEF\xBF\xBD \xF4\x8F\xBF\xBF", 0, 0},
      {std::string("a\0b", 3), "ab", 1, 0},
      {"\x01\x08\x0B\x0C\x0E\x1F", "", 6, 0},
      {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz", 2, 0},  // U+FFFE, U+FFFF
      {"\xFF", fffd, 0, 1},
      {"a\xC0\xAF"
       "b",
       "a" + fffd + fffd + "b", 0, 2},             // overlong: two stray bytes
      {"\xED\xA0\x80", fffd + fffd + fffd, 0, 3},  // an encoded surrogate
      {"\xE2\x82"
       "x",
       fffd + "x", 0, 1},                                     // cut: one part
      {"\xF0\x9F\x8D", fffd, 0, 1},                           // cut at the end
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, 0, 4},  // above U+10FFFF
      {"\x80\xBF", fffd + fffd, 0, 2},
      {"ok\x02\xD0", "ok" + fffd, 1, 1},
  };
  // Beyond the counts, each input is escaped into both an attribute and element text, repaired,
  // and must then load as a document.
  for (const Case& c : cases) {
    std::string text = c.in;
    const XmlCharacterRepair r = MakeXmlCharactersValid(text);
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_EQ(r.dropped, c.dropped) << c.in;
    EXPECT_EQ(r.replaced, c.replaced) << c.in;
    std::string doc_text = "<?xml version=\"1.0\" encoding=\"utf-8\"?><a b=\"" + XmlEscape(c.in) +
                           "\">" + XmlEscape(c.in) + "</a>";
    MakeXmlCharactersValid(doc_text);
    DomDocument doc;
    EXPECT_TRUE(doc.LoadText(doc_text)) << c.in << ": " << doc.error();
  }
}

TEST(MakeRequestWellFormed, LogsOneLineNamingTheCommandOnlyWhenSomethingChanged) {
  testing_util::TempFolder dir("well_formed");
  FakeClock clock(DateTime{2026, 1, 1, 0, 0, 0, 0});
  const std::filesystem::path file = dir.path() / "Serv.log";
  {
    Log log(file, 1 << 20, clock);
    std::string fit = "<a b=\"без лука\"/>";
    // Text that is already fit stays unchanged and writes no log line.
    MakeRequestWellFormed(fit, "OrderComment", log);
    EXPECT_EQ(fit, "<a b=\"без лука\"/>");
    std::string stray = "<a b=\"x\x01\x02\xFFy\"/>";
    // Two control characters are dropped and \xFF is replaced, which gives the counts 2 and 1 in
    // the one line naming CallWaiter.
    MakeRequestWellFormed(stray, "CallWaiter", log);
    EXPECT_EQ(stray, "<a b=\"x\xEF\xBF\xBDy\"/>");
  }
  const std::string text = ReadWholeFile(file).value_or("");
  EXPECT_EQ(text.find("OrderComment"), std::string::npos) << text;
  const std::string line =
      "CallWaiter: the request held characters XML cannot carry: 2 dropped, 1 sequences that are "
      "not UTF-8 replaced by U+FFFD";
  const size_t at = text.find(line);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("CallWaiter", at + 1), std::string::npos) << "one line";
}

}  // namespace
}  // namespace dinerva
