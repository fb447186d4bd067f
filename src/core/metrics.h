// The server's counters: tablet operations by name and outcome with their latencies, the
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
#include <utility>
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

// How an operation ended for the people who run the server, beside what the tablet got.
enum class OperationOutcome {
  kOk,              // the work was done and the tablet took the reply
  kRefused,         // the server or the POS said no: a wrong waiter code, an unregistered
                    // tablet, a table of another waiter, a bound of the server
  kPosError,        // the POS answered with an error
  kPosUnreachable,  // the POS could not be reached or did not answer
  kPeerError,       // the card server or the older POS's message server failed
  kDeliveryFailed,  // the tablet could not be reached or did not take the reply
};
inline constexpr std::array<std::string_view, 6> kOutcomeNames = {
    "ok", "refused", "pos_error", "pos_unreachable", "peer_error", "delivery_failed"};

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

  // One finished tablet operation: `operation` is its snake_case metric name.
  void RecordOperation(std::string_view operation, OperationOutcome outcome,
                       std::chrono::nanoseconds latency);
  // One exchange with the POS server; `error` is its error text when it failed.
  void RecordPosExchange(bool ok, std::chrono::nanoseconds latency, std::string_view error);
  // Bytes sent to tablets over reply connections.
  void AddBytesPushed(uint64_t bytes) { bytes_pushed_.fetch_add(bytes, std::memory_order_relaxed); }

  struct OperationStats {
    std::array<uint64_t, kOutcomeNames.size()> outcomes{};
    Histogram latency;
  };
  // Every operation seen so far, by name.
  std::map<std::string, OperationStats, std::less<>> Operations() const;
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
  std::map<std::string, OperationStats, std::less<>> ops_;  // guarded by ops_mu_
  mutable std::mutex pos_mu_;
  PosStats pos_;  // guarded by pos_mu_
  std::atomic<uint64_t> bytes_pushed_{0};
};

// Gauges read at the moment of a scrape.
struct MetricsGauges {
  int tablets_connected = 0;
  size_t reply_threads = 0;
  bool server_started = false;
  // Each configured dependency and whether it is up.
  std::vector<std::pair<std::string, bool>> dependencies;
  // The messages database's journal: messages waiting, and the age of the oldest one.
  std::optional<size_t> journal_backlog;
  std::optional<double> journal_oldest_seconds;
  // The last successful reference download, as Unix time.
  std::optional<int64_t> last_download_unix;
  // Operations in a row that did not end ok, per registered tablet (device identifier).
  std::vector<std::pair<std::string, int>> tablet_failures;
  std::string version;  // dinerva_build_info
};

// The process's own figures, read from /proc (zeros where it cannot be read).
struct ProcessFigures {
  uint64_t resident_bytes = 0;
  uint64_t open_fds = 0;
  uint64_t threads = 0;
  double cpu_seconds = 0;
  double start_time_seconds = 0;  // Unix time
};
ProcessFigures ReadProcessFigures();

// The Prometheus text exposition (format 0.0.4) of `m` and `g`.
std::string RenderPrometheus(const Metrics& m, const MetricsGauges& g);

}  // namespace dinerva

#endif  // DINERVA_CORE_METRICS_H_
