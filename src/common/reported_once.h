// Remembers which conditions were already reported, so that one met again on every scan or
// push (a link among the pictures, say) is logged once rather than on each pass.
//
// Thread-safe. Holds at most kMaxKeys; past that it forgets them all and starts over, so it
// stays small whatever it is fed (at worst a condition is logged once more).
#ifndef DINERVA_COMMON_REPORTED_ONCE_H_
#define DINERVA_COMMON_REPORTED_ONCE_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace dinerva {

class ReportedOnce {
 public:
  static constexpr size_t kMaxKeys = 4096;

  // True the first time `key` is offered (since the last forgetting): report it then.
  bool First(std::string_view key) {
    std::lock_guard lock(mu_);
    if (seen_.size() >= kMaxKeys && !seen_.contains(std::string(key))) seen_.clear();
    return seen_.emplace(key).second;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;  // guarded by mu_
};

}  // namespace dinerva

#endif  // DINERVA_COMMON_REPORTED_ONCE_H_
