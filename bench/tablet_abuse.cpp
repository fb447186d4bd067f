// Abuse driver for the tablet side: runs the real dinerva binary (and, with --before, a
// second binary on the same input, round by round, for a before/after comparison) in a
// temporary program folder with simulated tablets on loopback, and measures three cases:
//
//   flood     one command connection sends 1,100 one-word commands from a tablet that never
//             acknowledges (every reply waits for AckTimeout). Figures: the server's peak
//             open descriptors, and whether and how fast another tablet is answered
//             meanwhile. The server runs with the usual soft limit of 1,024 descriptors.
//             Anchor: the descriptors of the idle server.
//   zip       12 "ZipMenu:" commands at once for a 32 MiB archive, read at full speed
//             (commands that reach the server in one receive count once).
//             Figure: the server's peak resident memory (VmHWM). Anchor: the idle
//             server's, and the archive size times 12 (what whole-file copies cost).
//   throttled a 2 MiB file to a tablet reading 400 KiB/s with AckTimeout=3. Figures: whether
//             the file arrived whole, and in how many seconds. Anchor: size / rate.
//
// Each case runs --rounds times (default 3) per binary; medians and spreads are printed,
// and for this build's binary the rows of bench/run_all.sh's table ("ROW|..."). The driver
// checks what arrived: a reply reported complete with wrong bytes fails the run (exit 1).
// It removes its folder on every path.
//
//   bench_tablet_abuse [--server PATH] [--before PATH] [--rounds N]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "common/socket.h"
#include "tablet/tablet_sim.h"

namespace {

namespace fs = std::filesystem;
using dinerva::LoopbackAddress;
using dinerva::tabletsim::AckMode;
using dinerva::tabletsim::Reply;
using dinerva::tabletsim::TabletOptions;
using dinerva::tabletsim::TabletSim;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using bench::FreeTcpPort;

// The folder of the run, removed when the driver ends, whatever the path.
class RunFolder {
 public:
  RunFolder()
      : path_(fs::temp_directory_path() / ("dinerva_tablet_abuse_" + std::to_string(getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~RunFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool WaitForLog(const fs::path& folder, const std::string& text, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    std::ifstream in(folder / "Serv.log", std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    if (buf.str().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

int CountInLog(const fs::path& folder, const std::string& text) {
  std::ifstream in(folder / "Serv.log", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string log = buf.str();
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

struct Stats {
  double median = 0, low = 0, high = 0;
};
Stats Summarise(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.low = v.front();
  s.high = v.back();
  return s;
}

// A fresh program folder for one round of one case, with tablets on 127.0.0.2 and up
// sharing one reply port; the server is started by Start().
struct Round {
  Round(const fs::path& base, const std::string& name) : dir(base / name) {
    fs::remove_all(dir);
    fs::create_directories(dir / "XMLS");
    std::ofstream(dir / "XMLS" / "settings.xml") << "<settings/>";
    std::ofstream(dir / "XMLS" / "locres.xml") << "<locres/>";
  }
  ~Round() {
    for (auto& t : tablets) t->RequestStop();
    tablets.clear();
    child.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  TabletSim* AddTablet(const std::function<void(TabletOptions&)>& tune) {
    TabletOptions o;
    o.address = LoopbackAddress(static_cast<uint8_t>(2 + tablets.size()));
    o.reply_port = reply_port;
    o.timeout = milliseconds(20000);
    tune(o);
    tablets.push_back(std::make_unique<TabletSim>(o));
    std::string error;
    if (!tablets.back()->StartReplyListener(&error)) {
      std::fprintf(stderr, "tablet: %s\n", error.c_str());
      return nullptr;
    }
    reply_port = tablets.back()->reply_port();
    return tablets.back().get();
  }
  bool Start(const std::string& binary, const std::string& ini) {
    port = FreeTcpPort();
    std::ofstream(dir / "Dinerva.ini")
        << "[Service]\nTabletListenAddress=127.0.0.1\nTCPPort=" << port
        << "\nTabletReplyPort=" << reply_port << "\n"
        << ini;
    bench::ChildOptions options;
    options.open_files = 1024;
    child = std::make_unique<bench::ChildProcess>(
        std::vector<std::string>{
            binary, "--dir", dir.string(), "--instance-name",
            "dinerva-abuse-" + std::to_string(getpid()) + "-" + std::to_string(started_++)},
        options);
    return WaitForLog(dir, "TCPServerThread: START.", milliseconds(20000));
  }
  bool Connect(TabletSim& t) {
    std::string error;
    return t.Connect(LoopbackAddress(1), static_cast<uint16_t>(port), &error);
  }

  fs::path dir;
  int port = 0;
  uint16_t reply_port = 0;
  std::vector<std::unique_ptr<TabletSim>> tablets;
  std::unique_ptr<bench::ChildProcess> child;
  static inline int started_ = 0;  // servers started, for their instance names
};

constexpr int kFloodCommands = 1100;

struct FloodResult {
  bool ran = false;  // the server started and both tablets connected
  int received = 0;  // flood commands the server logged as received
  double idle_fds = 0, peak_fds = 0, other_ms = -1;  // -1: the other tablet got no answer
};

FloodResult Flood(const fs::path& base, const std::string& binary) {
  FloodResult r;
  Round round(base, "flood");
  TabletSim* flood = round.AddTablet([](TabletOptions& o) { o.ack = AckMode::kWithhold; });
  TabletSim* other = round.AddTablet([](TabletOptions&) {});
  if (!flood || !other || !round.Start(binary, "AckTimeout=10\n")) return r;
  if (!round.Connect(*flood) || !round.Connect(*other)) return r;
  r.ran = true;
  std::this_thread::sleep_for(milliseconds(300));
  r.idle_fds = round.child->OpenDescriptors();
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak = std::max(peak.load(), round.child->OpenDescriptors());
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  for (int i = 0; i < kFloodCommands; ++i) {
    flood->Send("Flood");
    std::this_thread::sleep_for(std::chrono::microseconds(1500));
  }
  const auto asked = steady_clock::now();
  other->Send("Hello");
  std::optional<Reply> answer = other->WaitReply(milliseconds(8000));
  if (answer && answer->text == "Unknow command.") {
    r.other_ms = std::chrono::duration<double, std::milli>(steady_clock::now() - asked).count();
  }
  std::this_thread::sleep_for(milliseconds(500));
  sampling = false;
  sampler.join();
  r.peak_fds = peak.load();
  // Every command is logged as received ("str: Flood"; two that arrived in one receive
  // count as one line with the word twice).
  r.received = CountInLog(round.dir, "Flood");
  return r;
}

struct ZipResult {
  bool ran = false;  // the server started and the tablet connected
  double idle_mib = 0, peak_mib = 0;
  int started = 0, complete = 0;
  bool wrong = false;
};

ZipResult Zip(const fs::path& base, const std::string& binary, const std::string& archive) {
  ZipResult r;
  Round round(base, "zip");
  std::ofstream(round.dir / "XMLS" / "menu.zip", std::ios::binary) << archive;
  TabletSim* t = round.AddTablet([](TabletOptions&) {});
  // The reference refresh of an announcement would rebuild the archive; there is none here
  // (the tablet never announces itself: file pushes need no registration).
  if (!t || !round.Start(binary, "[EXPORTDATA]\nArchiveMenu=YES\n")) return r;
  if (!round.Connect(*t)) return r;
  r.ran = true;
  std::this_thread::sleep_for(milliseconds(700));  // the server-started flag
  r.idle_mib = static_cast<double>(round.child->Status("VmHWM")) / 1024.0;
  for (int i = 0; i < 12; ++i) {
    t->Send("ZipMenu:DEV");
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Two commands that reach the server in one receive are one command (the protocol has
  // no framing): wait for the replies of the pushes the server started.
  std::this_thread::sleep_for(milliseconds(1000));
  r.started = CountInLog(round.dir, "Call CmdGetZipMenuAndLocRes");
  for (int i = 0; i < r.started; ++i) {
    std::optional<Reply> reply = t->WaitReply(milliseconds(60000));
    if (!reply) break;
    if (reply->complete) {
      ++r.complete;
      if (reply->files.size() != 1 || reply->files[0].bytes != archive) r.wrong = true;
    }
  }
  r.peak_mib = static_cast<double>(round.child->Status("VmHWM")) / 1024.0;
  return r;
}

struct ThrottledResult {
  bool complete = false, wrong = false;
  double seconds = 0;
};

ThrottledResult Throttled(const fs::path& base, const std::string& binary, const std::string& file,
                          int64_t rate) {
  ThrottledResult r;
  Round round(base, "throttled");
  std::ofstream(round.dir / "XMLS" / "menu.zip", std::ios::binary) << file;
  TabletSim* t = round.AddTablet([rate](TabletOptions& o) {
    o.read_rate = rate;
    o.receive_buffer = 32 * 1024;
  });
  if (!t || !round.Start(binary, "AckTimeout=3\n[EXPORTDATA]\nArchiveMenu=YES\n")) return r;
  if (!round.Connect(*t)) return r;
  std::this_thread::sleep_for(milliseconds(700));
  const auto t0 = steady_clock::now();
  t->Send("ZipMenu:DEV");
  std::optional<Reply> reply = t->WaitReply(milliseconds(60000));
  r.seconds = std::chrono::duration<double>(steady_clock::now() - t0).count();
  if (reply && reply->complete) {
    r.complete = true;
    r.wrong = reply->files.size() != 1 || reply->files[0].bytes != file;
  }
  return r;
}

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> binaries;  // label, path
  std::string server = DINERVA_BIN;
  std::string before;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (a == "--before" && i + 1 < argc) {
      before = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::min(9, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr,
                   "usage: bench_tablet_abuse [--server PATH] [--before PATH] [--rounds N]\n");
      return 2;
    }
  }
  if (!before.empty()) binaries.emplace_back("before", before);
  binaries.emplace_back("this", server);
  ::signal(SIGPIPE, SIG_IGN);
  // The simulated tablets hold many connections; the server gets 1,024 (see Round::Start).
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  const RunFolder folder;
  const std::string archive = Pattern(32u << 20);
  const std::string slow_file = Pattern(2u << 20);
  const int64_t rate = 400 * 1024;
  bool wrong = false;

  std::printf("%-10s %-7s %-34s %-26s %s\n", "work", "binary", "figure", "median [min..max]",
              "anchor");
  for (const auto& [label, path] : binaries) {
    std::vector<double> idle_fds, peak_fds, other_ms, idle_mib, peak_mib, seconds;
    int answered = 0, zip_started = 0, zip_complete = 0, throttled_complete = 0;
    int flood_ran = 0, flood_received = 0, zip_ran = 0;
    for (int round = 0; round < rounds; ++round) {
      FloodResult f = Flood(folder.path(), path);
      flood_ran += f.ran ? 1 : 0;
      flood_received += f.received;
      idle_fds.push_back(f.idle_fds);
      peak_fds.push_back(f.peak_fds);
      if (f.other_ms >= 0) {
        ++answered;
        other_ms.push_back(f.other_ms);
      }
      ZipResult z = Zip(folder.path(), path, archive);
      zip_ran += z.ran ? 1 : 0;
      idle_mib.push_back(z.idle_mib);
      peak_mib.push_back(z.peak_mib);
      zip_started += z.started;
      zip_complete += z.complete;
      wrong = wrong || z.wrong;
      ThrottledResult t = Throttled(folder.path(), path, slow_file, rate);
      if (t.complete) {
        ++throttled_complete;
        seconds.push_back(t.seconds);
      }
      wrong = wrong || t.wrong;
    }
    const Stats pf = Summarise(peak_fds), fi = Summarise(idle_fds), om = Summarise(other_ms);
    const Stats pm = Summarise(peak_mib), im = Summarise(idle_mib), s = Summarise(seconds);
    std::printf("%-10s %-7s %-34s %6.0f [%.0f..%.0f]%9s idle %.0f\n", "flood", label.c_str(),
                "peak open descriptors", pf.median, pf.low, pf.high, "", fi.median);
    std::printf("%-10s %-7s %-34s %d/%d, %6.0f ms [%.0f..%.0f]    -\n", "flood", label.c_str(),
                "other tablet answered", answered, rounds, om.median, om.low, om.high);
    std::printf("%-10s %-7s %-34s %6.1f [%.1f..%.1f]%7s idle %.1f; 12 copies %.0f\n", "zip",
                label.c_str(), "peak resident MiB", pm.median, pm.low, pm.high, "", im.median,
                12.0 * static_cast<double>(archive.size()) / (1 << 20));
    std::printf("%-10s %-7s %-34s %d of %d started\n", "zip", label.c_str(),
                "replies complete, all rounds", zip_complete, zip_started);
    std::printf("%-10s %-7s %-34s %d/%d, %5.1f s [%.1f..%.1f]      ideal %.1f s\n", "throttled",
                label.c_str(), "2 MiB at 400 KiB/s arrived whole", throttled_complete, rounds,
                s.median, s.low, s.high,
                static_cast<double>(slow_file.size()) / static_cast<double>(rate));
    if (label != "this") continue;
    const double ideal = static_cast<double>(slow_file.size()) / static_cast<double>(rate);
    // "met" only on evidence: every round's server ran, the flood reached it whole, the
    // pushes it started all arrived, and the slow tablet's file came whole every round.
    const bool flood_whole = flood_ran == rounds && flood_received == kFloodCommands * rounds;
    const bool pushes_whole =
        zip_ran == rounds && zip_started >= rounds && zip_complete == zip_started;
    char buf[3][160];
    std::snprintf(buf[0], sizeof buf[0],
                  "%.0f descriptors, %d/%d answered, %d of %d commands received", pf.median,
                  answered, rounds, flood_received, kFloodCommands * rounds);
    std::snprintf(buf[1], sizeof buf[1], "%.1f MiB (idle %.1f), %d of %d started complete",
                  pm.median, im.median, zip_complete, zip_started);
    std::snprintf(buf[2], sizeof buf[2], "%.1f s, %d/%d whole", s.median, throttled_complete,
                  rounds);
    std::printf(
        "ROW|tablet flood: 1,100 commands, silent tablet (%d rounds)|idle %.0f descriptors|%s|"
        "-|< idle + 64, others answered, all received|%s\n",
        rounds, fi.median, buf[0],
        flood_whole && pf.median < fi.median + 64 && answered == rounds ? "yes" : "NO");
    std::printf(
        "ROW|tablet pushes: 12 x 32 MiB archive (%d rounds)|12 whole copies %.0f MiB|%s|-|"
        "< idle + 64 MiB, every push complete|%s\n",
        rounds, 12.0 * static_cast<double>(archive.size()) / (1 << 20), buf[1],
        pushes_whole && pm.median < im.median + 64 ? "yes" : "NO");
    std::printf(
        "ROW|slow tablet: 2 MiB at 400 KiB/s, AckTimeout 3 s (%d rounds)|ideal %.1f s|%s|"
        "%.2f (ideal / ours, times)|all whole|%s\n",
        rounds, ideal, buf[2], s.median > 0 ? ideal / s.median : 0.0,
        throttled_complete == rounds ? "yes" : "NO");
  }
  if (wrong) return bench::Failed("tablet abuse: a reply reported complete carried wrong bytes");
  return 0;
}
