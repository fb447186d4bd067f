// The card and Dorn exchanges: what the client adds to the peer's answer time. Each round
// runs one exchange through the client and one plain exchange with the same simulator
// (connect, send the same request, read the whole answer: the anchor), alternating, on
// the same warm simulator. Prints median, p99 and spread of both and of their difference
// per exchange kind, and fails when an answer is wrong.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "cardsim/card_sim.h"
#include "common/burst_receive.h"
#include "common/socket.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/working_folders.h"
#include "dornsim/dorn_sim.h"
#include "services/card_client.h"
#include "services/card_protocol.h"
#include "velk6/dorn_message.h"
#include "velk6/velk6_client.h"

namespace {

using namespace dinerva;
using Steady = std::chrono::steady_clock;
// Each round makes one client call and one plain exchange for each of the card and Dorn kinds, so
// every sample vector ends with this many entries.
constexpr int kRounds = 1000;

double Us(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  double median, p99, spread;  // spread: p90 - p10
};
// The vector is taken by value so that sorting leaves the caller's samples in round order, which
// Report still needs for its per-round differences.
Figures Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The index is floor(q * (n - 1)). With 1000 samples, the median is index 499 (0.5 * 999 =
  // 499.5) and p99 is index 989 (0.99 * 999 = 989.01).
  auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
  // With 1000 samples the spread is index 899 minus index 99.
  return {at(0.5), at(0.99), at(0.9) - at(0.1)};
}

// The anchor: a plain connect, send and read until the peer closes.
std::string Plain(uint16_t port, const std::string& request, bool greeting) {
  int err = 0;
  Socket s = TcpConnect(LoopbackAddress(1), port, std::chrono::seconds(5), &err);
  // Any failure returns an empty string, so the answer check in main counts it as a wrong answer
  // instead of stopping the run.
  if (!s.valid()) return {};
  // The Dorn exchange passes true: exactly 10 bytes are read and dropped before the request is
  // sent.
  if (greeting) {
    char g[10];
    if (RecvExact(s, g, sizeof g, std::chrono::seconds(5)) != IoStatus::kOk) return {};
  }
  if (SendAll(s, request, std::chrono::seconds(5)) != IoStatus::kOk) return {};
  std::string out;
  char buf[65536];
  // The loop stops at the first status other than kOk, whether the peer closed or the 5 s timeout
  // ran out. Whatever arrived by then is returned.
  for (;;) {
    size_t got = 0;
    if (RecvSome(s, buf, sizeof buf, std::chrono::seconds(5), &got) != IoStatus::kOk) break;
    out.append(buf, got);
  }
  return out;
}

// The two vectors must be the same length and in round order. Each diff entry pairs one round's
// client call with the plain exchange that directly followed it. The median of the differences is
// therefore not the difference of the two medians.
void Report(const char* what, const std::vector<double>& ours, const std::vector<double>& anchor) {
  std::vector<double> diff(ours.size());
  for (size_t i = 0; i < ours.size(); ++i) diff[i] = ours[i] - anchor[i];
  const Figures o = Of(ours), a = Of(anchor), d = Of(diff);
  std::printf(
      "%-6s anchor median %7.1f us p99 %7.1f (spread %6.1f) | ours median %7.1f us p99 %7.1f "
      "(spread %6.1f) | added median %6.1f us p99 %6.1f  goal p99 < 2000 us: %s\n",
      what, a.median, a.p99, a.spread, o.median, o.p99, o.spread, d.median, d.p99,
      d.p99 < 2000 ? "met" : "NOT met");
  // The row of bench/run_all.sh: the ratio divides the plain exchange's median by ours.
  bench::Row(
      std::string(what) + " exchange, " + std::to_string(ours.size()) + " exchanges",
      "plain exchange p99 " + bench::Fixed(a.p99, 0) + " us",
      "client p99 " + bench::Fixed(o.p99, 0) + " us, added p99 " + bench::Fixed(d.p99, 0) + " us",
      bench::Fixed(a.median / o.median, 2) + " (plain / client, medians)", "added p99 < 2000 us",
      d.p99 < 2000);
}

}  // namespace

int main() {
  std::string error;
  cardsim::CardSim cards({});
  dornsim::DornSim dorn({});
  // Start short-circuits, so if the card simulator fails, the Dorn simulator is never started and
  // error holds the card message.
  if (!cards.Start(&error) || !dorn.Start(&error)) {
    return bench::Failed("side exchanges: " + error);
  }
  // The card request below carries this same fixed time, so the plain exchange sends the same
  // request that the client is expected to send.
  const FakeClock clock(DateTime{2026, 1, 1, 12, 0, 0, 0});
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_side_" + std::to_string(::getpid()));
  const bench::ScopedFolder folder(dir);
  std::filesystem::create_directories(dir / "TMP");
  int failures = 0;
  {
    // The clients live inside this block, so they are destroyed before the simulators are stopped
    // below.
    WorkingFolders folders(dir, Log::Null(), clock);
    CardClientOptions co;
    co.server_ip = "127.0.0.1";
    co.server_port = cards.port();
    co.timeout = std::chrono::seconds(5);
    co.term_type = "7";
    CardClient card(co, Log::Null(), clock, folders, nullptr);
    Velk6Options vo;
    vo.dorn_ip = "127.0.0.1";
    vo.dorn_port = dorn.port();
    vo.timeout = std::chrono::seconds(5);
    Velk6Client velk6(vo, clock);

    const std::string card_request =
        BuildCardRequest(1, "01.01.2026 12:00:00", "7", CardInfoBody("7", "", "1001"));
    const std::string dorn_request = *DornLoginRequest("1111");
    std::vector<double> card_ours, card_anchor, dorn_ours, dorn_anchor;
    for (int i = 0; i < kRounds; ++i) {
      auto t0 = Steady::now();
      // The client call runs first and the plain exchange right after it, so both hit the
      // simulator in the same warm state.
      const CardLookup r = card.GetCardInfo("1001");
      auto t1 = Steady::now();
      const std::string plain = Plain(cards.port(), card_request, false);
      auto t2 = Steady::now();
      // A wrong answer is counted but its timings are still recorded, so every vector keeps
      // kRounds entries.
      if (!r.ok || r.info != "<Anna Petrova|+7 900 111-22-33|anna@example.org>" ||
          plain.find("Anna Petrova") == std::string::npos) {
        ++failures;
      }
      card_ours.push_back(Us(t1 - t0));
      card_anchor.push_back(Us(t2 - t1));

      t0 = Steady::now();
      const OlderPosLogin l = velk6.Login("1111");
      t1 = Steady::now();
      const std::string answer = Plain(dorn.port(), dorn_request, true);
      t2 = Steady::now();
      if (!l.ok || l.waiter_id != 9001 || AnswerLine(DornPayload(answer), 2) != "9001") {
        ++failures;
      }
      dorn_ours.push_back(Us(t1 - t0));
      dorn_anchor.push_back(Us(t2 - t1));
    }
    std::printf("%d rounds each, client and plain exchange alternating on one simulator\n",
                kRounds);
    Report("card", card_ours, card_anchor);
    Report("dorn", dorn_ours, dorn_anchor);
  }
  cards.Stop();
  dorn.Stop();
  // Simulator errors are read only after Stop, and they fail the run the same way wrong answers
  // do.
  if (failures > 0 || !cards.errors().empty() || !dorn.errors().empty()) {
    return bench::Failed("side exchanges: " + std::to_string(failures) +
                         " wrong answers or simulator errors");
  }
  return 0;
}
