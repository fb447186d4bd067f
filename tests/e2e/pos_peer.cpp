/*
 * Serves a restaurant data folder through a PosSimulator whose request handler, for each request,
 * may cut the reply, may hold it, and then answers it from the loaded Restaurant. The test thread
 * and the simulator's handler share the markers and the hold handshake in Impl, all guarded by
 * `mu`, with `held_cv` signalling in both directions. Start must succeed before any other call,
 * since the others go straight to `sim`. The destructor wakes a held handler before stopping the
 * simulator.
 */
#include "e2e/pos_peer.h"

#include <condition_variable>
#include <mutex>

#include "possim/pos_simulator.h"
#include "possim/restaurant.h"

namespace dinerva::e2e {

struct PosPeer::Impl {
  std::unique_ptr<Restaurant> restaurant;
  std::unique_ptr<PosSimulator> sim;
  std::mutex mu;
  std::condition_variable held_cv;
  std::string fail_marker;  // guarded by mu
  std::string hold_marker;  // guarded by mu
  bool held = false;        // guarded by mu
  bool released = false;    // guarded by mu

  // Waits here while `request` is the one to hold.
  void Hold(const std::string& request) {
    std::unique_lock lock(mu);
    // An empty marker holds nothing. Clearing the marker on a match means only the first matching
    // request after HoldRequestWith waits.
    if (hold_marker.empty() || request.find(hold_marker) == std::string::npos) return;
    hold_marker.clear();
    held = true;
    held_cv.notify_all();
    // After 60 s without Release the request goes on and is answered as usual.
    held_cv.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
  }
};

PosPeer::PosPeer() : impl_(std::make_unique<Impl>()) {}
PosPeer::~PosPeer() {
  Release();
  if (impl_->sim) impl_->sim->Stop();
}

bool PosPeer::Start(const std::filesystem::path& data, const std::string& password,
                    std::string* error) {
  impl_->restaurant = Restaurant::Load(data, error);
  if (!impl_->restaurant) return false;
  SimOptions options;
  options.password = password;
  options.io_timeout_ms = 10000;
  // The handler captures the Impl rather than the PosPeer, and reaches the simulator through
  // `impl->sim`, so the fault lands on the same simulator that runs the handler.
  Impl* impl = impl_.get();
  impl_->sim = std::make_unique<PosSimulator>(options, [impl](const std::string& request) {
    bool fail = false;
    {
      std::lock_guard lock(impl->mu);
      // Only the decision is made under the lock; InjectFault and the answer run without it.
      fail = !impl->fail_marker.empty() && request.find(impl->fail_marker) != std::string::npos;
    }
    // The fault is set before this request's answer is produced, so this reply is the one cut
    // mid-way.
    if (fail) impl->sim->InjectFault(SimFault::kCloseMidReply);
    impl->Hold(request);
    return impl->restaurant->Answer(request);
  });
  return impl_->sim->Start(error);
}

std::string PosPeer::address() const { return impl_->sim->address(); }

void PosPeer::FailRequestsWith(const std::string& marker) {
  std::lock_guard lock(impl_->mu);
  impl_->fail_marker = marker;
}

void PosPeer::Trickle(std::chrono::milliseconds pause) { impl_->sim->SetTrickle(pause); }

void PosPeer::HoldRequestWith(const std::string& marker) {
  std::lock_guard lock(impl_->mu);
  impl_->hold_marker = marker;
  // Both flags are reset so that WaitHeld waits for the new hold and an earlier Release cannot let
  // it straight through.
  impl_->held = false;
  impl_->released = false;
}

bool PosPeer::WaitHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // True at once if `held` is already set; it stays set until the next HoldRequestWith.
  return impl_->held_cv.wait_for(lock, timeout, [this] { return impl_->held; });
}

void PosPeer::Release() {
  std::lock_guard lock(impl_->mu);
  // With the marker cleared, no later request is held either.
  impl_->hold_marker.clear();
  impl_->released = true;
  impl_->held_cv.notify_all();
}

size_t PosPeer::RequestCount() const { return impl_->sim->Requests().size(); }
std::vector<std::string> PosPeer::Requests(const std::string& command) const {
  std::vector<std::string> out;
  for (const SimRequest& r : impl_->sim->Requests()) {
    if (PosSimulator::CommandOf(r.text) == command) out.push_back(r.text);
  }
  return out;
}

void PosPeer::ClearRequests() { impl_->sim->ClearRequests(); }

void PosPeer::SetCommandReply(const std::string& command, const std::string& reply) {
  impl_->sim->SetCommandReply(command, reply);
}

}  // namespace dinerva::e2e
