// A scripted stand-in for the older POS generation's message server (Dorn) on loopback:
// greets each connection with "Connected" and a zero byte, reads one request message
// (dorn_message.h), answers it from a small restaurant and closes.
//
//   BINLD   "OK"                       (the menu files are the POS's own business)
//   REGIOS  "1", id, name, info, image (cp866) for a known waiter code; "0" otherwise
//   CRORD   "0", visit, order, table name for tables 1 to 30; "1" otherwise
//   SVORD   "0", or the configured error number
//   SNDMSG  "0"
//
// Every answer payload is lines ended by a line feed, then a carriage return. Switches make
// it misbehave: a late or different greeting, no answer, an answer beyond the client's
// receive buffer, a length field larger than that buffer. A malformed request (a length
// outside the request buffer, a missing 104 mark, an unknown command) is answered with no
// message at all, recorded as an error and printed to standard error.
//
// Threads: see LoopbackServer. requests(), messages() and errors() may be called from any
// thread; the restaurant's counters are guarded by mu_.
#ifndef DINERVA_TOOLS_DORNSIM_DORN_SIM_H_
#define DINERVA_TOOLS_DORNSIM_DORN_SIM_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "loopback/loopback_server.h"

namespace dinerva::dornsim {

enum class DornSimMode {
  kNormal,
  kSilent,      // reads the request and never answers
  kOverlong,    // an answer of 40,000 bytes whose length field says so
  kHugeLength,  // a short answer whose length field says 1,000,000
};

struct DornWaiter {
  std::string code;
  std::string id;
  std::string name;  // UTF-8; sent in cp866
  std::string info;
  std::string image;
};

struct DornSimOptions {
  uint32_t address = LoopbackAddress(1);
  uint16_t port = 0;  // 0: a free port
  DornSimMode mode = DornSimMode::kNormal;
  std::string greeting = std::string("Connected\0", 10);
  std::chrono::milliseconds greeting_delay{0};
  std::string save_error;  // non-empty: SVORD answers with this line 1
  // Answer payloads that replace the restaurant's for a command (tests).
  std::map<std::string, std::string> replies;
  std::chrono::milliseconds read_timeout{10000};
  bool print = false;  // one line per request on stdout
};

struct DornSimRequest {
  std::string bytes;  // as received
  std::string command;
  std::string param;
  std::string payload;  // the bytes after offset 26 up to the length field
};

class DornSim {
 public:
  explicit DornSim(DornSimOptions options);
  bool Start(std::string* error) { return server_.Start(error); }
  void Stop() { server_.Stop(); }
  uint16_t port() const { return server_.port(); }

  std::vector<DornSimRequest> requests() const;
  std::vector<std::string> errors() const;
  // The answer payload for a request (as sent in normal mode).
  std::string Answer(const DornSimRequest& r);

 private:
  void Serve(Socket& s);
  bool ReadRequest(const Socket& s, DornSimRequest* r, std::string* error);
  void Fail(const std::string& what);

  const DornSimOptions options_;
  const std::vector<DornWaiter> waiters_;
  mutable std::mutex mu_;
  std::vector<DornSimRequest> requests_;  // guarded by mu_
  std::vector<std::string> errors_;       // guarded by mu_
  int next_visit_ = 6001;                 // guarded by mu_
  LoopbackServer server_;                 // last: its threads use the members above
};

}  // namespace dinerva::dornsim

#endif  // DINERVA_TOOLS_DORNSIM_DORN_SIM_H_
