// dinerva-possim: serves a sample restaurant as the central POS server would, on
// loopback, until SIGINT or SIGTERM.
//
//   dinerva-possim --data DIR --listen HOST:PORT [--password PWD | --ini FILE]
//                  [--error CMD[=TEXT]]... [--omit CMD:ATTR]... [--drop CMD]...
//                  [--trickle MS] [--trickle-on-signal MS] [--record FILE]
//
// The switches make one command misbehave: --error answers it with Status "Error" (and
// the ErrorText TEXT when given), --omit leaves the attribute ATTR out of its answers,
// --drop closes the connection in the middle of each of its answers. --trickle makes
// every answer slow: one byte every MS milliseconds; with --trickle-on-signal the answers
// trickle so from SIGUSR1 on and go whole again from SIGUSR2 on (a POS that is slow for a
// while). --record appends every CreateOrder, SaveOrder, UpdateOrder and WaiterMessage
// received, with its outcome, to FILE (see request_record.h); the file survives restarts.
// The transport key is the password given, or ServPWD of section VELKSERV in the settings
// file given with --ini (which keeps it off the command line). Each request's command is
// printed on standard output; the password never is.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/ini_file.h"
#include "common/strings.h"
#include "possim/pos_simulator.h"
#include "possim/reply_switches.h"
#include "possim/request_record.h"
#include "possim/restaurant.h"

namespace {

int Usage() {
  std::fprintf(
      stderr,
      "usage: dinerva-possim --data DIR --listen HOST:PORT [--password PWD | --ini FILE]\n"
      "                      [--error CMD[=TEXT]]... [--omit CMD:ATTR]... [--drop CMD]...\n"
      "                      [--trickle MS] [--trickle-on-signal MS] [--record FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dinerva;
  std::string data, listen = "127.0.0.1:2233", password;
  ReplySwitches switches;
  int trickle_ms = 0;
  int signal_trickle_ms = 0;
  std::string record_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--data") {
      data = argv[++i];
    } else if (arg == "--listen") {
      listen = argv[++i];
    } else if (arg == "--password") {
      password = argv[++i];
    } else if (arg == "--error") {
      if (!switches.AddError(argv[++i])) return Usage();
    } else if (arg == "--omit") {
      if (!switches.AddOmit(argv[++i])) return Usage();
    } else if (arg == "--drop") {
      switches.Drop(argv[++i]);
    } else if (arg == "--trickle") {
      const std::optional<int> ms = ParseInt(argv[++i]);
      if (!ms || *ms < 1) return Usage();
      trickle_ms = *ms;
    } else if (arg == "--trickle-on-signal") {
      const std::optional<int> ms = ParseInt(argv[++i]);
      if (!ms || *ms < 1) return Usage();
      signal_trickle_ms = *ms;
    } else if (arg == "--record") {
      record_path = argv[++i];
    } else if (arg == "--ini") {
      password = IniFile::Load(argv[++i]).Get("VELKSERV", "ServPWD").value_or("");
    } else {
      return Usage();
    }
  }
  if (data.empty()) return Usage();
  SimOptions options;
  const size_t colon = listen.rfind(':');
  const std::optional<int> port =
      colon == std::string::npos ? std::nullopt : ParseInt(listen.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return Usage();
  options.host = listen.substr(0, colon);
  options.port = static_cast<uint16_t>(*port);
  options.password = password;

  std::string error;
  auto restaurant = Restaurant::Load(data, &error);
  if (!restaurant) {
    std::fprintf(stderr, "dinerva-possim: %s\n", error.c_str());
    return 1;
  }

  RequestRecord record;
  if (!record_path.empty() && !record.Open(record_path, &error)) {
    std::fprintf(stderr, "dinerva-possim: %s\n", error.c_str());
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (signal_trickle_ms > 0) {
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  PosSimulator* served = nullptr;
  PosSimulator sim(options, [&](const std::string& request) {
    // One line per request: its command, and the whole document of a waiter message.
    const std::string command = PosSimulator::CommandOf(request);
    if (command == "WaiterMessage") {
      std::printf("dinerva-possim: %s\n", request.c_str());
    } else {
      std::printf("dinerva-possim: %s\n", command.c_str());
    }
    std::fflush(stdout);
    std::string reply =
        switches.Apply(request, *served, [&] { return restaurant->Answer(request); });
    record.Add(command, request, reply);
    return reply;
  });
  served = &sim;
  sim.SetTrickle(std::chrono::milliseconds(trickle_ms));
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "dinerva-possim: %s\n", error.c_str());
    return 1;
  }
  std::printf("dinerva-possim: serving %s on %s\n", data.c_str(), sim.address().c_str());
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&signals, &sig) == 0 && (sig == SIGUSR1 || sig == SIGUSR2)) {
    sim.SetTrickle(std::chrono::milliseconds(sig == SIGUSR1 ? signal_trickle_ms : trickle_ms));
    std::printf("dinerva-possim: answers %s\n", sig == SIGUSR1 ? "trickle" : "go whole again");
    std::fflush(stdout);
  }
  sim.Stop();
  std::printf("dinerva-possim: stopped after %zu requests\n", sim.Requests().size());
  return 0;
}
