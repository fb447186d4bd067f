/*
 * Serves the status page over HTTP by running cpp-httplib's request processing on connections that
 * a RequestGate has already accepted and read. Start checks the settings, builds the Http server
 * and its routes, then creates the gate with its serve, answer_at_once and wants_body callbacks
 * and listens; Stop tears them down in the reverse order. Each worker call goes through
 * Http::Serve, which wraps the socket and the bytes the gate already holds in a DeadlineStream, so
 * every later read or write ends at the request's deadline. A pre-routing handler applies the
 * header-count, Host, token and body-framing checks before any route runs; the routes read state
 * through StatusSources and run actions through StatusCommands.
 */
#include "ui/status_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "common/strings.h"
#include "core/version.h"
#include "ui/status_page_html.h"

namespace dinerva {
namespace {

// Largest request body accepted: the gate waits for at most this many bytes, and the pre-routing
// handler refuses any declared length above it.
constexpr size_t kMaxBody = 4096;
// A request with more header fields than this is answered 431.
constexpr size_t kMaxHeaders = 64;
// Connections whose request is still arriving.
constexpr size_t kMaxPending = 64;

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// "ip", port of a socket address.
void AddressText(const sockaddr_storage& a, std::string& ip, int& port) {
  // Zero-filled, so ip comes out empty when the family is neither IPv4 nor IPv6; in that case port
  // is left as the caller had it.
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// One request's connection as cpp-httplib reads and writes it: first the bytes the gate
// has received, then the socket; every wait ends at the request's deadline, so a client
// that reads or writes slowly cannot hold a worker longer than that.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(const Socket& socket, std::string_view received, steady_clock::time_point deadline)
      : fd_(socket.fd()), received_(received), deadline_(deadline) {}

  // Bytes still held from the gate count as readable without polling.
  bool is_readable() const override { return !received_.empty() || Wait(POLLIN); }
  bool is_writable() const override { return Wait(POLLOUT); }
  ssize_t read(char* ptr, size_t size) override {
    // Gate bytes are served first and in order, so cpp-httplib parses the head already received
    // before any new socket bytes; received_ shrinks as it is consumed.
    if (!received_.empty()) {
      const size_t n = std::min(size, received_.size());
      std::memcpy(ptr, received_.data(), n);
      received_.remove_prefix(n);
      return static_cast<ssize_t>(n);
    }
    if (!Wait(POLLIN)) return -1;
    // MSG_DONTWAIT: poll has reported readiness, and if no data is there after all, recv returns
    // -1 instead of blocking past the deadline.
    return ::recv(fd_, ptr, size, MSG_DONTWAIT);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!Wait(POLLOUT)) return -1;
    // MSG_NOSIGNAL keeps a client that closed early from raising SIGPIPE; the write returns -1
    // instead.
    return ::send(fd_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) AddressText(a, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) AddressText(a, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // Whether the socket is ready for `events` before the deadline.
  bool Wait(short events) const {
    for (;;) {
      // Rounded up, so 0.3 ms left becomes a 1 ms poll rather than 0, which would return at once
      // and spin until the deadline.
      const auto left = std::chrono::ceil<milliseconds>(deadline_ - steady_clock::now());
      if (left <= milliseconds(0)) return false;
      pollfd p{fd_, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      // A timeout (n == 0) or EINTR loops back and recomputes the time left, so the next pass
      // returns false once the deadline has passed; any other poll error ends the wait.
      if (n < 0 && errno != EINTR) return false;
    }
  }

  const int fd_;
  std::string_view received_;
  const steady_clock::time_point deadline_;
};

}  // namespace

// cpp-httplib's request handling (parsing, routes, answers) run on a stream of ours: the
// gate accepts and reads, so the library never owns a socket or a thread here.
class StatusServer::Http final : public httplib::Server {
 public:
  // Answers one request; the connection closes after it.
  void Serve(GateRequest& r) {
    // The stream views r.received without copying it, so r must outlive the stream; both live for
    // this call only.
    DeadlineStream stream(r.socket, r.received, r.deadline);
    bool closed = true;
    try {
      // close_connection=true gives one request per connection; the `closed` flag is not read
      // afterwards.
      process_request(stream, /*close_connection=*/true, closed, nullptr);
    } catch (...) {
      // The library answers a handler's exception itself; anything else ends the
      // connection, never the thread.
    }
  }
};

namespace {

// The host part of a Host header: "[::1]:8525" -> "::1", "localhost:8525" -> "localhost".
std::string HostOf(std::string_view host) {
  // Bracketed IPv6 literal: the text between '[' and ']', or everything after '[' when no ']'
  // follows.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? host.npos : close - 1));
  }
  // Without a colon the whole text is kept; an empty Host gives "", which IsLoopbackAddress
  // rejects.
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
  // The name carries the process id and a hash of the thread id, so two workers probing at once
  // use different files; with O_EXCL, a leftover file of that name makes the folder count as not
  // writable.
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

// Reads every byte up to the longer length and ORs all differences, so the run time depends on the
// lengths, not on where the texts first differ; the length check keeps "ab" and "ab\0" unequal
// even though the zero padding makes their bytes agree.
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

// Stop may run twice: the second call finds gate_ and http_ already empty.
StatusServer::~StatusServer() { Stop(); }

bool StatusServer::Start() {
  Log& log = sources_.log;
  // Port 0 means the page is turned off, not an ephemeral port.
  if (options_.port == 0) {
    log.WriteLog("StatusPage: off (StatusPort = 0)");
    return false;
  }
  if (options_.port < 0 || options_.port > 65535) {
    log.WriteLog("StatusPage: not started: StatusPort " + std::to_string(options_.port) +
                 " is not a port");
    return false;
  }
  // A non-loopback listener without a token is refused, so the page is served without a token only
  // on a loopback address.
  if (!loopback_ && options_.token.empty()) {
    log.WriteLog("StatusPage: not started: StatusAddr " + options_.address +
                 " is not a loopback address and no StatusToken is set");
    return false;
  }
  http_ = std::make_unique<Http>();
  Routes(*http_);
  GateOptions g;
  // At least one worker, even when max_clients is 0; with none, no request would ever be served.
  g.workers = std::max<size_t>(1, options_.max_clients);
  g.max_waiting = options_.max_waiting;
  g.max_pending = kMaxPending;
  g.max_body = kMaxBody;
  g.request_time = options_.request_time;
  g.queue_wait = options_.queue_wait;
  GateHandlers h;
  h.serve = [this](GateRequest& r) { http_->Serve(r); };
  // The liveness probe needs nothing that can wait: answered by the gate itself, so that
  // it answers while every worker is busy.
  h.answer_at_once = [](std::string_view head) {
    // Matches "GET /healthz " and "GET /healthz?x" but not "GET /healthzx" or a head that ends
    // right after the path; the size check keeps the index in range.
    constexpr std::string_view kProbe = "GET /healthz";
    return head.substr(0, kProbe.size()) == kProbe && head.size() > kProbe.size() &&
           (head[kProbe.size()] == ' ' || head[kProbe.size()] == '?');
  };
  h.wants_body = [this](std::string_view head) {
    // Without a configured token every body is wanted; with one, a request lacking a matching
    // Bearer header is handed on at its head, and the pre-routing handler refuses it without
    // reading the body.
    return options_.token.empty() || HasToken(RequestHeaderValue(head, "authorization"));
  };
  gate_ = std::make_unique<RequestGate>(g, std::move(h));
  std::string error;
  if (!gate_->Listen(options_.address, options_.port, &error)) {
    const std::string where = options_.address + ":" + std::to_string(options_.port);
    log.WriteLog("StatusPage: not started: cannot listen on " + where + ": " + error);
    // The port-in-use hint is chosen by comparing the error text with strerror(EADDRINUSE).
    std::cerr << "dinerva: the status page cannot listen on " << where << ": " << error
              << (error == std::strerror(EADDRINUSE)
                      ? " (another process holds the port; set StatusPort to a free one)"
                      : "")
              << std::endl;
    // Both are dropped so that a failed Start leaves nothing running, and Stop and the destructor
    // find nothing to stop.
    gate_.reset();
    http_.reset();
    return false;
  }
  // Started only after Listen has succeeded, as RequestGate requires.
  gate_->Start();
  port_ = options_.port;
  const std::string host = options_.address.find(':') != std::string::npos
                               ? "[" + options_.address + "]"
                               : options_.address;
  log.WriteLog("StatusPage: START. http://" + host + ":" + std::to_string(port_) + "/");
  return true;
}

void StatusServer::Stop() {
  // The gate goes first: its Stop joins the workers, which call http_->Serve, so http_ must stay
  // alive until they have ended.
  if (gate_) gate_->Stop();
  gate_.reset();
  http_.reset();
  port_ = 0;
}

bool StatusServer::HasToken(std::optional<std::string_view> authorization) const {
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme must be exactly "Bearer" followed by one space, and the token after it must not be
  // empty: "Bearer abc" passes for token "abc", while "bearer abc" and "Bearer " do not.
  return authorization && authorization->size() > kBearer.size() &&
         authorization->substr(0, kBearer.size()) == kBearer &&
         ConstantTimeEquals(authorization->substr(kBearer.size()), options_.token);
}

void StatusServer::Routes(httplib::Server& http) {
  // The pre-routing checks run in this order: header count, Host, token, body framing, body size;
  // the first that fails answers, and no route runs.
  http.set_payload_max_length(kMaxBody);
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Set before any check, so refusals carry these headers as well.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Options", "DENY");
    if (req.headers.size() > kMaxHeaders) {
      SetText(res, 431, "too many header fields\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    // When bound to loopback, a Host naming anything but a loopback address or localhost gets 403,
    // and so does an empty or missing Host.
    if (loopback_ && !IsLoopbackAddress(HostOf(req.get_header_value("Host")))) {
      SetText(res, 403, "this page answers to a loopback host name only\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Only these three paths answer without a token; /api/status, /api/menu, /metrics and the
    // commands need it whenever one is configured.
    const bool open = req.path == "/" || req.path == "/healthz" || req.path == "/readyz";
    if (!options_.token.empty() && !open) {
      const std::string auth = req.get_header_value("Authorization");
      if (!HasToken(req.has_header("Authorization") ? std::optional<std::string_view>(auth)
                                                    : std::nullopt)) {
        res.set_header("WWW-Authenticate", "Bearer");
        SetText(res, 401, "a token is required\n");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // A body is taken with its length declared and within the bound only: another
    // framing (chunked) would let it grow without limit. It is refused before any of it
    // is read.
    const bool has_body_method = req.method == "POST" || req.method == "PUT" ||
                                 req.method == "PATCH" || req.method == "DELETE";
    if (req.has_header("Transfer-Encoding") ||
        (has_body_method && !req.has_header("Content-Length"))) {
      SetText(res, 411, "a request body needs a Content-Length\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A declared Content-Length above kMaxBody gets 413 before any of the body is read.
    if (req.get_header_value<uint64_t>("Content-Length") > kMaxBody) {
      SetText(res, 413, "the request body is too large\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header(
        "Content-Security-Policy",
        "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
        "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    // The whole embedded page is copied into each response body.
    res.set_content(std::string(kStatusPageHtml), "text/html; charset=utf-8");
  });
  http.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusDocument(), "application/json; charset=utf-8");
  });
  // Read on request only (the page asks when its menu section is opened): a few files.
  http.Get("/api/menu", [this](const httplib::Request&, httplib::Response& res) {
    // Reads the program folder anew on each request; nothing is cached between calls.
    res.set_content(DumpJson(MenuPreviewJson(ReadMenuPreview(sources_.program_folder))),
                    "application/json; charset=utf-8");
  });
  http.Get("/healthz",
           [](const httplib::Request&, httplib::Response& res) { SetText(res, 200, "ok\n"); });
  http.Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
    // An empty list of reasons means ready; otherwise the reasons, one per line, form the 503
    // body.
    const std::string reasons = NotReadyReasons();
    SetText(res, reasons.empty() ? 200 : 503, reasons.empty() ? "ready\n" : reasons);
  });
  http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    MetricsGauges g;
    g.tablets_connected = sources_.registry.GetConnectionCount();
    // A source that is not set counts as 0.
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
  http.Post(R"(/api/command/([a-z-]+))", [this](const httplib::Request& req,
                                                httplib::Response& res) {
    // Only the exact value "1" passes; a missing header reads as empty and gets 403.
    if (req.get_header_value("X-Dinerva-Command") != "1") {
      SetJson(res, 403,
              {{"ok", false}, {"message", "the header X-Dinerva-Command: 1 is required"}});
      return;
    }
    // The id is the regex capture, so it holds only lowercase letters and '-'.
    const std::string id = req.matches[1];
    const StatusCommandInfo* info = nullptr;
    for (const StatusCommandInfo& c : kStatusCommands) {
      if (c.id == id) info = &c;
    }
    const std::function<bool()>* fn = nullptr;
    if (id == "clear") fn = &commands_.clear;
    if (id == "reload-images") fn = &commands_.reload_images;
    // reload-menu is a known id but has no action unless the menu reload is offered, so otherwise
    // it answers 404 like an unknown id.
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
      // An empty std::function counts as not available (503) rather than being called.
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
  // With a health source, its down lines replace the POS, folder and disk checks, because the
  // function returns here.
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
  // Optional sources are called only when they are set; an unset one leaves its figure absent,
  // which becomes null in the JSON.
  if (sources_.last_download) f.download = sources_.last_download();
  if (sources_.archive_bytes) f.archive_bytes = sources_.archive_bytes();
  f.bytes_pushed = sources_.metrics.bytes_pushed();
  if (sources_.login_locks) f.login_locks = sources_.login_locks();
  const auto ops = sources_.metrics.Operations();
  // A missing operation keeps default stats, which render as zero counts with mean_ms 0.
  if (auto it = ops.find("picture_bundle"); it != ops.end()) f.picture_bundles = it->second;
  if (auto it = ops.find("picture_confirm"); it != ops.end()) f.picture_confirms = it->second;
  nlohmann::json doc = StatusJson(sources_.caption, sources_.state.server_started(),
                                  sources_.show_reload_menu, entries, sources_.clock.Steady(), f);
  // Added only when a health source exists; otherwise the document has no "dependencies" key.
  if (sources_.health) doc["dependencies"] = DependenciesJson(sources_.health->Snapshot());
  return DumpJson(doc);
}

}  // namespace dinerva
