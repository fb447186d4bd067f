// The loyalty card client: the tablet's card-information command looks a card up on the
// card server and answers with the holder's name and contacts. Each lookup opens its own
// connections (one for the contact types, one for the card), sends one request on each
// and reads one answer; the request layouts are in card_protocol.h.
//
// Every exchange is bounded: the connect, the send and the wait for the answer each end
// after the configured timeout, and the answer is cut at kCardBufferSize bytes. After
// Stop() every exchange, running or new, ends within about 200 ms.
//
// Threads: CardInfo may run on any number of reply threads at once. The only state shared
// between them is the request counter (an atomic: each request needs a distinct number
// and nothing else) and the diagnostic copy "TMP\PSSResponce0.xml" (the last writer wins).
#ifndef DINERVA_SERVICES_CARD_CLIENT_H_
#define DINERVA_SERVICES_CARD_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/working_folders.h"

namespace dinerva {

// A translated text for a key, or `def` when the language has none.
using TextLookupFn = std::function<std::string(std::string_view key, std::string_view def)>;

struct CardClientOptions {
  std::string server_ip;  // dotted IPv4, no name resolution
  int server_port = 0;
  std::chrono::milliseconds timeout{60000};
  std::string term_type;
  std::string global_type;
  // Off: the card holder's name, contacts and address are written as "***" in the log
  // (the answers are logged all the same, so that an exchange can still be followed).
  bool log_personal_data = false;

  // From section Bonra (and LogPersonalData of section Service); BonraTimeOut below 1 second counts
  // as 1.
  static CardClientOptions FromSettings(const StartSettings& s);
};

struct CardLookup {
  bool ok = false;
  std::string info;   // "<name|contact|...>" in UTF-8 on success
  std::string error;  // "ERR:" + a text on failure (from CardInfo), else empty
  // The failure was the card server's (no connection, no answer, no readable answer), not
  // a refusal of the card or of the request.
  bool peer_failed = false;
};

class CardClient {
 public:
  // `texts` may be empty (the default texts are used). Every reference must outlive the
  // client.
  CardClient(CardClientOptions options, Log& log, const Clock& clock, const WorkingFolders& folders,
             TextLookupFn texts);
  CardClient(const CardClient&) = delete;
  CardClient& operator=(const CardClient&) = delete;

  // Address, port and terminal type are all set.
  bool configured() const;

  // The tablet's command data "<card code>?<password>": the contact types, then the card.
  // On failure `error` is "ERR:" + the reason (localised) and "Bonra: " + it is logged.
  // The password is checked for presence only; it is never sent and never logged.
  CardLookup CardInfo(std::string_view data);

  // Sends the contact-types request and logs its answer; nothing else depends on it.
  void GetContactsTypesInfo();

  // Looks the card up. ok with `info`, or `error` (without the "ERR:" prefix).
  CardLookup GetCardInfo(std::string_view card_code);

  struct Exchange {
    std::string answer;  // up to kCardBufferSize bytes, up to the first zero byte
    std::string error;   // empty when an answer was read
  };
  // One request on a new connection: connect, send the request whole, read the answer
  // until the server closes or pauses after sending something, or until the timeout.
  Exchange SendMessage(std::string_view request);

  // The number the next request will carry.
  uint64_t next_message_id() const { return counter_.load() + 1; }

  // Where the result of each exchange goes: up, or down with the reason in plain words
  // (the server's address, the settings that name it and the system's error text). Set
  // before the first lookup; may stay empty.
  void set_health_report(std::function<void(bool up, std::string error)> report) {
    health_report_ = std::move(report);
  }

  // For shutdown: every exchange running now or started later fails within about 200 ms
  // ("... the server is shutting down" in the log); no lookup succeeds after it.
  // Irreversible; safe from any thread.
  void Stop() { stop_.store(true); }

 private:
  // `answer` as the log may show it (see CardClientOptions::log_personal_data).
  std::string Loggable(std::string_view answer) const;
  std::string Text(std::string_view key, std::string_view def) const;
  std::string NewRequest(std::string_view body);

  // Constant after construction.
  const CardClientOptions options_;
  Log& log_;
  const Clock& clock_;
  const WorkingFolders& folders_;
  const TextLookupFn texts_;
  std::function<void(bool, std::string)> health_report_;  // set before the first lookup

  // The request counter, 0 at start; the atomic increment gives every request its own
  // number without a lock.
  std::atomic<uint64_t> counter_{0};
  // Set once by Stop(); read by every wait of every exchange.
  std::atomic<bool> stop_{false};
};

}  // namespace dinerva

#endif  // DINERVA_SERVICES_CARD_CLIENT_H_
