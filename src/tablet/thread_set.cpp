#include "tablet/thread_set.h"

#include <algorithm>
#include <system_error>

namespace dinerva {

bool ThreadSet::Spawn(std::function<void()> fn) {
  ReapExited();
  std::lock_guard lock(mu_);
  if (!idle_.empty() && !draining_) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(fn);
    w->has_task = true;
    ++busy_;
    w->cv.notify_one();
    return true;
  }
  Worker& w = workers_.emplace_back();
  w.task = std::move(fn);
  w.has_task = true;
  ++busy_;
  try {
    // The new thread needs mu_ before it touches `w`, which is fully set up by then.
    w.thread = std::thread([this, &w] { Loop(w); });
  } catch (const std::system_error&) {
    workers_.pop_back();
    --busy_;
    return false;
  }
  return true;
}

void ThreadSet::Loop(Worker& w) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (w.has_task) {
      std::function<void()> task = std::move(w.task);
      w.task = nullptr;
      w.has_task = false;
      lock.unlock();
      task();
      task = nullptr;  // release what the task captured before going idle
      lock.lock();
      --busy_;
      exited_cv_.notify_all();
    }
    if (draining_) break;
    idle_.push_back(&w);
    w.cv.wait_for(lock, idle_time_, [&] { return w.has_task || draining_; });
    if (!w.has_task) {
      idle_.erase(std::remove(idle_.begin(), idle_.end(), &w), idle_.end());
      break;
    }
  }
  w.exited = true;
  exited_cv_.notify_all();
}

size_t ThreadSet::running() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void ThreadSet::ReapExited() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->exited) {
        done.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& t : done) t.join();
}

void ThreadSet::JoinAll() {
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mu_);
    draining_ = true;
    for (Worker* w : idle_) w->cv.notify_one();
    exited_cv_.wait(lock, [this] {
      return std::all_of(workers_.begin(), workers_.end(),
                         [](const Worker& w) { return w.exited; });
    });
    for (Worker& w : workers_) all.push_back(std::move(w.thread));
    workers_.clear();
    idle_.clear();
    draining_ = false;
  }
  for (std::thread& t : all) t.join();
}

}  // namespace dinerva
