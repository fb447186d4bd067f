// The POS tests' folder and simulator (see pos_sim_test.h) with the settings the reference
// download and the price loads need. Requests can be made to fail at the transport level
// by their RefName or CMD.
#ifndef DINERVA_TESTS_MENU_POS_FIXTURE_H_
#define DINERVA_TESTS_MENU_POS_FIXTURE_H_

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/server_state.h"
#include "core/settings.h"
#include "menu/prices.h"
#include "pos_sim_test.h"

namespace dinerva::menu_test {

namespace fs = std::filesystem;

class PosFixture : public testing_util::PosSimTest {
 protected:
  PosFixture() : PosSimTest("pos", DateTime{2024, 12, 8, 12, 0, 0, 0}) {}

  void SetUp() override {
    PosSimTest::SetUp();
    if (HasFatalFailure()) return;
    WriteSettings("");
  }

  void TearDown() override {
    ReleaseHeld();
    PosSimTest::TearDown();
  }

  std::string Answer(const std::string& request) override {
    if (Fails(request)) sim_->InjectFault(SimFault::kCloseMidReply);
    Hold(request);
    return PosSimTest::Answer(request);
  }

  // Dinerva.ini with the simulator's address and the sample settings, plus `extra` lines.
  void WriteSettings(const std::string& extra) {
    std::ofstream(root_ / "Dinerva.ini")
        << "[VELKSERV]\nServAddr=" << sim_->address()
        << "\nServPWD=pwd\nUpdateTime=60\nStationCode=1\nCourseCode=1\n"
           "[HALLPLAN]\nhall_codes=1,2\n"
        << extra;
    settings_ = std::make_unique<Settings>(root_, "dinerva");
    service_ = ServiceSettings::Read(settings_->Main());
  }

  // Every later request whose text contains `marker` (e.g. RefName="ModiGroups") fails.
  void FailRequests(const std::string& marker) {
    std::lock_guard lock(mu_);
    failing_.insert(marker);
  }
  void HealRequests() {
    std::lock_guard lock(mu_);
    failing_.clear();
  }

  // The next request whose text contains `marker` waits for its answer until
  // ReleaseHeld() (or 30 s, so that a failed test cannot hang the simulator).
  void HoldRequest(const std::string& marker) {
    std::lock_guard lock(mu_);
    hold_marker_ = marker;
    held_ = false;
    released_ = false;
  }
  // True when a request is held within `timeout`.
  bool WaitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return held_cv_.wait_for(lock, timeout, [this] { return held_; });
  }
  void ReleaseHeld() {
    std::lock_guard lock(mu_);
    hold_marker_.clear();
    released_ = true;
    held_cv_.notify_all();
  }

  PriceContext Prices(int pos_generation = 7) {
    return PriceContext{*transport_, *folders_, *log_, clock_, service_, pos_generation};
  }

  std::vector<std::string> RequestTexts() const { return Requests(); }

  std::unique_ptr<Settings> settings_;
  ServiceSettings service_;
  ServerState state_;

 private:
  bool Fails(const std::string& request) {
    std::lock_guard lock(mu_);
    for (const std::string& m : failing_) {
      if (request.find(m) != std::string::npos) return true;
    }
    return false;
  }

  void Hold(const std::string& request) {
    std::unique_lock lock(mu_);
    if (hold_marker_.empty() || request.find(hold_marker_) == std::string::npos) return;
    hold_marker_.clear();
    held_ = true;
    held_cv_.notify_all();
    held_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable held_cv_;
  std::set<std::string> failing_;  // guarded by mu_
  std::string hold_marker_;        // guarded by mu_
  bool held_ = false;              // guarded by mu_
  bool released_ = false;          // guarded by mu_
};

}  // namespace dinerva::menu_test

#endif  // DINERVA_TESTS_MENU_POS_FIXTURE_H_
