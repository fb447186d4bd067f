// dinerva: the restaurant LAN server. Runs in the foreground until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/config_check.h"
#include "app/server.h"
#include "core/version.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: dinerva [--dir DIR] [--instance-name NAME] [--check-config] [--version] [--help]\n"
    "  --dir DIR             program folder (default: the executable's folder)\n"
    "  --instance-name NAME  name of the single-instance lock (default: the standard one)\n"
    "  --check-config        check the settings, folders, ports and peers, print the\n"
    "                        settings in force and exit (0: nothing failed, 1: a check failed)\n"
    "  --version             print the version and exit\n"
    "  --help                print this text and exit\n";

fs::path ExecutableFolder() {
  std::error_code ec;
  // /proc/self/exe names the running binary. If it cannot be read, the current directory is used
  // instead.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  dinerva::ServerOptions options;
  // Only the last path component of argv[0] is kept; it is the name passed on to the settings
  // loading.
  options.exe_name = fs::path(argv[0]).filename().string();
  std::string dir;
  bool check_config = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that needs a value but is the last argument falls through to the unknown-option
    // branch and exits with 2.
    if ((arg == "--dir" || arg == "--instance-name") && i + 1 < argc) {
      (arg == "--dir" ? dir : options.instance_name) = argv[++i];
    } else if (arg == "--check-config") {
      check_config = true;
    } else if (arg == "--version") {
      std::cout << "dinerva " << dinerva::VersionText() << "\n";
      return 0;
    } else if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "dinerva: unknown or incomplete option '" << arg << "'\n" << kUsage;
      return 2;
    }
  }
  // An explicitly empty instance name is rejected here, with exit code 2 like the other usage
  // errors.
  if (options.instance_name.empty()) {
    std::cerr << "dinerva: --instance-name must not be empty\n";
    return 2;
  }
  std::error_code ec;
  // A relative --dir is resolved against the starting working directory, before the chdir below
  // changes it.
  options.program_folder = dir.empty() ? ExecutableFolder() : fs::absolute(dir, ec);
  if (ec || !fs::is_directory(options.program_folder, ec)) {
    std::cerr << "dinerva: program folder '" << dir << "' does not exist\n";
    return 2;
  }
  // canonical resolves symlinks. The chdir then makes relative paths used later land inside the
  // program folder.
  options.program_folder = fs::canonical(options.program_folder, ec);
  if (::chdir(options.program_folder.c_str()) != 0) {
    std::cerr << "dinerva: cannot enter '" << options.program_folder.string()
              << "': " << std::strerror(errno) << "\n";
    return 2;
  }

  // The check mode skips the UnreadableSettings gate because CheckFile reports an unreadable file
  // as a FAIL. It exits with 1 when any FAIL exists.
  if (check_config) {
    dinerva::ConfigCheckOptions check;
    check.program_folder = options.program_folder;
    check.exe_name = options.exe_name;
    check.instance_name = options.instance_name;
    const dinerva::ConfigReport report = dinerva::CheckConfig(check);
    std::cout << report.Text();
    return report.Count(dinerva::CheckLevel::kFail) == 0 ? 0 : 1;
  }
  // A settings file that is there but cannot be read would start the server on defaults
  // (other ports, no POS): it stops the start instead.
  if (const std::string why = dinerva::UnreadableSettings(options.program_folder, options.exe_name);
      !why.empty()) {
    std::cerr << "dinerva: " << why << "; the server does not start on default settings\n";
    return 3;
  }

  // Signals are taken by this thread alone, with sigwait; every other thread blocks them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // The mask is set before the Server exists, so threads it starts inherit the block and only
  // sigwait below receives these signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // The status page's "Exit" raises SIGTERM, so it ends in the same sigwait below.
  options.request_exit = [] { ::kill(::getpid(), SIGTERM); };
  dinerva::SystemClock clock;
  options.summary_out = &std::cerr;
  dinerva::Server server(options, clock);
  switch (server.Start()) {
    case dinerva::Server::StartResult::kStarted:
      break;
    case dinerva::Server::StartResult::kAlreadyRunning:
      std::cerr << "dinerva: Dinerva is running. (another server holds the lock file "
                << server.instance_lock().path().string() << ")\n";
      return 1;
    case dinerva::Server::StartResult::kLockFailed:
      std::cerr << "dinerva: cannot make the single-instance lock file "
                << server.instance_lock().path().string() << ": "
                << std::strerror(server.instance_lock().error())
                << "; its folder must be writable for this user\n";
      return 4;
  }
  int sig = 0;
  // sigwait returns on either SIGTERM or SIGINT, including one raised by request_exit, and Stop
  // then runs on this thread.
  sigwait(&stop_signals, &sig);
  server.Stop();
  return 0;
}
