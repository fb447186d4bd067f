// What `dinerva --check-config` checks and what a normal start reports: the settings file
// against the settings list (unknown names, malformed or out-of-range values), the folders
// the server writes, the language file, and, when asked, the ports and the peers the
// settings name (the POS, the older POS's message server, the card server, the messages and
// poster databases). One line per check: OK, WARN or FAIL and what to do; then the settings
// in force, secrets masked.
//
// Every network wait is bounded by ConfigCheckOptions::peer_timeout. Runs on the calling
// thread. Writes nothing but a probe file in each folder it checks, removed at once (and
// whatever a database's driver makes when it is connected to).
#ifndef DINERVA_APP_CONFIG_CHECK_H_
#define DINERVA_APP_CONFIG_CHECK_H_

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings_schema.h"

namespace dinerva {

struct ConfigCheckOptions {
  std::filesystem::path program_folder;
  std::string exe_name = "dinerva";
  // The single-instance lock's name: when a server of this name runs, its ports are in use
  // by it, and are not checked.
  std::string instance_name;
  // Also bind the ports and connect to the peers (--check-config). A start checks only the
  // file, the folders and the language: the server itself finds out about its ports and
  // peers as it runs.
  bool ports_and_peers = true;
  std::chrono::milliseconds peer_timeout{5000};
};

struct ConfigReport {
  std::vector<CheckLine> checks;
  std::vector<std::string> settings;  // "[Section] Key = value", secrets masked

  int Count(CheckLevel level) const;
  // The checks as "FAIL <text>" lines, the settings in force, and the count of FAIL and
  // WARN; each line ends with "\n".
  std::string Text() const;
};

ConfigReport CheckConfig(const ConfigCheckOptions& options);

// Reads the settings files as a start would: empty when they can be read (or are missing),
// else why not ("cannot read <file>: <system error>").
std::string UnreadableSettings(const std::filesystem::path& program_folder,
                               const std::string& exe_name);

}  // namespace dinerva

#endif  // DINERVA_APP_CONFIG_CHECK_H_
