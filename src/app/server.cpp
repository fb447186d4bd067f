#include "app/server.h"

#include <chrono>

#include "common/file_util.h"
#include "core/bitmap_conversion.h"
#include "core/version.h"

namespace dinerva {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

Server::Server(ServerOptions options, const Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      settings_(options_.program_folder, options_.exe_name) {}

Server::~Server() { Stop(); }

Server::StartResult Server::Start() {
  if (!instance_lock_.Acquire(options_.instance_name)) {
    // The running instance holds its log; opening it here normally fails, and the line is
    // lost. No file is created and no folder is touched.
    Log log(ResolveBelow(options_.program_folder, "Serv.log"), 1 << 30, clock_, false);
    log.WriteLog("Dinerva is running.");
    return StartResult::kAlreadyRunning;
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
  owned_log_ = std::make_unique<Log>(ResolveBelow(options_.program_folder, "Serv.log"),
                                     start_settings_.LogFileMaxSize, clock_);
  log_ = owned_log_.get();
  folders_ = std::make_unique<WorkingFolders>(options_.program_folder, *log_, clock_);
  timers_ = std::make_unique<Timers>(*log_);
  // 8. The POS generation: the older one when its message server is configured.
  pos_generation_ = (!start_settings_.DornIP.empty() && start_settings_.DornPort != 0) ? 6 : 7;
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
  // 13. The first export cycle ends half a second after start and marks the server as
  // started; file pushes wait for it.
  timers_->Add("PosterExport", milliseconds(500), milliseconds(0),
               [this] { state_.set_server_started(); });
}

void Server::EntryPoint() {
  log_->WriteLog("Start ( ver. " + VersionText() + " )");
  service_settings_ = ServiceSettings::Read(settings_.Main());
}

void Server::Activate() {
  ConvertBmpToJPGs(folders_->Resolve("Images"), *log_);
  timers_->Start();
}

void Server::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  state_.set_stopping();
  log_->WriteLog("Application is about to be normally closed.");
  timers_->Stop();
}

}  // namespace dinerva
