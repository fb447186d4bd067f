#include "core/metrics.h"

#include <cstdio>

namespace dinerva {
namespace {

// A label value with backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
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
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// The histogram's lines under `name`; `labels` is empty or "a=\"b\"," style with a trailing
// comma, so that "le" follows.
void AppendHistogram(std::string& out, std::string_view name, const std::string& labels,
                     const Histogram& h) {
  uint64_t cumulative = 0;
  for (size_t i = 0; i < h.buckets.size(); ++i) {
    cumulative += h.buckets[i];
    const std::string le = i < kLatencyBuckets.size() ? Number(kLatencyBuckets[i]) : "+Inf";
    out += std::string(name) + "_bucket{" + labels + "le=\"" + le + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  std::string plain = labels;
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

void Metrics::RecordOperation(int code, std::string_view name, OperationOutcome outcome,
                              std::chrono::nanoseconds latency) {
  std::lock_guard lock(ops_mu_);
  OperationStats& s = ops_[code];
  if (s.name.empty()) s.name = name;
  ++s.outcomes[static_cast<size_t>(outcome)];
  s.latency.Observe(latency);
}

void Metrics::RecordPosExchange(bool ok, std::chrono::nanoseconds latency, std::string_view error) {
  PosExchangeInfo info{clock_.Now(), ok, latency, std::string(ok ? "" : error)};
  std::lock_guard lock(pos_mu_);
  if (!ok) ++pos_.errors;
  pos_.latency.Observe(latency);
  pos_.last = std::move(info);
}

std::map<int, Metrics::OperationStats> Metrics::Operations() const {
  std::lock_guard lock(ops_mu_);
  return ops_;
}

Metrics::PosStats Metrics::Pos() const {
  std::lock_guard lock(pos_mu_);
  return pos_;
}

std::string RenderPrometheus(const Metrics& m, const MetricsGauges& g) {
  std::string out;
  const std::map<int, Metrics::OperationStats> ops = m.Operations();
  out +=
      "# HELP dinerva_operations_total Tablet operations by code and outcome.\n"
      "# TYPE dinerva_operations_total counter\n";
  for (const auto& [code, s] : ops) {
    for (size_t i = 0; i < kOutcomeNames.size(); ++i) {
      out += "dinerva_operations_total{code=\"" + std::to_string(code) + "\",operation=\"" +
             LabelValue(s.name) + "\",outcome=\"" + std::string(kOutcomeNames[i]) + "\"} " +
             std::to_string(s.outcomes[i]) + "\n";
    }
  }
  out +=
      "# HELP dinerva_operation_duration_seconds Time from the start of a tablet operation's "
      "reply thread to its end.\n"
      "# TYPE dinerva_operation_duration_seconds histogram\n";
  for (const auto& [code, s] : ops) {
    AppendHistogram(
        out, "dinerva_operation_duration_seconds",
        "code=\"" + std::to_string(code) + "\",operation=\"" + LabelValue(s.name) + "\",",
        s.latency);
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
  return out;
}

}  // namespace dinerva
