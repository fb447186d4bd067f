/*
 * Keeps the list of known tablets, one TConnection per announced IP and device id, behind a single
 * mutex, and maps their operation states to log names and display labels. Entries are added on
 * announcement, updated by device id (state, outcome, waiter, last seen) or by IP (flags), and
 * read either by index or as a copied snapshot through Entries. Removal takes two steps: an entry
 * in a live state is first only marked kOperationDeleteFromList, and a later removal call erases
 * it. Lookups by IP or device take the first matching entry, and index readers return empty
 * defaults for an index that no longer exists.
 */
#include "tablet/connection_registry.h"

#include <exception>

#include "common/socket.h"

namespace dinerva {

// States without a case, kOperationBillPreviewLoaded among them, log as "Empty".
std::string ConnectionStateName(int state) {
  switch (state) {
    case kOperationUndef:
      return "OperationUndef";
    case kOperationStarted:
      return "OperationStarted";
    case kOperationMenuLoaded:
      return "OperationMenuLoaded";
    case kOperationImagesLoaded:
      return "OperationImagesLoaded";
    case kOperationWaiterLogined:
      return "OperationWaiterLogined";
    case kOperationPricesLoaded:
      return "OperationPricesLoaded";
    case kOperationOrderCreated:
      return "OperationOrderCreated";
    case kOperationOrderSaved:
      return "OperationOrderSaved";
    case kOperationReceivedCardInfo:
      return "OperationReceivedCardInfo";
    case kOperationLocResLoaded:
      return "OperationLocResLoaded";
    case kOperationSetStatus:
      return "OperationSetStatus";
    case kOperationDeleteFromList:
      return "OperationDeleteFromList";
    case kOperationCloseApplication:
      return "OperationCloseApplication";
    default:
      return "Empty";
  }
}

// kOperationSetStatus shows the free text given with the state. kOperationLocResLoaded returns no
// value at all, which differs from the empty label given for kOperationUndef and unknown states.
std::optional<std::string> ConnectionStateLabel(int state, std::string_view state_text) {
  switch (state) {
    case kOperationUndef:
      return "";
    case kOperationStarted:
      return "Started";
    case kOperationMenuLoaded:
      return "Menu Loaded";
    case kOperationImagesLoaded:
      return "Images Loaded";
    case kOperationWaiterLogined:
      return "Waiter Logined";
    case kOperationPricesLoaded:
      return "Prices Loaded";
    case kOperationOrderCreated:
      return "Order Created";
    case kOperationOrderSaved:
      return "Order Saved";
    case kOperationReceivedCardInfo:
      return "Card info received";
    case kOperationLocResLoaded:
      return std::nullopt;
    case kOperationSetStatus:
      return std::string(state_text);
    case kOperationDeleteFromList:
      return "Not connected";
    case kOperationCloseApplication:
      return "Close application";
    case kOperationBillPreviewLoaded:
      return "Bill preview loaded";
    default:
      return "";
  }
}

void TConnectionList::AddConnection(uint32_t ip, std::string_view device_id, uint8_t dev_type,
                                    std::string_view app_version) {
  size_t count = 0;
  {
    std::lock_guard lock(mu_);
    // Only an exact match of both IP and device id counts as present. A repeat announcement
    // therefore keeps the existing entry and its times, while the same device from a new IP gets a
    // second entry.
    bool exists = false;
    for (const TConnection& c : entries_) {
      if (c.IP == ip && c.DeviceID == device_id) exists = true;
    }
    if (!exists) {
      TConnection c;
      c.IP = ip;
      // OpTime starts equal to StartTime; LastSeen is taken from the steady clock, the other two
      // from the wall clock.
      c.StartTime = clock_.Now();
      c.OpTime = c.StartTime;
      c.LastSeen = clock_.Steady();
      c.DevType = dev_type;
      c.DeviceID = std::string(device_id);
      c.AppVersion = std::string(app_version);
      entries_.push_back(std::move(c));
    }
    count = entries_.size();
  }
  // Logged after the lock is released: tablets announcing at once do not queue for the
  // registry behind each other's log writes.
  log_.WriteLog("AddConnection: Count = " + std::to_string(count));
}

void TConnectionList::Touch(std::string_view device_id) {
  // The clock is read before the lock is taken, so the clock call stays outside the critical
  // section; an unknown device is ignored.
  const auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  const int i = FindByDevice(device_id);
  if (i >= 0) entries_[static_cast<size_t>(i)].LastSeen = now;
}

int TConnectionList::GetConnectionCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(entries_.size());
}

bool TConnectionList::TestConnectionExistsByDeviceID(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  return FindByDevice(device_id) >= 0;
}

int TConnectionList::FindByIp(uint32_t ip) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].IP == ip) return static_cast<int>(i);
  }
  return -1;
}

int TConnectionList::FindByDevice(std::string_view device_id) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].DeviceID == device_id) return static_cast<int>(i);
  }
  return -1;
}

// Does no locking itself; every caller here already holds mu_. Returns null for a negative or
// past-the-end index, which the getters below turn into 0 or an empty string.
const TConnection* TConnectionList::AtLocked(int index) const {
  if (index < 0 || index >= static_cast<int>(entries_.size())) return nullptr;
  return &entries_[static_cast<size_t>(index)];
}

uint8_t TConnectionList::GetConnectionDevType(int index) const {
  std::lock_guard lock(mu_);
  const TConnection* c = AtLocked(index);
  return c ? c->DevType : 0;
}

std::string TConnectionList::GetConnectionID(int index) const {
  std::lock_guard lock(mu_);
  const TConnection* c = AtLocked(index);
  return c ? c->DeviceID : "";
}

uint32_t TConnectionList::GetConnectionIP(int index) const {
  std::lock_guard lock(mu_);
  const TConnection* c = AtLocked(index);
  return c ? c->IP : 0;
}

std::string TConnectionList::GetConnectionTextState(int index) const {
  std::lock_guard lock(mu_);
  const TConnection* c = AtLocked(index);
  return c ? c->StateText : "";
}

TConnectionList::OperationInfo TConnectionList::GetConnectionOperation(int index) const {
  std::lock_guard lock(mu_);
  const TConnection* c = AtLocked(index);
  return c ? OperationInfo{c->FOperation, c->OpTime} : OperationInfo{};
}

std::string TConnectionList::GetConnectionWaiter(int index) const {
  std::lock_guard lock(mu_);
  const TConnection* c = AtLocked(index);
  return c ? c->WaiterName : "";
}

std::string TConnectionList::GetConnectionAppVersion(uint32_t ip) const {
  std::lock_guard lock(mu_);
  int i = FindByIp(ip);
  // An IP not in the list reports version "1".
  return i < 0 ? "1" : entries_[static_cast<size_t>(i)].AppVersion;
}

uint32_t TConnectionList::GetConnectionFlags(uint32_t ip) const {
  std::lock_guard lock(mu_);
  int i = FindByIp(ip);
  return i < 0 ? 0 : entries_[static_cast<size_t>(i)].Flags;
}

void TConnectionList::SetConnectionFlags(uint32_t ip, uint32_t bits) {
  std::lock_guard lock(mu_);
  int i = FindByIp(ip);
  // Bits are ORed in and never cleared here; an unknown IP is ignored.
  if (i >= 0) entries_[static_cast<size_t>(i)].Flags |= bits;
}

DateTime TConnectionList::GetConnectionStartTime(uint32_t ip) const {
  std::lock_guard lock(mu_);
  int i = FindByIp(ip);
  // An unknown IP reports the current time as its start.
  return i < 0 ? clock_.Now() : entries_[static_cast<size_t>(i)].StartTime;
}

void TConnectionList::SetConnectionOperation(std::string_view device_id, uint8_t state,
                                             std::string_view text) {
  std::lock_guard lock(mu_);
  int i = FindByDevice(device_id);
  if (i < 0) return;
  TConnection& c = entries_[static_cast<size_t>(i)];
  c.FOperation = state;
  c.StateText = std::string(text);
  // Each state change restamps OpTime, which GetConnectionOperation returns together with the
  // state.
  c.OpTime = clock_.Now();
}

void TConnectionList::SetConnectionOutcome(std::string_view device_id, std::string_view operation,
                                           std::string_view outcome, std::string_view error) {
  std::lock_guard lock(mu_);
  int i = FindByDevice(device_id);
  if (i < 0) return;
  TConnection& c = entries_[static_cast<size_t>(i)];
  c.LastOperation = std::string(operation);
  c.LastOutcome = std::string(outcome);
  c.LastError = std::string(error);
  // Example: outcomes "fail", "timeout", "ok" leave the counter at 1, 2, then 0; any outcome other
  // than exactly "ok" counts as a failure.
  c.ConsecutiveFailures = outcome == "ok" ? 0 : c.ConsecutiveFailures + 1;
}

void TConnectionList::SetConnectionWaiter(std::string_view device_id, std::string_view code,
                                          std::string_view name) {
  std::lock_guard lock(mu_);
  int i = FindByDevice(device_id);
  if (i < 0) return;
  entries_[static_cast<size_t>(i)].WaiterCode = std::string(code);
  entries_[static_cast<size_t>(i)].WaiterName = std::string(name);
}

void TConnectionList::RemoveDeviceFromListListByIndex(int index) {
  std::lock_guard lock(mu_);
  try {
    if (index < 0 || index >= static_cast<int>(entries_.size())) return;
    TConnection& c = entries_[static_cast<size_t>(index)];
    // A first call on an entry in a live state only marks it and stamps the time, leaving it
    // listed. A call on an entry already marked, or still undefined, erases it. Erasing shifts
    // every later index down by one.
    if (c.FOperation != kOperationDeleteFromList && c.FOperation != kOperationUndef) {
      c.FOperation = kOperationDeleteFromList;
      c.OpTime = clock_.Now();
      return;
    }
    log_.WriteLog("RemoveDeviceFromListListByIndex: Delete[" + std::to_string(index) + "]");
    entries_.erase(entries_.begin() + index);
  } catch (const std::exception& e) {
    log_.WriteLog(std::string("RemoveDeviceFromListListByIndex.Error: ") + e.what());
  }
}

void TConnectionList::RemoveDeviceFromList(uint32_t ip) {
  std::lock_guard lock(mu_);
  try {
    int i = FindByIp(ip);
    if (i < 0) return;
    TConnection& c = entries_[static_cast<size_t>(i)];
    // Same two-step rule as the by-index removal, but the entry is found by IP, first match only.
    if (c.FOperation != kOperationDeleteFromList && c.FOperation != kOperationUndef) {
      c.FOperation = kOperationDeleteFromList;
      c.OpTime = clock_.Now();
      return;
    }
    entries_.erase(entries_.begin() + i);
    log_.WriteLog("Remove from devices list index: " + std::to_string(i) +
                  " | ip: " + DottedAddress(ip));
  } catch (const std::exception& e) {
    log_.WriteLog(std::string("RemoveDeviceFromList.Error: ") + e.what());
  }
}

// Returns a copy taken under the lock, so callers can read it without holding mu_ while the list
// changes.
std::vector<TConnection> TConnectionList::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace dinerva
