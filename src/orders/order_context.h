// What every order operation needs: the POS link and its settings, the working folders,
// the log, the clock, the translated texts, the guest message store and the older POS
// generation's client. The server builds one per operation; the references outlive it.
//
// Also the one call every order operation makes to the central server: set the transport
// key, run one exchange, and take the whole reply as text.
//
// Threads: an OrderContext is used by one reply thread; what it refers to is thread-safe.
#ifndef DINERVA_ORDERS_ORDER_CONTEXT_H_
#define DINERVA_ORDERS_ORDER_CONTEXT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"
#include "core/message_store.h"
#include "core/metrics.h"
#include "core/older_pos.h"
#include "core/settings.h"
#include "core/working_folders.h"
#include "velk7/request_helpers.h"
#include "velk7/transport.h"

namespace dinerva {

// A translated text for a key, or `def`.
using OrderTextFn = std::function<std::string(std::string_view key, std::string_view def)>;
// A pause that a stop request may cut short; false when it was cut.
using OrderPauseFn = std::function<bool(std::chrono::milliseconds)>;
// Notes how the operation failed (the outcome and the reason in plain words).
using OrderFailFn = std::function<void(OperationOutcome, std::string)>;

struct OrderContext {
  Velk7Transport& transport;
  const WorkingFolders& folders;
  Log& log;
  const Clock& clock;
  const ServiceSettings& service;  // ServAddr, ServPWD, StationCode, TimeToLive, ...
  MessageStore& store;
  OlderPos& older_pos;
  int pos_generation = 7;
  OrderTextFn loc_res;          // empty: the default texts
  ErrorTextLookup error_texts;  // empty: the server's own error texts
  OrderPauseFn pause;           // empty: a plain sleep
  OrderFailFn fail;             // empty: failures are not noted

  void Fail(OperationOutcome o, std::string text) const {
    if (fail) fail(o, std::move(text));
  }

  std::string LocRes(std::string_view key, std::string_view def) const {
    return loc_res ? loc_res(key, def) : std::string(def);
  }
  void Pause(std::chrono::milliseconds d) const;
};

// One exchange of an order operation.
struct PosReply {
  bool connected = false;  // a reply was received completely
  std::string error;       // the transport's text when not connected (cut to the buffer)
  std::string text;        // the whole reply up to its first zero byte
};

// Sets the transport key and sends `request` with CallVelk7XMLRPC2. A failed exchange is
// noted as the POS being unreachable, with ServAddr and the transport's text. The reply is read
// whole, however long: a long reply is never cut into a document that fails to parse.
// `error_size` is the size of the error buffer (the text is cut to one byte less).
PosReply CallPos(const OrderContext& ctx, std::string_view request, size_t error_size);

// The current local time as "hh:mm:ss".
std::string ClockText(const DateTime& t);

// The first child element of `node` named `name`, or none.
DomNode FirstChildNamed(const DomNode& node, std::string_view name);

}  // namespace dinerva

#endif  // DINERVA_ORDERS_ORDER_CONTEXT_H_
