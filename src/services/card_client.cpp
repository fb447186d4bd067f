/*
 * Carries out the loyalty card lookup. CardInfo checks the settings and the command data, then
 * asks the card server first for the contact types and then for the card. Each request goes
 * through SendMessage on its own TCP connection. Requests are built by the card_protocol helpers,
 * each with a number from the shared atomic counter and the clock's current time. Answers are cut
 * at the first zero byte, and the XML after the header is read by ReadCardDocument. Everything is
 * logged through Loggable, which masks personal data unless the settings allow it. SendMessage
 * passes each exchange's outcome to the health callback, and Stop() is checked in its connect,
 * send and receive waits.
 */
#include "services/card_client.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>

#include "common/burst_receive.h"
#include "common/codepage.h"
#include "common/file_util.h"
#include "common/socket.h"
#include "services/card_protocol.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;

// The piece size ReceiveBurst reads at a time, up to kCardBufferSize in all.
constexpr size_t kReadPiece = 2048;

// The number of characters of a UTF-8 text (for logging a password's length only).
size_t Utf8Length(std::string_view s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, a six-letter
  // Cyrillic password is 12 bytes but counts as 6, so six '*' are logged.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

CardClientOptions CardClientOptions::FromSettings(const StartSettings& s) {
  CardClientOptions o;
  o.server_ip = s.BonraServIP;
  o.server_port = s.BonraServPort;
  // A BonraTimeOut of 0 or less becomes 1 second; 60 becomes 60000 ms.
  o.timeout = std::chrono::seconds(std::max(1, s.BonraTimeOut));
  o.term_type = s.BonraTermType;
  o.global_type = s.BonraGlobalType;
  o.log_personal_data = s.LogPersonalData;
  return o;
}

CardClient::CardClient(CardClientOptions options, Log& log, const Clock& clock,
                       const WorkingFolders& folders, TextLookupFn texts)
    : options_(std::move(options)),
      log_(log),
      clock_(clock),
      folders_(folders),
      texts_(std::move(texts)) {}

bool CardClient::configured() const {
  return !options_.server_ip.empty() && options_.server_port != 0 && !options_.term_type.empty();
}

std::string CardClient::Text(std::string_view key, std::string_view def) const {
  return texts_ ? texts_(key, def) : std::string(def);
}

std::string CardClient::Loggable(std::string_view answer) const {
  return options_.log_personal_data ? std::string(answer) : MaskCardPersonalData(answer);
}

std::string CardClient::NewRequest(std::string_view body) {
  // fetch_add returns the value before the increment, so the first request carries 1. Callers
  // running at the same time each get a different number, and next_message_id() reads the same
  // counter.
  const uint64_t id = counter_.fetch_add(1) + 1;
  return BuildCardRequest(id, clock_.Now().Format(), options_.term_type, body);
}

CardLookup CardClient::CardInfo(std::string_view data) {
  CardLookup r;
  const size_t q = data.find('?');
  // The checks run in order: settings first, then the presence of '?', then the empty parts and
  // the size check. Only the first failing one sets the error.
  if (!configured()) {
    r.error = Text("errors.Bonra_Not_Params", "Do not set your server settings Bonra.");
  } else if (q == std::string_view::npos) {
    r.error = Text("errors.Bonra_Not_Card_Number", "Not specified card code or password.");
  } else {
    const std::string_view card = data.substr(0, q);
    const std::string_view password = data.substr(q + 1);
    // Only the password's length in characters reaches the log, as that many '*'.
    log_.WriteLog("strCard: " + std::string(card) +
                  " || strPswd: " + std::string(Utf8Length(password), '*'));
    // A request that would not fit the send buffer is refused rather than sent cut; the
    // largest message number makes the header as long as it can get.
    const bool fits = BuildCardRequest(UINT64_MAX, clock_.Now().Format(), options_.term_type,
                                       CardInfoBody(options_.term_type, options_.global_type, card))
                          .size() <= kCardBufferSize;
    // An empty code, an empty password and a request too large for the buffer all get the same
    // "not specified" text.
    if (card.empty() || password.empty() || !fits) {
      r.error = Text("errors.Bonra_Not_Card_Number", "Not specified card code or password.");
    } else {
      // The contact-types exchange runs first and its result is not used. The card lookup's result
      // then replaces r completely.
      GetContactsTypesInfo();
      r = GetCardInfo(card);
    }
  }
  // Every failure path ends here. For example, a refused card logs "Bonra: ERR:The card can not be
  // used" and returns ok false with the same "ERR:" text.
  if (!r.error.empty()) {
    r.ok = false;
    r.error = "ERR:" + r.error;
    log_.WriteLog("Bonra: " + r.error);
  }
  return r;
}

void CardClient::GetContactsTypesInfo() {
  const std::string request =
      NewRequest(ContactTypesBody(options_.term_type, options_.global_type));
  log_.WriteLog("GetContactsTypesInfo: sMsg: " + request);
  const Exchange ex = SendMessage(request);
  try {
    log_.WriteLog("GetContactsTypesInfo: strData: " + Loggable(ex.answer));
    // An answer without "200 OK" anywhere in it has already been logged above and ends the step
    // quietly.
    if (ex.answer.find("200 OK") == std::string::npos) return;
    const std::string_view xml = AnswerXml(ex.answer);
    if (xml.empty()) {
      // The log is written in the host code page, so the fixed message is converted from UTF-8
      // first.
      log_.WriteLog("GetContactsTypesInfo: ERR: " +
                    Utf8ToCp1251("Не удается получить данные справочника типов контактов."));
      return;
    }
    log_.WriteLog("XML: " + Loggable(xml));
  } catch (const std::exception& e) {
    log_.WriteLog(std::string("GetCardInfo: Exception: ") + e.what());
  }
}

CardLookup CardClient::GetCardInfo(std::string_view card_code) {
  CardLookup r;
  const std::string request =
      NewRequest(CardInfoBody(options_.term_type, options_.global_type, card_code));
  log_.WriteLog("GetCardInfo: sMsg: " + request);
  const Exchange ex = SendMessage(request);
  log_.WriteLog("GetCardInfo: strData: " + Loggable(ex.answer));
  // AnswerXml is empty both for a failed exchange (an empty answer) and for an answer without
  // "<?xml". Both count as the card server's failure.
  const std::string_view xml = AnswerXml(ex.answer);
  if (xml.empty()) {
    r.error = Text("messages.Bonra_Card_Not_Info", "Unable to get information on the map.");
    r.peer_failed = true;
    return r;
  }
  try {
    folders_.DumpToTmp("PSSResponce", xml, 0);
    log_.WriteLog("XML: " + Loggable(xml));
    const CardDocument doc = ReadCardDocument(xml);
    // XML that does not load is thrown into the catch below, which logs it and returns the
    // parser's error with peer_failed set.
    if (!doc.loaded) {
      r.peer_failed = true;
      throw std::runtime_error(doc.error);
    }
    // An inactive card is a refusal of the card, not a server failure, so peer_failed stays false.
    if (doc.not_active) {
      r.error = Text("messages.Bonra_Card_Not_Use", "The card can not be used");
      return r;
    }
    // No holder name and no contact value of type 3 or 4 also gives a refusal text with
    // peer_failed false.
    if (doc.texts.empty()) {
      r.error = Text("messages.Bonra_Card_Not_Info", "Unable to get information on the map.");
    } else {
      r.info = CardResultText(doc.texts);
      r.ok = true;
    }
  } catch (const std::exception& e) {
    r.ok = false;
    r.peer_failed = true;
    r.info.clear();
    r.error = e.what();
    log_.WriteLog(std::string("GetCardInfo: Exception: ") + e.what());
    return r;
  }
  // With masking on, "<Ann|+7>" is logged as "<***|***>".
  log_.WriteLog("GetCardInfo: sClientInfo: " +
                (options_.log_personal_data ? r.info : MaskCardResultText(r.info)));
  return r;
}

CardClient::Exchange CardClient::SendMessage(std::string_view request) {
  Exchange ex;
  const std::string peer = options_.server_ip + ":" + std::to_string(options_.server_port);
  // The reason in plain words for the health of the card server; empty while all is well.
  std::string why;
  // The destructor runs on every exit from SendMessage, after why has its final value. A callback
  // that is set then gets up when why is empty, or down with the reason. Nothing is sent once
  // Stop() has been called.
  struct Report {
    const std::function<void(bool, std::string)>& report;
    const std::string& peer;
    std::string& why;
    const std::atomic<bool>& stop;
    ~Report() {
      if (!report || stop.load()) return;
      if (why.empty()) {
        report(true, "");
      } else {
        report(false, why + " (card server " + peer + ", Bonra/BonraServIP, BonraServPort)");
      }
    }
  } report{health_report_, peer, why, stop_};
  // A step cut short by Stop(): the lookup fails and the log says why.
  auto stopped = [&](const std::string& step) {
    // why is left as it is; the Report destructor stays silent because stop_ is set.
    ex.error = Text("errors.Bonra_Err_Connect", "Bonra: Error connect.");
    log_.WriteLog("SendMessage: Error: " + step + " " + peer + ": the server is shutting down");
    return ex;
  };
  try {
    int err = 0;
    Socket s = OpenTcpSocket(&err);
    if (!s.valid()) {
      ex.error = "INVALID SOCKET";
      log_.WriteLog("SendMessage: Error: " + ex.error + ": " + std::to_string(err));
      return ex;
    }
    // A bad dotted address or a port outside 1..65535 skips the connect. It is handled as EINVAL,
    // which is a "cannot connect" failure.
    const auto ip = ParseAddress(options_.server_ip);
    const bool port_ok = options_.server_port > 0 && options_.server_port <= 65535;
    err = (ip && port_ok) ? ConnectWithin(s, *ip, static_cast<uint16_t>(options_.server_port),
                                          options_.timeout, &stop_)
                          : EINVAL;
    // ECANCELED counts as a shutdown only while stop_ is set; otherwise it is an ordinary connect
    // failure.
    if (err == ECANCELED && stop_.load()) return stopped("connecting to");
    if (err != 0) {
      ex.error = Text("errors.Bonra_Not_Connect", "Bonra: Not connect.");
      why = "cannot connect: " + ErrnoText(err);
      log_.WriteLog("SendMessage: Error: cannot connect to " + peer + ": " + ErrnoText(err));
      return ex;
    }
    SendOptions send_options;
    send_options.stop = &stop_;
    const IoStatus sent = SendAll(s, request, options_.timeout, &err, send_options);
    if (sent == IoStatus::kStopped) return stopped("sending to");
    if (sent != IoStatus::kOk) {
      ex.error = Text("errors.Bonra_Err_Connect", "Bonra: Error connect.");
      why = "sending failed: " + ErrnoText(err);
      log_.WriteLog("SendMessage: Error: sending to " + peer + " failed: " + ErrnoText(err));
      return ex;
    }
    BurstAnswer a = ReceiveBurst(s, kCardBufferSize, kReadPiece, options_.timeout, &stop_);
    if (a.status == IoStatus::kStopped) return stopped("waiting for the answer of");
    // A timeout does not return early: bytes received before it are still kept as the answer, and
    // the failure is reported through why. With 60000 ms the text reads "60 s".
    if (a.status == IoStatus::kTimeout) {
      ex.error = Text("errors.Bonra_Err_Connect", "Bonra: Error connect.");
      why = "no answer within " + std::to_string(options_.timeout.count() / 1000) + " s";
      log_.WriteLog("SendMessage: Error: no answer from " + peer + " within " +
                    std::to_string(options_.timeout.count() / 1000) + " s");
    }
    // Everything from the first zero byte on is dropped.
    const size_t zero = a.bytes.find('\0');
    if (zero != std::string::npos) a.bytes.resize(zero);
    ex.answer = std::move(a.bytes);
    // A peer that closed without sending anything gives an empty answer with no error text, but is
    // reported down.
    if (why.empty() && ex.answer.empty()) why = "closed the connection without an answer";
    log_.WriteLog("SendMessage: responseData: " + Loggable(ex.answer));
  } catch (const std::exception& e) {
    // Any exception's text becomes both the reported reason and the exchange's error.
    why = e.what();
    ex.error = e.what();
    log_.WriteLog(std::string("SendMessage: Exception: ") + e.what());
  }
  return ex;
}

}  // namespace dinerva
