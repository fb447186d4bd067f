/*
 * Runs named callbacks on one worker thread, earliest due first. Add stores a timer under mu_ and
 * notifies cv_. Run picks the earliest due time, sleeps until then or until notified, and runs the
 * callback with the lock released, queueing it again when it repeats. Stop sets stop_, wakes the
 * thread and joins it.
 */
#include "core/timers.h"

#include <algorithm>
#include <exception>

namespace dinerva {

void Timers::Add(std::string name, std::chrono::milliseconds first_delay,
                 std::chrono::milliseconds period, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    timers_.push_back(Timer{std::move(name), std::chrono::steady_clock::now() + first_delay, period,
                            std::move(fn)});
  }
  cv_.notify_all();
}

void Timers::Start() {
  std::lock_guard lock(mu_);
  // A second Start, or a Start after Stop, does nothing, because stop_ is never cleared.
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { Run(); });
}

void Timers::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Timers::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Timer& a, const Timer& b) { return a.due < b.due; });
    if (std::chrono::steady_clock::now() < next->due) {
      // Add's notify wakes this wait early, so a newly added earlier timer is picked on the next
      // pass.
      cv_.wait_until(lock, next->due);
      continue;
    }
    // Take the timer out while it runs, so Add() from the callback cannot invalidate it.
    Timer timer = std::move(*next);
    timers_.erase(next);
    lock.unlock();
    try {
      timer.fn();
    } catch (const std::exception& e) {
      log_.WriteLog(timer.name + ": Error: " + e.what());
    } catch (...) {
      log_.WriteLog(timer.name + ": Error: unknown exception");
    }
    lock.lock();
    if (timer.period.count() > 0) {
      // The next due time counts from the end of this run, so a slow callback delays its next run
      // instead of piling runs up; a period of 0 drops the timer.
      timer.due = std::chrono::steady_clock::now() + timer.period;
      timers_.push_back(std::move(timer));
    }
  }
}

}  // namespace dinerva
