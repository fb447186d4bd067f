// Picture synchronisation per tablet (TMSDM): tablets keep their own copy of the ".jpg" and
// ".png" files in "Images", and each receives only what changed since it last confirmed.
//
// The database "menusync.db" in the program folder records every picture with the
// numbered change set ("check") in which it last appeared (state "I"), changed ("U") or
// disappeared ("D"), and for every tablet (by device identifier) the check up to which it
// is served (clients.CheckID) and the one its last bundle offered (clients.NewCheckID):
//
//   checks    (CheckID, CheckDate: a FILETIME count, UTC)
//   files     (checkid, filename: UTF-8 without folder, filedate: MS-DOS date-time or -1,
//              state: "I" | "U" | "D")
//   filestemp (id: the scan's GUID, checkid, filename, filedate): the latest listing
//   clients   (UDID, CheckID: 0 until the first confirmation, NewCheckID)
//
// A scan (GetChanges) stamps what changed with the check number that is next when it
// begins and records that check afterwards, so a tablet served up to k receives exactly
// the pictures changed by scans stamped k or later; pictures changed between a request and
// its confirmation are stamped at least k and are sent again next time.
//
// Threads: the scan runs on the timer thread (and after each poster export), bundles and
// confirmations on reply threads, the reload on an operator's thread. One mutex, mu_,
// serialises every use of the one connection, so a transaction never mixes the work of
// two threads; it is held while a bundle is written because the bundle and the offer
// recorded for the tablet must agree. Bundle preparation also holds the process-wide
// file-preparation flag, which it waits for (100 ms polls, ended by shutdown) and clears
// only when it set it.
#ifndef DINERVA_SERVICES_IMAGE_SYNC_H_
#define DINERVA_SERVICES_IMAGE_SYNC_H_

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/reported_once.h"
#include "core/log.h"
#include "core/server_state.h"
#include "core/working_folders.h"
#include "services/sqlite_wrap.h"

namespace dinerva {

class TMSDM {
 public:
  // A bundle file is finished after the entry that takes it beyond this many bytes.
  static constexpr int64_t kBundleSplitBytes = 5'000'000;

  // `busy_timeout_ms` bounds each wait for a lock another process holds on the database.
  TMSDM(Log& log, ServerState& state, const WorkingFolders& folders, int busy_timeout_ms = 5000);
  TMSDM(const TMSDM&) = delete;
  TMSDM& operator=(const TMSDM&) = delete;

  // Opens "menusync.db" in the program folder and creates the tables it lacks (logged).
  // False when it cannot be opened or is not a usable database (logged as
  // "DataModuleCreate: Error: <message>"): the module then has no database, scans do
  // nothing and every tablet gets an empty bundle.
  bool DataModuleCreate();
  bool available() const { return db_.IsOpen(); }

  // One scan of "Images" against the database. Failures are logged step by step; the
  // scan never throws.
  void GetChanges();

  // Forgets every tablet ("DELETE FROM Clients"), so each receives every picture on its
  // next request. False when the module has no database or the statement failed (logged).
  bool ReloadSyncImages();

  // Prepares the bundle of the tablet `udid` in "TMP\<udid>": deletes every file there,
  // then writes "images.img", "images_1.img", ... with every picture in state "I" or "U"
  // stamped at or after the tablet's check, and records the offered check. Throws
  // FileError, touching nothing, when `udid` is not a plain file name. Otherwise the folder
  // always ends up holding a complete bundle: true when it holds every picture due; false
  // (logged as "CreateUploadFile: Error: <message>") when the database is missing or
  // failed, and then it holds one empty "images.img" and the tablet's offer is not
  // advanced. A picture that could not be added is left out and stays due: the offer is
  // lowered to its check. Returns false without preparing anything when shutdown begins
  // while waiting for the file-preparation flag.
  bool CreateUploadFile(std::string_view udid);

  // The tablet's confirmation: "UPDATE clients SET CheckID=NewCheckID WHERE UDID=<udid>".
  // False when the module has no database or the statement failed (logged).
  bool SetNewCheckIDByClient(std::string_view udid);

 private:
  // Runs a statement; a failure is logged as "ExecSQL: <message>" and gives false.
  bool ExecSQL(const std::string& sql);
  // select max(checkid) from checks, plus 1.
  int64_t NextCheckID();
  void CreateSchema();

  // The steps of GetChanges; each of the last three reports whether it changed anything.
  void InsertFilesListToTempTable();
  bool InsertNewFiles();
  bool MarkUpdateImageFiles();
  bool MarkDeleteImageFiles();
  void InsertNewChecker();
  void RollbackIfOpen();

  // The body of CreateUploadFile with mu_ held; throws on a database or file failure.
  // *offered is set once the tablet's offer has been recorded.
  void WriteBundle(std::string_view udid, const std::filesystem::path& dir, bool* offered);
  // Leaves `dir` with one empty "images.img".
  void WriteEmptyBundle(const std::filesystem::path& dir);

  // Constant after construction.
  Log& log_;
  ServerState& state_;
  const WorkingFolders& folders_;
  const int busy_timeout_ms_;

  std::mutex mu_;
  TSQLiteDatabase db_;  // guarded by mu_ (opened before any other thread sees the module)
  // Names in "Images" that were left out as links or other non-regular files, each
  // logged once; thread-safe itself.
  ReportedOnce skipped_;
};

// The last-write time `t` as an MS-DOS date-time in local time (date in the high 16 bits,
// time in the low 16, two-second resolution), read as a signed number; -1 when the year is
// outside 1980..2107.
int32_t SyncFileDate(time_t t);

// A new GUID in braced upper-case text form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string NewGuidText();

}  // namespace dinerva

#endif  // DINERVA_SERVICES_IMAGE_SYNC_H_
