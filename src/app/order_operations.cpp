#include "app/order_operations.h"

#include <memory>

#include "orders/order_context.h"
#include "orders/waiter_login.h"
#include "tablet/commands.h"
#include "tablet/operation_dispatch.h"
#include "tablet/operations.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;

// The orders layer's view of the services for one run: its pauses end early on stop.
OrderContext ContextFor(const OrderServices& s, OperationRun& run) {
  return OrderContext{s.transport,
                      s.folders,
                      s.log,
                      s.clock,
                      s.service,
                      s.store,
                      s.older_pos,
                      s.pos_generation,
                      s.loc_res ? OrderTextFn(s.loc_res) : OrderTextFn(),
                      s.error_texts,
                      [&run](milliseconds d) { return run.Pause(d); }};
}

void LogNotAvailable(OperationRun& run) {
  run.log().WriteLog(OperationName(run.op().code) + ": not available");
}

// Code 2: the long text "Login" with the login answer; state 4 and the waiter's code and
// name in the registry. An unregistered tablet gets the empty answer.
void DoLogin(const OrderServices& s, OperationRun& run) {
  std::string answer;
  std::string name;
  if (run.registered()) {
    const OrderContext ctx = ContextFor(s, run);
    const LoginResult r = Login(ctx, run.op().data);
    if (!r.available) {
      LogNotAvailable(run);
      answer = std::string(kNotAvailableAnswer);
    } else {
      answer = LoginAnswer(run.op().data, r.waiter);
      name = r.waiter.name;
    }
  }
  Socket sock = run.ConnectBack();
  if (!sock.valid()) return;
  run.channel().SendLongTextReply(sock, "Login", answer);
  run.SetState(kOperationWaiterLogined);
  run.registry().SetConnectionWaiter(run.op().device_id, run.op().data, name);
  sock.Close();
  run.Pause(milliseconds(100));
}

}  // namespace

void RegisterOrderOperations(TabletService& tablet, OrderServices services) {
  auto s = std::make_shared<const OrderServices>(std::move(services));
  tablet.Register(kOpLogin, [s](OperationRun& run) { DoLogin(*s, run); });
}

}  // namespace dinerva
