// What every benchmark program shares: rounds with median and spread, the table rows that
// bench/run_all.sh collects, a temporary folder removed on every way out, and a loud
// failure when a figure's output is wrong.
//
// Also the loopback helpers the load drivers share: a free TCP port, and percentiles.
//
// A table row is one line on stdout:
//   ROW|work|anchor|ours|ratio|goal|met
// "ratio" is ours against the anchor, > 1 meaning ours is faster; "met" is yes or NO.
#ifndef DINERVA_BENCH_BENCH_UTIL_H_
#define DINERVA_BENCH_BENCH_UTIL_H_

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/socket.h"

namespace bench {

// Thrown when a benchmark's output is wrong; main() catches it, reports and exits 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void Check(bool ok, const std::string& what) {
  if (!ok) throw Failure(what);
}

// A TCP port that was free a moment ago and whose UDP neighbour below it is free too (the
// server binds both); 0 when none was found.
inline int FreeTcpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int err = 0;
    const char* step = "";
    dinerva::Socket s = dinerva::TcpListen(dinerva::kAnyAddress, 0, 1, &err, &step);
    const int port = s.valid() ? dinerva::LocalPort(s) : 0;
    if (port <= 1024) continue;
    dinerva::Socket u =
        dinerva::UdpBind(dinerva::kAnyAddress, static_cast<uint16_t>(port - 1), &err);
    if (u.valid()) return port;
  }
  return 0;
}

// The value at fraction `p` (0..1) of the sorted values, nearest rank; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Seconds of several rounds: median and spread (max - min) / median.
struct Timing {
  std::vector<double> seconds;
  double median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    if (s.empty()) return 0;
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
  double spread() const {
    if (seconds.empty()) return 0;
    const auto [lo, hi] = std::minmax_element(seconds.begin(), seconds.end());
    return (*hi - *lo) / median();
  }
};

inline double SecondsOf(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs each side `rounds` times, interleaved (a, b, a, b, ...), after one untimed warm-up
// of each, so that both meet the same machine state and the same load.
inline std::pair<Timing, Timing> Interleaved(int rounds, const std::function<void()>& a,
                                             const std::function<void()>& b) {
  a();
  b();
  Timing ta, tb;
  for (int r = 0; r < rounds; ++r) {
    ta.seconds.push_back(SecondsOf(a));
    tb.seconds.push_back(SecondsOf(b));
  }
  return {ta, tb};
}

inline Timing Rounds(int rounds, const std::function<void()>& fn) {
  fn();
  Timing t;
  for (int r = 0; r < rounds; ++r) t.seconds.push_back(SecondsOf(fn));
  return t;
}

// "123.4 MB/s ±5%" for `bytes` per round.
inline std::string Rate(double bytes, const Timing& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MB/s ±%.0f%%", bytes / t.median() / 1e6, 100 * t.spread());
  return buf;
}

inline std::string Secs(const Timing& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f s ±%.0f%%", t.median(), 100 * t.spread());
  return buf;
}

inline std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

inline void Row(const std::string& work, const std::string& anchor, const std::string& ours,
                const std::string& ratio, const std::string& goal, bool met) {
  std::printf("ROW|%s|%s|%s|%s|%s|%s\n", work.c_str(), anchor.c_str(), ours.c_str(), ratio.c_str(),
              goal.c_str(), met ? "yes" : "NO");
  std::fflush(stdout);
}

// A folder made fresh and empty, removed with everything in it when the object goes (also
// when a benchmark fails and unwinds).
class ScopedFolder {
 public:
  explicit ScopedFolder(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScopedFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedFolder(const ScopedFolder&) = delete;
  ScopedFolder& operator=(const ScopedFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A ScopedFolder "<name>_<pid>" in the system's temporary folder.
class TempDir : public ScopedFolder {
 public:
  explicit TempDir(const std::string& name)
      : ScopedFolder(std::filesystem::temp_directory_path() /
                     (name + "_" + std::to_string(::getpid()))) {}
};

// Runs `body` and turns a Failure (or any exception) into exit status 1 with the reason on
// stderr, after every object of `body` has been destroyed.
inline int Main(const std::function<void()>& body) {
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "BENCHMARK FAILED: %s\n", e.what());
    std::printf("ROW|FAILED: %s|||||NO\n", e.what());
    return 1;
  }
}

}  // namespace bench

#endif  // DINERVA_BENCH_BENCH_UTIL_H_
