// Operation dispatch: every recognised tablet command runs on a reply thread of its own
// (TInfoThread). The thread checks that the tablet is registered, does the operation's
// work, connects back to the tablet, sends the reply and records the outcome in the
// registry.
//
// The table is extensible: each operation code maps to an OperationHandler. The rows that
// need only this layer are built in (operations.h); a later layer registers the handler
// for its own code (login, orders, comments, card, bill, images) through Register(). Until
// then such a code runs a stand-in that logs "<name>: not available" and answers "ERR:"
// where its reply is a text.
//
// One tablet address has at most `max_replies_per_address` operations running at once
// (their follow-ups aside): a command beyond that is refused, so one connection cannot take
// every thread and descriptor of the server. The first refusal of a burst is logged, and
// the burst's count when the address's last operation ends.
//
// A handler may hand the rest of its reply to the reply loop (ContinueInLoop), so that the
// reply's pauses and waits hold no thread; the operation then ends when that reply has.
//
// Threads: StartReply may be called from any thread; it spawns a reply thread and
// returns. Reply threads end by themselves (every wait in them is bounded); Stop()
// requests a stop and joins them. Register must be called before the first StartReply.
#ifndef DINERVA_TABLET_OPERATION_DISPATCH_H_
#define DINERVA_TABLET_OPERATION_DISPATCH_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/metrics.h"
#include "core/server_state.h"
#include "core/working_folders.h"
#include "tablet/connection_registry.h"
#include "tablet/reply_channel.h"
#include "tablet/stop_signal.h"
#include "tablet/thread_set.h"

namespace dinerva {

// A translated text for a key, or `def` (the localisation module supplies the real one).
using LocResFn = std::function<std::string(std::string_view key, std::string_view def)>;

struct Operation {
  uint32_t ip = 0;  // the tablet's address, network byte order
  int code = 0;
  std::string device_id;
  std::string data;
};

class OperationDispatcher;

// How one operation ends, for the metrics, the registry and the status page. A handler
// marks what went wrong; one that marks nothing ended ok. A failure of the work (refused,
// an error of the POS or of another peer) outweighs a failed delivery, which is kept
// only when nothing else went wrong. Written by the handler, then (for a reply handed to
// the reply loop) by its `then` step, then read when the operation ends: one after
// another, never at once.
struct OperationResult {
  OperationOutcome outcome = OperationOutcome::kOk;
  std::string error;  // in plain words; empty when ok

  void Fail(OperationOutcome o, std::string text) {
    if (outcome != OperationOutcome::kOk && outcome != OperationOutcome::kDeliveryFailed) return;
    outcome = o;
    error = std::move(text);
  }
  void Undelivered(std::string text) {
    if (outcome == OperationOutcome::kOk) {
      outcome = OperationOutcome::kDeliveryFailed;
      error = std::move(text);
    }
  }
};

// What a handler sees while it runs on its reply thread.
class OperationRun {
 public:
  OperationRun(OperationDispatcher& d, Operation op, bool registered);

  const Operation& op() const { return op_; }
  // Whether the device identifier was in the registry when the thread started.
  bool registered() const { return registered_; }
  // The answer text: "ERR:" + the localised "Unable to authorize client" for a tablet that
  // is not registered; otherwise empty until the handler sets it.
  std::string answer;

  std::string address() const;  // dotted
  Log& log();
  TConnectionList& registry();
  const ReplyChannel& channel();
  const WorkingFolders& folders();
  int pos_generation() const;
  std::string LocRes(std::string_view key, std::string_view def) const;

  // Connects back to the tablet (invalid socket when it gave up; the operation then counts
  // as unreachable in the metrics).
  Socket ConnectBack();
  bool unreachable() const { return unreachable_; }
  // The registry state after a reply (empty state text).
  void SetState(uint8_t state);
  // Waits while the file-preparation flag is set. False on stop.
  bool WaitFilePreparation();
  // A pause that a stop request cuts short. False on stop.
  bool Pause(std::chrono::milliseconds d);
  // How the operation ends (see OperationResult); shared with a `then` step of the loop.
  void Fail(OperationOutcome o, std::string text) { result_->Fail(o, std::move(text)); }
  // A reply that the tablet did not take whole (`sent` false) is a failed delivery.
  void Delivered(bool sent);
  const std::shared_ptr<OperationResult>& result() const { return result_; }
  // Starts another reply thread for the same tablet (the price follow-up of an order).
  void StartFollowUp(int code, std::string data);
  // "<address>" application version from the registry ("1" when unknown).
  std::string AppVersion();
  // Hands the rest of the reply to the reply loop, for a handler to call last: `course`
  // runs over `s` there without holding this thread, `then` runs when it has ended (with
  // the socket still open, on the loop's thread), and the operation ends `linger` later
  // (at once on stop), which is when it stops counting as running.
  void ContinueInLoop(Socket s, ReplyCourse course, std::function<void(Socket&)> then,
                      std::chrono::milliseconds linger);

 private:
  friend class OperationDispatcher;
  OperationDispatcher& d_;
  const Operation op_;
  const bool registered_;
  bool unreachable_ = false;
  std::optional<ReplyLoop::Reply> handed_;
  std::shared_ptr<OperationResult> result_ = std::make_shared<OperationResult>();
};

using OperationHandler = std::function<void(OperationRun&)>;

struct DispatchDeps {
  Log& log;
  ServerState& state;
  TConnectionList& registry;
  const WorkingFolders& folders;
  const ReplyChannel& channel;
  const StopSignal& stop;
  LocResFn loc_res;  // may be empty: the default text is used
  int pos_generation = 7;
  // Operations one tablet address may have running at once.
  int max_replies_per_address = 16;
  // Where each finished operation is counted with its outcome and latency; may be null.
  Metrics* metrics = nullptr;
};

class OperationDispatcher {
 public:
  explicit OperationDispatcher(DispatchDeps deps);
  ~OperationDispatcher() { Join(); }
  OperationDispatcher(const OperationDispatcher&) = delete;
  OperationDispatcher& operator=(const OperationDispatcher&) = delete;

  // Installs the handler of `code`, replacing the built-in or stand-in one.
  void Register(int code, OperationHandler handler);
  // Logs "Call <name>. IP: <address as little-endian number> DeviceID: <id>", notes the
  // tablet as seen in the registry and starts the reply thread; the caller does not wait.
  // Refused (nothing started, nothing noted) while the address has
  // `max_replies_per_address` operations running.
  void StartReply(uint32_t ip, int code, std::string device_id, std::string data) {
    Start(ip, code, std::move(device_id), std::move(data), true);
  }
  // StartReply in two steps, for a caller whose own thread becomes the reply thread (a
  // command reader that has handed its connection back): AdmitReply logs, notes and counts
  // the operation as StartReply does and returns it, or nothing when it is refused or the
  // server stops; RunAdmitted then runs it on the calling thread and ends its count. Every
  // admitted operation must be run.
  std::optional<Operation> AdmitReply(uint32_t ip, int code, std::string device_id,
                                      std::string data) {
    return Admit(ip, code, std::move(device_id), std::move(data), true);
  }
  void RunAdmitted(const Operation& op);
  // Runs one operation on the calling thread (what a reply thread does) and counts it in
  // the metrics; then `done`. An operation whose reply went on in the reply loop is
  // counted, and `done` runs, once that reply has ended.
  void RunOperation(const Operation& op, std::function<void()> done = {});
  // Waits for every reply thread and every reply in the loop (call after the stop signal
  // is set).
  void Join() {
    threads_.JoinAll();
    deps_.channel.JoinLoop();
  }
  // Operations running now, on reply threads, on their callers' threads or in the loop.
  size_t running() const { return running_.load(); }

 private:
  friend class OperationRun;
  // Operations of one address that are running, and the refusals of the current burst.
  struct AddressLoad {
    int running = 0;
    int refused = 0;
  };
  // `bounded`: subject to max_replies_per_address (a follow-up is not: its operation
  // already holds a place).
  void Start(uint32_t ip, int code, std::string device_id, std::string data, bool bounded);
  // The bound, the "Call" line and the registry note of Start; nothing when refused or
  // stopping.
  std::optional<Operation> Admit(uint32_t ip, int code, std::string device_id, std::string data,
                                 bool bounded);
  void Ended(uint32_t ip);

  DispatchDeps deps_;
  std::mutex mu_;
  std::map<int, OperationHandler> handlers_;  // guarded by mu_
  std::mutex load_mu_;
  std::map<uint32_t, AddressLoad> load_;  // guarded by load_mu_; entries with running > 0
  std::atomic<size_t> running_{0};
  ThreadSet threads_{std::chrono::seconds(10), 0, kTaskStackSize};
};

}  // namespace dinerva

#endif  // DINERVA_TABLET_OPERATION_DISPATCH_H_
