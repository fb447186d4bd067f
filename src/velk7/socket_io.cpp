/*
 * Blocking-style TCP helpers built on non-blocking system calls. Every wait goes through PollFor,
 * which turns a timeout into a deadline and restarts after signals, and failures come back as the
 * exchange's error numbers rather than errno. A client resolves with ResolveIPv4, creates a socket
 * with CreateTcpSocket and connects with ConnectTcp. It then moves data with SendAll and RecvExact
 * and ends with GracefulClose. A server uses ListenTcp, LocalPort and AcceptTimeout, and TcpSocket
 * holds one descriptor, closing it in Close and on move assignment.
 */
#include "velk7/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace dinerva {

// Closes the descriptor already held before taking the other's, and leaves the source at -1 so
// that only one object holds the descriptor. Self-assignment keeps it open.
TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void TcpSocket::Close() {
  // -1 marks no descriptor, so a second Close does nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// 0 stays 0 and unmapped values pass through unchanged, so the result is either an exchange number
// or the original errno.
int SocketErrorNumber(int e) {
  switch (e) {
    case 0:
      return 0;
    case EINTR:
      return 10004;
    case EBADF:
      return 10009;
    case EACCES:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
      return 10024;
    case EAGAIN:
      return 10035;
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case ENOTSOCK:
      return 10038;
    case EDESTADDRREQ:
      return 10039;
    case EMSGSIZE:
      return 10040;
    case EPROTOTYPE:
      return 10041;
    case ENOPROTOOPT:
      return 10042;
    case EPROTONOSUPPORT:
      return 10043;
    case ESOCKTNOSUPPORT:
      return 10044;
    case EOPNOTSUPP:
      return 10045;
    case EPFNOSUPPORT:
      return 10046;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ENETRESET:
      return 10052;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
      return 10054;
    // SendAll sends with MSG_NOSIGNAL, so a closed peer shows up as EPIPE and is reported here as
    // 10054.
    case EPIPE:
      return 10054;
    case ENOBUFS:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case ESHUTDOWN:
      return 10058;
    case ETOOMANYREFS:
      return 10059;
    case ETIMEDOUT:
      return 10060;
    case ECONNREFUSED:
      return 10061;
    case ELOOP:
      return 10062;
    case ENAMETOOLONG:
      return 10063;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    case ENOTEMPTY:
      return 10066;
    case EUSERS:
      return 10068;
    case EDQUOT:
      return 10069;
    case ESTALE:
      return 10070;
    case EREMOTE:
      return 10071;
    default:
      return e;
  }
}

// Table text first; otherwise strerror, with line breaks turned into spaces and cut to 255
// characters.
std::string SocketErrorMessage(int n) {
  struct Entry {
    int number;
    const char* text;
  };
  static const Entry kTable[] = {
      {10004, "Interrupted system call"},
      {10009, "Bad file number"},
      {10013, "Permission denied"},
      {10014, "Bad address"},
      {10022, "Invalid argument"},
      {10024, "Too many open files"},
      {10035, "Operation would block"},
      {10036, "Operation now in progress"},
      {10037, "Operation already in progress"},
      {10038, "Socket operation on nonsocket"},
      {10039, "Destination address required"},
      {10040, "Message too long"},
      {10041, "Protocol wrong type for socket"},
      {10042, "Protocol not available"},
      {10043, "Protocol not supported"},
      {10044, "Socket not supported"},
      {10045, "Operation not supported on socket"},
      {10046, "Protocol family not supported"},
      {10047, "Address family not supported"},
      {10048, "Address already in use"},
      {10049, "Can't assign requested address"},
      {10050, "Network is down"},
      {10051, "Network is unreachable"},
      {10052, "Network dropped connection on reset"},
      {10053, "Software caused connection abort"},
      {10054, "Connection reset by peer"},
      {10055, "No buffer space available"},
      {10056, "Socket is already connected"},
      {10057, "Socket is not connected"},
      {10058, "Can't send after socket shutdown"},
      {10059, "Too many references:can't splice"},
      {10060, "Connection timed out"},
      {10061, "Connection refused"},
      {10062, "Too many levels of symbolic links"},
      {10063, "File name is too long"},
      {10064, "Host is down"},
      {10065, "No route to host"},
      {10066, "Directory is not empty"},
      {10067, "Too many processes"},
      {10068, "Too many users"},
      {10069, "Disk quota exceeded"},
      {10070, "Stale NFS file handle"},
      {10071, "Too many levels of remote in path"},
      {10091, "Network subsystem is unusable"},
      {10092, "Winsock DLL cannot support this application"},
      {10093, "Winsock not initialized"},
      {11001, "Host not found"},
      {11002, "Non authoritative - host not found"},
      {11003, "Non recoverable error"},
      {11004, "Valid name, no data record of requested type"},
  };
  for (const Entry& e : kTable) {
    if (e.number == n) return e.text;
  }
  std::string text = std::strerror(n);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (text.size() > 255) text.resize(255);
  return text;
}

std::string SocketErrorText(int n) {
  if (n == 0) return ". Error=0";
  return ". Error=" + std::to_string(n) + " " + SocketErrorMessage(n);
}

// Dotted IPv4 text is used as it is, without a look-up, and *was_dotted tells the caller which
// path ran. Otherwise getaddrinfo is asked for IPv4 stream addresses and the first result is
// copied into *out. Returns 0 or an error number.
int ResolveIPv4(const std::string& host, bool* was_dotted, in_addr* out) {
  if (::inet_pton(AF_INET, host.c_str(), out) == 1) {
    if (was_dotted) *was_dotted = true;
    return 0;
  }
  if (was_dotted) *was_dotted = false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // A zero rc with no result also counts as failure; the switch then reaches its default case and
  // returns 11001.
  if (rc != 0 || res == nullptr) {
    if (res) ::freeaddrinfo(res);
    switch (rc) {
      case EAI_AGAIN:
        return 11002;
      case EAI_FAIL:
        return 11003;
      case EAI_NODATA:
        return 11004;
      case EAI_ADDRFAMILY:
        return 11004;
      case EAI_SYSTEM:
        return SocketErrorNumber(errno);
      default:
        return kHostNotFound;
    }
  }
  *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return 0;
}

int CreateTcpSocket(TcpSocket* out) {
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs started by exec.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketErrorNumber(errno);
  *out = TcpSocket(fd);
  return 0;
}

namespace {

// poll() for `events` within timeout_ms, restarting after signals with the time left.
IoStatus PollFor(int fd, short events, int timeout_ms, int* err) {
  using Clock = std::chrono::steady_clock;
  // The deadline is computed once, so a restart after a signal waits only for the time left. With
  // a 1000 ms timeout and a signal at 300 ms, the next poll waits about 700 ms; time already past
  // clamps to 0, a final non-blocking check.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{fd, events, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    // Any returned event counts as kOk, including error and hang-up flags that poll sets on its
    // own; the system call that follows reports the actual error.
    if (rc > 0) return IoStatus::kOk;
    if (rc == 0) {
      if (err) *err = kSocketTimedOut;
      return IoStatus::kTimeout;
    }
    if (errno == EINTR) continue;
    if (err) *err = SocketErrorNumber(errno);
    return IoStatus::kError;
  }
}

}  // namespace

// Makes the socket non-blocking so that connect can be bounded by timeout_ms, then restores the
// original flags whatever the outcome. Returns 0 or an error number.
int ConnectTcp(TcpSocket& s, in_addr host, uint16_t port, int timeout_ms) {
  const int fd = s.fd();
  const int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr = host;
  int result = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS is the normal start of a non-blocking connect; any other errno is an immediate
    // failure.
    if (errno != EINPROGRESS) {
      result = SocketErrorNumber(errno);
    } else {
      int err = 0;
      // On a timeout or poll error, result takes the number PollFor wrote to err.
      if (PollFor(fd, POLLOUT, timeout_ms, &err) != IoStatus::kOk) {
        result = err;
      } else {
        int so = 0;
        socklen_t len = sizeof so;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
        result = SocketErrorNumber(so);
      }
    }
  }
  ::fcntl(fd, F_SETFL, fl);
  // TCP_NODELAY is set only on a connected socket.
  if (result == 0) SetNoDelay(s);
  return result;
}

// Disables Nagle's algorithm so small writes go out at once; in SendAll, MSG_MORE decides when
// pieces are held together.
void SetNoDelay(const TcpSocket& s) {
  const int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

IoStatus WaitReadable(const TcpSocket& s, int timeout_ms, int* err) {
  return PollFor(s.fd(), POLLIN, timeout_ms, err);
}

// A zero-time poll that never waits: it is true when data is readable, or when poll reports end of
// stream or an error.
bool HasPendingInput(const TcpSocket& s) {
  pollfd p{s.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Loops until exactly n bytes have arrived. Each wait gets the full timeout_ms again, so the total
// time can exceed it. *received counts bytes even on failure: with n = 8, if the peer sends 5 and
// closes, the result is kClosed, *received is 5 and *err is 0.
IoStatus RecvExact(const TcpSocket& s, void* buffer, size_t n, int timeout_ms, int* err,
                   size_t* received) {
  char* p = static_cast<char*>(buffer);
  size_t got = 0;
  IoStatus status = IoStatus::kOk;
  while (got < n) {
    status = PollFor(s.fd(), POLLIN, timeout_ms, err);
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
    // EAGAIN after a readiness report is a spurious wakeup, so the loop polls again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (err) *err = SocketErrorNumber(errno);
    status = IoStatus::kError;
    break;
  }
  if (received) *received = got;
  return status;
}

// Sends in chunks of at most `piece` bytes and waits for writability before each chunk.
// more_follows keeps MSG_MORE on the last chunk too, for when the caller will send more of the
// same frame.
IoStatus SendAll(const TcpSocket& s, const void* data, size_t n, int timeout_ms, int* err,
                 size_t piece, bool more_follows) {
  const char* p = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < n) {
    if (IoStatus st = PollFor(s.fd(), POLLOUT, timeout_ms, err); st != IoStatus::kOk) return st;
    const size_t len = std::min(piece, n - sent);
    // MSG_MORE keeps small pieces together until the last one, so that the peer's delayed
    // acknowledgement never holds back the rest of a frame.
    const int more = (sent + len < n || more_follows) ? MSG_MORE : 0;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    const ssize_t r = ::send(s.fd(), p + sent, len, MSG_DONTWAIT | MSG_NOSIGNAL | more);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // send returning 0 for a non-zero length is taken as a reset.
    if (err) *err = r == 0 ? kSocketReset : SocketErrorNumber(errno);
    return IoStatus::kError;
  }
  return IoStatus::kOk;
}

// Half-closes the write side so the peer sees end of stream. It then drains up to 65536 bytes, one
// at a time, until the peer closes, errs or stays silent for timeout_ms, and only then closes the
// descriptor.
void GracefulClose(TcpSocket& s, int timeout_ms) {
  if (!s.valid()) return;
  ::shutdown(s.fd(), SHUT_WR);
  char c;
  for (int i = 0; i < 65536; ++i) {
    int err = 0;
    if (PollFor(s.fd(), POLLIN, timeout_ms, &err) != IoStatus::kOk) break;
    if (::recv(s.fd(), &c, 1, MSG_DONTWAIT) != 1) break;
  }
  s.Close();
}

// Resolves host the same way as a client. SO_REUSEADDR lets the port be bound again while old
// connections linger, and a port of 0 makes the system pick a free one, which LocalPort reads
// back.
int ListenTcp(const std::string& host, uint16_t port, TcpSocket* out) {
  in_addr addr{};
  if (int rc = ResolveIPv4(host, nullptr, &addr); rc != 0) return rc;
  TcpSocket s;
  if (int rc = CreateTcpSocket(&s); rc != 0) return rc;
  const int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = addr;
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(s.fd(), 64) != 0) {
    return SocketErrorNumber(errno);
  }
  *out = std::move(s);
  return 0;
}

uint16_t LocalPort(const TcpSocket& s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // 0 doubles as the failure value.
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// An invalid TcpSocket means a timeout, a poll error or an accept failure; the caller cannot tell
// which.
TcpSocket AcceptTimeout(const TcpSocket& listener, int timeout_ms) {
  int err = 0;
  if (PollFor(listener.fd(), POLLIN, timeout_ms, &err) != IoStatus::kOk) return TcpSocket();
  TcpSocket s(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (s.valid()) SetNoDelay(s);
  return s;
}

}  // namespace dinerva
