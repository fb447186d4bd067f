/*
 * Carries a tablet command from admission to its recorded outcome. Admit applies the per-address
 * bound under load_mu_ and logs the call. Start spawns a thread that runs RunAdmitted, and Ended
 * gives back the address's place and reports the burst's refusals. RunOperation looks up the
 * handler under mu_ and runs it with an OperationRun that exposes the dispatcher's dependencies.
 * It turns an escaped exception into a failure, then records metrics, registry outcome and log,
 * either at once or, for a reply handed to the loop, when that reply is released.
 */
#include "tablet/operation_dispatch.h"

#include <exception>

#include "tablet/commands.h"
#include "tablet/operations.h"

namespace dinerva {
namespace {

// The outcome of an operation whose work raised an error: the peer it works with failed.
OperationOutcome ErrorOutcome(int code) {
  // For example, a login whose work throws counts as kPosError, a card lookup as kPeerError, and
  // any other code, such as the image push, as kDeliveryFailed.
  switch (code) {
    case kOpLogin:
    case kOpMakeOrder:
    case kOpSaveOrder:
    case kOpSaveOrderAWC:
    case kOpSaveOrderAWCS:
    case kOpOrderComment:
    case kOpCallWaiter:
    case kOpWaiterComment:
    case kOpGetBillPreview:
      return OperationOutcome::kPosError;
    case kOpCardInfo:
      return OperationOutcome::kPeerError;
    default:
      return OperationOutcome::kDeliveryFailed;
  }
}

}  // namespace

OperationRun::OperationRun(OperationDispatcher& d, Operation op, bool registered)
    : d_(d), op_(std::move(op)), registered_(registered) {
  // A handler that sends answer unchanged therefore refuses the tablet; RunOperation later marks
  // the run kRefused unless the handler already recorded a failure of the work.
  if (!registered_) {
    answer = "ERR:" + LocRes("errors.Bonra_Unabled_Auth_Guest", "Unable to authorize client");
  }
}

std::string OperationRun::address() const { return DottedAddress(op_.ip); }
Log& OperationRun::log() { return d_.deps_.log; }
TConnectionList& OperationRun::registry() { return d_.deps_.registry; }
const ReplyChannel& OperationRun::channel() { return d_.deps_.channel; }
const WorkingFolders& OperationRun::folders() { return d_.deps_.folders; }
int OperationRun::pos_generation() const { return d_.deps_.pos_generation; }

std::string OperationRun::LocRes(std::string_view key, std::string_view def) const {
  return d_.deps_.loc_res ? d_.deps_.loc_res(key, def) : std::string(def);
}

Socket OperationRun::ConnectBack() {
  Socket s = d_.deps_.channel.ConnectBack(op_.ip, OperationName(op_.code));
  // RunOperation reads this after the handler returns and records a failed delivery naming the
  // reply port, so the handler only needs to return.
  if (!s.valid()) unreachable_ = true;
  return s;
}

void OperationRun::Delivered(bool sent) {
  if (!sent) {
    result_->Undelivered("the tablet " + address() + " did not take the reply");
  }
}

void OperationRun::SetState(uint8_t state) {
  d_.deps_.registry.SetConnectionOperation(op_.device_id, state, "");
}

bool OperationRun::WaitFilePreparation() {
  // Woken as soon as the preparation ends; the stop is looked at every 100 ms.
  while (!d_.deps_.state.WaitPreparationClear(std::chrono::milliseconds(100))) {
    if (d_.deps_.stop.stopped()) return false;
  }
  return !d_.deps_.stop.stopped();
}

bool OperationRun::Pause(std::chrono::milliseconds d) {
  // With operation pauses off, no time passes, but the stop is still reported, so callers behave
  // the same either way.
  if (!d_.deps_.channel.options().pacing.operation_pauses) return !d_.deps_.stop.stopped();
  return d_.deps_.stop.SleepFor(d);
}

void OperationRun::StartFollowUp(int code, std::string data) {
  // Admitted even at the limit, though it still raises the address's running count until it ends.
  d_.Start(op_.ip, code, op_.device_id, std::move(data), false);
}

void OperationRun::ContinueInLoop(Socket s, ReplyCourse course, std::function<void(Socket&)> then,
                                  std::chrono::milliseconds linger) {
  // This only stores the reply; RunOperation passes it to the channel after the handler returns,
  // which is why it must be the handler's last step.
  handed_ = ReplyLoop::Reply{std::move(s), std::move(course), std::move(then), linger, {}};
}

std::string OperationRun::AppVersion() { return d_.deps_.registry.GetConnectionAppVersion(op_.ip); }

OperationDispatcher::OperationDispatcher(DispatchDeps deps) : deps_(std::move(deps)) {
  RegisterBuiltinOperations(*this);
}

void OperationDispatcher::Register(int code, OperationHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[code] = std::move(handler);
}

std::optional<Operation> OperationDispatcher::Admit(uint32_t ip, int code, std::string device_id,
                                                    std::string data, bool bounded) {
  if (deps_.stop.stopped()) return std::nullopt;
  bool refused = false;
  bool first_refusal = false;
  {
    std::lock_guard lock(load_mu_);
    // A new address gets an entry here; Ended erases it when running drops back to 0.
    AddressLoad& load = load_[ip];
    refused = bounded && load.running >= deps_.max_replies_per_address;
    if (refused) {
      // Only the first refusal of a burst is logged; refused keeps counting until the address's
      // last operation ends.
      first_refusal = load.refused++ == 0;
    } else {
      ++load.running;
    }
  }
  if (refused) {
    if (first_refusal) {
      deps_.log.WriteLog("Call " + OperationName(code) + ". IP: " + DottedAddress(ip) + ": " +
                         std::to_string(deps_.max_replies_per_address) +
                         " operations of this address are running; commands refused");
    }
    return std::nullopt;
  }
  deps_.log.WriteLog("Call " + OperationName(code) + ". IP: " +
                     std::to_string(AddressAsLittleEndian(ip)) + " DeviceID: " + device_id);
  // Only admitted commands mark the tablet as seen.
  deps_.registry.Touch(device_id);
  return Operation{ip, code, std::move(device_id), std::move(data)};
}

void OperationDispatcher::Start(uint32_t ip, int code, std::string device_id, std::string data,
                                bool bounded) {
  std::optional<Operation> op = Admit(ip, code, std::move(device_id), std::move(data), bounded);
  if (!op) return;
  // If the thread cannot start, Ended gives back the place Admit took; running_ was never raised,
  // because RunAdmitted did not run.
  if (!threads_.Spawn([this, op = *op] { RunAdmitted(op); })) {
    deps_.log.WriteLog("Call " + OperationName(code) + ". Error: cannot start a reply thread");
    Ended(ip);
  }
}

void OperationDispatcher::RunAdmitted(const Operation& op) {
  // running_ stays raised until done runs, which for a reply in the loop is after that reply ends,
  // not when this thread returns.
  ++running_;
  RunOperation(op, [this, ip = op.ip] {
    --running_;
    Ended(ip);
  });
}

void OperationDispatcher::Ended(uint32_t ip) {
  int refused = 0;
  {
    std::lock_guard lock(load_mu_);
    auto it = load_.find(ip);
    // Example: two running and three refused; the first Ended leaves running at 1, and the second
    // erases the entry and logs 3.
    if (it == load_.end() || --it->second.running > 0) return;
    refused = it->second.refused;
    load_.erase(it);
  }
  if (refused > 0) {
    deps_.log.WriteLog("StartReply: " + std::to_string(refused) + " commands from " +
                       DottedAddress(ip) + " refused while its operations were running");
  }
}

void OperationDispatcher::RunOperation(const Operation& op, std::function<void()> done) {
  OperationHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(op.code);
    // An unknown code falls back to the kOpUnknow row; with neither, done still runs, so the
    // address's place is released, though nothing is recorded.
    if (it == handlers_.end()) it = handlers_.find(kOpUnknow);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    if (done) done();
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<OperationResult> result;
  std::optional<ReplyLoop::Reply> handed;
  try {
    OperationRun run(*this, op, deps_.registry.TestConnectionExistsByDeviceID(op.device_id));
    // Taken before the handler runs, so that an exception keeps whatever the handler marked before
    // it threw.
    result = run.result();
    handler(run);
    if (!run.registered()) {
      result->Fail(OperationOutcome::kRefused, "the device " + op.device_id + " is not registered");
    } else if (run.unreachable()) {
      result->Undelivered("the tablet " + run.address() + " could not be reached on its port " +
                          std::to_string(deps_.channel.options().port) + " (TabletReplyPort)");
    }
    // Reached only when the handler returned; a throwing handler's handed reply is dropped and the
    // operation finishes at once.
    handed = std::move(run.handed_);
  } catch (const std::exception& e) {
    // result is still null only when building the run itself threw.
    if (!result) result = std::make_shared<OperationResult>();
    result->Fail(ErrorOutcome(op.code), e.what());
    deps_.log.WriteLog(OperationName(op.code) + ": Error: " + e.what());
  } catch (...) {
    if (!result) result = std::make_shared<OperationResult>();
    result->Fail(ErrorOutcome(op.code), "unknown exception");
    deps_.log.WriteLog(OperationName(op.code) + ": Error: unknown exception");
  }
  // Everything is captured by copy, so this can run later on the loop's thread after this frame is
  // gone.
  auto finish = [this, op, result, started, done = std::move(done)] {
    const std::string_view name = OperationMetricName(op.code);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string_view outcome = kOutcomeNames[static_cast<size_t>(result->outcome)];
    if (deps_.metrics) deps_.metrics->RecordOperation(name, result->outcome, took);
    deps_.registry.SetConnectionOutcome(op.device_id, name, outcome, result->error);
    deps_.log.WriteOperation(op.device_id, name, outcome, took);
    if (done) done();
  };
  if (!handed) {
    finish();
    return;
  }
  // The loop calls released when the reply ends, after its linger, so metrics, registry and done
  // all wait for it.
  handed->released = std::move(finish);
  deps_.channel.Hand(std::move(*handed));
}

}  // namespace dinerva
