// A thin layer over POSIX sockets: an owning socket handle and the few bounded operations
// the server's TCP and UDP peers need (listen, accept, connect, send all, receive some).
// IPv4 addresses are carried as 32-bit values in network byte order, as the socket layer
// delivers them.
//
// Every wait here is bounded by a timeout and, where a StopFlag is given, ends early once
// it is set. Functions report failure through their result and an errno value; none
// throws. Socket handles are not shared between threads.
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

// A TCP socket listening on ip:port (port 0 picks a free one), SO_REUSEADDR set.
// On failure an invalid socket; *err is the errno and *step names the failed call
// ("socket", "bind" or "listen").
Socket TcpListen(uint32_t ip, uint16_t port, int backlog, int* err, const char** step);

// Waits up to `timeout` for a connection. kOk: *out holds it (blocking mode) and *peer its
// address. kTimeout: nothing arrived. kError: *err holds the errno.
IoStatus TcpAccept(const Socket& listener, std::chrono::milliseconds timeout, Socket* out,
                   uint32_t* peer, int* err);

// Connects to ip:port within `timeout`. Returns a connected socket in non-blocking mode, or
// an invalid one with *err: ETIMEDOUT when the time ran out, ECONNREFUSED etc. otherwise.
Socket TcpConnect(uint32_t ip, uint16_t port, std::chrono::milliseconds timeout, int* err);

// A UDP socket bound to ip:port, or invalid with *err.
Socket UdpBind(uint32_t ip, uint16_t port, int* err);

bool SetNonBlocking(const Socket& s, bool on);
// TCP keep-alive: first probe after `idle_seconds`, then every `interval_seconds`, the
// connection failing after `count` unanswered probes.
bool SetKeepAlive(const Socket& s, int idle_seconds, int interval_seconds, int count);

// Sends every byte of `data`, waiting for the socket to accept more as needed, for at most
// `timeout` in all. kStopped when `stop` became set first.
IoStatus SendAll(const Socket& s, std::string_view data, std::chrono::milliseconds timeout,
                 const std::atomic<bool>* stop = nullptr);

// Waits up to `timeout` for data and receives at most `max` bytes into `buf`. kOk: *got
// bytes (at least one). kClosed: the peer closed. kTimeout: nothing arrived in time.
IoStatus RecvSome(const Socket& s, char* buf, size_t max, std::chrono::milliseconds timeout,
                  size_t* got);

}  // namespace dinerva

#endif  // DINERVA_COMMON_SOCKET_H_
