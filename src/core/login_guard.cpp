/*
 * Counts wrong codes per address in one map under mu_ and locks an address once failures_allowed_
 * of them fall within kWindow of the first counted one. Record updates the counts and sets
 * locked_until; Allowed compares that time with the steady clock, and Locked lists the locks still
 * in force. Idle entries are pruned only when the map has grown past kPruneAbove.
 */
#include "core/login_guard.h"

#include <string>

#include "common/socket.h"

namespace dinerva {
namespace {

// Wrong codes count together when they fall within this time of the first.
constexpr std::chrono::seconds kWindow{60};
// Addresses remembered before those without a lock or a recent failure are dropped.
constexpr size_t kPruneAbove = 1024;

}  // namespace

LoginGuard::LoginGuard(int failures_allowed, std::chrono::seconds lock, const Clock& clock,
                       Log& log)
    : failures_allowed_(failures_allowed), lock_(lock), clock_(clock), log_(log) {}

bool LoginGuard::Allowed(uint32_t address) {
  if (failures_allowed_ <= 0) return true;
  const TimePoint now = clock_.Steady();
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  return it == entries_.end() || it->second.locked_until <= now;
}

void LoginGuard::Record(uint32_t address, bool right_code) {
  if (failures_allowed_ <= 0) return;
  const TimePoint now = clock_.Steady();
  bool locked_now = false;
  {
    std::lock_guard lock(mu_);
    if (right_code) {
      entries_.erase(address);
      return;
    }
    // Pruning runs before a new entry may be inserted, and only while the map holds more than
    // kPruneAbove addresses.
    if (entries_.size() > kPruneAbove) Prune(now);
    Entry& e = entries_[address];
    // A new count starts on the first failure, or once the first counted failure is more than 60 s
    // old. With 3 allowed, failures at 0 s, 50 s and 70 s count 1, 2, then 1 again.
    if (e.failures == 0 || now - e.first_failure > kWindow) {
      e.failures = 0;
      e.first_failure = now;
    }
    // Reaching the limit clears the count, so once the lock ends the address again gets the full
    // number of tries.
    if (++e.failures >= failures_allowed_) {
      e.failures = 0;
      e.locked_until = now + lock_;
      locked_now = true;
    }
  }
  // Logged after mu_ is released, so no log I/O happens under the guard's lock.
  if (locked_now) {
    log_.WriteLog("Login: " + std::to_string(failures_allowed_) + " wrong codes from " +
                  DottedAddress(address) + " within " + std::to_string(kWindow.count()) +
                  " s; its logins are refused for " + std::to_string(lock_.count()) + " s");
  }
}

std::vector<LoginGuard::Lock> LoginGuard::Locked() const {
  const TimePoint now = clock_.Steady();
  std::vector<Lock> out;
  std::lock_guard lock(mu_);
  for (const auto& [address, e] : entries_) {
    if (e.locked_until > now) {
      // Rounded up, so 0.2 s left shows as 1, which keeps seconds_left at least 1.
      const auto left = std::chrono::ceil<std::chrono::seconds>(e.locked_until - now);
      out.push_back({address, static_cast<int64_t>(left.count())});
    }
  }
  return out;
}

void LoginGuard::Prune(TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool counting = it->second.failures > 0 && now - it->second.first_failure <= kWindow;
    if (!counting && it->second.locked_until <= now) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace dinerva
