// The status page: a small HTTP server inside the process that serves the server's window
// as a web page, its state as JSON, the operator's commands, and the probes for health,
// readiness and metrics.
//
//   GET  /                      the page (one HTML file with its script, from the binary)
//   GET  /api/status            the state document of status_json.h
//   POST /api/command/<id>      clear, reload-images, reload-menu, reload-poster, exit
//   GET  /healthz               200 "ok" while the process serves
//   GET  /readyz                200 "ready", or 503 with one reason a line (every
//                               dependency that is down, with its error and since when)
//   GET  /metrics               Prometheus text
//
// Security: it listens on loopback unless told otherwise, and on any other address only
// with a token. With a token, every request but the page itself and the two probes must
// carry "Authorization: Bearer <token>" (compared in constant time), else 401. Commands
// are POST only and need the header "X-Dinerva-Command: 1", which a cross-site form
// cannot send; on loopback the Host header must name a loopback host, so that a foreign
// name resolving to 127.0.0.1 cannot reach the page. Requests are bounded (head 32 KiB,
// 64 header fields, a body only with a Content-Length of at most 4 KiB — chunked or
// unmeasured bodies get 411 —, `request_time` for the whole request and its answer) and
// each connection serves one request. The port is never shared with another process.
//
// Threads: the request gate (request_gate.h) waits on the clients with one thread and
// hands whole requests to `max_clients` worker threads; a client that sends slowly holds
// no worker, /healthz is answered by the gate itself, a request that waited `queue_wait`
// for a worker, or finds `max_waiting` ahead of it, gets 503 at once. The commands and the
// sources are called on the workers, several at once. Stop() (also run by the destructor)
// closes the socket and joins every thread; it must not be called from a command.
#ifndef DINERVA_UI_STATUS_SERVER_H_
#define DINERVA_UI_STATUS_SERVER_H_

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/dependency_health.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/server_state.h"
#include "tablet/connection_registry.h"
#include "ui/request_gate.h"
#include "ui/status_json.h"

namespace httplib {
class Server;
}

namespace dinerva {

struct StatusServerOptions {
  std::string address = "127.0.0.1";  // StatusAddr
  int port = 8525;                    // StatusPort; 0 keeps the page off
  std::string token;                  // StatusToken; required off loopback
  size_t max_clients = 4;             // requests served at once
  size_t max_waiting = 16;            // whole requests waiting for a worker
  // The whole of one request, from its connection to the last byte of its answer, and the
  // longest a whole request waits for a worker (then 503).
  std::chrono::milliseconds request_time{10000};
  std::chrono::milliseconds queue_wait{2000};
  // Free space the program folder's disk must have for /readyz.
  uint64_t min_free_bytes = 10ull << 20;
};

// What the page reads. Every member must outlive the status server.
struct StatusSources {
  std::string caption;
  bool show_reload_menu = false;  // VelkConnect contains "124", decided at start
  std::filesystem::path program_folder;
  TConnectionList& registry;
  const ServerState& state;
  const Metrics& metrics;
  const Clock& clock;
  Log& log;
  std::function<size_t()> reply_threads;  // operations running now
  // The last reference download, and the menu archive's size; empty: none.
  std::function<std::optional<StatusFigures::Download>()> last_download;
  std::function<std::optional<int64_t>()> archive_bytes;
  // The addresses whose logins are refused after wrong codes; empty: none.
  std::function<std::vector<StatusFigures::LoginLock>()> login_locks;
  // The health of every dependency (may be null: then /readyz looks at the last POS
  // exchange, the program folder and the disk itself).
  DependencyHealth* health = nullptr;
  // Fills the gauges that other modules know (journal, last download); may be empty.
  std::function<void(MetricsGauges&)> more_gauges;
};

// The operator's commands. Each returns false when its module is not available, and the
// page then answers "<label>: not available" (never a success it did not have).
struct StatusCommands {
  std::function<bool()> clear;
  std::function<bool()> reload_images;
  std::function<bool()> reload_menu;
  std::function<bool()> reload_poster;
  // Asks for the orderly shutdown; it runs on another thread after the answer.
  std::function<bool()> exit;
};

// Whether `address` is a loopback address or the name "localhost".
bool IsLoopbackAddress(std::string_view address);
// Equal texts, in time that depends on the lengths only.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

class StatusServer {
 public:
  StatusServer(StatusServerOptions options, StatusSources sources, StatusCommands commands);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Binds and starts serving; logs "StatusPage: START. http://<address>:<port>/" or why it
  // did not start (port 0, no token off loopback, the address cannot be bound) and returns
  // false then.
  bool Start();
  void Stop();
  // The bound port (0 before Start or when it failed).
  int port() const { return port_; }

  // Sets the request bounds, checks and routes of the page on `http`: Start() does so on its
  // own server; a test may do so on one it feeds requests itself, without a socket.
  void Routes(httplib::Server& http);

 private:
  // Why the server is not ready, one reason a line; empty when ready.
  std::string NotReadyReasons() const;
  std::string StatusDocument() const;

  const StatusServerOptions options_;
  const StatusSources sources_;
  const StatusCommands commands_;
  const bool loopback_;
  // Whether an Authorization value carries the token (compared in constant time).
  bool HasToken(std::optional<std::string_view> authorization) const;

  class Http;
  std::unique_ptr<Http> http_;         // the routes; used by the gate's threads
  std::unique_ptr<RequestGate> gate_;  // the socket and the threads
  int port_ = 0;
};

}  // namespace dinerva

#endif  // DINERVA_UI_STATUS_SERVER_H_
