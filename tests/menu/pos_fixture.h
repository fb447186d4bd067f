// A program folder with its settings, log and clock, and the POS simulator serving the
// sample restaurant on loopback: what the reference download and the price loads need.
// Requests can be made to fail at the transport level by their RefName or CMD.
#ifndef DINERVA_TESTS_MENU_POS_FIXTURE_H_
#define DINERVA_TESTS_MENU_POS_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "core/working_folders.h"
#include "menu/prices.h"
#include "possim/pos_simulator.h"
#include "possim/restaurant.h"
#include "velk7/transport.h"

namespace dinerva::menu_test {

namespace fs = std::filesystem;

class PosFixture : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(testing::TempDir()) /
            ("pos_" + std::string(info->test_suite_name()) + "_" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    log_ = std::make_unique<Log>(root_ / "Serv.log", 100000000, clock_);
    folders_ = std::make_unique<WorkingFolders>(root_, *log_, clock_);
    folders_->Prepare();

    std::string error;
    restaurant_ = Restaurant::Load(fs::path(DINERVA_SOURCE_DIR) / "demo/restaurant", &error);
    ASSERT_TRUE(restaurant_) << error;
    SimOptions options;
    options.password = "pwd";
    options.io_timeout_ms = 10000;
    sim_ = std::make_unique<PosSimulator>(options, [this](const std::string& request) {
      if (Fails(request)) sim_->InjectFault(SimFault::kCloseMidReply);
      Hold(request);
      return restaurant_->Answer(request);
    });
    ASSERT_TRUE(sim_->Start(&error)) << error;
    TransportOptions topt;
    topt.reply_timeout_ms = 10000;
    topt.handshake_timeout_ms = 10000;
    transport_ = std::make_unique<Velk7Transport>(topt);
    WriteSettings("");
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

  std::vector<std::string> RequestTexts() const {
    std::vector<std::string> out;
    for (const SimRequest& r : sim_->Requests()) out.push_back(r.text);
    return out;
  }

  fs::path Path(const std::string& relative) const { return root_ / relative; }
  std::string Read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& relative, const std::string& bytes) const {
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }
  std::string LogText() const { return Read("Serv.log"); }

  // The folder goes with the fixture, also after a failure; what writes into it goes first.
  ~PosFixture() override {
    ReleaseHeld();
    transport_.reset();
    sim_.reset();
    folders_.reset();
    log_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  FakeClock clock_{DateTime{2024, 12, 8, 12, 0, 0, 0}};
  std::unique_ptr<Log> log_;
  std::unique_ptr<WorkingFolders> folders_;
  std::unique_ptr<Settings> settings_;
  ServiceSettings service_;
  ServerState state_;
  std::unique_ptr<Restaurant> restaurant_;
  std::unique_ptr<PosSimulator> sim_;
  std::unique_ptr<Velk7Transport> transport_;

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
