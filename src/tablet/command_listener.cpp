#include "tablet/command_listener.h"

#include <sys/socket.h>

#include <exception>
#include <memory>

#include "common/file_util.h"
#include "tablet/commands.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kGreeting{"Connected\0", 10};

// The received text as a log line: control characters become "?", so a tablet cannot
// forge log lines.
std::string ForLog(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// Milliseconds since 30 December 1899, in whole numbers.
long long Milliseconds(const DateTime& t) {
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
      stop_(stop) {}

bool CommandListener::Start() {
  if (options_.port == -1) log_.WriteLog("StartTCPServer: CONNECTION_TCP_PORT = -1");
  const bool listening = OpenListener(true);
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
  listener_ = std::move(s);
  port_.store(LocalPort(listener_));
  log_.WriteLog("TCPServerThread: START. Port: " + std::to_string(port_.load()));
  return true;
}

void CommandListener::Join() {
  if (thread_.joinable()) thread_.join();
  readers_.JoinAll();
}

void CommandListener::Listen() {
  try {
    while (!stop_.stopped()) {
      if (!listener_.valid()) {
        if (stop_.SleepFor(options_.bind_retry)) OpenListener(false);
        continue;
      }
      Socket s;
      uint32_t peer = 0;
      int err = 0;
      IoStatus st = TcpAccept(listener_, milliseconds(200), &s, &peer, &err);
      if (st == IoStatus::kError) {
        stop_.SleepFor(milliseconds(50));  // a failed accept is retried after a short pause
        continue;
      }
      if (st != IoStatus::kOk) continue;
      if (open_connections_.load() >= options_.max_connections) {
        log_.WriteLog("TCPServerThread: " + std::to_string(options_.max_connections) +
                      " command connections open; connection from " + DottedAddress(peer) +
                      " closed");
        continue;
      }
      if (!Admit(peer)) continue;
      ++open_connections_;
      auto owned = std::make_shared<Socket>(std::move(s));
      if (!readers_.Spawn([this, owned, peer] {
            Read(std::move(*owned), peer);
            Release(peer);
            --open_connections_;
          })) {
        Release(peer);
        --open_connections_;
        log_.WriteLog("TCPServerThread: cannot start a reader; connection from " +
                      DottedAddress(peer) + " closed");
      }
    }
  } catch (const std::exception& e) {
    log_.WriteLog(std::string("ConnetionTCPServerThread. Error: ") + e.what());
  }
  listener_.Close();
}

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
  if (--it->second.open <= 0) {
    addresses_.erase(it);
  } else if (it->second.open < options_.max_connections_per_address) {
    it->second.refusal_logged = false;
  }
}

void CommandListener::Read(Socket s, uint32_t peer) {
  try {
    SetKeepAlive(s, options_.keepalive_idle_seconds, options_.keepalive_interval_seconds,
                 options_.keepalive_count);
    if (SendAll(s, kGreeting, options_.send_timeout, &stop_.flag()) != IoStatus::kOk) {
      log_.WriteLog("Error: Socket " + std::to_string(s.fd()) + " Send: Connected");
      return;
    }
    std::string buf(kMaxCommandSize, '\0');
    auto last_command = std::chrono::steady_clock::now();
    while (!stop_.stopped()) {
      size_t got = 0;
      IoStatus st = RecvSome(s, buf.data(), buf.size(), milliseconds(250), &got);
      if (st == IoStatus::kTimeout) {
        if (std::chrono::steady_clock::now() - last_command >= options_.idle_timeout) {
          log_.WriteLog("TCPServerThread: connection from " + DottedAddress(peer) +
                        " sent nothing for " +
                        std::to_string(options_.idle_timeout.count() / 1000) + " s; closed");
          break;
        }
        continue;
      }
      if (st != IoStatus::kOk) break;
      last_command = std::chrono::steady_clock::now();
      HandleReceived(peer, std::string_view(buf.data(), got));
    }
  } catch (const std::exception& e) {
    log_.WriteLog(std::string("TCPServerThread reader. Error: ") + e.what());
  }
}

void CommandListener::HandleReceived(uint32_t peer, std::string_view received) {
  const std::string_view text = CommandText(received);
  if (IsAnnouncement(text) && Announce(peer, text)) return;
  log_.WriteLog("str: " + ForLog(MaskSecrets(text)));
  Recognised r = RecogniseCommand(text, hooks_.archive_menu);
  if (r.unknown) log_.WriteLog("Call Unknow command from " + DottedAddress(peer));
  for (StartedOperation& op : r.operations) {
    dispatcher_.StartReply(peer, op.code, std::move(op.device_id), std::move(op.data));
  }
}

bool CommandListener::Announce(uint32_t peer, std::string_view text) {
  const Announcement a = ParseAnnouncement(text);
  state_.set_client_version(a.app_version);
  log_.WriteLog("Application Version Velk-Order: " + ForLog(a.app_version));
  if (!registry_.TestConnectionExistsByDeviceID(a.device_id)) {
    registry_.AddConnection(peer, a.device_id, 1, a.app_version);
  }
  if (hooks_.load_xmls) hooks_.load_xmls();
  const uint32_t flags = registry_.GetConnectionFlags(peer);
  const long long age = SecondsBetween(registry_.GetConnectionStartTime(peer), clock_.Now());
  if ((flags & kFlagSettingsPushStarted) == 0 || age > 10) {
    registry_.SetConnectionFlags(peer, kFlagSettingsPushStarted);
    dispatcher_.StartReply(peer, kOpStart, a.device_id, "");
    return true;
  }
  return false;
}

}  // namespace dinerva
