#include "velk6/velk6_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <vector>

#include "common/burst_receive.h"
#include "common/codepage.h"
#include "common/file_util.h"
#include "common/socket.h"
#include "common/strings.h"
#include "velk6/dorn_message.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kGreeting = "Connected";
constexpr size_t kMaxSaveReply = 255;
constexpr size_t kMaxName = 127;
constexpr size_t kMaxInfo = 511;

// The first `max` characters of a UTF-8 text.
std::string FirstChars(std::string_view s, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == max) {
      return std::string(s.substr(0, i));
    }
  }
  return std::string(s);
}

// At most `max` bytes of a UTF-8 text, never splitting a character.
std::string CutBytes(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// A line of the older generation's OEM text, as UTF-8 through the ANSI code page.
std::string OemLine(std::string_view s) { return Cp1251ToUtf8(Cp866ToCp1251(s)); }

bool IsDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr milliseconds kStopSlice{200};

// Reads the greeting: what arrives within `wait` of the connection, up to its first zero
// byte, must be exactly "Connected". Returns as soon as the text is complete (a zero byte
// came) or can no longer become the greeting, or once `stop` is set (watched in slices of
// at most 200 ms).
bool ReadGreeting(const Socket& s, milliseconds wait, const std::atomic<bool>& stop) {
  const auto deadline = steady_clock::now() + wait;
  std::string got;
  char buf[256];
  for (;;) {
    const size_t zero = got.find('\0');
    const std::string_view text = std::string_view(got).substr(0, zero);
    if (zero != std::string::npos || text.size() > kGreeting.size() ||
        kGreeting.substr(0, text.size()) != text) {
      return text == kGreeting;
    }
    if (stop.load()) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return text == kGreeting;
    const milliseconds slice = std::min(left, kStopSlice);
    const IoStatus w = WaitReadable(s, slice);
    if (w == IoStatus::kTimeout && slice < left) continue;
    if (w != IoStatus::kOk) return text == kGreeting;
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return text == kGreeting;
    }
  }
}

}  // namespace

Velk6Options Velk6Options::FromSettings(const StartSettings& s, std::filesystem::path xmls_folder) {
  Velk6Options o;
  o.dorn_ip = s.DornIP;
  o.dorn_port = s.DornPort;
  o.timeout = std::chrono::seconds(std::max(1, s.DornTimeOut));
  // The same reading as the POS transport's: out of 1 s .. a day keeps the default.
  if (s.PosExchangeTimeout > 0 && s.PosExchangeTimeout <= 24 * 3600) {
    o.exchange_timeout = std::chrono::seconds(s.PosExchangeTimeout);
  }
  o.xmls_folder = std::move(xmls_folder);
  return o;
}

Velk6Client::Velk6Client(Velk6Options options, const Clock& clock, TextLookup texts,
                         WaiterNotice notice)
    : options_(std::move(options)),
      clock_(clock),
      texts_(std::move(texts)),
      notice_(std::move(notice)) {}

DornExchangeResult Velk6Client::DornExchange(std::string_view request) const {
  DornExchangeResult r;
  // The exchange's result as the health of the message server, reported however it ends
  // (but not when shutdown cut it short).
  std::string why;  // the system's text where the status alone does not say it
  struct Report {
    const Velk6Client& c;
    const DornExchangeResult& r;
    const std::string& why;
    ~Report() {
      if (!c.health_report_ || c.stop_.load()) return;
      if (r.ok) {
        c.health_report_(true, "");
      } else {
        c.health_report_(false, c.options_.dorn_ip + ":" + std::to_string(c.options_.dorn_port) +
                                    " (VELK6/DORN_IP, DORN_PORT): " +
                                    (why.empty() ? r.status : r.status + ": " + why));
      }
    }
  } report{*this, r, why};
  const auto deadline = steady_clock::now() + options_.exchange_timeout;
  // The bound of the next step: DornTimeOut, or what is left of the whole exchange when
  // that is less (then `cut` is set).
  bool cut = false;
  auto step_timeout = [&] {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    cut = left < options_.timeout;
    return std::clamp(left, milliseconds(0), options_.timeout);
  };
  // A failed step's status, saying when shutdown or the exchange's own bound ended it.
  auto failed = [&](std::string status, bool timed_out) {
    if (stop_.load()) {
      status += ": the server is shutting down";
    } else if (timed_out && cut) {
      status += ": the exchange took longer than " +
                std::to_string(options_.exchange_timeout.count() / 1000) + " s";
    }
    r.ok = false;
    r.status = std::move(status);
    return r;
  };
  try {
    int err = 0;
    Socket s = OpenTcpSocket(&err);
    if (!s.valid()) {
      r.status = "INVALID SOCKET";
      return r;
    }
    const auto ip = ParseAddress(options_.dorn_ip);
    const bool port_ok = options_.dorn_port > 0 && options_.dorn_port <= 65535;
    err = ip && port_ok ? ConnectWithin(s, *ip, static_cast<uint16_t>(options_.dorn_port),
                                        step_timeout(), &stop_)
                        : EINVAL;
    if (err != 0) {
      why = ErrnoText(err);
      return failed("Dorn connection error", err == ETIMEDOUT);
    }
    if (!ReadGreeting(s, std::min(options_.greeting_wait, step_timeout()), stop_)) {
      return failed("Dorn begin connection error", false);
    }
    const IoStatus sent = SendAll(s, request, step_timeout(), &stop_);
    if (sent != IoStatus::kOk) return failed("Dorn send error", sent == IoStatus::kTimeout);
    const BurstAnswer a =
        ReceiveBurst(s, kDornReceiveBufferSize, kDornReceiveBufferSize, step_timeout(), &stop_);
    if (a.status != IoStatus::kOk) {
      const bool timed_out = a.status == IoStatus::kTimeout || a.status == IoStatus::kStopped;
      return failed(timed_out ? "Dorn answer timeout" : "Dorn answer error",
                    a.status == IoStatus::kTimeout);
    }
    // The answer as far as its own length field says. A length beyond either buffer, or
    // an answer that is not even a message header, is no answer.
    const uint32_t length = DornLength(a.bytes);
    if (a.bytes.size() < kDornHeaderSize || length < kDornHeaderSize ||
        length > kDornReceiveBufferSize || length > kDornRequestBufferSize) {
      r.status = "Dorn answer error";
      return r;
    }
    r.answer = a.bytes.substr(0, length);
    r.answer.resize(length, '\0');
    r.status = DornPayload(r.answer);
    r.ok = true;
  } catch (const std::exception& e) {
    r.ok = false;
    r.status = e.what();
  }
  return r;
}

bool Velk6Client::LoadBins(std::string& status) {
  std::string folder = options_.xmls_folder.string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const auto request = DornLoadBinsRequest(folder);
  if (!request) {
    status = "Dorn request too long";
    return false;
  }
  const DornExchangeResult r = DornExchange(*request);
  if (r.ok && r.status.find("OK") != std::string::npos) {
    status = r.status;
    return true;
  }
  if (!r.ok) {
    status = r.status;
  } else if (r.status.find("ERR:100") != std::string::npos) {
    status = "ERR:Нет соединения с кассовым сервером";
  } else {
    status.clear();
  }
  return false;
}

OlderPosLogin Velk6Client::Login(const std::string& code) {
  OlderPosLogin l;
  const auto request = DornLoginRequest(code);
  if (!request) return l;
  const DornExchangeResult r = DornExchange(*request);
  if (!r.ok) return l;
  const auto line1 = AnswerLine(r.status, 1);
  if (!line1 || line1->rfind('0', 0) == 0) return l;
  if (const auto id = AnswerLine(r.status, 2)) {
    // An id that is not a decimal number (or does not fit) refuses the login.
    if (!IsDecimal(*id) || id->size() > 18) return l;
    l.waiter_id = std::stoll(*id);
  }
  l.name = "no found";
  if (const auto name = AnswerLine(r.status, 3)) l.name = FirstChars(OemLine(*name), kMaxName);
  if (const auto info = AnswerLine(r.status, 4)) l.info = FirstChars(OemLine(*info), kMaxInfo);
  if (const auto image = AnswerLine(r.status, 5)) {
    l.image_path = FirstChars(OemLine(*image), kMaxInfo);
  }
  l.ok = true;
  return l;
}

OlderPosOrder Velk6Client::CreateOrder(const std::string& first, const std::string& second,
                                       const std::string& rest) {
  OlderPosOrder o;
  o.reply = "ERR:Unknown error";
  const auto request = DornCreateOrderRequest(first, second, rest);
  if (!request) return o;
  const DornExchangeResult r = DornExchange(*request);
  if (!r.ok) return o;
  const auto line1 = AnswerLine(r.status, 1);
  if (!line1 || line1->rfind('0', 0) != 0) return o;
  o.visit = AnswerLine(r.status, 2).value_or("");
  o.order = AnswerLine(r.status, 3).value_or("");
  const std::string third = AnswerLine(r.status, 4).value_or("");
  o.reply = "OK:" + o.visit + ";" + o.order + ";" + third;
  return o;
}

std::optional<SaveOrderParts> SplitSaveOrder(std::string_view command) {
  const std::vector<std::string> fields = SplitAt(command, ';');
  if (fields.size() < 2) return std::nullopt;
  SaveOrderParts p;
  p.first = fields.front();
  p.param = fields[fields.size() - 2];
  std::string_view items;
  size_t at = 0;
  for (int i = 0; i < 3 && at != std::string_view::npos; ++i) {
    at = command.find(';', i == 0 ? 0 : at + 1);
  }
  if (at != std::string_view::npos) {
    items = command.substr(at + 1);
    const size_t end = items.find(";!;");
    if (end != std::string_view::npos) items = items.substr(0, end + 2);
  }
  p.payload = fields.back() + ":" + std::string(items);
  return p;
}

std::string Velk6Client::SaveOrder(const std::string& command) {
  std::string reply = "ERR:Ошибка сохранения заказа";
  const std::optional<SaveOrderParts> parts = SplitSaveOrder(command);
  if (!parts) return reply;
  const auto request = DornSaveOrderRequest(parts->param, parts->payload);
  if (!request) return reply;
  const DornExchangeResult r = DornExchange(*request);
  if (!r.ok) return reply;
  const auto line1 = AnswerLine(r.status, 1);
  if (line1 && line1->rfind('0', 0) != 0) {
    if (*line1 == "100") {
      reply = "ERR:Нет связи с кассовым сервером";
    } else if (!line1->empty() && (*line1)[0] == '1') {
      reply = "ERR:Заказ заблокирован на кассе";
    } else if (!line1->empty() && (*line1)[0] == '2') {
      reply = "ERR:Уже сделан пречек";
    } else if (!line1->empty() && (*line1)[0] == '3') {
      reply = "ERR:Заказ закрыт";
    }
    return CutBytes(reply, kMaxSaveReply);
  }
  const DateTime now = clock_.Now();
  char time_text[16];
  std::snprintf(time_text, sizeof time_text, "%02d:%02d:%02d", now.hour, now.minute, now.second);
  const std::string text =
      std::string(time_text) + ": " +
      (texts_ ? texts_("messages.Table_Added_Order", "added order.") : "added order.");
  if (notice_) {
    notice_(parts->param, "", text);
  } else {
    SendMessage(parts->param, "#  " + text);
  }
  return CutBytes("OK:" + parts->first, kMaxSaveReply);
}

bool Velk6Client::SendMessage(const std::string& addressee, const std::string& text) {
  const auto request = DornSendMessageRequest(addressee, text);
  return request && DornExchange(*request).ok;
}

}  // namespace dinerva
