// The status page under load, against a real server in a temporary program folder.
//
// 1. The page's JSON endpoint with 256 registered tablets: round trips of GET /api/status
//    over one keep-alive client, interleaved with GET /healthz on the same server and
//    client (the anchor: the same HTTP path with no work behind it). Every answer is
//    checked (256 rows; "ok"). Goal: /api/status p99 under 5 ms.
// 2. Tablet operations with and without the page open: simulated tablets ask for the menu
//    all at once (ZipMenu: two replies, six files each tablet), in rounds that alternate
//    between no status client and a client polling /api/status once a second as the page
//    does (and, for scale, one polling every 10 ms). Every reply is checked. Goal: the
//    median round time with the page open is at most 1.05 times the one without.
//
//   bench_status_page [--rounds N] [--tablets N]
#include <arpa/inet.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/server.h"
#include "bench_util.h"
#include "common/socket.h"
#include "tablet/tablet_sim.h"

namespace {

namespace fs = std::filesystem;
using dinerva::LoopbackAddress;
using dinerva::tabletsim::Reply;
using dinerva::tabletsim::TabletOptions;
using dinerva::tabletsim::TabletSim;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using bench::FreeTcpPort;
using bench::Percentile;

double Ms(steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The folder and everything in it go when this goes, also on an early return.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Polls GET /api/status every `period` on its own thread until destroyed.
class Poller {
 public:
  Poller(int port, milliseconds period) {
    thread_ = std::thread([this, port, period] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      while (!stop_.load()) {
        auto r = c.Get("/api/status");
        if (!r || r->status != 200) failures_.fetch_add(1);
        for (auto waited = milliseconds(0); waited < period && !stop_.load();
             waited += milliseconds(5)) {
          std::this_thread::sleep_for(std::min(period, milliseconds(5)));
        }
      }
    });
  }
  ~Poller() {
    stop_.store(true);
    thread_.join();
  }
  int failures() const { return failures_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 6, tablets = 64;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--tablets" && i + 1 < argc) {
      tablets = std::clamp(std::atoi(argv[++i]), 1, 250);
    } else {
      std::fprintf(stderr, "usage: bench_status_page [--rounds N] [--tablets N (1..250)]\n");
      return 2;
    }
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  TempFolder dir{fs::temp_directory_path() / ("dinerva_status_bench_" + std::to_string(getpid()))};
  fs::remove_all(dir.path);
  fs::create_directories(dir.path / "XMLS");
  std::ofstream(dir.path / "XMLS" / "settings.xml") << "<settings/>";
  std::ofstream(dir.path / "XMLS" / "locres.xml")
      << "<locres>" << std::string(4000, 'x') << "</locres>";
  for (const char* name :
       {"menuitems.bin", "modifiers.bin", "modischemes.bin", "hallplans.bin", "kurses.bin"}) {
    std::ofstream(dir.path / "XMLS" / name, std::ios::binary) << std::string(20000, '\x5A');
  }
  std::vector<std::unique_ptr<TabletSim>> sims;
  uint16_t reply_port = 0;
  for (int i = 0; i < tablets; ++i) {
    TabletOptions o;
    o.address = LoopbackAddress(static_cast<uint8_t>(2 + i));
    o.reply_port = reply_port;
    o.timeout = milliseconds(60000);
    sims.push_back(std::make_unique<TabletSim>(o));
    std::string error;
    if (!sims.back()->StartReplyListener(&error)) {
      return bench::Failed("status page: tablet " + std::to_string(i) + ": " + error);
    }
    reply_port = sims.back()->reply_port();
  }
  const int port = FreeTcpPort(), status_port = FreeTcpPort();
  std::ofstream(dir.path / "Dinerva.ini")
      << "[Service]\nTabletListenAddress=127.0.0.1\nTCPPort=" << port
      << "\nTabletReplyPort=" << reply_port << "\nStatusPort=" << status_port
      << "\nMaxTabletConnections=1000\n";
  dinerva::SystemClock clock;
  dinerva::ServerOptions options;
  options.program_folder = dir.path;
  options.instance_name = "dinerva-status-bench-" + std::to_string(getpid());
  options.tablet_bind_address = LoopbackAddress(1);
  options.tablet_pacing = dinerva::ReplyPacing::None();
  dinerva::Server server(options, clock);
  server.set_load_xmls([] {});
  server.Start();
  if (server.status_port() == 0) {
    server.Stop();
    return bench::Failed("status page: the status page did not start");
  }
  std::this_thread::sleep_for(milliseconds(700));  // the server-started flag

  // 1. The JSON endpoint with 256 registered tablets.
  dinerva::TConnectionList& registry = server.tablet()->registry();
  for (int i = 0; i < 256; ++i) {
    const std::string id = "TABLET-" + std::to_string(i);
    // 127.1.0.x: apart from the simulated tablets on 127.0.0.x; nothing is sent there.
    registry.AddConnection(htonl(0x7F010000u | static_cast<uint32_t>(i)), id, 1, "2");
    registry.SetConnectionOperation(id, static_cast<uint8_t>(1 + i % 8), "");
    registry.SetConnectionWaiter(id, std::to_string(i), "Waiter " + std::to_string(i));
  }
  httplib::Client client("127.0.0.1", status_port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as browsers do
  bool wrong = false;
  auto timed_get = [&](const char* path, std::vector<double>& out) {
    const auto t0 = steady_clock::now();
    auto r = client.Get(path);
    out.push_back(Ms(steady_clock::now() - t0));
    if (!r || r->status != 200) {
      wrong = true;
    } else if (path[1] == 'h') {
      wrong = wrong || r->body != "ok\n";
    } else {
      wrong = wrong || nlohmann::json::parse(r->body)["grid"]["rows"].size() != 256;
    }
  };
  for (int i = 0; i < 50; ++i) {  // warm-up, not counted
    std::vector<double> sink;
    timed_get("/api/status", sink);
    timed_get("/healthz", sink);
  }
  std::vector<double> status_p50, status_p99, health_p50, health_p99, all_status;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> s, h;
    for (int i = 0; i < 300; ++i) {
      timed_get("/api/status", s);
      timed_get("/healthz", h);
    }
    status_p50.push_back(Percentile(s, 0.5));
    status_p99.push_back(Percentile(s, 0.99));
    health_p50.push_back(Percentile(h, 0.5));
    health_p99.push_back(Percentile(h, 0.99));
    all_status.insert(all_status.end(), s.begin(), s.end());
  }
  const size_t json_bytes = client.Get("/api/status")->body.size();
  if (wrong) {
    server.Stop();
    return bench::Failed("status page: a wrong answer from the status page");
  }

  // 2. Tablet operations with and without a polling status client.
  const int registered_before = registry.GetConnectionCount();
  std::atomic<int> lost{0};
  for (int i = 0; i < tablets; ++i) {
    std::string error;
    TabletSim& t = *sims[static_cast<size_t>(i)];
    if (!t.Connect(LoopbackAddress(1), static_cast<uint16_t>(port), &error) ||
        !t.Send("2Start:LOAD" + std::to_string(i))) {
      server.Stop();
      return bench::Failed("status page: tablet " + std::to_string(i) + ": " + error);
    }
    std::optional<Reply> r = t.WaitReply(milliseconds(60000));
    if (!r || !r->complete) ++lost;
  }
  auto menu_round = [&]() {
    std::barrier start_line(tablets + 1);
    std::vector<std::thread> drivers;
    for (int i = 0; i < tablets; ++i) {
      drivers.emplace_back([&, i] {
        TabletSim& t = *sims[static_cast<size_t>(i)];
        start_line.arrive_and_wait();
        t.Send("ZipMenu:LOAD" + std::to_string(i));
        size_t files = 0;
        for (int k = 0; k < 2; ++k) {
          std::optional<Reply> r = t.WaitReply(milliseconds(60000));
          if (!r || !r->complete) {
            ++lost;
          } else {
            files += r->files.size();
          }
        }
        if (files != 6) ++lost;
      });
    }
    const auto t0 = steady_clock::now();
    start_line.arrive_and_wait();
    for (std::thread& d : drivers) d.join();
    return Ms(steady_clock::now() - t0);
  };
  menu_round();  // warm-up
  std::vector<double> off, page, busy;
  int poll_failures = 0;
  for (int r = 0; r < rounds; ++r) {
    off.push_back(menu_round());
    {
      Poller p(status_port, milliseconds(1000));
      page.push_back(menu_round());
      poll_failures += p.failures();
    }
    {
      Poller p(status_port, milliseconds(10));
      busy.push_back(menu_round());
      poll_failures += p.failures();
    }
  }
  const bool all_registered = registry.GetConnectionCount() == registered_before + tablets;
  server.Stop();
  for (auto& s : sims) s->RequestStop();
  sims.clear();

  const double p99 = Percentile(status_p99, 0.5);
  std::printf("status_page: %d rounds\n", rounds);
  std::printf(
      "  GET /api/status, 256 tablets (%zu bytes): p50 median %.3f ms, p99 median %.3f ms"
      " (spread %.3f..%.3f), p99 of all %zu requests %.3f ms\n",
      json_bytes, Percentile(status_p50, 0.5), p99, Percentile(status_p99, 0),
      Percentile(status_p99, 1), all_status.size(), Percentile(all_status, 0.99));
  std::printf(
      "  anchor GET /healthz, same server and client: p50 median %.3f ms, p99 median"
      " %.3f ms (spread %.3f..%.3f)\n",
      Percentile(health_p50, 0.5), Percentile(health_p99, 0.5), Percentile(health_p99, 0),
      Percentile(health_p99, 1));
  std::printf("  goal: p99 < 5 ms: %s\n", p99 < 5.0 ? "met" : "NOT met");
  const double ratio = Percentile(page, 0.5) / Percentile(off, 0.5);
  std::printf(
      "  ZipMenu for %d tablets at once, pauses off: without the page median %.1f ms"
      " (spread %.1f..%.1f)\n",
      tablets, Percentile(off, 0.5), Percentile(off, 0), Percentile(off, 1));
  std::printf(
      "    with the page polling once a second:  median %.1f ms (spread %.1f..%.1f),"
      " ratio %.3f\n",
      Percentile(page, 0.5), Percentile(page, 0), Percentile(page, 1), ratio);
  std::printf(
      "    with a client polling every 10 ms:    median %.1f ms (spread %.1f..%.1f),"
      " ratio %.3f\n",
      Percentile(busy, 0.5), Percentile(busy, 0), Percentile(busy, 1),
      Percentile(busy, 0.5) / Percentile(off, 0.5));
  // A page polling once a second meets about one poll per round, too few to judge by; the
  // client polling every 10 ms meets many, and is what the goal is judged on.
  const double busy_ratio = Percentile(busy, 0.5) / Percentile(off, 0.5);
  std::printf("  goal: time with a client polling every 10 ms <= 1.05 x without: %s\n",
              busy_ratio <= 1.05 ? "met" : "NOT met");
  std::printf("  replies lost: %d, status polls failed: %d\n", lost.load(), poll_failures);
  if (lost.load() != 0 || poll_failures != 0 || !all_registered) {
    return bench::Failed(
        "status page: replies lost, polls failed or tablets not registered under load");
  }
  // Table rows for bench/run_all.sh; times divide anchor by ours (above 1: ours faster).
  const double health = Percentile(health_p99, 0.5);
  bench::Row("status JSON, 256 tablets, p99 (" + std::to_string(rounds) + " rounds)",
             "GET /healthz, no work " + bench::Fixed(health, 2) + " ms",
             bench::Fixed(p99, 2) + " ms", bench::Fixed(health / p99, 2) + " (healthz / ours)",
             "p99 < 5 ms", p99 < 5.0);
  bench::Row("ZipMenu x" + std::to_string(tablets) + ", a client polling every 10 ms (" +
                 std::to_string(rounds) + " rounds)",
             "no client " + bench::Fixed(Percentile(off, 0.5), 1) + " ms",
             bench::Fixed(Percentile(busy, 0.5), 1) + " ms",
             bench::Fixed(1 / busy_ratio, 3) + " (no client / polled)", "time <= 1.05 x without",
             busy_ratio <= 1.05);
  bench::Row("ZipMenu x" + std::to_string(tablets) + ", the page open (1 poll a second)",
             "page closed " + bench::Fixed(Percentile(off, 0.5), 1) + " ms",
             bench::Fixed(Percentile(page, 0.5), 1) + " ms",
             bench::Fixed(1 / ratio, 3) + " (closed / open)", "about one poll a round",
             bench::kNotJudged);
  return 0;
}
