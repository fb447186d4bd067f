// The order operations of the tablet protocol, installed in the operation table: the login
// (2), order creation with its price follow-up (10), the three order savings (11, 12, 13),
// the order comment, the waiter call, the waiter message and the dish comment (14 to 17).
// Each handler does the work of the orders layer on its reply thread, answers the tablet
// over the reply channel and records the outcome in the registry.
//
// Threads: the handlers run on reply threads; everything OrderServices refers to outlives
// the tablet side's threads.
#ifndef DINERVA_APP_ORDER_OPERATIONS_H_
#define DINERVA_APP_ORDER_OPERATIONS_H_

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"
#include "core/login_guard.h"
#include "core/message_store.h"
#include "core/older_pos.h"
#include "core/settings.h"
#include "core/working_folders.h"
#include "tablet/tablet_service.h"
#include "velk7/transport.h"

namespace dinerva {

struct OrderServices {
  Velk7Transport& transport;
  const WorkingFolders& folders;
  Log& log;
  const Clock& clock;
  const ServiceSettings& service;
  MessageStore& store;
  OlderPos& older_pos;
  int pos_generation = 7;
  LocResFn loc_res;
  // The error table's text for a POS error number (windows-1251; empty when none).
  std::function<std::string(int)> error_texts;
  // The prices of one order into "TMP\prices<visit><order>.bin" (the price follow-up).
  std::function<void(std::string_view visit, std::string_view order)> load_prices;
  // Counts wrong codes per address and locks guessing addresses out; may be null.
  LoginGuard* login_guard = nullptr;
};

// Installs the handlers of codes 2, 10 to 17 in `tablet`'s operation table (before its
// listener starts).
void RegisterOrderOperations(TabletService& tablet, OrderServices services);

}  // namespace dinerva

#endif  // DINERVA_APP_ORDER_OPERATIONS_H_
