#include "app/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/config_check.h"
#include "app/open_file_limit.h"
#include "app/order_operations.h"
#include "common/file_util.h"
#include "common/network_list.h"
#include "common/strings.h"
#include "core/bitmap_conversion.h"
#include "core/version.h"
#include "menu/reference_download.h"
#include "poster/poster_export.h"
#include "services/bill_preview.h"
#include "services/card_client.h"
#include "services/message_database.h"
#include "tablet/commands.h"
#include "tablet/image_operations.h"
#include "tablet/service_operations.h"
#include "velk6/velk6_client.h"
#include "velk7/transport.h"

namespace dinerva {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Free space the program folder's disk must have.
constexpr uint64_t kMinFreeBytes = 10ull << 20;

// How often messages kept in the journal are offered to the database again.
constexpr milliseconds kJournalRetryPeriod{5000};

Server::Server(ServerOptions options, const Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      settings_(options_.program_folder, options_.exe_name) {}

Server::~Server() { Stop(); }

Server::StartResult Server::Start() {
  if (!instance_lock_.Acquire(options_.instance_name, options_.program_folder)) {
    // The running instance holds its log; opening it here normally fails, and the line is
    // lost. No file is created and no folder is touched.
    Log log(ResolveBelow(options_.program_folder, "Serv.log"), 1 << 30, clock_, false);
    if (instance_lock_.error() != EWOULDBLOCK) {
      log.WriteLog("Start: cannot make the single-instance lock file " +
                   instance_lock_.path().string() + ": " + ErrnoText(instance_lock_.error()));
      return StartResult::kLockFailed;
    }
    log.WriteLog("Dinerva is running.");
    return StartResult::kAlreadyRunning;
  }
  switch (folder_lock_.Acquire(options_.program_folder)) {
    case FolderLock::Result::kHeld:
      break;
    case FolderLock::Result::kInUse:
      return StartResult::kFolderInUse;
    case FolderLock::Result::kFailed:
      return StartResult::kFolderLockFailed;
  }
  started_ = true;
  StartModules();
  EntryPoint();
  Activate();
  return StartResult::kStarted;
}

void Server::StartModules() {
  // 1. Defaults of ServiceSettings are the member initialisers.
  // 2. The log.
  const SettingsReader main = settings_.Main();
  start_settings_ = StartSettings::Read(main, settings_.Own());
  LogOptions log_options;
  log_options.max_size = start_settings_.LogFileMaxSize;
  log_options.keep_files = start_settings_.LogKeepFiles;
  log_options.json = start_settings_.LogJson;
  owned_log_ =
      std::make_unique<Log>(ResolveBelow(options_.program_folder, "Serv.log"), log_options, clock_);
  log_ = owned_log_.get();
  settings_.set_log(log_);
  if (start_settings_.LogKeepFiles < 1) {
    log_->WriteLog("LogKeepFiles " + std::to_string(start_settings_.LogKeepFiles) +
                   " is not a count of files; 1 backup is kept");
  }
  health_ = std::make_unique<DependencyHealth>(clock_, log_);
  // Every tablet costs descriptors: take all the system allows this process (logged after
  // the start line).
  open_files_ = RaiseOpenFileLimit();
  folders_ = std::make_unique<WorkingFolders>(options_.program_folder, *log_, clock_);
  timers_ = std::make_unique<Timers>(*log_);
  pos_link_ = std::make_unique<PosLink>(start_settings_, &metrics_, health_.get(), log_);
  // 8. The POS generation: the older one when its message server is configured.
  pos_generation_ = start_settings_.PosGeneration();
  if (pos_generation_ == 6 && !older_pos_replaced_) {
    auto velk6 = std::make_unique<Velk6Client>(
        Velk6Options::FromSettings(start_settings_,
                                   fs::absolute(folders_->Resolve("XMLS")).lexically_normal()),
        clock_, [this](std::string_view key, std::string_view def) {
          return localization_->GetLocRes(key, def);
        });
    velk6->set_health_report(
        [this](bool up, std::string error) { health_->Report("older_pos", up, error); });
    velk6_ = velk6.get();
    older_pos_ = std::move(velk6);
  }
  // 3. The connection registry and the operation table (created here, once the POS
  // generation that some operations branch on is known).
  TabletConfig tablet_config;
  tablet_listen_ok_ = ChooseTabletAddresses(tablet_config);
  tablet_config.max_connections = start_settings_.MaxTabletConnections;
  tablet_config.max_connections_per_address = start_settings_.MaxConnectionsPerAddress;
  tablet_config.command_idle_timeout = std::chrono::seconds(start_settings_.CommandIdleTimeout);
  tablet_config.max_replies_per_address = start_settings_.MaxRepliesPerAddress;
  ConfigureWhoMayTalk(tablet_config);
  int reply_port = start_settings_.TabletReplyPort;
  if (reply_port < 1 || reply_port > 65535) {
    log_->WriteLog("TabletReplyPort " + std::to_string(reply_port) +
                   " is not a port; 4242 is used");
    reply_port = 4242;
  }
  tablet_config.reply.port = static_cast<uint16_t>(reply_port);
  tablet_config.reply.ack_timeout = std::chrono::seconds(start_settings_.AckTimeout);
  tablet_config.reply.pacing = options_.tablet_pacing;
  tablet_config.pos_generation = pos_generation_;
  tablet_config.metrics = &metrics_;
  LocResFn loc_res = [this](std::string_view key, std::string_view def) {
    return localization_->GetLocRes(key, def);
  };
  // The reference refresh of each announcement; the download itself is built in the
  // entry point, before the listener starts.
  std::function<void()> load_xmls = load_xmls_;
  if (!load_xmls) {
    load_xmls = [this] {
      if (pos_link_) pos_link_->LoadXMLs();
    };
  }
  tablet_ = std::make_unique<TabletService>(tablet_config, TabletHooks{load_xmls, loc_res}, *log_,
                                            clock_, state_, settings_, *folders_);
  // 5. The card client with its settings.
  card_client_ = std::make_unique<CardClient>(CardClientOptions::FromSettings(start_settings_),
                                              *log_, clock_, *folders_, loc_res);
  card_client_->set_health_report(
      [this](bool up, std::string error) { health_->Report("card_server", up, error); });
  tablet_->Register(kOpCardInfo, CardInfoOperation(*card_client_));
  // 4. The languages found in "Localization"; 7. the error texts of section ERRORS.
  localization_ = std::make_unique<Localization>(options_.program_folder, *log_);
  localization_->ReadLanguages();
  localization_->ReadErrors(main);
  // 10. The picture database's library.
  try {
    InitializeSQLiteLibrary();
  } catch (const std::exception& e) {
    log_->WriteLog(std::string("DataModuleCreate: Error: ") + e.what());
  }
  // 11. Working folders.
  folders_->Prepare();
  // 12. The log folder of the executable's own settings file.
  if (!start_settings_.LogDir.empty()) {
    try {
      std::error_code ec;
      fs::create_directories(folders_->Resolve(start_settings_.LogDir), ec);
    } catch (const FileError&) {
      // A LogDir outside the program folder is not created; a failure is ignored.
    }
  }
  // 13. The poster export timer: its first cycle, half a second after start, marks the
  // server as started (file pushes wait for it); then every two minutes. The exporter
  // itself is built with the poster database in the entry point, before the timer runs.
  timers_->Add("PosterExport", TLoadingThread::kFirstDelay, TLoadingThread::kPeriod,
               [this] { poster_export_->Tick(); });
}

void Server::EntryPoint() {
  log_->WriteLog("Start ( ver. " + VersionText() + " )");
  log_->WriteLog(open_files_.Describe());
  ReportSettings();
  service_settings_ = ServiceSettings::Read(settings_.Main());
  // 3. The texts of the configured language, right after it is read.
  localization_->LoadTexts(AsciiLower(service_settings_.Lang));
  pos_link_->CreateDownload(*folders_, *log_, clock_, state_, settings_, service_settings_,
                            pos_generation_, *older_pos_);
  // 5. The messages database module: connects and writes what its journal kept from the
  // last run. Messages it could not write yet are retried by its timer.
  if (!message_store_replaced_) {
    auto tdm = std::make_unique<TDM>(MessageDatabaseConfig::FromSettings(start_settings_),
                                     *folders_, settings_, *log_, clock_);
    tdm->Start();
    messages_db_ = tdm.get();
    message_store_ = std::move(tdm);
    timers_->Add("MessageJournal", kJournalRetryPeriod, kJournalRetryPeriod,
                 [this] { messages_db_->FlushJournal(); });
  }
  if (ReferenceDownload* download = pos_link_->download(); download && messages_db_) {
    download->set_load_dish_comments([this] { messages_db_->LoadDishComments(); });
  }
  // The poster database module, and its exporter, which ends each cycle with the picture
  // scan.
  poster_db_ = std::make_unique<TPDM>(settings_, *log_, clock_);
  poster_db_->OpenConnection();
  poster_export_ = std::make_unique<TLoadingThread>(*poster_db_, *folders_, *log_, clock_, state_,
                                                    [this] { ScanImages(); });
  // The picture module: its database, its scan timer (none when UpdateTime is 0 or the
  // database is unusable) and its two operations.
  images_ = std::make_unique<TMSDM>(*log_, state_, *folders_);
  if (images_->DataModuleCreate() && service_settings_.UpdateTime > 0) {
    const auto period = std::chrono::seconds(service_settings_.UpdateTime);
    timers_->Add("GetChanges", period, period, [this] { images_->GetChanges(); });
  }
  RegisterImageOperations(
      *tablet_,
      ImageSyncHooks{[this](std::string_view udid) { images_->CreateUploadFile(udid); },
                     [this](std::string_view udid) { images_->SetNewCheckIDByClient(udid); }});
  // The bill preview asks the central server with the start-time address and password.
  bill_preview_ = std::make_unique<BillPreview>(
      BillPreviewDeps{pos_link_->transport(), settings_, service_settings_, *folders_, *log_});
  tablet_->Register(kOpGetBillPreview, BillPreviewOperation(*bill_preview_));
  // The order operations replace their stand-ins before the listener starts.
  RegisterOrderOperations(
      *tablet_, OrderServices{pos_link_->transport(), *folders_, *log_, clock_, service_settings_,
                              *message_store_, *older_pos_, pos_generation_,
                              [this](std::string_view key, std::string_view def) {
                                return localization_->GetLocRes(key, def);
                              },
                              error_texts(),
                              [this](std::string_view visit, std::string_view order) {
                                if (ReferenceDownload* d = reference_download())
                                  d->LoadPrices(visit, order);
                              },
                              login_guard_.get()});
}

void Server::ReportSettings() {
  ConfigCheckOptions o;
  o.program_folder = options_.program_folder;
  o.exe_name = options_.exe_name;
  o.ports_and_peers = false;
  const std::string text = CheckConfig(o).Text();
  for (const std::string& line : SplitAt(text, '\n')) {
    if (!line.empty()) log_->WriteLog("Settings check: " + line);
  }
  if (options_.summary_out != nullptr) *options_.summary_out << text << std::flush;
}

std::function<std::string(int)> Server::error_texts() const {
  return [this](int number) {
    return localization_ ? localization_->GetErrorText(number) : std::string();
  };
}

bool Server::ChooseTabletAddresses(TabletConfig& config) {
  if (options_.tablet_bind_address != kAnyAddress) {
    config.bind_address = config.discovery_address = options_.tablet_bind_address;
    return true;
  }
  const std::string& text = start_settings_.TabletListenAddress;
  if (text.empty()) return true;
  const std::optional<uint32_t> ip = ParseAddress(text);
  if (!ip) {
    log_->WriteLog("TabletListenAddress \"" + text +
                   "\" is not a dotted IPv4 address; tablets are not served");
    return false;
  }
  config.bind_address = *ip;
  // Tablets look for the server by broadcast, which reaches only a responder on every
  // address; a loopback address keeps the responder on loopback too.
  const bool loopback = (ntohl(*ip) >> 24) == 127;
  config.discovery_address = loopback ? *ip : kAnyAddress;
  return true;
}

void Server::Activate() {
  // 2. Bitmaps in "Images" become JPEG files, before the listener starts, so tablets never
  // see a half-converted folder.
  ConvertBmpToJPGs(folders_->Resolve("Images"), *log_);
  // 3. The discovery responder; 4. the command listener. A failure is logged by each and
  // the others still start.
  if (tablet_listen_ok_) {
    tablet_->StartUdpResponder(service_settings_.UDPPort);
    tablet_->StartCommandListener(service_settings_.TCPPort);
  }
  // 5. The reaper, its period read once here; a period of 0 or less turns it off (a
  // reaper ticking without pause would drop tablets in the middle of their announcement).
  if (start_settings_.UpdateDeviceListTime > 0) {
    const auto period = std::chrono::seconds(start_settings_.UpdateDeviceListTime);
    timers_->Add("ReloadDeviceList", period, period, [this] { tablet_->ReloadDeviceList(); });
  } else {
    log_->WriteLog("ReloadDeviceList: UpdateDeviceListTime = " +
                   std::to_string(start_settings_.UpdateDeviceListTime) +
                   "; tablets are not dropped from the list");
  }
  timers_->Start();
  StartStatusPage();
  WatchDependencies();
}

namespace {

// Whether a file can be created in `folder` now (the probe file is removed at once); the
// system's error text when not.
std::optional<std::string> FolderNotWritable(const fs::path& folder) {
  const fs::path probe =
      folder / (".health-" + std::to_string(::getpid()) + "-" +
                std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoText(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

}  // namespace

void Server::WatchDependencies() {
  DependencyHealth& h = *health_;
  std::vector<ProbeTarget> targets;
  // The POS server, or the older generation's message server.
  if (pos_generation_ == 7 && !service_settings_.ServAddr.empty()) {
    const std::string& addr = service_settings_.ServAddr;
    h.Configure("pos", addr + " (VELKSERV/ServAddr)");
    if (std::optional<ProbeTarget> t = ParseProbeAddress(addr, kDefaultServerPort)) {
      t->dependency = "pos";
      t->setting = "VELKSERV/ServAddr";
      targets.push_back(*t);
    } else {
      h.Report("pos", false, "ServAddr " + addr + " (VELKSERV/ServAddr) is not host or host:port");
    }
  }
  if (pos_generation_ == 6) {
    const std::string addr =
        start_settings_.DornIP + ":" + std::to_string(start_settings_.DornPort);
    h.Configure("older_pos", addr + " (VELK6/DORN_IP, DORN_PORT)");
    if (velk6_ != nullptr) {
      targets.push_back(ProbeTarget{"older_pos", start_settings_.DornIP, start_settings_.DornPort,
                                    "VELK6/DORN_IP, DORN_PORT"});
    }
  }
  if (card_client_ && card_client_->configured()) {
    h.Configure("card_server", start_settings_.BonraServIP + ":" +
                                   std::to_string(start_settings_.BonraServPort) +
                                   " (Bonra/BonraServIP, BonraServPort)");
  }
  // The databases: named in the settings, or connected at start with the default names.
  if (messages_db_ != nullptr &&
      (start_settings_.MessagesDSNSet || messages_db_->Health().connected)) {
    h.Watch("messages_db", "DSN " + start_settings_.MessagesDSN + " (MESSAGESDB/DSN)", [this] {
      const TDM::HealthFigures f = messages_db_->Health();
      std::string detail = std::to_string(f.backlog) + " messages waiting in the journal";
      if (f.oldest_seconds) {
        detail +=
            ", the oldest for " + std::to_string(static_cast<int64_t>(*f.oldest_seconds)) + " s";
      }
      return DependencyCheck{f.connected, f.error, detail};
    });
  }
  if (poster_db_ && (start_settings_.PosterDSNSet || poster_db_->up())) {
    h.Watch("poster_db", "DSN " + settings_.PosterDSN() + " (POSTER/DSN)", [this] {
      const bool up = poster_db_->up();
      return DependencyCheck{up, up ? std::string() : poster_db_->last_error(), {}};
    });
  }
  // The tablet command port, bound now or by the listener's retry later.
  const int tcp_port = service_settings_.TCPPort;
  h.Watch("tablet_port", "TCPPort " + std::to_string(tcp_port) + " (Service/TCPPort)",
          [this, tcp_port] {
            if (tablet_->tcp_port() != 0) return DependencyCheck{true, {}, {}};
            const int err = tablet_->tcp_bind_error();
            return DependencyCheck{false,
                                   "TCPPort " + std::to_string(tcp_port) +
                                       " (Service/TCPPort) is not listening" +
                                       (err != 0 ? ": " + ErrnoText(err) : std::string()) +
                                       "; no tablet can connect (tried again every 5 s)",
                                   {}};
          });
  if (start_settings_.StatusPort != 0) {
    const std::string where =
        start_settings_.StatusAddr + ":" + std::to_string(start_settings_.StatusPort);
    h.Configure("status_port", where + " (Service/StatusAddr, StatusPort)");
    h.Report("status_port", status_ != nullptr,
             where +
                 " (Service/StatusAddr, StatusPort): the status page is not listening (see "
                 "the StatusPage line of the log)");
  }
  const fs::path folder = options_.program_folder;
  h.Watch("disk", "the program folder's disk", [folder] {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) {
      return DependencyCheck{false, "the free space cannot be read: " + ErrnoText(errno), {}};
    }
    const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const std::string detail = std::to_string(free_bytes >> 20) + " MiB free";
    if (free_bytes < kMinFreeBytes) {
      return DependencyCheck{false,
                             "nearly full: " + detail + " (at least " +
                                 std::to_string(kMinFreeBytes >> 20) + " MiB needed)",
                             detail};
    }
    return DependencyCheck{true, {}, detail};
  });
  h.Watch("program_folder", folder.string(), [folder] {
    if (std::optional<std::string> why = FolderNotWritable(folder)) {
      return DependencyCheck{false, folder.string() + " is not writable: " + *why, {}};
    }
    return DependencyCheck{true, {}, {}};
  });
  // The language file of Lang.
  // Checked when Lang is set, or when language files are installed at all.
  const std::string lang = AsciiLower(service_settings_.Lang);
  const TLanguagesList languages = localization_->Languages();
  if (start_settings_.LangSet || !languages.empty()) {
    h.Configure("language_file",
                "Localization, Lang=" + service_settings_.Lang + " (Service/Lang)");
    bool found = false;
    for (const TLanguagesListItem& l : languages) found = found || l.shortname == lang;
    h.Report("language_file", found,
             "no language file in Localization has the short name " + service_settings_.Lang +
                 " (Service/Lang); tablets get the built-in English texts");
  }

  int interval = start_settings_.PosProbeInterval;
  if (interval < 0) {
    log_->WriteLog("PosProbeInterval " + std::to_string(interval) + " is negative; 30 is used");
    interval = 30;
  }
  if (interval == 0) {
    log_->WriteLog("PosProbe: off (PosProbeInterval = 0)");
    return;
  }
  if (targets.empty()) return;
  const auto connect_timeout = std::chrono::seconds(std::min(start_settings_.PosReplyTimeout, 10));
  probe_ = std::make_unique<ReachabilityProbe>(std::move(targets), std::chrono::seconds(interval),
                                               connect_timeout, h);
  probe_->Start();
}

void Server::ConfigureWhoMayTalk(TabletConfig& config) {
  // A setting that cannot be used as written is said on stderr and in the log, with what
  // is used instead.
  auto report = [this](const std::string& line) {
    log_->WriteLog(line);
    std::cerr << "dinerva: " << line << std::endl;
  };
  std::vector<std::string> errors;
  config.allowed = NetworkList::Parse(start_settings_.TabletNetworks, &errors);
  for (const std::string& e : errors) report("TabletNetworks: " + e + "; it is left out");
  if (!config.allowed.allows_all()) {
    log_->WriteLog("TabletNetworks: tablets are served from " + config.allowed.Describe() +
                   " only");
  }
  int failures = start_settings_.LoginFailuresAllowed;
  if (failures < 0) {
    report("LoginFailuresAllowed " + std::to_string(failures) + " is not a count; 5 is used");
    failures = 5;
  }
  int lock = start_settings_.LoginLockSeconds;
  if (lock < 1) {
    report("LoginLockSeconds " + std::to_string(lock) + " is not a time; 60 is used");
    lock = 60;
  }
  login_guard_ = std::make_unique<LoginGuard>(failures, std::chrono::seconds(lock), clock_, *log_);
}

void Server::StartStatusPage() {
  StatusServerOptions o;
  o.port = start_settings_.StatusPort;
  o.address = start_settings_.StatusAddr;
  o.token = start_settings_.StatusToken;
  StatusSources sources{StatusCaption(FileVersionText(), options_.program_folder),
                        ShowsReloadMenu(settings_.VelkConnect()),
                        options_.program_folder,
                        tablet_->registry(),
                        state_,
                        metrics_,
                        clock_,
                        *log_,
                        [this] { return tablet_->reply_threads(); },
                        [this]() -> std::optional<StatusFigures::Download> {
                          ReferenceDownload* d = reference_download();
                          const auto last = d ? d->LastDownload() : std::nullopt;
                          if (!last) return std::nullopt;
                          return StatusFigures::Download{last->time, last->fetched, last->failed};
                        },
                        [this]() -> std::optional<int64_t> {
                          try {
                            std::error_code ec;
                            const auto size =
                                fs::file_size(folders_->Resolve("XMLS\\menu.zip"), ec);
                            if (!ec) return static_cast<int64_t>(size);
                          } catch (const FileError&) {
                          }
                          return std::nullopt;
                        },
                        [this] {
                          std::vector<StatusFigures::LoginLock> locks;
                          if (!login_guard_) return locks;
                          for (const LoginGuard::Lock& l : login_guard_->Locked()) {
                            locks.push_back({DottedAddress(l.address), l.seconds_left});
                          }
                          return locks;
                        },
                        health_.get(),
                        [this](MetricsGauges& g) {
                          if (messages_db_ != nullptr) {
                            const TDM::HealthFigures f = messages_db_->Health();
                            g.journal_backlog = f.backlog;
                            g.journal_oldest_seconds = f.oldest_seconds;
                          }
                          if (ReferenceDownload* d = reference_download()) {
                            g.last_download_unix = d->LastSuccessUnixTime();
                          }
                        }};
  StatusCommands commands;
  commands.clear = [this] {
    ReferenceDownload* d = reference_download();
    if (d) d->Clear();
    return d != nullptr;
  };
  commands.reload_images = [this] { return ReloadImagesList(); };
  commands.reload_menu = [this] {
    ReferenceDownload* d = reference_download();
    if (d) d->ReloadMenu();
    return d != nullptr;
  };
  commands.reload_poster = [this] { return ReloadPosterData(); };
  commands.exit = [this] { return RequestExit(); };
  status_ = std::make_unique<StatusServer>(o, std::move(sources), std::move(commands));
  if (!status_->Start()) status_.reset();
}

bool Server::RequestExit() {
  if (!options_.request_exit) return false;
  options_.request_exit();
  return true;
}

void Server::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  state_.set_stopping();
  log_->WriteLog("Application is about to be normally closed.");
  // Exchanges with the central server in flight end now, whatever its pace, so that the
  // threads running them can be joined below without waiting for it.
  if (pos_link_) pos_link_->Stop();
  // Likewise the card lookups and the older POS generation's exchanges.
  if (card_client_) card_client_->Stop();
  older_pos_->Stop();
  if (probe_) probe_->Stop();
  // The page next: no command may start while the modules go down.
  if (status_) status_->Stop();
  timers_->Stop();
  // The responder, the listener with its readers, then the reply threads; all joined.
  if (tablet_) tablet_->Stop();
  // No thread uses the transport any more.
  if (pos_link_) pos_link_->CloseConnections();
}

bool Server::ReloadImagesList() { return images_ && images_->ReloadSyncImages(); }

void Server::ScanImages() {
  if (images_) images_->GetChanges();
}

bool Server::ReloadPosterData() { return poster_export_ && poster_export_->Export(); }

}  // namespace dinerva
