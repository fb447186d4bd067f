// A set of worker threads for short-lived tasks (command readers, reply threads): every
// task runs on a thread of its own, at once, however many are running. A thread whose
// task has ended waits up to `idle_time` for another task before it ends, so that bursts
// of tasks do not pay for creating and tearing down a thread each; up to `keep_idle`
// idle threads stay without that limit, and Prestart() creates them ahead of the first
// burst (waking an idle thread costs far less than creating one, and a new thread is
// scheduled behind every thread already runnable). Nothing is detached: JoinAll() waits
// for every task and joins every thread.
//
// The threads get the stack size the set was built with (the system's default, from the
// stack limit and 8 MiB on most systems, when 0): a smaller stack makes a new thread
// cheaper to create, which counts when hundreds of tablets start at once.
//
// Thread-safe: Spawn may be called from any thread, including a task of the set (a task
// spawned while JoinAll runs still runs, and JoinAll waits for it too). JoinAll must not
// be called from a task of the set. The set may be used again after JoinAll.
#ifndef DINERVA_TABLET_THREAD_SET_H_
#define DINERVA_TABLET_THREAD_SET_H_

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

namespace dinerva {

// The stack of the server's reader and reply threads: 512 KiB, the size other systems give
// secondary threads by default. Their tasks keep large buffers on the heap and parse
// without recursion.
inline constexpr size_t kTaskStackSize = 512 * 1024;

// A joinable thread with a chosen stack size, as std::thread otherwise: it must be joined
// before it is destroyed or assigned to.
class SizedThread {
 public:
  SizedThread() = default;
  // Starts `fn` on a new thread with a stack of `stack_size` bytes (0: the system's
  // default). Throws std::system_error when the thread cannot be created.
  SizedThread(size_t stack_size, std::function<void()> fn);
  SizedThread(SizedThread&& other) noexcept;
  SizedThread& operator=(SizedThread&& other) noexcept;
  ~SizedThread();
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;

  bool joinable() const { return joinable_; }
  void join();

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

class ThreadSet {
 public:
  explicit ThreadSet(std::chrono::milliseconds idle_time = std::chrono::seconds(10),
                     size_t keep_idle = 0, size_t stack_size = 0)
      : idle_time_(idle_time), keep_idle_(keep_idle), stack_size_(stack_size) {}
  ~ThreadSet() { JoinAll(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `fn` on a thread of the set now. `fn` must not throw. False when no thread could
  // be created (then `fn` did not run).
  bool Spawn(std::function<void()> fn);
  // Creates idle threads until `keep_idle` are idle or starting; false when a thread
  // could not be created.
  bool Prestart();
  // Tasks started and not yet ended.
  size_t running() const;
  // Waits for every task, then ends and joins every thread.
  void JoinAll();

 private:
  struct Worker {
    std::list<Worker>::iterator self;  // its place in workers_, set when it is added
    SizedThread thread;
    std::function<void()> task;  // guarded by mu_
    bool has_task = false;       // guarded by mu_
    bool exited = false;         // guarded by mu_: the loop has returned
    bool starting = true;        // guarded by mu_: `thread` is not assigned yet
    std::condition_variable cv;
  };
  void Loop(Worker& w);
  // Creates the thread of a worker just added to workers_ (called without the lock, so
  // that the thread creation does not hold up the other users of the set).
  bool StartThread(Worker& w);
  // Adds a worker to workers_ (mu_ held).
  Worker& AddWorker();
  // Joins the threads of workers that have ended (outside the lock); costs nothing per
  // worker still running.
  void ReapExited();

  const std::chrono::milliseconds idle_time_;
  const size_t keep_idle_;
  const size_t stack_size_;
  mutable std::mutex mu_;
  std::condition_variable exited_cv_;
  std::list<Worker> workers_;  // guarded by mu_; a list so that Worker& stays valid
  std::vector<Worker*> idle_;  // guarded by mu_: waiting for a task
  // Guarded by mu_: workers whose loop has returned and whose thread is assigned, to be
  // joined and removed by the next ReapExited.
  std::vector<Worker*> ended_;
  size_t busy_ = 0;           // guarded by mu_
  size_t starting_idle_ = 0;  // guarded by mu_: prestarted workers not yet idle
  bool draining_ = false;     // guarded by mu_: JoinAll runs; workers end after their task
};

}  // namespace dinerva

#endif  // DINERVA_TABLET_THREAD_SET_H_
