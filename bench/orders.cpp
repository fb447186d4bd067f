// Load driver for the order operations: N simulated tablets (127.0.0.2, ...) at once
// against a server in a temporary program folder, with the POS simulator serving the
// sample restaurant on loopback in this process. Each tablet announces itself, logs in,
// opens a table (and receives the order's prices on a second connection) and saves M
// orders of 10 dishes into it. Every answer is checked; the run fails on any lost or wrong
// reply.
//
// Figure: the server's own time per operation, from sending the command to the first frame
// of its answer, measured with the pauses the operations prescribe before that frame (order
// creation 200 ms + 100 ms, saving 100 ms) turned off in the server, so that no fixed
// figure is subtracted and an oversleep cannot hide. It includes the POS simulator's work,
// which shares the cores.
// Anchor, in the same run and state: the same SaveOrder documents sent straight to the POS
// simulator through the transport alone (as many at once as there are tablets) — the
// exchange every saving contains; the difference is what the server adds around it.
// Several rounds; each figure is the median of the rounds' values with their spread.
//
//   bench_orders [--tablets N] [--orders M] [--rounds R] [--paced]
//
// --paced keeps the reply channel's pacing pauses (they fall after the first frame and
// only slow the run down). Goal: 0 lost, 0 wrong, p99 of the server's own time < 5 ms.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/server.h"
#include "bench_util.h"
#include "common/socket.h"
#include "possim/pos_simulator.h"
#include "possim/restaurant.h"
#include "tablet/tablet_sim.h"
#include "velk7/crypt.h"
#include "velk7/stream.h"
#include "velk7/transport.h"

namespace {

namespace fs = std::filesystem;
using dinerva::LoopbackAddress;
using dinerva::tabletsim::Reply;
using dinerva::tabletsim::TabletOptions;
using dinerva::tabletsim::TabletSim;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kPassword[] = "bench";

using bench::FreeTcpPort;
using bench::Percentile;

double Ms(steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Median and spread (min..max) of one figure over the rounds.
struct Figure {
  std::vector<double> rounds;
  std::string Text() const {
    char buf[96];
    std::vector<double> v = rounds;
    std::sort(v.begin(), v.end());
    std::snprintf(buf, sizeof buf, "%.2f ms (%.2f..%.2f)", Percentile(v, 0.5),
                  v.empty() ? 0 : v.front(), v.empty() ? 0 : v.back());
    return buf;
  }
};

// The one-minute load average (the cores are shared; figures depend on it).
double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

int ThreadCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The ";"-separated fields of an "OK:" answer.
std::vector<std::string> OkFields(const std::string& answer) {
  std::vector<std::string> out;
  if (answer.rfind("OK:", 0) != 0) return out;
  std::string rest = answer.substr(3);
  size_t start = 0;
  while (true) {
    const size_t semi = rest.find(';', start);
    out.push_back(rest.substr(start, semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

struct RoundResult {
  std::vector<double> login_ms, create_ms, save_ms, anchor_ms;
  int lost = 0, wrong = 0, saved = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int tablets = 50, orders = 20, rounds = 3;
  bool paced = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tablets" && i + 1 < argc) {
      tablets = std::clamp(std::atoi(argv[++i]), 1, 200);
    } else if (a == "--orders" && i + 1 < argc) {
      orders = std::clamp(std::atoi(argv[++i]), 1, 1000);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::clamp(std::atoi(argv[++i]), 1, 20);
    } else if (a == "--paced") {
      paced = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_orders [--tablets N] [--orders M] [--rounds R] [--paced]\n");
      return 2;
    }
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  const bench::TempDir folder("dinerva_bench_orders");
  const fs::path dir = folder.path();
  fs::create_directories(dir / "XMLS");
  const fs::path data = fs::path(DINERVA_SOURCE_DIR) / "demo" / "restaurant";
  std::ofstream(dir / "XMLS" / "settings.xml") << "<settings/>";
  fs::copy_file(data / "personal.xml", dir / "XMLS" / "personal.xml");

  std::string error;
  std::unique_ptr<dinerva::Restaurant> restaurant = dinerva::Restaurant::Load(data, &error);
  if (!restaurant) return bench::Failed("orders: " + error);
  dinerva::SimOptions sim_options;
  sim_options.password = kPassword;
  dinerva::PosSimulator sim(
      sim_options, [&](const std::string& request) { return restaurant->Answer(request); });
  if (!sim.Start(&error)) return bench::Failed("orders: " + error);

  std::vector<std::unique_ptr<TabletSim>> sims;
  uint16_t reply_port = 0;
  for (int i = 0; i < tablets; ++i) {
    TabletOptions o;
    o.address = LoopbackAddress(static_cast<uint8_t>(2 + i));
    o.reply_port = reply_port;
    o.timeout = milliseconds(60000);
    sims.push_back(std::make_unique<TabletSim>(o));
    if (!sims.back()->StartReplyListener(&error)) {
      return bench::Failed("orders: tablet " + std::to_string(i) + ": " + error);
    }
    reply_port = sims.back()->reply_port();
  }
  const int port = FreeTcpPort();
  std::ofstream(dir / "Dinerva.ini")
      << "[Service]\nTabletListenAddress=127.0.0.1\nTCPPort=" << port
      << "\nTabletReplyPort=" << reply_port
      << "\nMaxTabletConnections=1000\n[VELKSERV]\nServAddr=" << sim.address()
      << "\nServPWD=" << kPassword << "\nStationCode=1\n";

  dinerva::SystemClock clock;
  dinerva::ServerOptions options;
  options.program_folder = dir;
  options.instance_name = "dinerva-bench-orders-" + std::to_string(getpid());
  options.tablet_bind_address = LoopbackAddress(1);
  if (!paced) options.tablet_pacing = dinerva::ReplyPacing::None();
  options.tablet_pacing.operation_pauses = false;
  dinerva::Server server(options, clock);
  // The employee list is in place; the announcement's reference refresh would only add
  // the menu download to the first tablet's wait.
  server.set_load_xmls([] {});
  server.Start();
  std::this_thread::sleep_for(milliseconds(700));  // the server-started flag

  std::atomic<bool> sampling{true};
  std::atomic<int> peak_threads{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak_threads = std::max(peak_threads.load(), ThreadCount());
      std::this_thread::sleep_for(milliseconds(20));
    }
  });

  // The anchor's clients, one per tablet, kept across rounds as the server keeps its
  // connections.
  std::vector<std::unique_ptr<dinerva::Velk7Transport>> direct_clients;
  for (int i = 0; i < tablets; ++i) {
    direct_clients.push_back(std::make_unique<dinerva::Velk7Transport>());
  }

  rusage ru0{};
  getrusage(RUSAGE_SELF, &ru0);
  const auto wall0 = steady_clock::now();
  std::vector<RoundResult> results;
  std::vector<std::string> all_sessions;
  for (int round = 0; round < rounds; ++round) {
    RoundResult res;
    std::mutex mu;
    sim.ClearRequests();
    std::barrier start_line(tablets);
    std::vector<std::thread> drivers;
    for (int i = 0; i < tablets; ++i) {
      drivers.emplace_back([&, i] {
        TabletSim& t = *sims[static_cast<size_t>(i)];
        const std::string id = "BENCH" + std::to_string(i);
        std::string error;
        const bool connected =
            round > 0 || t.Connect(LoopbackAddress(1), static_cast<uint16_t>(port), &error);
        start_line.arrive_and_wait();
        int lost = 0, wrong = 0;
        std::vector<double> login, create, save;
        std::vector<std::string> sessions;
        auto ask = [&](const std::string& command, double* ms) -> std::optional<Reply> {
          const auto sent = steady_clock::now();
          if (!t.Send(command)) return std::nullopt;
          std::optional<Reply> r = t.WaitReply(milliseconds(60000));
          if (!r || !r->complete) return std::nullopt;
          *ms = Ms(r->first_frame - sent);
          return r;
        };
        [&] {
          if (!connected) {
            lost += 3 + orders;
            return;
          }
          double ms = 0;
          if (round == 0) {
            if (!ask("2Start:" + id, &ms)) ++lost;
          }
          std::optional<Reply> r = ask("Login:" + id + ";1111", &ms);
          if (!r) {
            ++lost;
          } else if (r->text != "OK:1111;9001;Анна Смирнова;Старший официант;anna.jpg;") {
            ++wrong;
          } else {
            login.push_back(ms);
          }
          r = ask("MakeOrder:" + id + ";3;9001;4", &ms);
          if (!r) {
            lost += 2 + orders;
            return;
          }
          const std::vector<std::string> f = OkFields(r->text);
          if (r->header != "OrderCreated" || f.size() != 3 || f[2] != "Стол 3") {
            wrong += 2 + orders;
            return;
          }
          create.push_back(ms);
          std::optional<Reply> prices = t.WaitReply(milliseconds(60000));
          if (!prices || !prices->complete) {
            ++lost;
          } else if (prices->header != "prices" || prices->files.size() != 1 ||
                     prices->files[0].name != "prices" + f[0] + f[1] + ".bin" ||
                     prices->files[0].bytes.empty() || prices->files[0].bytes.size() % 9 != 0) {
            ++wrong;
          }
          for (int n = 0; n < orders; ++n) {
            std::string line =
                "SaveOrder:" + id + ";" + f[0] + ";" + f[1] + ";" + std::to_string(n + 1) + ";K:1";
            for (int d = 0; d < 10; ++d) line += ";D:" + std::to_string(1001 + d % 5) + ",1";
            line += ";9001;";
            r = ask(line, &ms);
            if (!r) {
              ++lost;
              continue;
            }
            if (r->header != "SaveOrder" || r->text.rfind("OK:", 0) != 0 || r->text.size() < 4) {
              ++wrong;
              continue;
            }
            save.push_back(ms);
            sessions.push_back(r->text.substr(3));
          }
        }();
        std::lock_guard lock(mu);
        res.lost += lost;
        res.wrong += wrong;
        res.saved += static_cast<int>(save.size());
        res.login_ms.insert(res.login_ms.end(), login.begin(), login.end());
        res.create_ms.insert(res.create_ms.end(), create.begin(), create.end());
        res.save_ms.insert(res.save_ms.end(), save.begin(), save.end());
        all_sessions.insert(all_sessions.end(), sessions.begin(), sessions.end());
      });
    }
    for (std::thread& d : drivers) d.join();

    // What reached the POS: every saving once, each with its ten dishes.
    std::vector<std::string> documents;
    for (const dinerva::SimRequest& r : sim.Requests()) {
      if (dinerva::PosSimulator::CommandOf(r.text) != "SaveOrder") continue;
      size_t dishes = 0;
      for (size_t p = r.text.find("<Dish "); p != std::string::npos;
           p = r.text.find("<Dish ", p + 1)) {
        ++dishes;
      }
      if (dishes != 10) ++res.wrong;
      documents.push_back(r.text);
    }
    if (static_cast<int>(documents.size()) != res.saved) res.wrong += 1;

    // The anchor: the same documents straight to the POS, as many at once as tablets.
    std::vector<std::thread> direct;
    std::atomic<size_t> next{0};
    for (int i = 0; i < tablets; ++i) {
      direct.emplace_back([&, i] {
        dinerva::Velk7Transport& transport = *direct_clients[static_cast<size_t>(i)];
        std::vector<double> mine;
        for (size_t k = next++; k < documents.size(); k = next++) {
          // The exchange of every order operation: flags 0x42, ChainEncode for the request,
          // ChainDecode for the reply.
          const auto t0 = steady_clock::now();
          transport.SetTransportKey(kPassword);
          dinerva::tHeapMemStream reply;
          uint32_t number = 0;
          std::string error;
          const bool ok =
              transport.ExchangeRequest(dinerva::kDefaultFlags & ~dinerva::kSingleCodecFlag, 1,
                                        sim.address(), "", documents[k], number, reply, &error,
                                        65536, dinerva::ChainEncode, dinerva::ChainDecode);
          const double ms = Ms(steady_clock::now() - t0);
          if (!ok || reply.view().find("sessionID=") == std::string_view::npos) {
            std::lock_guard lock(mu);
            ++res.wrong;
            continue;
          }
          mine.push_back(ms);
        }
        std::lock_guard lock(mu);
        res.anchor_ms.insert(res.anchor_ms.end(), mine.begin(), mine.end());
      });
    }
    for (std::thread& d : direct) d.join();
    results.push_back(std::move(res));
  }
  const double wall_s = std::chrono::duration<double>(steady_clock::now() - wall0).count();
  sampling = false;
  sampler.join();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) +
           static_cast<double>(b.tv_usec - a.tv_usec) / 1e6;
  };
  const double cpu_s = secs(ru0.ru_utime, ru.ru_utime) + secs(ru0.ru_stime, ru.ru_stime);
  server.Stop();
  direct_clients.clear();
  for (auto& s : sims) s->RequestStop();
  sims.clear();
  sim.Stop();

  int lost = 0, wrong = 0, saved = 0;
  Figure login50, login99, create50, create99, save50, save99, anchor50, anchor99, over99;
  for (const RoundResult& r : results) {
    lost += r.lost;
    wrong += r.wrong;
    saved += r.saved;
    login50.rounds.push_back(Percentile(r.login_ms, 0.5));
    login99.rounds.push_back(Percentile(r.login_ms, 0.99));
    create50.rounds.push_back(Percentile(r.create_ms, 0.5));
    create99.rounds.push_back(Percentile(r.create_ms, 0.99));
    save50.rounds.push_back(Percentile(r.save_ms, 0.5));
    save99.rounds.push_back(Percentile(r.save_ms, 0.99));
    anchor50.rounds.push_back(Percentile(r.anchor_ms, 0.5));
    anchor99.rounds.push_back(Percentile(r.anchor_ms, 0.99));
    std::vector<double> all = r.login_ms;
    all.insert(all.end(), r.create_ms.begin(), r.create_ms.end());
    all.insert(all.end(), r.save_ms.begin(), r.save_ms.end());
    over99.rounds.push_back(Percentile(all, 0.99));
  }
  std::sort(all_sessions.begin(), all_sessions.end());
  const bool unique_sessions =
      std::adjacent_find(all_sessions.begin(), all_sessions.end()) == all_sessions.end();
  if (!unique_sessions) ++wrong;
  const int expected = tablets * orders * rounds;
  std::printf(
      "bench_orders: %d tablets x (login, open a table, %d orders of 10 dishes), %d rounds, "
      "reply pacing %s\n",
      tablets, orders, rounds, paced ? "on" : "off");
  std::printf("  orders saved:        %d of %d; lost %d, wrong %d   (goal: 0 lost, 0 wrong)\n",
              saved, expected, lost, wrong);
  std::printf(
      "  server's own time per operation, the prescribed pauses turned off in the server; "
      "median of rounds (min..max):\n");
  std::printf("    Login      median %s  p99 %s\n", login50.Text().c_str(), login99.Text().c_str());
  std::printf("    MakeOrder  median %s  p99 %s   (4 POS exchanges)\n", create50.Text().c_str(),
              create99.Text().c_str());
  std::printf("    SaveOrder  median %s  p99 %s\n", save50.Text().c_str(), save99.Text().c_str());
  std::printf("    anchor: the SaveOrder document straight to the POS: median %s  p99 %s\n",
              anchor50.Text().c_str(), anchor99.Text().c_str());
  std::printf("    all operations p99 %s   (goal: < 5 ms)\n", over99.Text().c_str());
  std::printf(
      "  process (server, POS simulator and tablets): peak RSS %ld MiB, peak threads %d, "
      "wall %.1f s\n",
      ru.ru_maxrss / 1024, peak_threads.load(), wall_s);
  std::printf(
      "  CPU of the whole process: %.2f s, %.2f ms per saved order (with the anchor's "
      "exchanges; load average at the end %.1f)\n",
      cpu_s, saved > 0 ? cpu_s * 1000 / saved : 0.0, LoadAverage());
  if (lost != 0 || wrong != 0 || saved != expected) {
    return bench::Failed("orders: " + std::to_string(saved) + " of " + std::to_string(expected) +
                         " orders saved, " + std::to_string(lost) + " replies lost, " +
                         std::to_string(wrong) + " wrong");
  }
  // The row of bench/run_all.sh: the ratio divides the anchor's time (the saving's exchange
  // alone) by the server's whole saving (above 1 would mean ours is faster).
  auto median = [](const Figure& f) { return Percentile(f.rounds, 0.5); };
  const double p99 = median(over99);
  bench::Row("orders: " + std::to_string(tablets) + " tablets x " + std::to_string(orders) +
                 " savings (" + std::to_string(rounds) + " rounds), own time p99",
             "SaveOrder exchange alone p99 " + bench::Fixed(median(anchor99), 2) + " ms",
             "SaveOrder p99 " + bench::Fixed(median(save99), 2) + " ms, all operations p99 " +
                 bench::Fixed(p99, 2) + " ms",
             bench::Fixed(median(anchor99) / median(save99), 2) + " (exchange / saving)",
             "all p99 < 5 ms, 0 lost", p99 < 5.0);
  return 0;
}
