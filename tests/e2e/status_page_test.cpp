// The status page of the real binary: probes, metrics, the token and Exit.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/socket.h"
#include "e2e/server_process.h"
#include "tablet/tablet_sim.h"

namespace dinerva::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks every line of a Prometheus text exposition and returns its samples by name with
// labels; a line that is neither a comment nor a sample fails the test.
std::map<std::string, double> ParsePrometheus(const std::string& text) {
  static const std::regex kSample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})?) (\S+)$)");
  static const std::regex kComment(R"(^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .+$)");
  std::map<std::string, double> samples;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kSample)) {
      samples[m[1]] = m[5] == "+Inf" ? INFINITY : std::stod(m[5]);
    } else {
      EXPECT_TRUE(std::regex_match(line, kComment)) << "not Prometheus text: " << line;
    }
  }
  return samples;
}

class StatusPageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeProgramFolder();
    port_ = FreePort();
    status_port_ = FreePort();
  }
  void TearDown() override {
    if (running_) {
      server_.Signal(SIGTERM);
      EXPECT_EQ(server_.WaitExit(), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void StartServer(const std::string& extra_ini = "", uint16_t reply_port = 4242) {
    WriteIni(dir_, "[Service]\nTCPPort=" + std::to_string(port_) +
                       "\nStatusPort=" + std::to_string(status_port_) +
                       "\nTabletReplyPort=" + std::to_string(reply_port) + "\n" + extra_ini);
    server_.Start(dir_, UniqueInstanceName());
    running_ = true;
    ASSERT_TRUE(server_.WaitForLog(
        "StatusPage: START. http://127.0.0.1:" + std::to_string(status_port_) + "/"))
        << server_.ReadLog();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", status_port_);
    client_->set_connection_timeout(5, 0);
    client_->set_read_timeout(10, 0);
  }

  // The status of GET `path`, polled until it is `want` (at most 10 s); the last status.
  int WaitStatus(const std::string& path, int want) {
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      auto r = client_->Get(path.c_str());
      status = r ? r->status : 0;
      if (status == want) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return status;
  }

  std::filesystem::path dir_;
  int port_ = 0, status_port_ = 0;
  bool running_ = false;
  ServerProcess server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(StatusPageE2E, ProbesBeforeAndAfterStartAndAfterAFailedPosExchange) {
  httplib::Client before("127.0.0.1", status_port_);
  before.set_connection_timeout(1, 0);
  EXPECT_FALSE(before.Get("/healthz"));  // nothing serves yet
  // A POS server address where nothing listens: the announcement's download fails.
  StartServer("[VELKSERV]\nServAddr=127.0.0.1:" + std::to_string(FreePort()) + "\n");
  EXPECT_EQ(WaitStatus("/healthz", 200), 200);
  // The reachability probe finds the POS down before any tablet asks for it.
  EXPECT_EQ(WaitStatus("/readyz", 503), 503);
  const std::string reasons = "\n" + client_->Get("/readyz")->body;
  EXPECT_NE(reasons.find("\npos: 127.0.0.1:"), std::string::npos) << reasons;
  tabletsim::TabletSim t({});
  std::string error;
  ASSERT_TRUE(t.Connect(LoopbackAddress(1), static_cast<uint16_t>(port_), &error)) << error;
  ASSERT_TRUE(t.Send("2Start:DEV1"));
  EXPECT_TRUE(server_.WaitForLog("PosExchange: 127.0.0.1:")) << server_.ReadLog();
  EXPECT_EQ(WaitStatus("/readyz", 503), 503);
  const auto m = ParsePrometheus(client_->Get("/metrics")->body);
  EXPECT_GE(m.at("dinerva_pos_exchange_errors_total"), 1);
  EXPECT_GE(m.at("dinerva_pos_exchange_duration_seconds_count"), 1);
}

TEST_F(StatusPageE2E, MetricsMoveAfterATabletCommand) {
  tabletsim::TabletOptions o;
  o.reply_port = 0;
  tabletsim::TabletSim t(o);
  std::string error;
  ASSERT_TRUE(t.StartReplyListener(&error)) << error;
  StartServer("", t.reply_port());
  const auto before = ParsePrometheus(client_->Get("/metrics")->body);
  EXPECT_EQ(before.at("dinerva_tablets_connected"), 0);
  EXPECT_EQ(before.at("dinerva_tablet_bytes_pushed_total"), 0);
  ASSERT_TRUE(t.Connect(LoopbackAddress(1), static_cast<uint16_t>(port_), &error)) << error;
  ASSERT_TRUE(t.Send("2Start:DEV1"));
  ASSERT_TRUE(t.WaitReply(seconds(30)));
  ASSERT_TRUE(t.Send("Status:DEV1;<script>alert(1)</script>"));
  // The "Status:" operation counted once as done.
  auto ok21 = [](const std::map<std::string, double>& m) {
    auto it = m.find("dinerva_operations_total{operation=\"set_status\",outcome=\"ok\"}");
    return it == m.end() ? 0.0 : it->second;
  };
  std::map<std::string, double> after;
  for (int i = 0; i < 100 && ok21(after) == 0; ++i) {
    after = ParsePrometheus(client_->Get("/metrics")->body);
    if (ok21(after) == 0) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(ok21(after), 1) << client_->Get("/metrics")->body;
  EXPECT_EQ(after.at("dinerva_tablets_connected"), 1);
  EXPECT_GT(after.at("dinerva_tablet_bytes_pushed_total"), 0);  // the settings reply's frames
  const auto doc = nlohmann::json::parse(client_->Get("/api/status")->body);
  EXPECT_EQ(doc["grid"]["rows"][0]["cells"][2], "DEV1");
  EXPECT_EQ(doc["grid"]["rows"][0]["app_version"], "2");
  EXPECT_EQ(doc["grid"]["rows"][0]["cells"][4], "<script>alert(1)</script>");
}

TEST_F(StatusPageE2E, WithATokenACommandWithoutItGets401) {
  StartServer("StatusToken=letmein\n");
  auto r = client_->Post("/api/command/exit", {{"X-Dinerva-Command", "1"}}, "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(client_->Get("/healthz")->status, 200);
  // The token is a secret: never in the log.
  EXPECT_EQ(server_.ReadLog().find("letmein"), std::string::npos);
}

// A second server given the same status port does not share it: it says why in its log
// (and on stderr) and runs on without a page; every request still reaches the first.
TEST_F(StatusPageE2E, ASecondServerDoesNotShareTheStatusPort) {
  StartServer();
  struct Folder {
    std::filesystem::path path = MakeProgramFolder();
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } other_dir;
  WriteIni(other_dir.path, "[Service]\nTCPPort=" + std::to_string(FreePort()) + "\nStatusPort=" +
                               std::to_string(status_port_) + "\nTabletReplyPort=4242\n");
  ServerProcess other;
  other.Start(other_dir.path, UniqueInstanceName());
  EXPECT_TRUE(other.WaitForLog("StatusPage: not started: cannot listen on 127.0.0.1:" +
                               std::to_string(status_port_) + ": Address already in use"))
      << other.ReadLog();
  ASSERT_TRUE(other.WaitForLog("TCPServerThread: START.")) << other.ReadLog();
  for (int i = 0; i < 10; ++i) {
    auto r = client_->Get("/api/status");
    ASSERT_TRUE(r);
    const std::string caption = nlohmann::json::parse(r->body)["caption"];
    EXPECT_NE(caption.find(dir_.filename().string()), std::string::npos) << caption;
  }
  other.Signal(SIGTERM);
  EXPECT_EQ(other.WaitExit(), 0);
}

TEST_F(StatusPageE2E, OffLoopbackWithoutATokenThePageStaysOffAndSaysWhy) {
  WriteIni(dir_, "[Service]\nTCPPort=" + std::to_string(port_) + "\nStatusAddr=0.0.0.0\n" +
                     "StatusPort=" + std::to_string(status_port_) + "\n");
  server_.Start(dir_, UniqueInstanceName());
  running_ = true;
  EXPECT_TRUE(
      server_.WaitForLog("StatusPage: not started: StatusAddr 0.0.0.0 is not a loopback "
                         "address and no StatusToken is set"))
      << server_.ReadLog();
}

TEST_F(StatusPageE2E, ExitStopsTheServerWithTheClosingLine) {
  StartServer();
  auto r = client_->Post("/api/command/exit", {{"X-Dinerva-Command", "1"}}, "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(server_.WaitExit(seconds(20)), 0);
  running_ = false;
  EXPECT_NE(server_.ReadLog().find("Application is about to be normally closed."),
            std::string::npos);
}

// The metric names an expression or a file of them uses: every identifier that starts
// with "dinerva_" or "process_", and Prometheus' own "up" as a function-free selector.
std::set<std::string> MetricNamesIn(const std::string& text) {
  static const std::regex kName(R"(\b((dinerva|process)_[a-z0-9_]+|up(?=\{)))");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kName);
       it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::filesystem::path(DINERVA_SOURCE_DIR) / relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The alert rules and the dashboard installed for monitoring name only metrics the server
// exports. What it exports is read in one place, the families ("# TYPE" lines) of a real
// server's /metrics, with a POS configured and a tablet registered so that every family
// that depends on them is there.
TEST_F(StatusPageE2E, MonitoringPackNamesOnlyMetricsTheServerExports) {
  tabletsim::TabletOptions o;
  o.reply_port = 0;
  tabletsim::TabletSim t(o);
  std::string error;
  ASSERT_TRUE(t.StartReplyListener(&error)) << error;
  StartServer("[VELKSERV]\nServAddr=127.0.0.1:" + std::to_string(FreePort()) + "\n",
              t.reply_port());
  ASSERT_TRUE(t.Connect(LoopbackAddress(1), static_cast<uint16_t>(port_), &error)) << error;
  ASSERT_TRUE(t.Send("2Start:DEV1"));
  ASSERT_TRUE(t.WaitReply(seconds(30)));
  const std::string exposition = client_->Get("/metrics")->body;
  std::set<std::string> exported;
  static const std::regex kType(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (\w+)$)");
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kType)) continue;
    exported.insert(m[1]);
    if (m[2] == "histogram") {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) exported.insert(m[1].str() + suffix);
    }
  }
  ASSERT_FALSE(exported.empty()) << exposition;
  exported.insert("up");  // written by Prometheus itself for each scrape target

  std::set<std::string> used = MetricNamesIn(ReadSource("packaging/monitoring/dinerva-alerts.yml"));
  const auto dashboard =
      nlohmann::json::parse(ReadSource("packaging/monitoring/dinerva-dashboard.json"));
  size_t queries = 0;
  for (const auto& panel : dashboard.at("panels")) {
    for (const auto& target : panel.at("targets")) {
      used.merge(MetricNamesIn(target.at("expr").get<std::string>()));
      ++queries;
    }
  }
  for (const auto& variable : dashboard.at("templating").at("list")) {
    used.merge(MetricNamesIn(variable.at("definition").get<std::string>()));
  }
  EXPECT_GT(queries, 0u);
  for (const std::string& name : used) {
    EXPECT_TRUE(exported.contains(name)) << name << " is used but not exported";
  }
  // The check sees the names: every family the pack is built on is among them.
  for (const char* name : {"dinerva_tablets_connected", "dinerva_operations_total",
                           "dinerva_pos_exchange_duration_seconds_bucket", "dinerva_dependency_up",
                           "dinerva_tablet_consecutive_failures"}) {
    EXPECT_TRUE(used.contains(name)) << name;
  }
}

}  // namespace
}  // namespace dinerva::e2e
