// The central server's reply documents after the transport, read as the operations read
// them: the result check of every order operation, the order list, the price records, and
// the order operations themselves (login, table check and creation, saving, comments, the
// order list) answered with the input by a simulated server on loopback. Nothing may
// crash; a rejected reply's answer for the tablet always says ERR and keeps its bound.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/dom_document.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/message_store.h"
#include "core/older_pos.h"
#include "core/settings.h"
#include "core/working_folders.h"
#include "menu/prices.h"
#include "orders/order_context.h"
#include "orders/order_creation.h"
#include "orders/order_list.h"
#include "orders/order_messages.h"
#include "orders/order_saving.h"
#include "orders/waiter_login.h"
#include "possim/pos_simulator.h"
#include "velk7/request_helpers.h"
#include "velk7/transport.h"

namespace fs = std::filesystem;

namespace {

using namespace dinerva;

// A message store that keeps nothing.
struct NullStore : MessageStore {
  void InsertWaiterMsg(const WaiterMessageRow&) override {}
  void InsertDishComment(const DishCommentRow&) override {}
  void InsertReservMsg(const ReservationRow&) override {}
};

// A simulated server on loopback that answers every request with the current input, and
// the order operations' context over it, for the life of the process.
class Operations {
 public:
  Operations()
      : root_(fs::temp_directory_path() / ("pos_documents_fuzz_" + std::to_string(::getpid()))),
        clock_(DateTime{2024, 3, 5, 9, 7, 4, 0}) {
    fs::create_directories(root_);
    folders_ = std::make_unique<WorkingFolders>(root_, Log::Null(), clock_);
    folders_->Prepare();
    SimOptions options;
    options.password = "pwd";
    options.io_timeout_ms = 5000;
    sim_ = std::make_unique<PosSimulator>(options, [this](const std::string&) {
      std::lock_guard lock(mu_);
      return reply_;
    });
    std::string error;
    if (!sim_->Start(&error)) __builtin_trap();
    TransportOptions topt;
    topt.reply_timeout_ms = 5000;
    topt.handshake_timeout_ms = 5000;
    transport_ = std::make_unique<Velk7Transport>(topt);
    service_.ServAddr = sim_->address();
    service_.ServPWD = "pwd";
    service_.StationCode = "1";
  }

  void Run(const std::string& reply, uint8_t pick) {
    {
      std::lock_guard lock(mu_);
      reply_ = reply;
    }
    const OrderContext ctx{*transport_,
                           *folders_,
                           Log::Null(),
                           clock_,
                           service_,
                           store_,
                           older_pos_,
                           7,
                           {},
                           {},
                           [](std::chrono::milliseconds) { return true; },
                           {}};
    switch ((pick >> 5) % 6) {
      case 0:
        (void)Login(ctx, "1001");
        break;
      case 1:
        (void)CreateOrder(ctx, "12", "1001", "2");
        break;
      case 2:
        (void)SaveOrder(ctx, "1001;12;1;2;5;1;0;;", pick & 8, pick & 16);
        break;
      case 3:
        (void)OrderComment(ctx, "1001;12;a comment");
        break;
      case 4: {
        TBufOrderList list;
        LoadOrderList(ctx, list);
        break;
      }
      case 5:
        (void)TestTableServOtherWaiter(ctx, "12", "1001");
        break;
    }
  }

 private:
  const fs::path root_;
  FakeClock clock_;
  std::unique_ptr<WorkingFolders> folders_;
  ServiceSettings service_;
  NullStore store_;
  UnavailableOlderPos older_pos_;
  std::mutex mu_;
  std::string reply_;  // guarded by mu_
  std::unique_ptr<PosSimulator> sim_;
  std::unique_ptr<Velk7Transport> transport_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The readers on the document itself.
  DomDocument doc;
  const DomNode root = LoadQueryResult(doc, text);
  if (root) {
    QueryCheckOptions options;
    options.error_text_rejects = pick & 1;
    options.utf8_buffer_size = pick & 2 ? 64 : 65536;
    const std::optional<std::string> rejected = CheckQueryResult(
        root, "Fuzz", Log::Null(), [](int) { return std::string(); }, options);
    if (rejected && (rejected->rfind("ERR:", 0) != 0 || rejected->size() > 2049 + 4)) {
      __builtin_trap();
    }
    TBufOrderList list;
    try {
      AppendOrders(root, list);
    } catch (const std::runtime_error&) {
    }
  }
  if (DomDocument prices; prices.LoadText(text) && prices.RootElement()) {
    std::string out;
    try {
      AppendPriceRecords(prices.RootElement(), pick & 4, out);
    } catch (const std::runtime_error&) {
    }
  }

  // The operations, each reading the input as its reply.
  static Operations operations;
  operations.Run(text, pick);
  return 0;
}
