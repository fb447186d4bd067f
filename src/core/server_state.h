// Process-wide state that several operations coordinate through: the server-started
// flag, the file-preparation flag and the client version of the latest announcement.
//
// Thread-safe. The flags are atomics: each is a single independent bit that readers poll,
// and nothing else is published through them; the end of a file preparation also wakes
// those who wait for it.
#ifndef DINERVA_CORE_SERVER_STATE_H_
#define DINERVA_CORE_SERVER_STATE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace dinerva {

class ServerState {
 public:
  // Set once when the first poster-export cycle has ended; file pushes wait for it.
  bool server_started() const { return server_started_.load(); }
  void set_server_started() { server_started_.store(true); }

  // Set while the menu files or a picture bundle are being prepared. TryBeginPreparation
  // tests and sets in one step: it returns false (and changes nothing) when already set.
  bool file_preparation() const { return file_preparation_.load(); }
  bool TryBeginPreparation() { return !file_preparation_.exchange(true); }
  void EndPreparation() {
    {
      std::lock_guard lock(preparation_mu_);
      file_preparation_.store(false);
    }
    preparation_ended_.notify_all();
  }
  // Waits until the file-preparation flag is clear, at most `max`: true when it is.
  bool WaitPreparationClear(std::chrono::milliseconds max) {
    std::unique_lock lock(preparation_mu_);
    ++preparation_waiters_;
    const bool clear =
        preparation_ended_.wait_for(lock, max, [this] { return !file_preparation_.load(); });
    --preparation_waiters_;
    return clear;
  }
  // Threads inside WaitPreparationClear: once a count includes a thread, that thread sees
  // the next EndPreparation (tests wait for their waiters with it).
  size_t preparation_waiters() {
    std::lock_guard lock(preparation_mu_);
    return preparation_waiters_;
  }

  // The application version of the most recent announcement, "2" until the first.
  std::string client_version() const {
    std::lock_guard lock(mu_);
    return client_version_;
  }
  void set_client_version(std::string v) {
    std::lock_guard lock(mu_);
    client_version_ = std::move(v);
  }

  // Set when shutdown begins; long waits poll it so that they end promptly.
  bool stopping() const { return stopping_.load(); }
  void set_stopping() { stopping_.store(true); }

 private:
  std::atomic<bool> server_started_{false};
  std::atomic<bool> file_preparation_{false};
  std::atomic<bool> stopping_{false};
  std::mutex preparation_mu_;  // orders EndPreparation before the wake-up it sends
  std::condition_variable preparation_ended_;
  size_t preparation_waiters_ = 0;  // guarded by preparation_mu_
  mutable std::mutex mu_;
  std::string client_version_ = "2";  // guarded by mu_
};

}  // namespace dinerva

#endif  // DINERVA_CORE_SERVER_STATE_H_
