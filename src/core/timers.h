// One thread that runs the server's timers (what a desktop program runs as window timers:
// the reaper, the poster export, the image scan). Callbacks run one at a time on that
// thread, in due order; a callback that throws is logged as "<name>: Error: <message>"
// and its timer goes on.
//
// Design: Start() launches the thread; Add() may be called from any thread before or after
// Start(); Stop() (also run by the destructor) wakes the thread, waits for a running
// callback to return, and joins. Callbacks must not call Stop().
#ifndef DINERVA_CORE_TIMERS_H_
#define DINERVA_CORE_TIMERS_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace dinerva {

class Timers {
 public:
  explicit Timers(Log& log) : log_(log) {}
  ~Timers() { Stop(); }
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `fn` after `first_delay`, then every `period` (never again when period is 0).
  // The period of a repeating timer is measured from the end of the previous run.
  void Add(std::string name, std::chrono::milliseconds first_delay,
           std::chrono::milliseconds period, std::function<void()> fn);

  void Start();
  void Stop();

 private:
  struct Timer {
    std::string name;
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds period;
    std::function<void()> fn;
  };
  void Run();

  Log& log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Timer> timers_;  // guarded by mu_
  bool stop_ = false;          // guarded by mu_
  std::thread thread_;         // owned by the thread that calls Start/Stop
};

}  // namespace dinerva

#endif  // DINERVA_CORE_TIMERS_H_
