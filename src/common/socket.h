// The one thin layer over POSIX sockets: an owning socket handle and the bounded operations
// the server's TCP and UDP peers need (look up, listen, accept, connect, wait, send all,
// receive some or exactly, close gracefully). IPv4 addresses are carried as 32-bit values
// in network byte order, as the socket layer delivers them.
//
// Every wait here is bounded by a timeout and, where a stop flag is given, ends early once
// it is set. Functions report failure through their result and an errno value (ETIMEDOUT
// when the time ran out); none throws. Socket handles are not shared between threads.
#ifndef DINERVA_COMMON_SOCKET_H_
#define DINERVA_COMMON_SOCKET_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dinerva {

// An owned socket descriptor, closed by the destructor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();
  int Release();

 private:
  int fd_ = -1;
};

// "a.b.c.d" of an address in network byte order.
std::string DottedAddress(uint32_t ip);
// The address's four bytes (in network order) read as a little-endian unsigned number:
// 192.168.1.10 gives 167880896.
uint32_t AddressAsLittleEndian(uint32_t ip);
// A dotted IPv4 address, or nullopt.
std::optional<uint32_t> ParseAddress(std::string_view dotted);
constexpr uint32_t kAnyAddress = 0;
uint32_t LoopbackAddress(uint8_t last);  // 127.0.0.<last>

// How a bounded socket operation ended.
enum class IoStatus { kOk, kTimeout, kClosed, kStopped, kError };

// The address of the far end of a connected socket (0 when unknown).
uint32_t PeerAddress(const Socket& s);
// The local port a socket is bound to (0 when unknown).
uint16_t LocalPort(const Socket& s);

// Resolves a dotted IPv4 address or a host name (its first IPv4 address) into *ip;
// *was_dotted (optional) tells which it was. Returns 0, or getaddrinfo's error code with,
// for EAI_SYSTEM, the errno in *sys_err.
int ResolveIPv4(const std::string& host, uint32_t* ip, bool* was_dotted, int* sys_err);

// A TCP socket listening on ip:port (port 0 picks a free one), SO_REUSEADDR set.
// On failure an invalid socket; *err is the errno and *step names the failed call
// ("socket", "bind" or "listen").
Socket TcpListen(uint32_t ip, uint16_t port, int backlog, int* err, const char** step);

// Waits up to `timeout` for a connection. kOk: *out holds it (blocking mode) and *peer
// (optional) its address. kTimeout: nothing arrived. kError: *err holds the errno.
IoStatus TcpAccept(const Socket& listener, std::chrono::milliseconds timeout, Socket* out,
                   uint32_t* peer, int* err);

// A new, unconnected TCP socket, or an invalid one with *err.
Socket OpenTcpSocket(int* err);
// Connects `s` (from OpenTcpSocket) to ip:port within `timeout`, leaving it in non-blocking
// mode. 0, or the errno: ETIMEDOUT when the time ran out, ECANCELED when `stop` (optional;
// watched in slices of at most 200 ms) became set first, ECONNREFUSED etc. otherwise.
int ConnectWithin(const Socket& s, uint32_t ip, uint16_t port, std::chrono::milliseconds timeout,
                  const std::atomic<bool>* stop = nullptr);
// OpenTcpSocket and ConnectWithin in one: a connected socket in non-blocking mode, or an
// invalid one with *err.
Socket TcpConnect(uint32_t ip, uint16_t port, std::chrono::milliseconds timeout, int* err,
                  const std::atomic<bool>* stop = nullptr);

// A UDP socket bound to ip:port, or invalid with *err.
Socket UdpBind(uint32_t ip, uint16_t port, int* err);

bool SetNonBlocking(const Socket& s, bool on);
// TCP keep-alive: first probe after `idle_seconds`, then every `interval_seconds`, the
// connection failing after `count` unanswered probes.
bool SetKeepAlive(const Socket& s, int idle_seconds, int interval_seconds, int count);
// Turns off the delay of small segments (TCP_NODELAY): for a strict request and reply,
// waiting for more data to send only adds the peer's delayed acknowledgement (about 40 ms)
// to every exchange. Whole frames are kept together with SendOptions::piece and
// more_follows instead.
bool SetNoDelay(const Socket& s);

// Waits up to `timeout` until `s` is readable (data, end or error): kOk, kTimeout or kError
// (*err, optional, set to ETIMEDOUT or the errno).
IoStatus WaitReadable(const Socket& s, std::chrono::milliseconds timeout, int* err = nullptr);
// True when data, an end or an error is already pending (no wait).
bool HasPendingInput(const Socket& s);

// How SendAll goes about a send.
struct SendOptions {
  // Ends the send with kStopped once set; waits are cut into slices of at most 200 ms so
  // that it is seen promptly.
  const std::atomic<bool>* stop = nullptr;
  // The timeout bounds each wait for the socket to take more instead of the whole send.
  bool timeout_per_wait = false;
  // The bytes go out in pieces of at most this many (0: as many as the socket takes), every
  // piece but the last flagged MSG_MORE so that the kernel keeps them together.
  size_t piece = 0;
  // The caller sends the rest of the message next: the last piece is flagged MSG_MORE too.
  bool more_follows = false;
  // The timeout bounds a period without progress: it starts again whenever the socket
  // takes more bytes or the peer acknowledges some of those already queued (the count of
  // UnacknowledgedBytes falls), so a slow peer that keeps reading is never cut off while
  // one that stops reading is.
  bool timeout_without_progress = false;
};

// Sends every byte of `data`, waiting for the socket to accept more as needed, for at most
// `timeout` (in all, or per wait; see SendOptions). kTimeout, kStopped when the stop flag
// became set first, kError; *err (optional) is then ETIMEDOUT, 0 or the errno.
IoStatus SendAll(const Socket& s, std::string_view data, std::chrono::milliseconds timeout,
                 int* err, const SendOptions& options);
inline IoStatus SendAll(const Socket& s, std::string_view data, std::chrono::milliseconds timeout,
                        const std::atomic<bool>* stop = nullptr) {
  SendOptions options;
  options.stop = stop;
  return SendAll(s, data, timeout, nullptr, options);
}

// Bytes handed to the socket that the peer has not acknowledged yet (the unsent count of
// TIOCOUTQ/SIOCOUTQ): 0 once the peer's side has taken the last byte. -1 when the system cannot
// tell.
int64_t UnacknowledgedBytes(const Socket& s);

// Waits up to `timeout` for data and receives at most `max` bytes into `buf`. kOk: *got
// bytes (at least one). kClosed: the peer closed. kTimeout: nothing arrived in time.
// kError: *err (optional) holds the errno.
IoStatus RecvSome(const Socket& s, char* buf, size_t max, std::chrono::milliseconds timeout,
                  size_t* got, int* err = nullptr);

// Receives exactly `n` bytes, each wait for more at most `timeout`. kClosed when the peer
// ended the stream first (*err 0), kTimeout (*err ETIMEDOUT) or kError (*err the errno);
// *received (optional) tells how far it got.
IoStatus RecvExact(const Socket& s, void* buffer, size_t n, std::chrono::milliseconds timeout,
                   int* err = nullptr, size_t* received = nullptr);

// Shuts down the sending side, reads and discards what the peer still sends until it
// closes (at most `timeout` per wait and 64 KiB in all), and closes the socket. Once `stop`
// (optional; watched in slices of at most 200 ms) is set, it closes at once.
void GracefulClose(Socket& s, std::chrono::milliseconds timeout,
                   const std::atomic<bool>* stop = nullptr);

}  // namespace dinerva

#endif  // DINERVA_COMMON_SOCKET_H_
