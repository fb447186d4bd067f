/*
 * Turns a DateTime into a millisecond count from its day number and back to a calendar date, and
 * runs one reaper pass over the registry under its lock. Each entry's last operation time plus the
 * keep-alive gives an expiry: an expired entry is removed by address, and a young one whose state
 * lies outside the started to set-status range is removed by position.
 */
#include "tablet/reaper.h"

#include <exception>

#include "common/socket.h"

namespace dinerva {
namespace {

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(long long z, int* y, int* m, int* d) {
  z += 719468;
  // Splits days into 400-year eras of 146097 days; the adjustment for negatives makes the division
  // round down, not toward zero.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so the leap day falls last in the year: doy 0 gives mp 0, that is 1
  // March.
  const long long mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

constexpr long long kMsPerDay = 86400000;
constexpr long long kOleEpochOffset = 25569;  // days from 1899-12-30 to 1970-01-01

// Uses the same day count that AddMinutes later shifts by kOleEpochOffset.
long long ToMs(const DateTime& t) {
  return static_cast<long long>(t.DayNumber()) * kMsPerDay + t.hour * 3600000LL +
         t.minute * 60000LL + t.second * 1000LL + t.millisecond;
}

}  // namespace

DateTime AddMinutes(const DateTime& t, long long minutes) {
  long long ms = ToMs(t) + minutes * 60000;
  long long days = ms / kMsPerDay;
  long long rest = ms % kMsPerDay;
  // % keeps the sign of ms: ms = -1 gives days 0 and rest -1, which becomes days -1 and rest
  // 86399999.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  DateTime r;
  CivilFromDays(days - kOleEpochOffset, &r.year, &r.month, &r.day);
  r.hour = static_cast<int>(rest / 3600000);
  r.minute = static_cast<int>(rest / 60000 % 60);
  r.second = static_cast<int>(rest / 1000 % 60);
  r.millisecond = static_cast<int>(rest % 1000);
  return r;
}

void ReloadDeviceList(TConnectionList& registry, int keep_alive_minutes, const Clock& clock,
                      Log& log) {
  auto lock = registry.Lock();
  int i = 0;
  try {
    while (i < registry.GetConnectionCount()) {
      const int count_before = registry.GetConnectionCount();
      const DateTime now = clock.Now();
      const TConnectionList::OperationInfo op = registry.GetConnectionOperation(i);
      // An entry with no recorded time counts as active now, so it expires only after the full
      // keep-alive.
      const DateTime op_time = op.time.value_or(now);
      const DateTime expiry = AddMinutes(op_time, keep_alive_minutes);
      log.WriteLog(" incTime: " + expiry.Format() + " | Now: " + now.Format());
      const uint32_t ip = registry.GetConnectionIP(i);
      // Built whole, however long the device identifier is.
      log.WriteLog("connection: ID= " + registry.GetConnectionID(i) + " | IP= " +
                   std::to_string(AddressAsLittleEndian(ip)) + " | OpTime= " + op_time.Format() +
                   " | FOperation= " + ConnectionStateName(op.state));
      if (ToMs(expiry) > ToMs(now)) {
        if (op.state < kOperationStarted || op.state > kOperationSetStatus) {
          registry.RemoveDeviceFromListListByIndex(i);
        }
      } else {
        log.WriteLog(
            "2. TReloadDeviceListThread.ReloadDeviceList: Call RemoveDeviceFromList for index: " +
            std::to_string(i));
        registry.RemoveDeviceFromList(ip);
      }
      // A deletion is always at or before position i (the first entry with the address),
      // so the next entry to examine is then at i itself.
      if (registry.GetConnectionCount() == count_before) ++i;
    }
  } catch (const std::exception& e) {
    // An exception ends the pass; entries not yet examined wait for the next one.
    log.WriteLog(std::string("ReloadDeviceList. Error: ") + e.what());
    log.WriteLog("ReloadDeviceList. i = " + std::to_string(i) +
                 " | Connections.Count = " + std::to_string(registry.GetConnectionCount()));
  }
}

}  // namespace dinerva
