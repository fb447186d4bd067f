// A program folder with its log and settings, the POS simulator serving the sample
// restaurant on loopback, a message store that records what it is given, and the
// OrderContext over all of it (pauses skipped). Replies of single commands can be replaced
// (switches_, sim_) and requests made to fail at the transport level.
#ifndef DINERVA_TESTS_ORDERS_ORDER_FIXTURE_H_
#define DINERVA_TESTS_ORDERS_ORDER_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/message_store.h"
#include "core/settings.h"
#include "core/working_folders.h"
#include "orders/order_context.h"
#include "possim/pos_simulator.h"
#include "possim/reply_switches.h"
#include "possim/restaurant.h"
#include "velk7/transport.h"

namespace dinerva::orders_test {

namespace fs = std::filesystem;

struct RecordingStore : MessageStore {
  void InsertWaiterMsg(const WaiterMessageRow& row) override {
    std::lock_guard lock(mu);
    waiter_rows.push_back(row);
  }
  void InsertDishComment(const DishCommentRow& row) override {
    std::lock_guard lock(mu);
    dish_rows.push_back(row);
  }
  void InsertReservMsg(const ReservationRow& row) override {
    std::lock_guard lock(mu);
    reservation_rows.push_back(row);
  }
  std::mutex mu;
  std::vector<WaiterMessageRow> waiter_rows;
  std::vector<DishCommentRow> dish_rows;
  std::vector<ReservationRow> reservation_rows;
};

class OrderFixture : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(testing::TempDir()) /
            ("orders_" + std::string(info->test_suite_name()) + "_" + info->name());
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
      return switches_.Apply(request, *sim_, [&] { return restaurant_->Answer(request); });
    });
    ASSERT_TRUE(sim_->Start(&error)) << error;
    TransportOptions topt;
    topt.reply_timeout_ms = 10000;
    topt.handshake_timeout_ms = 10000;
    transport_ = std::make_unique<Velk7Transport>(topt);
    WriteSettings("");
  }

  void TearDown() override {
    sim_->Stop();
    transport_.reset();
    log_.reset();
    fs::remove_all(root_);
  }

  // Dinerva.ini with the simulator's address, the station code and the sample settings,
  // plus `extra` lines.
  void WriteSettings(const std::string& extra, const std::string& station = "1") {
    std::ofstream(root_ / "Dinerva.ini")
        << "[VELKSERV]\nServAddr=" << sim_->address() << "\nServPWD=pwd\nStationCode=" << station
        << "\nTimeToLive=300\n"
        << extra;
    Settings settings(root_, "dinerva");
    service_ = ServiceSettings::Read(settings.Main());
  }

  OrderContext Context(int pos_generation = 7) {
    return OrderContext{*transport_,
                        *folders_,
                        *log_,
                        clock_,
                        service_,
                        store_,
                        older_pos_,
                        pos_generation,
                        {},
                        {},
                        [](std::chrono::milliseconds) { return true; }};
  }

  // The request texts the simulator received whose command is `cmd` ("" for all).
  std::vector<std::string> Requests(const std::string& cmd = "") const {
    std::vector<std::string> out;
    for (const SimRequest& r : sim_->Requests()) {
      if (cmd.empty() || PosSimulator::CommandOf(r.text) == cmd) out.push_back(r.text);
    }
    return out;
  }
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const SimRequest& r : sim_->Requests()) out.push_back(PosSimulator::CommandOf(r.text));
    return out;
  }

  std::string Read(const fs::path& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const fs::path& relative, const std::string& bytes) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }
  std::string LogText() const { return Read("Serv.log"); }
  // The names of the files in `folder` (relative to the program folder), sorted.
  std::vector<std::string> FilesIn(const std::string& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / folder, ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  FakeClock clock_{DateTime{2024, 3, 5, 9, 7, 4, 0}};
  std::unique_ptr<Log> log_;
  std::unique_ptr<WorkingFolders> folders_;
  ServiceSettings service_;
  RecordingStore store_;
  UnavailableOlderPos older_pos_;
  std::unique_ptr<Restaurant> restaurant_;
  ReplySwitches switches_;
  std::unique_ptr<PosSimulator> sim_;
  std::unique_ptr<Velk7Transport> transport_;
};

}  // namespace dinerva::orders_test

#endif  // DINERVA_TESTS_ORDERS_ORDER_FIXTURE_H_
