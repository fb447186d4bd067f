#include "ui/request_gate.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/strings.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kBacklog = 64;
constexpr int kAcceptBatch = 64;
constexpr milliseconds kGateSlice{250};
// How long, and for how many bytes, a close lingers for a client that is still sending.
constexpr milliseconds kLinger{1000};
constexpr size_t kLingerBytes = 1 << 20;

// A short answer of the gate itself, sent without waiting (a new connection's send buffer
// has room for it) and followed by the close.
void SendEarlyAnswer(const Socket& s, std::string_view status, std::string_view body) {
  std::string a = "HTTP/1.1 ";
  a += status;
  a += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  a += std::to_string(body.size());
  a +=
      "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n";
  a += body;
  [[maybe_unused]] const ssize_t n =
      ::send(s.fd(), a.data(), a.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A declared Content-Length, or nullopt when absent or not a plain number.
std::optional<size_t> ContentLength(std::string_view head) {
  const auto v = RequestHeaderValue(head, "content-length");
  if (!v || v->empty() || v->size() > 18) return std::nullopt;
  size_t n = 0;
  for (const char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

}  // namespace

size_t RequestHeadEnd(std::string_view bytes) {
  for (size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::optional<std::string_view> RequestHeaderValue(std::string_view head, std::string_view name) {
  size_t line = head.find('\n');  // the request line is not a field
  while (line != std::string_view::npos && line + 1 < head.size()) {
    const size_t start = line + 1;
    const size_t end = std::min(head.find('\n', start), head.size());
    const std::string_view field = head.substr(start, end - start);
    const size_t colon = field.find(':');
    if (colon != std::string_view::npos && AsciiLower(field.substr(0, colon)) == AsciiLower(name)) {
      std::string_view v = field.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) {
        v.remove_suffix(1);
      }
      return v;
    }
    line = end == head.size() ? std::string_view::npos : end;
  }
  return std::nullopt;
}

RequestGate::RequestGate(GateOptions options, GateHandlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)) {}

RequestGate::~RequestGate() {
  Stop();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool RequestGate::Listen(const std::string& address, int port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *error = ::gai_strerror(rc);
    return false;
  }
  *error = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!s.valid()) {
      *error = std::strerror(errno);
      continue;
    }
    // SO_REUSEADDR only lets a restarted server bind past connections still in TIME_WAIT;
    // without SO_REUSEPORT a port another socket listens on cannot be bound.
    const int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.fd(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(s.fd(), kBacklog) != 0) {
      *error = std::strerror(errno);
      continue;
    }
    listener_ = std::move(s);
    break;
  }
  ::freeaddrinfo(found);
  if (!listener_.valid()) return false;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::strerror(errno);
    listener_.Close();
    return false;
  }
  error->clear();
  return true;
}

void RequestGate::Start() {
  for (size_t i = 0; i < std::max<size_t>(1, options_.workers); ++i) {
    workers_.emplace_back([this] { RunWorker(); });
  }
  gate_ = std::thread([this] { RunGate(); });
}

void RequestGate::Stop() {
  if (stop_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
  }
  if (gate_.joinable()) gate_.join();
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  queue_.clear();  // no thread is left to touch it
  listener_.Close();
}

RequestGate::Arrival RequestGate::Classify(const std::string& received) const {
  const size_t head_end = RequestHeadEnd(received);
  if (head_end == std::string::npos) {
    return received.size() >= options_.max_head ? Arrival::kTooLarge : Arrival::kIncomplete;
  }
  if (head_end > options_.max_head) return Arrival::kTooLarge;
  const std::string_view head(received.data(), head_end);
  if (RequestHeaderValue(head, "transfer-encoding")) return Arrival::kWhole;
  if (handlers_.wants_body && !handlers_.wants_body(head)) return Arrival::kWhole;
  const std::optional<size_t> length = ContentLength(head);
  if (!length || *length > options_.max_body) return Arrival::kWhole;
  return received.size() - head_end >= *length ? Arrival::kWhole : Arrival::kIncomplete;
}

void RequestGate::RunGate() {
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listener_.fd(), POLLIN, 0});
    auto now = steady_clock::now();
    milliseconds wait = kGateSlice;
    for (const Pending& p : pending) {
      fds.push_back({p.socket.fd(), POLLIN, 0});
      wait = std::clamp(std::chrono::ceil<milliseconds>(p.deadline - now), milliseconds(0), wait);
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(milliseconds(50));
      continue;
    }
    if (stop_.load()) break;
    now = steady_clock::now();
    std::vector<Pending> kept;
    kept.reserve(pending.size());
    for (size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      if (ready > 0 && fds[i + 2].revents != 0) {
        char buf[8192];
        const size_t cap = options_.max_head + options_.max_body;
        const size_t room = std::min(sizeof buf, cap - std::min(cap, p.received.size()));
        const ssize_t n = room == 0 ? 0 : ::recv(p.socket.fd(), buf, room, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          kept.push_back(std::move(p));
          continue;
        }
        if (n <= 0) continue;  // the client left (or failed): closed here
        p.received.append(buf, static_cast<size_t>(n));
        switch (Classify(p.received)) {
          case Arrival::kTooLarge:
            SendEarlyAnswer(p.socket, "431 Request Header Fields Too Large",
                            "request head too large\n");
            continue;
          case Arrival::kWhole:
            HandOn(std::move(p));
            continue;
          case Arrival::kIncomplete:
            break;
        }
      }
      if (now >= p.deadline) {
        if (!p.received.empty()) {
          SendEarlyAnswer(p.socket, "408 Request Timeout", "the request came too slowly\n");
        }
        continue;
      }
      kept.push_back(std::move(p));
    }
    pending = std::move(kept);
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) AcceptWaiting(pending);
    ExpireQueued(now);
  }
}

void RequestGate::ExpireQueued(steady_clock::time_point now) {
  std::vector<GateRequest> expired;
  {
    std::lock_guard lock(mu_);
    while (!queue_.empty() && now - queue_.front().queued >= options_.queue_wait) {
      expired.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  // Answered outside the lock (the sends never wait).
  for (const GateRequest& r : expired) {
    SendEarlyAnswer(r.socket, "503 Service Unavailable", "busy\n");
  }
}

void RequestGate::AcceptWaiting(std::vector<Pending>& pending) {
  for (int i = 0; i < kAcceptBatch && !stop_.load(); ++i) {
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors, say: the connection stays in the backlog and the socket stays
      // readable, so the next try comes after a pause instead of at once.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        std::this_thread::sleep_for(milliseconds(50));
      }
      return;
    }
    Socket s(fd);
    const int one = 1;
    // An answer goes out in two writes (head, body); without this the second waits for
    // the client's delayed acknowledgement, some 40 ms.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (pending.size() >= std::max<size_t>(1, options_.max_pending)) {
      // The connection that has waited longest is the likeliest to be trickling: it
      // leaves, so that a client sending its request at once always gets a place.
      auto oldest = std::min_element(
          pending.begin(), pending.end(),
          [](const Pending& a, const Pending& b) { return a.deadline < b.deadline; });
      SendEarlyAnswer(oldest->socket, "408 Request Timeout", "the request came too slowly\n");
      pending.erase(oldest);
    }
    pending.push_back({std::move(s), {}, steady_clock::now() + options_.request_time});
  }
}

void RequestGate::HandOn(Pending p) {
  GateRequest r{std::move(p.socket), std::move(p.received), p.deadline, steady_clock::now()};
  const size_t head_end = RequestHeadEnd(r.received);
  if (handlers_.answer_at_once &&
      handlers_.answer_at_once(std::string_view(r.received).substr(0, head_end))) {
    handlers_.serve(r);
    return;  // closed without lingering: the gate thread never waits on a client
  }
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < options_.max_waiting) {
      queue_.push_back(std::move(r));
      cv_.notify_one();
      return;
    }
  }
  SendEarlyAnswer(r.socket, "503 Service Unavailable", "busy\n");
}

void RequestGate::RunWorker() {
  for (;;) {
    GateRequest r;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      r = std::move(queue_.front());
      queue_.pop_front();
    }
    if (steady_clock::now() - r.queued > options_.queue_wait) {
      SendEarlyAnswer(r.socket, "503 Service Unavailable", "busy\n");
      continue;
    }
    handlers_.serve(r);
    Finish(r);
  }
}

void RequestGate::Finish(GateRequest& r) {
  if (!r.socket.valid()) return;
  if (!HasPendingInput(r.socket)) return;  // the destructor closes it
  // The client is still sending (a body that was refused unread): closing now would
  // reset the connection and could destroy the answer before the client reads it.
  ::shutdown(r.socket.fd(), SHUT_WR);
  const auto until = std::min(r.deadline, steady_clock::now() + kLinger);
  size_t drained = 0;
  char buf[8192];
  while (drained < kLingerBytes) {
    const auto left = std::chrono::ceil<milliseconds>(until - steady_clock::now());
    if (left <= milliseconds(0)) break;
    pollfd p{r.socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(r.socket.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) break;
    if (n > 0) drained += static_cast<size_t>(n);
  }
}

}  // namespace dinerva
