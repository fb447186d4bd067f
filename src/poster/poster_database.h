// TPDM, the poster database: the events calendar another application maintains in an
// ODBC database (DSN, user and password of section POSTER of the executable's own
// settings file, read each time a connection is made). This program only reads it, apart
// from clearing its change markers.
//
// Every query checks the connection first; without one it answers "none" (nullopt or an
// empty list) silently, so an installation without a poster database exports nothing. A
// connection never made or lost is tried again on the next use, at most once per
// kRetryInterval, and the failure is logged once per outage. Values (language codes, ids,
// dates) are bound as parameters, never pasted into the SQL text.
//
// A query that cannot be opened is logged ("Poster: OpenQuery: Error select query: ...")
// and answers none; a failure while its rows are read throws OdbcError to the caller.
//
// Threads: the exporter serialises every use (timer thread and reload action); the module
// takes a lock of its own as well, so no caller can interleave two exchanges.
#ifndef DINERVA_POSTER_POSTER_DATABASE_H_
#define DINERVA_POSTER_POSTER_DATABASE_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "services/odbc.h"
#include "services/sql_dialect.h"

namespace dinerva {

struct PosterEventType {
  int32_t id = 0;
  std::string name;  // EVENTTYPENAME as stored (host code page)
};

struct PosterEvent {
  int32_t id = 0;
  int32_t type_id = 0;
  std::string title, subtitle, description;  // as stored
};

struct PosterScheduleItem {
  std::string date;   // "dd.mm.yyyy"
  std::string begin;  // "HH:mm"
  std::string end;    // "HH:mm"
};

struct PosterImage {
  std::string file_name;
  std::string bytes;
};

// The event window of `today`: the first day of its month and the first day of the
// seventh month after it.
struct PosterWindow {
  DateTime from, to;
  static PosterWindow For(const DateTime& today);
};

class TPDM {
 public:
  static constexpr std::chrono::seconds kRetryInterval{5};

  TPDM(const Settings& settings, Log& log, const Clock& clock);
  ~TPDM();
  TPDM(const TPDM&) = delete;
  TPDM& operator=(const TPDM&) = delete;

  // DataModuleCreate / OpenConnection: connects now. Never throws.
  void OpenConnection();
  bool connected();
  // The state as of the last attempt, without waiting for a query that runs now: whether
  // connected, and why not in plain words.
  bool up() const { return up_.load(); }
  std::string last_error() const;

  std::optional<std::vector<std::string>> SelectLangsList();  // SHORTNAME of live rows
  std::optional<std::vector<PosterEventType>> SelectEventsTypes(const std::string& lang);
  std::optional<std::vector<PosterEvent>> SelectEvents(const std::string& lang,
                                                       const PosterWindow& window);
  // FILENAME values of the event's pictures joined by ";"; empty on failure.
  std::string GetImagesList(int32_t event_id);
  std::optional<std::vector<PosterScheduleItem>> SelectSchedule(int32_t event_id);
  std::optional<std::vector<PosterImage>> SelectImages(const PosterWindow& window);
  // True when BB_CHANGEDDATA holds rows, which it then deletes; false without them or
  // without a connection. Throws OdbcError when the table cannot be read.
  bool IsExistsChanged();

 private:
  bool EnsureConnected();         // requires mu_
  void Lost(const OdbcError& e);  // requires mu_
  // Prepares and executes `sql` with `bind`; nullptr (logged) when that fails.
  template <typename Bind>
  std::unique_ptr<OdbcStatement> OpenQuery(const std::string& sql, Bind bind);

  // Constant after construction.
  const Settings& settings_;
  Log& log_;
  const Clock& clock_;

  std::mutex mu_;
  std::unique_ptr<OdbcConnection> conn_;              // guarded by mu_
  const SqlDialect* dialect_ = nullptr;               // guarded by mu_
  bool outage_logged_ = false;                        // guarded by mu_
  std::chrono::steady_clock::time_point next_try_{};  // guarded by mu_
  std::atomic<bool> up_{false};  // conn_ != nullptr, for readers that must not wait for mu_
  mutable std::mutex error_mu_;
  std::string last_error_;  // guarded by error_mu_
};

}  // namespace dinerva

#endif  // DINERVA_POSTER_POSTER_DATABASE_H_
