// Shutdown driver: how long the real dinerva binary takes to end after SIGTERM while its
// peers hold it up (and, with --before, a second binary on the same input, round by round,
// for a before/after comparison). Each round runs one server in a fresh program folder on
// loopback:
//
//   idle       nothing in flight (the anchor: what a shutdown costs by itself)
//   trickle    the reference download of a tablet's announcement is receiving from a POS
//              that answers one byte every 2 s (well within PosReplyTimeout)
//   connect    a reply's connect-back goes to a tablet address that never answers a
//              connect (its reply port's queue is full, so the SYNs go unanswered)
//   stalled    a 16 MiB menu archive goes to a tablet that stopped reading
//   card       a tablet's card lookup waits on a card server that never answers
//              (BonraTimeOut 60 s)
//   dorn       the menu load of an announcement waits on an older-POS message server
//              that never answers (DornTimeOut 60 s)
//
// The wait for the exit is capped at --cap seconds (default 60); a server still running
// then is killed and reported as "did not exit within N s". Prints medians [min..max] per
// binary and case and, for this build's binary, the rows of bench/run_all.sh's table. The
// driver checks that each case really had its peer holding the server (the POS got the
// request, the connect-back was pending, the push had started, the card server or message
// server got the request) and fails otherwise.
// It removes its folder on every path.
//
//   bench_shutdown [--server PATH] [--before PATH] [--rounds N] [--cap SECONDS]
//                  [--cases idle,trickle,connect,stalled,card,dorn]
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "cardsim/card_sim.h"
#include "common/socket.h"
#include "dornsim/dorn_sim.h"
#include "possim/pos_simulator.h"
#include "possim/restaurant.h"
#include "tablet/tablet_sim.h"

namespace {

namespace fs = std::filesystem;
using dinerva::LoopbackAddress;
using dinerva::Socket;
using dinerva::tabletsim::TabletOptions;
using dinerva::tabletsim::TabletSim;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string ReadLog(const fs::path& folder) {
  std::ifstream in(folder / "Serv.log", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

bool WaitFor(const std::function<bool()>& ready, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return ready();
}

// A tablet address whose reply port takes no connection: a listener with a queue of one,
// filled, so that the kernel leaves further SYNs unanswered and a connect waits.
class BlackHole {
 public:
  BlackHole(uint32_t address, uint16_t port) {
    int err = 0;
    const char* step = "";
    listener_ = dinerva::TcpListen(address, port, 0, &err, &step);
    if (!listener_.valid()) throw bench::Failure(std::string("black hole: ") + step);
    for (int i = 0; i < 3; ++i) {
      Socket s = dinerva::OpenTcpSocket(&err);
      if (s.valid()) {
        dinerva::ConnectWithin(s, address, this->port(), milliseconds(300));
        fillers_.push_back(std::move(s));
      }
    }
  }
  uint16_t port() const { return dinerva::LocalPort(listener_); }

 private:
  Socket listener_;
  std::vector<Socket> fillers_;
};

enum class Case { kIdle, kTrickle, kConnect, kStalled, kCard, kDorn };
constexpr const char* kCaseNames[] = {"idle", "trickle", "connect", "stalled", "card", "dorn"};
constexpr int kCases = 6;

// One round of one case: its own folder, peers and server. Returns the seconds to exit,
// or nullopt when the server did not exit within the cap.
std::optional<double> RunCase(Case c, const std::string& binary, const fs::path& base,
                              std::chrono::seconds cap, const std::string& archive) {
  const fs::path dir = base / kCaseNames[static_cast<int>(c)];
  const bench::ScopedFolder folder(dir);
  fs::create_directories(dir / "XMLS");
  fs::copy_file(fs::path(DINERVA_SOURCE_DIR) / "demo/XMLS/settings.xml", dir / "XMLS/settings.xml");
  fs::copy_file(fs::path(DINERVA_SOURCE_DIR) / "demo/XMLS/locres.xml", dir / "XMLS/locres.xml");

  std::string error;
  auto restaurant =
      dinerva::Restaurant::Load(fs::path(DINERVA_SOURCE_DIR) / "demo/restaurant", &error);
  bench::Check(restaurant != nullptr, "restaurant: " + error);
  dinerva::SimOptions so;
  so.password = "demo";
  dinerva::PosSimulator pos(so, [&](const std::string& r) { return restaurant->Answer(r); });
  bench::Check(pos.Start(&error), "POS simulator: " + error);
  if (c == Case::kTrickle) pos.SetTrickle(milliseconds(2000));

  const uint32_t tablet_ip = LoopbackAddress(c == Case::kConnect ? 3 : 2);
  std::unique_ptr<BlackHole> hole;
  TabletOptions to;
  to.address = tablet_ip;
  to.reply_port = 0;
  if (c == Case::kStalled) to.stall_after = 0;
  TabletSim tablet(to);
  uint16_t reply_port = 0;
  if (c == Case::kConnect) {
    hole = std::make_unique<BlackHole>(tablet_ip, 0);
    reply_port = hole->port();
  } else {
    bench::Check(tablet.StartReplyListener(&error), "tablet: " + error);
    reply_port = tablet.reply_port();
  }
  if (c == Case::kStalled) {
    std::ofstream(dir / "XMLS" / "menu.zip", std::ios::binary) << archive;
  }
  // The side peers that never answer, each with its own 60 s per-step bound.
  std::string side_settings;
  std::unique_ptr<dinerva::cardsim::CardSim> cards;
  std::unique_ptr<dinerva::dornsim::DornSim> dorn;
  if (c == Case::kCard) {
    dinerva::cardsim::CardSimOptions co;
    co.mode = dinerva::cardsim::CardSimMode::kSilent;
    co.term_type = "7";
    cards = std::make_unique<dinerva::cardsim::CardSim>(co);
    bench::Check(cards->Start(&error), "card server: " + error);
    side_settings =
        "[Bonra]\nBonraServIP=127.0.0.1\nBonraServPort=" + std::to_string(cards->port()) +
        "\nBonraTermType=7\nBonraGlobalType=1\nBonraTimeOut=60\n";
  } else if (c == Case::kDorn) {
    dinerva::dornsim::DornSimOptions dso;
    dso.mode = dinerva::dornsim::DornSimMode::kSilent;
    dorn = std::make_unique<dinerva::dornsim::DornSim>(dso);
    bench::Check(dorn->Start(&error), "message server: " + error);
    side_settings = "[VELK6]\nDORN_IP=127.0.0.1\nDORN_PORT=" + std::to_string(dorn->port()) +
                    "\nDornTimeOut=60\n";
  }

  const int port = bench::FreeTcpPort();
  bench::Check(port != 0, "no free port");
  std::ofstream(dir / "Dinerva.ini")
      << "[Service]\nTabletListenAddress=127.0.0.1\nTCPPort=" << port
      << "\nTabletReplyPort=" << reply_port << "\nStatusPort=0\n"
      << (c == Case::kDorn ? "VelkConnect=123\n" : "") << "[VELKSERV]\nServAddr=" << pos.address()
      << "\nServPWD=demo\nUpdateTime=600\nStationCode=1\n"
      << "[EXPORTDATA]\nArchiveMenu=" << (c == Case::kStalled ? "YES" : "NO") << "\n"
      << side_settings;
  // The instance lock goes to the driver's folder, so a killed server leaves nothing behind
  // elsewhere.
  bench::ChildOptions options;
  options.env = {"XDG_RUNTIME_DIR=" + base.string()};
  bench::ChildProcess child({binary, "--dir", dir.string(), "--instance-name",
                             "dinerva-shutdown-" + std::to_string(getpid())},
                            options);
  bench::Check(
      WaitFor([&] { return ReadLog(dir).find("TCPServerThread: START.") != std::string::npos; },
              milliseconds(20000)),
      "the server did not start");
  // The first poster cycle marks the server started; file pushes wait for it.
  std::this_thread::sleep_for(milliseconds(800));
  if (c != Case::kIdle) {
    bench::Check(tablet.Connect(LoopbackAddress(1), static_cast<uint16_t>(port), &error),
                 "tablet connect: " + error);
  }
  switch (c) {
    case Case::kIdle:
      break;
    case Case::kTrickle:
      bench::Check(tablet.Send("2Start:DEV1"), "announce");
      bench::Check(WaitFor([&] { return !pos.Requests().empty(); }, milliseconds(10000)),
                   "the POS got no request");
      break;
    case Case::kConnect:
      bench::Check(tablet.Send("Hello"), "command");
      break;
    case Case::kStalled:
      bench::Check(tablet.Send("ZipMenu:DEV1"), "command");
      bench::Check(WaitFor([&] { return ReadLog(dir).find("Sent file: #1") != std::string::npos; },
                           milliseconds(10000)),
                   "the push did not start");
      break;
    case Case::kCard:
      // The lookup needs an announced tablet.
      bench::Check(tablet.Send("2Start:DEV1"), "announce");
      bench::Check(tablet.WaitReply(milliseconds(20000)).has_value(),
                   "no reply to the announcement");
      bench::Check(tablet.Send("CardInfo:DEV1;1001?pw"), "card lookup");
      bench::Check(WaitFor([&] { return !cards->requests().empty(); }, milliseconds(10000)),
                   "the card server got no request");
      break;
    case Case::kDorn:
      bench::Check(tablet.Send("2Start:DEV1"), "announce");
      bench::Check(WaitFor([&] { return !dorn->requests().empty(); }, milliseconds(10000)),
                   "the message server got no request");
      break;
  }
  // Let the peer take hold: the reply is trickling, the connect is waiting, the socket's
  // buffers are full.
  std::this_thread::sleep_for(milliseconds(1500));
  if (c == Case::kConnect) {
    bench::Check(ReadLog(dir).find("connect IP") == std::string::npos,
                 "the connect-back failed at once instead of waiting");
  }
  std::optional<double> seconds = child.Terminate(cap);
  tablet.RequestStop();
  return seconds;
}

struct Figures {
  std::vector<double> seconds;
  int not_exited = 0;
};

std::string Describe(const Figures& f, int cap) {
  std::vector<double> v = f.seconds;
  std::sort(v.begin(), v.end());
  char buf[160];
  if (v.empty()) {
    std::snprintf(buf, sizeof buf, "did not exit within %d s (%d of %d rounds)", cap, f.not_exited,
                  f.not_exited);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.2f s [%.2f..%.2f]", v[v.size() / 2], v.front(), v.back());
  std::string s = buf;
  if (f.not_exited > 0) {
    s += "; did not exit within " + std::to_string(cap) + " s in " + std::to_string(f.not_exited) +
         " of " + std::to_string(f.not_exited + v.size()) + " rounds";
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = DINERVA_BIN;
  std::string before;
  int rounds = 3;
  int cap = 60;
  std::string only;  // a comma-separated list of cases; empty: all
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (a == "--before" && i + 1 < argc) {
      before = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::min(9, std::atoi(argv[++i])));
    } else if (a == "--cases" && i + 1 < argc) {
      only.assign(1, ',');
      only += argv[++i];
      only += ',';
    } else if (a == "--cap" && i + 1 < argc) {
      cap = std::max(5, std::min(600, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr,
                   "usage: bench_shutdown [--server PATH] [--before PATH] [--rounds N] "
                   "[--cap SECONDS] [--cases idle,trickle,connect,stalled,card,dorn]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  return bench::Main([&] {
    std::vector<std::pair<std::string, std::string>> binaries;  // label, path
    if (!before.empty()) binaries.emplace_back("before", before);
    binaries.emplace_back("this", server);
    const bench::TempDir folder("dinerva_shutdown");
    std::string archive(16u << 20, '\0');
    for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>((i * 131) & 0xFF);

    const Case cases[] = {Case::kIdle,    Case::kTrickle, Case::kConnect,
                          Case::kStalled, Case::kCard,    Case::kDorn};
    std::vector<std::vector<Figures>> figures(binaries.size(), std::vector<Figures>(kCases));
    // Round by round, each binary in turn, so both meet the same machine state.
    for (int round = 0; round < rounds; ++round) {
      for (size_t b = 0; b < binaries.size(); ++b) {
        for (Case c : cases) {
          const std::string name = kCaseNames[static_cast<int>(c)];
          if (!only.empty() && only.find("," + name + ",") == std::string::npos) continue;
          const std::optional<double> s =
              RunCase(c, binaries[b].second, folder.path(), std::chrono::seconds(cap), archive);
          Figures& f = figures[b][static_cast<int>(c)];
          s ? f.seconds.push_back(*s) : static_cast<void>(++f.not_exited);
          std::fprintf(stderr, "round %d %s %s: %s\n", round + 1, binaries[b].first.c_str(),
                       kCaseNames[static_cast<int>(c)],
                       s ? bench::Fixed(*s, 2).c_str() : "did not exit");
        }
      }
    }
    std::printf("%-8s %-7s %s\n", "case", "binary", "SIGTERM to exit, median [min..max]");
    for (size_t b = 0; b < binaries.size(); ++b) {
      for (Case c : cases) {
        const Figures& f = figures[b][static_cast<int>(c)];
        if (f.seconds.empty() && f.not_exited == 0) continue;  // not run
        std::printf("%-8s %-7s %s\n", kCaseNames[static_cast<int>(c)], binaries[b].first.c_str(),
                    Describe(figures[b][static_cast<int>(c)], cap).c_str());
      }
    }
    const std::vector<Figures>& mine = figures.back();
    const bool idle_run = !mine[0].seconds.empty() || mine[0].not_exited > 0;
    const std::string idle = idle_run ? "idle " + Describe(mine[0], cap) : "-";
    const char* works[] = {nullptr,
                           "SIGTERM, POS trickling a reply",
                           "SIGTERM, connect-back to a tablet that never answers",
                           "SIGTERM, push to a tablet that stopped reading",
                           "SIGTERM, card lookup on a silent card server",
                           "SIGTERM, older-POS menu load on a silent message server"};
    for (Case c : {Case::kTrickle, Case::kConnect, Case::kStalled, Case::kCard, Case::kDorn}) {
      const Figures& f = mine[static_cast<int>(c)];
      if (f.seconds.empty() && f.not_exited == 0) continue;  // not run
      bench::Timing t;
      t.seconds = f.seconds;
      const bool met = f.not_exited == 0 && !f.seconds.empty() && t.median() < 5.0;
      bench::Row(works[static_cast<int>(c)], idle, Describe(f, cap), "-", "< 5 s", met);
    }
  });
}
