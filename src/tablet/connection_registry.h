// The registry of known tablets: an ordered list of TConnection entries (positions 0-based,
// insertion order; a lookup by address or device identifier takes the first match).
// Entries leave in two removal steps, so that a tablet shows "Not connected" for one
// reaper period before it disappears. Nothing is stored: each run starts empty.
//
// Thread-safe. Every operation takes the registry lock, which is re-entrant: the reaper
// holds it (Lock()) for a whole pass while it calls the removal steps. No other lock is
// taken while it is held, except the log's.
#ifndef DINERVA_TABLET_CONNECTION_REGISTRY_H_
#define DINERVA_TABLET_CONNECTION_REGISTRY_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/log.h"

namespace dinerva {

// States of a tablet's last operation (TConnection::FOperation).
enum ConnectionState : uint8_t {
  kOperationUndef = 0,
  kOperationStarted = 1,
  kOperationMenuLoaded = 2,
  kOperationImagesLoaded = 3,
  kOperationWaiterLogined = 4,
  kOperationPricesLoaded = 5,
  kOperationOrderCreated = 6,
  kOperationOrderSaved = 7,
  kOperationReceivedCardInfo = 8,
  kOperationLocResLoaded = 9,
  kOperationSetStatus = 10,
  kOperationDeleteFromList = 11,
  kOperationCloseApplication = 12,
  kOperationBillPreviewLoaded = 14,
};

// The log name of a state ("OperationStarted", ...); "Empty" for a code without one.
std::string ConnectionStateName(int state);
// The status window's label of a state; nullopt for state 9, whose cell stays unchanged.
// State 10 shows the entry's own text.
std::optional<std::string> ConnectionStateLabel(int state, std::string_view state_text);

constexpr uint32_t kFlagSettingsPushStarted = 1;

struct TConnection {
  uint32_t IP = 0;  // network byte order
  DateTime StartTime;
  uint8_t DevType = 0;
  std::string DeviceID;
  uint32_t Flags = 0;
  uint8_t FOperation = kOperationUndef;
  DateTime OpTime;
  std::string WaiterCode;
  std::string WaiterName;
  std::string AppVersion;
  std::string StateText;
  // When the tablet last sent a command (steady clock; the status page shows its age).
  std::chrono::steady_clock::time_point LastSeen;
  // How its last finished operation ended (beside FOperation, which says what it was):
  // the operation's metric name, the outcome ("ok", "refused", "pos_error", ...; empty
  // before the first) and the error in plain words (empty when ok).
  std::string LastOperation;
  std::string LastOutcome;
  std::string LastError;
  int ConsecutiveFailures = 0;  // operations in a row that did not end ok
};

class TConnectionList {
 public:
  TConnectionList(Log& log, const Clock& clock) : log_(log), clock_(clock) {}
  TConnectionList(const TConnectionList&) = delete;
  TConnectionList& operator=(const TConnectionList&) = delete;

  // The registry lock, for a caller that must keep the list still across several calls.
  std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock(mu_); }

  // Appends an entry unless one with this address and this identifier exists; then logs
  // "AddConnection: Count = <n>".
  void AddConnection(uint32_t ip, std::string_view device_id, uint8_t dev_type,
                     std::string_view app_version);
  int GetConnectionCount() const;
  // Exact, case-sensitive comparison.
  bool TestConnectionExistsByDeviceID(std::string_view device_id) const;

  // Reads by position; the stated default outside the list.
  uint8_t GetConnectionDevType(int index) const;        // 0
  std::string GetConnectionID(int index) const;         // ""
  uint32_t GetConnectionIP(int index) const;            // 0
  std::string GetConnectionTextState(int index) const;  // ""
  struct OperationInfo {
    uint8_t state = 0;
    std::optional<DateTime> time;
  };
  OperationInfo GetConnectionOperation(int index) const;  // 0, no time
  std::string GetConnectionWaiter(int index) const;       // ""

  // Reads and writes by address, on the first entry with it.
  std::string GetConnectionAppVersion(uint32_t ip) const;  // "1" when none
  uint32_t GetConnectionFlags(uint32_t ip) const;          // 0 when none
  void SetConnectionFlags(uint32_t ip, uint32_t bits);     // ORs the bits in
  DateTime GetConnectionStartTime(uint32_t ip) const;      // now when none

  // Writes by device identifier, on the first entry with it; nothing when none.
  void SetConnectionOperation(std::string_view device_id, uint8_t state, std::string_view text);
  void SetConnectionWaiter(std::string_view device_id, std::string_view code,
                           std::string_view name);
  // Records how an operation of this tablet ended: an outcome other than "ok" counts one
  // more failure in a row, "ok" ends the row. Nothing when none.
  void SetConnectionOutcome(std::string_view device_id, std::string_view operation,
                            std::string_view outcome, std::string_view error);
  // Notes that the tablet with this identifier sent a command now; nothing when none.
  void Touch(std::string_view device_id);

  // The removal step: an entry in a state other than 0 and 11 is marked 11 (OpTime now);
  // an entry in state 0 or 11 is deleted (and the deletion logged). Errors are logged and
  // leave the list as it was.
  void RemoveDeviceFromListListByIndex(int index);
  void RemoveDeviceFromList(uint32_t ip);

  // A copy of every entry, in order (for the status page and tests).
  std::vector<TConnection> Entries() const;

 private:
  // Position of the first entry with this address, or -1. Lock held.
  int FindByIp(uint32_t ip) const;
  int FindByDevice(std::string_view device_id) const;
  const TConnection* AtLocked(int index) const;  // nullptr outside the list

  Log& log_;
  const Clock& clock_;
  mutable std::recursive_mutex mu_;   // the registry lock
  std::vector<TConnection> entries_;  // guarded by mu_
};

}  // namespace dinerva

#endif  // DINERVA_TABLET_CONNECTION_REGISTRY_H_
