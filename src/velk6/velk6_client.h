// The client of the older POS generation: five requests to its message server (Dorn), each
// one binary message (dorn_message.h) over a short TCP connection of its own, answered by
// one message whose payload is a few lines of text. It implements OlderPos, which the login,
// the order operations, the waiter call and the menu export use when the server runs
// against that generation.
//
// Every exchange is bounded: the connect, the send and the wait for the answer each end
// after DornTimeOut, and the whole exchange after PosExchangeTimeout; after Stop() every
// exchange, running or new, fails within about 200 ms. The greeting must arrive within
// 50 ms of the connection; an answer is
// read into at most 32,769 bytes, and one whose length field exceeds that buffer or the
// request buffer, or that is shorter than a message header, fails the exchange. Failures
// never raise: each operation returns false or its "ERR:" reply.
//
// Threads: every call uses its own socket and buffers and touches no shared state, so any
// number of reply threads may call at once.
#ifndef DINERVA_VELK6_VELK6_CLIENT_H_
#define DINERVA_VELK6_VELK6_CLIENT_H_

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/older_pos.h"
#include "core/settings.h"

namespace dinerva {

struct Velk6Options {
  std::string dorn_ip;  // dotted IPv4, no name resolution
  int dorn_port = 0;
  std::chrono::milliseconds timeout{30000};            // each step of an exchange
  std::chrono::milliseconds exchange_timeout{600000};  // the whole exchange
  std::chrono::milliseconds greeting_wait{50};
  std::filesystem::path xmls_folder;  // the program's "XMLs" folder, sent with BINLD

  // From section VELK6 (DornTimeOut below 1 second counts as 1) and PosExchangeTimeout of
  // section Service (read as the POS transport reads it).
  static Velk6Options FromSettings(const StartSettings& s, std::filesystem::path xmls_folder);
};

// One exchange's outcome: on success `status` is the answer's payload text and `answer`
// the answer message (its length-field bytes); otherwise `status` says what failed.
struct DornExchangeResult {
  bool ok = false;
  std::string status;
  std::string answer;
};

class Velk6Client final : public OlderPos {
 public:
  // Sends the waiter notice of a saved order: addressee, table (empty here), text.
  using WaiterNotice = std::function<void(const std::string& addressee, const std::string& table,
                                          const std::string& text)>;
  using TextLookup = std::function<std::string(std::string_view key, std::string_view def)>;

  // `texts` (may be empty) gives "messages.Table_Added_Order"; `notice` (may be empty)
  // sends the notice of a saved order, by default as this generation's waiter call: the
  // message "#" + table + two blanks + text to the addressee.
  Velk6Client(Velk6Options options, const Clock& clock, TextLookup texts = nullptr,
              WaiterNotice notice = nullptr);

  // One exchange with the message server: connect, check the greeting, send `request`
  // whole, read the answer.
  DornExchangeResult DornExchange(std::string_view request) const;

  bool available() const override { return true; }
  // BINLD with the XMLs folder: true when the status contains "OK". Otherwise `status` is
  // "ERR:Нет соединения с кассовым сервером" (UTF-8) for an answer with "ERR:100", empty
  // for any other answer, and the exchange's text when the exchange failed.
  bool LoadBins(std::string& status) override;
  // REGIOS: ok when line 1 is present and does not begin with "0" and line 2, when
  // present, is a decimal number; name ("no found" without line 3), info and image path
  // from lines 3 to 5, cp866 text given in UTF-8 (through windows-1251).
  OlderPosLogin Login(const std::string& code) override;
  // CRORD: "OK:" + lines 2;3;4 when line 1 begins with "0", else "ERR:Unknown error".
  OlderPosOrder CreateOrder(const std::string& first, const std::string& second,
                            const std::string& rest) override;
  // SVORD: "OK:" + the command's first field (after the waiter notice), or the error of
  // the answer's line 1, or "ERR:Ошибка сохранения заказа"; at most 255 bytes.
  std::string SaveOrder(const std::string& command) override;
  // SNDMSG: true when the exchange succeeded (the answer is not examined).
  bool SendMessage(const std::string& addressee, const std::string& text) override;
  // Every exchange running now or started later fails within about 200 ms, its status
  // ending in ": the server is shutting down".
  void Stop() override { stop_.store(true); }
  // Where the result of each exchange goes: up, or down with the reason in plain words.
  // Set before the first exchange; may stay empty.
  void set_health_report(std::function<void(bool up, std::string error)> report) {
    health_report_ = std::move(report);
  }

 private:
  const Velk6Options options_;
  const Clock& clock_;
  const TextLookup texts_;
  const WaiterNotice notice_;
  // Set once by Stop(); read by every wait of every exchange.
  std::atomic<bool> stop_{false};
  std::function<void(bool, std::string)> health_report_;  // set before the first exchange
};

// The save-order command's SVORD parameter and payload: the second-to-last ";"-field, and
// the last field + ":" + the text after the third ";" up to and including the ";!" of the
// first ";!;" after it (to the end when there is none). nullopt with fewer than two fields.
struct SaveOrderParts {
  std::string first;
  std::string param;
  std::string payload;
};
std::optional<SaveOrderParts> SplitSaveOrder(std::string_view command);

}  // namespace dinerva

#endif  // DINERVA_VELK6_VELK6_CLIENT_H_
