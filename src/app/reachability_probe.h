// The reachability probe: every `interval` it opens a TCP connection to each target (the
// POS server, the older POS's message server) and closes it at once, and reports the
// result as that dependency's health. So the page, /readyz and /metrics know that a peer
// is down before a tablet needs it, also while no tablet is connected. The probe sends
// nothing: a peer sees a connection that closes without a request, as from a scanner or a
// health check, and no exchange of its protocol is started.
//
// Threads: one probe thread of its own, started by Start() and joined by Stop() (also run
// by the destructor). Each connect waits at most `connect_timeout`; Stop() cuts a wait
// short at once.
#ifndef DINERVA_APP_REACHABILITY_PROBE_H_
#define DINERVA_APP_REACHABILITY_PROBE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/dependency_health.h"

namespace dinerva {

struct ProbeTarget {
  std::string dependency;  // "pos", "older_pos"
  std::string host;        // a dotted address or a name
  int port = 0;
  std::string setting;  // the settings that name it, "VELKSERV/ServAddr"
};

// "host:port" of a POS address "host" or "host:port" (default `default_port`); nullopt
// when the port is not a number from 1 to 65535.
std::optional<ProbeTarget> ParseProbeAddress(std::string_view address, int default_port);

// One probe of `t`: up, or down with the reason in plain words (the address, the
// settings that name it, the system's error text).
DependencyCheck ProbeOnce(const ProbeTarget& t, std::chrono::milliseconds connect_timeout,
                          const std::atomic<bool>* stop = nullptr);

class ReachabilityProbe {
 public:
  ReachabilityProbe(std::vector<ProbeTarget> targets, std::chrono::seconds interval,
                    std::chrono::milliseconds connect_timeout, DependencyHealth& health);
  ~ReachabilityProbe() { Stop(); }
  ReachabilityProbe(const ReachabilityProbe&) = delete;
  ReachabilityProbe& operator=(const ReachabilityProbe&) = delete;

  // Probes every target now, then every `interval`.
  void Start();
  void Stop();

 private:
  void Run();

  // Constant after construction.
  const std::vector<ProbeTarget> targets_;
  const std::chrono::seconds interval_;
  const std::chrono::milliseconds connect_timeout_;
  DependencyHealth& health_;

  std::thread thread_;             // owned by the Start/Stop caller
  std::atomic<bool> stop_{false};  // read by the connect waits, which take no lock
  std::mutex mu_;
  std::condition_variable cv_;  // wakes the pause between rounds on stop
};

}  // namespace dinerva

#endif  // DINERVA_APP_REACHABILITY_PROBE_H_
