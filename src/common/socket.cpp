/*
 * Thin wrappers over POSIX IPv4 sockets in which every wait goes through PollFor, which restarts
 * after signals with the time left, or through PollUnlessStopped, which cuts a wait into 200 ms
 * slices so a stop flag is seen. Reads and writes pass MSG_DONTWAIT once poll has reported the
 * socket ready, so those calls do not block even on a socket in blocking mode. Socket owns the
 * descriptor and closes it; Release hands it over without closing. Addresses stay in network byte
 * order from parsing through sockaddr; only ports go through htons and ntohs.
 */
#include "common/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace dinerva {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

sockaddr_in MakeAddr(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // `ip` is already in network byte order, so it is stored as is; only the port needs converting.
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  return a;
}

// poll() for `events` within `timeout`, restarting after signals with the time left. kOk
// when ready, else kTimeout (*err ETIMEDOUT) or kError (*err the errno); err is optional.
IoStatus PollFor(int fd, short events, milliseconds timeout, int* err) {
  // The deadline is fixed once, so restarts after EINTR never lengthen the total wait.
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    pollfd p{fd, events, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    // A negative time left is clamped to 0; poll treats a negative timeout as waiting forever.
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    // poll also counts POLLERR and POLLHUP as ready, so kOk means there is something to look at,
    // not necessarily data; the caller's next call reports the error or the end.
    if (rc > 0) return IoStatus::kOk;
    if (rc == 0) {
      if (err) *err = ETIMEDOUT;
      return IoStatus::kTimeout;
    }
    if (errno == EINTR) continue;
    if (err) *err = errno;
    return IoStatus::kError;
  }
}

// PollFor in slices of at most 200 ms, ending with kStopped (*err ECANCELED) once `stop`
// (optional) is set.
IoStatus PollUnlessStopped(int fd, short events, milliseconds timeout, int* err,
                           const std::atomic<bool>* stop) {
  // Without a stop flag the wait is one plain PollFor.
  if (stop == nullptr) return PollFor(fd, events, timeout, err);
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    if (stop->load()) {
      if (err) *err = ECANCELED;
      return IoStatus::kStopped;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    const IoStatus st =
        PollFor(fd, events, std::clamp(left, milliseconds(0), milliseconds(200)), err);
    // Returns on readiness or error, or when the slice just waited was the last one. For example,
    // with a 500 ms timeout it waits 200, 200, then about 100 ms and returns kTimeout.
    if (st != IoStatus::kTimeout || left <= milliseconds(200)) return st;
  }
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    // Release leaves `other` holding -1, so only this object will close the descriptor.
    fd_ = other.Release();
  }
  return *this;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Socket::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string DottedAddress(uint32_t ip) {
  // The bytes are read in memory order, which for a network-order value is a, b, c, d on any host.
  const auto* b = reinterpret_cast<const unsigned char*>(&ip);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

uint32_t AddressAsLittleEndian(uint32_t ip) {
  const auto* b = reinterpret_cast<const unsigned char*>(&ip);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

std::optional<uint32_t> ParseAddress(std::string_view dotted) {
  in_addr a{};
  // inet_pton needs a NUL-terminated string, which a string_view need not be.
  std::string s(dotted);
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

uint32_t LoopbackAddress(uint8_t last) { return htonl((127u << 24) | last); }

uint32_t PeerAddress(const Socket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // A failure gives 0, which cannot be told apart from the address 0.0.0.0.
  if (::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return a.sin_addr.s_addr;
}

uint16_t LocalPort(const Socket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int ResolveIPv4(const std::string& host, uint32_t* ip, bool* was_dotted, int* sys_err) {
  in_addr a{};
  // A dotted address skips name lookup altogether.
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
    if (was_dotted) *was_dotted = true;
    *ip = a.s_addr;
    return 0;
  }
  if (was_dotted) *was_dotted = false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Restricting hints to AF_INET means each result holds a sockaddr_in, so the first one's address
  // can be read directly. SOCK_STREAM keeps one entry per address instead of one per socket type.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    if (sys_err) *sys_err = errno;
    if (res) ::freeaddrinfo(res);
    // A zero return with no result still becomes a nonzero code, so callers can test for 0 alone.
    return rc != 0 ? rc : EAI_NONAME;
  }
  *ip = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  return 0;
}

Socket TcpListen(uint32_t ip, uint16_t port, int backlog, int* err, const char** step) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!s.valid()) {
    *err = errno;
    *step = "socket";
    return Socket();
  }
  // SO_REUSEADDR lets a restarted server bind the port while old connections still linger; its
  // result is not checked.
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = MakeAddr(ip, port);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *err = errno;
    *step = "bind";
    return Socket();
  }
  if (::listen(s.fd(), backlog) != 0) {
    *err = errno;
    *step = "listen";
    return Socket();
  }
  return s;
}

IoStatus TcpAccept(const Socket& listener, milliseconds timeout, Socket* out, uint32_t* peer,
                   int* err) {
  // Polling first bounds the wait; the listener itself may be in blocking mode.
  if (IoStatus st = PollFor(listener.fd(), POLLIN, timeout, err); st != IoStatus::kOk) return st;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Only SOCK_CLOEXEC is passed, so the accepted socket is in blocking mode; the peer address
  // comes from accept's own output.
  int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return IoStatus::kError;
  }
  *out = Socket(fd);
  if (peer) *peer = a.sin_addr.s_addr;
  return IoStatus::kOk;
}

Socket OpenTcpSocket(int* err) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!s.valid()) *err = errno;
  return s;
}

int ConnectWithin(const Socket& s, uint32_t ip, uint16_t port, milliseconds timeout,
                  const std::atomic<bool>* stop) {
  // A stop already set ends the call before any system call.
  if (stop && stop->load()) return ECANCELED;
  if (!SetNonBlocking(s, true)) return errno;
  sockaddr_in a = MakeAddr(ip, port);
  // A non-blocking connect may still finish at once.
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  int err = 0;
  // POLLOUT marks the end of the connect attempt, whether it succeeded or failed.
  if (PollUnlessStopped(s.fd(), POLLOUT, timeout, &err, stop) != IoStatus::kOk) return err;
  // The outcome is read from SO_ERROR: 0 on success, otherwise the errno the connect ended with.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len);
  return so_error;
}

Socket TcpConnect(uint32_t ip, uint16_t port, milliseconds timeout, int* err,
                  const std::atomic<bool>* stop) {
  Socket s = OpenTcpSocket(err);
  if (!s.valid()) return s;
  // On failure the half-made socket is closed by its destructor when this scope ends.
  if (int e = ConnectWithin(s, ip, port, timeout, stop); e != 0) {
    *err = e;
    return Socket();
  }
  return s;
}

Socket UdpBind(uint32_t ip, uint16_t port, int* err) {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!s.valid()) {
    *err = errno;
    return Socket();
  }
  sockaddr_in a = MakeAddr(ip, port);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *err = errno;
    return Socket();
  }
  return s;
}

bool SetNonBlocking(const Socket& s, bool on) {
  int flags = ::fcntl(s.fd(), F_GETFL, 0);
  if (flags < 0) return false;
  // Only O_NONBLOCK changes; the other status flags are written back as read.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(s.fd(), F_SETFL, flags) == 0;
}

bool SetKeepAlive(const Socket& s, int idle_seconds, int interval_seconds, int count) {
  int one = 1;
  // The && chain stops at the first failed option; the options set before it stay set.
  return ::setsockopt(s.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0 &&
         ::setsockopt(s.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds) == 0 &&
         ::setsockopt(s.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds,
                      sizeof interval_seconds) == 0 &&
         ::setsockopt(s.fd(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
}

bool SetNoDelay(const Socket& s) {
  const int one = 1;
  return ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

IoStatus WaitReadable(const Socket& s, milliseconds timeout, int* err) {
  return PollFor(s.fd(), POLLIN, timeout, err);
}

bool HasPendingInput(const Socket& s) {
  pollfd p{s.fd(), POLLIN, 0};
  // Any nonzero poll result counts, including -1, so the caller's next read finds out what is
  // pending.
  return ::poll(&p, 1, 0) != 0;
}

int64_t UnacknowledgedBytes(const Socket& s) {
  int queued = 0;
  // TIOCOUTQ on a TCP socket is Linux's SIOCOUTQ: bytes not yet acknowledged by the peer.
  if (::ioctl(s.fd(), TIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

IoStatus SendAll(const Socket& s, std::string_view data, milliseconds timeout, int* err,
                 const SendOptions& options) {
  int ignored = 0;
  // A null err is pointed at a local, so the body can write *err without checks.
  if (!err) err = &ignored;
  *err = 0;
  const auto deadline = steady_clock::now() + timeout;
  // With timeout_without_progress each wait also gets its own window, which progress can renew.
  const bool per_wait = options.timeout_per_wait || options.timeout_without_progress;
  size_t sent = 0;
  while (sent < data.size()) {
    // A stop is checked before every send, not only during waits.
    if (options.stop && options.stop->load()) return IoStatus::kStopped;
    size_t len = data.size() - sent;
    if (options.piece > 0) len = std::min(len, options.piece);
    // For example, 10000 bytes with a piece of 4096 go out as 4096 and 4096 flagged MSG_MORE, then
    // 1808 flagged only when more_follows is set (assuming each send takes a whole piece).
    const int more = (sent + len < data.size() || options.more_follows) ? MSG_MORE : 0;
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT makes
    // a full socket return EAGAIN, so the wait below stays bounded.
    const ssize_t n = ::send(s.fd(), data.data() + sent, len, MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // With at least one byte offered, a zero-byte send is reported as a reset.
    if (n == 0) {
      *err = ECONNRESET;
      return IoStatus::kError;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = errno;
      return IoStatus::kError;
    }
    // Wait until the socket takes more, in short slices when a stop request must be seen
    // or the peer's progress watched.
    auto wait_end = per_wait ? steady_clock::now() + timeout : deadline;
    // The count of unacknowledged bytes when the wait starts is the baseline that a fall is
    // measured against.
    int64_t queued = options.timeout_without_progress ? UnacknowledgedBytes(s) : -1;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(wait_end - steady_clock::now());
      if (left.count() <= 0) {
        *err = ETIMEDOUT;
        return IoStatus::kTimeout;
      }
      if (options.stop) {
        if (options.stop->load()) return IoStatus::kStopped;
        // With a stop flag the wait is cut into slices of at most 200 ms, so a stop is seen within
        // one slice.
        left = std::min(left, milliseconds(200));
      }
      // Short slices let the acknowledged count be sampled while the socket stays full.
      if (options.timeout_without_progress) left = std::min(left, milliseconds(200));
      const IoStatus st = PollFor(s.fd(), POLLOUT, left, err);
      if (st == IoStatus::kOk) break;
      if (st == IoStatus::kError) return st;
      if (options.timeout_without_progress) {
        const int64_t now_queued = UnacknowledgedBytes(s);
        // Only a fall counts as progress; a -1 reading on either side never renews the window.
        if (now_queued >= 0 && queued >= 0 && now_queued < queued) {
          wait_end = steady_clock::now() + timeout;
        }
        queued = now_queued;
      }
    }
    *err = 0;
  }
  return IoStatus::kOk;
}

IoStatus RecvSome(const Socket& s, char* buf, size_t max, milliseconds timeout, size_t* got,
                  int* err) {
  // Polling first bounds the wait; the recv below then takes what is there without waiting.
  if (IoStatus st = PollFor(s.fd(), POLLIN, timeout, err); st != IoStatus::kOk) return st;
  for (;;) {
    ssize_t n = ::recv(s.fd(), buf, max, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return IoStatus::kOk;
    }
    if (n == 0) return IoStatus::kClosed;
    if (errno == EINTR) continue;
    // Readiness that yields no data ends as kTimeout, with *err left untouched.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus::kTimeout;
    if (err) *err = errno;
    return IoStatus::kError;
  }
}

IoStatus RecvExact(const Socket& s, void* buffer, size_t n, milliseconds timeout, int* err,
                   size_t* received) {
  char* p = static_cast<char*>(buffer);
  size_t got = 0;
  IoStatus status = IoStatus::kOk;
  while (got < n) {
    // Each poll gets the full timeout, so the whole call can take longer than `timeout` while data
    // keeps trickling in.
    status = PollFor(s.fd(), POLLIN, timeout, err);
    if (status != IoStatus::kOk) break;
    const ssize_t r = ::recv(s.fd(), p + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      if (err) *err = 0;
      status = IoStatus::kClosed;
      break;
    }
    // EAGAIN after readiness goes back to poll rather than failing.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (err) *err = errno;
    status = IoStatus::kError;
    break;
  }
  // *received is set on every outcome, including the partial ones.
  if (received) *received = got;
  return status;
}

void GracefulClose(Socket& s, milliseconds timeout, const std::atomic<bool>* stop) {
  if (!s.valid()) return;
  ::shutdown(s.fd(), SHUT_WR);
  // SHUT_WR sends the end of stream, yet the peer can still send. Reading until the peer closes
  // avoids the reset that closing with unread data would send.
  char buf[4096];
  size_t drained = 0;
  // The 64 KiB cap ends the drain for a peer that keeps sending instead of closing.
  while (drained < 65536) {
    if (PollUnlessStopped(s.fd(), POLLIN, timeout, nullptr, stop) != IoStatus::kOk) break;
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, MSG_DONTWAIT);
    // Zero is the peer's close; a negative result is an error. Either way nothing more is read.
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  s.Close();
}

}  // namespace dinerva
