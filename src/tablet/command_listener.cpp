/*
 * Serves tablet command connections over TCP. One listener thread waits on an epoll set holding
 * the listening socket and every connection. It accepts peers in batches, filters them by allowed
 * networks, a total limit and a per-address limit, then greets and watches each one. A readable
 * connection goes to a task from readers_, which reads once, starts the replies of the recognised
 * commands and then watches it again. The connection map, each connection's serving and closed
 * flags and the per-address counts are shared under mu_; serving keeps a connection with one task
 * at a time.
 */
#include "tablet/command_listener.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/file_util.h"
#include "tablet/commands.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;

// Ten bytes, the word and a trailing zero byte; the explicit length keeps the zero, which a view
// built from the plain literal would stop before.
constexpr std::string_view kGreeting{"Connected\0", 10};
// How long the listener thread waits for events before it looks at the stop signal and the
// idle connections again.
constexpr int kWaitSliceMs = 200;
// Connections accepted per wake-up before the others' events are looked at.
constexpr int kAcceptBatch = 64;

// Milliseconds since 30 December 1899, in whole numbers.
long long Milliseconds(const DateTime& t) {
  // Casting before multiplying keeps the sum in 64 bits: any day number above 24 times 86,400,000
  // ms per day already exceeds a 32-bit int.
  return ((static_cast<long long>(t.DayNumber()) * 24 + t.hour) * 60 + t.minute) * 60000LL +
         t.second * 1000LL + t.millisecond;
}

// Whole seconds from `from` to `to` (truncated toward zero), counted in integers so that
// an exact 11 seconds never reads as 10.
long long SecondsBetween(const DateTime& from, const DateTime& to) {
  return (Milliseconds(to) - Milliseconds(from)) / 1000;
}

}  // namespace

CommandListener::CommandListener(ListenerOptions options, ListenerHooks hooks, Log& log,
                                 const Clock& clock, ServerState& state, TConnectionList& registry,
                                 OperationDispatcher& dispatcher, const StopSignal& stop)
    : options_(options),
      hooks_(std::move(hooks)),
      log_(log),
      clock_(clock),
      state_(state),
      registry_(registry),
      dispatcher_(dispatcher),
      stop_(stop),
      readers_(std::chrono::seconds(10), options_.warm_readers, kTaskStackSize) {}

// Join waits for the listener thread, which ends only when stop_ is signalled or epoll fails, so
// the signal must come before destruction; the epoll descriptor is closed only after every thread
// has stopped using it.
CommandListener::~CommandListener() {
  Join();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

// Returns false when the epoll set or the thread cannot be made; otherwise whether the port is
// listening now, since a failed bind is retried by the listener thread.
bool CommandListener::Start() {
  if (options_.port == -1) log_.WriteLog("StartTCPServer: CONNECTION_TCP_PORT = -1");
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    log_.WriteLog("StartTCPServer Error: epoll: " + ErrnoText(errno));
    return false;
  }
  const bool listening = OpenListener(true);
  if (!readers_.Prestart()) log_.WriteLog("StartTCPServer: cannot start the idle reader threads");
  try {
    thread_ = std::thread([this] { Listen(); });
  } catch (const std::exception& e) {
    log_.WriteLog(std::string("StartTCPServer Error: ") + e.what());
    listener_.Close();
    return false;
  }
  return listening;
}

bool CommandListener::OpenListener(bool report) {
  int err = 0;
  const char* step = "";
  // The system's largest backlog, so that tablets starting at once are not refused.
  Socket s = TcpListen(options_.bind_address, static_cast<uint16_t>(options_.port), SOMAXCONN, &err,
                       &step);
  if (!s.valid()) {
    bind_errno_.store(err);
    if (report) {
      const std::string failed = step;
      log_.WriteLog(failed == "socket" ? "Error INVALID_SOCKET"
                    : failed == "bind" ? "Error bin"
                                       : "Error listen");
      log_.WriteLog("TCPServerThread: port " + std::to_string(options_.port) + ": " +
                    ErrnoText(err) + "; tried again every " +
                    std::to_string(options_.bind_retry.count() / 1000) + " s");
    }
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s.fd();
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, s.fd(), &ev) != 0) {
    if (report) log_.WriteLog("StartTCPServer Error: epoll: " + ErrnoText(errno));
    return false;
  }
  listener_ = std::move(s);
  bind_errno_.store(0);
  port_.store(LocalPort(listener_));
  log_.WriteLog("TCPServerThread: START. Port: " + std::to_string(port_.load()));
  return true;
}

void CommandListener::Join() {
  if (thread_.joinable()) thread_.join();
  readers_.JoinAll();
  // Copied under the lock because CloseConnection takes mu_ itself and erases entries; the thread
  // and readers are joined first, so nothing adds or re-arms connections meanwhile.
  std::map<int, std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu_);
    open = connections_;
  }
  for (auto& [fd, c] : open) CloseConnection(c);
}

void CommandListener::Listen() {
  try {
    auto next_idle_check = std::chrono::steady_clock::now();
    while (!stop_.stopped()) {
      if (!listener_.valid()) {
        // Without a listening socket the thread retries the bind after each bind_retry wait, then
        // loops to look at the stop signal again.
        if (stop_.SleepFor(options_.bind_retry)) OpenListener(false);
        continue;
      }
      epoll_event events[64];
      // The 200 ms bound lets the stop signal and the idle sweep be checked with no traffic; EINTR
      // counts as no events, any other failure ends the thread.
      const int n = ::epoll_wait(epoll_fd_, events, 64, kWaitSliceMs);
      if (n < 0 && errno != EINTR) {
        throw std::runtime_error("epoll_wait: " + ErrnoText(errno));
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == listener_.fd()) {
          AcceptWaiting();
        } else {
          Ready(events[i].data.fd);
        }
      }
      if (std::chrono::steady_clock::now() >= next_idle_check) {
        CloseIdle();
        next_idle_check = std::chrono::steady_clock::now() + milliseconds(250);
      }
    }
  } catch (const std::exception& e) {
    log_.WriteLog(std::string("ConnetionTCPServerThread. Error: ") + e.what());
  }
  listener_.Close();
}

void CommandListener::AcceptWaiting() {
  // The listening socket is level-triggered, so connections left after a batch of 64 wake the next
  // wait; the zero timeout returns as soon as the queue is empty.
  for (int i = 0; i < kAcceptBatch && !stop_.stopped(); ++i) {
    Socket s;
    uint32_t peer = 0;
    int err = 0;
    const IoStatus st = TcpAccept(listener_, milliseconds(0), &s, &peer, &err);
    if (st == IoStatus::kError) {
      stop_.SleepFor(milliseconds(50));  // a failed accept is retried after a short pause
      return;
    }
    if (st != IoStatus::kOk) return;
    if (!options_.allowed.Allows(peer)) {
      // Bounded: an address is remembered for the log only while the set is small.
      if (refused_logged_.size() < 4096 && refused_logged_.insert(peer).second) {
        log_.WriteLog("TCPServerThread: connection from " + DottedAddress(peer) +
                      " closed: the address is not in TabletNetworks");
      }
      continue;
    }
    // The total limit is checked before Admit, so the per-address count is raised only for a
    // connection that will be opened.
    if (open_connections_.load() >= options_.max_connections) {
      log_.WriteLog("TCPServerThread: " + std::to_string(options_.max_connections) +
                    " command connections open; connection from " + DottedAddress(peer) +
                    " closed");
      continue;
    }
    if (!Admit(peer)) continue;
    ++open_connections_;
    Open(std::move(s), peer);
  }
}

// The greeting goes out before registration, so a failed send only undoes Admit and the count; the
// entry is stored before Arm, so any event on the new descriptor finds it in Ready.
void CommandListener::Open(Socket s, uint32_t peer) {
  auto c = std::make_shared<Connection>();
  c->socket = std::move(s);
  c->peer = peer;
  c->last_command = std::chrono::steady_clock::now();
  SetKeepAlive(c->socket, options_.keepalive_idle_seconds, options_.keepalive_interval_seconds,
               options_.keepalive_count);
  // Ten bytes on a new connection go straight into its empty send buffer.
  if (SendAll(c->socket, kGreeting, options_.send_timeout, &stop_.flag()) != IoStatus::kOk) {
    log_.WriteLog("Error: Socket " + std::to_string(c->socket.fd()) + " Send: Connected");
    c->socket.Close();
    Release(peer);
    --open_connections_;
    return;
  }
  {
    std::lock_guard lock(mu_);
    connections_[c->socket.fd()] = c;
  }
  if (!Arm(c, true)) CloseConnection(c);
}

bool CommandListener::Arm(const std::shared_ptr<Connection>& c, bool add) {
  epoll_event ev{};
  // EPOLLONESHOT disables the descriptor after one event until Serve re-arms it with
  // EPOLL_CTL_MOD, so one reader at a time reads a connection; EPOLLRDHUP also reports the peer
  // closing.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = c->socket.fd();
  if (::epoll_ctl(epoll_fd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c->socket.fd(), &ev) == 0) {
    return true;
  }
  log_.WriteLog("TCPServerThread: cannot watch the connection from " + DottedAddress(c->peer) +
                ": " + ErrnoText(errno) + "; closed");
  return false;
}

void CommandListener::Ready(int fd) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(fd);
    if (it == connections_.end() || it->second->serving || it->second->closed) return;
    c = it->second;
    c->serving = true;
  }
  if (!readers_.Spawn([this, c] { Serve(c); })) {
    log_.WriteLog("TCPServerThread: cannot start a reader; connection from " +
                  DottedAddress(c->peer) + " closed");
    CloseConnection(c);
  }
}

void CommandListener::Serve(const std::shared_ptr<Connection>& c) {
  bool keep = false;
  // The reply this task runs itself once the connection is handed back, which saves a
  // thread hand-over per command; the connection's next command goes to another task.
  std::optional<Operation> reply;
  try {
    std::string buf(kMaxCommandSize, '\0');
    size_t got = 0;
    // One receive without waiting takes whatever has arrived, up to kMaxCommandSize bytes, as one
    // text; a timeout means the wakeup brought no data, while any other status or an exception
    // closes the connection.
    const IoStatus st = RecvSome(c->socket, buf.data(), buf.size(), milliseconds(0), &got);
    if (st == IoStatus::kOk) {
      HandleReceived(c->peer, std::string_view(buf.data(), got), &reply);
      keep = true;
    } else {
      keep = st == IoStatus::kTimeout;  // woken without input: watch on
    }
  } catch (const std::exception& e) {
    log_.WriteLog(std::string("TCPServerThread reader. Error: ") + e.what());
  }
  bool watched = false;
  if (keep && !stop_.stopped()) {
    {
      std::lock_guard lock(mu_);
      // Cleared before re-arming: an event arriving while serving was still set would be dropped
      // by Ready, and the one-shot watch would then never fire again.
      c->serving = false;
      c->last_command = std::chrono::steady_clock::now();
    }
    watched = Arm(c, false);
  }
  if (!watched) CloseConnection(c);
  // The reply runs only after the connection is watched again, so its next command can be read by
  // another task meanwhile.
  if (reply) dispatcher_.RunAdmitted(*reply);
}

void CommandListener::CloseConnection(const std::shared_ptr<Connection>& c) {
  {
    std::lock_guard lock(mu_);
    if (c->closed) return;
    c->closed = true;
    // Erased by descriptor before the socket is closed, since a later accept may reuse the same
    // number.
    connections_.erase(c->socket.fd());
  }
  // Closing the descriptor also takes it out of the epoll set.
  c->socket.Close();
  Release(c->peer);
  --open_connections_;
}

void CommandListener::CloseIdle() {
  std::vector<std::shared_ptr<Connection>> idle;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    for (auto& [fd, c] : connections_) {
      if (!c->serving && now - c->last_command >= options_.idle_timeout) {
        // Marking it under the lock stops Ready from starting a reader before the close, which
        // happens outside the lock because CloseConnection takes mu_.
        c->serving = true;  // no reader task takes it any more
        idle.push_back(c);
      }
    }
  }
  for (const auto& c : idle) {
    log_.WriteLog("TCPServerThread: connection from " + DottedAddress(c->peer) +
                  " sent nothing for " + std::to_string(options_.idle_timeout.count() / 1000) +
                  " s; closed");
    CloseConnection(c);
  }
}

// Counts open connections per address and logs a refusal once: with a limit of 3 the fourth is
// refused and logged, the fifth refused silently, and after one closes the next refusal is logged
// again.
bool CommandListener::Admit(uint32_t peer) {
  bool log_refusal = false;
  {
    std::lock_guard lock(mu_);
    AddressConnections& a = addresses_[peer];
    if (a.open < options_.max_connections_per_address) {
      ++a.open;
      return true;
    }
    log_refusal = !a.refusal_logged;
    a.refusal_logged = true;
  }
  if (log_refusal) {
    log_.WriteLog("TCPServerThread: " + std::to_string(options_.max_connections_per_address) +
                  " command connections open from " + DottedAddress(peer) +
                  "; further connections from it are closed");
  }
  return false;
}

void CommandListener::Release(uint32_t peer) {
  std::lock_guard lock(mu_);
  auto it = addresses_.find(peer);
  if (it == addresses_.end()) return;
  // An entry is erased when its last connection closes, so the map holds only addresses with open
  // connections; dropping below the limit re-enables the refusal log.
  if (--it->second.open <= 0) {
    addresses_.erase(it);
  } else if (it->second.open < options_.max_connections_per_address) {
    it->second.refusal_logged = false;
  }
}

void CommandListener::HandleReceived(uint32_t peer, std::string_view received,
                                     std::optional<Operation>* run_here) {
  const std::string_view text = CommandText(received);
  // An announcement that Announce declines falls through and is handled as an ordinary command.
  if (IsAnnouncement(text) && Announce(peer, text, run_here)) return;
  // The log escapes control bytes itself; secrets never reach it.
  log_.WriteLog("str: " + MaskSecrets(text));
  Recognised r = RecogniseCommand(text, hooks_.archive_menu);
  if (r.unknown) log_.WriteLog("Call Unknow command from " + DottedAddress(peer));
  for (size_t i = 0; i < r.operations.size(); ++i) {
    StartedOperation& op = r.operations[i];
    // Only the last operation is held for the calling task to run after the hand-back; with three
    // operations the first two start at once.
    if (run_here && i + 1 == r.operations.size()) {
      *run_here =
          dispatcher_.AdmitReply(peer, op.code, std::move(op.device_id), std::move(op.data));
    } else {
      dispatcher_.StartReply(peer, op.code, std::move(op.device_id), std::move(op.data));
    }
  }
}

bool CommandListener::Announce(uint32_t peer, std::string_view text,
                               std::optional<Operation>* run_here) {
  const Announcement a = ParseAnnouncement(text);
  state_.set_client_version(a.app_version);
  log_.WriteLog("Application Version Velk-Order: " + a.app_version);
  if (!registry_.TestConnectionExistsByDeviceID(a.device_id)) {
    registry_.AddConnection(peer, a.device_id, 1, a.app_version);
  }
  if (hooks_.load_xmls) hooks_.load_xmls();
  const uint32_t flags = registry_.GetConnectionFlags(peer);
  const long long age = SecondsBetween(registry_.GetConnectionStartTime(peer), clock_.Now());
  // Registered at 10:00:00.000, an announcement at 10:00:10.999 (age 10) with the flag set returns
  // false and goes on as a command; one at 10:00:11.000 (age 11) starts the settings push again.
  if ((flags & kFlagSettingsPushStarted) == 0 || age > 10) {
    registry_.SetConnectionFlags(peer, kFlagSettingsPushStarted);
    if (run_here) {
      *run_here = dispatcher_.AdmitReply(peer, kOpStart, a.device_id, "");
    } else {
      dispatcher_.StartReply(peer, kOpStart, a.device_id, "");
    }
    return true;
  }
  return false;
}

}  // namespace dinerva
