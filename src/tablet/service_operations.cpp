/*
 * Builds two tablet operation handlers, each a closure over a reference to its service, so the
 * service must outlive the handler. Each one prepares an answer, connects back to the tablet and
 * sends it over the reply channel. It then records delivery, the failure reason and the
 * operation's new state on the run.
 */
#include "tablet/service_operations.h"

#include "tablet/connection_registry.h"

namespace dinerva {

OperationHandler CardInfoOperation(CardClient& cards) {
  return [&cards](OperationRun& run) {
    // For an unregistered tablet the lookup is skipped, and the answer already held by the run is
    // sent.
    if (run.registered()) {
      const CardLookup r = cards.CardInfo(run.op().data);
      if (!r.error.empty()) {
        run.answer = r.error;
        // The answer keeps the error whole, but the failure reason drops a leading "ERR:"; "ERR:No
        // card" gives "No card".
        run.Fail(r.peer_failed ? OperationOutcome::kPeerError : OperationOutcome::kRefused,
                 r.error.substr(r.error.rfind("ERR:", 0) == 0 ? 4 : 0));
      } else if (r.ok) {
        run.answer = "OK: " + r.info;
      } else {
        run.answer = "ERR:Unknow error";
        run.Fail(OperationOutcome::kPeerError, "Unknow error");
      }
    }
    // The tablet is answered even after a failed lookup.
    Socket s = run.ConnectBack();
    if (!s.valid()) return;
    run.log().WriteLog("Send CardInfo responce to " + run.address());
    run.Delivered(run.channel().SendTextReply(s, "CardInfo", run.answer));
    run.SetState(kOperationReceivedCardInfo);
  };
}

OperationHandler BillPreviewOperation(BillPreview& bills) {
  return [&bills](OperationRun& run) {
    Socket s = run.ConnectBack();
    if (!s.valid()) return;
    // An unregistered tablet's data is the authorisation error, which names no order.
    const std::string result =
        run.registered() ? bills.GetBillPreviewData(run.op().device_id, run.op().data) : "";
    // Here the prefix is "ERR: " with a space, so five characters are dropped from the reason.
    if (result.empty() || result.rfind("ERR: ", 0) == 0) {
      if (run.registered()) {
        run.Fail(OperationOutcome::kPosError,
                 result.empty() ? "no bill preview was made" : result.substr(5));
      }
      return;
    }
    run.log().WriteLog("Start send bill preview to " + run.address());
    const ReplyChannel::FilesResult r = run.channel().SendFiles(
        s, "bill", "TMP\\" + run.op().device_id + "\\bill.dat", run.AppVersion(), "bill:");
    // Delivery fails when the file transfer stopped part way or sent no file.
    if (!r.complete || r.files == 0) run.Delivered(false);
    run.SetState(kOperationBillPreviewLoaded);
    run.log().WriteLog("Finish send " + std::to_string(r.bytes) + " bytes in " +
                       std::to_string(r.files) + " bill preview to " + run.address());
  };
}

}  // namespace dinerva
