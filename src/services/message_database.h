// TDM, the guest message database: appends waiter messages, dish comments and
// reservation requests to the ODBC messages database (DSN, user and password of section
// MESSAGESDB) and writes "XMLs\dishcomments.bin" for the menu archive.
//
// No message is lost: each one is first stored in the local journal (message_journal.h),
// then written to the database in arrival order and removed from the journal once the
// database has committed it. A database that is down, a table that is missing or a row
// the database refuses leaves the message in the journal; while anything waits there, new
// messages join it and FlushJournal (the server's timer) writes them, also after a restart.
//
// No row is written twice: where the table DINERVA_JOURNAL exists and may be written, each
// row's journal key goes there in the row's transaction, and a replay whose key is there
// drops its entry; the keys are deleted again once the journal no longer needs them. The
// database need allow no more than inserting into the three message tables: without a
// usable key table the rows are written alone and the local journal is the only guard, so
// a crash between the database's commit and the journal's removal writes that row again.
//
// Connection: opened by Start(). When it is lost or was never made, the next use tries
// again, at most once per retry interval, with a bounded login wait; the failure is logged
// once per outage, not per row. Tables (the three and the key table) are created only when
// `create_tables` allows it (the setting MESSAGESDB CreateTables); otherwise nothing in the
// customer's database is probed or created.
//
// Threads: every public call may come from any thread (reply threads, the menu export,
// the timer thread). One mutex serialises the connection and the journal; a call waits at
// most for one database exchange of another caller, each bounded by the login and query
// timeouts.
#ifndef DINERVA_SERVICES_MESSAGE_DATABASE_H_
#define DINERVA_SERVICES_MESSAGE_DATABASE_H_

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "core/message_store.h"
#include "core/settings.h"
#include "core/working_folders.h"
#include "services/message_journal.h"
#include "services/odbc.h"
#include "services/sql_dialect.h"

namespace dinerva {

// reserveDate + " " + reserveTime read as "dd/mm/yyyy hh:mm:ss" (one or two digits per
// field, the seconds optional), whatever the host's locale; nullopt when it is not a
// valid date and time.
std::optional<DateTime> ParseReservationDateTime(std::string_view text);

struct MessageDatabaseConfig {
  std::string dsn = "DinervaMsgs";
  std::string user = "SYSDBA";
  std::string password;
  std::string journal_file = "msgjournal.db";  // below the program folder
  int login_timeout_s = 5;
  int query_timeout_s = 10;
  std::chrono::milliseconds retry_interval{5000};
  bool create_tables = false;  // may create the tables and the key table when absent

  static MessageDatabaseConfig FromSettings(const StartSettings& s);
};

class TDM final : public MessageStore {
 public:
  // The row kinds of the journal.
  enum Kind { kWaiterMsg = 1, kDishComment = 2, kReservation = 3 };

  TDM(MessageDatabaseConfig config, const WorkingFolders& folders, const Settings& settings,
      Log& log, const Clock& clock);
  ~TDM() override;
  TDM(const TDM&) = delete;
  TDM& operator=(const TDM&) = delete;

  // DataModuleCreate: opens the journal (a journal that cannot be opened is logged; the
  // appends then go straight to the database), connects and writes what the journal kept
  // from the last run. Never throws.
  void Start();

  // The appends: journal first, then the database (see above). Never throw; every
  // failure is logged under the operation's name.
  void InsertWaiterMsg(const WaiterMessageRow& row) override;
  void InsertDishComment(const DishCommentRow& row) override;
  void InsertReservMsg(const ReservationRow& row) override;

  // Writes "XMLs\dishcomments.bin" (temporary name, then renamed): for every dish with a
  // comment that is not deleted, its DISHCOMMENT Count newest comments, newest first.
  // Without a connection (after one bounded try) the file is not touched. Never throws.
  void LoadDishComments();

  // Writes the journaled messages if the database can be reached. Never throws.
  void FlushJournal();

  // Messages still waiting in the journal (0 without a journal).
  size_t JournalCount();
  bool connected();

  // The state as of the last operation, for the status page and the metrics; never waits
  // for the database (it takes no lock that an operation holds).
  struct HealthFigures {
    bool connected = false;
    std::string error;   // why not connected, in plain words; empty when connected
    size_t backlog = 0;  // messages waiting in the journal
    // Age of the oldest waiting message (messages kept from an earlier run count from
    // this run's start); nullopt when none waits.
    std::optional<double> oldest_seconds;
  };
  HealthFigures Health() const;

 private:
  void Append(Kind kind, const std::string& payload, const char* operation);
  std::string NewKey();                // requires mu_
  bool EnsureConnected();              // requires mu_
  void Connect();                      // requires mu_; throws
  void OpenTables();                   // requires mu_; throws on a lost connection
  bool TableExists(const char* name);  // requires mu_
  bool CreateTable(const char* name, const char* definition);  // requires mu_; logs
  void Flush();                                                // requires mu_
  // Deletes a batch of keys the journal no longer needs from the key table. Requires mu_.
  void Prune();
  // Writes one journal entry's row, with its key when the key table is usable, in one
  // transaction. Returns normally when the row is stored (now or before); throws
  // OdbcError otherwise. Requires mu_.
  void WriteEntry(const MessageJournal::Entry& e);
  void WriteRow(const MessageJournal::Entry& e);  // requires mu_; executes, no commit
  // True when `key` is in the key table (false when that cannot be read). Requires mu_.
  bool KeyStored(const std::string& key);
  void ConnectionLost(const std::string& message);  // requires mu_
  // The statement of `sql` on the current connection, prepared once per connection.
  OdbcStatement& Prepared(const std::string& sql);  // requires mu_
  // Handles a failed write of `e`: a lost connection ends the pass, a refused row is logged
  // once. True when the connection was lost.
  bool WriteFailed(const MessageJournal::Entry& e, const OdbcError& err);  // requires mu_
  // Copies the state into the published figures below. Requires mu_.
  void Publish();

  // Constant after construction.
  const MessageDatabaseConfig config_;
  const WorkingFolders& folders_;
  const Settings& settings_;
  Log& log_;
  const Clock& clock_;

  std::mutex mu_;
  std::unique_ptr<MessageJournal> journal_;  // guarded by mu_; null when unusable
  std::unique_ptr<OdbcConnection> conn_;     // guarded by mu_
  // Prepared statements of conn_, by SQL text; emptied whenever conn_ changes.
  std::map<std::string, std::unique_ptr<OdbcStatement>> statements_;  // guarded by mu_
  // Entries known to wait in the journal; 0 lets an append write its own entry at once.
  size_t backlog_ = 0;                   // guarded by mu_
  const SqlDialect* dialect_ = nullptr;  // guarded by mu_; set while connected
  bool outage_logged_ = false;           // guarded by mu_
  bool keys_ = false;                    // guarded by mu_: the key table is usable on conn_
  bool keys_off_logged_ = false;         // guarded by mu_
  bool prune_refused_logged_ = false;    // guarded by mu_
  std::chrono::steady_clock::time_point next_try_{};  // guarded by mu_
  std::set<int64_t> refused_;  // guarded by mu_: entries whose failure has been logged
  // When each entry journaled in this run arrived, by id; removed when it leaves.
  std::map<int64_t, std::chrono::steady_clock::time_point> arrived_;  // guarded by mu_
  std::string last_error_;                                            // guarded by mu_
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  // What Health() reads: written under mu_ by Publish(), read under pub_mu_ alone.
  mutable std::mutex pub_mu_;
  HealthFigures published_;                                      // guarded by pub_mu_
  std::optional<std::chrono::steady_clock::time_point> oldest_;  // guarded by pub_mu_
  std::mt19937_64 random_;                                       // guarded by mu_: journal keys
};

}  // namespace dinerva

#endif  // DINERVA_SERVICES_MESSAGE_DATABASE_H_
