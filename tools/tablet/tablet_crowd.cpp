/*
 * Drives many simulated tablets against one server from a single thread. Listen opens a reply
 * listener on each tablet address, all registered in one epoll set. Connect then opens one command
 * connection per address, bound to that address, and checks the greeting on each; tablet t's
 * listener and command socket share index t, which Run relies on. Run walks each tablet's script:
 * it sends a command, reads the connections the server opens back to that tablet's listener,
 * parses and acknowledges their frames, and files each ended reply under the awaited command. Once
 * that command's expected number of replies has ended, Run sends the next command. Listen and
 * Connect must both succeed before Run.
 */
#include "tablet/tablet_crowd.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tablet/reply_frames.h"

namespace dinerva::tabletsim {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Marks a listener's epoll tag; a reply connection's tag is its slot.
constexpr uint64_t kListenerTag = uint64_t{1} << 63;
// Commands sent before the loop looks at the replies already coming back.
constexpr size_t kSendBatch = 32;

}  // namespace

// The frame a reply connection expects next. After the header comes either one long or short text
// followed by the end frame, or a list of files (name, 4-byte size, data) that ends when an end
// frame arrives in the name position.
enum class Phase { kHeader, kLongText, kShortText, kEnd, kFileName, kFileSize, kFileData };

// One reply connection accepted from a tablet's listener; `tablet` is that listener's index.
struct TabletCrowd::Connection {
  Socket socket;
  size_t tablet = 0;
  Phase phase = Phase::kHeader;
  std::string in;  // bytes read and not yet taken as frames, from `pos` on
  size_t pos = 0;
  // Set by the size frame and consumed by the data phase.
  uint32_t file_size = 0;
  ReceivedFile file;
  Reply reply;
  bool arrived = false;  // reply.first_frame_arrived is set
};

// Where a tablet's script stands.
struct TabletCrowd::Progress {
  size_t step = 0;  // the command whose replies are awaited; the script's size once done
  int ended = 0;    // its replies that have ended
  // Points into Run's outcomes vector, one entry per script command. That vector is sized before
  // the pointer is taken and is never resized afterwards.
  std::vector<CrowdOutcome>* outcomes = nullptr;
};

TabletCrowd::TabletCrowd(std::vector<uint32_t> addresses, uint16_t reply_port)
    : addresses_(std::move(addresses)), reply_port_(reply_port) {}

TabletCrowd::~TabletCrowd() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

// Each listener's epoll tag is kListenerTag with the tablet index, so pump can tell listeners from
// reply slots and knows which tablet was reached. A failure part way through keeps the listeners
// opened so far.
bool TabletCrowd::Listen(std::string* error) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    *error = "epoll: " + std::string(std::strerror(errno));
    return false;
  }
  const int one = 1;
  for (size_t i = 0; i < addresses_.size(); ++i) {
    int err = 0;
    const char* step = "";
    Socket s = TcpListen(addresses_[i], reply_port_, SOMAXCONN, &err, &step);
    if (!s.valid()) {
      *error = std::string(step) + " " + DottedAddress(addresses_[i]) + ":" +
               std::to_string(reply_port_) + ": " + std::strerror(err);
      return false;
    }
    // With a reply port of 0, the first address gets a system-chosen port, and every later address
    // then listens on that same port.
    reply_port_ = LocalPort(s);
    // Receive time stamps, inherited by the accepted reply connections.
    ::setsockopt(s.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    // Non-blocking, so pump's accept loop ends with an error once no connection is waiting instead
    // of blocking.
    SetNonBlocking(s, true);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerTag | i;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, s.fd(), &ev) != 0) {
      *error = "epoll_ctl: " + std::string(std::strerror(errno));
      return false;
    }
    listeners_.push_back(std::move(s));
  }
  return true;
}

// Connects address by address and stops at the first failure, keeping the connections made so far.
bool TabletCrowd::Connect(uint32_t server, uint16_t port, milliseconds timeout,
                          std::string* error) {
  for (uint32_t address : addresses_) {
    int err = 0;
    Socket s = OpenTcpSocket(&err);
    // From the tablet's own address, so that the server connects back there.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    if (!s.valid() || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      *error = "cannot bind a command socket to " + DottedAddress(address);
      return false;
    }
    if (const int e = ConnectWithin(s, server, port, timeout); e != 0) {
      *error = "cannot connect from " + DottedAddress(address) + ": " + std::strerror(e);
      return false;
    }
    // The greeting must be exactly the 10 bytes "Connected" followed by a NUL; a short read or any
    // other bytes fail the tablet.
    char greeting[10];
    if (RecvExact(s, greeting, sizeof greeting, timeout) != IoStatus::kOk ||
        std::string_view(greeting, sizeof greeting) != std::string_view("Connected\0", 10)) {
      *error = "no greeting on the connection from " + DottedAddress(address);
      return false;
    }
    commands_.push_back(std::move(s));
  }
  return true;
}

std::vector<std::vector<CrowdOutcome>> TabletCrowd::Run(
    const std::vector<std::vector<CrowdCommand>>& scripts, milliseconds limit) {
  // Scripts beyond the number of connected tablets are ignored.
  const size_t n = std::min(scripts.size(), commands_.size());
  std::vector<std::vector<CrowdOutcome>> outcomes(n);
  std::vector<Progress> progress(n);
  for (size_t t = 0; t < n; ++t) {
    outcomes[t].resize(scripts[t].size());
    progress[t].outcomes = &outcomes[t];
  }
  std::vector<std::unique_ptr<Connection>> slots;
  std::vector<size_t> free_slots;
  const auto deadline = steady_clock::now() + limit;
  size_t done = 0;
  auto count_done = [&] {
    done = 0;
    for (size_t t = 0; t < n; ++t) done += progress[t].step >= scripts[t].size() ? 1 : 0;
  };

  // One pass over what is ready, waiting at most `wait` for it.
  auto pump = [&](milliseconds wait) {
    epoll_event events[256];
    // Takes up to 256 events per pass. Because registrations are level-triggered, anything left
    // over is reported again on the next pass.
    const int got = ::epoll_wait(epoll_fd_, events, 256, static_cast<int>(wait.count()));
    for (int e = 0; e < got; ++e) {
      const uint64_t tag = events[e].data.u64;
      if (tag & kListenerTag) {
        const size_t tablet = static_cast<size_t>(tag & ~kListenerTag);
        for (;;) {
          const int fd =
              ::accept4(listeners_[tablet].fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          auto c = std::make_unique<Connection>();
          c->socket = Socket(fd);
          c->tablet = tablet;
          c->reply.connected = steady_clock::now();
          // Reuses a freed slot index when one exists, so slot numbers (the epoll tags) stay
          // bounded by the number of connections open at once.
          size_t slot = slots.size();
          if (!free_slots.empty()) {
            slot = free_slots.back();
            free_slots.pop_back();
          } else {
            slots.emplace_back();
          }
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = slot;
          // If registration fails, the connection ends at once with that error and counts as a
          // lost reply for its tablet's awaited command.
          if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            c->reply.error = "epoll_ctl: " + std::string(std::strerror(errno));
            slots[slot] = std::move(c);
            Ended(*slots[slot], progress, scripts);
            slots[slot].reset();
            free_slots.push_back(slot);
            continue;
          }
          slots[slot] = std::move(c);
        }
        continue;
      }
      const size_t slot = static_cast<size_t>(tag);
      // Skips events for slots already freed earlier in this same pass.
      if (slot >= slots.size() || !slots[slot]) continue;
      if (ReadReply(*slots[slot])) {
        Ended(*slots[slot], progress, scripts);
        slots[slot].reset();  // closing the socket takes it out of the epoll set
        free_slots.push_back(slot);
      }
    }
  };

  for (size_t t = 0; t < n; ++t) {
    SendNext(t, progress, scripts);
    // Every 32 first commands, a zero-wait pass accepts and reads the connect-backs already
    // arriving, so they do not wait until every tablet has sent.
    if ((t + 1) % kSendBatch == 0) pump(milliseconds(0));
  }
  count_done();
  while (done < n) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) break;
    // Passes of at most 100 ms keep the deadline and completion checks frequent.
    pump(std::min(left, milliseconds(100)));
    count_done();
  }
  // What has not ended by now is lost: the rest of the awaited command's replies and every
  // reply of the commands never sent.
  for (size_t t = 0; t < n; ++t) {
    Progress& p = progress[t];
    for (size_t s = p.step; s < scripts[t].size(); ++s) {
      // For example, with a command expecting 3 replies of which 1 had ended, 2 are added to lost,
      // and each later command adds all of its replies. Replies that ended incomplete were already
      // counted in Ended.
      outcomes[t][s].lost += scripts[t][s].replies - (s == p.step ? p.ended : 0);
    }
  }
  return outcomes;
}

// Sends from the current step until a command that is sent and expects replies. Commands expecting
// no replies go out back to back, and a failed send counts all of that command's replies as lost
// before moving on. Each send may block the loop for up to 5 seconds.
void TabletCrowd::SendNext(size_t tablet, std::vector<Progress>& progress,
                           const std::vector<std::vector<CrowdCommand>>& scripts) {
  Progress& p = progress[tablet];
  while (p.step < scripts[tablet].size()) {
    const CrowdCommand& command = scripts[tablet][p.step];
    CrowdOutcome& o = (*p.outcomes)[p.step];
    o.sent = steady_clock::now();
    o.sent_wall = std::chrono::system_clock::now();
    o.was_sent = SendAll(commands_[tablet], command.text, milliseconds(5000)) == IoStatus::kOk;
    if (o.was_sent && command.replies > 0) return;
    if (!o.was_sent) o.lost += command.replies;
    ++p.step;
    p.ended = 0;
  }
}

// Files the ended reply under its tablet's awaited command. When the count of ended replies
// reaches the number the command expects, the script advances and the next command is sent.
void TabletCrowd::Ended(Connection& c, std::vector<Progress>& progress,
                        const std::vector<std::vector<CrowdCommand>>& scripts) {
  if (!c.reply.complete && c.reply.error.empty()) c.reply.error = "acknowledgement refused";
  if (c.tablet >= progress.size()) return;
  Progress& p = progress[c.tablet];
  // Replies that arrive after the script is finished are dropped uncounted.
  if (p.step >= scripts[c.tablet].size()) return;  // a reply no command waits for
  CrowdOutcome& o = (*p.outcomes)[p.step];
  // An incomplete reply is counted as lost and still stored in replies. It also counts toward the
  // number of replies ended.
  if (!c.reply.complete) ++o.lost;
  o.replies.push_back(std::move(c.reply));
  if (++p.ended < scripts[c.tablet][p.step].replies) return;
  ++p.step;
  p.ended = 0;
  SendNext(c.tablet, progress, scripts);
}

// Returns true once the reply has ended, whether complete, failed or closed. At most 8 reads of 64
// KiB per call keep one busy connection from starving the others. Any bytes left unread are
// reported again by the level-triggered epoll set.
bool TabletCrowd::ReadReply(Connection& c) {
  char chunk[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  for (int reads = 0; reads < 8; ++reads) {
    iovec iov{chunk, sizeof chunk};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // Ancillary data is requested only on the first read with data, whose receive time stamp
    // becomes first_frame_arrived.
    if (!c.arrived) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
    }
    const ssize_t got = ::recvmsg(c.socket.fd(), &m, MSG_DONTWAIT);
    if (got < 0) {
      // An interrupted read is retried, but the retry counts toward the 8 reads.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      c.reply.error = "connection failed: " + std::string(std::strerror(errno));
      return true;
    }
    if (got == 0) {
      c.reply.error = "connection closed";
      return true;
    }
    if (!c.arrived) {
      c.arrived = true;
      c.reply.first_frame_arrived = TabletSim::ReceiveTimeOf(m);
    }
    c.in.append(chunk, static_cast<size_t>(got));
    if (ParseFrames(c)) return true;
  }
  return false;
}

// Consumes every whole frame buffered from `pos` on; a partial frame stops the loop until more
// bytes arrive. Each header, text, file name and file data frame is acknowledged, but the size and
// end frames are not. Returns true when the reply has ended: an end frame, a bad frame, or a
// failed acknowledgement.
bool TabletCrowd::ParseFrames(Connection& c) {
  Reply& r = c.reply;
  // Non-blocking, with no retry: a short or failed send ends the reply with an error.
  auto ack = [&] {
    if (::send(c.socket.fd(), kAck.data(), kAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
        static_cast<ssize_t>(kAck.size())) {
      return true;
    }
    r.error = "acknowledgement not sent";
    return false;
  };
  for (;;) {
    const std::string_view view = std::string_view(c.in).substr(c.pos);
    bool bad = false;
    if (c.phase == Phase::kFileSize) {
      const auto size = DecodeFileHeader(view);
      if (!size) break;
      c.file_size = *size;
      c.pos += 4;
      c.phase = Phase::kFileData;
      continue;
    }
    if (c.phase == Phase::kFileData) {
      // The data is taken only once all of it is buffered, so a 100000-byte file waits for a
      // second 65536-byte read.
      if (view.size() < c.file_size) break;
      c.file.bytes.assign(view.substr(0, c.file_size));
      c.pos += c.file_size;
      r.files.push_back(std::move(c.file));
      c.file = ReceivedFile();
      if (!ack()) return true;
      c.phase = Phase::kFileName;
      continue;
    }
    const auto frame =
        c.phase == Phase::kLongText ? DecodeLongText(view, &bad) : DecodeShortText(view, &bad);
    if (bad) {
      r.error = c.phase == Phase::kLongText ? "bad long frame" : "bad short frame";
      return true;
    }
    if (!frame) break;
    c.pos += frame->used;
    switch (c.phase) {
      case Phase::kHeader: {
        r.first_frame = steady_clock::now();
        r.header = frame->text;
        if (!ack()) return true;
        // The header alone decides the shape of the rest: long text, short text, or, for any
        // header in neither set, a file list.
        const bool long_text = long_text_headers.count(r.header) > 0;
        c.phase = long_text                          ? Phase::kLongText
                  : text_headers.count(r.header) > 0 ? Phase::kShortText
                                                     : Phase::kFileName;
        break;
      }
      case Phase::kLongText:
      case Phase::kShortText:
        r.text = frame->text;
        if (!ack()) return true;
        c.phase = Phase::kEnd;
        break;
      case Phase::kEnd:
        r.complete = frame->text == kEndText;
        if (!r.complete) r.error = "expected the end frame, got '" + frame->text + "'";
        return true;
      case Phase::kFileName:
        // An end frame in the name position closes the file list, so a reply with zero files is
        // complete.
        if (frame->text == kEndText) {
          r.complete = true;
          return true;
        }
        c.file.header = frame->text;
        c.file.name = TabletSim::FileNameOfHeader(frame->text);
        if (!ack()) return true;
        c.phase = Phase::kFileSize;
        break;
      case Phase::kFileSize:
      case Phase::kFileData:
        break;  // taken above
    }
  }
  // Keep the unread rest only.
  if (c.pos == c.in.size()) {
    c.in.clear();
    c.pos = 0;
  } else if (c.pos >= (size_t{1} << 20)) {
    c.in.erase(0, c.pos);
    c.pos = 0;
  }
  return false;
}

}  // namespace dinerva::tabletsim
