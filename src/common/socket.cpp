#include "common/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace dinerva {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

sockaddr_in MakeAddr(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  return a;
}

// poll() for `events` within `timeout`; 1 ready, 0 timeout, -1 error (errno set).
int PollOne(int fd, short events, milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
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
  std::string s(dotted);
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

uint32_t LoopbackAddress(uint8_t last) { return htonl((127u << 24) | last); }

uint32_t PeerAddress(const Socket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return a.sin_addr.s_addr;
}

uint16_t LocalPort(const Socket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

Socket TcpListen(uint32_t ip, uint16_t port, int backlog, int* err, const char** step) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!s.valid()) {
    *err = errno;
    *step = "socket";
    return Socket();
  }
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
  int r = PollOne(listener.fd(), POLLIN, timeout);
  if (r == 0) return IoStatus::kTimeout;
  if (r < 0) {
    *err = errno;
    return IoStatus::kError;
  }
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return IoStatus::kError;
  }
  *out = Socket(fd);
  *peer = a.sin_addr.s_addr;
  return IoStatus::kOk;
}

Socket TcpConnect(uint32_t ip, uint16_t port, milliseconds timeout, int* err) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!s.valid()) {
    *err = errno;
    return Socket();
  }
  sockaddr_in a = MakeAddr(ip, port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  if (errno != EINPROGRESS) {
    *err = errno;
    return Socket();
  }
  int r = PollOne(s.fd(), POLLOUT, timeout);
  if (r == 0) {
    *err = ETIMEDOUT;
    return Socket();
  }
  if (r < 0) {
    *err = errno;
    return Socket();
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len);
  if (so_error != 0) {
    *err = so_error;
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
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(s.fd(), F_SETFL, flags) == 0;
}

bool SetKeepAlive(const Socket& s, int idle_seconds, int interval_seconds, int count) {
  int one = 1;
  return ::setsockopt(s.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0 &&
         ::setsockopt(s.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds) == 0 &&
         ::setsockopt(s.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds,
                      sizeof interval_seconds) == 0 &&
         ::setsockopt(s.fd(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
}

IoStatus SendAll(const Socket& s, std::string_view data, milliseconds timeout,
                 const std::atomic<bool>* stop) {
  const auto deadline = steady_clock::now() + timeout;
  size_t sent = 0;
  while (sent < data.size()) {
    if (stop && stop->load()) return IoStatus::kStopped;
    ssize_t n = ::send(s.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::kError;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return IoStatus::kTimeout;
    // Short slices so that a stop request is seen promptly.
    if (PollOne(s.fd(), POLLOUT, std::min(left, milliseconds(200))) < 0) return IoStatus::kError;
  }
  return IoStatus::kOk;
}

IoStatus RecvSome(const Socket& s, char* buf, size_t max, milliseconds timeout, size_t* got) {
  int r = PollOne(s.fd(), POLLIN, timeout);
  if (r == 0) return IoStatus::kTimeout;
  if (r < 0) return IoStatus::kError;
  for (;;) {
    ssize_t n = ::recv(s.fd(), buf, max, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return IoStatus::kOk;
    }
    if (n == 0) return IoStatus::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus::kTimeout;
    return IoStatus::kError;
  }
}

}  // namespace dinerva
