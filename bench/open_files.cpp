// Descriptor driver: 500 tablets (by default) ask the real dinerva binary for the menu archive at
// once, with the server's tablet limit raised (MaxTabletConnections=1000), and count the replies
// lost. Each reply costs the server descriptors (the tablet's command connection, the
// connect-back, the file pushed, the settings file read on use), so 500 at once need far
// more than the usual soft limit of 1,024 open files.
//
// Two sides, on the same binary and input, round by round:
//   hard 1024   the server runs with 1,024:1,024 open files (soft:hard), as under
//               `prlimit --nofile=1024:1024`: it cannot raise its soft limit (how every
//               server ran before it raised the soft limit to the hard one at start);
//   as started  the server runs with the limits this driver was started with (the hard
//               limit must be above 1,024; the server raises its soft limit to it).
// Figures per side: replies lost (not whole and byte-exact within 90 s), the log lines of
// connect-backs that failed for want of descriptors ("ErrNo = 10024", the Windows number
// of EMFILE; "ErrNo = 24" counted too), all log lines naming "Too many open files", and the
// server's peak open descriptors, and the replies that arrived "whole" but without the
// archive (a server short of descriptors may list an empty folder). Median [min..max] over
// --rounds (default 3), and the row of bench/run_all.sh's table. The driver fails (exit 1)
// when a reply reported whole is wrong on the side with the limits raised. It removes its
// folder on every path.
//
//   bench_open_files [--server PATH] [--rounds N] [--tablets N] [--archive-kib N]
//                    [--rate-kib N]
//
// --tablets defaults to 500, --archive-kib (the menu archive's size) to 2048, --rate-kib
// (what each tablet reads a second, as over a busy wireless network; 0: full speed) to 512,
// so that the pushes overlap as they do in a restaurant.
#include <arpa/inet.h>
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
using dinerva::tabletsim::Reply;
using dinerva::tabletsim::TabletOptions;
using dinerva::tabletsim::TabletSim;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The address of tablet `i`: 127.0.0.2, ..., 127.0.0.254, 127.0.1.1, ... (never .0 or .255).
uint32_t TabletAddress(int i) {
  const uint32_t k = static_cast<uint32_t>(i) + 1;
  return htonl(0x7F000000u | ((k / 254) << 8) | (k % 254 + 1));
}

std::string ReadLog(const fs::path& folder) {
  std::ifstream in(folder / "Serv.log", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct RoundResult {
  int lost = 0;
  int errno_lines = 0;     // connect-backs that failed with EMFILE
  int too_many_lines = 0;  // every line naming the error
  int peak_fds = 0;
  int wrong = 0;                      // replies reported whole that are not the archive
  std::string first_wrong;            // what the first of them held
  std::vector<std::string> failures;  // a few distinct failure lines of the log
};

RoundResult RunRound(const std::string& binary, const fs::path& base, int tablets, int rate_kib,
                     std::optional<rlim_t> nofile, const std::string& archive) {
  RoundResult r;
  const fs::path dir = base / "round";
  const bench::ScopedFolder folder(dir);
  fs::create_directories(dir / "XMLS");
  fs::copy_file(fs::path(DINERVA_SOURCE_DIR) / "demo/XMLS/settings.xml", dir / "XMLS/settings.xml");
  fs::copy_file(fs::path(DINERVA_SOURCE_DIR) / "demo/XMLS/locres.xml", dir / "XMLS/locres.xml");
  std::ofstream(dir / "XMLS" / "menu.zip", std::ios::binary) << archive;

  std::vector<std::unique_ptr<TabletSim>> sims;
  uint16_t reply_port = 0;
  for (int i = 0; i < tablets; ++i) {
    TabletOptions o;
    o.address = TabletAddress(i);
    o.reply_port = reply_port;
    o.timeout = milliseconds(30000);
    o.read_rate = static_cast<int64_t>(rate_kib) * 1024;
    sims.push_back(std::make_unique<TabletSim>(o));
    std::string error;
    bench::Check(sims.back()->StartReplyListener(&error), "tablet reply listener: " + error);
    reply_port = sims.back()->reply_port();
  }
  const int port = bench::FreeTcpPort();
  bench::Check(port != 0, "no free port");
  // The tablet side's limits raised for this many tablets; no POS (no announcement).
  std::ofstream(dir / "Dinerva.ini") << "[Service]\nTabletListenAddress=127.0.0.1\nTCPPort=" << port
                                     << "\nTabletReplyPort=" << reply_port
                                     << "\nStatusPort=0\nMaxTabletConnections=1000\nAckTimeout=30\n"
                                     << "[EXPORTDATA]\nArchiveMenu=YES\n";
  bench::ChildOptions options;
  options.env = {"XDG_RUNTIME_DIR=" + base.string()};
  options.open_files = nofile;
  options.fix_open_files = true;
  auto child = std::make_unique<bench::ChildProcess>(
      std::vector<std::string>{binary, "--dir", dir.string(), "--instance-name",
                               "dinerva-open-files-" + std::to_string(getpid())},
      options);
  const auto started = steady_clock::now();
  while (ReadLog(dir).find("the server is started") == std::string::npos) {
    bench::Check(steady_clock::now() - started < std::chrono::seconds(20),
                 "the server did not start");
    std::this_thread::sleep_for(milliseconds(50));
  }
  for (auto& t : sims) {
    std::string error;
    bench::Check(t->Connect(LoopbackAddress(1), static_cast<uint16_t>(port), &error),
                 "tablet connect: " + error);
  }
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak = std::max(peak.load(), child->OpenDescriptors());
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  for (int i = 0; i < tablets; ++i) sims[i]->Send("ZipMenu:DEV" + std::to_string(i));
  const auto deadline = steady_clock::now() + std::chrono::seconds(90);
  for (auto& t : sims) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    std::optional<Reply> reply = t->WaitReply(std::max(milliseconds(1), left));
    if (!reply || !reply->complete) {
      ++r.lost;
      continue;
    }
    if (reply->files.size() != 1 || reply->files[0].bytes != archive) {
      ++r.wrong;
      if (r.wrong == 1) {
        r.first_wrong =
            "header " + reply->header + ", " + std::to_string(reply->files.size()) + " file(s)" +
            (reply->files.empty() ? std::string()
                                  : ", the first " + reply->files[0].name + " of " +
                                        std::to_string(reply->files[0].bytes.size()) + " bytes");
      }
    }
  }
  sampling = false;
  sampler.join();
  r.peak_fds = peak.load();
  const std::string log = ReadLog(dir);
  r.errno_lines = Count(log, "ErrNo = 10024") + Count(log, "ErrNo = 24 ");
  r.too_many_lines = Count(log, "Too many open files");
  // The first few distinct failures the server logged, for the report (numbers cut off).
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line) && r.failures.size() < 4;) {
    if (line.find("Error") == std::string::npos && line.find("given up") == std::string::npos) {
      continue;
    }
    const size_t text = line.find(' ', line.find(' ', line.find(' ', line.find(' ') + 1) + 1) + 1);
    if (text == std::string::npos) continue;
    std::string what = line.substr(text + 1, 90);
    if (std::find(r.failures.begin(), r.failures.end(), what) == r.failures.end()) {
      r.failures.push_back(what);
    }
  }
  for (auto& t : sims) t->RequestStop();
  child.reset();
  sims.clear();
  return r;
}

std::string Describe(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return "-";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.0f [%.0f..%.0f]", v[v.size() / 2], v.front(), v.back());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = DINERVA_BIN;
  int rounds = 3;
  int tablets = 500;
  int archive_kib = 2048;
  int rate_kib = 512;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::min(9, std::atoi(argv[++i])));
    } else if (a == "--archive-kib" && i + 1 < argc) {
      archive_kib = std::max(1, std::min(65536, std::atoi(argv[++i])));
    } else if (a == "--rate-kib" && i + 1 < argc) {
      rate_kib = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--tablets" && i + 1 < argc) {
      tablets = std::max(1, std::min(990, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr,
                   "usage: bench_open_files [--server PATH] [--rounds N] [--tablets N] "
                   "[--archive-kib N] [--rate-kib N]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  return bench::Main([&] {
    // The simulated tablets hold three descriptors each and more.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    bench::Check(
        rl.rlim_max > 1024 + 3 * static_cast<rlim_t>(tablets),
        "the hard open-files limit is too low for this driver: " + std::to_string(rl.rlim_max));
    const rlim_t inherited_hard = rl.rlim_max;
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);

    const bench::TempDir folder("dinerva_open_files");
    std::string archive(static_cast<size_t>(archive_kib) * 1024, '\0');
    for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>((i * 131) & 0xFF);
    const std::pair<const char*, std::optional<rlim_t>> sides[] = {{"hard 1024", 1024},
                                                                   {"as started", std::nullopt}};
    std::vector<RoundResult> results[2];
    for (int round = 0; round < rounds; ++round) {
      for (int s = 0; s < 2; ++s) {
        RoundResult r =
            RunRound(server, folder.path(), tablets, rate_kib, sides[s].second, archive);
        std::fprintf(stderr,
                     "round %d %s: lost %d, whole but wrong %d%s%s, ErrNo lines %d, EMFILE lines "
                     "%d, peak fds %d\n",
                     round + 1, sides[s].first, r.lost, r.wrong, r.wrong ? ": " : "",
                     r.first_wrong.c_str(), r.errno_lines, r.too_many_lines, r.peak_fds);
        for (const std::string& f : r.failures) std::fprintf(stderr, "  log: %s\n", f.c_str());
        results[s].push_back(r);
      }
    }
    std::printf(
        "%d tablets, ZipMenu at once (%d KiB archive, tablets read %d KiB/s), "
        "MaxTabletConnections=1000; hard open-files limit as started: %llu\n",
        tablets, archive_kib, rate_kib, static_cast<unsigned long long>(inherited_hard));
    std::printf("%-11s %-16s %-18s %-20s %-16s %s\n", "side", "replies lost", "whole but wrong",
                "ErrNo = 10024 lines", "EMFILE lines", "peak descriptors");
    std::string figures[2];
    int bad_after = 0;
    for (int s = 0; s < 2; ++s) {
      std::vector<double> lost, wrong, errno_lines, emfile, fds;
      for (const RoundResult& r : results[s]) {
        lost.push_back(r.lost);
        wrong.push_back(r.wrong);
        errno_lines.push_back(r.errno_lines);
        emfile.push_back(r.too_many_lines);
        fds.push_back(r.peak_fds);
        if (s == 1) bad_after += r.lost + r.wrong;
      }
      std::printf("%-11s %-16s %-18s %-20s %-16s %s\n", sides[s].first, Describe(lost).c_str(),
                  Describe(wrong).c_str(), Describe(errno_lines).c_str(), Describe(emfile).c_str(),
                  Describe(fds).c_str());
      figures[s] = Describe(lost) + " lost, " + Describe(wrong) + " wrong, " +
                   Describe(errno_lines) + " ErrNo=10024";
    }
    // With the limits raised every reply must arrive whole and exact: anything else is a
    // fault of the server (or of this driver), not a figure.
    bench::Check(std::all_of(results[1].begin(), results[1].end(),
                             [](const RoundResult& r) { return r.wrong == 0; }),
                 "a reply reported whole carried wrong bytes with the limits raised");
    bench::Row(std::to_string(tablets) + " tablets fetch the menu at once",
               "hard limit 1024: " + figures[0], figures[1], "-", "none lost", bad_after == 0);
  });
}
