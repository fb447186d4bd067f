/*
 * Runs each task on a pthread of its own and reuses threads. Spawn hands a task to the last worker
 * to go idle, or adds a Worker to the list and starts its thread outside the lock. Loop runs tasks
 * and parks the worker in idle_, where it ends after an idle time unless it is among the first
 * keep_idle_. Ended workers are listed in ended_ and joined by the next Spawn. JoinAll sets
 * draining_, wakes the idle workers and waits until every worker has exited with its thread
 * assigned, then joins them all.
 */
#include "tablet/thread_set.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

namespace dinerva {

namespace {
// Owns the heap function that the constructor released and deletes it when the task returns.
void* RunThread(void* arg) {
  const std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}
}  // namespace

SizedThread::SizedThread(size_t stack_size, std::function<void()> fn) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    if (stack_size > 0) rc = pthread_attr_setstacksize(&attr, stack_size);
    // A stack_size of 0 leaves the attribute's default.
    if (rc == 0) rc = pthread_create(&id_, &attr, RunThread, owned.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  // Released only after pthread_create succeeded; on any failure `owned` still frees the function
  // here.
  owned.release();  // the thread owns it now
  joinable_ = true;
}

SizedThread::SizedThread(SizedThread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

// As with std::thread, assigning over a thread that is still joinable terminates the process.
SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
  if (joinable_) std::terminate();
  id_ = other.id_;
  joinable_ = std::exchange(other.joinable_, false);
  return *this;
}

SizedThread::~SizedThread() {
  if (joinable_) std::terminate();
}

void SizedThread::join() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  const int rc = pthread_join(id_, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_join");
  joinable_ = false;
}

bool ThreadSet::Spawn(std::function<void()> fn) {
  // Joins threads that have already ended before possibly adding another one.
  ReapExited();
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    // While draining, idle workers are about to end, so a new task gets a fresh worker, which
    // JoinAll also waits for.
    if (!idle_.empty() && !draining_) {
      Worker* idle = idle_.back();
      idle_.pop_back();
      idle->task = std::move(fn);
      idle->has_task = true;
      ++busy_;
      idle->cv.notify_one();
      return true;
    }
    w = &AddWorker();
    w->task = std::move(fn);
    w->has_task = true;
    // busy_ counts the task before its thread exists, so running() includes it; the failure path
    // below undoes this, and StartThread has already erased the worker.
    ++busy_;
  }
  if (StartThread(*w)) return true;
  std::lock_guard lock(mu_);
  --busy_;
  return false;
}

bool ThreadSet::Prestart() {
  for (;;) {
    Worker* w = nullptr;
    {
      std::lock_guard lock(mu_);
      // Counting starting_idle_ keeps repeated passes from overshooting: with keep_idle_ 4, one
      // idle and none starting, three workers are created.
      if (draining_ || idle_.size() + starting_idle_ >= keep_idle_) return true;
      w = &AddWorker();
      ++starting_idle_;
    }
    if (!StartThread(*w)) {
      std::lock_guard lock(mu_);
      --starting_idle_;
      return false;
    }
  }
}

ThreadSet::Worker& ThreadSet::AddWorker() {
  Worker& w = workers_.emplace_back();
  w.self = std::prev(workers_.end());
  return w;
}

bool ThreadSet::StartThread(Worker& w) {
  SizedThread t;
  try {
    // The new thread takes mu_ before it touches `w`, which is fully set up by then.
    t = SizedThread(stack_size_, [this, &w] { Loop(w); });
  } catch (const std::system_error&) {
    std::lock_guard lock(mu_);
    // JoinAll waits on exited_cv_ for every worker, so it must be woken to see that this one is
    // gone.
    workers_.erase(w.self);
    exited_cv_.notify_all();
    return false;
  }
  std::lock_guard lock(mu_);
  w.thread = std::move(t);
  w.starting = false;
  // The thread can run and exit before `thread` is assigned; Loop then leaves it off ended_, and
  // it is listed here once it can be joined.
  if (w.exited) {
    ended_.push_back(&w);
    exited_cv_.notify_all();
  }
  return true;
}

void ThreadSet::Loop(Worker& w) {
  std::unique_lock lock(mu_);
  if (!w.has_task) --starting_idle_;  // a prestarted worker
  for (;;) {
    if (w.has_task) {
      std::function<void()> task = std::move(w.task);
      w.task = nullptr;
      w.has_task = false;
      lock.unlock();
      // Runs without the lock so that Spawn and the other workers are not held up.
      task();
      task = nullptr;  // release what the task captured before going idle
      lock.lock();
      --busy_;
      exited_cv_.notify_all();
    }
    if (draining_) break;
    idle_.push_back(&w);
    // The first `keep_idle_` idle workers wait on, one idle time after another, until a
    // task or JoinAll comes; the others end after one idle time.
    const bool kept = idle_.size() <= keep_idle_;
    while (!w.cv.wait_for(lock, idle_time_, [&] { return w.has_task || draining_; }) && kept) {
    }
    // Spawn pops a worker from idle_ before giving it a task, so only a worker woken by a timeout
    // or by draining is still in idle_ and must remove itself.
    if (!w.has_task) {
      idle_.erase(std::remove(idle_.begin(), idle_.end(), &w), idle_.end());
      break;
    }
  }
  w.exited = true;
  // A worker still starting is added to ended_ by StartThread, because ReapExited needs its thread
  // assigned.
  if (!w.starting) ended_.push_back(&w);
  exited_cv_.notify_all();
}

size_t ThreadSet::running() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void ThreadSet::ReapExited() {
  std::vector<SizedThread> done;
  {
    std::lock_guard lock(mu_);
    for (Worker* w : ended_) {
      done.push_back(std::move(w->thread));
      workers_.erase(w->self);
    }
    ended_.clear();
  }
  // Joins outside the lock; these loops have returned, so the joins do not wait on tasks.
  for (SizedThread& t : done) t.join();
}

void ThreadSet::JoinAll() {
  std::vector<SizedThread> all;
  {
    std::unique_lock lock(mu_);
    draining_ = true;
    for (Worker* w : idle_) w->cv.notify_one();
    exited_cv_.wait(lock, [this] {
      return std::all_of(workers_.begin(), workers_.end(),
                         [](const Worker& w) { return w.exited && !w.starting; });
    });
    for (Worker& w : workers_) all.push_back(std::move(w.thread));
    workers_.clear();
    idle_.clear();
    ended_.clear();
    // Cleared so the set can be used again.
    draining_ = false;
  }
  for (SizedThread& t : all) t.join();
}

}  // namespace dinerva
