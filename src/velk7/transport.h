// The client side of the central server's XML interface over TCP: one exchange sends one
// request document and receives one reply document over a connection that stays open in
// a cache between exchanges.
//
// Handshake (little-endian 32-bit fields): the client sends 0x3F85A8D2 when it proposes
// protocol level 0, else 0x3F85B8D2 and the proposed flags. The server answers 0x437003AC
// (legacy: flags become 0xC0, seed 0) or 0x437203AC, the connection flags and the seed.
// Flags: bits 0-5 protocol level (only zero or not matters), bit 6 compression (LZW),
// bit 7 one cipher procedure for both directions.
//
// Request frame: payload length (4), payload = encoder over [level > 0: header name as a
// length byte and up to 255 bytes, header type byte, request number (4) when the type is
// 1] + body (LZW-compressed when bit 6). Sent in pieces of at most 2048 bytes.
// Reply frame: [level > 0: request number (4)], reply length (4, signed), payload: at level
// > 0 each 64 KiB block enciphered on its own, at level 0 enciphered as one whole (when
// compressed); at level > 0 the client then sends the acknowledgement byte 0x4F.
//
// Every wait of an exchange is bounded twice: by the reply timeout on its own (no byte for
// that long fails the exchange), and by the exchange's overall deadline, so that a server
// that trickles its reply a byte at a time cannot hold an exchange for ever. Stop() cuts
// every exchange short: waits run in slices of at most 200 ms that watch the stop flag.
//
// Threads: ExchangeRequest and the other members may run on any thread at the same time;
// each exchange takes its connection out of the cache and works on it alone. The cache lock
// guards only the cache's table and is never held during network input or output.
#ifndef DINERVA_VELK7_TRANSPORT_H_
#define DINERVA_VELK7_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket.h"
#include "core/dependency_health.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "velk7/crypt.h"
#include "velk7/socket_errors.h"
#include "velk7/stream.h"

namespace dinerva {

class ExchangeWaits;

constexpr uint32_t kDefaultFlags = 0xC2;
constexpr uint32_t kLevelMask = 0x3F;
constexpr uint32_t kCompressionFlag = 0x40;
constexpr uint32_t kSingleCodecFlag = 0x80;
constexpr uint32_t kLegacyConnectionFlags = 0xC0;
constexpr uint32_t kClientMagicLegacy = 0x3F85A8D2;
constexpr uint32_t kClientMagicExtended = 0x3F85B8D2;
constexpr uint32_t kServerMagicLegacy = 0x437003AC;
constexpr uint32_t kServerMagicExtended = 0x437203AC;
constexpr uint16_t kDefaultServerPort = 2233;
constexpr uint8_t kAcknowledgement = 0x4F;
constexpr size_t kRequestPiece = 2048;
constexpr size_t kReplyBlock = 65536;
constexpr int64_t kTempFileThreshold = 1000000;

// What an exchange raises instead of returning false: the assertion that bit 7 of the
// connection flags matches the cipher procedures, and a port that is not a number.
// (A failure of the output stream while the reply is decompressed into it propagates as
// the stream's own StreamError.)
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One open, idle connection.
struct tConnectInfo {
  dinerva::Socket Socket;
  uint32_t Flags = 0;
  uint32_t Seed = 0;
};

// The cache of idle connections, keyed by the address text (compared without case),
// duplicates allowed; an entry is present only while its connection is idle. Thread-safe.
class tConnects {
 public:
  // Takes the first connection for `address` out of the cache. When its bit 7 differs
  // from `flags`, it is handed back in *mismatched instead (for the caller to close).
  std::unique_ptr<tConnectInfo> Take(std::string_view address, uint32_t flags,
                                     std::unique_ptr<tConnectInfo>* mismatched);
  // Adds a connection; returns the one it replaces for the same address, if any.
  std::unique_ptr<tConnectInfo> Put(std::string_view address, std::unique_ptr<tConnectInfo> c);
  // -1 without a connection for the address, else the level of the first one.
  int ProtocolLevel(std::string_view address) const;
  std::vector<std::unique_ptr<tConnectInfo>> TakeAll();
  size_t size() const;

 private:
  struct Entry {
    std::string address;
    std::unique_ptr<tConnectInfo> info;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_, sorted by lower-cased address
};

struct TransportOptions {
  // Bound of every receive and send of an exchange (PosReplyTimeout), and of connecting.
  int reply_timeout_ms = 120000;
  // Bound of a whole exchange, from its start to the last byte of the reply, connecting
  // and the handshake included (PosExchangeTimeout).
  int exchange_timeout_ms = 600000;
  // The wait for the server's handshake answer.
  int handshake_timeout_ms = 10000;
  // Each wait for the server's end when a connection is closed gracefully.
  int close_timeout_ms = 2000;
  // Where every exchange is counted with its outcome and latency; may be null. Must outlive
  // the transport.
  Metrics* metrics = nullptr;
  // Where each exchange reports the health of the POS ("pos"), and where a failure whose
  // text gives only an error number gets a readable second line; may be null. Must
  // outlive the transport.
  DependencyHealth* health = nullptr;
  Log* log = nullptr;

  // The options of the server: PosReplyTimeout and PosExchangeTimeout (section Service,
  // seconds; a value below 1 or above a day keeps the default of 120 and 600).
  static TransportOptions FromSettings(const StartSettings& settings);
};

// "<host>:<port> (VELKSERV/ServAddr): <error>" for a failed exchange with `address`
// ("host" or "host:port"; the default port when none).
std::string PosFailureText(std::string_view address, std::string_view error);

class Velk7Transport {
 public:
  explicit Velk7Transport(TransportOptions options = {});
  // Closes every cached connection.
  ~Velk7Transport();
  Velk7Transport(const Velk7Transport&) = delete;
  Velk7Transport& operator=(const Velk7Transport&) = delete;

  // The key handed to the cipher procedures (empty: no ciphering).
  void SetTransportKey(std::string_view key);
  std::string TransportKey() const;

  // One exchange with the server at `address` (host or host:port, port 2233 by default).
  // On success the reply document is in `output` and `request_number` holds the number the
  // server sent back (unchanged when none came). On failure returns false with the error
  // text in *error, cut to error_size - 1 bytes (nullptr or size 0: no text); the output
  // may hold part of the reply and the connection is closed, never cached. *error is
  // emptied on entry. Throws TransportError (see above) or StreamError from the output.
  bool ExchangeRequest(uint32_t flags, uint8_t header_type, std::string_view address,
                       std::string_view header_name, std::string_view request,
                       uint32_t& request_number, Stream& output, std::string* error,
                       size_t error_size, CipherProc encoder, CipherProc decoder);

  // Connects to `address` as ExchangeRequest would, runs the handshake proposing `flags`
  // and closes the connection at once, sending no request: whether the server is there and
  // speaks this protocol, for a settings check. Every wait is bounded as in an exchange.
  // false with the error text in *error (the step, host and the system's error text).
  bool Handshake(std::string_view address, uint32_t flags, std::string* error);

  // -1 when no connection to `address` is cached, else its protocol level.
  int GetCachedProtocolLevel(std::string_view address) const;
  size_t CachedConnectionCount() const { return connects_.size(); }
  // Closes every cached connection: gracefully, or at once after Stop().
  void CloseAllConnections();

  // For shutdown: every exchange running now or started later fails within about 200 ms
  // ("... the server is shutting down"), and every cached connection is closed at once,
  // without waiting for the server's end. Irreversible.
  void Stop();
  bool stopped() const { return stop_.load(); }

  const TransportOptions& options() const { return options_; }

 private:
  friend class Exchange;
  friend class ExchangeWaits;
  // Connects to `address` and runs the handshake proposing `flags`, every wait bounded by
  // `waits`. On failure returns nullptr with the error text in *error.
  std::unique_ptr<tConnectInfo> OpenServerConnection(std::string_view address, uint32_t flags,
                                                     const ExchangeWaits& waits,
                                                     std::string* error);
  void ReturnConnection(std::string_view address, std::unique_ptr<tConnectInfo> c);
  void DropConnection(std::unique_ptr<tConnectInfo> c);

  // Constant after construction.
  const TransportOptions options_;

  // Set once by Stop(); read by every wait of every exchange. An atomic is enough: it is
  // one flag and nothing else is published through it.
  std::atomic<bool> stop_{false};

  mutable std::mutex key_mu_;
  std::string key_;  // guarded by key_mu_
  tConnects connects_;
};

}  // namespace dinerva

#endif  // DINERVA_VELK7_TRANSPORT_H_
