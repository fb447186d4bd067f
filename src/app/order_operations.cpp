#include "app/order_operations.h"

#include <memory>

#include "orders/order_context.h"
#include "orders/order_creation.h"
#include "orders/order_messages.h"
#include "orders/order_saving.h"
#include "orders/waiter_login.h"
#include "tablet/commands.h"
#include "tablet/operation_dispatch.h"
#include "tablet/operations.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;

// The orders layer's view of the services for one run: its pauses end early on stop.
OrderContext ContextFor(const OrderServices& s, OperationRun& run) {
  return OrderContext{
      s.transport,
      s.folders,
      s.log,
      s.clock,
      s.service,
      s.store,
      s.older_pos,
      s.pos_generation,
      s.loc_res ? OrderTextFn(s.loc_res) : OrderTextFn(),
      s.error_texts,
      [&run](milliseconds d) { return run.Pause(d); },
      [&run](OperationOutcome o, std::string text) { run.Fail(o, std::move(text)); }};
}

// How an answer that the tablet receives ends the operation, when nothing more precise
// was noted: "OK:" is a success; "NO", a table of another waiter, a waiter who may not
// serve the table, too many guests or a request the server cannot read are refusals;
// any other "ERR:" is an error of the POS (of the older POS's message server with
// `older`).
void NoteAnswer(OperationRun& run, const std::string& answer, bool older) {
  if (answer.rfind("OK:", 0) == 0) {
    // The POS did the work: a notice sent after it (the waiter message of a saving) that
    // failed is logged, but does not undo the operation.
    *run.result() = OperationResult{};
    return;
  }
  if (answer == "NO") {
    run.Fail(OperationOutcome::kRefused, "no waiter with this code");
    return;
  }
  std::string text = answer.rfind("ERR:", 0) == 0 ? answer.substr(4) : answer;
  if (text.empty()) text = "an empty answer";
  const bool refusal =
      answer == kReplyTooManyGuests ||
      answer == "ERR:" + run.LocRes("errors.Table_Is_Served_By_Another_Waiter",
                                    "Table is served by another waiter.") ||
      answer == "ERR:" + run.LocRes("errors.Wrong_Parameter_List", "Wrong parameter list.") ||
      answer == kWaiterNotAllowedAnswer || answer == kReplyWrongParameterList ||
      answer == kNotAvailableAnswer;
  run.Fail(refusal ? OperationOutcome::kRefused
           : older ? OperationOutcome::kPeerError
                   : OperationOutcome::kPosError,
           text);
}

void LogNotAvailable(OperationRun& run) {
  run.log().WriteLog(OperationName(run.op().code) + ": not available");
}

// Code 2: the long text "Login" with the login answer; state 4 and the waiter's code and
// name in the registry. An unregistered tablet gets the empty answer. An address locked
// by the login guard gets the answer of a wrong code, without a lookup.
void DoLogin(const OrderServices& s, OperationRun& run) {
  std::string answer;
  std::string name;
  if (run.registered() && s.login_guard && !s.login_guard->Allowed(run.op().ip)) {
    answer = LoginAnswer(run.op().data, WaiterInfo{});
  } else if (run.registered()) {
    const OrderContext ctx = ContextFor(s, run);
    const LoginResult r = Login(ctx, run.op().data);
    if (!r.available) {
      LogNotAvailable(run);
      answer = std::string(kNotAvailableAnswer);
      run.Fail(OperationOutcome::kRefused, "the operation is not available");
    } else {
      answer = LoginAnswer(run.op().data, r.waiter);
      name = r.waiter.name;
      if (s.login_guard && r.waiter.list_error.empty()) {
        s.login_guard->Record(run.op().ip, r.waiter.found);
      }
      if (!r.waiter.found && !r.waiter.list_error.empty()) {
        // The waiter still gets "NO", but the people who run the server learn that no
        // code could have been right.
        run.log().WriteLog("Login: NO: no employee list could be had: " + r.waiter.list_error);
        run.Fail(OperationOutcome::kPosError,
                 "no employee list could be had: " + r.waiter.list_error);
      } else if (!r.waiter.found) {
        run.Fail(OperationOutcome::kRefused, "no waiter with this code");
      }
    }
  }
  Socket sock = run.ConnectBack();
  if (!sock.valid()) return;
  run.Delivered(run.channel().SendLongTextReply(sock, "Login", answer));
  run.SetState(kOperationWaiterLogined);
  run.registry().SetConnectionWaiter(run.op().device_id, run.op().data, name);
  sock.Close();
  run.Pause(milliseconds(100));
}

// The three fields of "MakeOrder:": before the first ";", between the first and the
// second, and after the second; without a second ";" the second is empty and the third is
// the whole data, and without any ";" the first is empty too.
struct MakeOrderFields {
  std::string first, second, third;
};
MakeOrderFields SplitMakeOrder(const std::string& data) {
  MakeOrderFields f;
  const size_t a = data.find(';');
  const size_t b = a == std::string::npos ? std::string::npos : data.find(';', a + 1);
  if (a != std::string::npos) f.first = data.substr(0, a);
  if (b == std::string::npos) {
    f.third = data;
  } else {
    f.second = data.substr(a + 1, b - a - 1);
    f.third = data.substr(b + 1);
  }
  return f;
}

// Code 10: the order creation, the text "OrderCreated", and for an answer with "OK:" the
// order's prices, pushed by a second reply thread (code 8).
void DoMakeOrder(const OrderServices& s, OperationRun& run) {
  std::string visit, order;
  if (run.registered()) {
    const MakeOrderFields f = SplitMakeOrder(run.op().data);
    if (s.pos_generation == 6) {
      if (!s.older_pos.available()) {
        LogNotAvailable(run);
        run.answer = std::string(kNotAvailableAnswer);
      } else {
        const OlderPosOrder o = s.older_pos.CreateOrder(f.first, f.second, f.third);
        run.answer = o.reply;
        visit = o.visit;
        order = o.order;
      }
    } else {
      try {
        CreatedOrder o = CreateOrder(ContextFor(s, run), f.first, f.second, f.third);
        run.answer = std::move(o.reply);
        visit = std::move(o.visit);
        order = std::move(o.order);
      } catch (const std::exception& e) {
        run.log().WriteLog("Exception: fsCommandData := CreateOrder");
        run.log().WriteLog("Error: " + std::string(e.what()));
        run.Fail(OperationOutcome::kPosError, e.what());
        return;
      }
    }
    NoteAnswer(run, run.answer, s.pos_generation == 6);
  }
  {
    Socket sock = run.ConnectBack();
    if (!sock.valid()) return;
    run.log().WriteLog("Send OrderCreated responce to " + run.address());
    run.Pause(milliseconds(100));
    run.Delivered(run.channel().SendTextReply(sock, "OrderCreated", run.answer));
    run.SetState(kOperationOrderCreated);
    run.Pause(milliseconds(100));
  }
  run.Pause(milliseconds(100));
  if (run.answer.find("OK:") == std::string::npos) return;
  run.log().WriteLog("Start load prices for " + run.address());
  if (s.load_prices) s.load_prices(visit, order);
  run.log().WriteLog("Finish load prices for " + run.address());
  if (!run.Pause(milliseconds(100))) return;
  run.StartFollowUp(kOpGetPrices, visit + order);
}

// Codes 11, 12 and 13: the order saving and the text "SaveOrder". The older generation
// saves 12 and 13 through its own client.
void DoSaveOrder(const OrderServices& s, OperationRun& run, bool notify, bool with_seat) {
  if (run.registered()) {
    if (s.pos_generation == 6 && run.op().code != kOpSaveOrder) {
      if (!s.older_pos.available()) {
        LogNotAvailable(run);
        run.answer = std::string(kNotAvailableAnswer);
      } else {
        run.answer = s.older_pos.SaveOrder(run.op().data);
      }
    } else {
      std::optional<std::string> answer =
          SaveOrder(ContextFor(s, run), run.op().data, notify, with_seat);
      if (!answer) return;  // an unreadable reply ends the command without an answer
      run.answer = std::move(*answer);
    }
    NoteAnswer(run, run.answer, s.pos_generation == 6 && run.op().code != kOpSaveOrder);
  }
  Socket sock = run.ConnectBack();
  if (!sock.valid()) return;
  run.log().WriteLog("Send SaveOrder responce to " + run.address() +
                     " | CommandData: " + run.answer);
  run.Delivered(run.channel().SendTextReply(sock, "SaveOrder", run.answer));
  run.SetState(kOperationOrderSaved);
  sock.Close();
  run.Pause(milliseconds(100));
}

// Codes 14 to 17: the work alone, no reply. An unregistered tablet gets a reply
// connection closed without a frame.
using MessageWork = void (*)(const OrderContext&, std::string_view);
void DoMessage(const OrderServices& s, OperationRun& run, MessageWork work) {
  if (!run.registered()) {
    run.ConnectBack();
    return;
  }
  work(ContextFor(s, run), run.op().data);
}

// The comment's answer is not sent, but it says how the operation ended.
void OrderCommentWork(const OrderContext& ctx, std::string_view line) {
  const std::string answer = OrderComment(ctx, line);
  if (answer.rfind("OK:", 0) == 0) return;
  const std::string text = answer.rfind("ERR:", 0) == 0 ? answer.substr(4) : answer;
  if (answer == kReplyWrongParameterList) {
    ctx.Fail(OperationOutcome::kRefused, text);
  } else {
    ctx.Fail(OperationOutcome::kPosError, text.empty() ? "the POS answer holds no session" : text);
  }
}

}  // namespace

void RegisterOrderOperations(TabletService& tablet, OrderServices services) {
  auto s = std::make_shared<const OrderServices>(std::move(services));
  tablet.Register(kOpLogin, [s](OperationRun& run) { DoLogin(*s, run); });
  tablet.Register(kOpMakeOrder, [s](OperationRun& run) { DoMakeOrder(*s, run); });
  tablet.Register(kOpSaveOrder, [s](OperationRun& run) { DoSaveOrder(*s, run, false, false); });
  tablet.Register(kOpSaveOrderAWC, [s](OperationRun& run) { DoSaveOrder(*s, run, true, false); });
  tablet.Register(kOpSaveOrderAWCS, [s](OperationRun& run) { DoSaveOrder(*s, run, true, true); });
  tablet.Register(kOpOrderComment,
                  [s](OperationRun& run) { DoMessage(*s, run, OrderCommentWork); });
  tablet.Register(kOpCallWaiter, [s](OperationRun& run) { DoMessage(*s, run, CallWaiter); });
  tablet.Register(kOpWaiterComment, [s](OperationRun& run) { DoMessage(*s, run, WaiterComment); });
  tablet.Register(kOpDishComment, [s](OperationRun& run) { DoMessage(*s, run, DishComment); });
}

}  // namespace dinerva
