// A scripted stand-in for the loyalty card server on loopback: reads one request per
// connection (the header block and the XML body the card client sends), checks it, answers
// the contact types or the card from its list, and closes. Switches make it misbehave:
// silent (reads, never answers), closing (reads, closes without a word), slow (answers
// after a delay), without XML (header lines only), over-long (an answer far beyond the
// client's buffer).
//
// A request that is not what the client must send (a malformed header block, a
// Content-Length that does not match the body, an unknown action, another terminal type)
// is answered with "400 Bad Request" and no XML, recorded as an error and printed to
// standard error.
//
// Threads: see LoopbackServer. requests() and errors() may be called from any thread.
#ifndef DINERVA_TOOLS_CARDSIM_CARD_SIM_H_
#define DINERVA_TOOLS_CARDSIM_CARD_SIM_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loopback/loopback_server.h"

namespace dinerva::cardsim {

struct SimCard {
  std::string code;
  std::string status = "Active";
  std::string holder;                                 // empty: no Holders element
  std::vector<std::pair<int, std::string>> contacts;  // type, value
};

// Three cards: 1001 active with a holder and contacts of types 3, 4 and 5; 1002 blocked;
// 1003 active without holder or contacts.
std::vector<SimCard> DemoCards();
// Reads cards from lines "code;status;holder;type=value;type=value..." ("#" starts a
// comment line). False with *error on a malformed line.
bool LoadCards(const std::string& file, std::vector<SimCard>* cards, std::string* error);

enum class CardSimMode { kNormal, kSilent, kClose, kNoXml, kOverlong };

struct CardSimOptions {
  uint32_t address = LoopbackAddress(1);
  uint16_t port = 0;  // 0: a free port
  CardSimMode mode = CardSimMode::kNormal;
  std::chrono::milliseconds delay{0};  // before each answer
  std::string term_type;               // empty: any terminal type is accepted
  std::vector<SimCard> cards = DemoCards();
  std::chrono::milliseconds read_timeout{10000};  // each wait for request bytes
  bool print = false;                             // one line per request on stdout
};

struct CardSimRequest {
  std::string bytes;  // the request as received
  uint64_t message_id = 0;
  std::string action;
  std::string card_code;
};

class CardSim {
 public:
  explicit CardSim(CardSimOptions options);
  bool Start(std::string* error) { return server_.Start(error); }
  void Stop() { server_.Stop(); }
  uint16_t port() const { return server_.port(); }

  std::vector<CardSimRequest> requests() const;
  std::vector<std::string> errors() const;

  // The answer to a well-formed request (header lines and XML), as sent in normal mode.
  std::string Answer(const CardSimRequest& request) const;

 private:
  void Serve(Socket& s);
  bool ReadRequest(const Socket& s, CardSimRequest* r, std::string* error);
  void Fail(const std::string& what);

  const CardSimOptions options_;
  mutable std::mutex mu_;
  std::vector<CardSimRequest> requests_;  // guarded by mu_
  std::vector<std::string> errors_;       // guarded by mu_
  LoopbackServer server_;                 // last: its threads use the members above
};

}  // namespace dinerva::cardsim

#endif  // DINERVA_TOOLS_CARDSIM_CARD_SIM_H_
