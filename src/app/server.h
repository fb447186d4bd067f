// The server process: owns every process-wide component (settings, log, state, working
// folders, timers and the services built on them), brings them up in the fixed start-up
// order and takes them down in the reverse order.
//
// Threads: Start() and Stop() run on the main thread. Components start their own threads
// (listener, readers, reply threads, UDP responder, timers) and stop and join them in
// Stop(). Several Server objects may live in one process (tests): nothing here is global
// but the instance lock's name, which each server may choose.
#ifndef DINERVA_APP_SERVER_H_
#define DINERVA_APP_SERVER_H_

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "app/folder_lock.h"
#include "app/instance_lock.h"
#include "app/open_file_limit.h"
#include "app/pos_link.h"
#include "app/reachability_probe.h"
#include "core/clock.h"
#include "core/dependency_health.h"
#include "core/localization.h"
#include "core/log.h"
#include "core/login_guard.h"
#include "core/message_store.h"
#include "core/metrics.h"
#include "core/older_pos.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "core/timers.h"
#include "core/working_folders.h"
#include "services/image_sync.h"
#include "tablet/tablet_service.h"
#include "ui/status_server.h"

namespace dinerva {

class BillPreview;
class TDM;
class TPDM;
class TLoadingThread;
class CardClient;
class Velk6Client;

struct ServerOptions {
  std::filesystem::path program_folder;  // an existing folder
  std::string exe_name = "dinerva";      // its own settings file is this name + ".ini"
  std::string instance_name = InstanceLock::kDefaultName;
  // Where the tablet listener and the discovery responder listen when set (tests in one
  // process use loopback); kAnyAddress leaves it to the TabletListenAddress setting.
  uint32_t tablet_bind_address = kAnyAddress;
  // The pauses that pace tablets; the load driver may shorten them.
  ReplyPacing tablet_pacing;
  // How the status page's "Exit" asks the process to shut down (main raises SIGTERM, so
  // that Exit and the signals run the same shutdown). Empty: "Exit" is not available.
  std::function<void()> request_exit;
  // Where the start's settings summary goes besides the log (main: stderr); null: the log
  // alone.
  std::ostream* summary_out = nullptr;
};

class Server {
 public:
  Server(ServerOptions options, const Clock& clock);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  enum class StartResult {
    kStarted,
    kAlreadyRunning,
    kLockFailed,
    kFolderInUse,
    kFolderLockFailed
  };

  // Takes the instance lock, then the program-folder lock, then runs the three start-up
  // phases. kAlreadyRunning: another server holds the instance lock; "Dinerva is running."
  // was logged when the log could be opened. kLockFailed: the instance lock file could not
  // be made (instance_lock() names it and the error). kFolderInUse: a server under another
  // instance name runs on the same folder (folder_lock().holder() is its process id).
  // kFolderLockFailed: the folder lock file cannot be made (folder_lock().error()). In every
  // case but kStarted nothing else was touched.
  StartResult Start();
  const FolderLock& folder_lock() const { return folder_lock_; }

  // Logs "Application is about to be normally closed." and shuts the modules down in the
  // reverse order of start-up, joining every thread. Safe to call twice.
  void Stop();

  Log& log() { return *log_; }
  const InstanceLock& instance_lock() const { return instance_lock_; }
  const Settings& settings() const { return settings_; }
  const ServiceSettings& service_settings() const { return service_settings_; }
  const StartSettings& start_settings() const { return start_settings_; }
  ServerState& state() { return state_; }
  const WorkingFolders& folders() const { return *folders_; }
  // 7 for the XML interface, 6 for the older generation.
  int pos_generation() const { return pos_generation_; }
  // The tablet side; exists from module start-up on (nullptr before Start()).
  TabletService* tablet() { return tablet_.get(); }
  // The central server's transport, shared by every operation that talks to it; exists
  // from module start-up on. Its cached connections are closed at shutdown.
  Velk7Transport* transport() { return pos_link_ ? &pos_link_->transport() : nullptr; }
  // The reference download and the price loads; exists from the entry point on.
  ReferenceDownload* reference_download() { return pos_link_ ? pos_link_->download() : nullptr; }
  // Where waiter messages, dish comments and reservations are stored after their files are
  // written: the messages database from the entry point on (a NullMessageStore before, or
  // what a test set). Lives as long as the server.
  MessageStore& message_store() { return *message_store_; }
  // The older POS generation's client, used when pos_generation() is 6: the Dorn client
  // from module start-up on (unless a test set its own); an UnavailableOlderPos otherwise.
  OlderPos& older_pos() { return *older_pos_; }
  // Operator commands of the status page. Each answers false when its module is not
  // available in this build or did not start, so the page never reports a fake success.
  // Forgets which pictures each tablet has, so every tablet receives every picture again.
  bool ReloadImagesList();
  // Scans "Images" for new, changed and removed pictures now (nothing when the picture
  // module has no database). The poster export calls it after writing its pictures.
  void ScanImages();
  // Runs the poster export again now (the two-minute timer's work).
  bool ReloadPosterData();
  // The status page's "Exit": asks for the orderly shutdown through
  // ServerOptions::request_exit (false when there is none). Returns at once; Stop() runs
  // on the main thread.
  bool RequestExit();

  // Operations, POS exchanges and bytes pushed, counted since start.
  Metrics& metrics() { return metrics_; }
  // The health of every configured dependency; exists from module start-up on.
  DependencyHealth* health() { return health_.get(); }
  // The status page's port (0 when it is off or did not start).
  int status_port() const { return status_ ? status_->port() : 0; }

  // The error table's text for a central-server error number, the ErrorTextLookup that
  // CheckQueryResult takes.
  std::function<std::string(int)> error_texts() const;

  // Seam for tests; set before Start(). Replaces the reference refresh of each
  // announcement (default: ReferenceDownload::LoadXMLs).
  void set_load_xmls(std::function<void()> fn) { load_xmls_ = std::move(fn); }
  // Seams set before Start(): replace the message store and the older POS client. A null
  // pointer is ignored.
  void set_message_store(std::unique_ptr<MessageStore> store) {
    if (!store) return;
    message_store_ = std::move(store);
    message_store_replaced_ = true;
  }
  void set_older_pos(std::unique_ptr<OlderPos> pos) {
    if (!pos) return;
    older_pos_ = std::move(pos);
    older_pos_replaced_ = true;
  }

 private:
  // Fills the listener's and the responder's addresses from the test seam or the
  // TabletListenAddress setting; false (logged) when the setting is not an address.
  bool ChooseTabletAddresses(TabletConfig& config);
  void StartModules();  // phase 1
  void EntryPoint();    // phase 2
  void Activate();      // phase 3
  void StartStatusPage();
  // The settings check of a start (file, folders, language): to the log and summary_out.
  void ReportSettings();
  // The tablet networks and the login guard from their settings (module start-up).
  void ConfigureWhoMayTalk(TabletConfig& config);
  // Lists the dependencies that the settings configure, with their checks, and starts
  // the reachability probe (phase 3, once the listener has started).
  void WatchDependencies();

  const ServerOptions options_;
  const Clock& clock_;
  Settings settings_;
  InstanceLock instance_lock_;
  FolderLock folder_lock_;
  std::unique_ptr<Log> owned_log_;
  Log* log_ = &Log::Null();  // the owned log once Start() has opened it
  ServerState state_;
  Metrics metrics_{clock_};
  // Created once the log is open; outlives every component that reports to it.
  std::unique_ptr<DependencyHealth> health_;
  // Declared before the components whose threads use them, so they outlive those threads.
  std::unique_ptr<MessageStore> message_store_ = std::make_unique<NullMessageStore>();
  std::unique_ptr<OlderPos> older_pos_ = std::make_unique<UnavailableOlderPos>();
  // Whether the tablet addresses could be chosen (a broken TabletListenAddress is logged and
  // the tablet side stays closed rather than open on every address).
  bool tablet_listen_ok_ = true;
  bool older_pos_replaced_ = false;      // a test's client: the Dorn client is not created
  bool message_store_replaced_ = false;  // a test's store: no database module is created
  TDM* messages_db_ = nullptr;           // the message store when it is the database
  // Wrong waiter codes per address; created in module start-up, used by reply threads.
  std::unique_ptr<LoginGuard> login_guard_;
  Velk6Client* velk6_ = nullptr;  // the older POS client when it is the Dorn client
  // The side services whose operations the tablets call; created in module start-up.
  std::unique_ptr<CardClient> card_client_;
  std::unique_ptr<BillPreview> bill_preview_;
  std::unique_ptr<WorkingFolders> folders_;
  // The poster database and its exporter; exist from the entry point on. Declared before
  // the timers, whose thread calls the exporter, so they outlive it.
  std::unique_ptr<TPDM> poster_db_;
  std::unique_ptr<TLoadingThread> poster_export_;
  std::unique_ptr<Timers> timers_;
  // Picture synchronisation; exists from the entry point on.
  std::unique_ptr<TMSDM> images_;
  std::unique_ptr<TabletService> tablet_;
  std::unique_ptr<Localization> localization_;
  std::unique_ptr<PosLink> pos_link_;
  std::function<void()> load_xmls_;
  std::unique_ptr<StatusServer> status_;      // from phase 3 on; stopped first
  std::unique_ptr<ReachabilityProbe> probe_;  // from phase 3 on, when PosProbeInterval > 0
  StartSettings start_settings_;
  ServiceSettings service_settings_;
  OpenFileLimit open_files_;  // as raised in module start-up
  int pos_generation_ = 7;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace dinerva

#endif  // DINERVA_APP_SERVER_H_
