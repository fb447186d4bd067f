/*
 * Exercises the status HTTP server end to end over loopback. The fixture wires a fake clock, a
 * connection registry, server state, metrics and optional dependency health into StatusSources,
 * together with commands that count their calls. It then starts the server on a free port and
 * talks to it through an HTTP client or raw sockets. The tests cover the probes, the status
 * document and page, command rules, token and Host checks, size limits, request deadlines, the
 * worker queue, port conflicts, the metrics text and startup refusals. The server borrows fixture
 * members, so it must go before them.
 */
#include "ui/status_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/socket.h"
#include "free_port.h"

namespace dinerva {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A status server over a registry fixture, with commands that count their calls.
class StatusServerTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, named with the process id and test name, so parallel runs and
  // separate tests never share files.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("status_server_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The server is released before its folder is removed, because it was given dir_.
    server_.reset();
    fs::remove_all(dir_);
  }

  void Start(std::string token = "", bool reload_images_available = false) {
    StatusServerOptions o = options_;
    // Each start takes a fresh free port, so tests never collide on a fixed one.
    o.port = testing_util::FreePort();
    o.token = std::move(token);
    // The lambda reports 3, which the metrics test expects as dinerva_reply_threads 3. health_ is
    // read at this moment, so a test must set it before calling Start.
    StatusSources s{
        "Dinerva - ver. 1 [ x ]", false, dir_, registry_, state_,  metrics_, clock_, Log::Null(),
        [] { return size_t{3}; }, {},    {},   {},        health_, {}};
    StatusCommands c;
    // The call is counted before the hold, so a test can see that the command has started while it
    // is still held.
    c.clear = [this] {
      ++clears_;
      // A command that takes its time, when a test asks for one: it waits (bounded) for
      // the test to let it go.
      for (int i = 0; i < 500 && hold_clear_.load(); ++i) {
        // At most 500 waits of 20 ms, about 10 s, so a held command always ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return true;
    };
    // A false result makes the server answer the command as not available.
    c.reload_images = [reload_images_available] { return reload_images_available; };
    c.reload_poster = [] { return false; };
    // The comma expression counts the call, then reports success.
    c.exit = [this] { return ++exits_, true; };
    server_ = std::make_unique<StatusServer>(o, std::move(s), std::move(c));
    ASSERT_TRUE(server_->Start());
    // The client is made after Start, so it uses the port the server actually bound.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Five-second timeouts keep a stuck server from hanging the test.
    client_->set_read_timeout(5, 0);
    client_->set_connection_timeout(5, 0);
  }

  httplib::Result Command(const std::string& id,
                          httplib::Headers h = {{"X-Dinerva-Command", "1"}}) {
    // The command header is sent by default; tests pass other headers to leave it out or to add a
    // token.
    return client_->Post(("/api/command/" + id).c_str(), h, "", "text/plain");
  }

  // A raw connection to the server (for clients that no HTTP library would be).
  Socket Connect() {
    int err = 0;
    // A raw TCP connection lets a test send malformed or slow requests byte by byte.
    Socket s = TcpConnect(LoopbackAddress(1), static_cast<uint16_t>(server_->port()),
                          std::chrono::seconds(5), &err);
    EXPECT_TRUE(s.valid()) << err;
    return s;
  }
  // What the server sends on `s` until it closes (each wait at most 5 s).
  static std::string ReadAll(const Socket& s) {
    std::string all;
    char buf[4096];
    size_t got = 0;
    for (int i = 0; i < 1000; ++i) {
      // Any status other than kOk ends the read: a close, 5 s of silence or an error.
      if (RecvSome(s, buf, sizeof buf, std::chrono::seconds(5), &got) != IoStatus::kOk) break;
      all.append(buf, got);
    }
    return all;
  }

  StatusServerOptions options_;
  std::atomic<bool> hold_clear_{false};
  fs::path dir_;
  // clock_ must stay declared above registry_ and metrics_, which take it in their initializers.
  // Members initialize in declaration order, so placing it below them would hand them an
  // unconstructed clock.
  FakeClock clock_{DateTime{2026, 3, 1, 12, 0, 0, 0}};
  TConnectionList registry_{Log::Null(), clock_};
  ServerState state_;
  Metrics metrics_{clock_};
  // The server keeps this pointer from Start on, so it must point at a live object for as long as
  // the server runs.
  DependencyHealth* health_ = nullptr;  // set before Start() to use one
  std::atomic<int> clears_{0}, exits_{0};
  std::unique_ptr<StatusServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(StatusServerTest, ReadinessFollowsTheStartedFlagAndTheLastPosExchange) {
  Start();
  // Liveness answers 200 even before the server is marked started.
  EXPECT_EQ(client_->Get("/healthz")->status, 200);
  auto r = client_->Get("/readyz");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "server not started\n");
  state_.set_server_started();
  EXPECT_EQ(client_->Get("/readyz")->status, 200);
  // A failed POS exchange makes a started server unready; the next successful exchange clears it.
  metrics_.RecordPosExchange(false, std::chrono::milliseconds(5), "refused");
  r = client_->Get("/readyz");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "last POS exchange failed\n");
  metrics_.RecordPosExchange(true, std::chrono::milliseconds(5), "");
  EXPECT_EQ(client_->Get("/readyz")->status, 200);
  // The probe file of the writability check is gone again.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(StatusServerTest, StatusDocumentIsOneSnapshotOfTheRegistry) {
  Start();
  // The server reads the same registry, so changes made after Start show in the next request.
  registry_.AddConnection(LoopbackAddress(2), "DEV1", 1, "2");
  registry_.SetConnectionOperation("DEV1", 10, "Busy");
  auto r = client_->Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const json doc = json::parse(r->body);
  // Cell 4 is State, and state 10 shows the text given with it.
  EXPECT_EQ(doc["grid"]["rows"][0]["cells"][4], "Busy");
  EXPECT_EQ(doc["status"], "Server is not started");
  r = client_->Get("/");
  EXPECT_NE(r->body.find("<title>Dinerva</title>"), std::string::npos);
  // The page's CSP header forbids framing it at all.
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
}

TEST_F(StatusServerTest, CommandsAnswerWhatTheyDidAndNotAvailableOtherwise) {
  // Plain Start() means no token, and reload images is unavailable.
  Start();
  struct Case {
    std::string id;
    int status;
    std::string message;
  } cases[] = {
      {"clear", 200, "Clear: done"},
      {"reload-images", 503, "Reload images list: not available"},
      {"reload-poster", 503, "Reload Poster Data: not available"},
      // Hidden without VelkConnect 124, so not run.
      {"reload-menu", 404, "no such command"},
      {"format-disk", 404, "no such command"},
      {"exit", 200, "Server is stopping"},
  };
  // Each command is sent once, so the counters below show that refused commands never ran.
  for (const Case& c : cases) {
    auto r = Command(c.id);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->status, c.status) << c.id;
    EXPECT_EQ(json::parse(r->body)["message"], c.message) << c.id;
  }
  EXPECT_EQ(clears_, 1);
  EXPECT_EQ(exits_, 1);
}

TEST_F(StatusServerTest, CommandsNeedPostAndTheCommandHeader) {
  Start();
  // A GET on a command path gets 404, and the command does not run.
  EXPECT_EQ(client_->Get("/api/command/exit")->status, 404);
  // A cross-site form cannot set the header.
  EXPECT_EQ(Command("exit", {})->status, 403);
  // Neither refused request ran exit.
  EXPECT_EQ(exits_, 0);
}

TEST_F(StatusServerTest, TokenGuardsEverythingButThePageAndTheProbes) {
  // With a token set, only the page and /healthz stay open.
  Start("s3cret");
  struct Case {
    std::string path;
    std::string auth;
    int status;
  } cases[] = {
      {"/healthz", "", 200},
      {"/", "", 200},
      {"/api/status", "", 401},
      {"/metrics", "", 401},
      {"/api/status", "Bearer wrong", 401},
      {"/api/status", "Bearer s3cre", 401},
      {"/api/status", "Bearer s3cret!", 401},
      {"/api/status", "s3cret", 401},
      {"/api/status", "Bearer s3cret", 200},
      {"/metrics", "Bearer s3cret", 200},
  };
  for (const Case& c : cases) {
    httplib::Headers h;
    if (!c.auth.empty()) h.emplace("Authorization", c.auth);
    auto r = client_->Get(c.path.c_str(), h);
    ASSERT_TRUE(r) << c.path;
    // Only the exact "Bearer s3cret" passes. A shorter, longer or wrong token, or the token
    // without its scheme, gets 401.
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.auth;
  }
  // The token is checked before the command runs: the command header alone gets 401, and exits_
  // stays 0.
  EXPECT_EQ(Command("exit")->status, 401);
  EXPECT_EQ(exits_, 0);
  EXPECT_EQ(
      Command("exit", {{"X-Dinerva-Command", "1"}, {"Authorization", "Bearer s3cret"}})->status,
      200);
  EXPECT_EQ(exits_, 1);
}

TEST_F(StatusServerTest, ForeignHostNamesAndOversizedRequestsAreRefused) {
  Start();
  // A Host that is not a loopback name gets 403, while localhost with any port is served.
  EXPECT_EQ(client_->Get("/api/status", {{"Host", "attacker.example:8525"}})->status, 403);
  EXPECT_EQ(client_->Get("/api/status", {{"Host", "localhost:8525"}})->status, 200);
  httplib::Headers many;
  for (int i = 0; i < 80; ++i) many.emplace("X-Filler-" + std::to_string(i), "x");
  // 80 extra header fields push the head past the server's limit, which is answered with 431.
  EXPECT_EQ(client_->Get("/healthz", many)->status, 431);
  auto r = client_->Post("/api/command/clear", {{"X-Dinerva-Command", "1"}},
                         std::string(100000, 'x'), "text/plain");
  ASSERT_TRUE(r);
  // The oversized body gets 413, and clear never runs.
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(clears_, 0);
}

TEST_F(StatusServerTest, SlowClientsHoldNoWorkerAndAreEndedWhenTheirTimeIsOver) {
  // A deadline for the whole request rather than for each receive, so a client that keeps sending
  // still runs out of time.
  options_.request_time = std::chrono::milliseconds(1500);
  Start();
  state_.set_server_started();
  // More clients than workers, each sending its head a byte at a time (a per-receive
  // timeout would never end them).
  const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::vector<Socket> slow;
  // Eight connections each begin a head and never finish it.
  for (int i = 0; i < 8; ++i) {
    slow.push_back(Connect());
    ASSERT_EQ(SendAll(slow.back(), head, std::chrono::seconds(5)), IoStatus::kOk);
  }
  std::vector<bool> ended(slow.size(), false);
  // Sends one more byte to each client that has no answer yet, keeping it active past any
  // per-receive timeout.
  auto trickle = [&slow, &ended] {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (!ended[i]) SendAll(slow[i], "x", std::chrono::seconds(1));
    }
  };
  trickle();
  // The probes and the page answer while they trickle.
  for (const char* path : {"/healthz", "/readyz", "/api/status"}) {
    // Other requests are still answered while the slow clients stay open.
    auto r = client_->Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    trickle();
  }
  // Each slow client is ended with 408 once its time is over, however it keeps sending.
  for (int round = 0; round < 200; ++round) {
    bool all = true;
    for (size_t i = 0; i < slow.size(); ++i) {
      // A client counts as ended once the server has sent it something or closed; after that it
      // gets no more bytes.
      if (!ended[i]) ended[i] = HasPendingInput(slow[i]);
      all = all && ended[i];
    }
    if (all) break;
    trickle();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (size_t i = 0; i < slow.size(); ++i) {
    ASSERT_TRUE(ended[i]) << i;
    // The reply starts with the 408 status line.
    EXPECT_EQ(ReadAll(slow[i]).rfind("HTTP/1.1 408 ", 0), 0u) << i;
  }
}

TEST_F(StatusServerTest, ARequestThatWaitedTooLongForAWorkerGets503) {
  // One worker and a 200 ms queue wait mean a second request times out while queued.
  options_.max_clients = 1;
  options_.queue_wait = std::chrono::milliseconds(200);
  Start();
  hold_clear_ = true;
  // Takes the only worker: this clear command waits while hold_clear_ is set.
  std::thread busy([this] {
    httplib::Client other("127.0.0.1", server_->port());
    other.set_read_timeout(15, 0);
    other.Post("/api/command/clear", {{"X-Dinerva-Command", "1"}}, "", "text/plain");
  });
  // Waits until the held clear has started, so the worker is surely taken.
  for (int i = 0; i < 500 && clears_ == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(clears_, 1);
  // The only worker is busy: a request waits for it no longer than queue_wait.
  auto r = client_->Get("/api/status");
  hold_clear_ = false;
  busy.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy\n");
  // Once the worker is free, the same request succeeds.
  EXPECT_EQ(client_->Get("/api/status")->status, 200);
}

TEST_F(StatusServerTest, ABodyWithoutADeclaredLengthIsRefusedUnread) {
  Start();
  const std::string head =
      "POST /api/command/clear HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Dinerva-Command: 1\r\n";
  std::string chunks;
  // Chunk sizes are hex, so each of the 64 chunks of size 400 carries 1024 bytes, 64 KiB in all.
  for (int i = 0; i < 64; ++i) chunks += "400\r\n" + std::string(1024, 'x') + "\r\n";
  chunks += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"chunked, 64 KiB", head + "Transfer-Encoding: chunked\r\n\r\n" + chunks},
      {"no length, up to the end", head + "\r\n" + std::string(65536, 'x')},
  };
  for (const Case& c : cases) {
    Socket s = Connect();
    SendAll(s, c.request, std::chrono::seconds(5));
    ::shutdown(s.fd(), SHUT_WR);
    const std::string answer = ReadAll(s);
    // The request gets 411 whether the body is chunked or runs to the end of the stream.
    EXPECT_EQ(answer.rfind("HTTP/1.1 411 ", 0), 0u) << c.name << ": " << answer.substr(0, 40);
  }
  // Neither request ran clear.
  EXPECT_EQ(clears_, 0);
}

TEST_F(StatusServerTest, APortThatIsListenedOnIsNotShared) {
  Start();
  StatusSources s{"c",         false, dir_, registry_, state_, metrics_, clock_,
                  Log::Null(), {},    {},   {},        {},     nullptr,  {}};
  StatusServerOptions o;
  o.port = server_->port();
  StatusServer second(o, s, {});
  // Start fails because the port is already bound.
  EXPECT_FALSE(second.Start());
  // The first server keeps serving after the failed second start.
  EXPECT_EQ(client_->Get("/healthz")->status, 200);
}

TEST_F(StatusServerTest, MetricsCountOperationsAndGauges) {
  Start();
  registry_.AddConnection(LoopbackAddress(2), "DEV1", 1, "2");
  // The quote in this ID appears escaped as \" in the metric label.
  registry_.AddConnection(LoopbackAddress(3), "DEV\"2", 1, "2");
  registry_.SetConnectionOutcome("DEV1", "order_save", "pos_error", "Table 99 not found");
  // Two failed outcomes in a row give DEV1 a consecutive-failure count of 2.
  registry_.SetConnectionOutcome("DEV1", "order_save", "refused", "no");
  // 30 ms falls above the 0.025 s bucket and within 0.05 s; the buckets are cumulative, so +Inf
  // counts it too.
  metrics_.RecordOperation("menu_push", OperationOutcome::kOk, std::chrono::milliseconds(30));
  metrics_.RecordOperation("order_save", OperationOutcome::kPosUnreachable,
                           std::chrono::milliseconds(1));
  metrics_.AddBytesPushed(1000);
  const std::string text = client_->Get("/metrics")->body;
  // Operation and outcome pairs that were never recorded still appear with 0.
  for (const char* line : {
           "dinerva_operations_total{operation=\"menu_push\",outcome=\"ok\"} 1\n",
           "dinerva_operations_total{operation=\"menu_push\",outcome=\"delivery_failed\"} 0\n",
           "dinerva_operations_total{operation=\"order_save\",outcome=\"pos_unreachable\"} 1\n",
           "dinerva_operations_total{operation=\"order_save\",outcome=\"ok\"} 0\n",
           "dinerva_operation_duration_seconds_bucket{operation=\"menu_push\",le=\"0.025\"} 0\n",
           "dinerva_operation_duration_seconds_bucket{operation=\"menu_push\",le=\"0.05\"} 1\n",
           "dinerva_operation_duration_seconds_bucket{operation=\"menu_push\",le=\"+Inf\"} 1\n",
           "dinerva_operation_duration_seconds_count{operation=\"menu_push\"} 1\n",
           "dinerva_tablet_consecutive_failures{device=\"DEV1\"} 2\n",
           "dinerva_tablet_consecutive_failures{device=\"DEV\\\"2\"} 0\n",
           "dinerva_tablet_bytes_pushed_total 1000\n",
           "dinerva_tablets_connected 2\n",
           "dinerva_reply_threads 3\n",
           "process_start_time_seconds ",
           "dinerva_build_info{version=\"",
       }) {
    // For start time and build info only the prefix is checked, because their values vary.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The old label is gone.
  EXPECT_EQ(text.find("code=\""), std::string::npos);
}

// With the dependency health, /readyz names every dependency that is down, with its error
// and since when; /metrics and /api/status list every configured one.
TEST_F(StatusServerTest, ReadinessNamesEveryDependencyThatIsDown) {
  // A real 1 MiB log in the test folder, with times from the fake clock.
  Log log(dir_ / "Serv.log", 1 << 20, clock_);
  DependencyHealth health(clock_, &log);
  health_ = &health;
  // A configured dependency with no report counts as up; card_server is never checked or reported.
  health.Configure("pos", "127.0.0.1:2233 (VELKSERV/ServAddr)");
  health.Configure("card_server", "127.0.0.1:2600 (Bonra/BonraServIP, BonraServPort)");
  bool bound = false;
  // The watched dependency runs this check at each probe, and bound false makes it down.
  health.Watch("tablet_port", "TCPPort 2525", [&bound] {
    return DependencyCheck{bound, "TCPPort 2525 (Service/TCPPort) is not listening", {}};
  });
  Start();
  state_.set_server_started();
  health.Report("pos", false, "127.0.0.1:2233 (VELKSERV/ServAddr): cannot connect");
  auto r = client_->Get("/readyz");
  EXPECT_EQ(r->status, 503);
  // Each down dependency gives one line with its error and the fake-clock time it went down: pos
  // comes before tablet_port.
  EXPECT_EQ(r->body,
            "pos: 127.0.0.1:2233 (VELKSERV/ServAddr): cannot connect (since 01.03.2026 "
            "12:00:00)\n"
            "tablet_port: TCPPort 2525 (Service/TCPPort) is not listening (since 01.03.2026 "
            "12:00:00)\n");
  const std::string metrics = client_->Get("/metrics")->body;
  EXPECT_NE(metrics.find("dinerva_dependency_up{dependency=\"pos\"} 0\n"), std::string::npos);
  EXPECT_NE(metrics.find("dinerva_dependency_up{dependency=\"card_server\"} 1\n"),
            std::string::npos);
  // Only configured or watched dependencies get a series.
  EXPECT_EQ(metrics.find("dependency=\"messages_db\""), std::string::npos);  // not configured
  const json doc = json::parse(client_->Get("/api/status")->body);
  ASSERT_EQ(doc["dependencies"].size(), 3u);
  EXPECT_EQ(doc["dependencies"][1]["name"], "card_server");
  // card_server has been neither reported nor checked.
  EXPECT_FALSE(doc["dependencies"][1]["checked"].get<bool>());
  bound = true;
  health.Report("pos", true);
  // The watched check and the new report are both up, so the server is ready again.
  EXPECT_EQ(client_->Get("/readyz")->status, 200);
  // The server holds a pointer to the local health object, so it is destroyed here, before health
  // goes out of scope.
  server_.reset();
  health_ = nullptr;
}

TEST_F(StatusServerTest, OffLoopbackWithoutTokenOrOnPortZeroThePageDoesNotStart) {
  StatusSources s{"c",         false, dir_, registry_, state_, metrics_, clock_,
                  Log::Null(), {},    {},   {},        {},     nullptr,  {}};
  StatusServerOptions o;
  // Listening on all interfaces needs a token, so with none Start refuses.
  o.address = "0.0.0.0";
  o.port = testing_util::FreePort();
  StatusServer open_to_all(o, s, {});
  EXPECT_FALSE(open_to_all.Start());
  o.address = "127.0.0.1";
  // Port 0 turns the page off: Start returns false instead of binding a port the system picks.
  o.port = 0;
  StatusServer off(o, s, {});
  EXPECT_FALSE(off.Start());
}

TEST(StatusServerHelpers, LoopbackAndConstantTimeComparison) {
  // Every 127.x.y.z address, localhost in any case, and ::1 count as loopback.
  for (const char* a : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1"}) {
    EXPECT_TRUE(IsLoopbackAddress(a)) << a;
  }
  // Names that only begin with localhost, the wildcard addresses and anything outside 127/8 do
  // not.
  for (const char* a : {"0.0.0.0", "10.0.0.1", "::", "128.0.0.1", "localhost.evil", ""}) {
    EXPECT_FALSE(IsLoopbackAddress(a)) << a;
  }
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // The zero byte counts, so lengths 3 and 4 make the strings unequal.
  EXPECT_FALSE(ConstantTimeEquals("abc", std::string_view("abc\0", 4)));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
}

}  // namespace
}  // namespace dinerva
