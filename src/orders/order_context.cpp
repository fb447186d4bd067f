/*
 * Shared helpers for the order operations: the context's pause, the single POS exchange, a clock
 * format and a child-element lookup.
 */
#include "orders/order_context.h"

#include <cstdio>
#include <thread>

#include "velk7/stream.h"

namespace dinerva {

void OrderContext::Pause(std::chrono::milliseconds d) const {
  if (pause) {
    pause(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

PosReply CallPos(const OrderContext& ctx, std::string_view request, size_t error_size) {
  PosReply r;
  // The key is set before every exchange, so the ServPWD in effect at each call is the one used.
  ctx.transport.SetTransportKey(ctx.service.ServPWD);
  tHeapMemStream reply;
  uint32_t number = 0;
  r.connected = CallVelk7XMLRPC2(ctx.transport, ctx.service.ServAddr, "", request, number, reply,
                                 &r.error, error_size);
  if (r.connected) {
    const std::string_view all = reply.view();
    // The reply is cut at its first zero byte; when it has none, the whole reply is kept.
    r.text = std::string(all.substr(0, all.find('\0')));
  } else {
    ctx.Fail(OperationOutcome::kPosUnreachable,
             "POS " + ctx.service.ServAddr + " (VELKSERV/ServAddr): " + r.error);
  }
  return r;
}

std::string ClockText(const DateTime& t) {
  char buf[32];
  // Each field is two digits, zero-padded: 9 h 7 min 4 s gives "09:07:04".
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

DomNode FirstChildNamed(const DomNode& node, std::string_view name) {
  const DomNodeList children = node.Children();
  for (int i = 0; i < children.Count(); ++i) {
    const DomNode child = children.Item(i);
    if (child.IsElement() && child.Name() == name) return child;
  }
  return DomNode();
}

}  // namespace dinerva
