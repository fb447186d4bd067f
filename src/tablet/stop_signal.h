// A one-way stop request shared by the tablet side's threads: set once at shutdown, it
// cuts every pause short and is polled by every bounded wait.
//
// Thread-safe. `flag()` is an atomic so socket waits can poll it without the mutex; the
// mutex and condition variable only serve the sleeps.
#ifndef DINERVA_TABLET_STOP_SIGNAL_H_
#define DINERVA_TABLET_STOP_SIGNAL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dinerva {

class StopSignal {
 public:
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_.store(true);
    }
    cv_.notify_all();
  }
  bool stopped() const { return stopped_.load(); }
  const std::atomic<bool>& flag() const { return stopped_; }

  // Sleeps for `d`, or less when a stop is requested. True when the full time passed.
  bool SleepFor(std::chrono::milliseconds d) const {
    if (d.count() <= 0) return !stopped();
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return stopped_.load(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> stopped_{false};  // written under mu_ so sleepers cannot miss it
};

}  // namespace dinerva

#endif  // DINERVA_TABLET_STOP_SIGNAL_H_
