// The front door of the status page: the listening socket, and a gate that holds each
// accepted connection until its whole request (head and body) has arrived, so that a
// client sending slowly costs a slot in the gate, never a worker thread.
//
//   accepted ──► gate (one thread, poll) ──► queue (at most max_waiting) ──► workers
//                 │ whole request within request_time, else 408
//                 │ head over max_head bytes: 431
//                 │ gate full: the connection waiting longest gets 408 and leaves
//                 │ a request the handlers may answer at once (a probe): answered here
//                 └ queue full: 503 at once; a request that waited queue_wait: 503
//
// A request is whole when its head has ended (an empty line) and, when it declares a
// Content-Length of at most max_body bytes, that many body bytes have come too. A head
// that declares another framing (Transfer-Encoding), a larger body, or a request whose
// body the handlers do not want (it lacks the token) is handed on at the end of its head,
// for the handler to refuse without reading further. Every connection serves one request
// and is closed; when the client sent more than was read, the close lingers (bounded) so
// that the client sees the answer rather than a reset.
//
// Threads: Start() runs one gate thread and `workers` worker threads; the handlers are
// called on them, several at once. Stop() ends and joins them all and closes every
// connection still held; it must not be called from a handler.
#ifndef DINERVA_UI_REQUEST_GATE_H_
#define DINERVA_UI_REQUEST_GATE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/socket.h"

namespace dinerva {

// The end of an HTTP request head in `bytes` (the index just after its empty line, which
// may be "\r\n\r\n" or "\n\n"), or npos while it has not ended.
size_t RequestHeadEnd(std::string_view bytes);
// The value of the first header field called `name` (any case) in a request head, with
// the blanks around it removed; nullopt when there is none.
std::optional<std::string_view> RequestHeaderValue(std::string_view head, std::string_view name);

struct GateOptions {
  size_t workers = 4;                             // requests served at once
  size_t max_waiting = 16;                        // whole requests waiting for a worker
  size_t max_pending = 64;                        // connections whose request is still arriving
  size_t max_head = 32768;                        // bytes of a request head
  size_t max_body = 4096;                         // bytes of a body the gate waits for
  std::chrono::milliseconds request_time{10000};  // accept to answer sent
  std::chrono::milliseconds queue_wait{2000};     // longest wait for a worker
};

// One whole request handed to a handler: its connection, the bytes already received
// (the head, and the body when the gate waited for it) and when its time is over.
struct GateRequest {
  Socket socket;
  std::string received;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point queued;  // set by the gate
};

struct GateHandlers {
  // Answers the request; reads any further bytes it needs from the socket, and reads and
  // writes no later than the deadline. Must not throw.
  std::function<void(GateRequest&)> serve;
  // Whether a request may be answered on the gate's own thread: its answer is small and
  // needs nothing that can wait (the liveness probe). May be empty.
  std::function<bool(std::string_view head)> answer_at_once;
  // Whether the body is wanted before the request is handed on (false: the request is
  // refused on its head, e.g. it lacks the token). May be empty (always wanted).
  std::function<bool(std::string_view head)> wants_body;
};

class RequestGate {
 public:
  RequestGate(GateOptions options, GateHandlers handlers);
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // Binds `address`:`port` (a numeric address or a host name) and listens. The port is
  // not shared: while another socket listens on it, binding fails. False with the system's
  // error text in *error.
  bool Listen(const std::string& address, int port, std::string* error);
  // Starts the gate and the workers (after a successful Listen).
  void Start();
  void Stop();

 private:
  struct Pending {
    Socket socket;
    std::string received;
    std::chrono::steady_clock::time_point deadline;
  };
  enum class Arrival { kIncomplete, kWhole, kTooLarge };
  Arrival Classify(const std::string& received) const;
  void RunGate();
  void AcceptWaiting(std::vector<Pending>& pending);
  // Hands a whole request on: served here, queued for a worker, or answered 503.
  void HandOn(Pending p);
  // Answers 503 to the queued requests that have waited `queue_wait` (gate thread).
  void ExpireQueued(std::chrono::steady_clock::time_point now);
  void RunWorker();
  // Closes a served connection, lingering while the client still sends (bounded).
  static void Finish(GateRequest& r);

  const GateOptions options_;
  const GateHandlers handlers_;
  Socket listener_;                // set by Listen; then owned by the gate thread
  int wake_[2] = {-1, -1};         // a pipe whose write end wakes the gate thread for Stop
  std::atomic<bool> stop_{false};  // set once by Stop; the threads only read it
  std::thread gate_;
  std::vector<std::thread> workers_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<GateRequest> queue_;  // guarded by mu_
  bool closing_ = false;           // guarded by mu_
};

}  // namespace dinerva

#endif  // DINERVA_UI_REQUEST_GATE_H_
