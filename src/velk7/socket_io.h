// The thin layer over POSIX TCP sockets that the central-server exchange and its simulator
// use: an owning socket handle, bounded waits, exact receives, whole sends, and error
// numbers in the numbering of the exchange's error texts (10061 "Connection refused",
// 10054 "Connection reset by peer", 10060 "Connection timed out", 11001 "Host not
// found", ...); a system error without such a number keeps its errno value.
//
// Every wait here takes a timeout in milliseconds; none blocks without end. Sockets are
// used by one thread at a time.
#ifndef DINERVA_VELK7_SOCKET_IO_H_
#define DINERVA_VELK7_SOCKET_IO_H_

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dinerva {

constexpr int kSocketTimedOut = 10060;
constexpr int kSocketReset = 10054;
constexpr int kHostNotFound = 11001;

// An owned socket descriptor, closed on destruction.
class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}
  ~TcpSocket() { Close(); }
  TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

// The exchange's number for an errno value (see above).
int SocketErrorNumber(int errno_value);
// The message for a number: the table of the exchange's texts, else the system's text
// (at most 255 characters, line breaks removed).
std::string SocketErrorMessage(int number);
// ". Error=0" for 0, else ". Error=" + number + " " + message.
std::string SocketErrorText(int number);

enum class IoStatus { kOk, kClosed, kTimeout, kError };

// Resolves a dotted IPv4 address or a host name (its first IPv4 address). Returns 0 or an
// error number (11001 and up for lookup failures).
int ResolveIPv4(const std::string& host, bool* was_dotted, in_addr* out);

// Creates a TCP socket; 0 or an error number.
int CreateTcpSocket(TcpSocket* out);
// Turns off the delay of small segments: an exchange is a strict request and reply, where
// waiting for more data to send only adds the peer's delayed acknowledgement (about 40
// ms) to every exchange on a kept connection. Frames are still sent whole (MSG_MORE).
void SetNoDelay(const TcpSocket& s);
// Connects within `timeout_ms` (the socket then has SetNoDelay); 0 or an error number
// (10060 on time-out).
int ConnectTcp(TcpSocket& s, in_addr host, uint16_t port, int timeout_ms);

// Waits until `s` is readable (data, end or error); kOk, kTimeout or kError (*err set).
IoStatus WaitReadable(const TcpSocket& s, int timeout_ms, int* err);
// True when data, an end or an error is already pending (no wait).
bool HasPendingInput(const TcpSocket& s);

// Receives exactly `n` bytes, each wait at most `timeout_ms`. kClosed when the peer ended
// the stream first (*received tells how far it got), kTimeout, or kError with *err.
IoStatus RecvExact(const TcpSocket& s, void* buffer, size_t n, int timeout_ms, int* err,
                   size_t* received = nullptr);
// Sends all `n` bytes in pieces of at most `piece` bytes, each wait at most `timeout_ms`.
// `more_follows`: the caller sends the rest of the frame next, so the bytes may wait for it.
IoStatus SendAll(const TcpSocket& s, const void* data, size_t n, int timeout_ms, int* err,
                 size_t piece = 65536, bool more_follows = false);

// Shuts down the sending side, reads and discards what the peer still sends until it
// closes (at most `timeout_ms` per wait and 64 KiB in all), and closes the socket.
void GracefulClose(TcpSocket& s, int timeout_ms);

// A listening socket on `host`:`port` (port 0 picks a free one); 0 or an error number.
int ListenTcp(const std::string& host, uint16_t port, TcpSocket* out);
// The local port of a bound socket.
uint16_t LocalPort(const TcpSocket& s);
// Accepts one connection within `timeout_ms` (with SetNoDelay); an invalid socket on
// time-out or error.
TcpSocket AcceptTimeout(const TcpSocket& listener, int timeout_ms);

}  // namespace dinerva

#endif  // DINERVA_VELK7_SOCKET_IO_H_
