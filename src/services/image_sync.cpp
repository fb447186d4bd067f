#include "services/image_sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>
#include <thread>

#include "common/file_util.h"
#include "common/regular_file.h"
#include "common/strings.h"
#include "services/image_bundle.h"

namespace dinerva {
namespace fs = std::filesystem;
namespace {

// A listed name is cut on a whole UTF-8 character to this many bytes.
constexpr size_t kListedNameMax = 254;  // bytes of a listed file name

// kSchema[2], the filename index, is also run on its own for databases that already exist.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS checks (CheckID INTEGER PRIMARY KEY, CheckDate INTEGER)",
    "CREATE TABLE IF NOT EXISTS files (checkid INTEGER, filename TEXT NOT NULL, "
    "filedate INTEGER, state TEXT)",
    "CREATE INDEX IF NOT EXISTS files_filename ON files (filename)",
    "CREATE TABLE IF NOT EXISTS filestemp (id TEXT, checkid INTEGER, filename TEXT, "
    "filedate INTEGER)",
    "CREATE TABLE IF NOT EXISTS clients (UDID TEXT PRIMARY KEY, CheckID INTEGER NOT NULL "
    "DEFAULT 0, NewCheckID INTEGER)",
};

// Now as a Windows FILETIME count: 100-nanosecond intervals since 1 January 1601, UTC.
int64_t FileTimeNow() {
  constexpr int64_t kUnixEpochInFileTime = 116444736000000000;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds divided by 100 give FILETIME ticks, and the constant moves the origin from 1970 to
  // 1601.
  return kUnixEpochInFileTime +
         std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
}

// The test ignores case: "a.JPG" and "b.png" pass, while "c.jpeg" and a name without a dot fail.
bool IsPictureName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = AsciiLower(name.substr(dot));
  return ext == ".jpg" || ext == ".png";
}

// Holds the process-wide file-preparation flag for one bundle, taking it only when no one
// else holds it, and clears it only when it took it.
class PreparationFlag {
 public:
  explicit PreparationFlag(ServerState& state) : state_(state) {
    // The loop polls every 100 ms. If the server is stopping, it gives up with held_ false, and
    // the destructor then leaves the flag alone.
    while (!state_.TryBeginPreparation()) {
      if (state_.stopping()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    held_ = true;
  }
  ~PreparationFlag() {
    if (held_) state_.EndPreparation();
  }
  PreparationFlag(const PreparationFlag&) = delete;
  PreparationFlag& operator=(const PreparationFlag&) = delete;
  bool held() const { return held_; }

 private:
  ServerState& state_;
  bool held_ = false;
};

// Closes a directory stream on every path.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Packs local time into a 16-bit date and a 16-bit time. For example, 15.03.2024 10:30:45 gives a
// date of (44<<9)|(3<<5)|15 = 22639 and a time of (10<<11)|(30<<5)|22 = 21462. The year offset has
// 7 bits, which is why only 1980 to 2107 fit; -1 marks any other year or a failed conversion.
int32_t SyncFileDate(time_t t) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return -1;
  const int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return -1;
  const uint32_t date =
      static_cast<uint32_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  const uint32_t time =
      static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (std::min(tm.tm_sec, 59) / 2));
  return static_cast<int32_t>((date << 16) | time);
}

std::string NewGuidText() {
  // Each thread has its own generator, seeded once, so callers share no state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi = rng(), lo = rng();
  // Bits 12 to 15 of hi get the version 4; the top two bits of lo become 10.
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
  char text[40];
  // The result has the form {8-4-4-4-12} in upper-case hex, braces included.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return text;
}

TMSDM::TMSDM(Log& log, ServerState& state, const WorkingFolders& folders, int busy_timeout_ms)
    : log_(log), state_(state), folders_(folders), busy_timeout_ms_(busy_timeout_ms) {}

bool TMSDM::DataModuleCreate() {
  std::lock_guard lock(mu_);
  try {
    InitializeSQLiteLibrary();
    db_.Open(folders_.Resolve("menusync.db"), busy_timeout_ms_);
    CreateSchema();
    // A write-ahead log synced at checkpoints: a commit costs no disk flush. After a power
    // cut the last changes may be lost, which the next scan finds again (the listing is
    // compared anew) and which at worst sends a tablet pictures it already has.
    db_.Query("PRAGMA journal_mode=WAL");
    db_.Execute("PRAGMA synchronous=NORMAL");
    return true;
  } catch (const std::exception& e) {
    log_.WriteLog("DataModuleCreate: Error: " + std::string(e.what()));
    // Closing the database on failure makes IsOpen false, so later calls return early.
    db_.Close();
    return false;
  }
}

void TMSDM::CreateSchema() {
  // Reading the catalogue also proves the file is a database.
  auto t = db_.Query(
      "select count(*) from sqlite_master where type='table' and lower(name) in "
      "('checks','files','filestemp','clients')");
  // Counts how many of the four tables exist, ignoring the case of their names.
  const int64_t present = t->ColumnAsInt64(0);
  t.reset();
  // An existing database with all four tables only gets the filename index added.
  if (present == 4) {
    db_.Execute(kSchema[2]);  // the index of older files
    return;
  }
  // Otherwise every statement runs in one transaction; IF NOT EXISTS lets a partial set of tables
  // be completed.
  db_.BeginTransaction();
  try {
    for (const char* sql : kSchema) db_.Execute(sql);
    db_.Commit();
  } catch (...) {
    RollbackIfOpen();
    throw;
  }
  log_.WriteLog("DataModuleCreate: created the tables of menusync.db");
}

bool TMSDM::ExecSQL(const std::string& sql) {
  try {
    db_.Execute(sql);
    return true;
  } catch (const std::exception& e) {
    log_.WriteLog("ExecSQL: " + std::string(e.what()));
    return false;
  }
}

int64_t TMSDM::NextCheckID() {
  // The result is one past the highest CheckID in checks; it is the number this scan stamps and
  // the one a tablet is offered.
  return db_.Query("select max(checkid) as checkid from checks")->ColumnAsInt64(0) + 1;
}

void TMSDM::RollbackIfOpen() {
  if (!db_.InTransaction()) return;
  try {
    db_.Rollback();
  } catch (const std::exception& e) {
    log_.WriteLog("Rollback: " + std::string(e.what()));
  }
}

// ---- the scan

void TMSDM::GetChanges() {
  // The mutex keeps a scan from running alongside bundle building or tablet updates.
  std::lock_guard lock(mu_);
  if (!db_.IsOpen()) return;
  // The listing must come first, because the three steps after it compare files against filestemp.
  InsertFilesListToTempTable();
  // Steps 3-5 always all run.
  const bool inserted = InsertNewFiles();
  const bool updated = MarkUpdateImageFiles();
  const bool deleted = MarkDeleteImageFiles();
  // A checks row is considered only when some step changed files.
  if (inserted || updated || deleted) InsertNewChecker();
}

void TMSDM::InsertFilesListToTempTable() {
  try {
    // Removes the previous listing; a failure here is only logged, and the scan goes on.
    ExecSQL("delete from FilesTemp");
    const std::string scan_id = NewGuidText();
    // Every listed row carries the number the next checks row will get, so rows of files stamped
    // with it are this scan's changes.
    const int64_t check = NextCheckID();
    TSQLiteStatement insert =
        db_.Prepare("INSERT INTO FilesTemp (id,checkid,filename,filedate) VALUES (?,?,?,?)");
    // The id and the check number are bound once; only parameters 3 and 4 are rebound for each
    // entry.
    insert.Bind(1, scan_id);
    insert.Bind(2, check);
    db_.BeginTransaction();
    int count = 0;
    try {
      const fs::path images = folders_.Resolve("Images");
      std::unique_ptr<DIR, DirCloser> dir(::opendir(images.c_str()));
      if (!dir) throw FileError("cannot list " + images.string() + ": " + ErrnoText(errno));
      const int dir_fd = ::dirfd(dir.get());
      // Entries are inserted as they are read, so memory stays flat in the folder's size.
      while (dirent* entry = ::readdir(dir.get())) {
        const std::string_view raw = entry->d_name;
        // Dot entries and entries the directory reports as folders are skipped; an entry of
        // unknown type is decided by fstatat below.
        if (raw.empty() || raw[0] == '.' || entry->d_type == DT_DIR) continue;
        // The name is cut before the extension test, so a long name whose cut loses its extension
        // is not listed.
        const std::string_view name = CutUtf8(raw, kListedNameMax);
        if (!IsPictureName(name)) continue;
        struct stat st {};
        // When fstatat fails, the file is still listed, with the date -1.
        int64_t date = -1;
        // Only regular files are listed, seen as they are and not through a link: a link
        // would hand tablets whatever it points to, and a named pipe would hold the bundle.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISDIR(st.st_mode)) continue;
          if (!S_ISREG(st.st_mode)) {
            // The refusal is logged only when skipped_.First returns true for this name.
            if (skipped_.First(raw)) {
              log_.WriteLog(
                  "GetChanges: \"" + std::string(raw) + "\" in Images " +
                  RefusalText(S_ISLNK(st.st_mode) ? FileRefusal::kLink : FileRefusal::kNotRegular,
                              0) +
                  "; not offered to tablets");
            }
            continue;
          }
          // SyncFileDate gives -1 for a modification year outside 1980 to 2107.
          date = SyncFileDate(st.st_mtime);
        }
        // insertFile
        try {
          insert.Bind(3, name);
          insert.Bind(4, date);
          try {
            // A failed insert is logged, and the entry is still counted.
            insert.Execute();
          } catch (const ESQLiteException& e) {
            log_.WriteLog("ExecSQL: " + std::string(e.what()));
          }
          ++count;
        } catch (const std::exception& e) {
          log_.WriteLog("insertFile: Exception: " + std::string(e.what()));
          log_.WriteLog("insertFile: sql: " + insert.ExpandedSql());
        }
      }
    } catch (const std::exception& e) {
      log_.WriteLog("insertFile: Exception: " + std::string(e.what()));
      log_.WriteLog("insertFile: sql: ");
      // An error in the listing rolls back every row inserted in this scan.
      RollbackIfOpen();
    }
    // The commit runs only when the rollback above has not already ended the transaction.
    if (db_.InTransaction()) db_.Commit();
    if (count == 0) log_.WriteLog("GetChanges: List of image files is empty.");
  } catch (const std::exception& e) {
    log_.WriteLog("InsertFilesListToTempTable: Exception: " + std::string(e.what()));
    RollbackIfOpen();
  }
}

bool TMSDM::InsertNewFiles() {
  try {
    db_.BeginTransaction();
    // The rows the statement inserts are the new pictures: counting them beforehand would
    // search both tables once more for the same number.
    const bool done = ExecSQL(
        "INSERT INTO files (checkid, filename, filedate, state) SELECT checkid, filename, "
        "filedate, " +
        QuotedSql("I") +
        " AS state FROM filestemp WHERE filename NOT IN (SELECT filename FROM files)");
    // Changes() gives the rows inserted by that one statement, so n counts the new pictures.
    const int64_t n = done ? db_.Changes() : 0;
    if (db_.InTransaction()) db_.Commit();
    return n > 0;
  } catch (const std::exception& e) {
    log_.WriteLog("InsertNewFiles: Exception: " + std::string(e.what()));
    RollbackIfOpen();
    return false;
  }
}

bool TMSDM::MarkUpdateImageFiles() {
  // Selects rows whose date differs, or whose date matches but that were marked D, which means the
  // picture came back. A name with no row in files has a NULL f1.filedate, so it matches neither
  // condition.
  const std::string sql =
      "SELECT f2.checkid, f2.filename, f2.filedate FROM filestemp f2 LEFT JOIN files f1 ON "
      "f1.filename = f2.filename WHERE (f1.filedate<>f2.filedate) or (f1.filedate=f2.filedate "
      "and f1.state=" +
      QuotedSql("D") + ")";
  std::string insert_sql;
  try {
    auto rows = db_.Query(sql);
    // Nothing changed: the method returns false without opening a transaction.
    if (rows->RowsFetched() == 0) return false;
    // Bound values; the text logged on failure is the one with the values written in.
    TSQLiteStatement update = db_.Prepare(
        "UPDATE files SET checkID=?, filedate=?, state=" + QuotedSql("U") + " WHERE filename=?");
    db_.BeginTransaction();
    // The rows updated no longer match the query, and the index it looks them up by is
    // not changed, so stepping on while updating visits each row once.
    for (; !rows->AtEnd(); rows->Next()) {
      update.Bind(1, rows->ColumnAsInt64(0));
      update.Bind(2, rows->ColumnAsInt64(2));
      update.Bind(3, rows->ColumnAsText("filename"));
      // The expanded text is kept so that a later exception can log the last statement tried.
      insert_sql = update.ExpandedSql();
      try {
        update.Execute();
      } catch (const ESQLiteException& e) {
        log_.WriteLog("ExecSQL: " + std::string(e.what()));
      }
    }
    // The query is released before the commit.
    rows.reset();
    if (db_.InTransaction()) db_.Commit();
    return true;
  } catch (const std::exception& e) {
    log_.WriteLog("MarkUpdateImageFiles: Exception: " + std::string(e.what()));
    log_.WriteLog("sql: " + sql);
    log_.WriteLog("insertSQL: " + insert_sql);
    RollbackIfOpen();
    return false;
  }
}

bool TMSDM::MarkDeleteImageFiles() {
  // All rows of filestemp share one scan number, so the subquery's first row gives it.
  const std::string sql =
      "UPDATE files SET checkid=(SELECT checkid FROM filestemp), state=" + QuotedSql("D") +
      "  WHERE (filename NOT IN (SELECT filename FROM filestemp)) AND (state<>" + QuotedSql("D") +
      ")";
  try {
    db_.BeginTransaction();
    // The rows the statement marks are the removed pictures (see InsertNewFiles).
    const int64_t n = ExecSQL(sql) ? db_.Changes() : 0;
    if (db_.InTransaction()) db_.Commit();
    return n > 0;
  } catch (const std::exception& e) {
    log_.WriteLog("MarkDeleteImageFiles: Exception: " + std::string(e.what()));
    log_.WriteLog("sql: " + sql);
    RollbackIfOpen();
    return false;
  }
}

void TMSDM::InsertNewChecker() {
  std::string sql;
  try {
    const int64_t check = NextCheckID();
    const int64_t max_file_check =
        db_.Query("select max(checkid) as maxCheckID from files")->ColumnAsInt64(0);
    // For example, if checks ends at 7, this scan stamped 8 on its changes; files then holds 8,
    // which is >= 8, and check 8 is recorded.
    if (max_file_check >= check) {
      sql = "INSERT INTO Checks (CheckID, CheckDate) VALUES (" + std::to_string(check) + "," +
            std::to_string(FileTimeNow()) + ")";
      ExecSQL(sql);
    }
  } catch (const std::exception& e) {
    log_.WriteLog("InsertNewChecker: Exception: " + std::string(e.what()));
    log_.WriteLog("sql: " + sql);
  }
}

// ---- tablets

bool TMSDM::ReloadSyncImages() {
  const std::string sql = "DELETE FROM Clients";
  std::lock_guard lock(mu_);
  if (!db_.IsOpen()) return false;
  try {
    db_.Execute(sql);
    return true;
  } catch (const std::exception& e) {
    log_.WriteLog("ReloadSyncImages: Exception: " + std::string(e.what()));
    log_.WriteLog("ReloadSyncImages: sql: " + sql);
    return false;
  }
}

bool TMSDM::SetNewCheckIDByClient(std::string_view udid) {
  // Runs when a tablet confirms a bundle: the NewCheckID it was offered becomes its CheckID.
  const std::string sql = "UPDATE clients SET CheckID=NewCheckID WHERE UDID=" + QuotedSql(udid);
  std::lock_guard lock(mu_);
  if (!db_.IsOpen()) {
    log_.WriteLog("SetNewCheckIDByClient: Error: menusync.db is not open");
    return false;
  }
  if (ExecSQL(sql)) return true;
  log_.WriteLog("SetNewCheckIDByClient: sql: " + sql);
  return false;
}

bool TMSDM::CreateUploadFile(std::string_view udid) {
  const fs::path dir = folders_.DeviceFolder(udid);
  // The flag is taken before the mutex, so waiting for the flag does not block scans or other
  // calls on the database.
  PreparationFlag flag(state_);
  if (!flag.held()) return false;
  std::lock_guard lock(mu_);
  folders_.CreateTMPDir(dir);
  // Removes the bundles of an earlier request from the tablet's folder.
  folders_.ClearFolder(dir, "*.*", true);
  bool offered = false;
  try {
    // A closed database is treated as a failure, so the tablet gets an empty bundle.
    if (!db_.IsOpen()) throw ESQLiteException("menusync.db is not open");
    WriteBundle(udid, dir, &offered);
    return true;
  } catch (const std::exception& e) {
    log_.WriteLog("CreateUploadFile: Error: " + std::string(e.what()));
  }
  // The tablet gets an empty bundle; its confirmation must not move it past pictures it
  // never received.
  RollbackIfOpen();
  if (offered) {
    // Resets the offer, so that a later confirmation leaves CheckID unchanged.
    ExecSQL("UPDATE clients SET NewCheckID=CheckID WHERE UDID=" + QuotedSql(udid));
  }
  WriteEmptyBundle(dir);
  return false;
}

void TMSDM::WriteEmptyBundle(const fs::path& dir) {
  // Removes any bundle parts the failed attempt had already finished.
  folders_.ClearFolder(dir, "*.*", true);
  try {
    // Finish on a bundle with no entries leaves a zero-byte images.img.
    BundleFile empty(dir / "images.img");
    empty.Finish();
  } catch (const std::exception& e) {
    log_.WriteLog("CreateUploadFile: Error: " + std::string(e.what()));
  }
}

void TMSDM::WriteBundle(std::string_view udid, const fs::path& dir, bool* offered) {
  // A unique_ptr lets a new part replace the finished one; if an exception escapes, the open
  // part's destructor unlinks its ".part" file.
  auto out = std::make_unique<BundleFile>(dir / "images.img");
  int n = 0;
  const std::string quoted_udid = QuotedSql(udid);
  const int64_t next = NextCheckID();
  int64_t from = 0;
  {
    auto client = db_.Query("SELECT * FROM clients WHERE UDID=" + quoted_udid);
    if (!client->AtEnd()) {
      // The tablet's confirmed CheckID is the lowest checkid its bundle includes.
      from = client->ColumnAsInt64(client->ColumnIndex("checkID"));
      client.reset();
      ExecSQL("UPDATE clients SET NewCheckID=" + std::to_string(next) +
              " WHERE UDID=" + quoted_udid);
    } else {
      client.reset();
      ExecSQL("INSERT INTO clients (UDID, NewCheckID) VALUES (" + quoted_udid + ", " +
              std::to_string(next) + ")");
    }
    *offered = true;
  }
  const std::string sql = "SELECT * FROM files WHERE checkID>=" + std::to_string(from) +
                          " AND State IN (" + QuotedSql("I") + "," + QuotedSql("U") + ")";
  log_.WriteLog("CreateUploadFile: sql: " + sql);
  const fs::path images = folders_.Resolve("Images");
  int64_t first_left_out = std::numeric_limits<int64_t>::max();
  {
    auto rows = db_.Query(sql);
    // The column index is looked up only when there is a row to look it up on.
    const int check_col = rows->AtEnd() ? 0 : rows->ColumnIndex("checkid");
    while (!rows->AtEnd()) {
      const std::string name = rows->ColumnAsText("filename");
      // Names come from the listing; one that could leave "Images" is never opened.
      const bool plain =
          !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
      if (!plain || !AddImageFile2(images / name, *out, log_)) {
        if (!plain) log_.WriteLog("ImagesList.AddImageFile2: Cannot open file \"" + name + "\"");
        // Keeps the lowest checkid among the pictures that were left out.
        first_left_out = std::min(first_left_out, rows->ColumnAsInt64(check_col));
      }
      rows->Next();
      // The split happens after the entry that pushed the bundle past kBundleSplitBytes, so one
      // part can exceed that limit by up to one picture. The parts are named images.img,
      // images_1.img, images_2.img and so on.
      if (out->size() > kBundleSplitBytes) {
        out->Finish();
        ++n;
        out = std::make_unique<BundleFile>(dir / ("images_" + std::to_string(n) + ".img"));
      }
    }
  }
  out->Finish();
  // For example, with next at 9 and a missing picture stamped 5, the offer drops to 5, so the next
  // bundle after confirmation starts again at 5 and includes the missing picture.
  if (first_left_out < next) {
    // The confirmation then serves the tablet only up to the first picture it lacks.
    ExecSQL("UPDATE clients SET NewCheckID=" + std::to_string(first_left_out) +
            " WHERE UDID=" + quoted_udid);
  }
}

}  // namespace dinerva
