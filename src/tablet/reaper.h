// The reaper: one periodic pass over the registry that marks tablets gone quiet (or whose
// application closed) as "Not connected" and drops them one pass later.
//
// Runs on the timer thread; holds the registry lock for the whole pass.
#ifndef DINERVA_TABLET_REAPER_H_
#define DINERVA_TABLET_REAPER_H_

#include "core/clock.h"
#include "core/log.h"
#include "tablet/connection_registry.h"

namespace dinerva {

// One pass, `keep_alive_minutes` being KeepAliveTimeout read for this pass. An entry whose
// last operation is older than that goes through the removal step by address; a younger
// one in state 0, 11, 12 or 14 goes through it by position. Every entry present at the
// start of the pass and still present at its turn is examined exactly once, whatever the
// pass deletes.
void ReloadDeviceList(TConnectionList& registry, int keep_alive_minutes, const Clock& clock,
                      Log& log);

// `t` moved by `minutes` (calendar arithmetic, to the millisecond).
DateTime AddMinutes(const DateTime& t, long long minutes);

}  // namespace dinerva

#endif  // DINERVA_TABLET_REAPER_H_
