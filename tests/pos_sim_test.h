// The base of the tests of the layers that talk to the POS: a program folder with its log,
// working folders and a fake clock, the POS simulator serving the sample restaurant on
// loopback, and a transport to it. Each request is answered by Answer() (by default the
// restaurant's answer). The folder goes with the fixture, also after a failure.
#ifndef DINERVA_TESTS_POS_SIM_TEST_H_
#define DINERVA_TESTS_POS_SIM_TEST_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/working_folders.h"
#include "possim/pos_simulator.h"
#include "possim/restaurant.h"
#include "velk7/transport.h"

namespace dinerva::testing_util {

class PosSimTest : public ::testing::Test {
 protected:
  // The folder is "<prefix>_<suite>_<test>" in the test temp dir; the clock shows `now`.
  PosSimTest(std::string prefix, DateTime now) : prefix_(std::move(prefix)), clock_(now) {}

  // Derived fixtures call this first, then return at once on HasFatalFailure().
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::path(::testing::TempDir()) /
            (prefix_ + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    log_ = std::make_unique<Log>(root_ / "Serv.log", 100000000, clock_);
    folders_ = std::make_unique<WorkingFolders>(root_, *log_, clock_);
    folders_->Prepare();

    std::string error;
    restaurant_ =
        Restaurant::Load(std::filesystem::path(DINERVA_SOURCE_DIR) / "demo/restaurant", &error);
    ASSERT_TRUE(restaurant_) << error;
    SimOptions options;
    options.password = "pwd";
    options.io_timeout_ms = 10000;
    sim_ = std::make_unique<PosSimulator>(
        options, [this](const std::string& request) { return Answer(request); });
    ASSERT_TRUE(sim_->Start(&error)) << error;
    TransportOptions topt;
    topt.reply_timeout_ms = 10000;
    topt.handshake_timeout_ms = 10000;
    transport_ = std::make_unique<Velk7Transport>(topt);
  }

  // The simulator stops before the derived fixture's members that Answer() may use go.
  void TearDown() override {
    if (sim_) sim_->Stop();
  }

  // What writes into the folder goes before the folder.
  ~PosSimTest() override {
    transport_.reset();
    sim_.reset();
    folders_.reset();
    log_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The simulator's reply to `request`; runs on the simulator's threads.
  virtual std::string Answer(const std::string& request) { return restaurant_->Answer(request); }

  // The request texts the simulator received whose command is `cmd` ("" for all).
  std::vector<std::string> Requests(const std::string& cmd = "") const {
    std::vector<std::string> out;
    for (const SimRequest& r : sim_->Requests()) {
      if (cmd.empty() || PosSimulator::CommandOf(r.text) == cmd) out.push_back(r.text);
    }
    return out;
  }

  std::filesystem::path Path(const std::filesystem::path& relative) const {
    return root_ / relative;
  }
  std::string Read(const std::filesystem::path& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::filesystem::path& relative, const std::string& bytes) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }
  std::string LogText() const { return Read("Serv.log"); }

  const std::string prefix_;
  std::filesystem::path root_;
  FakeClock clock_;
  std::unique_ptr<Log> log_;
  std::unique_ptr<WorkingFolders> folders_;
  std::unique_ptr<Restaurant> restaurant_;
  std::unique_ptr<PosSimulator> sim_;
  std::unique_ptr<Velk7Transport> transport_;
};

}  // namespace dinerva::testing_util

#endif  // DINERVA_TESTS_POS_SIM_TEST_H_
