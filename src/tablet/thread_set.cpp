#include "tablet/thread_set.h"

#include <system_error>

namespace dinerva {

bool ThreadSet::Spawn(std::function<void()> fn) {
  JoinFinished();
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  try {
    // The new thread waits for mu_ before it can move itself to finished_, so it is always
    // in live_ by then.
    live_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                    fn();
                    std::lock_guard done(mu_);
                    auto it = live_.find(id);
                    if (it != live_.end()) {
                      finished_.push_back(std::move(it->second));
                      live_.erase(it);
                    }
                  }));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

size_t ThreadSet::running() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

void ThreadSet::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (std::thread& t : done) {
    // A thread lands in finished_ only after its work returned, so it is never the
    // caller (a worker spawning more work is still in live_).
    if (t.joinable()) t.join();
  }
}

void ThreadSet::JoinAll() {
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, t] : live_) all.push_back(std::move(t));
      live_.clear();
      for (std::thread& t : finished_) all.push_back(std::move(t));
      finished_.clear();
    }
    if (all.empty()) return;
    for (std::thread& t : all) {
      if (t.joinable()) t.join();
    }
  }
}

}  // namespace dinerva
