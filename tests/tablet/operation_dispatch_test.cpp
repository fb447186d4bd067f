#include "tablet/operation_dispatch.h"

#include <gtest/gtest.h>

#include <thread>

#include "tablet/commands.h"
#include "tablet/operations.h"
#include "tablet/tablet_service.h"
#include "tablet/tablet_sim.h"
#include "tablet_test_util.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;
using tabletsim::Reply;
using tabletsim::TabletOptions;
using tabletsim::TabletSim;

// The whole tablet side on 127.0.0.1 with one simulated tablet on 127.0.0.2.
struct DispatchTest : ::testing::Test {
  // First, so that it is removed after every member that uses it.
  testing_util::TabletFolder temp;
  const std::filesystem::path root = temp.path();

  void SetUp() override {
    std::filesystem::create_directories(root / "XMLS");
    std::filesystem::create_directories(root / "TMP");
    WriteWholeFile(root / "XMLS" / "settings.xml", "<settings/>");
    WriteWholeFile(root / "XMLS" / "locres.xml", "<locres/>");
    WriteWholeFile(root / "XMLS" / "menuitems.bin", "menu");
    WriteWholeFile(root / "TMP" / "prices12.bin", "p12");
    WriteWholeFile(root / "secret.bin", "outside TMP");
    settings = std::make_unique<Settings>(root, "dinerva");
    folders = std::make_unique<WorkingFolders>(root, log, clock);
    state.set_server_started();
    TabletOptions to;
    to.address = LoopbackAddress(2);
    to.reply_port = 0;
    to.timeout = milliseconds(10000);
    sim = std::make_unique<TabletSim>(to);
    std::string error;
    ASSERT_TRUE(sim->StartReplyListener(&error)) << error;
  }
  void StartService(TabletHooks hooks = {}) {
    TabletConfig c;
    c.bind_address = LoopbackAddress(1);
    c.reply.port = sim->reply_port();
    c.reply.ack_timeout = milliseconds(3000);
    c.reply.pacing = ReplyPacing::None();
    c.metrics = &metrics;
    service = std::make_unique<TabletService>(c, std::move(hooks), log, clock, state, *settings,
                                              *folders);
  }
  void Listen() {
    ASSERT_TRUE(service->StartCommandListener(0));
    std::string error;
    ASSERT_TRUE(sim->Connect(LoopbackAddress(1), service->tcp_port(), &error)) << error;
  }
  Reply Next() {
    std::optional<Reply> r = sim->WaitReply(milliseconds(15000));
    EXPECT_TRUE(r);
    return r.value_or(Reply{});
  }
  void Announce() {
    sim->Send("2Start:DEV1");
    Reply r = Next();
    ASSERT_EQ(r.header, "xmls");
    // The state is recorded just after the end frame; later states must not race it.
    ASSERT_EQ(StateSoon(kOperationStarted), kOperationStarted);
  }
  // The state of the first entry once it equals `want` (the server records it just after
  // the end frame), or its last value after 10 s.
  int StateSoon(int want) {
    int st = -1;
    for (int i = 0; i < 200 && st != want; ++i) {
      st = service->registry().GetConnectionOperation(0).state;
      if (st != want) std::this_thread::sleep_for(milliseconds(50));
    }
    return st;
  }
  // Sends one command and paces the next: a receive is read as one command, so two sends
  // back to back could arrive as one. What the command did is polled for by the caller.
  void SendAndSettle(const std::string& command) {
    sim->Send(command);
    std::this_thread::sleep_for(milliseconds(300));
  }
  // Sends one command, waits (10 s at most) until the dispatcher has taken it, as the log
  // line `logged` shows, then stops the service, which joins every reply thread: whatever
  // the command's operation was going to do has been done. False when it was never taken.
  bool SendAndFinish(const std::string& command, const std::string& logged) {
    sim->Send(command);
    bool taken = false;
    for (int i = 0; i < 200 && !taken; ++i) {
      taken = ReadWholeFile(root / "dispatch.log").value_or("").find(logged) != std::string::npos;
      if (!taken) std::this_thread::sleep_for(milliseconds(50));
    }
    service->Stop();
    return taken;
  }

  SystemClock clock;
  Metrics metrics{clock};
  Log log{root / "dispatch.log", 1 << 24, clock};
  std::unique_ptr<Settings> settings;
  std::unique_ptr<WorkingFolders> folders;
  ServerState state;
  std::unique_ptr<TabletSim> sim;
  std::unique_ptr<TabletService> service;
};

TEST_F(DispatchTest, FilePushesAndTheirStates) {
  StartService();
  Listen();
  sim->Send("2Start:DEV1");
  Reply r = Next();
  EXPECT_TRUE(r.complete);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].header, "xml:settings.xml");
  EXPECT_EQ(r.files[0].bytes, "<settings/>");
  EXPECT_EQ(StateSoon(kOperationStarted), kOperationStarted);

  sim->Send("ZipMenu:DEV1");  // ArchiveMenu missing: the bin files and the language file
  std::set<std::string> headers;
  for (int i = 0; i < 2; ++i) {
    Reply z = Next();
    EXPECT_TRUE(z.complete);
    headers.insert(z.header + ":" + (z.files.empty() ? "" : z.files[0].name));
  }
  EXPECT_EQ(headers, (std::set<std::string>{"bins:menuitems.bin", "xmls:locres.xml"}));
  const int st = StateSoon(kOperationMenuLoaded);  // the two replies race; either may be last
  EXPECT_TRUE(st == kOperationMenuLoaded || st == kOperationLocResLoaded) << st;
}

// How each operation ended reaches the registry (beside its state) and the metrics: what
// the handler marked, a raised error, an unregistered tablet; a failure of the work
// outweighs a failed delivery, and a success ends the row of failures.
TEST_F(DispatchTest, OutcomesReachTheRegistryAndTheMetrics) {
  StartService();
  service->Register(kOpCardInfo, [](OperationRun& run) {
    if (run.registered()) run.Fail(OperationOutcome::kPeerError, "no answer within 1 s");
  });
  service->Register(kOpMakeOrder, [](OperationRun&) { throw std::runtime_error("boom"); });
  service->Register(kOpSaveOrder, [](OperationRun& run) {
    run.Delivered(false);
    run.Fail(OperationOutcome::kRefused, "table of another waiter");
    run.Delivered(false);
  });
  service->Register(kOpCallWaiter, [](OperationRun&) {});
  Listen();
  Announce();
  // The settings push ends a little after its state is recorded: let it end first.
  for (int i = 0; i < 200 && service->registry().Entries().at(0).LastOperation.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  struct Case {
    const char* command;
    const char* operation;
    OperationOutcome outcome;
    const char* error;
    int failures;  // in a row, after it
  } cases[] = {
      {"CardInfo:DEV1;5", "card_lookup", OperationOutcome::kPeerError, "no answer within 1 s", 1},
      {"MakeOrder:DEV1;1;2;3", "order_create", OperationOutcome::kPosError, "boom", 2},
      {"SaveOrder:DEV1;x", "order_save", OperationOutcome::kRefused, "table of another waiter", 3},
      {"CallWaiter:DEV1;1;2;3", "call_waiter", OperationOutcome::kOk, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    SendAndSettle(c.command);
    TConnection e;
    for (int i = 0; i < 200; ++i) {
      e = service->registry().Entries().at(0);
      if (e.LastOperation == c.operation) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(e.LastOperation, c.operation);
    EXPECT_EQ(e.LastOutcome, kOutcomeNames[static_cast<size_t>(c.outcome)]);
    EXPECT_EQ(e.LastError, c.error);
    EXPECT_EQ(e.ConsecutiveFailures, c.failures);
    const auto ops = metrics.Operations();
    ASSERT_TRUE(ops.count(c.operation));
    EXPECT_EQ(ops.at(c.operation).outcomes[static_cast<size_t>(c.outcome)], 1u);
  }
  // An unregistered tablet's operation is refused; no registry row has its name.
  SendAndSettle("CardInfo:NOPE;5");
  for (int i = 0; i < 200 && metrics.Operations()["card_lookup"].outcomes[1] == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(
      metrics.Operations()["card_lookup"].outcomes[static_cast<size_t>(OperationOutcome::kRefused)],
      1u);
  EXPECT_EQ(service->registry().Entries().at(0).LastOperation, "call_waiter");
}

TEST_F(DispatchTest, UnregisteredTabletGetsTheAuthorisationErrorAndNoWork) {
  StartService({nullptr, [](std::string_view key, std::string_view def) {
                  return key == "errors.Bonra_Unabled_Auth_Guest" ? std::string("Kein Zugang")
                                                                  : std::string(def);
                }});
  bool work_ran = false;
  service->Register(kOpCardInfo, [&](OperationRun& run) {
    if (run.registered()) work_ran = true;
    Socket s = run.ConnectBack();
    run.channel().SendTextReply(s, "CardInfo", run.answer);
  });
  Listen();
  sim->Send("CardInfo:NOPE;123");
  Reply r = Next();
  EXPECT_EQ(r.header, "CardInfo");
  EXPECT_EQ(r.text, "ERR:Kein Zugang");
  EXPECT_FALSE(work_ran);
  sim->Send("Login:NOPE;1");
  r = Next();
  EXPECT_EQ(r.header, "Login");
  EXPECT_EQ(r.text, "");  // the empty login answer
  EXPECT_TRUE(r.complete);
  sim->Send("CallWaiter:NOPE;1");  // no work; a connection closed without frames
  r = Next();
  EXPECT_EQ(r.header, "");
  EXPECT_FALSE(r.complete);
}

TEST_F(DispatchTest, RowsOfLaterLayersAnswerNotAvailableAndRecordNoState) {
  StartService();
  Listen();
  Announce();
  struct Case {
    const char* command;
    const char* header;
    std::string text;
  } cases[] = {{"MakeOrder:DEV1;1;2;3", "OrderCreated", std::string(kNotAvailableAnswer)},
               {"SaveOrder:DEV1;x", "SaveOrder", std::string(kNotAvailableAnswer)},
               {"CardInfo:DEV1;5", "CardInfo", std::string(kNotAvailableAnswer)},
               {"Login:DEV1;7", "Login", "NO"}};  // the one login failure a tablet knows
  for (const Case& c : cases) {
    sim->Send(c.command);
    Reply r = Next();
    EXPECT_EQ(r.header, c.header);
    EXPECT_EQ(r.text, c.text) << c.command;
    EXPECT_TRUE(r.complete);
  }
  // Picture bundle, its confirmation and bill preview: the reply of an empty result, a
  // connection closed without frames, so the tablet waits for nothing.
  for (const char* command : {"SyncImgs:DEV1", "DoneSync:DEV1;1", "BillPreview:DEV1;1"}) {
    sim->Send(command);
    Reply r = Next();
    EXPECT_EQ(r.header, "") << command;
    EXPECT_FALSE(r.complete) << command;
  }
  const std::string logged = ReadWholeFile(root / "dispatch.log").value_or("");
  EXPECT_NE(logged.find("Start send file with images to 127.0.0.2"), std::string::npos);
  EXPECT_NE(logged.find("Finish send. UDID is NULL."), std::string::npos) << logged;
  EXPECT_EQ(StateSoon(kOperationStarted), kOperationStarted);
  sim->Send("Hello");
  Reply u = Next();
  EXPECT_EQ(u.header, "Message");
  EXPECT_EQ(u.text, "Unknow command.");
}

TEST_F(DispatchTest, StatusAndCloseAppRecordStateWithoutConnecting) {
  StartService();
  Listen();
  Announce();
  // The announcement's reply records state 1 after its closing pause; wait for it, so that
  // it cannot overwrite the state set below.
  ASSERT_EQ(StateSoon(kOperationStarted), kOperationStarted);
  const int before = sim->connections();
  sim->Send("Status:DEV1;Busy");
  EXPECT_EQ(StateSoon(kOperationSetStatus), kOperationSetStatus);
  EXPECT_EQ(service->registry().GetConnectionTextState(0), "Busy");
  sim->Send("CloseApp:DEV1");
  EXPECT_EQ(StateSoon(kOperationCloseApplication), kOperationCloseApplication);
  ASSERT_TRUE(SendAndFinish("OrderComment:DEV1;x", "Call CmdOrderComment."));
  EXPECT_EQ(sim->connections(), before);
}

TEST_F(DispatchTest, PricesStayInsideTmp) {
  StartService();
  Listen();
  Announce();
  service->StartReply(LoopbackAddress(2), kOpGetPrices, "DEV1", "12");
  Reply r = Next();
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].bytes, "p12");
  // Data that would leave TMP or widen the mask is refused before anything is sent: once
  // every refusal is logged and the service has joined its reply threads, no further
  // connection has come.
  const int before = sim->connections();
  const char* refused[] = {"/../../secret", "\\..\\x", "*", "1?"};
  for (const char* data : refused) {
    service->StartReply(LoopbackAddress(2), kOpGetPrices, "DEV1", data);
  }
  bool all_logged = false;
  for (int i = 0; i < 200 && !all_logged; ++i) {
    const std::string text = ReadWholeFile(root / "dispatch.log").value_or("");
    all_logged = true;
    for (const char* data : refused) {
      all_logged = all_logged && text.find(std::string("not a valid price file name: prices") +
                                           data + ".bin") != std::string::npos;
    }
    if (!all_logged) std::this_thread::sleep_for(milliseconds(50));
  }
  service->Stop();
  const std::string text = ReadWholeFile(root / "dispatch.log").value_or("");
  EXPECT_TRUE(all_logged) << text;
  // The one push above began sending; none of the refused ones did.
  size_t pushes = 0;
  for (size_t at = text.find("Start send prices to "); at != std::string::npos;
       at = text.find("Start send prices to ", at + 1)) {
    ++pushes;
  }
  EXPECT_EQ(pushes, 1u) << text;
  EXPECT_EQ(sim->connections(), before) << "a refused price push connected";
}

TEST_F(DispatchTest, WaitsForTheFilePreparationFlag) {
  StartService();
  Listen();
  Announce();
  ASSERT_TRUE(state.TryBeginPreparation());
  sim->Send("ZipMenu:DEV1");
  Reply first = Next();  // the language file does not wait
  EXPECT_EQ(first.header, "xmls");
  EXPECT_FALSE(sim->WaitReply(milliseconds(700)));
  state.EndPreparation();
  EXPECT_EQ(Next().header, "bins");
}

}  // namespace
}  // namespace dinerva
