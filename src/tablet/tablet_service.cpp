/*
 * Assembles the tablet side around one StopSignal shared by the reply channel, the dispatcher and
 * the listener. The constructor builds them, and the Start methods open the discovery responder
 * and the command listener from the stored config. Stop raises the signal before any join, so
 * their pauses and bounded waits end early.
 */
#include "tablet/tablet_service.h"

#include <algorithm>

#include "tablet/reaper.h"

namespace dinerva {

// Members are built in declaration order, so stop_, registry_ and hooks_ exist before channel_ and
// dispatcher_ take references to them; `hooks` was moved, so only hooks_ may be read here.
TabletService::TabletService(TabletConfig config, TabletHooks hooks, Log& log, const Clock& clock,
                             ServerState& state, const Settings& settings,
                             const WorkingFolders& folders)
    : config_(config),
      hooks_(std::move(hooks)),
      log_(log),
      clock_(clock),
      state_(state),
      settings_(settings),
      registry_(log, clock),
      channel_(config.reply, log, state, folders, stop_, config.metrics),
      dispatcher_(DispatchDeps{log, state, registry_, folders, channel_, stop_, hooks_.loc_res,
                               config.pos_generation, config.max_replies_per_address,
                               config.metrics}),
      udp_(log) {}

bool TabletService::StartUdpResponder(int port) {
  return udp_.Start(config_.discovery_address, port, config_.allowed);
}

bool TabletService::StartCommandListener(int port) {
  ListenerOptions o;
  o.bind_address = config_.bind_address;
  o.port = port;
  o.max_connections = config_.max_connections;
  o.max_connections_per_address = config_.max_connections_per_address;
  o.allowed = config_.allowed;
  o.idle_timeout = config_.command_idle_timeout;
  o.send_timeout = config_.reply.ack_timeout;
  // Never more warm readers than connections, and a negative limit counts as 0: warm 4 with
  // max_connections 2 gives 2.
  o.warm_readers = std::min(config_.warm_reply_threads,
                            static_cast<size_t>(std::max(0, config_.max_connections)));
  // The archive hook reads settings_ on each call rather than once here.
  ListenerHooks h{hooks_.load_xmls, [this] { return settings_.ArchiveMenu(); }};
  listener_ = std::make_unique<CommandListener>(o, std::move(h), log_, clock_, state_, registry_,
                                                dispatcher_, stop_);
  return listener_->Start();
}

void TabletService::ReloadDeviceList() {
  dinerva::ReloadDeviceList(registry_, settings_.KeepAliveTimeout(), clock_, log_);
}

void TabletService::Stop() {
  stop_.Stop();
  udp_.Stop();
  if (listener_) listener_->Join();
  dispatcher_.Join();
}

}  // namespace dinerva
