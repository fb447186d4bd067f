#include "tablet/command_listener.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <thread>

#include "tablet/commands.h"
#include "tablet_test_util.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;

// A listener whose operations only record that they started.
struct ListenerTest : ::testing::Test {
  // First, so that it is removed after every member that uses it.
  testing_util::TabletFolder temp;
  const std::filesystem::path root = temp.path();

  void SetUp() override {
    folders = std::make_unique<WorkingFolders>(root, Log::Null(), clock);
    channel = std::make_unique<ReplyChannel>(ReplyOptions{}, Log::Null(), state, *folders, stop);
    dispatcher = std::make_unique<OperationDispatcher>(
        DispatchDeps{Log::Null(), state, registry, *folders, *channel, stop, nullptr, 7});
    for (int code = 0; code < 30; ++code) {
      dispatcher->Register(code, [this](OperationRun& run) {
        std::lock_guard lock(mu);
        started.push_back(run.op());
      });
    }
  }
  void TearDown() override {
    stop.Stop();
    if (listener) listener->Join();
    dispatcher->Join();
  }
  void Listen(int max_connections, milliseconds idle_timeout = milliseconds(300000)) {
    ListenerOptions o;
    o.bind_address = LoopbackAddress(1);
    o.port = 0;
    o.max_connections = max_connections;
    o.idle_timeout = idle_timeout;
    listener = std::make_unique<CommandListener>(
        o, ListenerHooks{[this] { ++refreshes; }, [] { return false; }}, Log::Null(), clock, state,
        registry, *dispatcher, stop);
    ASSERT_TRUE(listener->Start());
  }
  // The codes started so far, once `n` have started (or after 10 s).
  std::vector<int> Codes(size_t n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu);
        if (started.size() >= n) break;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    dispatcher->Join();
    std::lock_guard lock(mu);
    std::vector<int> codes;
    for (const Operation& op : started) codes.push_back(op.code);
    started.clear();
    return codes;
  }
  Socket ConnectCommand() {
    int err = 0;
    return TcpConnect(LoopbackAddress(1), listener->port(), milliseconds(5000), &err);
  }

  FakeClock clock{DateTime{2026, 3, 1, 12, 0, 0, 0}};
  std::unique_ptr<WorkingFolders> folders;
  ServerState state;
  StopSignal stop;
  TConnectionList registry{Log::Null(), clock};
  std::unique_ptr<ReplyChannel> channel;
  std::unique_ptr<OperationDispatcher> dispatcher;
  std::unique_ptr<CommandListener> listener;
  std::atomic<int> refreshes{0};
  std::mutex mu;
  std::vector<Operation> started;  // guarded by mu
};

TEST_F(ListenerTest, AnnouncementRegistersAndPushesSettingsOncePerTenSeconds) {
  const uint32_t ip = LoopbackAddress(7);
  ListenerOptions o;
  listener =
      std::make_unique<CommandListener>(o, ListenerHooks{[this] { ++refreshes; }, nullptr},
                                        Log::Null(), clock, state, registry, *dispatcher, stop);
  listener->HandleReceived(ip, "2Start:DEV1");
  EXPECT_EQ(Codes(1), std::vector<int>{kOpStart});
  ASSERT_EQ(registry.GetConnectionCount(), 1);
  EXPECT_EQ(registry.Entries()[0].AppVersion, "2");
  EXPECT_EQ(registry.Entries()[0].DevType, 1);
  EXPECT_EQ(state.client_version(), "2");

  clock.Set({2026, 3, 1, 12, 0, 9, 0});
  listener->HandleReceived(ip, "3Start:DEV1");  // a repeat: nothing starts
  EXPECT_EQ(Codes(0), std::vector<int>{});
  EXPECT_EQ(state.client_version(), "3");  // set even for a repeat
  EXPECT_EQ(registry.GetConnectionCount(), 1);

  clock.Set({2026, 3, 1, 12, 0, 11, 0});
  listener->HandleReceived(ip, "2Start:DEV1");
  EXPECT_EQ(Codes(1), std::vector<int>{kOpStart});
  EXPECT_EQ(refreshes.load(), 3);  // the reference refresh runs on every announcement

  listener->HandleReceived(LoopbackAddress(8), "Start:");  // empty identifier and version
  EXPECT_EQ(Codes(1), std::vector<int>{kOpStart});
  EXPECT_TRUE(registry.TestConnectionExistsByDeviceID(""));
}

// The repeat rule counts whole seconds: an exact 11 s after the first announcement pushes
// the settings again at every start time, and 10 s never does.
TEST_F(ListenerTest, RepeatRuleCountsWholeSeconds) {
  listener = std::make_unique<CommandListener>(ListenerOptions{}, ListenerHooks{}, Log::Null(),
                                               clock, state, registry, *dispatcher, stop);
  uint8_t host = 10;
  for (int hour : {1, 10, 17, 22}) {
    for (int minute : {0, 37}) {
      for (int ms : {0, 1, 7, 123, 333, 500, 667, 999}) {
        const uint32_t ip = LoopbackAddress(host++);
        const std::string start = "2Start:T" + std::to_string(ip);
        const DateTime t0{2026, 3, 1, hour, minute, 20, ms};
        clock.Set(t0);
        listener->HandleReceived(ip, start);
        ASSERT_EQ(Codes(1), std::vector<int>{kOpStart});
        DateTime later = t0;
        later.second += 10;
        clock.Set(later);
        listener->HandleReceived(ip, start);
        EXPECT_EQ(Codes(0), std::vector<int>{}) << hour << ":" << minute << " +" << ms;
        later.second += 1;
        clock.Set(later);
        listener->HandleReceived(ip, start);
        EXPECT_EQ(Codes(1), std::vector<int>{kOpStart}) << hour << ":" << minute << " +" << ms;
      }
    }
  }
}

TEST_F(ListenerTest, GreetingThenCommandsOverTheSocket) {
  Listen(8);
  Socket s = ConnectCommand();
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(testing_util::ReadN(s, 10), std::string("Connected\0", 10));

  ASSERT_EQ(SendAll(s, "Login:DEV1;1234", milliseconds(2000)), IoStatus::kOk);
  EXPECT_EQ(Codes(1), std::vector<int>{kOpLogin});
  // The largest receive, then binary garbage: each an unknown command; the reader lives on.
  std::string big(kMaxCommandSize, 'A');
  ASSERT_EQ(SendAll(s, big, milliseconds(2000)), IoStatus::kOk);
  EXPECT_EQ(Codes(1), std::vector<int>{kOpUnknow});
  std::string garbage;
  for (int i = 0; i < 256; ++i) garbage.push_back(static_cast<char>(255 - i));
  ASSERT_EQ(SendAll(s, garbage, milliseconds(2000)), IoStatus::kOk);
  EXPECT_EQ(Codes(1), std::vector<int>{kOpUnknow});
  ASSERT_EQ(SendAll(s, "Hello", milliseconds(2000)), IoStatus::kOk);
  EXPECT_EQ(Codes(1), std::vector<int>{kOpUnknow});
}

TEST_F(ListenerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  Listen(1);
  Socket first = ConnectCommand();
  ASSERT_EQ(testing_util::ReadN(first, 10).size(), 10u);
  Socket second = ConnectCommand();
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(testing_util::ReadN(second, 10), "");  // closed without a greeting
  first.Close();
  // Once the first reader has ended, a new connection is served again.
  std::string greeting;
  for (int i = 0; i < 40 && greeting.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    Socket again = ConnectCommand();
    greeting = testing_util::ReadN(again, 10);
  }
  EXPECT_EQ(greeting, std::string("Connected\0", 10));
}

// Threads of this process.
size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Open connections between commands hold no thread; each command is still served, and a
// connection silent for the idle time is closed.
TEST_F(ListenerTest, IdleConnectionsHoldNoThreadAndAreClosedAfterTheIdleTime) {
  constexpr int kConnections = 8;
  Listen(kConnections, milliseconds(1500));
  const size_t threads = ThreadCount();
  std::vector<Socket> tablets;
  for (int i = 0; i < kConnections; ++i) {
    tablets.push_back(ConnectCommand());
    ASSERT_EQ(testing_util::ReadN(tablets.back(), 10), std::string("Connected\0", 10));
  }
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(listener->readers(), 0u);

  for (const Socket& t : tablets) {
    ASSERT_EQ(SendAll(t, "Login:DEV1;1234", milliseconds(2000)), IoStatus::kOk);
  }
  EXPECT_EQ(Codes(kConnections), std::vector<int>(kConnections, kOpLogin));
  for (const Socket& t : tablets) {
    char c;
    size_t got = 0;
    EXPECT_EQ(RecvSome(t, &c, 1, milliseconds(10000), &got), IoStatus::kClosed);
  }
}

// The reader that received a command runs its reply itself, after handing the connection
// back: while one reply of a tablet is still running, its next command is served and
// answered, and both count as running operations.
TEST_F(ListenerTest, ARunningReplyDoesNotHoldUpTheNextCommandOfItsConnection) {
  std::condition_variable released_cv;
  bool released = false;  // guarded by mu
  dispatcher->Register(kOpLogin, [&](OperationRun& run) {
    std::unique_lock lock(mu);
    started.push_back(run.op());
    released_cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
  });
  auto started_count = [&](size_t n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu);
        if (started.size() >= n) return true;
      }
      std::this_thread::sleep_for(milliseconds(25));
    }
    return false;
  };
  Listen(8);
  Socket s = ConnectCommand();
  ASSERT_EQ(testing_util::ReadN(s, 10).size(), 10u);
  ASSERT_EQ(SendAll(s, "Login:DEV1;1234", milliseconds(2000)), IoStatus::kOk);
  ASSERT_TRUE(started_count(1));
  ASSERT_EQ(SendAll(s, "Login:DEV1;5678", milliseconds(2000)), IoStatus::kOk);
  EXPECT_TRUE(started_count(2));
  EXPECT_EQ(dispatcher->running(), 2u);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  released_cv.notify_all();
  for (int i = 0; i < 200 && dispatcher->running() > 0; ++i) {
    std::this_thread::sleep_for(milliseconds(25));
  }
  EXPECT_EQ(dispatcher->running(), 0u);
  std::lock_guard lock(mu);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[0].data, started[1].data);
}

TEST_F(ListenerTest, StopEndsIdleReaders) {
  Listen(8);
  Socket idle = ConnectCommand();
  ASSERT_EQ(testing_util::ReadN(idle, 10).size(), 10u);
  stop.Stop();
  listener->Join();  // returns although the tablet keeps its connection open
  EXPECT_EQ(listener->readers(), 0u);
}

}  // namespace
}  // namespace dinerva
