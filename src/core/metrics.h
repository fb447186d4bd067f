// The server's counters: tablet operations by code and outcome with their latencies, the
// exchanges with the central POS server, and the bytes pushed to tablets. The shared
// mechanisms record into it (the operation dispatch, the POS transport, the reply channel),
// never the single operations; the status page reads it for /metrics and for its figures.
//
// Thread-safe. Recording takes one short lock on the table it touches and does no I/O and
// no allocation once an operation code has been seen; readers copy under the same lock.
#ifndef DINERVA_CORE_METRICS_H_
#define DINERVA_CORE_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace dinerva {

// Upper bounds of the latency buckets, in seconds (the Prometheus "le" values; +Inf is
// implied). From a few milliseconds (a short text reply) to the POS reply timeout.
inline constexpr std::array<double, 14> kLatencyBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

// A latency histogram: counts per bucket (not cumulative), their sum and count.
struct Histogram {
  std::array<uint64_t, kLatencyBuckets.size() + 1> buckets{};  // the last one is +Inf
  double sum_seconds = 0;
  uint64_t count = 0;

  void Observe(std::chrono::nanoseconds latency);
};

// How an operation ended, as the dispatch sees it.
enum class OperationOutcome {
  kOk,            // the work and the reply ran (the tablet's acknowledgements aside)
  kUnauthorized,  // the device identifier was not registered
  kUnreachable,   // the connection back to the tablet could not be opened
  kError,         // the work raised an error
};
inline constexpr std::array<std::string_view, 4> kOutcomeNames = {"ok", "unauthorized",
                                                                  "unreachable", "error"};

// The latest exchange with the central POS server.
struct PosExchangeInfo {
  DateTime time;
  bool ok = false;
  std::chrono::nanoseconds latency{0};
  std::string error;  // the transport's error text when it failed
};

class Metrics {
 public:
  explicit Metrics(const Clock& clock) : clock_(clock) {}
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One finished tablet operation: `name` is the operation's log name.
  void RecordOperation(int code, std::string_view name, OperationOutcome outcome,
                       std::chrono::nanoseconds latency);
  // One exchange with the POS server; `error` is its error text when it failed.
  void RecordPosExchange(bool ok, std::chrono::nanoseconds latency, std::string_view error);
  // Bytes sent to tablets over reply connections.
  void AddBytesPushed(uint64_t bytes) { bytes_pushed_.fetch_add(bytes, std::memory_order_relaxed); }

  struct OperationStats {
    std::string name;
    std::array<uint64_t, kOutcomeNames.size()> outcomes{};
    Histogram latency;
  };
  // Every operation code seen so far, in code order.
  std::map<int, OperationStats> Operations() const;
  struct PosStats {
    uint64_t errors = 0;
    Histogram latency;                    // of every exchange, failed ones included
    std::optional<PosExchangeInfo> last;  // nullopt until the first exchange
  };
  PosStats Pos() const;
  // A single counter; relaxed is enough, nothing else is published through it.
  uint64_t bytes_pushed() const { return bytes_pushed_.load(std::memory_order_relaxed); }

 private:
  const Clock& clock_;
  mutable std::mutex ops_mu_;
  std::map<int, OperationStats> ops_;  // guarded by ops_mu_
  mutable std::mutex pos_mu_;
  PosStats pos_;  // guarded by pos_mu_
  std::atomic<uint64_t> bytes_pushed_{0};
};

// Gauges read at the moment of a scrape.
struct MetricsGauges {
  int tablets_connected = 0;
  size_t reply_threads = 0;
  bool server_started = false;
};

// The Prometheus text exposition (format 0.0.4) of `m` and `g`.
std::string RenderPrometheus(const Metrics& m, const MetricsGauges& g);

}  // namespace dinerva

#endif  // DINERVA_CORE_METRICS_H_
