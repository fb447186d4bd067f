// dinerva-dornsim: the older POS generation's message server on loopback, until SIGINT or
// SIGTERM.
//
//   dinerva-dornsim --listen 127.0.0.1:2700 [--late-greeting MS] [--greeting-line-break]
//                   [--silent | --overlong | --huge-length] [--save-error N]
#include <cstdio>
#include <string>

#include "common/strings.h"
#include "dornsim/dorn_sim.h"
#include "loopback/peer_main.h"

namespace {

// Returns exit code 2, the code for every argument error in this program.
int Usage() {
  std::fprintf(stderr,
               "usage: dinerva-dornsim --listen HOST:PORT [--late-greeting MS]\n"
               "         [--greeting-line-break] [--silent | --overlong | --huge-length]\n"
               "         [--save-error N]\n"
               "  --late-greeting MS     greet this long after the connection is made\n"
               "  --greeting-line-break  greet with \"Connected\" and a line break\n"
               "  --silent               read each request and never answer\n"
               "  --overlong             answer with 40,000 bytes\n"
               "  --huge-length          answer with a length field of 1,000,000\n"
               "  --save-error N         answer order saving with the error number N\n"
               "Waiters 1111 and 2222; orders on tables 1 to 30.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dinerva;
  using namespace dinerva::dornsim;
  DornSimOptions options;
  // The header's default is false; this program always prints each request's command, parameter
  // and text.
  options.print = true;
  std::string listen = "127.0.0.1:2700";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--silent") {
      options.mode = DornSimMode::kSilent;
    } else if (arg == "--overlong") {
      options.mode = DornSimMode::kOverlong;
    } else if (arg == "--huge-length") {
      options.mode = DornSimMode::kHugeLength;
    } else if (arg == "--greeting-line-break") {
      // Replaces the default "Connected" plus a zero byte with a carriage return and line feed
      // ending.
      options.greeting = "Connected\r\n";
    } else if ((arg == "--listen" || arg == "--late-greeting" || arg == "--save-error") &&
               i + 1 < argc) {
      const std::string v = argv[++i];
      if (arg == "--listen") {
        listen = v;
      } else if (arg == "--save-error") {
        options.save_error = v;
      } else {
        // A delay of 0 keeps the greeting immediate, sent on accept.
        const auto ms = ParseInt(v);
        if (!ms || *ms < 0) return Usage();
        options.greeting_delay = std::chrono::milliseconds(*ms);
      }
    } else {
      // A value switch given last, without its value, also ends up here.
      return Usage();
    }
  }
  // Parsed after all switches, so the last --listen wins, and only loopback hosts pass.
  if (!ParseLoopbackEndpoint(listen, &options.address, &options.port)) return Usage();

  // Must come before DornSim starts its threads, so they inherit the blocked signals.
  StopSignals signals;
  DornSim sim(options);
  // Runs after a successful Start, so the printed port is the bound one.
  return ServeUntilStopped("dinerva-dornsim", signals, sim, [&] {
    return "on " + DottedAddress(options.address) + ":" + std::to_string(sim.port());
  });
}
