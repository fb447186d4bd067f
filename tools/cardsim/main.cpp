// dinerva-cardsim: a loyalty card server on loopback, until SIGINT or SIGTERM.
//
//   dinerva-cardsim --listen 127.0.0.1:2600 [--cards FILE] [--term-type T]
//                   [--silent | --close | --no-xml | --overlong] [--delay MS]
#include <cstdio>
#include <string>

#include "cardsim/card_sim.h"
#include "common/strings.h"
#include "loopback/peer_main.h"

namespace {

// Every argument error in main returns this 2 directly, unlike a bad cards file, which returns 1.
int Usage() {
  std::fprintf(stderr,
               "usage: dinerva-cardsim --listen HOST:PORT [--cards FILE] [--term-type T]\n"
               "         [--silent | --close | --no-xml | --overlong] [--delay MS]\n"
               "  --cards FILE   cards as lines code;status;holder;type=value;... (default:\n"
               "                 1001 active with contacts, 1002 blocked, 1003 without holder)\n"
               "  --term-type T  refuse requests of another terminal type\n"
               "  --silent       read each request and never answer\n"
               "  --close        read each request and close without answering\n"
               "  --no-xml       answer with header lines only\n"
               "  --overlong     answer with a document far longer than the client's buffer\n"
               "  --delay MS     wait this long before each answer\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dinerva;
  using namespace dinerva::cardsim;
  CardSimOptions options;
  // The header's default is false; this program always prints one line per request.
  options.print = true;
  std::string listen = "127.0.0.1:2600";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances i past the value only when one follows. "--delay" as the last argument yields
    // nullptr, and main answers with the usage text.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--silent") {
      options.mode = CardSimMode::kSilent;
    } else if (arg == "--close") {
      options.mode = CardSimMode::kClose;
    } else if (arg == "--no-xml") {
      options.mode = CardSimMode::kNoXml;
    } else if (arg == "--overlong") {
      options.mode = CardSimMode::kOverlong;
    } else if (arg == "--listen" || arg == "--cards" || arg == "--term-type" || arg == "--delay") {
      const char* v = value();
      if (!v) return Usage();
      if (arg == "--listen") {
        listen = v;
      } else if (arg == "--term-type") {
        options.term_type = v;
      } else if (arg == "--delay") {
        // An unparsable or negative delay is refused; "--delay 250" waits 250 ms before each
        // answer.
        const auto ms = ParseInt(v);
        if (!ms || *ms < 0) return Usage();
        options.delay = std::chrono::milliseconds(*ms);
      } else {
        std::string error;
        // The cards list starts as the demo cards and is handed to LoadCards. A malformed file
        // ends the program with its message and exit code 1.
        if (!LoadCards(v, &options.cards, &error)) {
          std::fprintf(stderr, "dinerva-cardsim: %s\n", error.c_str());
          return 1;
        }
      }
    } else {
      return Usage();
    }
  }
  if (!ParseLoopbackEndpoint(listen, &options.address, &options.port)) return Usage();

  // Constructed before CardSim starts its threads, so they inherit the blocked SIGINT and SIGTERM
  // and only the main thread's wait receives them.
  StopSignals signals;
  CardSim sim(options);
  // The lambda runs only after Start succeeds, so sim.port() is the bound port, including a free
  // one chosen for port 0.
  return ServeUntilStopped("dinerva-cardsim", signals, sim, [&] {
    return std::to_string(options.cards.size()) + " cards on " + DottedAddress(options.address) +
           ":" + std::to_string(sim.port());
  });
}
