// What every benchmark program shares: rounds with median and spread, the table rows that
// bench/run_all.sh collects, a temporary folder removed on every way out, and a loud
// failure when a figure's output is wrong.
//
// Also what the load drivers share: a free TCP port, percentiles, and the programs they run
// beside themselves.
//
// A table row is one line on stdout:
//   ROW|work|anchor|ours|ratio|goal|met
// "ratio" is ours against the anchor, > 1 meaning ours is faster; "met" is yes or NO.
#ifndef DINERVA_BENCH_BENCH_UTIL_H_
#define DINERVA_BENCH_BENCH_UTIL_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/socket.h"

extern char** environ;

namespace bench {

// Thrown when a benchmark's output is wrong; main() catches it, reports and exits 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void Check(bool ok, const std::string& what) {
  if (!ok) throw Failure(what);
}

// A TCP port that was free a moment ago on loopback and whose UDP neighbour below it is free
// too (the server binds both); 0 when none was found.
inline int FreeTcpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int err = 0;
    const char* step = "";
    dinerva::Socket s = dinerva::TcpListen(dinerva::LoopbackAddress(1), 0, 1, &err, &step);
    const int port = s.valid() ? dinerva::LocalPort(s) : 0;
    if (port <= 1024) continue;
    dinerva::Socket u =
        dinerva::UdpBind(dinerva::LoopbackAddress(1), static_cast<uint16_t>(port - 1), &err);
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

// The "met" of a row that judges nothing: the row shows a figure, and its met column "—".
inline constexpr std::optional<bool> kNotJudged = std::nullopt;

inline void Row(const std::string& work, const std::string& anchor, const std::string& ours,
                const std::string& ratio, const std::string& goal, std::optional<bool> met) {
  std::printf("ROW|%s|%s|%s|%s|%s|%s\n", work.c_str(), anchor.c_str(), ours.c_str(), ratio.c_str(),
              goal.c_str(),
              !met   ? "—"
              : *met ? "yes"
                     : "NO");
  std::fflush(stdout);
}

// Reports a failed benchmark the way bench/run_all.sh reads it: the reason on stderr and a
// row that reads FAILED. Returns the exit status 1.
inline int Failed(const std::string& why) {
  std::fprintf(stderr, "BENCHMARK FAILED: %s\n", why.c_str());
  std::printf("ROW|FAILED: %s|||||FAILED\n", why.c_str());
  std::fflush(stdout);
  return 1;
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

// How a ChildProcess is started.
struct ChildOptions {
  std::vector<std::string> env;      // "NAME=value" entries added to this process's environment
  std::optional<rlim_t> open_files;  // the soft open-files limit (not above the hard one)
  bool fix_open_files = false;       // the hard limit too, so the child cannot raise it
  std::filesystem::path output;      // where stdout and stderr go; empty: inherited
};

// A program the benchmark runs beside itself (the server, a simulator): started at
// construction, stopped by the destructor (SIGTERM, SIGKILL after 20 s), and looked at
// through /proc while it runs.
class ChildProcess {
 public:
  // args[0] is the program's path.
  explicit ChildProcess(std::vector<std::string> args, ChildOptions options = {}) {
    std::vector<std::string> env = std::move(options.env);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string output = options.output.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.open_files) {
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = std::min(*options.open_files, rl.rlim_max);
        if (options.fix_open_files) rl.rlim_max = rl.rlim_cur;
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      if (!output.empty()) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          ::dup2(fd, 1);
          ::dup2(fd, 2);
        }
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    Check(pid_ > 0, "cannot start " + args[0]);
  }
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the process has ended (it is then reaped).
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  // SIGTERM, then SIGKILL when it still runs after 20 s.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 400; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Kill();
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Seconds from SIGTERM to the exit, or nullopt when it still ran after `cap` (it is then
  // killed). An exit other than status 0 is a Failure.
  std::optional<double> Terminate(std::chrono::seconds cap) {
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    while (std::chrono::steady_clock::now() - t0 < cap) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "the server ended with status " + std::to_string(status));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
    return std::nullopt;
  }

  int OpenDescriptors() const {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }
  // A field of /proc/<pid>/status ("Threads", "VmHWM" in KiB, "VmRSS"), or 0.
  long Status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
          line[field.size()] == ':') {
        return std::atol(line.c_str() + field.size() + 1);
      }
    }
    return 0;
  }
  // User plus system CPU seconds so far (fields 14 and 15 of /proc/<pid>/stat).
  double CpuSeconds() const {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 > stat.size()) return 0;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i >= 14) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
};

// Runs `body` and turns a Failure (or any exception) into exit status 1 with the reason on
// stderr, after every object of `body` has been destroyed.
inline int Main(const std::function<void()>& body) {
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    return Failed(e.what());
  }
}

}  // namespace bench

#endif  // DINERVA_BENCH_BENCH_UTIL_H_
