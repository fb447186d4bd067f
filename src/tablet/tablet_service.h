// The tablet side of the server: the connection registry, the operation table and its
// reply threads, the command listener, the discovery responder and the reaper pass.
//
// Lifecycle (driven by the Server's start-up phases): construct (the registry and the
// operation table exist from module start-up), Register() later layers' handlers, then
// StartUdpResponder() and StartCommandListener() in phase 3 (the ports are
// read in phase 2), ReloadDeviceList() on each
// reaper tick, and Stop() at shutdown: it stops the responder, the listener and its
// readers, then every reply thread and the reply loop, and joins them all.
//
// Thread-safe after construction, except that Register() must precede the listener.
#ifndef DINERVA_TABLET_TABLET_SERVICE_H_
#define DINERVA_TABLET_TABLET_SERVICE_H_

#include <chrono>
#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/log.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "core/working_folders.h"
#include "tablet/command_listener.h"
#include "tablet/connection_registry.h"
#include "tablet/operation_dispatch.h"
#include "tablet/reply_channel.h"
#include "tablet/stop_signal.h"
#include "tablet/udp_responder.h"

namespace dinerva {

struct TabletConfig {
  // Where the command listener binds, and where the discovery responder does.
  uint32_t bind_address = kAnyAddress;
  uint32_t discovery_address = kAnyAddress;
  int max_connections = 256;
  int max_connections_per_address = 8;  // command connections from one address
  NetworkList allowed;  // the addresses that may connect and are answered (empty: any)
  std::chrono::milliseconds command_idle_timeout{300000};
  int max_replies_per_address = 16;  // operations of one address running at once
  ReplyOptions reply;
  int pos_generation = 7;
  // Idle reader threads kept ready (see ListenerOptions::warm_readers), at most
  // max_connections; a reader runs its command's reply.
  // A few: a burst grows the set on demand, and what it grew ends after the idle time, so
  // an idle server keeps only these.
  size_t warm_reply_threads = 4;
  // Counts operations and bytes pushed; may be null. Must outlive the service.
  Metrics* metrics = nullptr;
};

struct TabletHooks {
  std::function<void()> load_xmls;  // the reference refresh of each announcement
  LocResFn loc_res;                 // translated texts; empty: the defaults
};

class TabletService {
 public:
  TabletService(TabletConfig config, TabletHooks hooks, Log& log, const Clock& clock,
                ServerState& state, const Settings& settings, const WorkingFolders& folders);
  ~TabletService() { Stop(); }
  TabletService(const TabletService&) = delete;
  TabletService& operator=(const TabletService&) = delete;

  TConnectionList& registry() { return registry_; }
  void Register(int code, OperationHandler handler) {
    dispatcher_.Register(code, std::move(handler));
  }

  // `port` 0 picks a free port (tests).
  // Starts an operation as if a command had asked for it (follow-ups, tests).
  void StartReply(uint32_t ip, int code, std::string device_id, std::string data) {
    dispatcher_.StartReply(ip, code, std::move(device_id), std::move(data));
  }
  bool StartUdpResponder(int port);
  bool StartCommandListener(int port);
  // One reaper pass with KeepAliveTimeout read now.
  void ReloadDeviceList();
  void Stop();

  uint16_t tcp_port() const { return listener_ ? listener_->port() : 0; }
  // The errno of the command port's last failed bind (0 when bound or not tried).
  int tcp_bind_error() const { return listener_ ? listener_->bind_error() : 0; }
  uint16_t udp_port() const { return udp_.port(); }
  // Operations running now on reply threads.
  size_t reply_threads() const { return dispatcher_.running(); }

 private:
  const TabletConfig config_;
  const TabletHooks hooks_;
  Log& log_;
  const Clock& clock_;
  ServerState& state_;
  const Settings& settings_;
  StopSignal stop_;
  TConnectionList registry_;
  ReplyChannel channel_;
  OperationDispatcher dispatcher_;
  UdpResponder udp_;
  std::unique_ptr<CommandListener> listener_;  // set by StartCommandListener
};

}  // namespace dinerva

#endif  // DINERVA_TABLET_TABLET_SERVICE_H_
