// The rows of the operation table served by the side services: the card lookup (18) and,
// once installed, the bill preview (9).
#ifndef DINERVA_TABLET_SERVICE_OPERATIONS_H_
#define DINERVA_TABLET_SERVICE_OPERATIONS_H_

#include "services/card_client.h"
#include "tablet/operation_dispatch.h"

namespace dinerva {

// Operation 18, "CardInfo:": the card lookup on the command data; the answer is the error
// text when there is one, else "OK: " + the card's information when the lookup succeeded,
// else "ERR:Unknow error"; text reply "CardInfo", state 8. `cards` must outlive the
// dispatcher's reply threads.
OperationHandler CardInfoOperation(CardClient& cards);

}  // namespace dinerva

#endif  // DINERVA_TABLET_SERVICE_OPERATIONS_H_
