/*
 * Collects counts and latency histograms for tablet operations and POS exchanges, and renders them
 * with caller-supplied gauges in the Prometheus text exposition format. RecordOperation and
 * RecordPosExchange update state under ops_mu_ and pos_mu_. Operations and Pos copy that state out
 * under the same locks, so RenderPrometheus formats snapshots without holding either lock.
 * Histograms keep per-bucket counts, which AppendHistogram turns into cumulative "le" series.
 * Process figures are read from /proc on each render.
 */
#include "core/metrics.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dinerva {
namespace {

// A label value with backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // Escapes backslash, double quote and line feed, the characters the exposition format requires
    // escaping inside a quoted label value.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Number(double v) {
  char buf[40];
  // Nine significant digits in %g form, so 0.005 prints as "0.005" and very small or large values
  // switch to exponent form.
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// The histogram's lines under `name`; `labels` is empty or "a=\"b\"," style with a trailing
// comma, so that "le" follows.
void AppendHistogram(std::string& out, std::string_view name, const std::string& labels,
                     const Histogram& h) {
  uint64_t cumulative = 0;
  for (size_t i = 0; i < h.buckets.size(); ++i) {
    // Stored counts are per bucket; the running sum gives the cumulative counts the format
    // expects, so buckets 3, 1, 0 are written as 3, 4, 4.
    cumulative += h.buckets[i];
    // An index past kLatencyBuckets is the overflow bucket and is written as le="+Inf".
    const std::string le = i < kLatencyBuckets.size() ? Number(kLatencyBuckets[i]) : "+Inf";
    out += std::string(name) + "_bucket{" + labels + "le=\"" + le + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  std::string plain = labels;
  // Turns "operation=\"x\"," into {operation="x"} for _sum and _count. Empty labels give no braces
  // at all.
  if (!plain.empty()) plain.pop_back();  // the trailing comma
  const std::string braces = plain.empty() ? "" : "{" + plain + "}";
  out += std::string(name) + "_sum" + braces + " " + Number(h.sum_seconds) + "\n";
  out += std::string(name) + "_count" + braces + " " + std::to_string(h.count) + "\n";
}

}  // namespace

void Histogram::Observe(std::chrono::nanoseconds latency) {
  const double s = std::chrono::duration<double>(latency).count();
  size_t i = 0;
  while (i < kLatencyBuckets.size() && s > kLatencyBuckets[i]) ++i;
  ++buckets[i];
  sum_seconds += s;
  ++count;
}

void Metrics::RecordOperation(std::string_view operation, OperationOutcome outcome,
                              std::chrono::nanoseconds latency) {
  std::lock_guard lock(ops_mu_);
  auto it = ops_.find(operation);
  // The lookup takes a string_view through the transparent std::less<> comparator; a std::string
  // is built only for an operation not seen before.
  if (it == ops_.end()) it = ops_.emplace(std::string(operation), OperationStats{}).first;
  OperationStats& s = it->second;
  ++s.outcomes[static_cast<size_t>(outcome)];
  s.latency.Observe(latency);
}

void Metrics::RecordPosExchange(bool ok, std::chrono::nanoseconds latency, std::string_view error) {
  // Read from the clock before pos_mu_ is taken; the error text is kept only for a failed
  // exchange.
  PosExchangeInfo info{clock_.Now(), ok, latency, std::string(ok ? "" : error)};
  std::lock_guard lock(pos_mu_);
  if (!ok) ++pos_.errors;
  pos_.latency.Observe(latency);
  pos_.last = std::move(info);
}

std::map<std::string, Metrics::OperationStats, std::less<>> Metrics::Operations() const {
  std::lock_guard lock(ops_mu_);
  // Returns a copy of the whole map, taken under the lock.
  return ops_;
}

Metrics::PosStats Metrics::Pos() const {
  std::lock_guard lock(pos_mu_);
  return pos_;
}

std::string RenderPrometheus(const Metrics& m, const MetricsGauges& g) {
  std::string out;
  const auto ops = m.Operations();
  out +=
      "# HELP dinerva_operations_total Tablet operations by operation and outcome.\n"
      "# TYPE dinerva_operations_total counter\n";
  for (const auto& [name, s] : ops) {
    // Every outcome is written for each known operation, zeros included, so each series exists
    // before its first occurrence.
    for (size_t i = 0; i < kOutcomeNames.size(); ++i) {
      out += "dinerva_operations_total{operation=\"" + LabelValue(name) + "\",outcome=\"" +
             std::string(kOutcomeNames[i]) + "\"} " + std::to_string(s.outcomes[i]) + "\n";
    }
  }
  out +=
      "# HELP dinerva_operation_duration_seconds Time from the start of a tablet operation's "
      "reply thread to its end.\n"
      "# TYPE dinerva_operation_duration_seconds histogram\n";
  for (const auto& [name, s] : ops) {
    AppendHistogram(out, "dinerva_operation_duration_seconds",
                    "operation=\"" + LabelValue(name) + "\",", s.latency);
  }
  const Metrics::PosStats pos = m.Pos();
  out +=
      "# HELP dinerva_pos_exchange_duration_seconds Exchanges with the central POS server, "
      "failed ones included.\n"
      "# TYPE dinerva_pos_exchange_duration_seconds histogram\n";
  AppendHistogram(out, "dinerva_pos_exchange_duration_seconds", "", pos.latency);
  out +=
      "# HELP dinerva_pos_exchange_errors_total Exchanges with the central POS server that "
      "failed.\n"
      "# TYPE dinerva_pos_exchange_errors_total counter\n"
      "dinerva_pos_exchange_errors_total " +
      std::to_string(pos.errors) + "\n";
  out +=
      "# HELP dinerva_tablet_bytes_pushed_total Bytes sent to tablets over reply "
      "connections.\n"
      "# TYPE dinerva_tablet_bytes_pushed_total counter\n"
      "dinerva_tablet_bytes_pushed_total " +
      std::to_string(m.bytes_pushed()) + "\n";
  out +=
      "# HELP dinerva_tablets_connected Entries in the tablet registry.\n"
      "# TYPE dinerva_tablets_connected gauge\n"
      "dinerva_tablets_connected " +
      std::to_string(g.tablets_connected) + "\n";
  out +=
      "# HELP dinerva_reply_threads Tablet operations running now.\n"
      "# TYPE dinerva_reply_threads gauge\n"
      "dinerva_reply_threads " +
      std::to_string(g.reply_threads) + "\n";
  out +=
      "# HELP dinerva_server_started Whether file pushes to tablets have been released.\n"
      "# TYPE dinerva_server_started gauge\n"
      "dinerva_server_started " +
      std::string(g.server_started ? "1" : "0") + "\n";
  out +=
      "# HELP dinerva_dependency_up Whether a configured dependency is up (see /readyz for "
      "why not).\n"
      "# TYPE dinerva_dependency_up gauge\n";
  for (const auto& [name, up] : g.dependencies) {
    out += "dinerva_dependency_up{dependency=\"" + LabelValue(name) + "\"} " +
           std::string(up ? "1" : "0") + "\n";
  }
  // The journal lines appear only when the caller supplies a backlog; an unknown age is written as
  // 0.
  if (g.journal_backlog) {
    out +=
        "# HELP dinerva_message_journal_backlog Guest messages waiting for the messages "
        "database.\n"
        "# TYPE dinerva_message_journal_backlog gauge\n"
        "dinerva_message_journal_backlog " +
        std::to_string(*g.journal_backlog) + "\n";
    out +=
        "# HELP dinerva_message_journal_oldest_seconds Age of the oldest message waiting for "
        "the messages database (0 when none waits).\n"
        "# TYPE dinerva_message_journal_oldest_seconds gauge\n"
        "dinerva_message_journal_oldest_seconds " +
        Number(g.journal_oldest_seconds.value_or(0)) + "\n";
  }
  // The family is declared before the first download, so that a rule on it can tell "none
  // yet" (no sample) from a name the server does not know.
  out +=
      "# HELP dinerva_reference_download_last_success_timestamp_seconds When the POS "
      "reference data was last downloaded whole.\n"
      "# TYPE dinerva_reference_download_last_success_timestamp_seconds gauge\n";
  // The family header is always written; a sample follows only once a download time is known.
  if (g.last_download_unix) {
    out += "dinerva_reference_download_last_success_timestamp_seconds " +
           std::to_string(*g.last_download_unix) + "\n";
  }
  out +=
      "# HELP dinerva_tablet_consecutive_failures Operations in a row of a registered tablet "
      "that did not end ok.\n"
      "# TYPE dinerva_tablet_consecutive_failures gauge\n";
  for (const auto& [device, n] : g.tablet_failures) {
    out += "dinerva_tablet_consecutive_failures{device=\"" + LabelValue(device) + "\"} " +
           std::to_string(n) + "\n";
  }
  out +=
      "# HELP dinerva_build_info The running version.\n"
      "# TYPE dinerva_build_info gauge\n"
      "dinerva_build_info{version=\"" +
      LabelValue(g.version) + "\"} 1\n";
  const ProcessFigures p = ReadProcessFigures();
  out +=
      "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
      "# TYPE process_resident_memory_bytes gauge\n"
      "process_resident_memory_bytes " +
      std::to_string(p.resident_bytes) +
      "\n"
      "# HELP process_open_fds Number of open file descriptors.\n"
      "# TYPE process_open_fds gauge\n"
      "process_open_fds " +
      std::to_string(p.open_fds) +
      "\n"
      "# HELP process_threads Number of OS threads in the process.\n"
      "# TYPE process_threads gauge\n"
      "process_threads " +
      std::to_string(p.threads) +
      "\n"
      "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
      "# TYPE process_cpu_seconds_total counter\n"
      "process_cpu_seconds_total " +
      Number(p.cpu_seconds) +
      "\n"
      "# HELP process_start_time_seconds Start time of the process since unix epoch in "
      "seconds.\n"
      "# TYPE process_start_time_seconds gauge\n"
      "process_start_time_seconds " +
      Number(p.start_time_seconds) + "\n";
  return out;
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  // Clock ticks per second and page size convert /proc/self/stat's tick and page counts; a
  // non-positive tick rate skips the whole stat block, leaving those figures at their defaults.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  {
    // /proc/self/stat: the fields after the command name's closing parenthesis, which
    // may itself hold blanks and parentheses.
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos && ticks > 0) {
      // Skips the closing parenthesis and the blank after it, so v[0] is the state field.
      std::istringstream fields(line.substr(close + 2));
      std::vector<std::string> v;
      for (std::string x; fields >> x;) v.push_back(x);
      // Field 3 (state) is v[0]; utime 14, stime 15, num_threads 20, starttime 22, rss 24.
      auto at = [&v](size_t field) -> double {
        // Field numbers are one-based from the pid, so field 14 (utime) is v[11]. A missing field
        // reads as 0.
        const size_t i = field - 3;
        return i < v.size() ? std::strtod(v[i].c_str(), nullptr) : 0.0;
      };
      f.cpu_seconds = (at(14) + at(15)) / static_cast<double>(ticks);
      f.threads = static_cast<uint64_t>(at(20));
      // rss is counted in pages, so 1000 pages of 4096 bytes gives 4096000.
      f.resident_bytes = static_cast<uint64_t>(at(24)) * static_cast<uint64_t>(page);
      std::ifstream st("/proc/stat");
      // Reads the first word of each /proc/stat line; a line that is not btime is skipped with
      // getline.
      for (std::string key; st >> key;) {
        if (key == "btime") {
          double btime = 0;
          st >> btime;
          // starttime is in ticks since boot, added to the boot time in Unix seconds. With btime
          // 1000, starttime 250 and 100 ticks per second, the result is 1002.5.
          f.start_time_seconds = btime + at(22) / static_cast<double>(ticks);
          break;
        }
        std::getline(st, key);
      }
    }
  }
  std::error_code ec;
  // Counts the entries of /proc/self/fd, which include the descriptor this listing holds open. A
  // listing error leaves the count where it stopped.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++f.open_fds;
  }
  return f;
}

}  // namespace dinerva
