#include "tablet/service_operations.h"

#include "tablet/connection_registry.h"

namespace dinerva {

OperationHandler CardInfoOperation(CardClient& cards) {
  return [&cards](OperationRun& run) {
    if (run.registered()) {
      const CardLookup r = cards.CardInfo(run.op().data);
      if (!r.error.empty()) {
        run.answer = r.error;
      } else if (r.ok) {
        run.answer = "OK: " + r.info;
      } else {
        run.answer = "ERR:Unknow error";
      }
    }
    Socket s = run.ConnectBack();
    if (!s.valid()) return;
    run.log().WriteLog("Send CardInfo responce to " + run.address());
    run.channel().SendTextReply(s, "CardInfo", run.answer);
    run.SetState(kOperationReceivedCardInfo);
  };
}

}  // namespace dinerva
