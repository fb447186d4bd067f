// Load driver for the tablet side: N simulated tablets on 127.0.0.2, 127.0.0.3, ... start
// at once against a server in a temporary program folder; each announces itself (and
// receives the settings file), then asks for the menu (the menu files and the language
// file arrive on two reply connections). Prints the tablets served, the replies lost and
// the time from sending a command to the first frame of its reply, which comes before any
// of the pacing pauses of a reply: as the simulator's thread read it, and as the kernel
// time-stamped its arrival at the tablet's socket (which leaves out the scheduling of the
// simulator's own threads, which share the cores with the server here). Also the CPU time
// the run took. The reference refresh hook of the announcement is a no-op here (there is
// no POS), so the figures are those of the tablet side alone.
//
//   bench_tablet_load [--tablets N] [--no-pauses]
//
// Anchor: 200 tablets at once, no reply lost, first frame p99 under 50 ms on 2 cores.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/server.h"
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

int FreeTcpPort() {
  int err = 0;
  const char* step = "";
  dinerva::Socket s = dinerva::TcpListen(LoopbackAddress(1), 0, 1, &err, &step);
  return s.valid() ? dinerva::LocalPort(s) : 0;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int tablets = 200;
  bool pauses = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tablets" && i + 1 < argc) {
      tablets = std::max(1, std::min(250, std::atoi(argv[++i])));
    } else if (a == "--no-pauses") {
      pauses = false;
    } else {
      std::fprintf(stderr, "usage: bench_tablet_load [--tablets N (1..250)] [--no-pauses]\n");
      return 2;
    }
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  const fs::path dir =
      fs::temp_directory_path() / ("dinerva_tablet_load_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "XMLS");
  std::ofstream(dir / "XMLS" / "settings.xml") << "<settings><ui lang=\"rus\"/></settings>";
  std::ofstream(dir / "XMLS" / "locres.xml") << "<locres>" << std::string(4000, 'x') << "</locres>";
  const char* menu_files[] = {"menuitems.bin", "modifiers.bin", "modischemes.bin", "hallplans.bin",
                              "kurses.bin"};
  for (const char* name : menu_files) {
    std::ofstream(dir / "XMLS" / name, std::ios::binary) << std::string(20000, '\x5A');
  }

  // Every tablet listens on the same reply port at its own address.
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
      std::fprintf(stderr, "tablet %d: %s\n", i, error.c_str());
      fs::remove_all(dir);
      return 1;
    }
    reply_port = sims.back()->reply_port();
  }
  const int port = FreeTcpPort();
  std::ofstream(dir / "Dinerva.ini")
      << "[Service]\nTCPPort=" << port << "\nTabletReplyPort=" << reply_port
      << "\nMaxTabletConnections=1000\n";

  dinerva::SystemClock clock;
  dinerva::ServerOptions options;
  options.program_folder = dir;
  options.instance_name = "dinerva-tablet-load-" + std::to_string(getpid());
  options.tablet_bind_address = LoopbackAddress(1);
  if (!pauses) options.tablet_pacing = dinerva::ReplyPacing::None();
  dinerva::Server server(options, clock);
  // The reference refresh of each announcement is switched off: this server has no POS to
  // download from, and the driver measures the tablet side only.
  server.set_load_xmls([] {});
  server.Start();
  std::this_thread::sleep_for(milliseconds(700));  // the server-started flag

  std::mutex mu;
  std::vector<double> first_frame_ms;                // guarded by mu
  std::vector<double> connect_back_ms;               // guarded by mu
  std::vector<double> arrived_ms, start_ms, zip_ms;  // guarded by mu
  std::atomic<int> served{0}, lost{0};
  std::atomic<int64_t> driver_cpu_ns{0};
  rusage ru0{};
  getrusage(RUSAGE_SELF, &ru0);
  std::barrier start_line(tablets);
  const auto t0 = steady_clock::now();
  std::vector<std::thread> drivers;
  for (int i = 0; i < tablets; ++i) {
    drivers.emplace_back([&, i] {
      TabletSim& t = *sims[static_cast<size_t>(i)];
      std::string error;
      const bool connected = t.Connect(LoopbackAddress(1), static_cast<uint16_t>(port), &error);
      start_line.arrive_and_wait();
      if (!connected) {
        lost += 3;
        return;
      }
      const std::string id = "LOAD" + std::to_string(i);
      bool all = true;
      auto run = [&](const std::string& command, int replies, size_t files) {
        const auto sent = steady_clock::now();
        const auto sent_wall = std::chrono::system_clock::now();
        t.Send(command);
        size_t got_files = 0;
        for (int r = 0; r < replies; ++r) {
          std::optional<Reply> reply = t.WaitReply(milliseconds(60000));
          if (!reply || !reply->complete) {
            ++lost;
            all = false;
            continue;
          }
          got_files += reply->files.size();
          std::lock_guard lock(mu);
          first_frame_ms.push_back(
              std::chrono::duration<double, std::milli>(reply->first_frame - sent).count());
          if (reply->first_frame_arrived.time_since_epoch().count() != 0) {
            arrived_ms.push_back(
                std::chrono::duration<double, std::milli>(reply->first_frame_arrived - sent_wall)
                    .count());
          }
          (command == "2Start:" + id ? start_ms : zip_ms)
              .push_back(
                  std::chrono::duration<double, std::milli>(reply->first_frame - sent).count());
          connect_back_ms.push_back(
              std::chrono::duration<double, std::milli>(reply->connected - sent).count());
        }
        if (got_files != files) all = false;
      };
      run("2Start:" + id, 1, 1);
      run("ZipMenu:" + id, 2, std::size(menu_files) + 1);
      if (all) ++served;
      timespec cpu{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      driver_cpu_ns += static_cast<int64_t>(cpu.tv_sec) * 1000000000 + cpu.tv_nsec;
    });
  }
  for (std::thread& d : drivers) d.join();
  rusage ru1{};
  getrusage(RUSAGE_SELF, &ru1);
  auto secs = [](const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) +
           static_cast<double>(b.tv_usec - a.tv_usec) / 1e6;
  };
  const double user_s = secs(ru0.ru_utime, ru1.ru_utime), sys_s = secs(ru0.ru_stime, ru1.ru_stime);
  const long switches = (ru1.ru_nvcsw - ru0.ru_nvcsw) + (ru1.ru_nivcsw - ru0.ru_nivcsw);
  const double total_s = std::chrono::duration<double>(steady_clock::now() - t0).count();
  double tablets_cpu_s = static_cast<double>(driver_cpu_ns.load()) / 1e9;
  for (auto& s : sims) tablets_cpu_s += std::chrono::duration<double>(s->reply_cpu()).count();
  server.Stop();
  for (auto& s : sims) s->RequestStop();
  sims.clear();
  fs::remove_all(dir);

  std::printf("tablet_load: %d tablets at once, pacing pauses %s\n", tablets,
              pauses ? "on" : "off");
  std::printf("  tablets served:                %d of %d\n", served.load(), tablets);
  std::printf("  replies lost:                  %d   (anchor: 0)\n", lost.load());
  std::printf(
      "  command -> first reply frame:  median %.1f ms, p99 %.1f ms, max %.1f ms"
      "   (anchor: p99 < 50 ms at 200 tablets)\n",
      Percentile(first_frame_ms, 0.5), Percentile(first_frame_ms, 0.99),
      Percentile(first_frame_ms, 1.0));
  std::printf("    by command:                  2Start p99 %.1f ms, ZipMenu p99 %.1f ms\n",
              Percentile(start_ms, 0.99), Percentile(zip_ms, 0.99));
  std::printf(
      "  command -> first frame arrived: median %.1f ms, p99 %.1f ms, max %.1f ms"
      "   (kernel receive time, %zu replies)\n",
      Percentile(arrived_ms, 0.5), Percentile(arrived_ms, 0.99), Percentile(arrived_ms, 1.0),
      arrived_ms.size());
  std::printf("  command -> connect-back:       median %.1f ms, p99 %.1f ms\n",
              Percentile(connect_back_ms, 0.5), Percentile(connect_back_ms, 0.99));
  std::printf(
      "  wall time for all tablets:     %.2f s; CPU in it %.2f s user + %.2f s system"
      " (server and tablets), %ld context switches\n",
      total_s, user_s, sys_s, switches);
  std::printf("    of which the simulated tablets: %.2f s (their command and reply threads)\n",
              tablets_cpu_s);
  return lost.load() == 0 && served.load() == tablets ? 0 : 1;
}
