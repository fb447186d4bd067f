/*
 * Runs one simulated tablet with two kinds of socket: a command connection opened from the
 * tablet's own address, and a reply listener whose accept thread hands each connect-back to a
 * ThreadSet task running Serve. Serve reads the header frame, then either one text and the end
 * frame or file frames until the end frame, acknowledging each as the ack mode says. It queues the
 * finished Reply under mu_, and WaitReply hands replies out in the order they finished.
 * ReadExactly underlies every frame read and applies the timeout, the read_rate pace and the
 * stall_after limit. The waiting loops check stop_, so Stop can join the threads.
 */
#include "tablet/tablet_sim.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "tablet/reply_frames.h"

namespace dinerva::tabletsim {
namespace {
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// CPU nanoseconds used so far by the calling thread; Serve adds the difference across one reply to
// reply_cpu_ns_.
int64_t ThreadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace

bool TabletSim::StartReplyListener(std::string* error) {
  int err = 0;
  const char* step = "";
  // On failure, err and step tell which socket call failed, for the message below.
  listener_ = TcpListen(options_.address, options_.reply_port, SOMAXCONN, &err, &step);
  if (!listener_.valid()) {
    *error = std::string(step) + " " + DottedAddress(options_.address) + ":" +
             std::to_string(options_.reply_port) + ": " + std::to_string(err);
    return false;
  }
  // With reply_port 0 the system picked the port; this reads back the port actually bound, which
  // reply_port() reports.
  reply_port_ = LocalPort(listener_);
  if (options_.receive_buffer > 0) {
    ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer,
                 sizeof options_.receive_buffer);
  }
  // Receive time stamps, inherited by the accepted reply connections.
  const int one = 1;
  ::setsockopt(listener_.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  // Non-blocking eventfd that RequestStop writes to; AcceptLoop polls it beside the listener, so a
  // stop ends the one-second poll at once.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    *error = "eventfd: " + std::to_string(errno);
    listener_.Close();
    return false;
  }
  // Starts the warm reply threads before any connect-back can arrive; the listener is closed on
  // this and the eventfd failure so the port is not left bound.
  if (!servers_.Prestart()) {
    *error = "cannot start the reply threads";
    listener_.Close();
    return false;
  }
  // Started last because AcceptLoop polls wake_fd_ and spawns onto servers_, both of which must
  // exist first.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

bool TabletSim::Connect(uint32_t server, uint16_t port, std::string* error) {
  // From the tablet's own address, so that the server connects back there.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  // Port left 0, so only the source address is fixed and the system picks the port.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = options_.address;
  if (!s.valid() || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *error = "cannot bind the command socket to " + DottedAddress(options_.address);
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = server;
  to.sin_port = htons(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    *error = "cannot connect to " + DottedAddress(server) + ":" + std::to_string(port);
    return false;
  }
  std::string buf;
  // The greeting is ten bytes, nine letters and a zero byte, read within options_.timeout.
  if (!ReadExactly(s, buf, 10, error)) return false;
  if (buf != std::string_view("Connected\0", 10)) {
    *error = "unexpected greeting";
    return false;
  }
  // Only a connection whose greeting checked out becomes command_, so SendRaw fails until Connect
  // succeeds.
  command_ = std::move(s);
  return true;
}

bool TabletSim::Send(std::string_view command) { return SendRaw(command); }

bool TabletSim::SendRaw(std::string_view bytes) {
  // False without sending when there is no open command connection, for example after
  // CloseCommandConnection.
  return command_.valid() && SendAll(command_, bytes, options_.timeout) == IoStatus::kOk;
}

void TabletSim::CloseCommandConnection() { command_.Close(); }

std::optional<Reply> TabletSim::WaitReply(milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is rechecked on every wake, so this returns nullopt only if the queue is still
  // empty when the timeout ends.
  if (!cv_.wait_for(lock, timeout, [this] { return !replies_.empty(); })) return std::nullopt;
  Reply r = std::move(replies_.front());
  replies_.pop_front();
  return r;
}

TabletSim::~TabletSim() {
  // Stop comes first because the accept thread polls wake_fd_ until it is joined.
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void TabletSim::RequestStop() {
  stop_.store(true);
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    // Writing 1 makes the eventfd readable and wakes AcceptLoop's poll; the result is ignored
    // because stop_ is already set and the poll timeout would end the wait anyway.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

void TabletSim::Stop() {
  RequestStop();
  // The accept thread is joined first, so no new Serve task can be spawned while servers_ is
  // joined.
  if (accept_thread_.joinable()) accept_thread_.join();
  servers_.JoinAll();
  command_.Close();
}

std::string TabletSim::FileNameOfHeader(std::string_view header) {
  // With no ':' the find gives npos, and npos + 1 wraps to 0, so the whole header is kept. For
  // "bin:7;1;menuitems.bin", rest is "7;1;menuitems.bin", a=1, b=3, giving "menuitems.bin"; with a
  // single ';' rest is kept whole.
  std::string_view rest = header.substr(header.find(':') + 1);
  const size_t a = rest.find(';');
  if (a != std::string_view::npos) {
    const size_t b = rest.find(';', a + 1);
    if (b != std::string_view::npos) rest = rest.substr(b + 1);
  }
  return std::string(rest);
}

void TabletSim::AcceptLoop() {
  while (!stop_.load()) {
    // A connect-back, or a stop request through wake_fd_; the timeout only bounds the wait.
    pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A failed poll, a timeout, or a wake with no pending connection all go back to the stop_
    // check.
    if (::poll(p, 2, 1000) <= 0 || (p[0].revents & POLLIN) == 0) continue;
    Socket s;
    uint32_t peer = 0;
    int err = 0;
    // Zero timeout because poll has already reported a pending connection; a failed accept is
    // skipped.
    if (TcpAccept(listener_, milliseconds(0), &s, &peer, &err) != IoStatus::kOk) continue;
    ++connections_;
    // The lambda holds a shared_ptr so it stays copyable; Serve moves the socket out of it.
    auto owned = std::make_shared<Socket>(std::move(s));
    servers_.Spawn([this, owned] { Serve(std::move(*owned)); });
  }
  // The accept thread owns listener_ and closes it on the way out, after which connect-backs are
  // refused.
  listener_.Close();
}

std::chrono::system_clock::time_point TabletSim::ArrivalOfNextByte(const Socket& s) const {
  const auto deadline = steady_clock::now() + options_.timeout;
  // Bounded by options_.timeout; the 100 ms poll keeps stop_ checked.
  while (!stop_.load() && steady_clock::now() < deadline) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // MSG_PEEK leaves the byte unread for ReadShort and takes only the control data. A close or an
    // error ends the wait with the epoch.
    if (::recvmsg(s.fd(), &m, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
    return ReceiveTimeOf(m);
  }
  return {};
}

std::chrono::system_clock::time_point TabletSim::ReceiveTimeOf(msghdr& m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    // Only the first SCM_TIMESTAMPNS counts; its seconds and nanoseconds since the epoch become a
    // system_clock time.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    }
  }
  return {};
}

bool TabletSim::ReadExactly(const Socket& s, std::string& buf, size_t n, std::string* error,
                            int64_t* file_bytes) {
  auto deadline = steady_clock::now() + options_.timeout;
  char chunk[65536];
  // A paced read takes a twentieth of a second's worth at a time.
  const size_t most = options_.read_rate > 0
                          ? static_cast<size_t>(std::max<int64_t>(1, options_.read_rate / 20))
                          : sizeof chunk;
  while (buf.size() < n) {
    if (stop_.load()) {
      *error = "stopped";
      return false;
    }
    // Once the stall budget is used up, nothing more is read; the loop only watches for hang-up
    // every 100 ms, and the deadline no longer moves.
    if (file_bytes && options_.stall_after >= 0 && *file_bytes >= options_.stall_after) {
      // Reads nothing more; the server is expected to give up and close.
      pollfd p{s.fd(), POLLRDHUP, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        *error = "connection closed";
        return false;
      }
      if (steady_clock::now() >= deadline) {
        *error = "timed out";
        return false;
      }
      continue;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      *error = "timed out";
      return false;
    }
    size_t want = std::min({sizeof chunk, most, n - buf.size()});
    // Caps the read so the count stops exactly at stall_after: with stall_after 1000 and 900 bytes
    // read, at most 100 bytes are read.
    if (file_bytes && options_.stall_after >= 0) {
      want = std::min(want, static_cast<size_t>(options_.stall_after - *file_bytes));
    }
    size_t got = 0;
    // Waits at most 100 ms so stop_ and the deadline are checked often; a status other than kOk,
    // kClosed or kError just loops.
    IoStatus st = RecvSome(s, chunk, want, std::min(left, milliseconds(100)), &got);
    if (st == IoStatus::kOk) {
      buf.append(chunk, got);
      if (file_bytes) *file_bytes += static_cast<int64_t>(got);
      // A slow reader still makes progress: its deadline runs from its last read.
      deadline = steady_clock::now() + options_.timeout;
      if (options_.read_rate > 0) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(static_cast<int64_t>(got) * 1000000 / options_.read_rate));
      }
    } else if (st == IoStatus::kClosed || st == IoStatus::kError) {
      *error = "connection closed";
      return false;
    }
  }
  return true;
}

std::optional<std::string> TabletSim::ReadShort(const Socket& s, std::string& buf,
                                                std::string* error) {
  buf.clear();
  if (!ReadExactly(s, buf, 1, error)) return std::nullopt;
  // The length byte counts itself, since buf already holds it and ReadExactly fills to n bytes
  // total; below 2 there is no content at all.
  const size_t n = static_cast<unsigned char>(buf[0]);
  if (n < 2) {
    *error = "bad short frame";
    return std::nullopt;
  }
  if (!ReadExactly(s, buf, n, error)) return std::nullopt;
  bool bad = false;
  auto t = DecodeShortText(buf, &bad);
  // When decoding fails the result is nullopt and *error is left as it was; Serve then records its
  // own generic error.
  return t ? std::optional<std::string>(t->text) : std::nullopt;
}

std::optional<std::string> TabletSim::ReadLong(const Socket& s, std::string& buf,
                                               std::string* error) {
  buf.clear();
  if (!ReadExactly(s, buf, 2, error)) return std::nullopt;
  // Two-byte little-endian length that counts both length bytes: bytes 0x10 0x01 give 16 | 1<<8 =
  // 272.
  const size_t n = static_cast<unsigned char>(buf[0]) |
                   static_cast<size_t>(static_cast<unsigned char>(buf[1])) << 8;
  if (n < 3) {
    *error = "bad long frame";
    return std::nullopt;
  }
  if (!ReadExactly(s, buf, n, error)) return std::nullopt;
  bool bad = false;
  auto t = DecodeLongText(buf, &bad);
  return t ? std::optional<std::string>(t->text) : std::nullopt;
}

bool TabletSim::Acknowledge(const Socket& s) {
  switch (options_.ack) {
    case AckMode::kNormal:
      return SendAll(s, kAck, options_.timeout) == IoStatus::kOk;
    case AckMode::kCorrupt:
      // Same length as the normal acknowledgement, with one letter changed.
      return SendAll(s, std::string_view("reaxy\0", 6), options_.timeout) == IoStatus::kOk;
    case AckMode::kWithhold: {
      // Keep the connection open and silent until the server gives up and closes it.
      std::string sink;
      std::string ignored;
      // Each call asks for one byte more than buf holds, so this keeps reading until a close, a
      // stop or a timeout. It always returns false, which ends Serve.
      while (ReadExactly(s, sink, sink.size() + 1, &ignored)) {
      }
      return false;
    }
  }
  return false;
}

void TabletSim::Serve(Socket s) {
  const int64_t cpu_start = ThreadCpuNs();
  Reply r;
  r.connected = steady_clock::now();
  std::string buf;
  int64_t file_bytes = 0;
  // An immediately run lambda, so each failing step can return and still reach the queuing below.
  [&] {
    // Taken before ReadShort because the peek must find the header's first byte still unread.
    r.first_frame_arrived = ArrivalOfNextByte(s);
    auto header = ReadShort(s, buf, &r.error);
    if (!header) return;
    r.first_frame = steady_clock::now();
    r.header = *header;
    if (!Acknowledge(s)) {
      r.error = "acknowledgement withheld";
      return;
    }
    // A header in both sets is read as a long text.
    const bool long_text = options_.long_text_headers.count(r.header) > 0;
    if (long_text || options_.text_headers.count(r.header) > 0) {
      auto text = long_text ? ReadLong(s, buf, &r.error) : ReadShort(s, buf, &r.error);
      if (!text) return;
      r.text = *text;
      if (!Acknowledge(s)) return;
      auto end = ReadShort(s, buf, &r.error);
      if (!end) return;
      r.complete = *end == kEndText;
      if (!r.complete) r.error = "expected the end frame, got '" + *end + "'";
      return;
    }
    for (;;) {
      auto frame = ReadShort(s, buf, &r.error);
      if (!frame) return;
      if (*frame == kEndText) {
        r.complete = true;
        return;
      }
      ReceivedFile f;
      f.header = *frame;
      f.name = FileNameOfHeader(*frame);
      if (!Acknowledge(s)) return;
      buf.clear();
      if (!ReadExactly(s, buf, 4, &r.error)) return;
      const uint32_t size = *DecodeFileHeader(buf);
      f.bytes.clear();
      // file_bytes runs across every file of the connection, so stall_after limits the
      // connection's total file data.
      if (!ReadExactly(s, f.bytes, size, &r.error, &file_bytes)) return;
      r.files.push_back(std::move(f));
      if (!Acknowledge(s)) return;
    }
  }();
  // Gives a reason to an incomplete reply that has none, such as a failed acknowledgement send or
  // a frame that did not decode.
  if (!r.complete && r.error.empty()) r.error = "acknowledgement refused";
  {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  // Notified after the lock is released; the CPU time includes the queuing itself.
  reply_cpu_ns_ += ThreadCpuNs() - cpu_start;
  cv_.notify_all();
}

std::optional<std::vector<BundleEntry>> TabletSim::UnpackPictures(const Reply& reply) {
  std::vector<BundleEntry> pictures;
  for (const ReceivedFile& f : reply.files) {
    // Only names ending ".img" are unpacked; a single bad bundle makes the whole result nullopt.
    if (f.name.size() < 4 || f.name.compare(f.name.size() - 4, 4, ".img") != 0) continue;
    auto entries = DecodeBundle(f.bytes);
    if (!entries) return std::nullopt;
    for (BundleEntry& e : *entries) pictures.push_back(std::move(e));
  }
  return pictures;
}

}  // namespace dinerva::tabletsim
