// A set of short-lived worker threads (command readers, reply threads) that end by
// themselves: finished threads are joined the next time one is spawned, and JoinAll()
// joins the rest at shutdown. Nothing is detached, so shutdown knows every thread is gone.
//
// Thread-safe: Spawn may be called from any thread, including a worker of the set.
// JoinAll must not be called from a worker of the set.
#ifndef DINERVA_TABLET_THREAD_SET_H_
#define DINERVA_TABLET_THREAD_SET_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace dinerva {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { JoinAll(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `fn` on a new thread. `fn` must not throw. False when the thread could not be
  // created (then `fn` did not run).
  bool Spawn(std::function<void()> fn);
  // Threads started and not yet finished.
  size_t running() const;
  // Waits for every thread of the set, including those spawned while it waits.
  void JoinAll();

 private:
  void JoinFinished();

  mutable std::mutex mu_;
  uint64_t next_id_ = 0;                  // guarded by mu_
  std::map<uint64_t, std::thread> live_;  // guarded by mu_
  std::vector<std::thread> finished_;     // guarded by mu_: ended, waiting for a join
};

}  // namespace dinerva

#endif  // DINERVA_TABLET_THREAD_SET_H_
