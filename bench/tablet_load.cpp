// Load driver for the tablet side, on the real programs: the dinerva server and the POS
// simulator (dinerva-possim serving demo/restaurant) run as child processes in a temporary
// program folder laid out from demo/ (its settings, with free loopback ports and the status
// page off). Each round starts both afresh:
//
//   1. start-up settles (the thread count holds for a second): the server's threads and
//      resident memory before any tablet;
//   2. one tablet announces itself and fetches the menu: the server's first reference
//      download from the POS simulator and its menu archive, the state of a restaurant whose
//      server has been running; three more tablets do the same one after another, alone
//      on the server: the anchor;
//   3. N tablets on 127.0.x.y connect, then all at once announce themselves
//      ("2Start:<device>": the real announcement path, its reference refresh against the
//      POS simulator, then the settings push) and fetch the menu ("ZipMenu:<device>").
//      Whether the refresh found the references due (and downloaded them) in the burst is
//      read from the server's log and shown in the row; --update-time 0 makes it due.
//      The tablets are a TabletCrowd: one thread and one epoll loop for all of them, so
//      that the cores measured are the server's, as they would be with devices of their
//      own. --driver threads runs them as TabletSims instead, each tablet with a thread
//      that sends its commands, its reply listener's thread and a reply thread started
//      before the burst: the simulator the tests use, for comparison.
//
// Figures of step 3, per tablet count: the time from sending a command to the first frame
// of its reply as the tablet read it (p50, p99, max), replies lost (none whole within
// 60 s), the server's CPU time over the burst (utime + stime of /proc/<pid>/stat), its peak
// resident memory (VmHWM) and peak thread count (Threads of /proc/<pid>/status, sampled
// every 5 ms). Over the rounds: the median of each figure and the spread of the p99. Then,
// as many rounds again, the idle server with the demo's settings unchanged: its threads and
// resident memory once start-up has settled, before any tablet.
//
// The driver checks its output: every file of a whole reply must be, byte for byte, the file
// of that name in the program folder, and every reply must carry the files the first tablet
// got; otherwise the run fails (exit 1 and a FAILED row). The program folder goes on every
// way out; the children are stopped (SIGTERM, then SIGKILL after 20 s).
//
//   bench_tablet_load [--rounds N] [--tablets N[,N...]] [--update-time SECONDS]
//                     [--driver crowd|threads] [--server PATH] [--possim PATH]
//
// --tablets defaults to 200,1000 (up to 2000); --update-time replaces the demo's UpdateTime
// (0: every announcement that finds no refresh running downloads every reference again).
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "common/socket.h"
#include "tablet/tablet_crowd.h"
#include "tablet/tablet_sim.h"

namespace {

namespace fs = std::filesystem;
using bench::Check;
using bench::Failure;
using bench::Percentile;
using dinerva::LoopbackAddress;
using dinerva::tabletsim::CrowdCommand;
using dinerva::tabletsim::CrowdOutcome;
using dinerva::tabletsim::Reply;
using dinerva::tabletsim::TabletCrowd;
using dinerva::tabletsim::TabletOptions;
using dinerva::tabletsim::TabletSim;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kMaxTablets = 2000;
constexpr milliseconds kReplyTimeout{60000};
const fs::path kDemo = fs::path(DINERVA_SOURCE_DIR) / "demo";

double Ms(steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string LoadAverage() {
  std::string s = ReadFile("/proc/loadavg");
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

// The address of tablet `i`: 127.0.0.2, ..., 127.0.0.254, 127.0.1.1, ... (never .0 or .255).
uint32_t TabletAddress(int i) {
  const uint32_t k = static_cast<uint32_t>(i) + 1;
  return htonl(0x7F000000u | ((k / 254) << 8) | (k % 254 + 1));
}

// User plus system CPU seconds of this process (the simulated tablets) so far.
double DriverCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool WaitForText(const fs::path& file, const std::string& text, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// The demo's settings with this round's ports: every key of `replace` (matched without
// regard to case) gets the value given, and `add` goes right below the [Service] line.
std::string DemoSettings(const std::map<std::string, std::string>& replace,
                         const std::string& add) {
  std::istringstream in(ReadFile(kDemo / "Dinerva.ini"));
  std::string out, line;
  while (std::getline(in, line)) {
    std::string key = line.substr(0, line.find('='));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = line.find('=') == std::string::npos ? replace.end() : replace.find(key);
    out += it == replace.end() ? line : line.substr(0, line.find('=') + 1) + it->second;
    out += "\n";
    if (line.rfind("[Service]", 0) == 0) out += add;
  }
  return out;
}

// What one tablet count's rounds gave.
struct Figures {
  std::vector<double> p50, p99, max, alone, cpu, rss_mib, threads, idle_threads, idle_rss_mib;
  int lost = 0, replies = 0;
  int bursts = 0, refreshed = 0;  // bursts, and those in which a reference refresh was due
};

// Reference refreshes that were due, as the server's log tells: each announcement's refresh
// logs "LoadXMLs: SecondsBetweenUpdates = S >> RefrUpdateTime = U" and downloads when S >= U.
int DueRefreshes(const fs::path& log) {
  const std::string text = ReadFile(log);
  const std::string head = "LoadXMLs: SecondsBetweenUpdates = ";
  int due = 0;
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    const long seconds = std::strtol(text.c_str() + at + head.size(), nullptr, 10);
    const size_t u = text.find("RefrUpdateTime = ", at);
    if (u == std::string::npos) break;
    if (seconds >= std::strtol(text.c_str() + u + 17, nullptr, 10)) ++due;
  }
  return due;
}

// What the tablets' replies are checked against, shared by the tablets' threads.
struct Expected {
  std::mutex mu;
  std::map<std::string, std::string> bytes;               // guarded by mu: XMLS file -> bytes
  std::map<std::string, std::vector<std::string>> names;  // guarded by mu: command -> files
  std::set<std::string> sent;                             // guarded by mu: files received
};

// The simulated tablets; they are asked to stop all at once before each is joined.
struct Tablets {
  std::vector<std::unique_ptr<TabletSim>> sims;
  Tablets() = default;
  Tablets(const Tablets&) = delete;
  Tablets& operator=(const Tablets&) = delete;
  ~Tablets() {
    for (auto& s : sims) s->RequestStop();
    sims.clear();
  }
};

class Round {
 public:
  Round(const fs::path& base, int index, int tablets, int update_time, bool crowd,
        const std::string& server, const std::string& possim)
      : dir_(base / ("round" + std::to_string(index))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* sub : {"XMLS", "Localization", "Images"}) {
      fs::copy(kDemo / sub, dir_ / sub, fs::copy_options::recursive);
    }
    const int pos_port = bench::FreeTcpPort();
    port_ = bench::FreeTcpPort();
    Check(pos_port > 0 && port_ > 0, "no free port");
    // The simulated tablets share one reply port, each on its own address.
    for (int i = 0; i < (crowd ? 4 : tablets + 4); ++i) {
      TabletOptions o;
      o.address = TabletAddress(i);
      o.reply_port = reply_port_;
      o.timeout = kReplyTimeout;
      // A tablet is a device of its own: the threads that read its replies exist before the
      // burst, so that creating them does not take the cores from the server measured.
      o.warm_reply_threads = 1;
      tablets_.sims.push_back(std::make_unique<TabletSim>(o));
      std::string error;
      Check(tablets_.sims.back()->StartReplyListener(&error), "tablet reply listener: " + error);
      reply_port_ = tablets_.sims.back()->reply_port();
    }
    if (crowd && tablets > 0) {
      std::vector<uint32_t> addresses;
      for (int i = 0; i < tablets; ++i) addresses.push_back(TabletAddress(4 + i));
      crowd_ = std::make_unique<TabletCrowd>(std::move(addresses), reply_port_);
      std::string error;
      Check(crowd_->Listen(&error), "tablet reply listener: " + error);
    }
    std::map<std::string, std::string> replace = {
        {"tcpport", std::to_string(port_)},
        {"statusport", "0"},
        {"servaddr", "127.0.0.1:" + std::to_string(pos_port)}};
    if (update_time >= 0) replace["updatetime"] = std::to_string(update_time);
    std::ofstream(dir_ / "Dinerva.ini", std::ios::binary) << DemoSettings(
        replace,
        "TabletListenAddress=127.0.0.1\nTabletReplyPort=" + std::to_string(reply_port_) + "\n" +
            (tablets > 0 ? "MaxTabletConnections=" + std::to_string(tablets + 64) + "\n" : ""));
    // The messages database on an SQLite file of the folder, through an ODBC configuration
    // of the folder alone.
    fs::create_directories(dir_ / "odbc");
    std::ofstream(dir_ / "odbc" / "odbcinst.ini")
        << "[DinervaSQLite]\nDriver=" << DINERVA_SQLITE_ODBC_DRIVER << "\n";
    std::ofstream(dir_ / "odbc" / "odbc.ini")
        << "[DinervaMsgs]\nDriver=DinervaSQLite\nDatabase=" << (dir_ / "msgs.db").string()
        << "\nTimeout=5000\nSyncPragma=NORMAL\nJournalMode=WAL\n";

    bench::ChildOptions possim_options;
    possim_options.output = dir_ / "possim.log";
    possim_ = std::make_unique<bench::ChildProcess>(
        std::vector<std::string>{possim, "--data", (kDemo / "restaurant").string(), "--listen",
                                 "127.0.0.1:" + std::to_string(pos_port), "--ini",
                                 (dir_ / "Dinerva.ini").string()},
        possim_options);
    Check(WaitForText(dir_ / "possim.log", "serving", milliseconds(20000)),
          "the POS simulator did not start: " + ReadFile(dir_ / "possim.log"));
    bench::ChildOptions server_options;
    server_options.env = {"ODBCSYSINI=" + (dir_ / "odbc").string(),
                          "ODBCINI=" + (dir_ / "odbc" / "odbc.ini").string(),
                          "XDG_RUNTIME_DIR=" + dir_.string()};
    server_options.output = dir_ / "server.out";
    server_ = std::make_unique<bench::ChildProcess>(
        std::vector<std::string>{
            server, "--dir", dir_.string(), "--instance-name",
            "dinerva-tablet-load-" + std::to_string(::getpid()) + "-" + std::to_string(index)},
        server_options);
    Check(WaitForText(dir_ / "Serv.log", "TCPServerThread: START.", milliseconds(20000)),
          "the server did not start: " + ReadFile(dir_ / "server.out"));
  }

  ~Round() {
    for (auto& s : tablets_.sims) s->RequestStop();
    server_.reset();
    possim_.reset();
    tablets_.sims.clear();
    crowd_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;

  // Waits (at most 10 s) until the server's thread count has held for a second; its threads
  // and resident KiB then.
  std::pair<long, long> Settle() {
    long last = -1;
    int same = 0;
    for (int i = 0; i < 100 && same < 10; ++i) {
      std::this_thread::sleep_for(milliseconds(100));
      const long now = server_->Status("Threads");
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return {last, server_->Status("VmRSS")};
  }

  // Tablet `i` connects (and waits at `start` when given), announces itself and fetches the
  // menu; the first-frame times of its replies go to *start_times (the announcement's) and
  // *menu_times, the replies not whole to *lost. Throws Failure when a whole reply carries
  // wrong bytes.
  void Sequence(int i, std::barrier<>* start, std::vector<double>* start_times,
                std::vector<double>* menu_times, int* lost) {
    TabletSim& t = *tablets_.sims[static_cast<size_t>(i)];
    const std::string device = "LOAD" + std::to_string(i);
    const bool connected = Connect(i);
    if (start) start->arrive_and_wait();
    if (!connected) {
      *lost += 1 + menu_replies_;
      return;
    }
    Command(t, "2Start:" + device, "2Start", 1, start_times, lost);
    Command(t, "ZipMenu:" + device, "ZipMenu", menu_replies_, menu_times, lost);
  }

  // The first tablet: its menu fetch shows how many replies a menu fetch takes and which
  // files each carries; the program folder's files are then the expected bytes.
  void WarmUp() {
    TabletSim& t = *tablets_.sims[0];
    Check(Connect(0), "the first tablet cannot connect");
    std::vector<double> times;
    int lost = 0;
    Command(t, "2Start:WARM", "2Start", 1, &times, &lost);
    t.Send("ZipMenu:WARM");
    std::vector<std::string> names;
    for (int r = 0; r < 8; ++r) {
      std::optional<Reply> reply = t.WaitReply(r == 0 ? kReplyTimeout : milliseconds(1500));
      if (!reply) break;
      Check(reply->complete, "the first tablet's menu reply is not whole: " + reply->error);
      for (const auto& f : reply->files) names.push_back(reply->header + " " + f.name);
      ++menu_replies_;
    }
    Check(lost == 0 && menu_replies_ > 0, "the first tablet got no menu");
    std::sort(names.begin(), names.end());
    std::lock_guard lock(expected_.mu);
    expected_.names["ZipMenu"] = names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_ / "XMLS")) {
      expected_.bytes[e.path().filename().string()] = ReadFile(e.path());
    }
  }

  // The files the tablets received are still those they were checked against.
  void CheckFolderUnchanged() {
    std::lock_guard lock(expected_.mu);
    for (const std::string& name : expected_.sent) {
      Check(ReadFile(dir_ / "XMLS" / name) == expected_.bytes[name],
            "XMLS/" + name +
                " changed during the burst; the replies were checked against the "
                "earlier bytes");
    }
  }

  bench::ChildProcess& server() { return *server_; }
  const fs::path& dir() const { return dir_; }
  int menu_replies() const { return menu_replies_; }
  // From now on the time from each command to the kernel's receive time of its reply's
  // first frame at the tablet's socket (before the tablet's thread runs) goes to *arrived.
  void CollectArrivals(std::vector<double>* arrived) {
    std::lock_guard lock(expected_.mu);
    arrived_ = arrived;
  }

  bool has_crowd() const { return crowd_ != nullptr; }
  // Opens every command connection of the crowd.
  void ConnectCrowd() {
    std::string error;
    Check(crowd_->Connect(LoopbackAddress(1), static_cast<uint16_t>(port_), milliseconds(20000),
                          &error),
          "the tablets cannot connect: " + error);
  }
  // The crowd's burst: every tablet announces itself and then fetches the menu; as Sequence
  // for each tablet.
  void RunCrowd(std::vector<std::vector<double>>* start_times,
                std::vector<std::vector<double>>* menu_times, std::vector<int>* lost) {
    std::vector<std::vector<CrowdCommand>> scripts;
    for (size_t i = 0; i < start_times->size(); ++i) {
      const std::string device = "LOAD" + std::to_string(4 + i);
      scripts.push_back({{"2Start:" + device, 1}, {"ZipMenu:" + device, menu_replies_}});
    }
    const auto outcomes = crowd_->Run(scripts, kReplyTimeout);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      Record(scripts[i][0].text, "2Start", outcomes[i][0], &(*start_times)[i], &(*lost)[i]);
      Record(scripts[i][1].text, "ZipMenu", outcomes[i][1], &(*menu_times)[i], &(*lost)[i]);
    }
  }

 private:
  bool Connect(int i) {
    std::string error;
    return tablets_.sims[static_cast<size_t>(i)]->Connect(LoopbackAddress(1),
                                                          static_cast<uint16_t>(port_), &error);
  }

  void Command(TabletSim& t, const std::string& text, const std::string& command, int replies,
               std::vector<double>* times, int* lost) {
    CrowdOutcome o;
    o.sent = steady_clock::now();
    o.sent_wall = std::chrono::system_clock::now();
    o.was_sent = t.Send(text);
    if (!o.was_sent) o.lost = replies;
    for (int r = 0; o.was_sent && r < replies; ++r) {
      std::optional<Reply> reply = t.WaitReply(kReplyTimeout);
      if (!reply) {
        ++o.lost;
      } else {
        if (!reply->complete) ++o.lost;
        o.replies.push_back(std::move(*reply));
      }
    }
    Record(text, command, o, times, lost);
  }

  // The first-frame times of a command's whole replies go to *times and the replies not
  // whole to *lost. Throws Failure when a whole reply carries other bytes than the program
  // folder's files, or other files than the first tablet's reply to the same command.
  void Record(const std::string& text, const std::string& command, const CrowdOutcome& o,
              std::vector<double>* times, int* lost) {
    *lost += o.lost;
    if (!o.was_sent) return;
    std::vector<std::string> names;
    const bool whole = o.lost == 0;
    for (const Reply* reply = o.replies.data(); reply != o.replies.data() + o.replies.size();
         ++reply) {
      if (!reply->complete) continue;
      times->push_back(Ms(reply->first_frame - o.sent));
      std::lock_guard lock(expected_.mu);
      if (arrived_ && reply->first_frame_arrived.time_since_epoch().count() != 0) {
        arrived_->push_back(Ms(reply->first_frame_arrived - o.sent_wall));
      }
      for (const auto& f : reply->files) {
        names.push_back(reply->header + " " + f.name);
        expected_.sent.insert(f.name);
        auto it = expected_.bytes.find(f.name);
        if (it == expected_.bytes.end()) {
          // Before the first menu fetch: the file as it is now (settings.xml).
          it = expected_.bytes.emplace(f.name, ReadFile(dir_ / "XMLS" / f.name)).first;
        }
        if (f.bytes != it->second) {
          throw Failure(text + ": " + f.name + " arrived whole with " +
                        std::to_string(f.bytes.size()) + " bytes that are not the " +
                        std::to_string(it->second.size()) + " of the program folder");
        }
      }
    }
    if (!whole) return;
    std::sort(names.begin(), names.end());
    std::lock_guard lock(expected_.mu);
    auto [it, first] = expected_.names.emplace(command, names);
    if (!first && it->second != names) {
      throw Failure(text + ": the replies carried other files than the first tablet's");
    }
  }

  const fs::path dir_;
  int port_ = 0;
  uint16_t reply_port_ = 0;
  int menu_replies_ = 0;  // set by WarmUp
  Expected expected_;
  std::vector<double>* arrived_ = nullptr;  // guarded by expected_.mu
  Tablets tablets_;
  std::unique_ptr<TabletCrowd> crowd_;
  std::unique_ptr<bench::ChildProcess> possim_;
  std::unique_ptr<bench::ChildProcess> server_;
};

void RunRound(const fs::path& base, int index, int tablets, int update_time, bool crowd,
              const std::string& server, const std::string& possim, Figures* f) {
  Round round(base, index, tablets, update_time, crowd, server, possim);
  const auto [idle_threads, idle_rss] = round.Settle();
  f->idle_threads.push_back(static_cast<double>(idle_threads));
  f->idle_rss_mib.push_back(static_cast<double>(idle_rss) / 1024);
  round.WarmUp();

  // The anchor: three tablets alone, one after another.
  std::vector<double> alone;
  int alone_lost = 0;
  for (int i = 1; i <= 3; ++i) round.Sequence(i, nullptr, &alone, &alone, &alone_lost);
  Check(alone_lost == 0, "a tablet alone on the server lost a reply");

  // The burst: the crowd's tablets from its one thread, or every tablet on a thread of its
  // own, started together.
  const int due_before = DueRefreshes(round.dir() / "Serv.log");
  std::vector<double> arrived;
  round.CollectArrivals(&arrived);
  std::vector<std::vector<double>> start_times(static_cast<size_t>(tablets));
  std::vector<std::vector<double>> menu_times(static_cast<size_t>(tablets));
  std::vector<int> lost(static_cast<size_t>(tablets), 0);
  std::barrier<> start(crowd ? 1 : tablets + 1);
  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak_threads = std::max(peak_threads.load(), round.server().Status("Threads"));
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  std::mutex wrong_mu;
  std::string wrong;  // guarded by wrong_mu: the first wrong reply
  std::vector<std::thread> drivers;
  drivers.reserve(static_cast<size_t>(tablets));
  if (round.has_crowd()) {
    try {
      round.ConnectCrowd();
    } catch (...) {
      sampling = false;
      sampler.join();
      throw;
    }
  }
  try {
    for (int i = 0; i < tablets && !round.has_crowd(); ++i) {
      drivers.emplace_back([&, i] {
        try {
          round.Sequence(4 + i, &start, &start_times[static_cast<size_t>(i)],
                         &menu_times[static_cast<size_t>(i)], &lost[static_cast<size_t>(i)]);
        } catch (const std::exception& e) {
          std::lock_guard lock(wrong_mu);
          if (wrong.empty()) wrong = e.what();
        }
      });
    }
  } catch (...) {
    // Not every driver thread could start: release those waiting at the start line.
    for (size_t i = drivers.size(); i < static_cast<size_t>(tablets) + 1; ++i) {
      start.arrive_and_drop();
    }
    for (std::thread& d : drivers) d.join();
    sampling = false;
    sampler.join();
    throw Failure("cannot start a thread per tablet");
  }
  const double cpu0 = round.server().CpuSeconds();
  const double driver_cpu0 = DriverCpuSeconds();
  const auto t0 = steady_clock::now();
  if (round.has_crowd()) {
    try {
      round.RunCrowd(&start_times, &menu_times, &lost);
    } catch (const std::exception& e) {
      wrong = e.what();
    }
  } else {
    start.arrive_and_wait();
    for (std::thread& d : drivers) d.join();
  }
  const double wall = std::chrono::duration<double>(steady_clock::now() - t0).count();
  const double cpu = round.server().CpuSeconds() - cpu0;
  const double driver_cpu = DriverCpuSeconds() - driver_cpu0;
  sampling = false;
  sampler.join();
  const long hwm = round.server().Status("VmHWM");
  Check(wrong.empty(), wrong);
  round.CheckFolderUnchanged();
  Check(round.server().running(), "the server ended during the burst");

  std::vector<double> all, all_start, all_menu;
  int lost_all = 0;
  for (int i = 0; i < tablets; ++i) {
    for (const auto* v :
         {&start_times[static_cast<size_t>(i)], &menu_times[static_cast<size_t>(i)]}) {
      all.insert(all.end(), v->begin(), v->end());
    }
    all_start.insert(all_start.end(), start_times[static_cast<size_t>(i)].begin(),
                     start_times[static_cast<size_t>(i)].end());
    all_menu.insert(all_menu.end(), menu_times[static_cast<size_t>(i)].begin(),
                    menu_times[static_cast<size_t>(i)].end());
    lost_all += lost[static_cast<size_t>(i)];
  }
  f->p50.push_back(Percentile(all, 0.5));
  f->p99.push_back(Percentile(all, 0.99));
  f->max.push_back(Percentile(all, 1));
  f->alone.push_back(Percentile(alone, 0.5));
  f->cpu.push_back(cpu);
  f->rss_mib.push_back(static_cast<double>(hwm) / 1024);
  f->threads.push_back(static_cast<double>(peak_threads.load()));
  f->lost += lost_all;
  f->replies += tablets * (1 + round.menu_replies());
  ++f->bursts;
  if (DueRefreshes(round.dir() / "Serv.log") > due_before) ++f->refreshed;
  std::printf(
      "  round %d, %d tablets, load %s: first frame p50 %.1f ms, p99 %.1f ms, max %.1f ms"
      " (alone %.1f ms; announcement p50 %.1f, p99 %.1f; menu p50 %.1f, p99 %.1f; kernel"
      " receive time p50 %.1f, p99 %.1f); %d of %d"
      " replies lost; all done in %.2f s; server CPU %.2f s (the tablets' %.2f s), peak RSS"
      " %.1f MiB, peak threads %ld (idle %ld)\n",
      index, tablets, LoadAverage().c_str(), f->p50.back(), f->p99.back(), f->max.back(),
      f->alone.back(), Percentile(all_start, 0.5), Percentile(all_start, 0.99),
      Percentile(all_menu, 0.5), Percentile(all_menu, 0.99), Percentile(arrived, 0.5),
      Percentile(arrived, 0.99), lost_all, tablets * (1 + round.menu_replies()), wall, cpu,
      driver_cpu, f->rss_mib.back(), peak_threads.load(), idle_threads);
  std::fflush(stdout);
}

double Median(const std::vector<double>& v) { return Percentile(v, 0.5); }

std::string Spread(const std::vector<double>& v) {
  bench::Timing t;
  t.seconds = v;
  return "±" + bench::Fixed(100 * t.spread(), 0) + "%";
}

std::vector<int> ParseCounts(const std::string& text) {
  std::vector<int> counts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const int n = std::atoi(part.c_str());
    if (n < 1 || n > kMaxTablets) return {};
    counts.push_back(n);
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, update_time = -1;
  bool crowd = true;
  std::vector<int> counts = {200, 1000};
  std::string server = DINERVA_BIN, possim = DINERVA_POSSIM_BIN;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::min(9, std::atoi(argv[++i])));
    } else if (a == "--tablets" && i + 1 < argc) {
      counts = ParseCounts(argv[++i]);
      if (counts.empty()) return 2;
    } else if (a == "--update-time" && i + 1 < argc) {
      update_time = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--driver" && i + 1 < argc) {
      const std::string d = argv[++i];
      if (d != "crowd" && d != "threads") return 2;
      crowd = d == "crowd";
    } else if (a == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (a == "--possim" && i + 1 < argc) {
      possim = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench_tablet_load [--rounds N] [--tablets N[,N...] (1..%d)]"
                   " [--update-time SECONDS] [--driver crowd|threads] [--server PATH]"
                   " [--possim PATH]\n",
                   kMaxTablets);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Every simulated tablet holds a reply listener, a command connection and its reply
  // connections.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  return bench::Main([&] {
    const int most = *std::max_element(counts.begin(), counts.end());
    Check(rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > static_cast<rlim_t>(4 * most + 64),
          "the open-file limit " + std::to_string(rl.rlim_cur) + " is too low for " +
              std::to_string(most) + " tablets");
    const bench::TempDir base("dinerva_tablet_load");
    Figures idle;
    int round_index = 0;
    for (int tablets : counts) {
      Figures f;
      for (int r = 0; r < rounds; ++r) {
        RunRound(base.path(), round_index++, tablets, update_time, crowd, server, possim, &f);
      }
      const double goal_ms = tablets <= 200 ? 50 : tablets <= 1000 ? 250 : 0;
      const double p99 = Median(f.p99);
      const std::string n = std::to_string(tablets);
      // Whether the announcements' reference refresh downloaded in the burst: with the demo's
      // UpdateTime of 60 s the references are often still fresh from the anchor's tablets.
      bench::Row(n + " tablets announce and fetch the menu at once, first reply frame; a " +
                     "reference refresh was due in " + std::to_string(f.refreshed) + " of " +
                     std::to_string(f.bursts) + " bursts",
                 "1 tablet alone " + bench::Fixed(Median(f.alone), 1) + " ms",
                 "p50 " + bench::Fixed(Median(f.p50), 1) + " ms, p99 " + bench::Fixed(p99, 1) +
                     " ms " + Spread(f.p99) + ", max " +
                     bench::Fixed(*std::max_element(f.max.begin(), f.max.end()), 1) + " ms, " +
                     std::to_string(f.lost) + " of " + std::to_string(f.replies) + " lost",
                 "-", goal_ms > 0 ? "p99 < " + bench::Fixed(goal_ms, 0) + " ms, 0 lost" : "0 lost",
                 f.lost == 0 && (goal_ms == 0 || p99 < goal_ms));
      // What really runs at the peak, per tablet: the handling of its command (an
      // announcement waits there for the reference refresh) and at most two replies (a
      // reply's thread lives on through its closing pauses after the tablet has the end
      // frame, while the reply to the tablet's next command starts); beside the server's own.
      const double bound = 3.0 * tablets + 16;
      bench::Row(n + " tablets at once: server CPU, peak RSS, peak threads",
                 "idle " + bench::Fixed(Median(f.idle_threads), 0) + " threads, " +
                     bench::Fixed(Median(f.idle_rss_mib), 1) + " MiB",
                 "CPU " + bench::Fixed(Median(f.cpu), 2) + " s " + Spread(f.cpu) + ", " +
                     bench::Fixed(Median(f.rss_mib), 1) + " MiB, " +
                     bench::Fixed(Median(f.threads), 0) + " threads",
                 "-", "threads <= 3 x tablets + 16 (" + bench::Fixed(bound, 0) + ")",
                 Median(f.threads) <= bound);
    }
    // The idle server with the demo's settings as they are (no tablet count raised).
    for (int r = 0; r < rounds; ++r) {
      Round round(base.path(), round_index++, 0, update_time, crowd, server, possim);
      const auto [threads, rss] = round.Settle();
      idle.idle_threads.push_back(static_cast<double>(threads));
      idle.idle_rss_mib.push_back(static_cast<double>(rss) / 1024);
      std::printf("  round %d, idle server, load %s: %ld threads, %.1f MiB\n", round_index - 1,
                  LoadAverage().c_str(), threads, static_cast<double>(rss) / 1024);
    }
    const double idle_threads = Median(idle.idle_threads);
    bench::Row("idle server, demo folder, start-up settled, no tablet", "-",
               bench::Fixed(idle_threads, 0) + " threads, " +
                   bench::Fixed(Median(idle.idle_rss_mib), 1) + " MiB",
               "-", "<= 16 threads", idle_threads <= 16);
  });
}
