// What the real binary tells the people who run it when something is wrong: each failure
// is injected, then /readyz, /metrics and /api/status must name it (and the log where a
// line used to give an error number only). What the tablets receive is checked elsewhere
// and stays as it was.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "cardsim/card_sim.h"
#include "common/socket.h"
#include "e2e/pos_peer.h"
#include "e2e/server_process.h"
#include "tablet/tablet_sim.h"

namespace dinerva::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The value of the sample `name_and_labels` ("name{a=\"b\"}") in a Prometheus text, or
// nullopt when it is not there.
std::optional<double> Sample(const std::string& text, const std::string& name_and_labels) {
  const std::string key = "\n" + name_and_labels + " ";
  const size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + key.size() - 1));
}

class FailureReportingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeProgramFolder();
    port_ = FreePort();
    status_port_ = FreePort();
  }

  void TearDown() override {
    if (tablet_) tablet_->Stop();
    if (running_) {
      server_.Signal(SIGTERM);
      EXPECT_EQ(server_.WaitExit(), 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the server with the command and status ports, the tablet's reply port when a
  // tablet was made, and `more` (further [Service] lines, then other sections).
  void StartServer(const std::string& more) {
    std::string ini = "[Service]\nTCPPort=" + std::to_string(port_) +
                      "\nStatusPort=" + std::to_string(status_port_) +
                      "\nAckTimeout=20\nPosProbeInterval=1\n";
    if (tablet_) ini += "TabletReplyPort=" + std::to_string(tablet_->reply_port()) + "\n";
    WriteIni(dir_, ini + more);
    server_.Start(dir_, UniqueInstanceName());
    running_ = true;
    ASSERT_TRUE(server_.WaitForLog("StatusPage: START.")) << server_.ReadLog();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", status_port_);
    client_->set_connection_timeout(5, 0);
    client_->set_read_timeout(10, 0);
  }

  // A tablet with its reply listener (before StartServer), connected and announced (after).
  void MakeTablet() {
    tabletsim::TabletOptions o;
    o.reply_port = 0;
    tablet_ = std::make_unique<tabletsim::TabletSim>(o);
    std::string error;
    ASSERT_TRUE(tablet_->StartReplyListener(&error)) << error;
  }
  void Announce() {
    ASSERT_TRUE(server_.WaitForLog("TCPServerThread: START.")) << server_.ReadLog();
    std::string error;
    ASSERT_TRUE(tablet_->Connect(LoopbackAddress(1), static_cast<uint16_t>(port_), &error))
        << error;
    ASSERT_TRUE(tablet_->Send("2Start:DEV1"));
    ASSERT_TRUE(Next());
    // The push ends a little after its last frame: let it end before the next command.
    ASSERT_EQ(RowAfter("settings_push").value("operation", ""), "settings_push");
  }
  std::optional<tabletsim::Reply> Next() { return tablet_->WaitReply(seconds(30)); }

  std::string Get(const std::string& path) {
    auto r = client_->Get(path.c_str());
    return r ? r->body : std::string();
  }
  // Polls GET `path` until `done` holds for its body (at most 15 s); the last body.
  std::string WaitBody(const std::string& path,
                       const std::function<bool(const std::string&)>& done) {
    std::string body;
    for (int i = 0; i < 150; ++i) {
      body = Get(path);
      if (done(body)) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return body;
  }
  // The registry row of the tablet in /api/status once `done` holds for it (polled at
  // most 15 s); the last row seen.
  nlohmann::json RowWhen(const std::function<bool(const nlohmann::json&)>& done) {
    nlohmann::json row;
    WaitBody("/api/status", [&](const std::string& body) {
      const auto doc = nlohmann::json::parse(body, nullptr, false);
      if (doc.is_discarded() || doc["grid"]["rows"].empty()) return false;
      row = doc["grid"]["rows"][0];
      return done(row);
    });
    return row;
  }
  nlohmann::json RowAfter(const std::string& operation) {
    return RowWhen([&](const nlohmann::json& r) { return r.value("operation", "") == operation; });
  }

  fs::path dir_;
  int port_ = 0, status_port_ = 0;
  bool running_ = false;
  ServerProcess server_;
  std::unique_ptr<httplib::Client> client_;
  std::unique_ptr<tabletsim::TabletSim> tablet_;
};

// Dependencies that fail with no tablet connected: /readyz, /metrics and /api/status name
// each one with its setting and the system's error text.
TEST_F(FailureReportingE2E, EveryFailingDependencyIsNamedWithoutATablet) {
  struct Case {
    const char* what;
    std::function<std::string()> ini;  // also injects the failure
    const char* dependency;
    std::vector<std::string> words;  // in the /readyz line of the dependency
  };
  Socket holder;  // holds the tablet port in the "taken" case
  const Case cases[] = {
      {"POS port closed",
       [] { return "[VELKSERV]\nServAddr=127.0.0.1:" + std::to_string(FreePort()) + "\n"; },
       "pos",
       {"VELKSERV/ServAddr", "cannot connect", "Connection refused"}},
      {"POS name not resolving",
       [] { return std::string("[VELKSERV]\nServAddr=dinerva-no-such-host.invalid:2233\n"); },
       "pos",
       {"dinerva-no-such-host.invalid:2233", "VELKSERV/ServAddr", "cannot be resolved"}},
      {"tablet port taken",
       [this, &holder] {
         int err = 0;
         const char* step = "";
         holder = TcpListen(LoopbackAddress(1), static_cast<uint16_t>(port_), 4, &err, &step);
         EXPECT_TRUE(holder.valid()) << step << " " << err;
         return std::string();
       },
       "tablet_port",
       {"Service/TCPPort", "Address already in use"}},
      {"older POS message server stopped",
       [] { return "[VELK6]\nDORN_IP=127.0.0.1\nDORN_PORT=" + std::to_string(FreePort()) + "\n"; },
       "older_pos",
       {"VELK6/DORN_IP, DORN_PORT", "Connection refused"}},
      {"messages database down",
       [] { return std::string("[MESSAGESDB]\nDSN=DinervaNoSuchSource\n"); },
       "messages_db",
       {"DinervaNoSuchSource", "MESSAGESDB/DSN"}},
      {"language file missing",
       [] { return std::string("Lang=XYZ\n"); },
       "language_file",
       {"short name XYZ", "Service/Lang"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != &cases[0]) SetUp();  // the first one has its folder and ports from gtest
    StartServer(c.ini());
    if (HasFatalFailure()) return;
    const std::string line_start = std::string(c.dependency) + ": ";
    const std::string ready = WaitBody("/readyz", [&](const std::string& body) {
      return body.find(line_start) != std::string::npos;
    });
    const size_t at = ready.find(line_start);
    ASSERT_NE(at, std::string::npos) << ready << server_.ReadLog();
    const std::string line = ready.substr(at, ready.find('\n', at) - at);
    for (const std::string& w : c.words) EXPECT_NE(line.find(w), std::string::npos) << line;
    EXPECT_EQ(client_->Get("/readyz")->status, 503);
    EXPECT_EQ(Sample(Get("/metrics"),
                     "dinerva_dependency_up{dependency=\"" + std::string(c.dependency) + "\"}"),
              0.0);
    const auto doc = nlohmann::json::parse(Get("/api/status"));
    bool listed = false;
    for (const auto& d : doc["dependencies"]) {
      if (d["name"] != c.dependency) continue;
      listed = true;
      EXPECT_FALSE(d["up"].get<bool>());
      EXPECT_NE(d["error"].get<std::string>().find(c.words.back()), std::string::npos) << d;
    }
    EXPECT_TRUE(listed) << doc["dependencies"];
    // Changes between up and down are logged once, in words.
    EXPECT_TRUE(server_.WaitForLog("Dependency " + std::string(c.dependency) + ": down: "));
    holder.Close();
    TearDown();
    running_ = false;
  }
}

// A healthy server with every configured dependency up is ready, and says which it watched.
TEST_F(FailureReportingE2E, ReadyWhenEveryConfiguredDependencyIsUp) {
  PosPeer pos;
  std::string error;
  ASSERT_TRUE(pos.Start(fs::path(DINERVA_SOURCE_DIR) / "demo/restaurant", "demo", &error)) << error;
  StartServer("[VELKSERV]\nServAddr=" + pos.address() + "\nServPWD=demo\n");
  EXPECT_EQ(WaitBody("/readyz", [](const std::string& b) { return b == "ready\n"; }), "ready\n");
  const std::string metrics = Get("/metrics");
  for (const char* dep : {"pos", "tablet_port", "status_port", "disk", "program_folder"}) {
    EXPECT_EQ(Sample(metrics, "dinerva_dependency_up{dependency=\"" + std::string(dep) + "\"}"),
              1.0)
        << dep;
  }
  // Not configured: not listed.
  EXPECT_EQ(metrics.find("dependency=\"card_server\""), std::string::npos);
  EXPECT_NE(metrics.find("dinerva_build_info{version=\""), std::string::npos);
  EXPECT_GT(Sample(metrics, "process_start_time_seconds").value_or(0), 0);
  EXPECT_GT(Sample(metrics, "process_open_fds").value_or(0), 0);
  // The probe only connects: the POS sees no request.
  EXPECT_EQ(pos.RequestCount(), 0u);
}

// Operations whose work failed count and show as what they were, not as done.
TEST_F(FailureReportingE2E, FailedOperationsShowTheirOutcome) {
  PosPeer pos;
  std::string error;
  ASSERT_TRUE(pos.Start(fs::path(DINERVA_SOURCE_DIR) / "demo/restaurant", "demo", &error)) << error;
  cardsim::CardSimOptions co;
  co.mode = cardsim::CardSimMode::kSilent;
  cardsim::CardSim cards(co);
  ASSERT_TRUE(cards.Start(&error)) << error;
  MakeTablet();
  fs::create_directories(dir_ / "XMLS");
  fs::copy_file(fs::path(DINERVA_SOURCE_DIR) / "demo/XMLS/settings.xml",
                dir_ / "XMLS/settings.xml");
  StartServer("PosReplyTimeout=20\n[VELKSERV]\nServAddr=" + pos.address() +
              "\nServPWD=demo\nUpdateTime=600\nStationCode=1\nCourseCode=1\n"
              "[Bonra]\nBonraServIP=127.0.0.1\nBonraServPort=" +
              std::to_string(cards.port()) +
              "\nBonraTermType=7\nBonraGlobalType=1\nBonraTimeOut=1\n");
  Announce();
  if (HasFatalFailure()) return;

  struct Case {
    const char* command;
    std::function<void()> inject;  // before the command
    const char* operation;
    const char* outcome;
    const char* error_words;  // in the row's error
  };
  const Case cases[] = {
      {"Login:DEV1;3333", [] {}, "login", "refused", "no waiter"},
      {"SaveOrder:DEV1;1;2;1;K:1;D:1001,1;9001;", [] {}, "order_save", "pos_error",
       "Order not found"},
      {"SaveOrder:DEV1;5001;7001;1;K:1;D:1001,1;9001;",
       [&pos] { pos.FailRequestsWith("SaveOrder"); }, "order_save", "pos_unreachable",
       "VELKSERV/ServAddr"},
      {"CardInfo:DEV1;1001?pass", [&pos] { pos.FailRequestsWith(""); }, "card_lookup", "peer_error",
       ""},
  };
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    c.inject();
    ASSERT_TRUE(tablet_->Send(c.command));
    ASSERT_TRUE(Next()) << server_.ReadLog();
    ++failures;
    const nlohmann::json row =
        RowWhen([&](const nlohmann::json& r) { return r.value("failures", 0) == failures; });
    EXPECT_EQ(row.value("operation", ""), c.operation) << row;
    EXPECT_EQ(row.value("outcome", ""), c.outcome) << row;
    EXPECT_NE(row.value("error", "").find(c.error_words), std::string::npos) << row;
    // The State cell tells the failure, never the success label.
    const std::string state = row["cells"][4].get<std::string>();
    EXPECT_EQ(state.rfind("FAILED " + std::string(c.operation) + " (" + c.outcome + ")", 0), 0u)
        << state;
    EXPECT_EQ(row.value("failures", 0), failures);
    const std::string metrics = Get("/metrics");
    EXPECT_GE(Sample(metrics, "dinerva_operations_total{operation=\"" + std::string(c.operation) +
                                  "\",outcome=\"" + c.outcome + "\"}")
                  .value_or(0),
              1.0);
    EXPECT_EQ(Sample(metrics, "dinerva_tablet_consecutive_failures{device=\"DEV1\"}"), failures);
  }
  // The silent card server is down now, in words.
  const std::string ready = WaitBody(
      "/readyz", [](const std::string& b) { return b.find("card_server: ") != std::string::npos; });
  EXPECT_NE(ready.find("card_server: no answer within 1 s (card server 127.0.0.1:"),
            std::string::npos)
      << ready;
  // A success ends the row of failures.
  ASSERT_TRUE(tablet_->Send("Login:DEV1;1111"));
  ASSERT_TRUE(Next());
  EXPECT_EQ(RowWhen([](const nlohmann::json& r) {
              return r.value("failures", -1) == 0;
            }).value("outcome", ""),
            "ok");
  EXPECT_EQ(Sample(Get("/metrics"), "dinerva_tablet_consecutive_failures{device=\"DEV1\"}"), 0);
  cards.Stop();
}

// With no employee list (the POS could not be reached at the first download) waiters still
// get "NO", but the log and the page say why; a menu push with nothing to push is no
// success either.
TEST_F(FailureReportingE2E, NoEmployeeListAndNoMenuAreTold) {
  MakeTablet();
  StartServer("[VELKSERV]\nServAddr=127.0.0.1:" + std::to_string(FreePort()) +
              "\nServPWD=demo\nUpdateTime=600\n");
  Announce();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(tablet_->Send("Login:DEV1;1111"));
  const std::optional<tabletsim::Reply> login = Next();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->text, "NO");
  nlohmann::json row = RowAfter("login");
  EXPECT_EQ(row.value("outcome", ""), "pos_error") << row;
  EXPECT_NE(row.value("error", "").find("no employee list could be had"), std::string::npos) << row;
  EXPECT_TRUE(server_.WaitForLog("Login: NO: no employee list could be had: "));
  // The waiter's code is a secret: not in that line.
  const std::string log = server_.ReadLog();
  const size_t at = log.find("Login: NO: ");
  EXPECT_EQ(log.substr(at, log.find('\n', at) - at).find("1111"), std::string::npos);
  // The failed exchange of the download has its readable line beside the numbered one.
  EXPECT_NE(log.find("PosExchange: 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("(VELKSERV/ServAddr): Connection refused"), std::string::npos) << log;

  // "ZipMenu:" without an archive pushes the menu files and the language file: two
  // replies, so the metrics tell which ended how.
  ASSERT_TRUE(tablet_->Send("ZipMenu:DEV1"));
  ASSERT_TRUE(Next());
  const std::string key =
      "dinerva_operations_total{operation=\"menu_push\",outcome=\"delivery_failed\"}";
  const std::string metrics =
      WaitBody("/metrics", [&](const std::string& b) { return Sample(b, key).value_or(0) >= 1; });
  EXPECT_EQ(Sample(metrics, key), 1.0) << metrics;
  EXPECT_EQ(Sample(metrics, "dinerva_operations_total{operation=\"menu_push\",outcome=\"ok\"}"),
            0.0);
}

}  // namespace
}  // namespace dinerva::e2e
