/*
 * Client side of the exchange with the central server. Velk7Transport keeps at most one idle
 * connection per address in tConnects, a mutex-guarded list sorted by lowercased address. Each
 * ExchangeRequest runs an Exchange, which takes a cached connection or opens a new one (connect
 * plus a magic-word handshake that yields the connection's flags and seed). It sends a
 * length-prefixed, enciphered and possibly LZ-compressed payload, reads the reply into the
 * caller's stream and puts the connection back in the cache. ExchangeWaits bounds every wait by
 * the reply timeout, the exchange deadline and the transport's stop flag.
 */
#include "velk7/transport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/strings.h"
#include "velk7/cache_stream.h"
#include "velk7/lz.h"

namespace dinerva {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Little-endian: 0x01020304 is stored as the bytes 04 03 02 01.
void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// True when both flag words have the single-codec flag set, or both have it clear.
bool SameBit7(uint32_t a, uint32_t b) { return ((a ^ b) & kSingleCodecFlag) == 0; }

// The longest single wait of an exchange: the stop flag and the deadline are looked at
// at least this often.
constexpr std::chrono::milliseconds kSlice{200};

std::string_view AsChars(const void* p, size_t n) {
  return std::string_view(static_cast<const char*>(p), n);
}

// The error text of an errno value in the exchange's numbering.
std::string ErrorText(int errno_value) { return SocketErrorText(SocketErrorNumber(errno_value)); }

// Keeps at most size - 1 characters, as a C buffer of size bytes would: size 4 and "abcdef" give
// "abc"; size 0 gives an empty text.
void SetError(std::string* error, size_t size, std::string_view text) {
  if (error == nullptr) return;
  *error = size == 0 ? std::string() : std::string(text.substr(0, size - 1));
}

}  // namespace

// ---- ExchangeWaits

// The bounds of one exchange's waits: no wait lasts longer than the reply timeout without
// a byte moving, none goes past the exchange's deadline, and none outlasts a stop request
// by more than one slice. Used by one exchange on one thread.
class ExchangeWaits {
 public:
  // How a bounded operation ended.
  enum class End { kOk, kTimeout, kDeadline, kStopped, kClosed, kError };

  // The deadline is fixed here, so the object must be built when the exchange starts; every later
  // wait counts against it.
  explicit ExchangeWaits(const Velk7Transport& t)
      : reply_timeout_(t.options_.reply_timeout_ms),
        exchange_timeout_(t.options_.exchange_timeout_ms),
        deadline_(steady_clock::now() + exchange_timeout_),
        stop_(t.stop_) {}

  std::chrono::milliseconds reply_timeout() const { return reply_timeout_; }

  // Connects `s` to ip:port. kError: *err holds the errno (ETIMEDOUT when the reply
  // timeout ran out).
  End Connect(const Socket& s, uint32_t ip, uint16_t port, int* err) const {
    // Checking first means a stopped or expired exchange never begins a connect.
    if (End e = Check(); e != End::kOk) return e;
    *err = ConnectWithin(s, ip, port, std::min(reply_timeout_, Left()), &stop_);
    if (*err == 0) return End::kOk;
    // A connect cut short by the stop flag or the deadline is reported as that, not by its errno.
    if (End e = Check(); e != End::kOk) return e;
    return End::kError;
  }

  // Sends `bytes` in pieces of at most kRequestPiece bytes, each piece within the reply
  // timeout and the deadline; MSG_MORE keeps them together (also the last one when
  // `more_follows`). kError/kTimeout: *err holds the errno.
  End Send(const Socket& s, std::string_view bytes, bool more_follows, int* err) const {
    *err = 0;
    for (size_t off = 0; off < bytes.size();) {
      if (End e = Check(); e != End::kOk) return e;
      const size_t piece = std::min(kRequestPiece, bytes.size() - off);
      SendOptions o;
      o.stop = &stop_;
      // Every piece but the last is marked as followed by more; the last piece follows the
      // caller's flag.
      o.more_follows = off + piece < bytes.size() || more_follows;
      const IoStatus st =
          SendAll(s, bytes.substr(off, piece), std::min(reply_timeout_, Left()), err, o);
      // A send time-out is reported as the deadline or a stop when either caused it.
      if (st == IoStatus::kTimeout) {
        const End e = Check();
        return e == End::kOk ? End::kTimeout : e;
      }
      if (st == IoStatus::kStopped) return End::kStopped;
      if (st != IoStatus::kOk) return End::kError;
      off += piece;
    }
    return End::kOk;
  }

  // Waits until `s` is readable, at most `limit` (and the bounds above).
  End WaitReadable(const Socket& s, std::chrono::milliseconds limit, int* err) const {
    const auto until = steady_clock::now() + limit;
    for (;;) {
      if (End e = Check(); e != End::kOk) return e;
      const auto left = std::chrono::duration_cast<milliseconds>(until - steady_clock::now());
      if (left.count() <= 0) {
        *err = ETIMEDOUT;
        return End::kTimeout;
      }
      const IoStatus st =
          dinerva::WaitReadable(s, std::min({left, Left(), milliseconds(kSlice)}), err);
      if (st == IoStatus::kOk) return End::kOk;
      if (st == IoStatus::kError) return End::kError;
    }
  }

  // Receives exactly `n` bytes; the reply timeout runs from the last byte received.
  // kClosed: the server ended the stream first (*err 0). kTimeout/kError: *err the errno.
  End Recv(const Socket& s, void* p, size_t n, int* err) const {
    char* out = static_cast<char*>(p);
    size_t got = 0;
    // The quiet timer restarts whenever bytes arrive, so a slow but steady reply never times out
    // here; only the deadline bounds its total length.
    auto quiet_until = steady_clock::now() + reply_timeout_;
    while (got < n) {
      if (End e = Check(); e != End::kOk) return e;
      const auto quiet_left =
          std::chrono::duration_cast<milliseconds>(quiet_until - steady_clock::now());
      if (quiet_left.count() <= 0) {
        *err = ETIMEDOUT;
        return End::kTimeout;
      }
      size_t r = 0;
      const IoStatus st =
          RecvSome(s, out + got, n - got, std::min({quiet_left, Left(), kSlice}), &r, err);
      if (st == IoStatus::kOk) {
        got += r;
        quiet_until = steady_clock::now() + reply_timeout_;
      } else if (st == IoStatus::kClosed) {
        *err = 0;
        return End::kClosed;
      } else if (st == IoStatus::kError) {
        return End::kError;
      }
    }
    return End::kOk;
  }

  // The error text of a failed `step` that ended as `e` with errno `err`.
  std::string Text(std::string_view step, End e, int err) const {
    // The deadline text gives whole seconds: 90000 ms reads "90 s".
    switch (e) {
      case End::kDeadline:
        return std::string(step) + ": the exchange took longer than " +
               std::to_string(exchange_timeout_.count() / 1000) + " s";
      case End::kStopped:
        return std::string(step) + ": the server is shutting down";
      default:
        // Any other ending appends the ". Error=<number> <message>" text of the errno.
        return std::string(step) + ErrorText(err);
    }
  }

 private:
  // kStopped, kDeadline, or kOk while neither.
  End Check() const {
    // The stop flag is checked before the deadline, so a shutdown is reported as such even after
    // the deadline has passed.
    if (stop_.load()) return End::kStopped;
    if (steady_clock::now() >= deadline_) return End::kDeadline;
    return End::kOk;
  }
  // Time left to the deadline (at least 1 ms, so that a wait is never unbounded).
  milliseconds Left() const {
    // Clamped at 1 ms because the deadline can pass between Check and this call, and a zero or
    // negative wait must not reach the socket.
    return std::max(milliseconds(1),
                    std::chrono::duration_cast<milliseconds>(deadline_ - steady_clock::now()));
  }

  const milliseconds reply_timeout_;
  const milliseconds exchange_timeout_;
  const steady_clock::time_point deadline_;
  // Refers to the transport's flag, so the transport must outlive this object.
  const std::atomic<bool>& stop_;
};

// ---- tConnects

std::unique_ptr<tConnectInfo> tConnects::Take(std::string_view address, uint32_t flags,
                                              std::unique_ptr<tConnectInfo>* mismatched) {
  // Keys are lowercased, so addresses match case-insensitively.
  const std::string key = AsciiLower(address);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.address == key; });
  if (it == entries_.end()) return nullptr;
  // The entry leaves the cache either way; during an exchange the cache holds no connection for
  // that address.
  std::unique_ptr<tConnectInfo> info = std::move(it->info);
  entries_.erase(it);
  // A connection whose single-codec flag differs from the one asked for goes to the caller through
  // *mismatched, which must not be null, to be closed; the null return makes the caller open a new
  // one.
  if (!SameBit7(info->Flags, flags)) {
    *mismatched = std::move(info);
    return nullptr;
  }
  return info;
}

std::unique_ptr<tConnectInfo> tConnects::Put(std::string_view address,
                                             std::unique_ptr<tConnectInfo> c) {
  std::string key = AsciiLower(address);
  std::lock_guard<std::mutex> lock(mu_);
  std::unique_ptr<tConnectInfo> old;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.address == key; });
  // An entry already cached for the address is displaced and handed back to the caller to close,
  // so each address keeps at most one connection.
  if (it != entries_.end()) {
    old = std::move(it->info);
    entries_.erase(it);
  }
  // Inserting at the upper bound keeps the entries sorted by address.
  auto pos = std::upper_bound(entries_.begin(), entries_.end(), key,
                              [](const std::string& k, const Entry& e) { return k < e.address; });
  entries_.insert(pos, Entry{std::move(key), std::move(c)});
  return old;
}

int tConnects::ProtocolLevel(std::string_view address) const {
  const std::string key = AsciiLower(address);
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_) {
    // The level bits of the cached connection's negotiated flags; -1 when none is cached.
    if (e.address == key) return static_cast<int>(e.info->Flags & kLevelMask);
  }
  return -1;
}

std::vector<std::unique_ptr<tConnectInfo>> tConnects::TakeAll() {
  // The list is emptied under the lock, so the caller can close the connections without holding
  // it.
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::unique_ptr<tConnectInfo>> all;
  for (Entry& e : entries_) all.push_back(std::move(e.info));
  entries_.clear();
  return all;
}

size_t tConnects::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

// ---- Velk7Transport

TransportOptions TransportOptions::FromSettings(const StartSettings& settings) {
  TransportOptions o;
  // Only 1 s to 24 h (86400 s) is taken: 30 gives 30000 ms, while 0 or 90000 keeps the default.
  if (settings.PosReplyTimeout > 0 && settings.PosReplyTimeout <= 24 * 3600) {
    o.reply_timeout_ms = settings.PosReplyTimeout * 1000;
  }
  if (settings.PosExchangeTimeout > 0 && settings.PosExchangeTimeout <= 24 * 3600) {
    o.exchange_timeout_ms = settings.PosExchangeTimeout * 1000;
  }
  return o;
}

Velk7Transport::Velk7Transport(TransportOptions options) : options_(options) {}

Velk7Transport::~Velk7Transport() { CloseAllConnections(); }

void Velk7Transport::SetTransportKey(std::string_view key) {
  std::lock_guard<std::mutex> lock(key_mu_);
  key_ = std::string(key);
}

std::string Velk7Transport::TransportKey() const {
  std::lock_guard<std::mutex> lock(key_mu_);
  return key_;
}

int Velk7Transport::GetCachedProtocolLevel(std::string_view address) const {
  return connects_.ProtocolLevel(address);
}

void Velk7Transport::CloseAllConnections() {
  // TakeAll runs first, so the graceful closes, which can wait, happen outside the cache lock.
  for (auto& c : connects_.TakeAll()) DropConnection(std::move(c));
}

void Velk7Transport::Stop() {
  // Setting the flag first makes DropConnection close at once, and running exchanges end within a
  // slice.
  stop_ = true;
  CloseAllConnections();
}

void Velk7Transport::DropConnection(std::unique_ptr<tConnectInfo> c) {
  if (!c) return;
  // At shutdown the server's end is not waited for.
  if (stop_.load()) {
    c->Socket.Close();
    return;
  }
  // The stop flag is passed so that a shutdown can cut the graceful close short.
  GracefulClose(c->Socket, std::chrono::milliseconds(options_.close_timeout_ms), &stop_);
}

void Velk7Transport::ReturnConnection(std::string_view address, std::unique_ptr<tConnectInfo> c) {
  // During shutdown a returned connection is closed, not cached.
  if (stop_.load()) {
    c->Socket.Close();
    return;
  }
  // Put returns any connection that another exchange cached for this address meanwhile; that one
  // is closed.
  DropConnection(connects_.Put(address, std::move(c)));
}

std::unique_ptr<tConnectInfo> Velk7Transport::OpenServerConnection(std::string_view address,
                                                                   uint32_t flags,
                                                                   const ExchangeWaits& waits,
                                                                   std::string* error) {
  using End = ExchangeWaits::End;
  std::string step = "Create socket";
  int err = 0;
  // Socket errors read as the current step plus its error text, for example "Create socket.
  // Error=<number> <message>".
  auto fail = [&](int number) {
    *error = step + SocketErrorText(number);
    return nullptr;
  };
  auto failed = [&](End e) {
    *error = waits.Text(step, e, err);
    return nullptr;
  };
  auto info = std::make_unique<tConnectInfo>();
  info->Socket = OpenTcpSocket(&err);
  if (!info->Socket.valid()) return fail(SocketErrorNumber(err));

  step = "Decode address " + std::string(address);
  std::string host(address);
  uint16_t port = kDefaultServerPort;
  // The address is split at its first colon; without one the default port is used. A port outside
  // 0 to 65535 or not a number throws: "srv:99999" gives "'99999' is not a valid integer value".
  if (const size_t colon = address.find(':'); colon != std::string_view::npos) {
    host = std::string(address.substr(0, colon));
    const std::string port_text(address.substr(colon + 1));
    const std::optional<int> p = ParseInt(port_text);
    if (!p || *p < 0 || *p > 65535) {
      throw TransportError("'" + port_text + "' is not a valid integer value");
    }
    port = static_cast<uint16_t>(*p);
  }
  uint32_t ip = 0;
  bool dotted = false;
  int sys_err = 0;
  if (const int rc = ResolveIPv4(host, &ip, &dotted, &sys_err); rc != 0) {
    // A dotted address that fails keeps the "Decode address" step; a name-lookup failure is
    // reported as "GetHostByName".
    if (!dotted) step = "GetHostByName";
    return fail(LookupErrorNumber(rc, sys_err));
  }

  step = "connect " + host;
  if (const End e = waits.Connect(info->Socket, ip, port, &err); e != End::kOk) return failed(e);
  SetNoDelay(info->Socket);

  step = "send handshake";
  uint8_t hello[8];
  size_t hello_len = 4;
  // With no level bits asked for, the hello is the 4-byte legacy magic; otherwise it is the
  // extended magic followed by the requested flags, 8 bytes.
  if ((flags & kLevelMask) == 0) {
    PutLE32(hello, kClientMagicLegacy);
  } else {
    PutLE32(hello, kClientMagicExtended);
    PutLE32(hello + 4, flags);
    hello_len = 8;
  }
  if (const End e = waits.Send(info->Socket, AsChars(hello, hello_len), false, &err);
      e != End::kOk) {
    return failed(e);
  }

  step = "recv handshake timeout";
  // The handshake timeout bounds only the wait for the server's first byte; the read itself then
  // runs under the reply timeout.
  if (const End e = waits.WaitReadable(
          info->Socket, std::chrono::milliseconds(options_.handshake_timeout_ms), &err);
      e != End::kOk) {
    return failed(e);
  }

  step = "recv handshake";
  uint8_t answer[8];
  if (const End e = waits.Recv(info->Socket, answer, 4, &err); e != End::kOk) return failed(e);
  const uint32_t magic = GetLE32(answer);
  // The connection's flags come from the server's answer, not from the request: legacy gets fixed
  // flags and seed 0, extended reads 8 more bytes holding flags and seed.
  if (magic == kServerMagicLegacy) {
    info->Flags = kLegacyConnectionFlags;
    info->Seed = 0;
  } else if (magic == kServerMagicExtended) {
    if (const End e = waits.Recv(info->Socket, answer, 8, &err); e != End::kOk) {
      // A deadline or stop is reported as such; any other failure of the 8 bytes counts as illegal
      // handshake information.
      if (e == End::kDeadline || e == End::kStopped) return failed(e);
      *error = "Illegal handshake information received";
      return nullptr;
    }
    info->Flags = GetLE32(answer);
    info->Seed = GetLE32(answer + 4);
  } else {
    *error = "Illegal handshake received";
    return nullptr;
  }
  return info;
}

// Opens and handshakes a connection only to test the address, then closes it gracefully without
// caching it; an address that throws is reported through the text as well.
bool Velk7Transport::Handshake(std::string_view address, uint32_t flags, std::string* error) {
  std::string text;
  std::unique_ptr<tConnectInfo> c;
  try {
    ExchangeWaits waits(*this);
    c = OpenServerConnection(address, flags, waits, &text);
  } catch (const TransportError& e) {
    text = e.what();
  }
  if (error != nullptr) *error = text;
  if (!c) return false;
  DropConnection(std::move(c));
  return true;
}

// One run of ExchangeRequest: the connection, the step text and the error in one place.
class Exchange {
 public:
  using End = ExchangeWaits::End;

  Exchange(Velk7Transport& t, std::string_view address, std::string key)
      : t_(t), waits_(t), address_(address), key_(std::move(key)) {}

  bool Run(uint32_t flags, uint8_t header_type, std::string_view header_name,
           std::string_view request, uint32_t& request_number, Stream& output, CipherProc encoder,
           CipherProc decoder) {
    std::unique_ptr<tConnectInfo> mismatched;
    // A cached connection with the wrong single-codec flag is closed at once.
    conn_ = t_.connects_.Take(address_, flags, &mismatched);
    t_.DropConnection(std::move(mismatched));
    // A cached connection that has input pending was closed or spoken to by the server
    // while idle; it cannot carry a new exchange.
    if (conn_ && HasPendingInput(conn_->Socket)) conn_.reset();
    // Only a connection taken from the cache earns a retry.
    bool from_cache = conn_ != nullptr;
    if (!conn_ && !Open(flags)) return false;

    tHeapMemStream payload;
    // The loop runs at most twice, because from_cache is false after the first retry; the payload
    // is rebuilt each pass since the new connection's flags and seed decide the header, the
    // compression and the cipher.
    for (;;) {
      CheckCiphers(encoder, decoder);
      BuildPayload(header_type, header_name, request, request_number, encoder, payload);
      step_ = "send request size";
      uint8_t size[4];
      PutLE32(size, static_cast<uint32_t>(payload.Size()));
      int err = 0;
      // The size word is marked as followed by more when there is a body, so the header and the
      // body can leave together.
      const End e = waits_.Send(conn_->Socket, AsChars(size, 4), payload.Size() > 0, &err);
      if (e == End::kOk) break;
      if (!from_cache || e == End::kDeadline || e == End::kStopped) {
        return Fail(waits_.Text(step_, e, err));
      }
      // The cached connection died while idle: once more on a new one, with the payload
      // enciphered again for the new connection's seed.
      const uint32_t now_flags = conn_->Flags;
      conn_.reset();
      from_cache = false;
      if (!Open(now_flags)) return false;
    }

    step_ = "send request body";
    int err = 0;
    if (const End e =
            waits_.Send(conn_->Socket, AsChars(payload.data(), static_cast<size_t>(payload.Size())),
                        false, &err);
        e != End::kOk) {
      return Fail(waits_.Text(step_, e, err));
    }

    // The reply layout follows the connection's negotiated flags.
    const bool extended = (conn_->Flags & kLevelMask) != 0;
    const bool compressed = (conn_->Flags & kCompressionFlag) != 0;
    uint8_t word[4];
    if (extended) {
      step_ = "recv Result Request Number";
      if (!RecvStep(word)) return false;
      // Extended replies start with a request number, which is written back to the caller's
      // request_number.
      request_number = GetLE32(word);
    }
    step_ = "recv Result XML length";
    if (!RecvStep(word)) return false;
    // Read as signed, so a length of 2^31 or more is rejected: 0xFFFFFFFF becomes -1.
    const int32_t length = static_cast<int32_t>(GetLE32(word));
    step_ = "recv Result XML body";
    if (length < 0) {
      return Fail("Illegal reply length " + std::to_string(length) + " received");
    }

    std::unique_ptr<Stream> buffer;
    Stream* destination = &output;
    // Compressed replies are buffered first, in memory below kTempFileThreshold and in a temporary
    // file at or above it, then decompressed into output; uncompressed replies go straight to
    // output.
    if (compressed) {
      if (length >= kTempFileThreshold) {
        buffer = std::make_unique<tTempFileCacheStream>("tmp");
      } else {
        buffer = std::make_unique<tHeapMemStream>();
      }
      destination = buffer.get();
    }

    // The block buffer is never larger than the reply; a zero-length reply allocates nothing and
    // skips the loop.
    std::vector<uint8_t> chunk(std::min<size_t>(kReplyBlock, static_cast<size_t>(length)));
    int64_t remaining = length;
    while (remaining > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(remaining, kReplyBlock));
      if (!RecvBody(chunk.data(), n)) return false;
      // On extended connections with a key, each block is deciphered with the key and seed as it
      // arrives; legacy compressed replies are deciphered whole below, and legacy uncompressed
      // ones are written as received.
      if (extended && !key_.empty())
        decoder(chunk.data(), static_cast<uint32_t>(n), key_, conn_->Seed);
      std::string why;
      try {
        // A short write and a StreamError both end the exchange with "Writing to <class>.
        // <reason>".
        if (destination->Write(chunk.data(), static_cast<int64_t>(n)) != static_cast<int64_t>(n)) {
          why = "The stream did not take all bytes";
        }
      } catch (const StreamError& e) {
        why = e.what();
      }
      if (!why.empty()) {
        return Fail(std::string("Writing to ") + destination->ClassName() + ". " + why);
      }
      remaining -= static_cast<int64_t>(n);
    }

    if (extended) {
      // Extended connections send one acknowledgement byte once the whole body has arrived.
      const uint8_t ack = kAcknowledgement;
      waits_.Send(conn_->Socket, AsChars(&ack, 1), false, &err);
    }

    if (compressed) {
      if (!extended && !key_.empty()) {
        // A memory buffer is deciphered in place; a temporary file is wrapped in tDecodeStream,
        // which takes over the buffer.
        if (auto* mem = dynamic_cast<tHeapMemStream*>(buffer.get())) {
          decoder(mem->data(), static_cast<uint32_t>(mem->Size()), key_, conn_->Seed);
        } else {
          buffer = std::make_unique<tDecodeStream>(std::move(buffer), static_cast<uint32_t>(length),
                                                   key_, conn_->Seed);
        }
      }
      // Rewound because the writes left the position at the end.
      buffer->Seek(0, SeekOrigin::kBegin);
      const int r = LZDecompress(*buffer, output);
      // A refusal by the caller's stream is reported apart from a corrupt reply.
      if (r == kLZWriteRefused) {
        return Fail(std::string("Writing to ") + output.ClassName() +
                    ". The stream did not take all bytes");
      }
      if (r != kLZOk) return Fail("Corrupt compressed reply received");
    }

    // Only a completed exchange caches its connection; every failure path goes through Fail, which
    // discards it.
    t_.ReturnConnection(address_, std::move(conn_));
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool Open(uint32_t flags) {
    conn_ = t_.OpenServerConnection(address_, flags, waits_, &error_);
    return conn_ != nullptr;
  }

  // The single-codec flag must go with identical encoder and decoder procedures; on a mismatch the
  // connection is discarded and TransportError is thrown, which ExchangeRequest's record counts as
  // a raised error.
  void CheckCiphers(CipherProc encoder, CipherProc decoder) {
    const bool single = (conn_->Flags & kSingleCodecFlag) != 0;
    if (single != (encoder == decoder)) {
      conn_.reset();
      throw TransportError(
          "Assertion failed: bit 7 of the connection flags does not match the cipher "
          "procedures");
    }
  }

  // Extended connections get a header: a name-length byte (names cut to 255 bytes), the name, the
  // type byte and, for type 1, the request number. Name "ab" with type 1 gives 1 + 2 + 1 + 4 = 8
  // bytes. Then comes the request, LZ-compressed when the flag asks for it, and the whole payload,
  // header included, is enciphered with the key and the seed.
  void BuildPayload(uint8_t header_type, std::string_view header_name, std::string_view request,
                    uint32_t request_number, CipherProc encoder, tHeapMemStream& payload) {
    payload.SetSize(0);
    if ((conn_->Flags & kLevelMask) != 0) {
      const uint8_t len = static_cast<uint8_t>(std::min<size_t>(header_name.size(), 255));
      payload.Write(&len, 1);
      payload.Write(header_name.data(), len);
      payload.Write(&header_type, 1);
      if (header_type == 1) {
        uint8_t number[4];
        PutLE32(number, request_number);
        payload.Write(number, 4);
      }
    }
    if ((conn_->Flags & kCompressionFlag) != 0) {
      tHeapMemStream source;
      source.WriteAll(request);
      source.Seek(0, SeekOrigin::kBegin);
      LZCompress(source, payload);
    } else {
      payload.WriteAll(request);
    }
    encoder(payload.data(), static_cast<uint32_t>(payload.Size()), key_, conn_->Seed);
  }

  bool RecvStep(uint8_t* word) {
    int err = 0;
    const End e = waits_.Recv(conn_->Socket, word, 4, &err);
    if (e == End::kOk) return true;
    return Fail(waits_.Text(step_, e, err));
  }

  // A 30000 ms reply timeout reads "no data for 30 seconds"; a close by the server leaves err 0
  // and names that instead of a socket error.
  bool RecvBody(uint8_t* p, size_t n) {
    int err = 0;
    const End e = waits_.Recv(conn_->Socket, p, n, &err);
    switch (e) {
      case End::kOk:
        return true;
      case End::kDeadline:
      case End::kStopped:
        return Fail(waits_.Text(step_, e, err));
      case End::kTimeout:
        return Fail("Timed out receiving reply: no data for " +
                    std::to_string(waits_.reply_timeout().count() / 1000) + " seconds");
      default:
        return Fail("Disconnected receiving reply: " +
                    (err == 0 ? std::string("Connection closed by the server")
                              : SocketErrorMessage(SocketErrorNumber(err))));
    }
  }

  // Records the text and discards the connection so that it is not cached.
  bool Fail(std::string text) {
    error_ = std::move(text);
    conn_.reset();
    return false;
  }

  Velk7Transport& t_;
  const ExchangeWaits waits_;  // from the start of the exchange
  std::string address_;
  // The key is copied at the start, so SetTransportKey during an exchange does not change it.
  const std::string key_;
  std::unique_ptr<tConnectInfo> conn_;
  std::string step_;
  std::string error_;
};

std::string PosFailureText(std::string_view address, std::string_view error) {
  std::string where(address);
  if (where.find(':') == std::string::npos) where += ":" + std::to_string(kDefaultServerPort);
  return where + " (VELKSERV/ServAddr): " + std::string(error);
}

bool Velk7Transport::ExchangeRequest(uint32_t flags, uint8_t header_type, std::string_view address,
                                     std::string_view header_name, std::string_view request,
                                     uint32_t& request_number, Stream& output, std::string* error,
                                     size_t error_size, CipherProc encoder, CipherProc decoder) {
  // The caller's text is cleared at the start, so it stays empty after a success.
  if (error) error->clear();
  const auto started = std::chrono::steady_clock::now();
  // Counts the exchange however it ends, a raised error included.
  struct Record {
    const TransportOptions& options;
    const std::atomic<bool>& stop;
    std::string_view address;
    std::chrono::steady_clock::time_point started;
    bool ok = false;
    std::string error = "exchange raised an error";
    // The destructor runs on every exit, an exception from Run included, so metrics and health see
    // each exchange once.
    ~Record() {
      if (options.metrics)
        options.metrics->RecordPosExchange(ok, std::chrono::steady_clock::now() - started, error);
      // An exchange cut short by shutdown says nothing about the POS.
      if (stop.load()) return;
      if (options.health) {
        options.health->Report("pos", ok, ok ? std::string() : PosFailureText(address, error));
      }
      // The exchange's text names an error by its number only: a line that says where and
      // what, for people.
      if (!ok && options.log && error.find("Error=") != std::string::npos) {
        // The number runs from "Error=" to the next space or the end: "connect h. Error=10061
        // Connection refused" gives 10061, whose message is logged; "Error=0" logs nothing.
        const size_t at = error.find("Error=") + 6;
        const std::optional<int> n = ParseInt(error.substr(at, error.find(' ', at) - at));
        if (n && *n != 0) {
          options.log->WriteLog("PosExchange: " + PosFailureText(address, SocketErrorMessage(*n)));
        }
      }
    }
  } record{options_, stop_, address, started};
  // The key is read once, under its lock, for the whole exchange.
  Exchange exchange(*this, address, TransportKey());
  if (exchange.Run(flags, header_type, header_name, request, request_number, output, encoder,
                   decoder)) {
    record.ok = true;
    return true;
  }
  // The record receives the full text; the caller's copy is cut to error_size - 1 characters.
  record.error = exchange.error();
  SetError(error, error_size, exchange.error());
  return false;
}

}  // namespace dinerva
