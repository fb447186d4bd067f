/*
 * Parses probe addresses, runs single TCP reachability checks and drives them on a thread of its
 * own. ParseProbeAddress splits "host[:port]". ProbeOnce resolves the name, connects, closes and
 * returns a DependencyCheck with a readable reason. The probe thread checks each target in turn
 * and reports each result to DependencyHealth, then sleeps on the condition variable for the
 * interval. Stop sets the shared stop_ flag, which both that sleep and the connect waits see.
 */
#include "app/reachability_probe.h"

#include <netdb.h>

#include "common/file_util.h"
#include "common/socket.h"
#include "common/strings.h"

namespace dinerva {

std::optional<ProbeTarget> ParseProbeAddress(std::string_view address, int default_port) {
  ProbeTarget t;
  t.host = std::string(address);
  t.port = default_port;
  // A port that is not a number from 1 to 65535 rejects the whole address: "pos:0" gives nullopt,
  // while "pos" alone takes default_port.
  if (const size_t colon = address.find(':'); colon != std::string_view::npos) {
    t.host = std::string(address.substr(0, colon));
    const std::optional<int> p = ParseInt(address.substr(colon + 1));
    if (!p || *p < 1 || *p > 65535) return std::nullopt;
    t.port = *p;
  }
  // ":4000" leaves an empty host and is rejected.
  if (t.host.empty()) return std::nullopt;
  return t;
}

DependencyCheck ProbeOnce(const ProbeTarget& t, std::chrono::milliseconds connect_timeout,
                          const std::atomic<bool>* stop) {
  const std::string where = t.host + ":" + std::to_string(t.port) + " (" + t.setting + ")";
  uint32_t ip = 0;
  int sys_err = 0;
  if (const int rc = ResolveIPv4(t.host, &ip, nullptr, &sys_err); rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? ErrnoText(sys_err) : ::gai_strerror(rc);
    return {false, where + ": the name " + t.host + " cannot be resolved: " + why, {}};
  }
  if (t.port < 1 || t.port > 65535) return {false, where + ": not a port", {}};
  int err = 0;
  Socket s = TcpConnect(ip, static_cast<uint16_t>(t.port), connect_timeout, &err, stop);
  if (!s.valid()) {
    return {false, where + ": cannot connect: " + ErrnoText(err), {}};
  }
  s.Close();
  return {true, {}, {}};
}

ReachabilityProbe::ReachabilityProbe(std::vector<ProbeTarget> targets,
                                     std::chrono::seconds interval,
                                     std::chrono::milliseconds connect_timeout,
                                     DependencyHealth& health)
    : targets_(std::move(targets)),
      interval_(interval),
      connect_timeout_(connect_timeout),
      health_(health) {}

void ReachabilityProbe::Start() {
  // A second Start, an empty target list or an interval of zero or less starts no thread; Stop
  // still works then, since it joins only a joinable thread.
  if (thread_.joinable() || targets_.empty() || interval_.count() <= 0) return;
  thread_ = std::thread([this] { Run(); });
}

void ReachabilityProbe::Stop() {
  {
    // Setting stop_ under mu_ keeps the notify from falling between the waiter's predicate check
    // and its sleep.
    std::lock_guard lock(mu_);
    stop_.store(true);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReachabilityProbe::Run() {
  for (;;) {
    for (const ProbeTarget& t : targets_) {
      if (stop_.load()) return;
      const DependencyCheck c = ProbeOnce(t, connect_timeout_, &stop_);
      if (stop_.load()) return;  // a connect cut short by the stop says nothing
      health_.Report(t.dependency, c.up, c.error);
    }
    std::unique_lock lock(mu_);
    // wait_for returns the predicate's value, so true means stop; a timeout with stop_ still false
    // starts the next round.
    if (cv_.wait_for(lock, interval_, [this] { return stop_.load(); })) return;
  }
}

}  // namespace dinerva
