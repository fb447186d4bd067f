// The POS tests' folder and simulator (see pos_sim_test.h) with the order settings, a
// message store that records what it is given, and the OrderContext over all of it (pauses
// skipped). Replies of single commands can be replaced (switches_, sim_) and requests made
// to fail at the transport level.
#ifndef DINERVA_TESTS_ORDERS_ORDER_FIXTURE_H_
#define DINERVA_TESTS_ORDERS_ORDER_FIXTURE_H_

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/message_store.h"
#include "core/settings.h"
#include "orders/order_context.h"
#include "pos_sim_test.h"
#include "possim/reply_switches.h"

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

class OrderFixture : public testing_util::PosSimTest {
 protected:
  OrderFixture() : PosSimTest("orders", DateTime{2024, 3, 5, 9, 7, 4, 0}) {}

  void SetUp() override {
    PosSimTest::SetUp();
    if (HasFatalFailure()) return;
    WriteSettings("");
  }

  std::string Answer(const std::string& request) override {
    return switches_.Apply(request, *sim_, [&] { return PosSimTest::Answer(request); });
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
                        [](std::chrono::milliseconds) { return true; },
                        {}};
  }

  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const SimRequest& r : sim_->Requests()) out.push_back(PosSimulator::CommandOf(r.text));
    return out;
  }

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

  ServiceSettings service_;
  RecordingStore store_;
  UnavailableOlderPos older_pos_;
  ReplySwitches switches_;
};

}  // namespace dinerva::orders_test

#endif  // DINERVA_TESTS_ORDERS_ORDER_FIXTURE_H_
