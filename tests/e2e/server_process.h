// Runs the real dinerva binary as a child process in a program folder of its own, for the
// end-to-end tests. Every wait is bounded; the destructor kills a server still running.
#ifndef DINERVA_TESTS_E2E_SERVER_PROCESS_H_
#define DINERVA_TESTS_E2E_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dinerva::e2e {

// A fresh, empty program folder below the test temp dir, named after the running test;
// removed when the test ends, passed or failed.
std::filesystem::path MakeProgramFolder(const std::string& tag = "");

// Writes `text` as Dinerva.ini in `folder`, through LoopbackOnly.
void WriteIni(const std::filesystem::path& folder, const std::string& text);

// `text` (a Dinerva.ini) with TabletListenAddress=127.0.0.1 in its [Service] section unless
// it names an address itself: a server a test starts listens for tablets on loopback only.
std::string LoopbackOnly(const std::string& text);

// testing_util::FreePort: a port for the server, outside the ephemeral range.
int FreePort();

// A lock name no other test uses.
std::string UniqueInstanceName();

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `dinerva --dir folder --instance-name name` plus `extra` arguments.
  void Start(const std::filesystem::path& folder, const std::string& instance_name,
             const std::vector<std::string>& extra = {});
  // Before Start: the server's standard error goes to `file` instead of the test's.
  void set_stderr_file(std::filesystem::path file) { stderr_file_ = std::move(file); }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Waits until Serv.log contains `text`; false after `timeout`.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::string ReadLog() const;

  void Signal(int sig) const;
  // The exit status (or 128 + signal), or nullopt when still running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  std::filesystem::path folder_;
  std::filesystem::path stderr_file_;
};

}  // namespace dinerva::e2e

#endif  // DINERVA_TESTS_E2E_SERVER_PROCESS_H_
