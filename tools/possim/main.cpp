// dinerva-possim: serves a sample restaurant as the central POS server would, on
// loopback, until SIGINT or SIGTERM.
//
//   dinerva-possim --data DIR --listen HOST:PORT [--password PWD | --ini FILE]
//                  [--error CMD[=TEXT]]... [--omit CMD:ATTR]... [--drop CMD]...
//                  [--trickle MS]
//
// The switches make one command misbehave: --error answers it with Status "Error" (and
// the ErrorText TEXT when given), --omit leaves the attribute ATTR out of its answers,
// --drop closes the connection in the middle of each of its answers. --trickle makes
// every answer slow: one byte every MS milliseconds.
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
#include "possim/restaurant.h"

namespace {

int Usage() {
  std::fprintf(
      stderr,
      "usage: dinerva-possim --data DIR --listen HOST:PORT [--password PWD | --ini FILE]\n"
      "                      [--error CMD[=TEXT]]... [--omit CMD:ATTR]... [--drop CMD]...\n"
      "                      [--trickle MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dinerva;
  std::string data, listen = "127.0.0.1:2233", password;
  ReplySwitches switches;
  int trickle_ms = 0;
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

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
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
    return switches.Apply(request, *served, [&] { return restaurant->Answer(request); });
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
  sigwait(&signals, &sig);
  sim.Stop();
  std::printf("dinerva-possim: stopped after %zu requests\n", sim.Requests().size());
  return 0;
}
