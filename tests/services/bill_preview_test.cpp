/*
 * Tests the bill preview service against a POS simulator whose reply each test scripts. Each test
 * calls GetBillPreviewData with a device name and semicolon-separated command data. It then checks
 * the returned text, the bill.dat written under TMP/<device>, and the exact requests the simulator
 * recorded. Configure writes a fresh ini and rebuilds the settings and the preview, so a test can
 * change the layout code partway through. A separate plain test checks CutLayoutResult and
 * BillFileText directly.
 */
#include "services/bill_preview.h"

#include <gtest/gtest.h>

#include <fstream>

#include "possim/pos_simulator.h"
#include "services/services_fixture.h"

namespace dinerva {
namespace {

namespace fs = std::filesystem;

// The preview against a POS simulator whose answer each test scripts.
class BillPreviewTest : public testing_util::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    SimOptions o;
    o.password = "pwd";
    o.io_timeout_ms = 10000;
    // The lambda reads answer_ when each request arrives rather than copying it now, so a test
    // that reassigns answer_ changes every later reply.
    sim_ = std::make_unique<PosSimulator>(o, [this](const std::string&) { return answer_; });
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    TransportOptions t;
    t.reply_timeout_ms = 10000;
    t.handshake_timeout_ms = 10000;
    transport_ = std::make_unique<Velk7Transport>(t);
    // Configure needs the running simulator, because its address goes into the ini. The default
    // layout "5" reappears as LayoutCode in the expected request.
    Configure("5");
  }
  void TearDown() override {
    transport_->CloseAllConnections();
    sim_->Stop();
    ProgramFolderTest::TearDown();
  }
  void Configure(const std::string& layout) {
    std::ofstream(dir_ / "Dinerva.ini")
        << "[VELKSERV]\nServAddr=" << sim_->address()
        << "\nServPWD=pwd\n[VELK7SERV]\nBillPreviewCode=" << layout << "\n";
    // Settings, ServiceSettings and the BillPreview are all rebuilt from the newly written ini, so
    // the new layout code takes effect for later calls.
    settings_ = std::make_unique<Settings>(dir_, "dinerva");
    service_ = ServiceSettings::Read(settings_->Main());
    preview_ = std::make_unique<BillPreview>(
        BillPreviewDeps{*transport_, *settings_, service_, *folders_, *log_});
  }
  // Gives nullopt when the file does not exist, which the failure tests check with EXPECT_FALSE.
  std::optional<std::string> Bill(const std::string& device = "DEV1") const {
    return ReadWholeFile(dir_ / "TMP" / device / "bill.dat");
  }
  void PutOldBill() {
    fs::create_directories(dir_ / "TMP" / "DEV1");
    std::ofstream(dir_ / "TMP" / "DEV1" / "bill.dat") << "old bill";
  }

  // Two LayoutResult elements mixing CRLF, lone LF and lone CR, plus an escaped ampersand; the
  // tests expect only the first element's text, with the entity left unescaped.
  std::string answer_ =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7QueryResult Status=\"Ok\">"
      "<LayoutResult Kind=\"text\" Width=\"42\">Cafe\r\nTable 5\nSoup x 1  120.00\rTotal &amp; tax"
      "</LayoutResult><LayoutResult>second</LayoutResult></Velk7QueryResult>";
  std::unique_ptr<PosSimulator> sim_;
  std::unique_ptr<Velk7Transport> transport_;
  std::unique_ptr<Settings> settings_;
  ServiceSettings service_;
  std::unique_ptr<BillPreview> preview_;
};

TEST_F(BillPreviewTest, WritesTheFirstLayoutResultLineByLine) {
  const std::string result = preview_->GetBillPreviewData("DEV1", "17;42;");
  EXPECT_EQ(result, "Cafe\r\nTable 5\nSoup x 1  120.00\rTotal &amp; tax");
  // The returned string keeps the raw text, while the file turns each of the three line-end kinds
  // into CRLF and adds a final CRLF.
  EXPECT_EQ(Bill(), "Cafe\r\nTable 5\r\nSoup x 1  120.00\r\nTotal &amp; tax\r\n");
  ASSERT_EQ(sim_->Requests().size(), 1u);
  EXPECT_EQ(sim_->Requests()[0].text,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD "
            "CMD=\"GetDocByLayout\" LayoutCode=\"5\" visit=\"17\" orderIdent=\"42\" "
            "TextReport=\"1\"/></Velk7Query>");
  // The raw reply is also kept in TMP, under a name with index 0.
  EXPECT_TRUE(fs::exists(dir_ / "TMP" / "CallGetBillPreviewDataRes0.xml"));
}

TEST_F(BillPreviewTest, CommandDataFieldsAndTheirRequests) {
  struct Case {
    const char* data;
    const char* request_part;  // nullptr: nothing is sent
  };
  // The first field becomes visit and the second orderIdent; further fields are ignored. A missing
  // second field sends an empty orderIdent. Data with no semicolon, or with an empty first field,
  // sends nothing. Quotes and angle brackets are sent as XML entities.
  const Case cases[] = {
      {"17;", "visit=\"17\" orderIdent=\"\""},
      {"17;42;9;x", "visit=\"17\" orderIdent=\"42\""},
      {"17\"/><x a=\";4<2;", "visit=\"17&quot;/&gt;&lt;x a=&quot;\" orderIdent=\"4&lt;2\""},
      {"17", nullptr},
      {";42;", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    sim_->ClearRequests();
    preview_->GetBillPreviewData("DEV1", c.data);
    const auto requests = sim_->Requests();
    if (c.request_part == nullptr) {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_NE(requests[0].text.find(c.request_part), std::string::npos) << requests[0].text;
    }
  }
}

// Whatever goes wrong, no earlier bill is left to be sent as the current one.
TEST_F(BillPreviewTest, FailuresLeaveNoBill) {
  PutOldBill();
  // A reply with no LayoutResult gives an empty result, and the old bill is removed rather than
  // kept.
  answer_ = "<?xml version=\"1.0\"?><Velk7QueryResult Status=\"Ok\"/>";
  EXPECT_EQ(preview_->GetBillPreviewData("DEV1", "17;42"), "");
  EXPECT_FALSE(Bill());

  PutOldBill();
  sim_->InjectFault(SimFault::kCloseMidReply);
  const std::string result = preview_->GetBillPreviewData("DEV1", "17;42");
  // A broken transport gives text starting with "ERR: ", and that same text is written to the log.
  EXPECT_EQ(result.rfind("ERR: ", 0), 0u) << result;
  EXPECT_FALSE(Bill());
  EXPECT_NE(LogText().find(result), std::string::npos);

  // No layout configured: nothing is asked and the folder is left alone.
  PutOldBill();
  Configure("");
  sim_->ClearRequests();
  EXPECT_EQ(preview_->GetBillPreviewData("DEV1", "17;42"), "");
  EXPECT_TRUE(sim_->Requests().empty());
}

TEST_F(BillPreviewTest, DeviceIdentifierNeverNamesAFolderOutsideTmp) {
  // Each name holds a separator, a dot-dot or a wildcard. All are refused before any request, so
  // nothing is sent and no folder appears beside TMP.
  for (const char* device : {"../x", "a/b", "*", ".."}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(preview_->GetBillPreviewData(device, "17;42"), "");
  }
  EXPECT_TRUE(sim_->Requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST(BillText, LayoutResultAndLineEnds) {
  EXPECT_EQ(CutLayoutResult("<a><LayoutResult>x</LayoutResult></a>"), "x");
  // The self-closing <LayoutResult/> does not count as the opening tag. The cut needs a matching
  // closing tag, and tag case must match exactly.
  EXPECT_EQ(CutLayoutResult("<LayoutResult/>y</LayoutResult>"), "y");
  EXPECT_EQ(CutLayoutResult("<LayoutResult>x"), std::nullopt);
  EXPECT_EQ(CutLayoutResult("<layoutresult>x</layoutresult>"), std::nullopt);
  EXPECT_EQ(BillFileText("a\r\n\r\nb\n"), "a\r\n\r\nb\r\n");
  // "\n\r" counts as two line breaks and so yields an empty line, unlike "\r\n", which is one.
  EXPECT_EQ(BillFileText("a\n\rb"), "a\r\n\r\nb\r\n");
  EXPECT_EQ(BillFileText(""), "");
}

}  // namespace
}  // namespace dinerva
