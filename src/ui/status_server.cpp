#include "ui/status_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "common/strings.h"
#include "core/version.h"
#include "ui/status_page_html.h"

namespace dinerva {
namespace {

constexpr size_t kMaxBody = 4096;
constexpr size_t kMaxHeaders = 64;
constexpr time_t kIoTimeoutSeconds = 5;
constexpr size_t kKeepAliveRequests = 10;

// A fixed set of worker threads with a bounded queue. A connection that finds the queue
// full is served at once on the listener thread instead, where the pre-routing handler
// answers 503 without doing any work (cpp-httplib hands the queue a task that owns the
// socket, so a task cannot be dropped without leaking it).
class BoundedQueue final : public httplib::TaskQueue {
 public:
  BoundedQueue(size_t workers, size_t max_waiting) : max_waiting_(max_waiting) {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~BoundedQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!shutdown_ && jobs_.size() < max_waiting_) {
        jobs_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    fn();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // shut down and drained
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool shutdown_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;        // touched by the constructor and shutdown()
};

// The host part of a Host header: "[::1]:8525" -> "::1", "localhost:8525" -> "localhost".
std::string HostOf(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? host.npos : close - 1));
  }
  const size_t colon = host.find(':');
  return std::string(host.substr(0, colon));
}

void SetText(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

void SetJson(httplib::Response& res, int status, const nlohmann::json& j) {
  res.status = status;
  res.set_content(DumpJson(j), "application/json; charset=utf-8");
}

// Whether a file can be created in `folder` now (the probe is removed at once).
bool FolderWritable(const std::filesystem::path& folder) {
  const std::filesystem::path probe =
      folder / (".readyz-" + std::to_string(::getpid()) + "-" +
                std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

bool IsLoopbackAddress(std::string_view address) {
  const std::string a = AsciiLower(address);
  if (a == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

StatusServer::StatusServer(StatusServerOptions options, StatusSources sources,
                           StatusCommands commands)
    : options_(std::move(options)),
      sources_(std::move(sources)),
      commands_(std::move(commands)),
      loopback_(IsLoopbackAddress(options_.address)) {}

StatusServer::~StatusServer() { Stop(); }

bool StatusServer::Start() {
  Log& log = sources_.log;
  if (options_.port == 0) {
    log.WriteLog("StatusPage: off (StatusPort = 0)");
    return false;
  }
  if (options_.port < 0 || options_.port > 65535) {
    log.WriteLog("StatusPage: not started: StatusPort " + std::to_string(options_.port) +
                 " is not a port");
    return false;
  }
  if (!loopback_ && options_.token.empty()) {
    log.WriteLog("StatusPage: not started: StatusAddr " + options_.address +
                 " is not a loopback address and no StatusToken is set");
    return false;
  }
  http_ = std::make_unique<httplib::Server>();
  const size_t workers = std::max<size_t>(1, options_.max_clients);
  const size_t waiting = options_.max_waiting;
  http_->new_task_queue = [workers, waiting] { return new BoundedQueue(workers, waiting); };
  http_->set_payload_max_length(kMaxBody);
  http_->set_read_timeout(kIoTimeoutSeconds, 0);
  http_->set_write_timeout(kIoTimeoutSeconds, 0);
  http_->set_keep_alive_timeout(kIoTimeoutSeconds);
  http_->set_keep_alive_max_count(kKeepAliveRequests);
  // An answer goes out in two writes (head, body); without this the second waits for the
  // client's delayed acknowledgement, some 40 ms.
  http_->set_tcp_nodelay(true);
  Routes();
  if (!http_->bind_to_port(options_.address, options_.port)) {
    log.WriteLog("StatusPage: not started: cannot listen on " + options_.address + ":" +
                 std::to_string(options_.port));
    http_.reset();
    return false;
  }
  port_ = options_.port;
  listener_ = std::thread([this] {
    listener_id_.store(std::this_thread::get_id());
    http_->listen_after_bind();
  });
  const std::string host = options_.address.find(':') != std::string::npos
                               ? "[" + options_.address + "]"
                               : options_.address;
  log.WriteLog("StatusPage: START. http://" + host + ":" + std::to_string(port_) + "/");
  return true;
}

void StatusServer::Stop() {
  if (!http_) return;
  // stop() has no effect before the listener thread has begun listening, which would then
  // wait without end: give it a bounded moment to begin (a stop right after start).
  for (int i = 0; i < 200 && listener_.joinable() && !http_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  http_->stop();
  if (listener_.joinable()) listener_.join();
  http_.reset();
  port_ = 0;
}

void StatusServer::Routes() {
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Served on the listener thread: the queue was full.
    if (std::this_thread::get_id() == listener_id_.load()) {
      res.set_header("Connection", "close");
      SetText(res, 503, "busy\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Options", "DENY");
    if (req.headers.size() > kMaxHeaders) {
      SetText(res, 431, "too many header fields\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (loopback_ && !IsLoopbackAddress(HostOf(req.get_header_value("Host")))) {
      SetText(res, 403, "this page answers to a loopback host name only\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool open = req.path == "/" || req.path == "/healthz" || req.path == "/readyz";
    if (!options_.token.empty() && !open) {
      const std::string auth = req.get_header_value("Authorization");
      constexpr std::string_view kBearer = "Bearer ";
      const bool ok =
          auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0 &&
          ConstantTimeEquals(std::string_view(auth).substr(kBearer.size()), options_.token);
      if (!ok) {
        res.set_header("WWW-Authenticate", "Bearer");
        SetText(res, 401, "a token is required\n");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http_->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header(
        "Content-Security-Policy",
        "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
        "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    res.set_content(std::string(kStatusPageHtml), "text/html; charset=utf-8");
  });
  http_->Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusDocument(), "application/json; charset=utf-8");
  });
  http_->Get("/healthz",
             [](const httplib::Request&, httplib::Response& res) { SetText(res, 200, "ok\n"); });
  http_->Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
    const std::string reasons = NotReadyReasons();
    SetText(res, reasons.empty() ? 200 : 503, reasons.empty() ? "ready\n" : reasons);
  });
  http_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    MetricsGauges g;
    g.tablets_connected = sources_.registry.GetConnectionCount();
    g.reply_threads = sources_.reply_threads ? sources_.reply_threads() : 0;
    g.server_started = sources_.state.server_started();
    if (sources_.health) {
      for (const DependencyStatus& d : sources_.health->Snapshot()) {
        g.dependencies.emplace_back(d.name, d.up);
      }
    }
    for (const TConnection& c : sources_.registry.Entries()) {
      g.tablet_failures.emplace_back(DisplayText(c.DeviceID), c.ConsecutiveFailures);
    }
    if (sources_.more_gauges) sources_.more_gauges(g);
    g.version = VersionText();
    res.set_content(RenderPrometheus(sources_.metrics, g),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  http_->Post(R"(/api/command/([a-z-]+))", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
    if (req.get_header_value("X-Dinerva-Command") != "1") {
      SetJson(res, 403,
              {{"ok", false}, {"message", "the header X-Dinerva-Command: 1 is required"}});
      return;
    }
    const std::string id = req.matches[1];
    const StatusCommandInfo* info = nullptr;
    for (const StatusCommandInfo& c : kStatusCommands) {
      if (c.id == id) info = &c;
    }
    const std::function<bool()>* fn = nullptr;
    if (id == "clear") fn = &commands_.clear;
    if (id == "reload-images") fn = &commands_.reload_images;
    if (id == "reload-menu" && sources_.show_reload_menu) fn = &commands_.reload_menu;
    if (id == "reload-poster") fn = &commands_.reload_poster;
    if (id == "exit") fn = &commands_.exit;
    if (info == nullptr || fn == nullptr) {
      SetJson(res, 404, {{"ok", false}, {"message", "no such command"}});
      return;
    }
    const std::string label(info->label);
    bool ok = false;
    try {
      ok = *fn && (*fn)();
    } catch (const std::exception& e) {
      sources_.log.WriteLog("StatusPage: " + label + ": Error: " + e.what());
      SetJson(res, 500, {{"ok", false}, {"message", label + ": " + DisplayText(e.what())}});
      return;
    }
    if (!ok) {
      sources_.log.WriteLog("StatusPage: " + label + ": not available");
      SetJson(res, 503, {{"ok", false}, {"message", label + ": not available"}});
      return;
    }
    SetJson(res, 200,
            {{"ok", true}, {"message", id == "exit" ? "Server is stopping" : label + ": done"}});
  });
}

std::string StatusServer::NotReadyReasons() const {
  std::string reasons;
  if (!sources_.state.server_started()) reasons += "server not started\n";
  if (sources_.health) return reasons + DependencyHealth::DownLines(sources_.health->Snapshot());
  const Metrics::PosStats pos = sources_.metrics.Pos();
  if (pos.last && !pos.last->ok) reasons += "last POS exchange failed\n";
  if (!FolderWritable(sources_.program_folder)) reasons += "program folder not writable\n";
  struct statvfs vfs {};
  if (::statvfs(sources_.program_folder.c_str(), &vfs) != 0 ||
      static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < options_.min_free_bytes) {
    reasons += "disk nearly full\n";
  }
  return reasons;
}

std::string StatusServer::StatusDocument() const {
  // One copy of the registry, taken under its lock: every row is one entry as it was.
  const std::vector<TConnection> entries = sources_.registry.Entries();
  StatusFigures f;
  const Metrics::PosStats pos = sources_.metrics.Pos();
  f.pos_last = pos.last;
  f.pos_errors = pos.errors;
  if (sources_.last_download) f.download = sources_.last_download();
  if (sources_.archive_bytes) f.archive_bytes = sources_.archive_bytes();
  f.bytes_pushed = sources_.metrics.bytes_pushed();
  const auto ops = sources_.metrics.Operations();
  if (auto it = ops.find("picture_bundle"); it != ops.end()) f.picture_bundles = it->second;
  if (auto it = ops.find("picture_confirm"); it != ops.end()) f.picture_confirms = it->second;
  nlohmann::json doc = StatusJson(sources_.caption, sources_.state.server_started(),
                                  sources_.show_reload_menu, entries, sources_.clock.Steady(), f);
  if (sources_.health) doc["dependencies"] = DependenciesJson(sources_.health->Snapshot());
  return DumpJson(doc);
}

}  // namespace dinerva
