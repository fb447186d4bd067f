// The rows of the operation table served by the side services: the card lookup (18) and
// the bill preview (9).
#ifndef DINERVA_TABLET_SERVICE_OPERATIONS_H_
#define DINERVA_TABLET_SERVICE_OPERATIONS_H_

#include "services/bill_preview.h"
#include "services/card_client.h"
#include "tablet/operation_dispatch.h"

namespace dinerva {

// Operation 18, "CardInfo:": the card lookup on the command data; the answer is the error
// text when there is one, else "OK: " + the card's information when the lookup succeeded,
// else "ERR:Unknow error"; text reply "CardInfo", state 8. `cards` must outlive the
// dispatcher's reply threads.
OperationHandler CardInfoOperation(CardClient& cards);

// Operation 9, "BillPreview:": connects back, runs the bill preview for the tablet and
// sends its "bill.dat" (header "bill", prefix "bill:"), state 14. When the preview yields
// nothing, or failed (its result starts with "ERR: "), the connection is closed without a
// frame and the state is left alone, so the tablet never receives an earlier bill.
OperationHandler BillPreviewOperation(BillPreview& bills);

}  // namespace dinerva

#endif  // DINERVA_TABLET_SERVICE_OPERATIONS_H_
