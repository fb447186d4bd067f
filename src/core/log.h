// The server's one log, "Serv.log" in the program folder: numbered, time-stamped lines
// in windows-1251 ending in CR LF, a banner before the first line of each run, and
// rotation into "Serv<N>.log" (or "Serv<N>_<k>.log" when that is taken) when the file grows
// past its size limit. Only the newest `keep_files` backups are kept: older ones are
// deleted at open and after each rotation, so the log never fills the disk.
//
// With `json` on, every line is also written to "Serv.jsonl" beside it, one JSON object a
// line in UTF-8 for log shippers:
//   {"time":"2024-12-08T21:43:00.005","level":"info","message":"..."}
// and each finished tablet operation adds
//   {"time":...,"level":...,"tablet":"DEV1","operation":"CmdLogin","outcome":"ok",
//    "duration_ms":12.5}
// "time" is the local time of the log's clock; "level" is "error" for a line that reports
// an error or exception, "warning" for one that reports a refusal or something that could
// not be done, otherwise "info". Serv.jsonl is rotated (renamed to "Serv<N>.jsonl") and
// pruned by the same rules as Serv.log.
//
// Thread-safe: any thread may call WriteLog; one lock serialises the size check, the
// rotation, the banner and the line, so lines never interleave and their numbers rise
// strictly in file order. The lock is innermost: WriteLog calls nothing that locks.
#ifndef DINERVA_CORE_LOG_H_
#define DINERVA_CORE_LOG_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace dinerva {

struct LogOptions {
  int64_t max_size = 1000000;  // bytes above which a file is rotated
  int keep_files = 30;         // backups kept of each file; below 1 -> 1
  bool json = false;           // also write "<stem>.jsonl" beside the log
};

class Log {
 public:
  // Opens `file` (creating it unless `may_create` is false), positioned at its end. When
  // it cannot be opened, or another process holds it, logging is off for the life of this
  // object and every WriteLog does nothing. Backups go to the same folder.
  Log(std::filesystem::path file, int64_t max_size, const Clock& clock, bool may_create = true);
  // As above, with the backup count and the JSON-lines file of `options`. The JSON-lines
  // file is opened only when the log itself could be.
  Log(std::filesystem::path file, const LogOptions& options, const Clock& clock,
      bool may_create = true);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // A log that writes nothing (for tests and tools that do not care).
  static Log& Null();

  bool enabled() const { return fd_ >= 0; }

  // Appends one line: "<n>  dd.mm.yyyy hh:mm:ss.zzz <message>\r\n". Control bytes of the
  // message are written as text ("\r", "\n", "\t", "\x1B"...), so every message, tablet
  // input included, stays on its own numbered line. Never fails to the caller; a failed
  // write is lost.
  void WriteLog(std::string_view message);
  // "Poster: " + message.
  void WritePosterLog(std::string_view message);
  // One finished tablet operation, for the JSON-lines file only (Serv.log has its own lines
  // for it); does nothing when that file is off. `tablet` is the device identifier as the
  // tablet sent it, `outcome` the metrics' outcome name.
  void WriteOperation(std::string_view tablet, std::string_view operation, std::string_view outcome,
                      std::chrono::nanoseconds duration);

  // "Serv" + N + ".log" with N = OLE date of `now` * 1000, truncated; with a suffix k > 0,
  // "Serv" + N + "_" + k + ".log". A rotation takes the first of these names not yet taken,
  // so two rotations within one 86.4-second window keep both backups.
  static std::string BackupName(const DateTime& now, int suffix = 0);

  // Deletes the backups "<stem><N>[_<k>]<extension>" in `folder` beyond the newest `keep`
  // (ordered by N, then k). Returns one line per backup that could not be deleted.
  static std::vector<std::string> PruneBackups(const std::filesystem::path& folder,
                                               std::string_view stem, std::string_view extension,
                                               int keep);

 private:
  Log();
  void RotateLocked(const DateTime& now);
  void RotateJsonLocked(const DateTime& now);
  void PruneLocked(std::string_view extension);
  void WriteLocked(std::string_view bytes);
  void WriteJsonLocked(std::string_view bytes);

  // Constant after construction.
  std::filesystem::path file_;
  std::filesystem::path json_file_;  // empty: no JSON-lines file
  int64_t max_size_ = 0;
  int keep_files_ = 30;
  const Clock* clock_ = nullptr;
  int fd_ = -1;

  std::mutex mu_;
  int64_t line_ = 1;  // guarded by mu_
  // The file's size. The file is locked to this process, so only our writes change it.
  int64_t size_ = 0;       // guarded by mu_
  int json_fd_ = -1;       // guarded by mu_ (reopened by a rotation)
  int64_t json_size_ = 0;  // guarded by mu_
};

}  // namespace dinerva

#endif  // DINERVA_CORE_LOG_H_
