// The health of everything the server depends on: the POS server, the older POS's message
// server, the card server, the messages and poster databases, the tablet command port, the
// status port, the disk, the program folder and the language file. One place knows, for
// each dependency that is configured, whether it is up, since when, and the last error in
// plain words (host:port, the setting that names it, the system's error text), so that the
// status page, /readyz and /metrics all tell the same story.
//
// A dependency learns its state in one of two ways: the component that uses it reports the
// result of each use (Report), or a check is run each time the state is read (Watch), for
// what is cheap to look at (a bound port, free disk space). A dependency that is not
// configured is not listed. One that has not been used yet counts as up ("not checked").
// A change between up and down is logged once, with the error.
//
// Thread-safe: Report and Snapshot may be called from any thread. The checks of Watch run
// on the thread that calls Snapshot, outside the lock.
#ifndef DINERVA_CORE_DEPENDENCY_HEALTH_H_
#define DINERVA_CORE_DEPENDENCY_HEALTH_H_

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/log.h"

namespace dinerva {

// Every dependency, in the order in which they are listed.
inline constexpr std::array<std::string_view, 10> kDependencyNames = {
    "pos",         "older_pos",   "card_server", "messages_db",    "poster_db",
    "tablet_port", "status_port", "disk",        "program_folder", "language_file"};

struct DependencyStatus {
  std::string name;  // one of kDependencyNames
  std::string
      target;  // what it is and which setting names it: "127.0.0.1:2233 (VELKSERV/ServAddr)"
  bool checked = false;  // false until the first report or check
  bool up = true;
  DateTime since;      // when it last went up or down (or was configured)
  std::string error;   // the last error in plain words; kept after a recovery
  std::string detail;  // figures beside the state ("3 messages waiting"); may be empty
};

// What a check of Watch finds.
struct DependencyCheck {
  bool up = true;
  std::string error;   // when down
  std::string detail;  // may be empty
};

class DependencyHealth {
 public:
  // `log` (may be null) receives the changes between up and down.
  DependencyHealth(const Clock& clock, Log* log) : clock_(clock), log_(log) {}
  DependencyHealth(const DependencyHealth&) = delete;
  DependencyHealth& operator=(const DependencyHealth&) = delete;

  // Lists `name` (one of kDependencyNames; another name is ignored) as configured, not yet
  // checked. Configuring it again replaces its target and keeps its state.
  void Configure(std::string_view name, std::string target);
  // Lists `name` with a check run at every Snapshot.
  void Watch(std::string_view name, std::string target, std::function<DependencyCheck()> check);
  // The result of one use: up, or down with `error`. Nothing for a name not configured.
  void Report(std::string_view name, bool up, std::string_view error = {});
  // Figures shown beside the state (nothing for a name not configured).
  void SetDetail(std::string_view name, std::string detail);

  // Runs the checks, then returns every configured dependency in kDependencyNames order.
  std::vector<DependencyStatus> Snapshot();

  // "<name>: <error> (since <time>)", one line per dependency that is down; empty when all
  // are up.
  static std::string DownLines(const std::vector<DependencyStatus>& all);

 private:
  struct Entry {
    DependencyStatus status;
    std::function<DependencyCheck()> check;  // empty for reported ones
  };
  // The entry of `name`, or nullptr. Lock held.
  Entry* Find(std::string_view name);
  // Applies one result and says what to log (empty: no change). Lock held.
  std::string Apply(Entry& e, bool up, std::string_view error);

  const Clock& clock_;
  Log* const log_;
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_; at most one per name
};

}  // namespace dinerva

#endif  // DINERVA_CORE_DEPENDENCY_HEALTH_H_
