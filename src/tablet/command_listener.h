// The tablet command listener: a listening TCP socket on the command port, one reader
// thread per accepted connection, the greeting, the announcement and the hand-over of
// every recognised command to the operation dispatcher.
//
// Design: Start() opens the socket on the calling thread (so the port is ready when it
// returns) and starts the listener thread. The listener thread waits (epoll, 200 ms slices,
// checking the stop signal between them) on the listening socket and on every open command
// connection that is between commands; it accepts, greets, and closes a connection that
// has sent nothing for `idle_timeout` (logged). When a connection has a command, a reader
// task on the set's threads receives it and handles it (an announcement waits there for
// the reference refresh), then hands the connection back to the listener thread and
// runs the command's reply itself (a further operation of the same command gets a reply
// thread of its own), so commands of one connection are handled one after another, a
// reply never holds up the next command, and an idle tablet costs no thread. TCP
// keep-alive ends the connection of a tablet that vanished. At most
// `max_connections` connections are open, and at most `max_connections_per_address` for one
// address, so one address cannot hold every slot; a connection beyond either is closed at
// once (logged once until the count falls again). A connection from an address outside
// `allowed` (TabletNetworks) is closed at once, before the greeting, and logged once per
// address. When the port cannot be bound, "Error
// bin" is logged and the listener thread tries again every `bind_retry` (logged once) until
// it can or the server stops. Stop() joins the listener and every reader task and closes
// the connections; the caller sets the shared stop signal first.
#ifndef DINERVA_TABLET_COMMAND_LISTENER_H_
#define DINERVA_TABLET_COMMAND_LISTENER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/network_list.h"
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
  NetworkList allowed;                             // the addresses that may connect (empty: any)
  std::chrono::milliseconds idle_timeout{300000};  // a command connection sending nothing
  std::chrono::milliseconds bind_retry{5000};
  std::chrono::milliseconds send_timeout{30000};  // for the greeting
  int keepalive_idle_seconds = 180;
  int keepalive_interval_seconds = 30;
  int keepalive_count = 4;
  // Idle reader threads kept ready (Start creates them), so that tablets sending at once
  // wake waiting threads instead of each creating one. A reader also runs its command's
  // reply, so these serve the replies too.
  size_t warm_readers = 0;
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
  ~CommandListener();
  CommandListener(const CommandListener&) = delete;
  CommandListener& operator=(const CommandListener&) = delete;

  // Opens the socket and starts the listener thread. True when the port is listening.
  // False when it is not yet: "Error bin", "Error listen" or "Error INVALID_SOCKET" was
  // logged and the listener thread tries again every `bind_retry`; the server runs on.
  bool Start();
  // Joins the listener and the reader tasks and closes every connection (the stop signal
  // must be set).
  void Join();
  // The bound port; 0 while the listener is not listening.
  uint16_t port() const { return port_.load(); }
  // The errno of the last failed attempt to open the port; 0 once it is listening.
  int bind_error() const { return bind_errno_.load(); }
  // Reader tasks handling a command now.
  size_t readers() const { return readers_.running(); }

  // One receive of a connection from `peer` (what a reader does with it); public so that
  // tests can drive the recognition without sockets. Each operation the command starts
  // gets a reply thread of its own; with `run_here`, the last one is admitted into it
  // instead, for the caller to run (OperationDispatcher::RunAdmitted).
  void HandleReceived(uint32_t peer, std::string_view received,
                      std::optional<Operation>* run_here = nullptr);

 private:
  // Opens the listening socket and logs the START line. On failure logs the failing
  // step when `report` (the first failure of an outage) and returns false.
  bool OpenListener(bool report);
  void Listen();
  // Counts a new connection of `peer`; false (logged once a burst) when the address has
  // its maximum open already.
  bool Admit(uint32_t peer);
  void Release(uint32_t peer);
  // One open command connection. Between commands the listener thread watches it (armed
  // once in epoll); while a reader task serves a command, only that task touches it.
  struct Connection {
    Socket socket;
    uint32_t peer = 0;
    std::chrono::steady_clock::time_point last_command;  // guarded by mu_
    bool serving = false;                                // guarded by mu_
    bool closed = false;                                 // guarded by mu_
  };
  // Greets an accepted connection and starts watching it.
  void Open(Socket s, uint32_t peer);
  // Accepts what the listening socket has waiting.
  void AcceptWaiting();
  // A watched connection has input: hands it to a reader task.
  void Ready(int fd);
  // The reader task: one receive, handled; then the connection is watched again or closed,
  // and the task runs the command's (last) reply itself.
  void Serve(const std::shared_ptr<Connection>& c);
  // Watches `c` for its next command (false when it could not be armed).
  bool Arm(const std::shared_ptr<Connection>& c, bool add);
  // Closes `c` once and gives its slot back.
  void CloseConnection(const std::shared_ptr<Connection>& c);
  void CloseIdle();
  // True when the announcement started the settings push.
  bool Announce(uint32_t peer, std::string_view text, std::optional<Operation>* run_here);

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
  std::atomic<int> bind_errno_{0};  // a value only; nothing else is published through it
  std::thread thread_;              // owned by the Start/Join caller
  int epoll_fd_ = -1;               // set in Start, closed by the destructor
  ThreadSet readers_;
  std::atomic<int> open_connections_{0};  // a counter only; no other data depends on it
  struct AddressConnections {
    int open = 0;
    bool refusal_logged = false;  // since the count last fell below the maximum
  };
  std::mutex mu_;
  std::map<uint32_t, AddressConnections> addresses_;        // guarded by mu_; entries with open > 0
  std::map<int, std::shared_ptr<Connection>> connections_;  // guarded by mu_; by descriptor
  // Addresses outside `allowed` whose refusal was logged; owned by the listener thread.
  std::set<uint32_t> refused_logged_;
};

}  // namespace dinerva

#endif  // DINERVA_TABLET_COMMAND_LISTENER_H_
