// The tablet command listener: a listening TCP socket on the command port, one reader
// thread per accepted connection, the greeting, the announcement and the hand-over of
// every recognised command to the operation dispatcher.
//
// Design: Start() opens the socket on the calling thread (so the port is ready when it
// returns) and starts the listener thread, which accepts in 200 ms slices and checks the
// stop signal between them. Each reader polls its connection in 250 ms slices, so it sees
// the stop signal promptly while an idle tablet keeps the connection open; TCP keep-alive
// ends the reader of a tablet that vanished, and a connection that has sent nothing for
// `idle_timeout` is closed (logged). At most `max_connections` readers run, and at most
// `max_connections_per_address` for one address, so one address cannot hold every slot; a
// connection beyond either is closed at once (logged once until the count falls again).
// When the port cannot be bound, "Error bin" is logged and the listener thread tries again
// every `bind_retry` (logged once) until it can or the server stops. Stop() joins the
// listener and every reader; the caller sets the shared stop signal first.
#ifndef DINERVA_TABLET_COMMAND_LISTENER_H_
#define DINERVA_TABLET_COMMAND_LISTENER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/socket.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/server_state.h"
#include "tablet/connection_registry.h"
#include "tablet/operation_dispatch.h"
#include "tablet/stop_signal.h"
#include "tablet/thread_set.h"

namespace dinerva {

struct ListenerOptions {
  uint32_t bind_address = kAnyAddress;
  int port = 2525;  // 0: any free port (tests)
  int max_connections = 256;
  int max_connections_per_address = 8;
  std::chrono::milliseconds idle_timeout{300000};  // a command connection sending nothing
  std::chrono::milliseconds bind_retry{5000};
  std::chrono::milliseconds send_timeout{30000};  // for the greeting
  int keepalive_idle_seconds = 180;
  int keepalive_interval_seconds = 30;
  int keepalive_count = 4;
};

struct ListenerHooks {
  // The reference refresh, run synchronously on every announcement (may be empty).
  std::function<void()> load_xmls;
  // The on-use setting EXPORTDATA/ArchiveMenu, asked on each "ZipMenu:".
  std::function<bool()> archive_menu;
};

class CommandListener {
 public:
  CommandListener(ListenerOptions options, ListenerHooks hooks, Log& log, const Clock& clock,
                  ServerState& state, TConnectionList& registry, OperationDispatcher& dispatcher,
                  const StopSignal& stop);
  ~CommandListener() { Join(); }
  CommandListener(const CommandListener&) = delete;
  CommandListener& operator=(const CommandListener&) = delete;

  // Opens the socket and starts the listener thread. True when the port is listening.
  // False when it is not yet: "Error bin", "Error listen" or "Error INVALID_SOCKET" was
  // logged and the listener thread tries again every `bind_retry`; the server runs on.
  bool Start();
  // Joins the listener and the readers (the stop signal must be set).
  void Join();
  // The bound port; 0 while the listener is not listening.
  uint16_t port() const { return port_.load(); }
  size_t readers() const { return readers_.running(); }

  // One receive of a connection from `peer` (what a reader does with it); public so that
  // tests can drive the recognition without sockets.
  void HandleReceived(uint32_t peer, std::string_view received);

 private:
  // Opens the listening socket and logs the START line. On failure logs the failing
  // step when `report` (the first failure of an outage) and returns false.
  bool OpenListener(bool report);
  void Listen();
  // Counts a new connection of `peer`; false (logged once a burst) when the address has
  // its maximum open already.
  bool Admit(uint32_t peer);
  void Release(uint32_t peer);
  void Read(Socket s, uint32_t peer);
  // True when the announcement started the settings push.
  bool Announce(uint32_t peer, std::string_view text);

  const ListenerOptions options_;
  const ListenerHooks hooks_;
  Log& log_;
  const Clock& clock_;
  ServerState& state_;
  TConnectionList& registry_;
  OperationDispatcher& dispatcher_;
  const StopSignal& stop_;

  Socket listener_;  // owned by the listener thread once started
  // Set once when the socket is bound; an atomic because it may be bound after Start.
  std::atomic<uint16_t> port_{0};
  std::thread thread_;  // owned by the Start/Join caller
  ThreadSet readers_;
  std::atomic<int> open_connections_{0};  // a counter only; no other data depends on it
  struct AddressConnections {
    int open = 0;
    bool refusal_logged = false;  // since the count last fell below the maximum
  };
  std::mutex mu_;
  std::map<uint32_t, AddressConnections> addresses_;  // guarded by mu_; entries with open > 0
};

}  // namespace dinerva

#endif  // DINERVA_TABLET_COMMAND_LISTENER_H_
