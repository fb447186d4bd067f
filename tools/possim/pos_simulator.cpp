/*
 * Plays the server side of the exchange's wire protocol on a listening socket: an accept thread
 * hands each connection to its own thread, which runs the handshake and then loops reading a
 * length-prefixed, enciphered and optionally compressed request, decoding it, recording it and
 * writing back the answer. Answers come from the per-command reply table when the CMD matches, and
 * from the handler otherwise. Test code changes the script (handshake mode, answered flags, queued
 * faults, trickle pause, canned replies) while connections run: everything behind mu_ is read
 * under the lock, and the trickle pause and counters are atomics. Stop() must run before the
 * members go away, which the destructor ensures.
 */
#include "possim/pos_simulator.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "velk7/crypt.h"
#include "velk7/lz.h"
#include "velk7/socket_errors.h"
#include "velk7/stream.h"
#include "velk7/transport.h"
#include "velk7/xml_request.h"

namespace dinerva {

namespace {

// Every blocking step (accept, each receive, each trickle sleep) waits at most this long before
// looking at stop_ again, which bounds how long Stop() waits for a thread.
constexpr int kSliceMs = 100;

// Sends a whole frame in pieces of 64 KiB, each wait for the client at most `timeout_ms`.
IoStatus SendFrame(const Socket& s, std::string_view frame, int timeout_ms) {
  // Each wait for the socket gets the full timeout again, so a client that keeps taking bytes
  // slowly is never cut off by one overall deadline.
  SendOptions options;
  options.timeout_per_wait = true;
  options.piece = 65536;
  return SendAll(s, frame, std::chrono::milliseconds(timeout_ms), nullptr, options);
}

// A listening socket on host:port (port 0 picks a free one); 0 or an error number of the
// exchange's numbering.
int Listen(const std::string& host, uint16_t port, Socket* out) {
  // Resolution and listen failures are both turned into one error number, which Start() turns into
  // text with SocketErrorText.
  uint32_t ip = 0;
  int sys_err = 0;
  if (const int rc = ResolveIPv4(host, &ip, nullptr, &sys_err); rc != 0) {
    return LookupErrorNumber(rc, sys_err);
  }
  int err = 0;
  const char* step = nullptr;
  *out = TcpListen(ip, port, 64, &err, &step);
  // The backlog is 64 pending connections; `step` is filled in by TcpListen but not used here.
  return out->valid() ? 0 : SocketErrorNumber(err);
}

// Appends the low byte first: 0x01020304 becomes the bytes 04 03 02 01.
void PutLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Lets the in-place cipher routines work on a std::string's own buffer.
uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// TakeFault uses this split so that a handshake fault is taken only during a handshake and a reply
// fault only while replying.
bool IsHandshakeFault(SimFault f) {
  return f == SimFault::kWrongMagic || f == SimFault::kShortHandshakeInfo ||
         f == SimFault::kSilentHandshake;
}

}  // namespace

PosSimulator::PosSimulator(SimOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

PosSimulator::~PosSimulator() { Stop(); }

bool PosSimulator::Start(std::string* error) {
  const int rc = Listen(options_.host, options_.port, &listener_);
  if (rc != 0) {
    if (error) {
      *error =
          "listen " + options_.host + ":" + std::to_string(options_.port) + SocketErrorText(rc);
    }
    return false;
  }
  // With options_.port 0 the kernel picks the port, so the real one is read back from the bound
  // socket before address() or port() can report it.
  port_ = LocalPort(listener_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void PosSimulator::Stop() {
  // The accept thread sees the flag within one slice and exits; only after it has been joined can
  // no new Conn be added to conns_.
  stop_ = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<Conn> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The list is taken out under the lock and joined outside it, because connection threads lock
    // mu_ themselves (to record requests or take faults) and would otherwise block forever.
    conns.swap(conns_);
  }
  for (Conn& c : conns) {
    if (c.thread.joinable()) c.thread.join();
  }
  listener_.Close();
}

std::string PosSimulator::address() const { return options_.host + ":" + std::to_string(port_); }

void PosSimulator::SetHandshake(SimHandshake h) {
  std::lock_guard<std::mutex> lock(mu_);
  handshake_ = h;
}

void PosSimulator::SetAnsweredFlags(std::optional<uint32_t> flags) {
  std::lock_guard<std::mutex> lock(mu_);
  answered_flags_ = flags;
}

void PosSimulator::InjectFault(SimFault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(fault);
}

void PosSimulator::SetTrickle(std::chrono::milliseconds pause) {
  // Negative pauses become 0, which means whole replies.
  trickle_ms_ = std::max<int64_t>(0, pause.count());
}

void PosSimulator::SetCommandReply(const std::string& command, const std::string& reply) {
  std::lock_guard<std::mutex> lock(mu_);
  command_replies_[command] = reply;
}

void PosSimulator::SetCommandError(const std::string& command, const std::string& status,
                                   std::optional<std::string> error_text,
                                   std::optional<int> error_number) {
  // Status and ErrorText are XML-escaped; the number is written as a decimal.
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7QueryResult Status=\"" +
                    XmlEscape(status) + "\"";
  if (error_text) xml += " ErrorText=\"" + XmlEscape(*error_text) + "\"";
  if (error_number) xml += " Velk7ErrorN=\"" + std::to_string(*error_number) + "\"";
  xml += "/>";
  SetCommandReply(command, xml);
}

void PosSimulator::ClearCommandReplies() {
  std::lock_guard<std::mutex> lock(mu_);
  command_replies_.clear();
}

std::vector<SimRequest> PosSimulator::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void PosSimulator::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// Example: `<Velk7CMD CMD="SaveOrder">` finds ` CMD="` inside the first tag, starts six characters
// later and returns "SaveOrder"; a CMD attribute found only after that tag's '>' yields "".
std::string PosSimulator::CommandOf(const std::string& request) {
  const size_t cmd = request.find("<Velk7CMD");
  if (cmd == std::string::npos) return "";
  const size_t attr = request.find(" CMD=\"", cmd);
  const size_t end_tag = request.find('>', cmd);
  if (attr == std::string::npos || attr > end_tag) return "";
  const size_t start = attr + 6;
  const size_t end = request.find('"', start);
  return end == std::string::npos ? "" : request.substr(start, end - start);
}

std::optional<SimFault> PosSimulator::TakeFault(bool handshake) {
  std::lock_guard<std::mutex> lock(mu_);
  // Faults are strictly first in, first out: a reply fault at the front blocks any handshake fault
  // behind it until a reply takes it, and the other way round.
  if (faults_.empty() || IsHandshakeFault(faults_.front()) != handshake) return std::nullopt;
  SimFault f = faults_.front();
  faults_.pop_front();
  return f;
}

std::string PosSimulator::Answer(const std::string& request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The canned reply is looked up under the lock, but the handler is called after the lock is
    // released, so a handler may call InjectFault or other locking members without deadlocking on
    // the non-recursive mu_.
    auto it = command_replies_.find(CommandOf(request));
    if (it != command_replies_.end()) return it->second;
  }
  return handler_(request);
}

// Called by the accept thread after every slice, so finished connection threads are joined and
// their Conn entries freed while the simulator keeps running.
void PosSimulator::ReapFinished() {
  std::list<Conn> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        auto next = std::next(it);
        // splice moves the node without copying it, so the Conn whose address the connection
        // lambda still holds stays valid until the join.
        finished.splice(finished.end(), conns_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  // `done` is set as the lambda's last statement, so this join waits at most for that thread to
  // return.
  for (Conn& c : finished) c.thread.join();
}

void PosSimulator::AcceptLoop() {
  while (!stop_) {
    Socket s;
    int err = 0;
    const IoStatus st =
        TcpAccept(listener_, std::chrono::milliseconds(kSliceMs), &s, nullptr, &err);
    // Reaping runs on every slice, including slices that accepted nothing.
    ReapFinished();
    if (st != IoStatus::kOk) continue;
    SetNoDelay(s);
    // Counted on accept, before any handshake, so connections() can exceed handshakes() when a
    // client connects and sends nothing.
    ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    // A std::list keeps every element's address stable when others are added or removed, which the
    // thread lambda depends on through its reference `c`.
    conns_.emplace_back();
    Conn& c = conns_.back();
    c.thread = std::thread([this, &c, sock = std::move(s)]() mutable {
      Serve(std::move(sock));
      c.done = true;
    });
  }
}

// The silence budget io_timeout_ms is counted only while no bytes arrive: any slice that brings
// bytes resets it, so the default 30000 ms allows 300 empty slices in a row.
bool PosSimulator::Recv(Socket& s, void* p, size_t n) {
  uint8_t* out = static_cast<uint8_t*>(p);
  size_t got = 0;
  int waited = 0;
  while (got < n) {
    if (stop_) return false;
    size_t r = 0;
    int err = 0;
    const IoStatus st =
        RecvExact(s, out + got, n - got, std::chrono::milliseconds(kSliceMs), &err, &r);
    got += r;
    if (st == IoStatus::kOk) break;
    // End of stream or a socket error ends the read at once; only a time-out of one slice is
    // retried.
    if (st != IoStatus::kTimeout) return false;
    if (r > 0) waited = 0;
    waited += kSliceMs;
    if (waited >= options_.io_timeout_ms) return false;
  }
  return true;
}

bool PosSimulator::SendReply(const Socket& s, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The pause is read again in every slice: once trickling ends, the rest of a reply in
    // the middle goes out whole at once.
    if (i > 0) {
      // Before every byte but the first the pause is slept in pieces of at most one slice: a pause
      // of 250 ms sleeps 100, 100 and 50 ms, checking stop_ before each piece.
      for (int64_t slept = 0; slept < trickle_ms_.load(); slept += kSliceMs) {
        if (stop_) return false;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min<int64_t>(kSliceMs, trickle_ms_.load() - slept)));
      }
    }
    // If trickling is off, or was switched off during this reply, everything from byte `i` onward
    // is sent in one frame.
    if (trickle_ms_.load() == 0) {
      return !stop_ && SendFrame(s, bytes.substr(i), options_.io_timeout_ms) == IoStatus::kOk;
    }
    // While trickling, each byte goes out as its own send.
    if (stop_ || SendFrame(s, bytes.substr(i, 1), options_.io_timeout_ms) != IoStatus::kOk) {
      return false;
    }
  }
  return true;
}

bool PosSimulator::Handshake(Socket& s, uint32_t* flags, uint32_t* seed) {
  uint8_t word[4];
  if (!Recv(s, word, 4)) return false;
  const uint32_t magic = GetLE32(word);
  // Any other first word closes the connection without an answer; only the extended magic is
  // followed by a proposed flags word.
  if (magic != kClientMagicLegacy && magic != kClientMagicExtended) return false;
  uint32_t proposed = 0;
  if (magic == kClientMagicExtended) {
    if (!Recv(s, word, 4)) return false;
    proposed = GetLE32(word);
  }
  SimHandshake mode;
  std::optional<uint32_t> answered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mode = handshake_;
    answered = answered_flags_;
  }
  // Counts every handshake that got past both magics, including those answered with a fault or
  // refused by the mode.
  ++handshakes_;
  std::string out;
  // A queued handshake fault replaces the normal answer, and the connection is always ended
  // afterwards.
  if (const std::optional<SimFault> f = TakeFault(true)) {
    if (*f == SimFault::kWrongMagic) {
      PutLE32(out, 0x12345678);
    } else if (*f == SimFault::kShortHandshakeInfo) {
      PutLE32(out, kServerMagicExtended);
      out += "\x01\x02";
    } else {
      // Silent: keep the connection open without a word until the client gives up.
      uint8_t b;
      // Waits for one byte that the client is not expected to send, so the connection stays silent
      // until the client closes it, the I/O time-out passes or Stop() runs.
      Recv(s, &b, 1);
      return false;
    }
    SendFrame(s, out, options_.io_timeout_ms);
    return false;
  }
  // In kRefuseExtended mode the extended magic is dropped with no answer, while the legacy magic
  // is still served below.
  if (magic == kClientMagicExtended && mode == SimHandshake::kRefuseExtended) return false;
  // The legacy answer carries neither flags nor seed; the connection uses kLegacyConnectionFlags
  // and seed 0.
  if (magic == kClientMagicLegacy || mode == SimHandshake::kLegacyOnly) {
    *flags = kLegacyConnectionFlags;
    *seed = 0;
    PutLE32(out, kServerMagicLegacy);
  } else {
    *flags = answered.value_or(proposed);
    *seed = next_seed_.fetch_add(0x9E3779B9);
    PutLE32(out, kServerMagicExtended);
    PutLE32(out, *flags);
    PutLE32(out, *seed);
  }
  return SendFrame(s, out, options_.io_timeout_ms) == IoStatus::kOk;
}

void PosSimulator::Serve(Socket s) {
  uint32_t flags = 0, seed = 0;
  // The connection's flags decide the whole session: a nonzero level means the request header,
  // reply numbering, block-wise reply cipher and acknowledgement byte are used.
  if (!Handshake(s, &flags, &seed)) return;
  const bool extended = (flags & kLevelMask) != 0;
  const bool compressed = (flags & kCompressionFlag) != 0;
  const bool single = (flags & kSingleCodecFlag) != 0;
  const std::string& key = options_.password;
  while (!stop_) {
    uint8_t word[4];
    if (!Recv(s, word, 4)) return;
    const uint32_t length = GetLE32(word);
    // A length above max_request closes the connection before any buffer of that size is
    // allocated.
    if (length > options_.max_request) return;
    std::string payload(length, '\0');
    // After the payload is read it is deciphered in place with the seed from the handshake, by the
    // single XOR cipher or the chained decoder depending on the single-codec flag.
    if (!Recv(s, payload.data(), length)) return;
    (single ? XorCipher : ChainDecode)(Bytes(payload), length, key, seed);

    SimRequest req;
    req.flags = flags;
    req.seed = seed;
    size_t pos = 0;
    // Extended header layout: one byte of name length, the name, one type byte and, for type 1, a
    // four-byte little-endian request number. Example: 03 'a' 'b' 'c' 01 followed by four bytes
    // gives name "abc", type 1, and the body starting at offset 9.
    if (extended) {
      if (payload.empty()) return;
      const size_t name_len = static_cast<uint8_t>(payload[0]);
      // Needs the length byte, the name and the type byte; a shorter payload closes the
      // connection.
      if (payload.size() < 2 + name_len) return;
      req.header_name = payload.substr(1, name_len);
      req.header_type = static_cast<uint8_t>(payload[1 + name_len]);
      pos = 2 + name_len;
      if (req.header_type == 1) {
        if (payload.size() < pos + 4) return;
        req.request_number = GetLE32(reinterpret_cast<const uint8_t*>(payload.data()) + pos);
        pos += 4;
      }
    }
    // Only the bytes after the header are compressed; a stream that fails to decompress closes the
    // connection.
    if (compressed) {
      tHeapMemStream in, out;
      in.Write(payload.data() + pos, static_cast<int64_t>(payload.size() - pos));
      in.Seek(0, SeekOrigin::kBegin);
      if (LZDecompress(in, out) != kLZOk) return;
      req.text = std::string(out.view());
    } else {
      req.text = payload.substr(pos);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The request is recorded before it is answered, so it shows up in Requests() even if the
      // reply then fails or is faulted.
      requests_.push_back(req);
    }

    std::string body = Answer(req.text);
    if (compressed) {
      tHeapMemStream in, out;
      in.WriteAll(body);
      in.Seek(0, SeekOrigin::kBegin);
      LZCompress(in, out);
      body = std::string(out.view());
    }
    // With an empty password no reply is enciphered; with a password, legacy connections encipher
    // only compressed replies, all at once.
    if (!key.empty()) {
      if (extended) {
        // Extended replies are enciphered in blocks of kReplyBlock, each one started anew with the
        // same seed, so the client must decipher the same block boundaries.
        for (size_t off = 0; off < body.size(); off += kReplyBlock) {
          const uint32_t n = static_cast<uint32_t>(std::min(kReplyBlock, body.size() - off));
          (single ? XorCipher : ChainEncode)(Bytes(body) + off, n, key, seed);
        }
      } else if (compressed) {
        XorCipher(Bytes(body), static_cast<uint32_t>(body.size()), key, seed);
      }
    }

    std::string frame;
    // The reply number is taken before any fault is looked at, so a faulted reply still uses up a
    // number.
    if (extended) PutLE32(frame, next_number_.fetch_add(1));
    // At most one reply fault is taken per request, and only if it is at the front of the queue.
    const std::optional<SimFault> fault = TakeFault(false);
    if (fault) {
      switch (*fault) {
        case SimFault::kSilentReply: {
          uint8_t b;
          Recv(s, &b, 1);
          return;
        }
        case SimFault::kCloseMidReply:
          // Announces the full length but sends only the first half of the body, then ends the
          // connection.
          PutLE32(frame, static_cast<uint32_t>(body.size()));
          frame += body.substr(0, body.size() / 2);
          SendReply(s, frame);
          return;
        case SimFault::kNegativeLength: {
          // The length field carries -5 as an unsigned 32-bit value; then the thread waits
          // silently as for a silent reply.
          PutLE32(frame, static_cast<uint32_t>(-5));
          SendReply(s, frame);
          uint8_t b;
          Recv(s, &b, 1);
          return;
        }
        case SimFault::kHugeLength:
          // The length field announces 0x7FFFFFFF bytes while only 1000 filler bytes follow before
          // the connection ends.
          PutLE32(frame, 0x7FFFFFFF);
          frame += std::string(1000, 'x');
          SendReply(s, frame);
          return;
        case SimFault::kCorruptBody:
          // The body is cut after enciphering and the length below is computed from the shortened
          // body, so the frame itself is consistent and only the contents are damaged.
          if (body.size() > 2) body.resize(body.size() - 2);
          break;
        default:
          break;
      }
    }
    // Frame layout: on extended connections the reply number, then the body length, then the body.
    PutLE32(frame, static_cast<uint32_t>(body.size()));
    frame += body;
    if (!SendReply(s, frame)) return;
    // On extended connections the next request is read only after the client's single
    // acknowledgement byte; any other byte ends the connection.
    if (extended) {
      uint8_t ack = 0;
      if (!Recv(s, &ack, 1) || ack != kAcknowledgement) return;
    }
  }
}

}  // namespace dinerva
